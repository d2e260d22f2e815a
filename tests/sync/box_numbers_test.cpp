// The box numbers of many records looked up together must be, record by record, those of the
// one-record lookup (box_number), which stays the reference: the same first row by loteado's
// clustered key or a heap's order, the same rows left out, NULL and no row told apart, the
// record numbers the binding passes as numbers looked up one by one, and a failure at the same
// record with the same error. Each case is checked against both the lookup one by one and the
// boxes it must give, on the production stand-in through FreeTDS.

#include "db/db_error.h"
#include "sync/box_numbers.h"
#include "sync/text_binding.h"
#include "sync_fixture.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace hcs::test {
namespace {

using sync::RecordList;
using sync::TextBinding;

inline constexpr const char* kColumns = "k INT NOT NULL, a INT NOT NULL, Numlote INT NOT NULL, "
                                        "NHC VARCHAR(20) NULL, NumCaja VARCHAR(20) NULL, "
                                        "es_norvelo INT NOT NULL, Incidencia INT NULL";

class BoxNumbersTest : public SyncFixture {
protected:
    static RecordList list(const std::vector<std::string>& records) {
        RecordList l;
        for (const std::string& nhc : records)
            l.emplace_back(QString::fromStdString(nhc));
        return l;
    }

    // The boxes of box_numbers() over all of `records`, and the error it threw (nullopt: none).
    struct Got {
        std::vector<std::string> boxes;
        std::optional<std::string> error;
        bool operator==(const Got&) const = default;
    };
    static Got texts(const std::vector<QString>& boxes, std::optional<std::string> error) {
        Got g{{}, std::move(error)};
        for (const QString& b : boxes)
            g.boxes.push_back(b.toStdString());
        return g;
    }
    Got together(const TextBinding& b, const RecordList& records) {
        std::vector<QString> boxes;
        try {
            sync::box_numbers(*q_, b, records, 0, int(records.size()), boxes);
        } catch (const db::DbError& e) {
            return texts(boxes, e.what());
        }
        return texts(boxes, std::nullopt);
    }
    Got one_by_one(const TextBinding& b, const RecordList& records) {
        std::vector<QString> boxes;
        try {
            for (const sync::RecordNumber& nhc : records)
                boxes.push_back(sync::box_number(*q_, b, nhc));
        } catch (const db::DbError& e) {
            return texts(boxes, e.what());
        }
        return texts(boxes, std::nullopt);
    }

    // Requests that ran the many-record statement, and the one-record lookup (a statement
    // the driver unprepares is logged with its text, but does not run).
    static int ran(const std::string& needle) {
        int n = 0;
        for (const std::string& l : peer_statement_lines())
            if (l.find(needle) != std::string::npos &&
                l.find("\"proc\": \"sp_unprepare\"") == std::string::npos)
                ++n;
        return n;
    }
    static int joined() { return ran("(VALUES (@P1)"); }
    static int single() { return ran("AND NHC = @P1"); }

    // loteado made anew with kColumns and `key` (SQLite: a WITHOUT ROWID table is stored in
    // the order of its primary key, the stand-in's clustered key), an index on (NHC, Numlote),
    // which gives a record's rows in batch order, not the key's, and the rows (k, a, Numlote,
    // NHC, NumCaja, es_norvelo, Incidencia).
    void make_loteado(const std::string& key, const std::vector<std::string>& rows) {
        prod_sql("DROP TABLE loteado");
        prod_sql("CREATE TABLE loteado (" + std::string(kColumns) + key);
        prod_sql("CREATE INDEX loteado_nhc ON loteado (NHC, Numlote)");
        std::string values;
        for (const std::string& r : rows)
            values += (values.empty() ? "" : ", ") + ("(" + r + ")");
        prod_sql("INSERT INTO loteado (k, a, Numlote, NHC, NumCaja, es_norvelo, Incidencia) "
                 "VALUES " +
                 values);
        q_->catalog = {}; // the clustered key is read again
    }
};

// Inserted in this order, which is a heap's order. Record 100 is in four batches, each key
// order taking another first; 101's box is NULL; 103's first rows are not norvelo or have an
// incidence; 42 is stored also as ' 42' and '042', 105 as '105' (for the record 0105) and 77
// with a trailing blank: the survey has those records looked up by number.
const std::vector<std::string> kRows = {
    "5, 1, 1789, '100', 'B-5', 1, NULL",   "3, 2, 1790, '100', 'B-3', 1, NULL",
    "9, 2, 1791, '100', 'B-9', 1, 0",      "7, 1, 1792, '100', 'B-7', 1, NULL",
    "1, 0, 1789, '101', NULL, 1, NULL",    "11, 0, 1789, '103', 'N-103', 0, NULL",
    "12, 0, 1789, '103', 'I-103', 1, 1",   "13, 0, 1789, '103', 'V-103', 1, 0",
    "21, 0, 1789, ' 42', 'S-42', 1, NULL", "20, 0, 1789, '042', 'Z-42', 1, NULL",
    "22, 0, 1789, '42', 'P-42', 1, NULL",  "30, 0, 1789, '105', 'F-105', 1, NULL",
    "40, 0, 1789, '77 ', 'T-77', 1, NULL",
};
const std::vector<std::string> kRecords = {"100",  "101", "102", "103", "42",
                                           "0105", "77",  "100", "104"};

struct LayoutCase {
    const char* name;
    const char* key; // what follows kColumns
    std::vector<std::string> boxes;
};

TEST_F(BoxNumbersTest, EachRecordGetsTheBoxOfItsOwnLookup) {
    const std::vector<LayoutCase> cases = {
        {"heap", ")", {"B-5", "", "0", "V-103", "S-42", "F-105", "T-77", "B-5", "0"}},
        {"clustered key ascending",
         ", PRIMARY KEY (k)) WITHOUT ROWID",
         {"B-3", "", "0", "V-103", "Z-42", "F-105", "T-77", "B-3", "0"}},
        {"clustered key descending",
         ", PRIMARY KEY (k DESC)) WITHOUT ROWID",
         {"B-9", "", "0", "V-103", "P-42", "F-105", "T-77", "B-9", "0"}},
        {"clustered key of two parts",
         ", PRIMARY KEY (a, k DESC)) WITHOUT ROWID",
         {"B-7", "", "0", "V-103", "P-42", "F-105", "T-77", "B-7", "0"}},
    };
    const RecordList records = list(kRecords);
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        make_loteado(c.key, kRows);
        const TextBinding b = TextBinding::survey(*q_, true, records);
        ASSERT_FALSE(b.production_as_text(records[4])) << "42 has other stored forms";
        ASSERT_TRUE(b.production_as_text(records[0]));
        peer_control("clear-log");
        const Got got = together(b, records);
        EXPECT_EQ(got, (Got{c.boxes, std::nullopt}));
        // One statement for the records passed as text, one lookup each for 42, 0105 and 77.
        EXPECT_EQ(joined(), 1);
        EXPECT_EQ(single(), 3);
        EXPECT_EQ(got, one_by_one(b, records));
    }
}

// The run's first survey of loteado brings its clustered key in the same request, so the key
// costs no request of its own; when that request fails, the survey and the key go alone, and
// the boxes are the same.
TEST_F(BoxNumbersTest, TheSurveyBringsTheClusteredKey) {
    const std::vector<std::string> desc = {"B-9",   "",     "0",   "V-103", "P-42",
                                           "F-105", "T-77", "B-9", "0"};
    struct Case {
        const char* name;
        const char* fail;
        int together, survey_alone, key_alone;
    };
    for (const Case& c :
         {Case{"in one request", "", 1, 0, 0}, Case{"that request fails", "UNION ALL", 1, 1, 1}}) {
        SCOPED_TRACE(c.name);
        make_loteado(", PRIMARY KEY (k DESC)) WITHOUT ROWID", kRows);
        const RecordList records = list(kRecords);
        peer_control("clear-log");
        if (*c.fail)
            peer_control(std::string("fail ") + c.fail);
        const TextBinding b = TextBinding::survey(*q_, true, records);
        EXPECT_TRUE(b.production_as_text(records[0])) << "surveyed";
        EXPECT_FALSE(b.production_as_text(records[4]));
        EXPECT_EQ(together(b, records), (Got{desc, std::nullopt}));
        peer_control("pass");
        EXPECT_EQ(ran("UNION ALL SELECT NULL"), c.together);
        EXPECT_EQ(ran("\"sql\": \"SELECT DISTINCT TOP"), c.survey_alone);
        EXPECT_EQ(ran("ORDER BY ic.key_ordinal"), c.key_alone);
        EXPECT_EQ(joined(), 1);
    }
}

struct FailureCase {
    const char* name;
    const char* stored; // a row written to loteado after the survey, or ""
    const char* fail;   // the stand-in fails the statements holding this, or ""
    std::vector<std::string> records;
    std::vector<std::string> boxes; // those given before the error, if any
    bool error;
    int single; // one-record lookups sent
};

TEST_F(BoxNumbersTest, AFailureComesAtTheRecordWhoseLookupFails) {
    const std::string closed = "qry_sql_server: Cannot perform this operation on a closed dataset";
    const std::vector<FailureCase> cases = {
        // The statement fails: each of its records is looked up alone, as before.
        {"statement fails", "", "(VALUES", {"100", "101", "102"}, {"B-5", "", "0"}, false, 3},
        // A stored text the number compare cannot convert, written after the survey: the record
        // looked up by number fails where its own lookup fails, after the record before it got
        // its box.
        {"number-bound lookup fails",
         "50, 0, 1789, 'abc', 'X', 1, NULL",
         "",
         {"100", "0105", "101"},
         {"B-5"},
         true,
         1},
        // Every lookup fails: the statement's first record fails alone, with nothing before it.
        {"every lookup fails", "", "NumCaja", {"100", "101"}, {}, true, 1},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        make_loteado(")", kRows);
        const RecordList records = list(c.records);
        const TextBinding b = TextBinding::survey(*q_, true, records);
        sync::box_number(*q_, b, records[0]); // the catalog is read before the fault
        if (*c.stored)
            prod_sql("INSERT INTO loteado (k, a, Numlote, NHC, NumCaja, es_norvelo, Incidencia) "
                     "VALUES (" +
                     std::string(c.stored) + ")");
        peer_control("clear-log");
        if (*c.fail)
            peer_control(std::string("fail ") + c.fail);
        const Got got = together(b, records);
        EXPECT_EQ(got, (Got{c.boxes, c.error ? std::optional(closed) : std::nullopt}));
        EXPECT_EQ(single(), c.single);
        EXPECT_EQ(got, one_by_one(b, records));
        peer_control("pass");
    }
}

// A chunk larger than a statement takes (SQL Server's 2,100 parameters) is split: 2,500
// records, one listed twice across the split, cost two requests and no lookup of their own.
TEST_F(BoxNumbersTest, ManyRecordsTakeOneStatementEachTwoThousand) {
    std::vector<std::string> rows;
    std::vector<std::string> records;
    for (int i = 0; i < 2500; ++i) {
        const std::string n = std::to_string(300000 + i);
        records.push_back(n);
        if (i % 3 != 0)
            rows.push_back(std::to_string(i) + ", 0, 1789, '" + n + "', 'R-" + n + "', 1, NULL");
    }
    records.insert(records.begin() + 2200, "300001");
    make_loteado(")", rows);
    const RecordList list_ = list(records);
    const TextBinding b = TextBinding::survey(*q_, true, list_);
    peer_control("clear-log");
    const Got got = together(b, list_);
    EXPECT_EQ(joined(), 2);
    EXPECT_EQ(single(), 0);
    ASSERT_EQ(got.boxes.size(), records.size());
    ASSERT_FALSE(got.error);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const int n = std::stoi(records[i]) - 300000;
        EXPECT_EQ(got.boxes[i], n % 3 == 0 ? "0" : "R-" + records[i]) << "record " << records[i];
    }
}

// Chunks of every size from 1 to 40 records share a few statement texts (the connection keeps
// each one it prepared), and each still gets the boxes of its own records.
TEST_F(BoxNumbersTest, ChunksOfManySizesShareAFewStatements) {
    std::vector<std::string> rows;
    std::vector<std::string> records;
    for (int i = 0; i < 40; ++i) {
        records.push_back(std::to_string(400000 + i));
        rows.push_back(std::to_string(i) + ", 0, 1789, '" + records.back() + "', 'R-" +
                       records.back() + "', 1, NULL");
    }
    make_loteado(")", rows);
    const RecordList all = list(records);
    const TextBinding b = TextBinding::survey(*q_, true, all);
    peer_control("clear-log");
    for (int count = 1; count <= 40; ++count) {
        SCOPED_TRACE(count);
        const std::vector<QString> boxes = sync::box_numbers(*q_, b, all, 40 - count, count);
        ASSERT_EQ(int(boxes.size()), count);
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(boxes[std::size_t(i)].toStdString(),
                      "R-" + records[std::size_t(40 - count + i)]);
    }
    std::set<std::string> texts;
    for (const std::string& l : peer_statement_lines())
        if (l.find("(VALUES (@P1)") != std::string::npos)
            texts.insert(l.substr(l.find("\"sql\""), l.find("\"params\"") - l.find("\"sql\"")));
    EXPECT_EQ(joined(), 40);
    EXPECT_LE(texts.size(), 7u) << "1, 2, 4, 8, 16, 32 and 64 values";
}

} // namespace
} // namespace hcs::test
