// What Qt's own SQL drivers send when one prepared statement runs again: the statement is
// prepared once with QSqlQuery::prepare, then bound and executed five times. Run by
// bench/qt_sql_probe.sh, which counts the requests on the servers' side; see src/db/README.md.
//   hcs_qt_sql_probe odbc    the box-number lookup through QODBC and FreeTDS
//   hcs_qt_sql_probe mysql   a cascade lookup through QMYSQL
// Connection settings come from the HCS_* environment of tests/servers/servers.sh.

#include <QCoreApplication>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kRuns = 5;

QString env(const char* name) {
    const char* v = std::getenv(name);
    return QString::fromLocal8Bit(v != nullptr ? v : "");
}

int fail(const char* what, const QSqlError& e) {
    std::fprintf(stderr, "%s: %s\n", what, qPrintable(e.text()));
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString which = app.arguments().value(1);
    QSqlDatabase db;
    QString sql;
    if (which == QStringLiteral("odbc")) {
        db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), QStringLiteral("probe"));
        db.setDatabaseName(
            QStringLiteral("DRIVER={FreeTDS};SERVER={%1};PORT=%2;UID={%3};PWD={%4};"
                           "DATABASE={PRODUCCIONNORVELO};TDS_Version=7.4;ClientCharset=UTF-8")
                .arg(env("HCS_PROD_HOST"), env("HCS_PROD_PORT"), env("HCS_PROD_USER"),
                     env("HCS_PROD_PASSWORD")));
        sql =
            QStringLiteral("SELECT NumCaja FROM [PRODUCCIONNORVELO].[dbo].[loteado] WHERE "
                           "es_norvelo = 1 AND (Incidencia IS NULL OR Incidencia = 0) AND NHC = ?");
    } else if (which == QStringLiteral("mysql")) {
        db = QSqlDatabase::addDatabase(QStringLiteral("QMYSQL"), QStringLiteral("probe"));
        db.setHostName(env("HCS_STOCK_HOST"));
        db.setPort(env("HCS_STOCK_PORT").toInt());
        db.setUserName(env("HCS_STOCK_USER"));
        db.setPassword(env("HCS_STOCK_PASSWORD"));
        db.setDatabaseName(QStringLiteral("Norvelo"));
        sql = QStringLiteral("SELECT estado FROM Norvelo.stock_hcs_act WHERE nhc = ? AND activo "
                             "IN (1, 8)");
    } else {
        std::fprintf(stderr, "usage: hcs_qt_sql_probe odbc|mysql\n");
        return 2;
    }
    if (!db.open())
        return fail("open", db.lastError());
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.prepare(sql))
        return fail("prepare", q.lastError());
    // The servers' counts start here: the prepare above is not counted, only the runs.
    std::printf("prepared\n");
    std::fflush(stdout);
    std::getchar();
    for (int i = 0; i < kRuns; ++i) {
        q.bindValue(0, QVariant(qlonglong(123456)));
        if (!q.exec())
            return fail("exec", q.lastError());
        while (q.next()) {
        }
    }
    // Counted before the statement is closed at the end.
    std::printf("ran %d times\n", kRuns);
    std::fflush(stdout);
    std::getchar();
    return 0;
}
