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

// The session every statement below takes for granted, set on each new connection and read back
// (db/stock.cpp): a server-wide sql_select_limit would cut a lookup or the survey short, and a
// character set other than utf8mb4 (forced by the server or by its init_connect) would change
// every text sent and read. sql_select_limit is set to its largest value, not to DEFAULT, which
// is the server's own setting.
#define HCS_SELECT_LIMIT "18446744073709551615"
inline constexpr const char* kSessionSelectLimit = HCS_SELECT_LIMIT;
inline constexpr const char* kSessionSetSql =
    "SET SESSION sql_select_limit = " HCS_SELECT_LIMIT ", character_set_client = utf8mb4, "
    "character_set_connection = utf8mb4, character_set_results = utf8mb4";
#undef HCS_SELECT_LIMIT
// Read back in this order: the four settings above, sql_mode, the session's id (for KILL QUERY)
// and max_allowed_packet (the largest statement the server takes, for the survey's chunks).
inline constexpr const char* kSessionReadSql =
    "SELECT @@SESSION.sql_select_limit, @@SESSION.character_set_client, "
    "@@SESSION.character_set_connection, @@SESSION.character_set_results, @@SESSION.sql_mode, "
    "CONNECTION_ID(), @@SESSION.max_allowed_packet";
// The sql_mode parts the session is set without: those that change how the statements parse
// (ANSI_QUOTES, PIPES_AS_CONCAT, IGNORE_SPACE and the modes that imply them), that pad a CHAR
// `nhc` when it is read (so that no stored text reads as it is stored), or that store an empty
// box number as NULL. The others (strict mode among them) stay as the server has them.
inline constexpr const char* kSessionModesCleared =
    "ANSI,ANSI_QUOTES,DB2,EMPTY_STRING_IS_NULL,IGNORE_SPACE,MAXDB,MSSQL,ORACLE,"
    "PAD_CHAR_TO_FULL_LENGTH,PIPES_AS_CONCAT,POSTGRESQL";
// Param: the session's sql_mode without those parts (text).
inline constexpr const char* kSetSessionModeSql = "SET SESSION sql_mode = ?";
// Stops the statement a session runs, the session kept; sent over a second connection for a
// statement whose own connection gave up on it. Param: the session's id (number).
inline constexpr const char* kKillQuerySql = "KILL QUERY ?";

// Every lookup whose first row is read (the cascade's, the insert fallback's) is sent with
// kOrderBy and its table's primary key appended (sync/record_update.cpp), so that the first row
// is the one a scan of the table (InnoDB: in primary-key order) reads first, whatever index serves
// the lookup and on both ways of binding the record number; a table without a primary key keeps
// the server's order. The rows a number-bound step changes are found by the record's compare and
// updated one by one by the table's key (sync/key_order.h), so that no stored text is read and
// sent back. Both come from the table's unique indexes, read from the catalog once per run: each
// part in key order, the primary key's first, with its direction (A, or D for a descending
// part), whether it may be NULL ("YES") and its column's type. Param: the table's bare name.
inline constexpr const char* kTableKeySql =
    "SELECT s.INDEX_NAME AS idx, s.COLUMN_NAME AS col, s.COLLATION AS dir, s.NULLABLE AS nullable, "
    "LOWER(c.DATA_TYPE) AS type, t.ENGINE AS engine FROM information_schema.STATISTICS AS s "
    "JOIN information_schema.COLUMNS AS c ON c.TABLE_SCHEMA = s.TABLE_SCHEMA AND "
    "c.TABLE_NAME = s.TABLE_NAME AND c.COLUMN_NAME = s.COLUMN_NAME "
    "JOIN information_schema.TABLES AS t ON t.TABLE_SCHEMA = s.TABLE_SCHEMA AND "
    "t.TABLE_NAME = s.TABLE_NAME "
    "WHERE s.TABLE_SCHEMA = 'Norvelo' AND s.TABLE_NAME = ? AND s.NON_UNIQUE = 0 "
    "ORDER BY s.INDEX_NAME <> 'PRIMARY', s.INDEX_NAME, s.SEQ_IN_INDEX";
inline constexpr const char* kColKeyEngine = "engine";
// Whether the primary key's order is the number-bound lookup's own: prefixed to a step's
// number-bound lookup (the statement as the cascade writes it) whose first row the log names,
// once per step and run. The order is the primary key's when the plan is one full scan of an
// InnoDB table (which reads its clustered index, the primary key, in key order) in one
// partition; an index scan (a covering index), several partitions (by hash), another engine
// (MyISAM or Aria in the order the rows were written, MEMORY) or a table whose primary key
// the account cannot see read it otherwise, and the step then sends the number-bound lookup
// itself. Param: a record number (number).
inline constexpr const char* kExplainPrefix = "EXPLAIN PARTITIONS ";
inline constexpr const char* kColPlanType = "type";
inline constexpr const char* kColPlanPartitions = "partitions";
inline constexpr const char* kPlanFullScan = "ALL";
inline constexpr const char* kEngineInnoDb = "InnoDB";
inline constexpr const char* kColKeyIndex = "idx";
inline constexpr const char* kColKeyColumn = "col";
inline constexpr const char* kColKeyDirection = "dir";
inline constexpr const char* kColKeyNullable = "nullable";
inline constexpr const char* kColKeyType = "type";
// The qualified names, for the statements made from the key.
inline constexpr const char* kQualifiedAct = HCS_STOCK_TABLE(Act);
inline constexpr const char* kQualifiedPasv = HCS_STOCK_TABLE(Pasv);
// The record's rows by its number, for those statements' WHERE.
inline constexpr const char* kNhcByNumber = "nhc = ?";
inline constexpr const char* kOrderBy = " ORDER BY ";

// Every row of the record, in any status. Params: status code (number), status text,
// record number (number).
#define HCS_UPDATE(t) "UPDATE " HCS_STOCK_TABLE(t) " SET activo = ?, estado = ? WHERE nhc = ?"
inline constexpr const char* kUpdateActSql = HCS_UPDATE(Act);
inline constexpr const char* kUpdatePasvSql = HCS_UPDATE(Pasv);
#undef HCS_UPDATE

// A table whose key cannot be read: the type of its `nhc` column, read once per run, decides how
// a number-bound step's rows are updated. Param: the table's bare name.
inline constexpr const char* kNhcColumnSql =
    "SELECT CHARACTER_SET_NAME AS cs, LOWER(DATA_TYPE) AS type FROM information_schema.COLUMNS "
    "WHERE TABLE_SCHEMA = 'Norvelo' AND TABLE_NAME = ? AND COLUMN_NAME = 'nhc'";
inline constexpr const char* kColCharset = "cs";
// A string `nhc` of a table without a key: the distinct stored texts that equal the record
// number as a number, each as its bytes (hex), and the update of the rows of one of them, byte
// for byte (the first compare served by the index under the column's collation, the second
// keeping only the same bytes), so that no stored text is converted on its way back and no
// UPDATE compares a stored text with a number. Params: record number (number); status code
// (number), status text, the bytes twice.
#define HCS_STORED_BYTES(t)                                                                        \
    "SELECT DISTINCT HEX(nhc) AS h FROM " HCS_STOCK_TABLE(t) " WHERE nhc = ?"
#define HCS_UPDATE_BYTES(t)                                                                        \
    "UPDATE " HCS_STOCK_TABLE(t) " SET activo = ?, estado = ? WHERE nhc = UNHEX(?) AND "           \
                                 "CAST(nhc AS BINARY) = UNHEX(?)"
inline constexpr const char* kStoredBytesActSql = HCS_STORED_BYTES(Act);
inline constexpr const char* kStoredBytesPasvSql = HCS_STORED_BYTES(Pasv);
inline constexpr const char* kUpdateBytesActSql = HCS_UPDATE_BYTES(Act);
inline constexpr const char* kUpdateBytesPasvSql = HCS_UPDATE_BYTES(Pasv);
#undef HCS_STORED_BYTES
#undef HCS_UPDATE_BYTES
inline constexpr const char* kColBytes = "h";

// The run's own insert read back as stored, by the key value it generated (a trigger may have
// rewritten `nhc`): this expression, selected by the table's key (sync/record_update.cpp).
inline constexpr const char* kStoredNhcSelect =
    "SELECT CONVERT(nhc USING utf8mb4) COLLATE utf8mb4_nopad_bin AS nhc FROM ";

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
// the record number as text twice. Used when the record number is bound as text; otherwise the
// rows are updated by the table's key (sync/key_order.h), so that an update never compares a
// stored text with a number: under strict mode a stored text that is no number (506abc) makes an
// UPDATE that compares it with a number fail, whatever record it is for. A table whose key cannot
// be read is updated by the bytes of each stored text (below), or by the number-bound statement
// above where `nhc` is a number column (which has no text to fail on).
#define HCS_UPDATE_EXACT(t)                                                                        \
    "UPDATE " HCS_STOCK_TABLE(t) " SET activo = ?, estado = ? WHERE " HCS_STOCK_NHC_EXACT
inline constexpr const char* kUpdateActExactSql = HCS_UPDATE_EXACT(Act);
inline constexpr const char* kUpdatePasvExactSql = HCS_UPDATE_EXACT(Pasv);
#undef HCS_UPDATE_EXACT

// The survey of a table: which of a batch's record numbers equal, as the server compares a
// stored text with a number (the compare of the number-bound statements, `nhc = ?` with a
// number), some stored `nhc` not in plain form (ASCII digits, the first not 0, at most 15 of
// them). The server decides each pair itself, in one pass over the index on `nhc`: for each row
// not in plain form it reads the text as a number both ways the server may read it (as a
// DOUBLE, `nhc + 0`, and as a DECIMAL), takes the whole numbers just below and above each
// reading as the row's candidates (any whole number the text equals is one of them), keeps the
// candidates that are record numbers of the batch (a semi-join the server materialises with a
// key) and asks the exact `=` of the row with each of those. Its cost grows with the table's
// rows plus the batch's records, not with their product. A plain stored text equals, as a
// number, only the record number with the same digits. A column that holds neither strings nor
// whole numbers in their own digits (FLOAT, whose text reads another number than it compares
// as, DECIMAL, ZEROFILL) gives a row whose `n` is NULL: the table is then not surveyed. Param: the
// record numbers, one JSON array of whole numbers (a batch is bound in chunks that fit
// max_allowed_packet, sync/text_binding.cpp). Needs JSON_TABLE (MariaDB 10.6 and later); where the
// server refuses it, the table is not surveyed.
#define HCS_NOT_PLAIN                                                                              \
    "(nhc REGEXP '[^0-9]' OR nhc LIKE '0%' OR CHAR_LENGTH(nhc) = 0 OR CHAR_LENGTH(nhc) > 15)"
#define HCS_SURVEY_NUMBERS(json) "JSON_TABLE(" json ", '$[*]' COLUMNS (n BIGINT PATH '$'))"
// clang-format off
#define HCS_SURVEY_CANDIDATES                                                                      \
    "JSON_ARRAY(FLOOR(s.nhc + 0), CEILING(s.nhc + 0), FLOOR(CAST(s.nhc AS DECIMAL(65, 30))), "     \
    "CEILING(CAST(s.nhc AS DECIMAL(65, 30))))"
#define HCS_SURVEY_NO_TEXT(t)                                                                      \
    "SELECT NULL FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = 'Norvelo' AND "              \
    "TABLE_NAME = '" HCS_STOCK_NAME_##t "' AND COLUMN_NAME = 'nhc' AND "                           \
    "CHARACTER_SET_NAME IS NULL AND "                                                              \
    "DATA_TYPE NOT IN ('binary', 'varbinary', 'tinyblob', 'blob', 'mediumblob', 'longblob') AND "  \
    "NOT (DATA_TYPE IN ('tinyint', 'smallint', 'mediumint', 'int', 'bigint') AND "                 \
    "COLUMN_TYPE NOT LIKE '%zerofill%')"
#define HCS_SURVEY(t, where)                                                                       \
    "SELECT DISTINCT c.n AS n FROM " HCS_STOCK_TABLE(t) " AS s "                                   \
    "JOIN " HCS_SURVEY_NUMBERS(HCS_SURVEY_CANDIDATES) " AS c "                                     \
    "WHERE " where HCS_NOT_PLAIN " "                                                               \
    "AND c.n IN (SELECT j.n FROM " HCS_SURVEY_NUMBERS("?") " AS j) AND s.nhc = c.n "               \
    "UNION ALL " HCS_SURVEY_NO_TEXT(t)
// clang-format on
inline constexpr const char* kSurveyActSql = HCS_SURVEY(Act, "");
inline constexpr const char* kSurveyPasvSql = HCS_SURVEY(Pasv, "");
// The same for the rows of one stored text, after the program inserted it. Params: the text,
// the JSON array.
inline constexpr const char* kSurveyActTextSql = HCS_SURVEY(Act, "s.nhc = ? AND ");
inline constexpr const char* kSurveyPasvTextSql = HCS_SURVEY(Pasv, "s.nhc = ? AND ");
#undef HCS_SURVEY
#undef HCS_SURVEY_NUMBERS
#undef HCS_SURVEY_CANDIDATES
#undef HCS_SURVEY_NO_TEXT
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

// The largest ids of a stock table and of the log table, read before a record's first write
// and journaled (sync/journal.h): a row with a larger id was written after that moment, which
// tells the run's own rows from every other, whatever the clock or the texts say. For the insert
// fallback the same statement says whether a row identical to the one it would insert already
// stands for the record (`same`: its exact stored text, `activo` and `estado`). Params: the
// record number as exact text twice, activo (number), estado.
#define HCS_BEFORE_WRITE(t)                                                                        \
    "SELECT COALESCE((SELECT MAX(id) FROM " HCS_STOCK_TABLE(                                       \
        t) "), 0) AS rows_max, "                                                                   \
           "COALESCE((SELECT MAX(id) FROM Norvelo.logs), 0) AS logs_max, "                         \
           "(SELECT COUNT(*) FROM " HCS_STOCK_TABLE(                                               \
               t) " WHERE " HCS_STOCK_NHC_EXACT " AND activo = ? AND BINARY estado = ?) AS same"
inline constexpr const char* kBeforeWriteActSql = HCS_BEFORE_WRITE(Act);
inline constexpr const char* kBeforeWritePasvSql = HCS_BEFORE_WRITE(Pasv);
#undef HCS_BEFORE_WRITE
inline constexpr const char* kColRowsMax = "rows_max";
inline constexpr const char* kColLogsMax = "logs_max";
inline constexpr const char* kColSame = "same";

// Whether the run's own insert reached the table: a row with a larger id than the table had
// before the write, with every value it wrote but the time. Params: the id, the record number
// twice (exact text), caja, activo (number), estado.
#define HCS_OWN_INSERT                                                                             \
    " WHERE id > ? AND " HCS_STOCK_NHC_EXACT " AND caja <=> ? AND activo = ? AND BINARY estado = " \
    "?"
inline constexpr const char* kOwnInsertActSql =
    "SELECT COUNT(*) AS n FROM " HCS_STOCK_TABLE(Act) HCS_OWN_INSERT;
inline constexpr const char* kOwnInsertPasvSql =
    "SELECT COUNT(*) AS n FROM " HCS_STOCK_TABLE(Pasv) HCS_OWN_INSERT;
#undef HCS_OWN_INSERT

// Whether the run's own log row was written: a row with a larger id than the table had before
// the record's write, with its exact text. Params: the id (number); usuario, tipo_mensaje,
// descripcion (text).
inline constexpr const char* kOwnLogSql =
    "SELECT COUNT(*) AS n FROM Norvelo.logs WHERE id > ? AND usuario = ? AND tipo_mensaje = ? AND "
    "BINARY descripcion = ?";
inline constexpr const char* kColCount = "n";

} // namespace hcs::db::stock

namespace hcs::db::stock {

// The batch engine (sync/batch_engine.h): a chunk of records read, planned and written in one
// transaction. What the statements made from the catalog (the tables' primary keys, `nhc`'s
// character set and collation) hold besides these pieces is built in sync/batch_engine.cpp from
// names checked there.

// What a run asks once before it sends records in chunks: how many triggers the account can see
// on the three tables, each table's engine, whether its `id` is AUTO_INCREMENT (the chunk's own
// rows are told by the ids their inserts generate), and the character set and collation of `nhc`
// in each stock table (NULL for a column that holds no text) and whether it holds whole numbers
// in their own digits (1; not ZEROFILL); it fails where the server has no JSON_TABLE. No params.
#define HCS_BATCH_ENGINE(t)                                                                        \
    "(SELECT ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'Norvelo' AND "            \
    "TABLE_NAME = '" t "')"
#define HCS_BATCH_SERIAL(t)                                                                        \
    "(SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = 'Norvelo' AND "         \
    "TABLE_NAME = '" t "' AND COLUMN_NAME = 'id' AND EXTRA LIKE '%auto_increment%')"
#define HCS_BATCH_WHOLE                                                                            \
    "DATA_TYPE IN ('tinyint', 'smallint', 'mediumint', 'int', 'bigint') AND "                      \
    "COLUMN_TYPE NOT LIKE '%zerofill%'"
#define HCS_BATCH_NHC(t, what)                                                                     \
    "(SELECT " what " FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = 'Norvelo' AND "         \
    "TABLE_NAME = '" t "' AND COLUMN_NAME = 'nhc')"
// clang-format off
inline constexpr const char* kBatchCatalogSql =
    "SELECT (SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE EVENT_OBJECT_SCHEMA = "
    "'Norvelo' AND EVENT_OBJECT_TABLE IN ('" HCS_STOCK_NAME_Act "', '" HCS_STOCK_NAME_Pasv "', "
    "'logs')) AS triggers, "
    HCS_BATCH_ENGINE(HCS_STOCK_NAME_Act) " AS engine0, "
    HCS_BATCH_ENGINE(HCS_STOCK_NAME_Pasv) " AS engine1, "
    HCS_BATCH_ENGINE("logs") " AS engine_logs, "
    HCS_BATCH_SERIAL(HCS_STOCK_NAME_Act) " AS serial0, "
    HCS_BATCH_SERIAL(HCS_STOCK_NAME_Pasv) " AS serial1, "
    HCS_BATCH_SERIAL("logs") " AS serial_logs, "
    HCS_BATCH_NHC(HCS_STOCK_NAME_Act, "CHARACTER_SET_NAME") " AS cs0, "
    HCS_BATCH_NHC(HCS_STOCK_NAME_Act, "COLLATION_NAME") " AS coll0, "
    HCS_BATCH_NHC(HCS_STOCK_NAME_Pasv, "CHARACTER_SET_NAME") " AS cs1, "
    HCS_BATCH_NHC(HCS_STOCK_NAME_Pasv, "COLLATION_NAME") " AS coll1, "
    HCS_BATCH_NHC(HCS_STOCK_NAME_Act, HCS_BATCH_WHOLE) " AS whole0, "
    HCS_BATCH_NHC(HCS_STOCK_NAME_Pasv, HCS_BATCH_WHOLE) " AS whole1, "
    "(SELECT COUNT(*) FROM JSON_TABLE('[1]', '$[*]' COLUMNS (x INT PATH '$')) AS j) AS json_table, "
    "(@@GLOBAL.log_bin = 1 AND @@SESSION.sql_log_bin = 1 AND "
    "@@SESSION.binlog_format = 'STATEMENT') AS statement_log";
// clang-format on
#undef HCS_BATCH_ENGINE
#undef HCS_BATCH_NHC
#undef HCS_BATCH_SERIAL
#undef HCS_BATCH_WHOLE
inline constexpr const char* kColTriggers = "triggers";
// 1 where this session's writes go to a binary log in statement format, which refuses the writes
// of a read committed transaction (and of the session's later statements, whose transactions
// would be read committed too): the records then go one at a time, in the session's own level.
inline constexpr const char* kColStatementLog = "statement_log";
inline constexpr const char* kColEngineLogs = "engine_logs";
inline constexpr const char* kColSerialLogs = "serial_logs";
// Whether the server has JSON_TABLE, sent where kBatchCatalogSql failed: it fails where the server
// has none. No params.
inline constexpr const char* kJsonTableProbeSql =
    "SELECT COUNT(*) AS n FROM JSON_TABLE('[1]', '$[*]' COLUMNS (x INT PATH '$')) AS j";

// A chunk's transaction: read committed (so that the locking reads take no gap locks), set once
// per session of the stock connection.
inline constexpr const char* kReadCommittedSql =
    "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED";
inline constexpr const char* kStartTransactionSql = "START TRANSACTION";
inline constexpr const char* kCommitSql = "COMMIT";
inline constexpr const char* kRollbackSql = "ROLLBACK";

// The chunk's records, one JSON array of [place, record number as text, as a number], as the
// locking read of each table joins them to the table's rows (`s`): by the text, or by the number
// where `nhc` holds whole numbers (so that its index serves the join; for a record number in plain
// form the two compares are the same there).
inline constexpr const char* kChunkRecords =
    "JSON_TABLE(?, '$[*]' COLUMNS (hcs_i INT PATH '$[0]', hcs_t VARCHAR(64) PATH '$[1]', "
    "hcs_n BIGINT PATH '$[2]')) AS j";
inline constexpr const char* kChunkNumber = "j.hcs_n";
inline constexpr const char* kChunkPlace = "j.hcs_i";
inline constexpr const char* kChunkText = "j.hcs_t";
// The columns the locking read gives beside the key parts (k0, k1...) and one column per step of
// the cascade on the table (c1 to c7: whether the row's `activo` meets the step's condition):
// the place of the record, the row's `estado`, whether the row is the record's by the exact
// compare (HCS_STOCK_NHC_EXACT: the rows the number-bound statements select for a record bound as
// text), and whether the row is identical to the insert fallback's (`activo` and `estado`, params
// 1 and 2). The join on `nhc` is the text compare of the lookups that pass the record number as
// text.
inline constexpr const char* kChunkReadColumns =
    "j.hcs_i AS i, s.estado AS estado, "
    "CONVERT(s.nhc USING utf8mb4) COLLATE utf8mb4_nopad_bin = j.hcs_t AS ex, "
    "IFNULL(s.activo = ? AND BINARY s.estado = ?, 0) AS same";
inline constexpr const char* kColPlace = "i";
inline constexpr const char* kColExact = "ex";

// The rows a chunk updates, by primary key: `UPDATE <table> AS s JOIN` this `ON` the key parts
// equal k0, k1... ` SET s.activo = ?, s.estado = ?`. Params: the keys (one JSON array of arrays
// of the parts), status code (number), status text.
inline constexpr const char* kChunkKeysOpen = "JSON_TABLE(?, '$[*]' COLUMNS (";
inline constexpr const char* kChunkKeysClose = ")) AS j";
inline constexpr const char* kChunkUpdateSet = " SET s.activo = ?, s.estado = ?";

// A chunk's inserts into one table, in the records' order. Params: status code (number), status
// text, the rows (one JSON array of [place, nhc, caja, fecha_hora]).
#define HCS_CHUNK_INSERT(t)                                                                        \
    "INSERT INTO " HCS_STOCK_TABLE(t) " (nhc, caja, fecha_hora, activo, estado) "                  \
                                      "SELECT j.n, j.c, j.f, ?, ? FROM JSON_TABLE(?, '$[*]' "      \
                                      "COLUMNS (i INT PATH '$[0]', n LONGTEXT PATH '$[1]', "       \
                                      "c LONGTEXT PATH '$[2]', f LONGTEXT PATH '$[3]')) AS j "     \
                                      "ORDER BY j.i"
inline constexpr const char* kChunkInsertActSql = HCS_CHUNK_INSERT(Act);
inline constexpr const char* kChunkInsertPasvSql = HCS_CHUNK_INSERT(Pasv);
#undef HCS_CHUNK_INSERT

// The rows a chunk inserted into one table, read back as stored before COMMIT (as
// kStoredNhcSelect reads one): a trigger the account cannot see may have rewritten `nhc`. Param:
// the first id the chunk's insert generated (number); both tables' in one statement: act's, then
// pasv's.
#define HCS_CHUNK_STORED(t)                                                                        \
    "SELECT CONVERT(nhc USING utf8mb4) COLLATE utf8mb4_nopad_bin AS nhc FROM " HCS_STOCK_TABLE(    \
        t) " WHERE id >= ?"
inline constexpr const char* kChunkStoredActSql = HCS_CHUNK_STORED(Act);
inline constexpr const char* kChunkStoredPasvSql = HCS_CHUNK_STORED(Pasv);
inline constexpr const char* kChunkStoredBothSql =
    HCS_CHUNK_STORED(Act) " UNION ALL " HCS_CHUNK_STORED(Pasv);
#undef HCS_CHUNK_STORED

// A chunk's log rows, in the records' order. Params: usuario, the rows (one JSON array of
// [place, descripcion, fecha_hora, tipo_mensaje]).
inline constexpr const char* kChunkLogSql =
    "INSERT INTO Norvelo.logs (usuario, descripcion, fecha_hora, tipo_mensaje) "
    "SELECT ?, j.d, j.f, j.k FROM JSON_TABLE(?, '$[*]' COLUMNS (i INT PATH '$[0]', "
    "d LONGTEXT PATH '$[1]', f LONGTEXT PATH '$[2]', k LONGTEXT PATH '$[3]')) AS j ORDER BY j.i";

// How many of a chunk's log rows stand, after a COMMIT whose answer was lost: rows with a larger
// id than logs had before the chunk's log rows (the first id their insert generated, less one),
// each with its exact text (as kOwnLogSql finds one). Params: the rows (one JSON array of
// [descripcion, tipo_mensaje]), the id (number), usuario.
inline constexpr const char* kChunkLogsStandingSql =
    "SELECT COUNT(DISTINCT j.i) AS n FROM Norvelo.logs AS l JOIN JSON_TABLE(?, '$[*]' COLUMNS "
    "(i FOR ORDINALITY, d LONGTEXT PATH '$[0]', k LONGTEXT PATH '$[1]')) AS j ON BINARY "
    "l.descripcion = j.d AND l.tipo_mensaje = j.k WHERE l.id > ? AND l.usuario = ?";

} // namespace hcs::db::stock
