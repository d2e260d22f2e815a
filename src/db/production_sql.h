#pragma once

// Tables, columns and statements of the production database. It is only read. Tables are named
// with database and schema, so they are reached whatever the connection's catalog is.
// Every `?` is a bound parameter; the batch number and the record number go as numbers.

namespace hcs::db::production {

inline constexpr const char* kColNhc = "NHC";
inline constexpr const char* kColNumCaja = "NumCaja";
inline constexpr const char* kColNombre = "nombre";

// Daily-batch lookup; only whether a row comes back is used. Param: batch number.
inline constexpr const char* kDailyBatchSql =
    "SELECT * FROM [PRODUCCIONNORVELO].[dbo].[lotes] WHERE idlote = ? AND DAT = 'NorveloDiario'";

// Volume names of a batch, the greatest first. Param: batch number.
inline constexpr const char* kVolumeNameSql =
    "SELECT DISTINCT v.nombre FROM [PRODUCCIONNORVELO].[dbo].[Volumen] v "
    "INNER JOIN [PRODUCCIONNORVELO].[dbo].lotesvolumen l ON l.idvolumen = v.idvolumen "
    "WHERE l.idlote = ? ORDER BY v.nombre DESC";

// The distinct record numbers of a batch, in the server's order. Param: batch number.
inline constexpr const char* kRecordListSql =
    "SELECT DISTINCT NHC FROM [PRODUCCIONNORVELO].[dbo].[loteado] "
    "WHERE Numlote = ? AND nhc IS NOT NULL";

// Box number of a record, in any batch. Param: record number, as a number; or, for a record
// number whose rows the number compare selects exactly as a text compare does (see
// sync/text_binding.h), as Param::varchar, so that the server seeks it in the index on NHC
// instead of converting the column on every row.
//
// Its first row is read. Where loteado has a clustered index, the lookup orders its rows by that
// key (kClusteredKeySql), so that the first row is the one a scan of the table reads first,
// whatever index serves the lookup and whichever way the record number is bound; on a heap the
// order is the server's, as the number-bound statement's is.
inline constexpr const char* kBoxNumberSql =
    "SELECT NumCaja FROM [PRODUCCIONNORVELO].[dbo].[loteado] "
    "WHERE es_norvelo = 1 AND (Incidencia IS NULL OR Incidencia = 0) AND NHC = ?";
inline constexpr const char* kOrderBy = " ORDER BY ";

// The key columns of loteado's clustered index, in key order, with whether each is
// descending; no row for a heap. Read once per run. No params.
#define HCS_KEY_SELECT "SELECT c.name AS col, ic.is_descending_key AS descending"
#define HCS_KEY_FROM                                                                               \
    " FROM [PRODUCCIONNORVELO].sys.indexes AS i "                                                  \
    "JOIN [PRODUCCIONNORVELO].sys.index_columns AS ic "                                            \
    "ON ic.object_id = i.object_id AND ic.index_id = i.index_id "                                  \
    "JOIN [PRODUCCIONNORVELO].sys.columns AS c "                                                   \
    "ON c.object_id = ic.object_id AND c.column_id = ic.column_id "                                \
    "WHERE i.object_id = OBJECT_ID('PRODUCCIONNORVELO.dbo.loteado') AND i.type = 1 "               \
    "AND ic.key_ordinal > 0"
inline constexpr const char* kClusteredKeySql =
    HCS_KEY_SELECT HCS_KEY_FROM " ORDER BY ic.key_ordinal";
inline constexpr const char* kColKeyColumn = "col";
inline constexpr const char* kColKeyDescending = "descending";

// The survey of loteado: the numbers that the NHC values not in plain form (digits with no
// leading zero, no blanks, at most 18 of them) stand for under the server's int conversion.
// A value the server cannot convert makes it fail, as it makes the number-bound box lookup
// fail. The test for a digit is made under a binary collation, so that the column's own does
// not change it: under the Windows collations a set [0-9] also holds the characters they sort
// among the digits (4² would pass for plain). One pass over the index on NHC. No params;
// kSurveyLimit rows at most.
#define HCS_SURVEY_LIMIT 10000
#define HCS_STRING(x) HCS_STRING_(x)
#define HCS_STRING_(x) #x
#define HCS_SURVEY                                                                                 \
    "SELECT DISTINCT TOP " HCS_STRING(                                                             \
        HCS_SURVEY_LIMIT) " CAST(NHC AS bigint) AS n "                                             \
                          "FROM [PRODUCCIONNORVELO].[dbo].[loteado] "                              \
                          "WHERE NHC COLLATE Latin1_General_BIN "                                  \
                          "LIKE '%[^0-9]%' "                                                       \
                          "OR NHC COLLATE Latin1_General_BIN LIKE "                                \
                          "'0%' OR DATALENGTH(NHC) <> LEN(NHC) "                                   \
                          "OR DATALENGTH(NHC) = 0 OR DATALENGTH(NHC) "                             \
                          "> 18"
inline constexpr int kSurveyLimit = HCS_SURVEY_LIMIT;
inline constexpr const char* kSurveySql = HCS_SURVEY;
inline constexpr const char* kColSurveyNumber = "n";

// The box numbers of many records in one statement: for each record number bound as
// Param::varchar (the records the text binding lets pass as text), the NumCaja of its rows,
// with the record number as it was bound (kColBoxNhc), so that each row goes back to its
// record by the program's own text. The join compares NHC with the bound text as the
// one-record lookup's `NHC = ?` does: a value against the column, under the column's collation.
// Sent as kBoxNumbersHeadSql, kBoxNumbersRowSql once per record (", " between them),
// kBoxNumbersTailSql, then an order: where loteado has a clustered key, its parts (each
// qualified by kBoxNumbersKeyOf, " DESC" where descending) after kOrderBy, so that a record's
// first row is the one its own lookup takes first; on a heap kBoxNumbersHeapSql, a nested-loop
// join, which reads each record's rows as that record's own lookup reads them.
// SQL Server takes at most 2,100 parameters a request: kBoxNumbersMaxRecords a statement.
// A statement binds a power of two of values (at most kBoxNumbersMaxRecords), the last text
// repeated, so that chunks of many sizes share a few statement texts.
inline constexpr const char* kBoxNumbersHeadSql =
    "SELECT j.nhc AS nhc, l.NumCaja AS NumCaja FROM (VALUES ";
inline constexpr const char* kBoxNumbersRowSql = "(?)";
inline constexpr const char* kBoxNumbersTailSql =
    ") AS j (nhc) JOIN [PRODUCCIONNORVELO].[dbo].[loteado] AS l ON l.NHC = j.nhc "
    "WHERE l.es_norvelo = 1 AND (l.Incidencia IS NULL OR l.Incidencia = 0)";
inline constexpr const char* kBoxNumbersKeyOf = "l.";
inline constexpr const char* kBoxNumbersHeapSql = " OPTION (LOOP JOIN)";
inline constexpr const char* kColBoxNhc = "nhc";
inline constexpr int kBoxNumbersMaxRecords = 2000;

// The run's first survey of loteado and its clustered key in one request: the key's rows
// (kColKeyColumn, kColKeyDescending; kColSurveyNumber NULL) in key order after the survey's
// rows (kColSurveyNumber; kColKeyColumn NULL), each part as the two statements give it alone.
// The survey's failure fails it all: then each is sent alone. No params.
inline constexpr const char* kSurveyWithKeySql =
    HCS_KEY_SELECT ", ic.key_ordinal AS part, NULL AS n" HCS_KEY_FROM
                   " UNION ALL SELECT NULL, NULL, NULL, s.n FROM (" HCS_SURVEY ") AS s "
                   "ORDER BY part";

#undef HCS_SURVEY
#undef HCS_STRING_
#undef HCS_STRING
#undef HCS_SURVEY_LIMIT
#undef HCS_KEY_FROM
#undef HCS_KEY_SELECT

} // namespace hcs::db::production
