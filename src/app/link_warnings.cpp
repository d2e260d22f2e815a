/*
 * Builds the warning texts and writes nothing itself; the caller gets them as a list, empty when
 * no link calls for one. Stock links are judged one by one, by their mode and by whether the
 * session ended up encrypted. The production link is judged by its encryption setting alone, so
 * its line tells what that setting allows, not what was negotiated.
 */
#include "link_warnings.h"

namespace hcs::app {

QStringList link_warnings(const QList<StockLink>& stock, const db::ProductionServer& production) {
    QStringList lines;
    const QString head = QStringLiteral("actualiza_hcs: warning: ");
    for (const StockLink& s : stock) {
        // The mode alone decides here; `encrypted` is not looked at.
        if (s.tls == db::StockTls::VerifyFull)
            continue;
        // This is the session's outcome, not the setting: a link with tls = prefer gets this
        // warning when its session is encrypted, and the one for a clear link when it is not.
        if (s.encrypted) {
            // Both texts go in through one arg() call, so a "%2" inside the link's own text is not
            // taken for a placeholder.
            lines << head + QStringLiteral("%1 link is encrypted, but the server's identity is "
                                           "not checked (tls = %2): an attacker in the network "
                                           "path gets the login (user name and the answer to "
                                           "the server's challenge, open to an offline guess "
                                           "of the password) and the session; set tls = "
                                           "verify-full")
                                .arg(s.link, s.tls == db::StockTls::Require
                                                 ? QStringLiteral("require")
                                                 : QStringLiteral("prefer"));
            continue;
        }
        // With the mode Off the setting is the reason; a clear session under another mode is put
        // down to the server.
        const QString why = s.tls == db::StockTls::Off
                                ? QStringLiteral("tls = off")
                                : QStringLiteral("the server offered no TLS");
        lines << head + QStringLiteral("%1 link is in clear (%2): the login (user name and the "
                                       "answer to the server's challenge, open to an offline "
                                       "guess of the password), the record numbers and every "
                                       "statement can be read on the network; set tls = "
                                       "verify-full")
                            .arg(s.link, why);
    }
    // A section name, when set, replaces host and port in the text. With no section, server "db1"
    // and port 1433 give "production server db1:1433".
    const QString where = production.freetds_section.isEmpty()
                              ? QStringLiteral("production server %1:%2")
                                    .arg(production.server, QString::number(production.port))
                              : QStringLiteral("production server of freetds.conf section %1")
                                    .arg(production.freetds_section);
    // At most one of these branches adds a line. A value that none of them names, such as the one
    // for `require`, passes in silence, so a new weaker mode needs its own branch here.
    if (production.encryption == db::Encryption::Off)
        lines << head + QStringLiteral("%1 link is in clear (encryption = off): every statement "
                                       "and the login, with the password only obfuscated, can "
                                       "be read on the network; set encryption = require")
                            .arg(where);
    else if (production.encryption == db::Encryption::Request)
        lines << head + QStringLiteral("%1 link is in clear after the login (encryption = "
                                       "request): the statements, record numbers and box "
                                       "numbers can be read on the network, and the login with "
                                       "the password too if a server or proxy answers that it "
                                       "cannot encrypt; set encryption = require")
                            .arg(where);
    else if (production.encryption == db::Encryption::RequireUnverified)
        lines << head + QStringLiteral("%1 link is encrypted, but the server's certificate is "
                                       "not checked (encryption = require-unverified): an "
                                       "attacker in the network path gets the login, with the "
                                       "password, and every statement; set encryption = "
                                       "require")
                            .arg(where);
    return lines;
}

} // namespace hcs::app
