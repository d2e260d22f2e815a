#pragma once

// Tables, columns and statements of the stock database `Norvelo`. Every `?` is a bound
// parameter. `nhc` is compared as text where a statement says so, and as a number elsewhere:
// as texts 042 and 42 differ, as numbers they are equal.

namespace hcs::db::stock {

// The two stock tables, named once: bare in the log rows, qualified in the statements. Each
// per-table statement below is one template of the qualified name (a macro taking it), made
// for both tables; sync/cascade.h builds the cascade's lookups the same way.
#define HCS_STOCK_NAME_Act "stock_hcs_act"
#define HCS_STOCK_NAME_Pasv "stock_hcs_pasv"
#define HCS_STOCK_TABLE(t) "Norvelo." HCS_STOCK_NAME_##t
inline constexpr const char* kTableAct = HCS_STOCK_NAME_Act;
inline constexpr const char* kTablePasv = HCS_STOCK_NAME_Pasv;
inline constexpr const char* kColEstado = "estado";

// The lookups of the status cascade are in sync/cascade.h, made from its rows.

// Every lookup whose first row is read (the cascade's, the insert fallback's) is sent with
// kOrderBy and its table's primary key appended (sync/record_update.cpp), so that the first row
// is the one a scan of the table (InnoDB: in primary-key order) reads first, whatever index
// serves the lookup and on both ways of binding the record number; a table without a primary
// key keeps the server's order. The key is read from the catalog once per run: its columns in
// key order, each with its direction (A, or D for a descending part). Param: the table's bare
// name.
inline constexpr const char* kPrimaryKeySql =
    "SELECT COLUMN_NAME AS col, COLLATION AS dir FROM information_schema.STATISTICS "
    "WHERE TABLE_SCHEMA = 'Norvelo' AND TABLE_NAME = ? AND INDEX_NAME = 'PRIMARY' "
    "ORDER BY SEQ_IN_INDEX";
inline constexpr const char* kColKeyColumn = "col";
inline constexpr const char* kColKeyDirection = "dir";
inline constexpr const char* kOrderBy = " ORDER BY ";

// Every row of the record, in any status. Params: status code (number), status text,
// record number (number).
#define HCS_UPDATE(t) "UPDATE " HCS_STOCK_TABLE(t) " SET activo = ?, estado = ? WHERE nhc = ?"
inline constexpr const char* kUpdateActSql = HCS_UPDATE(Act);
inline constexpr const char* kUpdatePasvSql = HCS_UPDATE(Pasv);
#undef HCS_UPDATE

// Insert fallback: whether the record has any row in stock_hcs_pasv. Param: record number
// (number).
inline constexpr const char* kFallbackLookupSql =
    "SELECT estado FROM " HCS_STOCK_TABLE(Pasv) " WHERE nhc = ?";

// The same statements with the record number as text, for a record number whose rows they
// select exactly as the statements above do (see sync/text_binding.h); the cascade's lookups
// have theirs in sync/cascade.h, made with the same compare. The record number is bound twice,
// as text both times: the first compare is served by the index on `nhc` (under the column's
// collation, the parameter converted to the column's character set), the second keeps only the
// stored texts equal character for character: the column's text converted to utf8mb4 (lossless
// from any character set) under a binary collation that pads nothing, so that neither the
// column's character set (latin1, ucs2, utf16, utf32...) nor its collation changes what it
// keeps.
#define HCS_STOCK_NHC_EXACT "nhc = ? AND CONVERT(nhc USING utf8mb4) COLLATE utf8mb4_nopad_bin = ?"
inline constexpr const char* kFallbackLookupExactSql =
    "SELECT estado FROM " HCS_STOCK_TABLE(Pasv) " WHERE " HCS_STOCK_NHC_EXACT;

// Every row whose `nhc` is this exact stored text. Params: status code (number), status text,
// the stored text twice. Used with the record number itself when it is bound as text, and
// otherwise once for each stored text that kStoredNhcActSql / kStoredNhcPasvSql give for the record
// number, so that an update never compares a stored text with a number: under strict mode a stored
// text that is no number (506abc) makes an UPDATE that compares it with a number fail, whatever
// record it is for.
#define HCS_UPDATE_EXACT(t)                                                                        \
    "UPDATE " HCS_STOCK_TABLE(t) " SET activo = ?, estado = ? WHERE " HCS_STOCK_NHC_EXACT
inline constexpr const char* kUpdateActExactSql = HCS_UPDATE_EXACT(Act);
inline constexpr const char* kUpdatePasvExactSql = HCS_UPDATE_EXACT(Pasv);
#undef HCS_UPDATE_EXACT

// The distinct stored texts of the rows whose `nhc` equals the record number as a number (the
// rows the number-bound updates above change), read in utf8mb4 as HCS_STOCK_NHC_EXACT compares
// them, so that each is bound back as the text it is. A SELECT, so a stored text that is no
// number only warns. Param: record number (number).
#define HCS_STORED_NHC(t)                                                                          \
    "SELECT DISTINCT CONVERT(nhc USING utf8mb4) COLLATE utf8mb4_nopad_bin AS nhc "                 \
    "FROM " HCS_STOCK_TABLE(t) " WHERE nhc = ?"
inline constexpr const char* kStoredNhcActSql = HCS_STORED_NHC(Act);
inline constexpr const char* kStoredNhcPasvSql = HCS_STORED_NHC(Pasv);
#undef HCS_STORED_NHC

// The survey of a table: which of a batch's record numbers equal, as the server compares a
// stored text with a number (the compare of the number-bound statements, `nhc = ?` with a
// number), some stored `nhc` not in plain form (ASCII digits, the first not 0, at most 15 of
// them). The server decides each pair itself: the rows not in plain form, which one pass over
// the index on `nhc` finds (the table is read first, STRAIGHT_JOIN, so that the pass is made
// once whatever the batch's size), are joined by `=` to the record numbers, bound as one JSON
// array of whole numbers. A plain stored text equals, as a number, only the record number with the
// same digits. Param: the JSON array (text). Needs JSON_TABLE (MariaDB 10.6 and later); where the
// server refuses it, the table is not surveyed.
#define HCS_NOT_PLAIN                                                                              \
    "(nhc REGEXP '[^0-9]' OR nhc LIKE '0%' OR CHAR_LENGTH(nhc) = 0 OR CHAR_LENGTH(nhc) > 15)"
#define HCS_SURVEY(table, where)                                                                   \
    "SELECT DISTINCT j.n AS n FROM " table " AS s STRAIGHT_JOIN JSON_TABLE(?, '$[*]' COLUMNS (n "  \
    "BIGINT PATH '$')) AS j ON s.nhc = j.n WHERE " where HCS_NOT_PLAIN
inline constexpr const char* kSurveyActSql = HCS_SURVEY(HCS_STOCK_TABLE(Act), "");
inline constexpr const char* kSurveyPasvSql = HCS_SURVEY(HCS_STOCK_TABLE(Pasv), "");
// The same for the rows of one stored text, after the program inserted it. Params: the JSON
// array, the text.
inline constexpr const char* kSurveyActTextSql = HCS_SURVEY(HCS_STOCK_TABLE(Act), "nhc = ? AND ");
inline constexpr const char* kSurveyPasvTextSql = HCS_SURVEY(HCS_STOCK_TABLE(Pasv), "nhc = ? AND ");
#undef HCS_SURVEY
#undef HCS_NOT_PLAIN
inline constexpr const char* kColSurveyNumber = "n";
inline constexpr const char* kColNhc = "nhc";

// Params: nhc (text), caja (text), fecha_hora (timestamp text), activo (number), estado (text).
#define HCS_INSERT(t)                                                                              \
    "INSERT INTO " HCS_STOCK_TABLE(t) " (nhc, caja, fecha_hora, activo, estado) "                  \
                                      "VALUES (?, ?, ?, ?, ?)"
inline constexpr const char* kInsertActSql = HCS_INSERT(Act);
inline constexpr const char* kInsertPasvSql = HCS_INSERT(Pasv);
#undef HCS_INSERT

// The audit row. Params, all text: usuario, descripcion, fecha_hora, tipo_mensaje.
inline constexpr const char* kInsertLogSql =
    "INSERT INTO Norvelo.logs (usuario, descripcion, fecha_hora, tipo_mensaje) VALUES (?, ?, ?, ?)";

// The run lock that serialises the runs of every copy of the program on one stock server: a
// named server lock, asked for without waiting on the server (a copy that finds it taken asks
// again after a pause; sync/run_lock.h). Each reads one column: 1 taken / released, 0 held by
// another session, NULL on a server error. No params.
#define HCS_RUN_LOCK_NAME "actualiza_hcs.Norvelo"
inline constexpr const char* kRunLockName = HCS_RUN_LOCK_NAME;
inline constexpr const char* kTryRunLockSql =
    "SELECT GET_LOCK('" HCS_RUN_LOCK_NAME "', 0) AS taken";
inline constexpr const char* kReleaseRunLockSql =
    "SELECT RELEASE_LOCK('" HCS_RUN_LOCK_NAME "') AS released";
// Who holds the run lock, as far as this account may see: the holding connection's id (NULL
// when none holds it), its user and host from the process list (NULL when the account may not
// see that connection: without PROCESS it sees only its own user's), and this session's user
// name. No params.
inline constexpr const char* kRunLockHolderSql =
    "SELECT h.id AS holder, p.USER AS holder_user, p.HOST AS holder_host, "
    "SUBSTRING_INDEX(USER(), '@', 1) AS me "
    "FROM (SELECT IS_USED_LOCK('" HCS_RUN_LOCK_NAME "') AS id) AS h "
    "LEFT JOIN information_schema.PROCESSLIST AS p ON p.ID = h.id";
#undef HCS_RUN_LOCK_NAME
inline constexpr const char* kColTaken = "taken";
inline constexpr const char* kColHolder = "holder";
inline constexpr const char* kColHolderUser = "holder_user";
inline constexpr const char* kColHolderHost = "holder_host";
inline constexpr const char* kColMe = "me";

} // namespace hcs::db::stock

namespace hcs::db::stock {

// The run journal (sync/journal.h). The before image of the rows a step's update changes:
// each row's exact stored text, `activo` and `estado` (with whether it is NULL), selected as the
// update selects them. Params: the record number as exact text twice, or as a number.
#define HCS_BEFORE_IMAGE(t)                                                                        \
    "SELECT CONVERT(nhc USING utf8mb4) AS nhc, activo, estado, estado IS NULL AS estado_null "     \
    "FROM " HCS_STOCK_TABLE(t) " WHERE "
inline constexpr const char* kBeforeImageActExactSql = HCS_BEFORE_IMAGE(Act) HCS_STOCK_NHC_EXACT;
inline constexpr const char* kBeforeImagePasvExactSql = HCS_BEFORE_IMAGE(Pasv) HCS_STOCK_NHC_EXACT;
inline constexpr const char* kBeforeImageActSql = HCS_BEFORE_IMAGE(Act) "nhc = ?";
inline constexpr const char* kBeforeImagePasvSql = HCS_BEFORE_IMAGE(Pasv) "nhc = ?";
#undef HCS_BEFORE_IMAGE
inline constexpr const char* kColActivo = "activo";
inline constexpr const char* kColEstadoNull = "estado_null";

// Whether the run's own insert reached the table: its row, by every value it wrote. Params: the
// record number twice (exact text), caja, fecha_hora, activo (number), estado.
#define HCS_OWN_INSERT                                                                             \
    " WHERE " HCS_STOCK_NHC_EXACT                                                                  \
    " AND caja <=> ? AND fecha_hora = ? AND activo = ? AND BINARY estado = ?"
inline constexpr const char* kOwnInsertActSql =
    "SELECT COUNT(*) AS n FROM " HCS_STOCK_TABLE(Act) HCS_OWN_INSERT;
inline constexpr const char* kOwnInsertPasvSql =
    "SELECT COUNT(*) AS n FROM " HCS_STOCK_TABLE(Pasv) HCS_OWN_INSERT;
#undef HCS_OWN_INSERT

// Whether a log row with this exact text was written at or after a moment. Params, all text:
// usuario, tipo_mensaje, fecha_hora (the earliest), descripcion.
inline constexpr const char* kOwnLogSql =
    "SELECT COUNT(*) AS n FROM Norvelo.logs WHERE usuario = ? AND tipo_mensaje = ? AND "
    "fecha_hora >= ? AND BINARY descripcion = ?";
inline constexpr const char* kColCount = "n";

} // namespace hcs::db::stock
