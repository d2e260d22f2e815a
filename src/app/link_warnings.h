#pragma once

#include "db/settings.h"

#include <QString>
#include <QStringList>

// The warnings of a run whose links are not verified. `[security]
// require_verified_tls = on` refuses such settings when they are read (settings.h); without
// it, a run says once per link what a listener on the network can read.

namespace hcs::app {

// A stock link as it was opened: its text ("mirror server H:P"), its mode and whether the
// session is encrypted.
struct StockLink {
    QString link;
    db::StockTls tls;
    bool encrypted;
};

// One line per link that is not verified, in the order given, production last: a stock link
// that is not `verify-full` (in clear, or encrypted to a server whose identity nobody checked),
// and a production link whose encryption is not `require` (FreeTDS then leaves the statements
// in clear, and the login too against a server that answers "cannot encrypt", or, under
// `require-unverified`, encrypts to whoever answers).
// Every line begins "actualiza_hcs: warning: " and names the link and what is exposed.
QStringList link_warnings(const QList<StockLink>& stock, const db::ProductionServer& production);

} // namespace hcs::app
