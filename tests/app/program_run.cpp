/*
 * Builds the surroundings of one program run and collects its result, for tests that drive the
 * program as a separate process. The settings text goes to an ini file under a config directory,
 * the environment points the program at that directory, and the process is then started and waited
 * for. Database helpers seed batches before a run and turn the tables into text after it, so that
 * two runs can be compared as strings. The fixture ties these together around one temporary
 * directory and one database connection; settings have to be written before the program starts.
 */
#include "program_run.h"

#include "admin.h"
#include "test_env.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

namespace hcs::test {

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

} // namespace

// `ports` overrides a port by section name, for instance {"stock", 4000} to send the stock
// connection through another listener; other sections take theirs from the environment, and an
// unset variable gives an empty value. `extra_stock` is placed before the next section header, so
// its lines belong to [stock] and must end with a newline.
QString settings_text(const std::map<std::string, int>& ports, const QString& extra_stock) {
    auto port = [&](const char* section, const char* var) {
        auto it = ports.find(section);
        return it != ports.end() ? QString::number(it->second) : qs(env(var).value_or(""));
    };
    return QStringLiteral("[stock]\nhost=%1\nport=%2\nuser=%3\npassword=%4\nconnect_timeout=5\n")
               .arg(qs(env("HCS_STOCK_HOST").value_or("")), port("stock", "HCS_STOCK_PORT"),
                    qs(env("HCS_STOCK_USER").value_or("")),
                    qs(env("HCS_STOCK_PASSWORD").value_or(""))) +
           extra_stock +
           QStringLiteral("[stock_mirror]\nhost=%1\nport=%2\nuser=%3\npassword=%4\n")
               .arg(qs(env("HCS_STOCK_HOST").value_or("")), port("stock_mirror", "HCS_MIRROR_PORT"),
                    qs(env("HCS_MIRROR_USER").value_or("")),
                    qs(env("HCS_MIRROR_PASSWORD").value_or(""))) +
           QStringLiteral("[production]\nserver=%1\nport=%2\nuser=%3\npassword=%4\n"
                          "catalog=PRODUCCIONNORVELO\nworkstation_id=TESTS\nconnect_timeout=5\n")
               .arg(qs(env("HCS_PROD_HOST").value_or("")), port("production", "HCS_PROD_PORT"),
                    qs(env("HCS_PROD_USER").value_or("")),
                    qs(env("HCS_PROD_PASSWORD").value_or("")));
}

// Stopped here means suspended by a signal, not ended. Polls every 20 ms for up to 60 s, and gives
// false if the process ends or the time runs out.
bool wait_until_stopped(const QProcess& p) {
    const QString stat = QStringLiteral("/proc/%1/stat").arg(p.processId());
    for (QDeadlineTimer deadline(60000); !deadline.hasExpired(); QThread::msleep(20)) {
        QFile f(stat);
        if (!f.open(QIODevice::ReadOnly))
            return false;
        const QByteArray text = f.readAll();
        // The command name stands in parentheses and may itself hold spaces or ")", so the state
        // is found from the last one: "12 (a b) T 1" gives "T".
        const QByteArray state = text.mid(text.lastIndexOf(')') + 2, 1);
        if (state == "T")
            return true;
        // An ended child stays a zombie, its stat file still readable, until it is reaped.
        if (state == "Z")
            return false; // ended
    }
    return false;
}

QProcessEnvironment with_journals(QProcessEnvironment e, const QString& state,
                                  const QString& kill_at) {
    e.insert(QStringLiteral("XDG_STATE_HOME"), state);
    // A kill point has the form name:count, such as "before_log:2"; without one the variable is
    // not added.
    if (!kill_at.isEmpty())
        e.insert(QStringLiteral("HCS_KILL_AT"), kill_at);
    return e;
}

QString per_record_sync(const QString& more) {
    return QStringLiteral("[sync]\nengine=per-record\n") + more;
}

bool write_settings_file(const QString& config_dir, const QString& text) {
    QDir().mkpath(config_dir);
    QFile f(config_dir + QStringLiteral("/actualiza_hcs.ini"));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Narrowed to the owner before the passwords are written.
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    return f.write(text.toUtf8()) >= 0;
}

QString program_lsan_options(const QString& dir) {
    QByteArray supp;
    QFile common(qs(env("HCS_SOURCE_DIR").value_or(".")) + QStringLiteral("/tests/lsan.supp"));
    if (common.open(QIODevice::ReadOnly))
        supp = common.readAll();
    // The leading newline keeps this entry on its own line even if the common file does not end
    // with one.
    supp += "\nleak:libdbus-1\n";
    const QString path = dir + QStringLiteral("/lsan.supp");
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(supp);
    return QStringLiteral("suppressions=%1:print_suppressions=0").arg(path);
}

QProcessEnvironment program_environment(const QString& dir, const QString& config_dir) {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("XDG_CONFIG_HOME"), config_dir);
    const QString runtime = dir + QStringLiteral("/runtime");
    QDir().mkpath(runtime);
    // The XDG specification requires this directory to be accessible to its owner only.
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    e.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    e.insert(QStringLiteral("LSAN_OPTIONS"), program_lsan_options(dir));
    // libxkbcommon-x11 hands strndup() buffers without a terminating NUL, within bounds.
    if (e.contains(QStringLiteral("ASAN_OPTIONS")))
        e.insert(QStringLiteral("ASAN_OPTIONS"), e.value(QStringLiteral("ASAN_OPTIONS")) +
                                                     QStringLiteral(":strict_string_checks=0"));
    return e;
}

QString without_link_warnings(const QString& err) {
    QStringList lines = err.split(u'\n');
    lines.removeIf([](const QString& line) {
        return line.startsWith(QStringLiteral("actualiza_hcs: warning: "));
    });
    return lines.join(u'\n');
}

bool start_program(QProcess& p, const QProcessEnvironment& e, const QStringList& args) {
    p.setProcessEnvironment(e);
    p.start(QStringLiteral(HCS_PROGRAM), args);
    return p.waitForStarted(10000);
}

// A run that outlasts `timeout_ms` is killed, but keeps the initial status and crashed flag of
// Outcome, so this kill is not reported as a crash of the program.
Outcome finish_program(QProcess& p, int timeout_ms) {
    Outcome o;
    if (!p.waitForFinished(timeout_ms)) {
        p.kill();
        p.waitForFinished(5000);
    } else if (p.exitStatus() == QProcess::NormalExit) {
        o.status = p.exitCode();
    } else {
        o.crashed = true;
    }
    o.err = QString::fromLocal8Bit(p.readAllStandardError());
    return o;
}

// Record i gets the number first + i, and i % 5 picks its stock row. With first 930000 and count
// 5, 930000 has none, 930001 and 930002 are in the active table, 930003 and 930004 in the passive
// one. Batches seeded together need number ranges that do not overlap.
void seed_retry_batch(StockAdmin& admin, int batch, int first, int count, bool production) {
    std::string loteado, act, pasv;
    auto add = [](std::string& to, const std::string& row) {
        to += (to.empty() ? "" : ", ") + row;
    };
    for (int i = 0; i < count; ++i) {
        const std::string nhc = std::to_string(first + i);
        add(loteado, "(" + std::to_string(batch) + ", '" + nhc + "', 'K" + std::to_string(i) +
                         "', 1, NULL)");
        const std::string row =
            "('" + nhc + "', 'S" + std::to_string(i) + "', '2020-01-02 03:04:05', ";
        switch (i % 5) {
        case 0:
            break;
        case 1:
            add(act, row + "25, 'prestada')");
            break;
        case 2:
            add(act, row + "7, 'antes " + nhc + "')");
            break;
        case 3:
            add(pasv, row + "1, 'pasiva " + nhc + "')");
            break;
        case 4:
            add(pasv, row + "4, 'exportada')");
            break;
        }
    }
    if (production)
        peer_control(
            "sql INSERT INTO loteado (Numlote, NHC, NumCaja, es_norvelo, Incidencia) VALUES " +
            loteado);
    const std::string cols = " (nhc, caja, fecha_hora, activo, estado) VALUES ";
    // With few records a table may get no rows (the passive one for a count below 4), and an
    // INSERT with an empty VALUES list is a syntax error.
    if (!act.empty())
        admin.exec("INSERT INTO Norvelo.stock_hcs_act" + cols + act);
    if (!pasv.empty())
        admin.exec("INSERT INTO Norvelo.stock_hcs_pasv" + cols + pasv);
}

// Rows are ordered by id, but neither id nor fecha_hora is in the text, so runs differing only in
// those compare equal. Row order does count.
std::string stock_snapshot(StockAdmin& admin) {
    std::string out;
    for (const char* sql :
         {"SELECT 'act', nhc, caja, activo, estado FROM Norvelo.stock_hcs_act ORDER BY id",
          "SELECT 'pasv', nhc, caja, activo, estado FROM Norvelo.stock_hcs_pasv ORDER BY id",
          "SELECT 'log', usuario, descripcion, tipo_mensaje FROM Norvelo.logs ORDER BY id"}) {
        for (const Row& r : admin.query(sql)) {
            for (const auto& v : r)
                out += v.value_or("NULL") + " | ";
            out += '\n';
        }
    }
    return out;
}

void ProgramRunTest::SetUp() {
    HCS_REQUIRE_SERVERS();
    ASSERT_TRUE(dir_.isValid());
    admin_ = std::make_unique<StockAdmin>();
}

QProcessEnvironment ProgramRunTest::job_env() const {
    QProcessEnvironment e = program_environment(dir_.path(), config());
    e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return e;
}

// Uses ADD_FAILURE because the ASSERT macros return without a value and cannot be used in a
// function that returns an Outcome.
Outcome ProgramRunTest::run(const QStringList& args, const QProcessEnvironment& e) {
    QProcess p;
    if (!start_program(p, e, args)) {
        ADD_FAILURE() << "the program did not start: " << p.errorString().toStdString();
        return {};
    }
    return finish_program(p);
}

} // namespace hcs::test
