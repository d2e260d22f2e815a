// Record numbers passed as text where the survey allows it must select exactly the rows that the
// number compare selects. Each case runs once with every record number passed as a number and
// once surveyed; the stock rows, the log rows and the box numbers must agree, and the rows
// changed must be those that the server's own number compare selects. Each on both engines of
// update_records().

#include "sync/automatic_run.h"
#include "sync/manual_run.h"
#include "sync/record_number.h"
#include "sync/record_update.h"
#include "sync_fixture.h"

#include <cstdint>
#include <optional>
#include <set>

namespace hcs::test {
namespace {

using sync::Fallback;
using sync::RecordOutcome;
using sync::TextBinding;

const sync::NewStatus kDigi{"12", "DIGIT. L=1789"};

struct Outcome {
    std::vector<RecordOutcome> outcomes;
    std::vector<StockRow> act;
    std::vector<StockRow> pasv;
    std::vector<LogRow> logs;
    bool operator==(const Outcome&) const = default;
};

struct ProductionFormCase;

class TextBindingTest : public SyncFixture {
protected:
    void box_number_case(const ProductionFormCase& c, bool surveyed, std::vector<Outcome>& results);
    // Runs the records through update_records() and returns what they left.
    Outcome run(bool surveyed, const std::vector<std::string>& records, Fallback fallback) {
        TextBinding b = surveyed ? survey(records) : TextBinding();
        Outcome o;
        o.outcomes = outcomes(update(b, records, kDigi, fallback));
        o.act = rows("stock_hcs_act");
        o.pasv = rows("stock_hcs_pasv");
        o.logs = logs();
        return o;
    }

    TextBinding survey(const std::vector<std::string>& records) {
        std::vector<sync::RecordNumber> list;
        for (const std::string& nhc : records)
            list.emplace_back(QString::fromStdString(nhc));
        return TextBinding::survey(*q_, true, list);
    }

    std::set<std::string> changed(const std::string& table) {
        std::set<std::string> ids;
        for (const Row& r : admin_->query("SELECT id FROM Norvelo." + table + " WHERE activo = 12"))
            ids.insert(r[0].value_or(""));
        return ids;
    }
};

struct StockFormCase {
    const char* name;
    std::vector<std::string> act;  // stored nhc of rows at activo 7 (step 6 finds them)
    std::vector<std::string> pasv; // stored nhc of rows at activo 7 (step 7)
    std::string record;            // a plain number the server's compare is asked about
};

TEST_F(TextBindingTest, StoredFormsSelectTheRowsOfTheNumberCompare) {
    // clang-format off
    const std::vector<StockFormCase> cases = {
        {"plain only",                    {"42", "420", "4"}, {"42"}, "42"},
        {"none stored",                   {}, {}, "42"},
        {"zero in front",                 {"042", "42"}, {"0042"}, "42"},
        {"blank in front",                {" 42"}, {}, "42"},
        {"blank after",                   {"42 "}, {"42  "}, "42"},
        {"sign",                          {"+42"}, {"-42"}, "42"},
        {"decimal and exponent",          {"42.0", "4.2e1"}, {"42.5"}, "42"},
        {"letters after the digits",      {"42abc"}, {}, "42"},
        {"control character after",       {"42\n", "42\t"}, {}, "42"},
        {"other digits",                  {"４２"}, {"٤٢"}, "42"},
        {"several at once for one record", {"042", " 42", "42.0", "42", "42x"}, {"42", "+042"}, "42"},
        {"odd form of another number",    {"043", "42"}, {"43x"}, "42"},
        {"no number in an unrelated row", {"506abc", "42", "abc"}, {"note: see 42"}, "42"},
        {"odd form, record matching it",  {"506abc", "42"}, {}, "506"},
    };
    // clang-format on
    for (const StockFormCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto seed = [&] {
            admin_->reset_stock();
            for (const std::string& s : c.act)
                add_stock("stock_hcs_act", s, "7", "Otro");
            for (const std::string& s : c.pasv)
                add_stock("stock_hcs_pasv", s, "7", "Otro");
        };
        // Plain and odd record numbers as a batch list can hold them.
        const std::vector<std::string> records = {c.record, "43", "042", "4"};
        std::vector<Outcome> outcomes;
        for (const bool surveyed : {false, true}) {
            SCOPED_TRACE(surveyed ? "surveyed" : "as numbers");
            on_each_engine(seed, [&] {
                // The rows the server's own number compare selects, in the table that step 6 or
                // step 7 updates.
                const std::set<std::string> act_expected = number_match("stock_hcs_act", c.record);
                const std::set<std::string> pasv_expected =
                    act_expected.empty() ? number_match("stock_hcs_pasv", c.record)
                                         : std::set<std::string>{};
                outcomes.push_back(run(surveyed, {c.record}, Fallback::None));
                EXPECT_EQ(changed("stock_hcs_act"), act_expected);
                EXPECT_EQ(changed("stock_hcs_pasv"), pasv_expected);
            });
        }
        for (const Outcome& o : outcomes)
            EXPECT_EQ(o, outcomes[0]);

        SCOPED_TRACE("a list of records");
        std::vector<Outcome> of_list;
        for (const bool surveyed : {false, true})
            on_each_engine(seed,
                           [&] { of_list.push_back(run(surveyed, records, Fallback::None)); });
        for (const Outcome& o : of_list)
            EXPECT_EQ(o, of_list[0]);
    }
}

// A stored text past DECIMAL's 72 fractional digits: the server compares it with 1342 as
// 1342, while as a double it reads 1342.7 (1343 rounded); its kin in the other table reads 4299
// and 4299.9. Both settings must leave what the server's number compare selects.
TEST_F(TextBindingTest, LongDecimalFormsAreFoundAsTheServerComparesThem) {
    struct Widened { // the fixture's column is too short for these texts
        StockAdmin& admin;
        explicit Widened(StockAdmin& a) : admin(a) { set("VARCHAR(100)"); }
        ~Widened() { set("VARCHAR(64)"); }
        void set(const std::string& type) {
            admin.reset_stock();
            for (const char* t : {"stock_hcs_act", "stock_hcs_pasv"})
                admin.exec(std::string("ALTER TABLE Norvelo.") + t + " MODIFY nhc " + type +
                           " NOT NULL");
        }
    } widened(*admin_);
    const std::string zeros(68, '0');
    const std::vector<std::string> records = {"1342", "1343", "4299", "4300"};
    std::vector<Outcome> outcomes;
    for (const bool surveyed : {false, true}) {
        SCOPED_TRACE(surveyed ? "surveyed" : "as numbers");
        on_each_engine(
            [&] {
                admin_->reset_stock();
                add_stock("stock_hcs_act", "0." + zeros + "13427e72", "7", "Largo");
                add_stock("stock_hcs_pasv", "0." + zeros + "42999e72", "7", "Largo");
            },
            [&] {
                const std::set<std::string> act_expected = number_match("stock_hcs_act", "1342");
                const std::set<std::string> pasv_expected = number_match("stock_hcs_pasv", "4299");
                ASSERT_EQ(act_expected.size(), 1u) << "the server takes the long form for 1342";
                ASSERT_EQ(pasv_expected.size(), 1u) << "the server takes the long form for 4299";
                outcomes.push_back(run(surveyed, records, Fallback::Insert));
                EXPECT_EQ(changed("stock_hcs_act").count(*act_expected.begin()), 1u);
                EXPECT_EQ(changed("stock_hcs_pasv").count(*pasv_expected.begin()), 1u);
            });
    }
    for (const Outcome& o : outcomes)
        EXPECT_EQ(o, outcomes[0]);
}

TEST_F(TextBindingTest, UpdatesDoNotFailOnAStoredTextThatIsNoNumber) {
    // Under strict mode an UPDATE that compares '506abc' with a number fails, for any record.
    ASSERT_NE(admin_->scalar("SELECT @@GLOBAL.sql_mode").find("STRICT_TRANS_TABLES"),
              std::string::npos);
    for (const bool surveyed : {false, true}) {
        SCOPED_TRACE(surveyed ? "surveyed" : "as numbers");
        on_each_engine(
            [&] {
                admin_->reset_stock();
                add_stock("stock_hcs_act", "506abc", "7", "Nota");
                add_stock("stock_hcs_act", "42", "12", "Prestado");
                add_stock("stock_hcs_pasv", "43", "8", "Archivo");
                add_stock("stock_hcs_pasv", "x43", "8", "Archivo");
            },
            [&] {
                const Outcome o = run(surveyed, {"42", "43", "506"}, Fallback::None);
                EXPECT_EQ(o.outcomes, (std::vector<RecordOutcome>{RecordOutcome::Updated,
                                                                  RecordOutcome::Updated,
                                                                  RecordOutcome::Updated}));
                EXPECT_EQ(o.act, (std::vector<StockRow>{{"506abc", "C1", "12", "DIGIT. L=1789"},
                                                        {"42", "C1", "12", "DIGIT. L=1789"}}));
                EXPECT_EQ(o.pasv, (std::vector<StockRow>{{"43", "C1", "12", "DIGIT. L=1789"},
                                                         {"x43", "C1", "8", "Archivo"}}));
            });
    }
}

TEST_F(TextBindingTest, AnInsertedOddFormIsSurveyedAtOnce) {
    // The run inserts "042"; record 42 later in the same run must then find it, as the number
    // compare does.
    on_each_engine(
        [&] { admin_->reset_stock(); },
        [&] {
            TextBinding b = survey({"042", "42", "43"});
            ASSERT_EQ(outcomes(update(b, {"042"}, kDigi, Fallback::Insert)),
                      std::vector{RecordOutcome::Updated});
            EXPECT_FALSE(b.stock_as_text(sync::cascade::Table::Act, sync::RecordNumber("42")));
            EXPECT_TRUE(b.stock_as_text(sync::cascade::Table::Act, sync::RecordNumber("43")));
            ASSERT_EQ(outcomes(update(b, {"42", "43"}, {"11", "VERIF. L=1"}, Fallback::Insert)),
                      (std::vector{RecordOutcome::Updated, RecordOutcome::Updated}));
            EXPECT_EQ(rows("stock_hcs_act"),
                      (std::vector<StockRow>{{"042", "0", "11", "VERIF. L=1"},
                                             {"43", "0", "11", "VERIF. L=1"}}));
        });
}

struct ProductionFormCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> loteado; // NHC, NumCaja
    bool lookup_fails;                                        // the number compare fails
    const char* access;                                       // of the surveyed box lookup
};

TEST_F(TextBindingTest, BoxNumberOfEachStoredForm) {
    // clang-format off
    const std::vector<ProductionFormCase> cases = {
        {"plain only",        {{"42", "B-42"}, {"420", "B-420"}}, false, "seek loteado (loteado_nhc)"},
        {"none stored",       {}, false, "seek loteado (loteado_nhc)"},
        {"zero in front",     {{"042", "B-042"}, {"42", "B-42"}}, false, "scan loteado"},
        {"blanks around",     {{" 42", "B-s42"}, {"42 ", "B-42s"}}, false, "scan loteado"},
        {"sign",              {{"+42", "B-p42"}, {"-42", "B-m42"}}, false, "scan loteado"},
        {"odd form of another number", {{"043", "B-043"}, {"42", "B-42"}}, false,
         "seek loteado (loteado_nhc)"},
        {"no number in an unrelated row", {{"42abc", "B-x"}, {"42", "B-42"}}, true, "scan loteado"},
    };
    // clang-format on
    for (const ProductionFormCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Outcome> results;
        for (const bool surveyed : {false, true}) {
            SCOPED_TRACE(surveyed ? "surveyed" : "as numbers");
            on_each_engine(
                [&] {
                    admin_->reset_stock();
                    prod_sql("DELETE FROM loteado");
                    for (const auto& [nhc, caja] : c.loteado)
                        add_loteado(1789, nhc, caja);
                    peer_control("clear-log");
                },
                [&] { box_number_case(c, surveyed, results); });
        }
        for (const Outcome& o : results)
            EXPECT_EQ(o, results[0]);
    }
}

// One engine's run of a case of BoxNumberOfEachStoredForm. The statement the lookup sends is
// the per-record engine's (the batch engine's are box_numbers()' own, tested with it).
void TextBindingTest::box_number_case(const ProductionFormCase& c, bool surveyed,
                                      std::vector<Outcome>& results) {
    if (c.lookup_fails) {
        TextBinding b = surveyed ? survey({"42"}) : TextBinding();
        EXPECT_THROW(update(b, {"42"}, kDigi, Fallback::Insert), db::DbError);
        return;
    }
    results.push_back(run(surveyed, {"42", "43"}, Fallback::Insert));
    if (surveyed && engine().engine == sync::Engine::PerRecord) {
        std::string box_lookup; // record 42's
        for (const std::string& l : peer_log_lines())
            if (l.find("NumCaja") != std::string::npos &&
                (l.find("\"params\": [\"42\"]") != std::string::npos ||
                 l.find("\"params\": [42]") != std::string::npos))
                box_lookup = l;
        EXPECT_NE(box_lookup.find(std::string("\"access\": [\"") + c.access + "\"]"),
                  std::string::npos)
            << box_lookup;
    }
}

class Lines : public sync::ManualRunView {
public:
    QStringList lines;
    int line_count() const override { return static_cast<int>(lines.size()); }
    QString line(int n) const override { return lines.value(n); }
    void append_line(const QString&) override {}
    void process_messages() override {}
};

long long stock_executes(StockAdmin& admin) {
    return std::stoll(
        admin.query("SHOW GLOBAL STATUS LIKE 'Com\\_stmt\\_execute'").at(0).at(1).value_or("0"));
}

// Under a Windows collation a LIKE set [0-9] holds 4²'s superscript and the text compare takes
// '4²' for '42'. The number-bound box lookup fails on that row (its int conversion refuses it),
// wherever the row's batch, and so must the surveyed one: the survey's digit test is made under
// a binary collation and flags the row, whose conversion then fails the survey.
TEST_F(TextBindingTest, AWindowsCollationDoesNotMakeAnOddFormPlain) {
    struct WindowsCollation {
        WindowsCollation() { peer_control("collation windows"); }
        ~WindowsCollation() { peer_control("collation sql"); }
    } windows;
    prod_sql("DELETE FROM loteado");
    add_loteado(1789, "42", "B-42");
    add_loteado(1790, "4\u00b2", "B-4sup2");
    for (const bool surveyed : {false, true}) {
        SCOPED_TRACE(surveyed ? "surveyed" : "as numbers");
        on_each_engine([&] { admin_->reset_stock(); },
                       [&] {
                           TextBinding b = surveyed ? survey({"42"}) : TextBinding();
                           EXPECT_THROW(update(b, {"42"}, kDigi, Fallback::Insert), db::DbError);
                           EXPECT_TRUE(rows("stock_hcs_act").empty());
                       });
    }
}

// The survey asks about a batch's own record numbers: it runs once for the automatic run, once
// for each batch of a press of the re-run, and not at all for a batch without records. The
// statements counted are the per-record engine's.
TEST_F(TextBindingTest, OneSurveyPerRun) {
    for (int batch : {1850, 1851})
        for (int r = 0; r < 2; ++r) {
            const std::string nhc = std::to_string(batch * 10 + r);
            add_loteado(batch, nhc);
            add_stock("stock_hcs_act", nhc, "12", "Prestado");
        }
    add_lote(1852, "Norvelo");
    q_->options.engine = sync::Engine::PerRecord;
    Lines view;
    view.lines = {"1850", "1851", "1852"};
    const int kSurveys = 2; // one statement for each stock table
    const int kPerRecord =
        4;                  // step 1's lookup, the journal's before image, the update, the log row
    const int kLock = 2;    // the run lock, taken and released once a run
    const int kCatalog = 2; // each stock table's primary key, once a run
    long long before = stock_executes(*admin_);
    sync::manual_run(*q_, view);
    EXPECT_EQ(stock_executes(*admin_) - before, kLock + kCatalog + 2 * kSurveys + 4 * kPerRecord)
        << "the re-run";

    admin_->exec("UPDATE Norvelo.stock_hcs_act SET activo = 12"); // found by step 1 again
    peer_control("clear-log");
    before = stock_executes(*admin_);
    sync::automatic_run(*q_, {"1850", "DIGI"});
    EXPECT_EQ(stock_executes(*admin_) - before, kLock + kCatalog + kSurveys + 2 * kPerRecord)
        << "the automatic run";
    EXPECT_EQ(peer_statements("CAST(NHC AS bigint)"), 1) << "loteado, in the automatic run only";

    before = stock_executes(*admin_);
    sync::automatic_run(*q_, {"1852", "DIGI"});
    EXPECT_EQ(stock_executes(*admin_) - before, kLock) << "a batch without records: no survey";
}

// A batch whose record numbers exceed what the server takes in one packet: the survey binds them
// in chunks that each fit, and finds the odd forms of the first chunk's numbers and the last's,
// in one session.
TEST_F(TextBindingTest, ABatchLargerThanThePacketIsSurveyedInChunks) {
    const std::string packet = admin_->scalar("SELECT @@GLOBAL.max_allowed_packet");
    admin_->exec("SET GLOBAL max_allowed_packet = 16384");
    struct Restore {
        StockAdmin& admin;
        const std::string& packet;
        ~Restore() { admin.exec("SET GLOBAL max_allowed_packet = " + packet); }
    } restore{*admin_, packet};
    uni_c_tolvaren_->connect();
    ASSERT_EQ(uni_c_tolvaren_->max_packet(), 16384u);
    std::vector<sync::RecordNumber> records;
    for (int n = 10000; n < 15000; ++n) // 30,000 bytes of JSON
        records.emplace_back(QString::number(n));
    add_stock("stock_hcs_act", "010000", "7", "Otro");
    add_stock("stock_hcs_act", "014999", "7", "Otro");
    add_stock("stock_hcs_pasv", " 12500", "7", "Otro");
    const std::uint64_t sessions = uni_c_tolvaren_->sessions();
    const TextBinding b = TextBinding::survey(*q_, false, records);
    using sync::cascade::Table;
    EXPECT_FALSE(b.stock_as_text(Table::Act, sync::RecordNumber("10000")));
    EXPECT_FALSE(b.stock_as_text(Table::Act, sync::RecordNumber("14999")));
    EXPECT_TRUE(b.stock_as_text(Table::Act, sync::RecordNumber("12500")));
    EXPECT_FALSE(b.stock_as_text(Table::Pasv, sync::RecordNumber("12500")));
    EXPECT_TRUE(b.stock_as_text(Table::Pasv, sync::RecordNumber("14999")));
    EXPECT_EQ(uni_c_tolvaren_->sessions(), sessions) << "no packet too large for the server";
}

// A survey that times out: stock_hcs_pasv is locked by another session for the whole run and
// the read time-out is 1 s. Each try of that table's survey times out and is stopped on the
// server, the table passes its record numbers as numbers, and the run takes its lock again once:
// it does not survey again before each record (which would cost two time-outs and two
// connections a record). On the per-record engine: the batch engine's waits on a locked table
// are its own tests'.
TEST_F(TextBindingTest, ASurveyThatTimesOutIsNotRepeatedPerRecord) {
    constexpr int kRecords = 5;
    for (int r = 0; r < kRecords; ++r) {
        const std::string nhc = std::to_string(18500 + r);
        add_loteado(1850, nhc);
        add_stock("stock_hcs_act", nhc, "12", "Prestado");
    }
    db::StockServer s = stock_server();
    s.read_timeout = 1;
    uni_c_tolvaren_ = std::make_unique<db::StockConnection>("UniC_tolvaren", s);
    qry_tolvaren_tmp_ = std::make_unique<db::StockQuery>("Qry_tolvaren_tmp", *uni_c_tolvaren_);
    q_.reset(new sync::RunContext{
        *con_norvelo_, *qry_sql_server_, *qry_sql_server_2_, *qry_tolvaren_tmp_, {}});
    // The per-record way's sessions are counted: the batch engine's catalog read waits for the
    // locked table too (and then sends the records one at a time).
    q_->options.engine = sync::Engine::PerRecord;
    StockAdmin locker;
    locker.exec("LOCK TABLES Norvelo.stock_hcs_pasv WRITE");
    const sync::RunSummary summary = sync::automatic_run(*q_, {"1850", "DIGI"});
    locker.exec("UNLOCK TABLES");
    EXPECT_EQ(summary.updated, kRecords);
    EXPECT_EQ(admin_->scalar("SELECT COUNT(*) FROM Norvelo.stock_hcs_act WHERE activo = 12 AND "
                             "estado = 'DIGIT. L=1850'"),
              std::to_string(kRecords));
    // The first connection, and one for each of the survey's two tries that timed out.
    EXPECT_EQ(uni_c_tolvaren_->sessions(), 3u);
}

} // namespace
} // namespace hcs::test

namespace hcs::test {
namespace {

// The record-number rules, shared with the floor client, on their own (no server needed).
TEST(RecordNumberRules, Cases) {
    using sync::record_number::as_number;
    using sync::record_number::is_plain;
    using sync::record_number::whole;
    using N = std::optional<std::int64_t>;
    constexpr std::int64_t kMax = INT64_MAX, kMin = INT64_MIN;
    const struct {
        const char* text;
        N whole, as_number;
        bool plain;
    } cases[] = {
        {"42", 42, 42, true},
        {"0", 0, 0, false},
        {"-0", 0, 0, false},
        {"042", 42, 42, false},
        {"-42", -42, -42, false},
        {"+42", std::nullopt, 42, false},
        {" 42 ", std::nullopt, 42, false},
        {"  -7", std::nullopt, -7, false},
        {"+-4", std::nullopt, std::nullopt, false},
        {"+ 4", std::nullopt, std::nullopt, false},
        {"4 2", std::nullopt, std::nullopt, false},
        {"", std::nullopt, std::nullopt, false},
        {"  ", std::nullopt, std::nullopt, false},
        {"+", std::nullopt, std::nullopt, false},
        {"-", std::nullopt, std::nullopt, false},
        {"4\t", std::nullopt, std::nullopt, false},
        {"4\xef\xbc\x92", std::nullopt, std::nullopt, false}, // a full-width digit
        {"123456789012345", 123456789012345, 123456789012345, true},
        {"1234567890123456", 1234567890123456, 1234567890123456, false},
        {"9223372036854775807", kMax, kMax, false},
        {"9223372036854775808", std::nullopt, std::nullopt, false},
        {"-9223372036854775808", kMin, kMin, false},
        {"-9223372036854775809", std::nullopt, std::nullopt, false},
        {" +9223372036854775807 ", std::nullopt, kMax, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(whole(c.text), c.whole);
        EXPECT_EQ(as_number(c.text), c.as_number);
        EXPECT_EQ(is_plain(c.text), c.plain);
    }
}

} // namespace
} // namespace hcs::test
