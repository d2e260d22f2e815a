// Round trips counted by the servers while the real program runs a batch: the stock server's
// GLOBAL statement counters and the production stand-in's statement log. On the per-record
// path, one round trip per statement: a regression to preparing a statement again, resetting
// or closing it between runs, or fetching a production result through a cursor shows up here
// as extra requests. On the batch engine, a few round trips a batch. On both, the rows the
// servers read per record stay those of index lookups on an archive's tables.

#include "admin.h"
#include "db/stock_sql.h"
#include "sync/cascade.h"
#include "test_env.h"

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace hcs::test {
namespace {

namespace fs = std::filesystem;
namespace sql = db::stock;

constexpr int kBatch = 7301;
constexpr int kRecords = 200;
constexpr int kFirstNhc = 610000;

// The record numbers are plain and no stored text is odd, so after the survey every statement
// that passes the record number as a number goes with it as exact text.
const char* lookup_sent(int step) {
    const sync::cascade::Step& s = sync::cascade::kSteps[step];
    return s.nhc_as == sync::cascade::NhcAs::Text ? s.lookup_sql : s.lookup_exact_sql;
}
const char* const kSurveys[] = {sql::kSurveyActSql, sql::kSurveyPasvSql};

// Where a record stands before the run, and which statements the cascade needs for it: the
// lookups up to the step that finds it (all seven and the fallback's lookup when none does),
// then its update or insert, then the log row.
struct Outcome {
    const char* name;
    std::vector<std::pair<const char*, int>> rows; // (table, activo)
    int steps;                                     // lookups run before the change
    const char* change_sql;
};

const Outcome kOutcomes[] = {
    {"step 1", {{"stock_hcs_act", 12}, {"stock_hcs_pasv", 5}}, 1, sql::kUpdateActExactSql},
    {"step 1, second row with 4",
     {{"stock_hcs_act", 25}, {"stock_hcs_act", 4}},
     1,
     sql::kUpdateActExactSql},
    {"step 2", {{"stock_hcs_pasv", 25}, {"stock_hcs_act", 4}}, 2, sql::kUpdatePasvExactSql},
    {"step 3", {{"stock_hcs_act", 16}}, 3, sql::kUpdateActExactSql},
    {"step 4", {{"stock_hcs_act", 8}}, 4, sql::kUpdateActExactSql},
    {"step 5", {{"stock_hcs_pasv", 6}}, 5, sql::kUpdatePasvExactSql},
    {"step 6", {{"stock_hcs_act", 7}}, 6, sql::kUpdateActExactSql},
    {"step 7", {{"stock_hcs_pasv", 1}}, 7, sql::kUpdatePasvExactSql},
    {"insert into stock_hcs_act", {}, 8, sql::kInsertActSql},
    {"insert into stock_hcs_pasv", {{"stock_hcs_pasv", 4}}, 8, sql::kInsertPasvSql},
};
constexpr int kOutcomeCount = int(std::size(kOutcomes));

const Outcome& outcome_of(int i) {
    return kOutcomes[i % kOutcomeCount];
}

std::map<std::string, long long> stmt_counters(StockAdmin& admin) {
    std::map<std::string, long long> out;
    for (const Row& r : admin.query("SHOW GLOBAL STATUS LIKE 'Com\\_stmt\\_%'"))
        out[r[0].value_or("")] = std::stoll(r[1].value_or("0"));
    return out;
}

// Runs `argv` with `extra_env` added, waiting at most `limit`; returns the exit status, or -1
// when it had to be killed.
int run_process(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                std::chrono::seconds limit) {
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string v = *e;
        bool replaced = false;
        for (const std::string& x : extra_env)
            replaced = replaced || v.rfind(x.substr(0, x.find('=') + 1), 0) == 0;
        if (!replaced)
            env_strings.push_back(v);
    }
    env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp, args;
    for (std::string& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (std::string& s : argv_copy)
        args.push_back(s.data());
    args.push_back(nullptr);

    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0)
        return -2;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

class RoundTrips : public ::testing::Test {
protected:
    void SetUp() override {
        HCS_REQUIRE_SERVERS();
        if (!env("HCS_PEER_CONTROL"))
            GTEST_SKIP() << "needs the production stand-in of ./test.sh";
        ASSERT_FALSE(fs::exists(fs::path(HCS_PROGRAM).parent_path() / "actualiza_hcs.ini"))
            << "a settings file beside the program would be read instead of the test's";
        admin_ = std::make_unique<StockAdmin>();
        admin_->reset_stock();
        peer_reset(PeerTables::Empty);

        config_ = fs::temp_directory_path() / ("hcs-round-trips-" + std::to_string(::getpid()));
        fs::create_directories(config_);
    }

    void TearDown() override {
        if (!config_.empty())
            fs::remove_all(config_);
        if (admin_) {
            admin_->reset_stock();
            peer_control("reset");
        }
    }

    // The settings of a run on `engine` ([sync] engine: "batch" or "per-record").
    static void write_settings(const fs::path& path, const std::string& engine) {
        {
            std::ofstream f(path);
            f << "[stock]\nhost=" << *env("HCS_STOCK_HOST") << "\nport=" << *env("HCS_STOCK_PORT")
              << "\nuser=" << *env("HCS_STOCK_USER") << "\npassword=" << *env("HCS_STOCK_PASSWORD")
              << "\n\n[stock_mirror]\nhost=" << *env("HCS_STOCK_HOST")
              << "\nport=" << *env("HCS_MIRROR_PORT") << "\nuser=" << *env("HCS_MIRROR_USER")
              << "\npassword=" << *env("HCS_MIRROR_PASSWORD")
              << "\n\n[production]\nserver=" << *env("HCS_PROD_HOST")
              << "\nport=" << *env("HCS_PROD_PORT") << "\nuser=" << *env("HCS_PROD_USER")
              << "\npassword=" << *env("HCS_PROD_PASSWORD")
              << "\ncatalog=PRODUCCIONNORVELO\nworkstation_id=TESTS\n\n[sync]\nengine=" << engine
              << "\n";
        }
        ::chmod(path.c_str(), 0600);
    }

    // Seeds `count` records of batch `batch` from record number `first`, record i with
    // outcome_of(i).
    void seed(int batch = kBatch, int first = kFirstNhc, int count = kRecords) {
        std::string act, pasv, loteado;
        for (int i = 0; i < count; ++i) {
            const std::string nhc = std::to_string(first + i);
            for (const auto& [table, activo] : outcome_of(i).rows) {
                std::string& rows = std::string(table) == "stock_hcs_act" ? act : pasv;
                rows += std::string(rows.empty() ? "" : ",") + "('" + nhc + "', 'C" +
                        std::to_string(i) + "', '2020-01-02 03:04:05', " + std::to_string(activo) +
                        ", 'antes')";
            }
            loteado += std::string(loteado.empty() ? "" : ", ") + "(" + std::to_string(batch) +
                       ", '" + nhc + "', 'B" + std::to_string(i) + "', 1, NULL)";
        }
        const std::string cols = " (nhc, caja, fecha_hora, activo, estado) VALUES ";
        admin_->exec("INSERT INTO Norvelo.stock_hcs_act" + cols + act);
        admin_->exec("INSERT INTO Norvelo.stock_hcs_pasv" + cols + pasv);
        peer_control("sql INSERT INTO lotes (idlote, DAT) VALUES (" + std::to_string(batch) +
                     ", 'Hospital Central')");
        peer_control("sql INSERT INTO loteado (Numlote, NHC, NumCaja, es_norvelo, Incidencia) "
                     "VALUES " +
                     loteado);
    }

    // Runs the program over `batch` on `engine` and returns the status (-1: killed after 180 s).
    int run_program(int batch, const std::string& engine) {
        write_settings(config_ / "actualiza_hcs.ini", engine);
        return run_process({HCS_PROGRAM, std::to_string(batch), "DIGI"},
                           {"QT_QPA_PLATFORM=offscreen", "XDG_CONFIG_HOME=" + config_.string()},
                           std::chrono::seconds(180));
    }

    std::unique_ptr<StockAdmin> admin_;
    fs::path config_;
};

long long handler_reads(StockAdmin& admin) {
    long long n = 0;
    for (const Row& r : admin.query("SHOW GLOBAL STATUS LIKE 'Handler\\_read\\_%'"))
        n += std::stoll(r[1].value_or("0"));
    return n;
}

// The rows the stand-in examined for a statement, from its log line; -1 when not counted.
long long examined(const std::string& line) {
    const std::string field = "\"examined\": ";
    const std::size_t at = line.find(field);
    if (at == std::string::npos ||
        !std::isdigit(static_cast<unsigned char>(line[at + field.size()])))
        return -1;
    return std::stoll(line.substr(at + field.size()));
}

// Checks the box-number lookups of the stand-in's log since it was last cleared: index seeks
// that look at the records' own rows only. The per-record path sends one lookup a record, a
// seek that examines the record's one row; the batch engine one statement a chunk, whose
// seeks examine at most two rows a record, and which the stand-in may leave uncounted (a join
// over a table of values: no access listed).
void expect_box_lookups_by_seek(const std::string& engine, int records) {
    const bool batch = engine == "batch";
    int lookups = 0;
    long long rows = 0;
    std::vector<std::string> others;
    for (const std::string& l : peer_log_lines()) {
        if (l.find("loteado") == std::string::npos || l.find("NumCaja") == std::string::npos ||
            l.find("\"proc\": \"sp_unprepare\"") != std::string::npos)
            continue;
        const bool chunk = l.find("FROM (VALUES") != std::string::npos;
        const bool uncounted = batch && l.find("\"access\": []") != std::string::npos;
        const bool seek_only = l.find("seek loteado (loteado_nhc)") != std::string::npos &&
                               l.find("scan loteado") == std::string::npos;
        const long long n = examined(l);
        if (chunk != batch || !(seek_only || uncounted) || n < 0) {
            // The statement's head and what the stand-in did for it.
            const std::size_t access = l.find("\"access\"");
            others.push_back(l.substr(0, 120) + " ... " +
                             (access == std::string::npos ? "" : l.substr(access, 200)));
        } else {
            ++lookups;
            rows += uncounted ? 0 : n;
        }
    }
    EXPECT_TRUE(others.empty()) << others.size() << " box lookups not by a seek as the " << engine
                                << " engine sends them; the first: "
                                << (others.empty() ? "" : others.front());
    if (batch) {
        EXPECT_GE(lookups, 1);
        EXPECT_LE(rows, 2LL * records) << "rows the chunks' box-number statements examined";
    } else {
        EXPECT_EQ(lookups, records);
        EXPECT_EQ(rows, records) << "rows the box-number lookups examined";
    }
}

// On tables of an archive's layout (text record numbers, 50,000 other records in each table),
// the rows the servers read per record stay a small constant on either engine: index lookups,
// not scans. The per-record figure is the difference between a batch of 150 records and one of
// 30, so that the survey of each run (one pass over each index) cancels out. A batch of either
// size is one chunk, whose reads that difference would cancel too: the batch engine's runs
// read at most a few rows a record more than the per-record path's runs of the same sizes.
TEST_F(RoundTrips, ArchiveTablesAreReadByIndexPerRecord) {
    constexpr int kBackground = 50000;
    for (const char* t : {"stock_hcs_act", "stock_hcs_pasv"})
        admin_->exec(std::string("INSERT INTO Norvelo.") + t +
                     " (nhc, caja, fecha_hora, activo, estado) SELECT seq, 'C', "
                     "'2020-01-02 03:04:05', 7, 'otro' FROM Norvelo.seq_1_to_" +
                     std::to_string(kBackground));
    admin_->exec("ANALYZE TABLE Norvelo.stock_hcs_act, Norvelo.stock_hcs_pasv");
    peer_control("sql INSERT INTO loteado (Numlote, NHC, NumCaja, es_norvelo, Incidencia) "
                 "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                 std::to_string(kBackground) + ") SELECT 9, x, 'B', 1, NULL FROM c");
    constexpr int kSmall = 30, kLarge = 150;
    const std::string engines[] = {"per-record", "batch"};
    const int sizes[] = {kSmall, kLarge};
    long long reads[2][2] = {};
    for (int e = 0; e < 2; ++e) {
        SCOPED_TRACE("engine " + engines[e]);
        // Batches of records of their own for each engine, each run over rows as seeded.
        const int batch = kBatch + 2 * e, first = kFirstNhc + 2000 * e;
        seed(batch, first, kSmall);
        seed(batch + 1, first + 1000, kLarge);
        for (int k = 0; k < 2; ++k) {
            peer_control("clear-log");
            const long long before = handler_reads(*admin_);
            ASSERT_EQ(run_program(batch + k, engines[e]), 0);
            reads[e][k] = handler_reads(*admin_) - before;
            expect_box_lookups_by_seek(engines[e], sizes[k]);
        }
        const double per_record = double(reads[e][1] - reads[e][0]) / (kLarge - kSmall);
        // A record costs up to nine index lookups of a row or two each; one scan would add
        // 50,000.
        EXPECT_LT(per_record, 40.0) << "rows read: " << reads[e][0] << " for " << kSmall
                                    << " records, " << reads[e][1] << " for " << kLarge;
    }
    for (int k = 0; k < 2; ++k)
        EXPECT_LE(reads[1][k], reads[0][k] + 40LL * sizes[k])
            << "rows read for " << sizes[k] << " records: " << reads[1][k]
            << " on the batch engine, " << reads[0][k] << " on the per-record path";
}

TEST_F(RoundTrips, AutomaticRunSendsEachStatementOnce) {
    seed();
    long long expected_executes = std::size(kSurveys);
    std::set<const char*> texts(std::begin(kSurveys), std::end(kSurveys));
    std::set<const char*> read_back; // the tables inserted into
    for (int i = 0; i < kRecords; ++i) {
        const Outcome& o = outcome_of(i);
        for (int s = 0; s < std::min(o.steps, 7); ++s)
            texts.insert(lookup_sent(s));
        if (o.steps > 7)
            texts.insert(sql::kFallbackLookupExactSql);
        texts.insert(o.change_sql);
        texts.insert(sql::kInsertLogSql);
        expected_executes += o.steps + 2;
        // An insert is read back as stored, by the key value it generated, in its table.
        if (o.change_sql == sql::kInsertActSql || o.change_sql == sql::kInsertPasvSql) {
            read_back.insert(o.change_sql);
            ++expected_executes;
        }
        // Every change is preceded by the run journal's read of the largest ids (for an
        // insert, with whether its row stands already).
        texts.insert(o.change_sql == sql::kUpdateActExactSql || o.change_sql == sql::kInsertActSql
                         ? sql::kBeforeWriteActSql
                         : sql::kBeforeWritePasvSql);
        ++expected_executes;
    }
    // The run lock: taken once before the record list, released once at the end.
    constexpr int kLockStatements = 2;
    expected_executes += kLockStatements;
    // The unique keys of each stock table, read from the catalog once per run.
    texts.insert(sql::kTableKeySql);
    expected_executes += 2;
    // The plan of each step whose log names the former status (4, 6, 7), read once per run at
    // the step's first lookup.
    int plans = 0;
    for (const int step : {4, 6, 7})
        for (int i = 0; i < kRecords && plans < 3; ++i)
            if (outcome_of(i).steps >= step) {
                ++plans;
                break;
            }
    expected_executes += plans;

    peer_control("clear-log");
    const auto before = stmt_counters(*admin_);
    const int status = run_program(kBatch, "per-record");
    const auto after = stmt_counters(*admin_);
    ASSERT_EQ(status, 0) << "the program did not end normally (-1: killed after 180 s)";
    ASSERT_EQ(admin_->scalar("SELECT COUNT(*) FROM Norvelo.logs"), std::to_string(kRecords))
        << "every record is changed and logged once";

    auto delta = [&](const std::string& name) {
        return (after.count(name) ? after.at(name) : 0) -
               (before.count(name) ? before.at(name) : 0);
    };
    const long long distinct =
        static_cast<long long>(texts.size() + read_back.size()) + kLockStatements + plans;
    EXPECT_EQ(delta("Com_stmt_execute"), expected_executes);
    EXPECT_GE(delta("Com_stmt_prepare"), 1);
    EXPECT_LE(delta("Com_stmt_prepare"), distinct) << "a statement text is prepared once";
    EXPECT_EQ(delta("Com_stmt_reset"), 0);
    // Each prepared statement may be closed once, when the program ends; a close between runs
    // would force a second prepare, which the bound above catches.
    EXPECT_LE(delta("Com_stmt_close"), delta("Com_stmt_prepare"));
    EXPECT_EQ(delta("Com_stmt_fetch"), 0) << "results come whole, not through a cursor";
    EXPECT_EQ(delta("Com_stmt_send_long_data"), 0);

    // Production: the login, the daily-batch lookup, the record list, the survey of loteado with
    // the catalog's clustered key of loteado, one box lookup per record, each one request.
    // Unpreparing is allowed only after the last statement, when the program closes its
    // connection.
    const std::vector<std::string> lines = peer_log_lines();
    auto is = [](const std::string& line, const char* field) {
        return line.find(field) != std::string::npos;
    };
    int logins = 0, statements = 0;
    std::size_t last_statement = 0;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (is(lines[k], "\"kind\": \"login\""))
            ++logins;
        else if ((is(lines[k], "\"kind\": \"rpc\"") || is(lines[k], "\"kind\": \"batch\"")) &&
                 !is(lines[k], "\"proc\": \"sp_unprepare\"")) {
            ++statements;
            last_statement = k;
        }
    }
    std::vector<std::string> unwanted;
    for (std::size_t k = 0; k < lines.size(); ++k)
        if ((k < last_statement && is(lines[k], "\"proc\": \"sp_unprepare\"")) ||
            is(lines[k], "\"proc\": \"sp_cursor") || is(lines[k], "\"kind\": \"attention\""))
            unwanted.push_back(lines[k].substr(0, 160));
    EXPECT_EQ(logins, 1);
    EXPECT_EQ(statements, 3 + kRecords);
    EXPECT_TRUE(unwanted.empty()) << unwanted.size()
                                  << " unprepare, cursor or cancel requests between statements; "
                                     "the first: "
                                  << (unwanted.empty() ? "" : unwanted.front());
}

// The stock server's round trips so far: every text statement and execute (Questions) and
// every prepare, and the chunks committed (Com_commit). A close has no reply; resets, fetches
// and long data are round trips the tests above keep at 0.
struct StockCount {
    long long round_trips = 0;
    long long commits = 0;
};
StockCount stock_count(StockAdmin& admin) {
    StockCount n;
    for (const Row& r : admin.query("SHOW GLOBAL STATUS WHERE Variable_name IN ('Questions', "
                                    "'Com_stmt_prepare', 'Com_commit')"))
        (r[0].value_or("") == "Com_commit" ? n.commits : n.round_trips) +=
            std::stoll(r[1].value_or("0"));
    return n;
}

// The requests in the stand-in's log that wait for its answer: language batches, RPCs (the
// unprepares at the close too), transaction requests and cancels; the login apart.
int production_round_trips() {
    int n = 0;
    for (const std::string& l : peer_log_lines())
        for (const char* kind : {"batch", "rpc", "transaction", "attention"})
            n += l.find(std::string("\"kind\": \"") + kind + "\"") != std::string::npos;
    return n;
}

// The batch engine takes a batch of 1,000 records of every outcome in a few round trips a
// chunk, not a few a record. Once a run: the session, the run lock and its release, the
// catalog's facts, the plans of the steps, the survey, and the first prepare of each text; on
// the production side the daily-batch check, the record list, the survey with the clustered
// key. A chunk: its transaction on the stock server (the locking reads, the updates, the
// inserts and their read-back, the log rows, the commit), and at most one production statement
// for box numbers (with its unprepare at the close). Chunks are sized by the time they hold
// their locks, so their number is the server's count of commits.
TEST_F(RoundTrips, BatchEngineTakesAChunkInAFewRoundTrips) {
    constexpr int kThousand = 1000;
    constexpr long long kStockOnce = 40, kStockChunk = 10;
    constexpr long long kProductionOnce = 8, kProductionChunk = 2;
    seed(kBatch, kFirstNhc, kThousand);
    peer_control("clear-log");
    const StockCount before = stock_count(*admin_);
    ASSERT_EQ(run_program(kBatch, "batch"), 0);
    const StockCount after = stock_count(*admin_);
    ASSERT_EQ(admin_->scalar("SELECT COUNT(*) FROM Norvelo.logs"), std::to_string(kThousand))
        << "every record is changed and logged once";
    // The SHOW of the count after the run is one question of its own.
    const long long stock = after.round_trips - before.round_trips - 1;
    const long long chunks = after.commits - before.commits;
    EXPECT_GE(chunks, 1) << "the records went in chunks";
    EXPECT_LE(stock, kStockOnce + kStockChunk * chunks)
        << "stock round trips for " << kThousand << " records in " << chunks << " chunks";
    EXPECT_LE(production_round_trips(), kProductionOnce + kProductionChunk * chunks)
        << "production round trips for " << kThousand << " records in " << chunks << " chunks";
}

} // namespace
} // namespace hcs::test
