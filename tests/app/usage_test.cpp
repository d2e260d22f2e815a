// The command line as the start reads it, and the documents that describe it: the README, the
// manual page and --help name the same options, exit statuses and settings keys.

#include "app/exit_status.h"
#include "app/usage.h"
#include "db/settings_keys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <gtest/gtest.h>

namespace hcs::app {
namespace {

using Action = CommandLine::Action;

// A row states the whole result, so a refused line must still give the arguments collected around
// the bad option: "1789 DIGI --bogus" is Refused with 1789 and DIGI kept. The rows also fix the
// precedence: a refusal beats help even when help comes first, the first of help and version wins,
// and help beats a dry run.
TEST(ParseCommandLine, OptionsAnywhereUntilDoubleDash) {
    const struct {
        const char* name;
        QStringList args;
        Action action;
        bool fresh;
        QStringList arguments;
        const char* refusal; // the start of it; "" for none
    } cases[] = {
        {"a run", {"1789", "DIGI"}, Action::Run, false, {"1789", "DIGI"}, ""},
        {"no arguments: the window", {}, Action::Run, false, {}, ""},
        {"dry run first",
         {"--dry-run", "1850", "EXPOR"},
         Action::DryRun,
         false,
         {"1850", "EXPOR"},
         ""},
        {"dry run last",
         {"1850", "EXPOR", "--dry-run"},
         Action::DryRun,
         false,
         {"1850", "EXPOR"},
         ""},
        {"dry run between",
         {"1850", "--dry-run", "EXPOR"},
         Action::DryRun,
         false,
         {"1850", "EXPOR"},
         ""},
        {"help after the arguments",
         {"1789", "VERIF", "--help"},
         Action::Help,
         false,
         {"1789", "VERIF"},
         ""},
        {"-h", {"-h"}, Action::Help, false, {}, ""},
        {"-V between", {"1789", "-V", "DIGI"}, Action::Version, false, {"1789", "DIGI"}, ""},
        {"the first of help and version", {"-V", "--help"}, Action::Version, false, {}, ""},
        {"help before a dry run", {"--dry-run", "-h"}, Action::Help, false, {}, ""},
        {"fresh anywhere", {"1789", "--fresh", "DIGI"}, Action::Run, true, {"1789", "DIGI"}, ""},
        {"fresh with a dry run",
         {"--fresh", "--dry-run", "1", "DIGI"},
         Action::DryRun,
         true,
         {"1", "DIGI"},
         ""},
        {"further arguments kept",
         {"1789", "DIGI", "x"},
         Action::Run,
         false,
         {"1789", "DIGI", "x"},
         ""},
        {"a negative batch is an argument", {"-5", "DIGI"}, Action::Run, false, {"-5", "DIGI"}, ""},
        {"a lone dash is an argument", {"-", "DIGI"}, Action::Run, false, {"-", "DIGI"}, ""},
        {"-- ends the options",
         {"--", "--dry-run", "DIGI"},
         Action::Run,
         false,
         {"--dry-run", "DIGI"},
         ""},
        {"-- then an unknown option",
         {"1789", "--", "--bogus"},
         Action::Run,
         false,
         {"1789", "--bogus"},
         ""},
        {"a second -- is an argument",
         {"--", "--", "DIGI"},
         Action::Run,
         false,
         {"--", "DIGI"},
         ""},
        {"options before --",
         {"--fresh", "--", "-x", "DIGI"},
         Action::Run,
         true,
         {"-x", "DIGI"},
         ""},
        {"Qt's -platform and its value",
         {"-platform", "offscreen", "1789", "DIGI"},
         Action::Run,
         false,
         {"1789", "DIGI"},
         ""},
        {"Qt's --display and its value",
         {"1789", "DIGI", "--display", ":1"},
         Action::Run,
         false,
         {"1789", "DIGI"},
         ""},
        {"-platform without its value",
         {"1789", "DIGI", "-platform"},
         Action::Refused,
         false,
         {"1789", "DIGI"},
         "option -platform needs a value"},
        {"unknown option",
         {"1789", "DIGI", "--bogus"},
         Action::Refused,
         false,
         {"1789", "DIGI"},
         "unknown option --bogus"},
        {"a typo names the option meant",
         {"--dryrun", "1789", "DIGI"},
         Action::Refused,
         false,
         {"1789", "DIGI"},
         "unknown option --dryrun (did you mean --dry-run?)"},
        {"refused before help", {"--help", "-x"}, Action::Refused, false, {}, "unknown option -x"},
        {"an option with a value",
         {"--fresh=yes", "1789", "DIGI"},
         Action::Refused,
         false,
         {"1789", "DIGI"},
         "unknown option --fresh=yes"},
        {"the first unknown one is named",
         {"-q", "--zz"},
         Action::Refused,
         false,
         {},
         "unknown option -q"},
        {"a single-dash long option",
         {"-dry-run", "1", "DIGI"},
         Action::Refused,
         false,
         {"1", "DIGI"},
         "unknown option -dry-run"},
    };
    for (const auto& c : cases) {
        // The row's name goes into the message of a failed check; with EXPECT rather than ASSERT
        // the remaining rows still run.
        SCOPED_TRACE(c.name);
        const CommandLine got = parse_command_line(c.args);
        EXPECT_EQ(got.action, c.action);
        EXPECT_EQ(got.fresh, c.fresh);
        EXPECT_EQ(got.arguments, c.arguments) << got.arguments.join(u' ').toStdString();
        // The expected value is the index of the first "--" in the raw list, options counted, or
        // the list's size if there is none: {"1789", "--", "--bogus"} gives 1, {"--", "--",
        // "DIGI"} gives 0 and {"1789", "DIGI"} gives 2.
        EXPECT_EQ(got.before_options_end, c.args.contains(QStringLiteral("--"))
                                              ? c.args.indexOf(QStringLiteral("--"))
                                              : c.args.size());
        const QString refusal = QString::fromLatin1(c.refusal);
        // Only the start is compared, so a message may go on after the text in the row.
        EXPECT_EQ(got.refusal.left(refusal.size()), refusal) << got.refusal.toStdString();
        // An empty expectation would pass the prefix check against any message; this line makes ""
        // mean that there is no refusal at all.
        EXPECT_EQ(got.refusal.isEmpty(), refusal.isEmpty()) << got.refusal.toStdString();
    }
}

// The path is taken from the root of the source tree, two directories above this one, through
// __FILE__; the tree must therefore still be readable where it was compiled. ASSERT needs a void
// function, so a failed open is recorded here and the caller goes on with an empty text.
QString source_file(const char* path) {
    QFile f(QFileInfo(QStringLiteral(__FILE__)).dir().filePath(QStringLiteral("../../") + path));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path;
    return QString::fromUtf8(f.readAll());
}

// The words of an option's names: "-h, --help" gives -h and --help.
QStringList option_names(const OptionInfo& o) {
    // The separator is a comma with its blank; an option with a single name gives a list of one.
    return QString::fromLatin1(o.names).split(QStringLiteral(", "));
}

// The options table is the one home of the options, kExitStatuses of the exit statuses and the
// settings table of the keys: --help, the README and the manual page show each of them.
TEST(Documents, HelpReadmeAndManualPageAgree) {
    // The settings path only fills the argument; no check below looks for it.
    const QString help = usage_text({QStringLiteral("/x/actualiza_hcs.ini")});
    const QString readme = source_file("README.md");
    QString readme_plain = readme; // the table's words without their code marks
    readme_plain.remove(u'`');
    // The manual page with its escapes undone: "\-" is "-", "\e" a backslash, font changes gone.
    QString man = source_file("packaging/actualiza_hcs.1");
    // Hyphens are undone before backslashes: the other way round, "\e-" would first become "\-"
    // and then lose its backslash.
    man.replace(QStringLiteral("\\-"), QStringLiteral("-"));
    man.replace(QStringLiteral("\\e"), QStringLiteral("\\"));
    man.remove(QRegularExpression(QStringLiteral("\\\\f[BIRP]")));

    for (const OptionInfo& o : options()) {
        for (const QString& name : option_names(o)) {
            SCOPED_TRACE(name.toStdString());
            // The name must stand in a line indented by two blanks, either first or after other
            // names and a comma, as --help does in "  -h, --help". A mention in running text does
            // not count.
            EXPECT_TRUE(help.contains(QRegularExpression(QStringLiteral("\\n  (.*, )?") +
                                                         QRegularExpression::escape(name))))
                << "--help does not list it";
            // Only the opening code mark is required, so a name followed by its value inside the
            // same marks is found too.
            EXPECT_TRUE(readme.contains(u'`' + name)) << "the README does not name it";
            // The name must be on a line that begins with a bold macro such as .B, .BR or .BI.
            EXPECT_TRUE(man.contains(QRegularExpression(QStringLiteral("\\n\\.B[RI]* .*") +
                                                        QRegularExpression::escape(name))))
                << "the manual page's OPTIONS do not list it";
        }
    }
    // Each status with each of its cases, word for word: in --help, in the README's table
    // ("| 1 | ... |") and in the manual page's EXIT STATUS (".B 1" and the text after it).
    const QString man_status = man.mid(man.indexOf(QStringLiteral(".SH \"EXIT STATUS\"")));
    for (const auto& [status, meaning] : kExitStatuses) {
        SCOPED_TRACE(status);
        const QString text = QString::fromLatin1(meaning);
        // For status 1 the lead "\n  1  " has six characters; skipping five leaves one blank,
        // which simplified() drops below. This holds for statuses of one or two digits.
        QString help_text = help.mid(help.indexOf(QStringLiteral("\n  %1  ").arg(status)) + 5);
        // The entry ends at the next line indented by exactly two blanks or at an empty line, so
        // deeper continuation lines belong to it. With neither found, left(-1) keeps the rest of
        // the text.
        help_text = help_text.left(
            help_text.indexOf(QRegularExpression(QStringLiteral("\\n  \\S|\\n\\n"))));
        // simplified() joins wrapped lines with single blanks: the line breaks may differ, the
        // words may not.
        EXPECT_EQ(help_text.simplified(), text);
        // The README's row must be on one line, with single blanks around the bars.
        EXPECT_TRUE(readme_plain.contains(QStringLiteral("\n| %1 | %2 |").arg(status).arg(text)))
            << "the README's row differs";
        // The line break after the number keeps status 1 from matching ".B 12".
        const qsizetype at = man_status.indexOf(QStringLiteral("\n.B %1\n").arg(status));
        // ASSERT ends the test here, since the text below is cut out from this position.
        ASSERT_GE(at, 0) << "the manual page lacks it";
        // The cut begins with a line break, so field 0 is empty, field 1 is the ".B" line and the
        // meaning starts at field 2. It runs to the next line that begins with a dot.
        QString man_text = man_status.mid(at).section(u'\n', 2);
        man_text = man_text.left(man_text.indexOf(QStringLiteral("\n.")));
        // The manual page closes the meaning with a full stop that the table does not have.
        EXPECT_EQ(man_text.simplified(), text + u'.');
    }
    // The manual page lists every key of the settings table under its section, and no other,
    // each with the default, the values and the help of the table.
    const QString man_settings = man.mid(man.indexOf(QStringLiteral(".SH SETTINGS")));
    QStringList listed;
    QStringList table;
    // An entry is three lines: .TP, the key in bold, and its whole description on one line, since
    // the dot does not cross a line break.
    static const QRegularExpression key(QStringLiteral("(?m)^\\.TP\\n\\.B (\\w+)\\n(.*)$"));
    // The settings end at the next .SH heading, and each .SS starts a new part; the split removes
    // the macro, so a part begins with its heading's text.
    for (const QString& part : man_settings.left(man_settings.indexOf(QStringLiteral("\n.SH ")))
                                   .split(QStringLiteral("\n.SS "))) {
        const QString section = part.section(u'\n', 0, 0);
        // The text before the first subsection is a part too, and is passed over here with any
        // heading that is not a bracketed section name.
        if (!section.startsWith(u'['))
            continue;
        for (auto it = key.globalMatch(part); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            // The arg() with several strings fills the places in one pass, so a "%1" inside a
            // description stays as it is.
            listed << QStringLiteral("%1 %2: %3").arg(section, m.captured(1), m.captured(2));
        }
    }
    // The table's rows are put in the same form, "[section] key: (default and values) help", so
    // that whole lines can be compared.
    for (const db::SettingKey& row : db::settings_keys())
        table << QStringLiteral("[%1] %2: (%3) %4")
                     .arg(QLatin1StringView(row.section), QLatin1StringView(row.key),
                          db::default_and_values(row), QLatin1StringView(row.help));
    // Comparing the lists also checks the order and catches a key given twice.
    EXPECT_EQ(listed, table) << "the manual page's SETTINGS differ from the settings table";
    EXPECT_GE(man.indexOf(QStringLiteral(".SH EXAMPLES")), 0) << "the manual page has no EXAMPLES";
}

} // namespace
} // namespace hcs::app
