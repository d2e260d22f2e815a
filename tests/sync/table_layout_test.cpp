// The same rows on any layout a stock table may have: each case changes both stock tables'
// `nhc` column or indexes or engine, runs the same records with every record number bound as a
// number and surveyed, on both engines of update_records(), and compares what they leave (stock
// rows and log rows) with each other and with the server's own number compare. The tables are
// put back as they were.

#include "sync/record_update.h"
#include "sync/text_binding.h"
#include "sync_fixture.h"

#include <set>

namespace hcs::test {
namespace {

using sync::Fallback;
using sync::RecordNumber;
using sync::TextBinding;

const sync::NewStatus kDigi{"12", "DIGIT. L=1789"};
const char* const kTables[] = {"stock_hcs_act", "stock_hcs_pasv"};

struct Left {
    std::vector<StockRow> act, pasv;
    std::vector<LogRow> logs;
    bool operator==(const Left&) const = default;
};

class TableLayoutTest : public SyncFixture {
protected:
    void SetUp() override {
        SyncFixture::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        for (const char* t : kTables)
            created_.push_back(
                admin_->query(std::string("SHOW CREATE TABLE Norvelo.") + t).at(0).at(1).value());
    }
    void TearDown() override {
        restore();
        SyncFixture::TearDown();
    }
    // The stock tables as the fixture made them, empty (a view in a table's place and the
    // table under it are dropped).
    void restore() {
        for (std::size_t i = 0; i < created_.size(); ++i) {
            const std::string t = kTables[i];
            const bool view = admin_->scalar("SELECT COUNT(*) FROM information_schema.VIEWS WHERE "
                                             "TABLE_SCHEMA = 'Norvelo' AND TABLE_NAME = '" +
                                             t + "'") != "0";
            admin_->exec((view ? "DROP VIEW Norvelo." : "DROP TABLE Norvelo.") + t);
            admin_->exec("DROP TABLE IF EXISTS Norvelo." + t + "_under");
            admin_->exec("USE Norvelo");
            admin_->exec(created_[i]);
        }
    }
    // Runs `records` with the insert fallback, bound as numbers or surveyed, in the session
    // on_each_engine() opened (a new one, with the catalog read again, as at the start of a run:
    // a statement prepared in an earlier run keeps the plan of the rows as they were then).
    Left run(bool surveyed, const std::vector<std::string>& records,
             const sync::NewStatus& status = kDigi) {
        std::vector<RecordNumber> list;
        for (const std::string& r : records)
            list.emplace_back(QString::fromStdString(r));
        TextBinding b = surveyed ? TextBinding::survey(*q_, true, list) : TextBinding();
        update(b, records, status, Fallback::Insert);
        return {rows("stock_hcs_act"), rows("stock_hcs_pasv"), logs()};
    }
    // Each Left the same as the first.
    static void same(const std::vector<Left>& left) {
        for (const Left& l : left)
            EXPECT_EQ(l, left.at(0));
    }
    std::set<std::string> changed(const std::string& table) {
        std::set<std::string> ids;
        for (const Row& r : admin_->query("SELECT id FROM Norvelo." + table +
                                          " WHERE activo = 12 AND caja = 'C1'"))
            ids.insert(r[0].value_or(""));
        return ids;
    }
    // ALTER TABLE of both stock tables; "VIEW" puts a view over each table in its place.
    void alter(const std::string& change) {
        for (const std::string t : kTables)
            admin_->exec(change == "VIEW" ? "RENAME TABLE Norvelo." + t + " TO Norvelo." + t +
                                                "_under; CREATE VIEW Norvelo." + t +
                                                " AS SELECT * FROM Norvelo." + t + "_under"
                                          : "ALTER TABLE Norvelo." + t + " " + change);
    }

    // The rows of TheFirstRowIsTheOneTheNumberBoundLookupReads.
    void seed_first_rows();

    std::vector<std::string> created_;
};

struct ColumnCase {
    const char* name;
    const char* change; // ALTER TABLE of both stock tables
};

// Stored forms, non-ASCII among them, on each column type: the rows changed must be those the
// server's number compare selects, and both settings must leave the same rows and log rows.
TEST_F(TableLayoutTest, StoredFormsOnEveryColumnType) {
    // clang-format off
    const std::vector<ColumnCase> cases = {
        {"latin1",             "MODIFY nhc VARCHAR(64) CHARACTER SET latin1 NOT NULL"},
        {"ucs2",               "MODIFY nhc VARCHAR(64) CHARACTER SET ucs2 NOT NULL"},
        {"utf16",              "MODIFY nhc VARCHAR(64) CHARACTER SET utf16 NOT NULL"},
        {"utf32",              "MODIFY nhc VARCHAR(64) CHARACTER SET utf32 NOT NULL"},
        {"utf8mb3",            "MODIFY nhc VARCHAR(64) CHARACTER SET utf8mb3 NOT NULL"},
        {"utf8mb4_bin",        "MODIFY nhc VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL"},
        {"utf8mb4_unicode_ci", "MODIFY nhc VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci NOT NULL"},
        {"utf8mb4_nopad_bin",  "MODIFY nhc VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_nopad_bin NOT NULL"},
        {"VARBINARY",          "MODIFY nhc VARBINARY(64) NOT NULL"},
        {"TEXT",               "DROP INDEX idx_nhc, MODIFY nhc TEXT NOT NULL, ADD INDEX idx_nhc (nhc(20))"},
    };
    // clang-format on
    // "42º": one byte in latin1 (0xBA), a number 42 to the server's compare.
    const std::vector<std::string> act = {"42", "42º", "042", "42 ", "43"};
    const std::vector<std::string> pasv = {"44º", "44", "44½", " 44"};
    const std::vector<std::string> records = {"42", "43", "44", "45", "042"};
    for (const ColumnCase& c : cases) {
        SCOPED_TRACE(c.name);
        restore();
        admin_->reset_stock();
        alter(c.change);
        std::vector<Left> left;
        for (const bool surveyed : {false, true}) {
            SCOPED_TRACE(surveyed ? "surveyed" : "as numbers");
            on_each_engine(
                [&] {
                    admin_->reset_stock();
                    for (const std::string& s : act)
                        add_stock("stock_hcs_act", s, "7", "Otro");
                    for (const std::string& s : pasv)
                        add_stock("stock_hcs_pasv", s, "7", "Otro");
                },
                [&] {
                    std::set<std::string> act_expected, pasv_expected;
                    for (const char* n : {"42", "43"})
                        for (const std::string& id : number_match("stock_hcs_act", n))
                            act_expected.insert(id);
                    pasv_expected = number_match("stock_hcs_pasv", "44");
                    left.push_back(run(surveyed, records));
                    EXPECT_EQ(changed("stock_hcs_act"), act_expected);
                    EXPECT_EQ(changed("stock_hcs_pasv"), pasv_expected);
                });
        }
        same(left);
    }
}

struct StoredBytesCase {
    const char* name;
    const char* change; // ALTER TABLE of both stock tables
    // Stored `nhc` of rows at activo 7, as SQL expressions (raw bytes in the column's set).
    std::vector<std::string> act, pasv;
    std::vector<std::string> act_records, pasv_records; // found by step 6 / step 7
};

std::string text(const std::string& s) {
    return sql_literal(s);
}
// `hex` as bytes of the character set `cs`, stored as they are.
std::string bytes(const std::string& hex, const std::string& cs) {
    return "CONVERT(UNHEX('" + hex + "') USING " + cs + ")";
}

// Stored texts that do not come back as they are stored: a FLOAT column reads 1234567 as
// "1234570", and a text of these character sets can hold characters that converting to utf8mb4
// and back turns into others (two codes of one character, or one that utf8mb4 lacks). The rows
// changed must be those that the server's number compare selects, on both settings, with and
// without a key to update them by.
TEST_F(TableLayoutTest, StoredTextsThatDoNotComeBackAsStored) {
    const auto multi_byte = [](const char* name, const char* cs, const char* hex) {
        return StoredBytesCase{name,
                               nullptr,
                               {bytes(std::string("3432") + hex, cs), text("42"), text("042"),
                                bytes(std::string("3433") + hex, cs)},
                               {bytes(std::string("3434") + hex, cs), text("44")},
                               {"42", "43"},
                               {"44"}};
    };
    std::vector<StoredBytesCase> cases = {
        {"FLOAT",
         "MODIFY nhc FLOAT NOT NULL",
         {"1234567", "42", "43.0"},
         {"44"},
         {"1234567", "42", "43"},
         {"44"}},
        {"FLOAT UNSIGNED",
         "MODIFY nhc FLOAT UNSIGNED NOT NULL",
         {"7654321", "42"},
         {"44"},
         {"7654321", "42"},
         {"44"}},
        {"DECIMAL",
         "MODIFY nhc DECIMAL(10, 2) NOT NULL",
         {"42", "43.5"},
         {"44"},
         {"42", "43"},
         {"44"}},
        {"INT ZEROFILL",
         "MODIFY nhc INT(10) ZEROFILL NOT NULL",
         {"42", "43"},
         {"44"},
         {"42", "43"},
         {"44"}},
        {"BIGINT", "MODIFY nhc BIGINT NOT NULL", {"42", "43"}, {"44"}, {"42", "43"}, {"44"}},
        multi_byte("cp932", "cp932", "8790"), // U+2252, which goes back as 81E0
        multi_byte("sjis", "sjis", "5C"),     // "\", which goes back as 815F
        multi_byte("big5", "big5", "A15A"),   // no utf8mb4 character: U+FFFD
        multi_byte("eucjpms", "eucjpms", "ADF0"),
        multi_byte("ujis", "ujis", "A1C0"),
        multi_byte("tis620", "tis620", "A0"), // no character: "?"
        multi_byte("armscii8", "armscii8", "FF"),
        multi_byte("cp932, no primary key", "cp932", "8790"),
    };
    for (StoredBytesCase& c : cases)
        if (c.change == nullptr)
            c.change = "";
    for (const StoredBytesCase& c : cases) {
        SCOPED_TRACE(c.name);
        restore();
        admin_->reset_stock();
        std::string change = c.change;
        if (change.empty()) {
            const std::string cs = std::string(c.name).substr(0, std::string(c.name).find(','));
            change = "MODIFY nhc VARCHAR(64) CHARACTER SET " + cs + " NOT NULL";
            if (std::string(c.name).find("no primary key") != std::string::npos)
                change += ", MODIFY id INT NOT NULL AUTO_INCREMENT, DROP PRIMARY KEY, "
                          "ADD INDEX id_order (id)";
        }
        alter(change);
        std::vector<Left> left;
        for (const bool surveyed : {false, true}) {
            SCOPED_TRACE(surveyed ? "surveyed" : "as numbers");
            const auto seed = [&] {
                admin_->reset_stock();
                for (const auto& [table, stored] :
                     {std::pair{"stock_hcs_act", &c.act}, std::pair{"stock_hcs_pasv", &c.pasv}})
                    for (const std::string& s : *stored)
                        admin_->exec(std::string("INSERT INTO Norvelo.") + table +
                                     " (nhc, caja, activo, estado) VALUES (" + s +
                                     ", 'C1', 7, 'Otro')");
            };
            on_each_engine(seed, [&] {
                std::set<std::string> act_expected, pasv_expected;
                for (const std::string& n : c.act_records)
                    for (const std::string& id : number_match("stock_hcs_act", n))
                        act_expected.insert(id);
                for (const std::string& n : c.pasv_records)
                    for (const std::string& id : number_match("stock_hcs_pasv", n))
                        pasv_expected.insert(id);
                ASSERT_FALSE(act_expected.empty());
                std::vector<std::string> records = c.act_records;
                records.insert(records.end(), c.pasv_records.begin(), c.pasv_records.end());
                records.push_back("45"); // inserted
                left.push_back(run(surveyed, records));
                EXPECT_EQ(changed("stock_hcs_act"), act_expected);
                EXPECT_EQ(changed("stock_hcs_pasv"), pasv_expected);
                EXPECT_EQ(left.back().logs.size(), records.size());
            });
        }
        same(left);
    }
}

struct SessionCase {
    const char* name;
    const char* bend;    // run on the server as root before the program connects
    const char* restore; // and after
    const char* change;  // ALTER TABLE of both stock tables, "" for none
};

// A server whose own settings bend every new session: a server-wide sql_select_limit, a
// character set forced on the session by init_connect, sql_mode parts that pad a CHAR `nhc`
// when it is read or store an empty box as NULL. The program's session is set up and read back
// on connecting, so both settings leave what the server's own compare and the values written
// say: the stored forms of the records changed, the box "Caja Ñandú" and the status text "Año"
// stored as they are, the empty box empty.
TEST_F(TableLayoutTest, TheServerCannotBendTheSession) {
    // clang-format off
    const std::vector<SessionCase> cases = {
        {"sql_select_limit = 1", "SET GLOBAL sql_select_limit = 1",
         "SET GLOBAL sql_select_limit = DEFAULT", ""},
        {"init_connect SET NAMES latin1", "SET GLOBAL init_connect = 'SET NAMES latin1'",
         "SET GLOBAL init_connect = ''", ""},
        {"PAD_CHAR_TO_FULL_LENGTH, EMPTY_STRING_IS_NULL",
         "SET GLOBAL sql_mode = CONCAT(@@GLOBAL.sql_mode, ',PAD_CHAR_TO_FULL_LENGTH,EMPTY_STRING_IS_NULL')",
         "SET GLOBAL sql_mode = DEFAULT", "MODIFY nhc CHAR(20) NOT NULL"},
    };
    // clang-format on
    const std::string mode = admin_->scalar("SELECT @@GLOBAL.sql_mode");
    const sync::NewStatus status{"12", "DIGIT. Año"};
    for (const SessionCase& c : cases) {
        SCOPED_TRACE(c.name);
        restore();
        if (*c.change != '\0')
            alter(c.change);
        struct Restore {
            StockAdmin& admin;
            const char* restore;
            const std::string& mode;
            ~Restore() {
                admin.exec(restore);
                admin.exec("SET GLOBAL sql_mode = " + sql_literal(mode));
            }
        } restore_after{*admin_, c.restore, mode};
        admin_->exec(c.bend);
        std::vector<Left> left;
        for (const bool surveyed : {false, true}) {
            SCOPED_TRACE(surveyed ? "surveyed" : "as numbers");
            const auto seed = [&] {
                admin_->reset_stock();
                prod_sql("DELETE FROM loteado");
                add_loteado(1789, "46", "Caja Ñandú");
                add_loteado(1789, "47", std::nullopt);
                for (const char* s : {"043", "43", "42º", "44€"})
                    add_stock("stock_hcs_act", s, "7", "Otro");
                for (const char* s : {"045", "45", "45.0"})
                    add_stock("stock_hcs_pasv", s, "7", "Otro");
            };
            // In the new session of each engine, bent by the server.
            on_each_engine(seed, [&] {
                std::set<std::string> act_expected,
                    pasv_expected = number_match("stock_hcs_pasv", "45");
                for (const char* n : {"42", "43", "44"})
                    for (const std::string& id : number_match("stock_hcs_act", n))
                        act_expected.insert(id);
                ASSERT_EQ(act_expected.size(), 4u);
                ASSERT_EQ(pasv_expected.size(), 3u);
                const Left l = run(surveyed, {"43", "42", "44", "45", "46", "47"}, status);
                std::set<std::string> act_changed, pasv_changed;
                for (const Row& r :
                     admin_->query("SELECT id FROM Norvelo.stock_hcs_act WHERE "
                                   "activo = 12 AND BINARY estado = 'DIGIT. Año' AND "
                                   "caja = 'C1'"))
                    act_changed.insert(r[0].value_or(""));
                for (const Row& r : admin_->query("SELECT id FROM Norvelo.stock_hcs_pasv WHERE "
                                                  "activo = 12 AND BINARY estado = 'DIGIT. Año'"))
                    pasv_changed.insert(r[0].value_or(""));
                EXPECT_EQ(act_changed, act_expected);
                EXPECT_EQ(pasv_changed, pasv_expected);
                EXPECT_EQ(
                    admin_->scalar("SELECT HEX(caja) FROM Norvelo.stock_hcs_act WHERE nhc = '46'"),
                    "43616A6120C391616E64C3BA"); // "Caja Ñandú" in UTF-8
                EXPECT_EQ(
                    admin_->scalar("SELECT COUNT(*) FROM Norvelo.stock_hcs_act WHERE nhc = '47' "
                                   "AND caja = ''"),
                    "1");
                EXPECT_EQ(
                    admin_->scalar("SELECT COUNT(*) FROM Norvelo.logs WHERE BINARY descripcion "
                                   "LIKE '%DIGIT. Año'"),
                    "6");
                left.push_back(l);
            });
        }
        same(left);
    }
    uni_c_tolvaren_->connect();
}

struct TriggerCase {
    const char* name;
    const char* trigger; // created on stock_hcs_act
    sync::NewStatus status;
    std::vector<StockRow> act, pasv; // what the number-bound statements leave
};

// Triggers on the stock tables: the run's own insert is read back as stored, and a stored text
// not in plain form is surveyed in both tables before the next record relies on the survey. A
// BEFORE INSERT trigger that pads `nhc` makes "042" stored as "00000042", which record 42 then
// finds by number; an AFTER INSERT trigger that copies the row into stock_hcs_pasv makes record
// 42's insert (EXPOR: no step takes activo 4) go into stock_hcs_pasv, where the copy of "042"
// is.
TEST_F(TableLayoutTest, TriggersOnTheStockTables) {
    const sync::NewStatus expor{"4", "EXP. L=1789"};
    const std::vector<TriggerCase> cases = {
        {"BEFORE INSERT pads nhc",
         "CREATE TRIGGER Norvelo.pad BEFORE INSERT ON Norvelo.stock_hcs_act FOR EACH ROW "
         "SET NEW.nhc = LPAD(NEW.nhc, 8, '0')",
         kDigi,
         {{"00000042", "0", "12", "DIGIT. L=1789"}},
         {}},
        {"AFTER INSERT copies into stock_hcs_pasv",
         "CREATE TRIGGER Norvelo.copy AFTER INSERT ON Norvelo.stock_hcs_act FOR EACH ROW "
         "INSERT INTO Norvelo.stock_hcs_pasv (nhc, caja, activo, estado) "
         "VALUES (NEW.nhc, NEW.caja, 4, 'Copia')",
         expor,
         {{"042", "0", "4", "EXP. L=1789"}},
         {{"042", "0", "4", "Copia"}, {"42", "0", "4", "EXP. L=1789"}}},
    };
    for (const TriggerCase& c : cases) {
        SCOPED_TRACE(c.name);
        restore(); // which drops the triggers with the tables
        admin_->exec(c.trigger);
        std::vector<Left> left;
        for (const bool surveyed : {false, true}) {
            SCOPED_TRACE(surveyed ? "surveyed" : "as numbers");
            on_each_engine([&] { admin_->reset_stock(); },
                           [&] {
                               left.push_back(run(surveyed, {"042", "42"}, c.status));
                               EXPECT_EQ(left.back().act, c.act);
                               EXPECT_EQ(left.back().pasv, c.pasv);
                           });
        }
        same(left);
    }
}

struct LayoutCase {
    const char* name;
    const char* change;
};

// The first row a step's log names (its former status) is the one the number-bound lookup's own
// plan reads first, whatever the layout: the server's own statement, run beside the program, is
// the reference. Where that plan is a scan of an InnoDB table in primary-key order the program
// reads it by the key (with the record number as text where it may), elsewhere (another engine,
// partitions, a covering index, no primary key in sight) with the number-bound lookup itself.
TEST_F(TableLayoutTest, TheFirstRowIsTheOneTheNumberBoundLookupReads) {
    // clang-format off
    const std::vector<LayoutCase> cases = {
        {"index on nhc",                "" },
        {"index on (nhc, activo)",      "DROP INDEX idx_nhc, ADD INDEX idx_nhc (nhc, activo)"},
        {"index on (nhc, id DESC)",     "DROP INDEX idx_nhc, ADD INDEX idx_nhc (nhc, id DESC)"},
        {"covering index",              "ADD INDEX cov (nhc, activo, estado)"},
        {"partitioned by hash of id",   "PARTITION BY HASH (id) PARTITIONS 4"},
        {"MyISAM",                      "ENGINE=MyISAM"},
        {"Aria",                        "ENGINE=Aria"},
        {"MEMORY, HASH index",          "ENGINE=MEMORY, DROP INDEX idx_nhc, ADD INDEX idx_nhc (nhc) USING HASH"},
        {"primary key id DESC",         "DROP PRIMARY KEY, ADD PRIMARY KEY (id DESC)"},
        {"InnoDB, no primary key",      "MODIFY id INT NOT NULL, DROP PRIMARY KEY, ADD INDEX id_order (id)"},
        {"InnoDB, unique NOT NULL id",  "MODIFY id INT NOT NULL, DROP PRIMARY KEY, ADD UNIQUE INDEX id_u (id)"},
        {"a view over the keyed table", "VIEW"},
        // The account may read no column of that key.
        {"primary key outside the grants", "MODIFY id INT NOT NULL, DROP PRIMARY KEY, ADD INDEX id_order (id), "
                                           "ADD idstock INT NOT NULL AUTO_INCREMENT PRIMARY KEY FIRST"},
    };
    // clang-format on
    const auto reference = [&](const sync::cascade::Step& step, const char* n) {
        std::string sql = step.lookup_sql;
        sql.replace(sql.find('?'), 1, n);
        return admin_->query(sql).at(0).at(0).value_or("");
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        restore();
        admin_->reset_stock();
        if (*c.change != '\0')
            alter(c.change);
        std::vector<Left> left;
        for (const bool surveyed : {false, true}) {
            SCOPED_TRACE(surveyed ? "surveyed" : "as numbers");
            on_each_engine(
                [&] { seed_first_rows(); },
                [&] {
                    const std::string first[6] = {reference(sync::cascade::kSteps[3], "42"),
                                                  reference(sync::cascade::kSteps[5], "43"),
                                                  reference(sync::cascade::kSteps[6], "44"),
                                                  reference(sync::cascade::kSteps[3], "52"),
                                                  reference(sync::cascade::kSteps[5], "53"),
                                                  reference(sync::cascade::kSteps[6], "54")};
                    left.push_back(run(surveyed, {"42", "43", "44", "52", "53", "54"}));
                    const auto line = [](const char* table, const char* nhc,
                                         const std::string& former) {
                        return LogRow{std::string("Actualizo ") + table + " HC " + nhc + " de " +
                                          former + " a DIGIT. L=1789",
                                      "UPD_FROM_NORVELO"};
                    };
                    EXPECT_EQ(left.back().logs,
                              (std::vector<LogRow>{line("stock_hcs_act", "42", first[0]),
                                                   line("stock_hcs_act", "43", first[1]),
                                                   line("stock_hcs_pasv", "44", first[2]),
                                                   line("stock_hcs_act", "52", first[3]),
                                                   line("stock_hcs_act", "53", first[4]),
                                                   line("stock_hcs_pasv", "54", first[5])}));
                });
        }
        same(left);
    }
}

void TableLayoutTest::seed_first_rows() {
    admin_->reset_stock();
    // Step 4 finds record 42 (activo 1 or 8), step 6 record 43, step 7 record 44: the
    // rows are written so that the lowest id comes last, and an odd stored form of each
    // record sorts before its plain one in an index on nhc. Records 52, 53 and 54 are found
    // by the same steps from rows of their plain form alone (so that they may go in a chunk).
    for (const auto& [id, nhc, activo, estado] :
         std::vector<std::tuple<int, const char*, int, const char*>>{{5, "42", 8, "Uno"},
                                                                     {9, "042", 1, "Dos"},
                                                                     {7, "42", 1, "Tres"},
                                                                     {15, "43", 7, "Cuatro"},
                                                                     {12, "043", 2, "Cinco"},
                                                                     {35, "52", 8, "Nueve"},
                                                                     {31, "52", 1, "Diez"},
                                                                     {33, "52", 1, "Once"},
                                                                     {45, "53", 7, "Doce"},
                                                                     {41, "53", 2, "Trece"}})
        admin_->exec("INSERT INTO Norvelo.stock_hcs_act (id, nhc, caja, activo, estado) "
                     "VALUES (" +
                     std::to_string(id) + ", '" + nhc + "', 'C1', " + std::to_string(activo) +
                     ", '" + estado + "')");
    for (const auto& [id, nhc, estado] :
         std::vector<std::tuple<int, const char*, const char*>>{{20, "44", "Seis"},
                                                                {22, "044", "Siete"},
                                                                {21, "44", "Ocho"},
                                                                {50, "54", "Quince"},
                                                                {48, "54", "Catorce"}})
        admin_->exec("INSERT INTO Norvelo.stock_hcs_pasv (id, nhc, caja, activo, estado) "
                     "VALUES (" +
                     std::to_string(id) + ", '" + nhc + "', 'C1', 7, '" + estado + "')");
    // Rows of other records, so that each plan is the one a real table gets (a covering
    // index is read in its own order only beyond a few rows), and statistics as the rows
    // are, so that the plan the run reads is the one the reference runs with.
    for (const char* t : kTables)
        admin_->exec(std::string("INSERT INTO Norvelo.") + t +
                     " (id, nhc, caja, activo, estado) SELECT seq, LPAD(seq, 8, '0'), 'B', "
                     "7, 'Otro' FROM Norvelo.seq_1000_to_5999");
    admin_->query("ANALYZE TABLE Norvelo.stock_hcs_act, Norvelo.stock_hcs_pasv");
}

// The box number of an inserted record is that of the first row a scan of loteado reads: with a
// clustered key (here the stand-in's row id) and an index on (NHC, Numlote), which gives the
// record's rows in batch order, both settings take batch 1790's box, the first by the key.
TEST_F(TableLayoutTest, TheBoxNumberIsThatOfTheClusteredKeysFirstRow) {
    struct ResetAfter { // the stand-in's fixture comes back after
        ~ResetAfter() { peer_control("reset"); }
    } reset_after;
    prod_sql("DROP TABLE loteado");
    prod_sql("CREATE TABLE loteado (id INTEGER PRIMARY KEY, Numlote INT NOT NULL, "
             "NHC VARCHAR(20) NULL, NumCaja VARCHAR(20) NULL, es_norvelo INT NOT NULL, "
             "Incidencia INT NULL)");
    prod_sql("CREATE INDEX loteado_nhc ON loteado (NHC, Numlote)");
    prod_sql("INSERT INTO loteado VALUES (1, 1790, '42', 'B-1790', 1, NULL), "
             "(2, 1789, '42', 'B-1789', 1, NULL), (3, 1789, '43', 'B-43', 1, NULL)");
    std::vector<Left> left;
    for (const bool surveyed : {false, true}) {
        SCOPED_TRACE(surveyed ? "surveyed" : "as numbers");
        on_each_engine([&] { admin_->reset_stock(); },
                       [&] {
                           left.push_back(run(surveyed, {"42", "43"}));
                           EXPECT_EQ(left.back().act, (std::vector<StockRow>{
                                                          {"42", "B-1790", "12", "DIGIT. L=1789"},
                                                          {"43", "B-43", "12", "DIGIT. L=1789"}}));
                       });
    }
    same(left);
    EXPECT_GE(peer_statements("sys.indexes"), 1) << "the catalog was asked";
}

} // namespace
} // namespace hcs::test
