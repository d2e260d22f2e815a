#pragma once

// The status cascade and the stage table: the one home of both, without Qt, read by the
// per-record update (record_update.cpp), the stage resolution (stage.cpp) and the benchmark's
// floor client (bench/floor_client.cpp), so that the benchmark sends what the program sends.
// A step's lookups are made from the row's own table and condition by the preprocessor; the
// updates, the insert and the survey of a table come from the table (table_sql).

#include "db/stock_sql.h"

#include <QString>
#include <cstdint>

namespace hcs::sync::cascade {

enum class Table { Act, Pasv };

// How a step's lookup passes the record number: as text (compared under the column's
// collation), or as a number (compared numerically, so that a stored 042 is the record 42).
enum class NhcAs { Text, Number };

// What a step's log row says between the record number and the new status text.
enum class LogText {
    Prestado,     // " de prestado Vintra a "
    Hospital,     // " de archivo hospital a "
    FormerStatus, // " de ", the former status text (`estado` of the row found), " a "
};

// Which way a record's change goes: a step's update, or the insert fallback's row. What the run
// journals of a change before its first write, and what a retry takes from the journal.
struct Way {
    bool insert = false; // the insert fallback's insert; otherwise a step's update
    int step = 0;        // the update's cascade step (1 to 7); 0 for an insert
    Table table = Table::Act;
    QString former; // the update's former `estado`, as the step's log row names it
};

struct Step {
    int number;
    Table table;
    NhcAs nhc_as;
    const char* activo; // the condition on `activo`, as the lookup writes it
    LogText log_text;
    const char* lookup_sql; // param: the record number, passed as nhc_as says
    // The same lookup with the record number as exact text (bound twice, see
    // db/stock_sql.h), for a step that passes it as a number; nullptr for the others.
    const char* lookup_exact_sql;
};

#define HCS_CASCADE_LENT "IN (25, 3, 9, 10, 11, 12, 29, 28)"
#define HCS_CASCADE_STEP(n, table, nhc_as, activo, log_text)                                       \
    Step {                                                                                         \
        n, Table::table, NhcAs::nhc_as, activo, LogText::log_text,                                 \
            "SELECT estado FROM " HCS_STOCK_TABLE(table) " WHERE nhc = ? AND activo " activo,      \
            NhcAs::nhc_as == NhcAs::Text                                                           \
                ? nullptr                                                                          \
                : "SELECT estado FROM " HCS_STOCK_TABLE(table) " WHERE " HCS_STOCK_NHC_EXACT       \
                                                               " AND activo " activo               \
    }

// The cascade, in its order: the first step whose lookup finds a row decides. Steps 1 and 2
// list their codes in this order: 25, 3, 9, 10, 11, 12, 29, 28.
// clang-format off
inline constexpr Step kSteps[] = {
    //               step table  record number  condition on activo  log text
    HCS_CASCADE_STEP(1,   Act,   Text,          HCS_CASCADE_LENT,    Prestado),
    HCS_CASCADE_STEP(2,   Pasv,  Text,          HCS_CASCADE_LENT,    Prestado),
    HCS_CASCADE_STEP(3,   Act,   Number,        "IN (16, 5, 6)",     Hospital),
    HCS_CASCADE_STEP(4,   Act,   Number,        "IN (1, 8)",         FormerStatus),
    HCS_CASCADE_STEP(5,   Pasv,  Number,        "IN (16, 5, 6)",     Hospital),
    HCS_CASCADE_STEP(6,   Act,   Number,        "<> 4",              FormerStatus),
    HCS_CASCADE_STEP(7,   Pasv,  Number,        "<> 4",              FormerStatus),
};
// clang-format on
#undef HCS_CASCADE_STEP
#undef HCS_CASCADE_LENT

// The statements of one stock table.
struct TableSql {
    const char* name;
    const char* qualified;        // Norvelo.<name>
    const char* update_sql;       // every row of the record, by number, as the cascade writes it
    const char* update_exact_sql; // every row of one exact stored text
    const char* stored_bytes_sql; // the bytes of each stored text that equals the number
    const char* update_bytes_sql; // every row of one stored text, byte for byte
    const char* insert_sql;
    const char* survey_sql;
    const char* survey_text_sql;
};

inline constexpr TableSql kTableSql[] = {
    {db::stock::kTableAct, db::stock::kQualifiedAct, db::stock::kUpdateActSql,
     db::stock::kUpdateActExactSql, db::stock::kStoredBytesActSql, db::stock::kUpdateBytesActSql,
     db::stock::kInsertActSql, db::stock::kSurveyActSql, db::stock::kSurveyActTextSql},
    {db::stock::kTablePasv, db::stock::kQualifiedPasv, db::stock::kUpdatePasvSql,
     db::stock::kUpdatePasvExactSql, db::stock::kStoredBytesPasvSql, db::stock::kUpdateBytesPasvSql,
     db::stock::kInsertPasvSql, db::stock::kSurveyPasvSql, db::stock::kSurveyPasvTextSql},
};

constexpr const TableSql& table_sql(Table t) {
    return kTableSql[t == Table::Act ? 0 : 1];
}

// The insert fallback: a record with any row in stock_hcs_pasv is inserted there, any other
// into stock_hcs_act.
inline constexpr Table kFallbackLookupTable = Table::Pasv;

// The log rows' texts, joined with nothing between them:
//   step:   kUpdateStart, table name, kHc, record number, middle, new status text
//   insert: kInsertStart, table name, kHc, record number, kInsertStatus, new status text
inline constexpr const char* kUpdateStart = "Actualizo ";
inline constexpr const char* kInsertStart = "Inserto en ";
inline constexpr const char* kHc = " HC ";
inline constexpr const char* kInsertStatus = " estado: ";
inline constexpr const char* kFormerBefore = " de "; // then the former status text
inline constexpr const char* kFormerAfter = " a ";
// The middle of a step's log text, or nullptr for FormerStatus (kFormerBefore, the former
// status text, kFormerAfter).
constexpr const char* fixed_middle(LogText t) {
    switch (t) {
    case LogText::Prestado:
        return " de prestado Vintra a ";
    case LogText::Hospital:
        return " de archivo hospital a ";
    case LogText::FormerStatus:
        break;
    }
    return nullptr;
}

// The stage table: exact, case-sensitive codes; the status text is the prefix followed by the
// batch number, except that EXPOR takes "EXP. " and the batch's volume name when it has one.
struct Stage {
    const char* code;
    const char* nuevo_id_activo; // text of a whole number
    const char* text_prefix;
};

inline constexpr const char* kStageExport = "EXPOR";
inline constexpr const char* kExportVolumePrefix = "EXP. ";

inline constexpr Stage kStages[] = {
    {"DIGI", "12", "DIGIT. L="}, {"VERIF", "11", "VERIF. L="},   {"INDIZ", "9", "INDIZ. L="},
    {"CORR", "10", "CORR. L="},  {kStageExport, "4", "EXP. L="}, {"PREP", "3", "PREP. L="},
};

} // namespace hcs::sync::cascade
