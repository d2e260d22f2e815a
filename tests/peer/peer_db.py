"""The backing store: an in-memory SQLite database loaded from a fixture script, the SQL Server
behaviours registered into it (collation, integer conversion), and the mapping of its errors and
result columns to what SQL Server would report.

One Database is shared by every client connection; `lock` serialises all use of it, so a
statement, a `sql` control command and a reload never interleave.
"""

import datetime
import functools
import re
import sqlite3
import threading
import unicodedata

import peer_sql
from peer_sql import TdsError
from peer_wire import Column

COLLATION = peer_sql.COLLATION

# The session whose statement is running, for DB_NAME() and friends (set under the lock).
session_context = threading.local()


_SUPERSCRIPT_FOLD = str.maketrans("\u00b9\u00b2\u00b3", "123")


@functools.lru_cache(maxsize=4096)
def _collation_key(text):
    # SQL_Latin1_General_CP1_CI_AS, approximately: case-insensitive, accent-sensitive (an
    # accented letter sorts right after its base letter), trailing spaces ignored. Under a
    # Windows collation a superscript digit also compares as its digit.
    text = text.rstrip(" ")
    if peer_sql.WINDOWS:
        text = text.translate(_SUPERSCRIPT_FOLD)
    nfd = unicodedata.normalize("NFD", text)
    base = "".join(c for c in nfd if not unicodedata.combining(c)).casefold()
    return (base, nfd.casefold())


def _collate(a, b):
    ka, kb = _collation_key(a), _collation_key(b)
    return (ka > kb) - (ka < kb)


# sys.columns, sys.indexes and sys.index_columns as SQL Server has them, for the columns the
# program reads: a table's object_id is its name in lower case. A table stored in the order of
# its key has that key as its clustered index (index_id 1, type 1): one INTEGER PRIMARY KEY
# column (SQLite's row id, the order its scans read, ascending), or the primary key of a
# WITHOUT ROWID table, whose parts, order and directions (`a DESC, b`) are the key's. Every
# other table is a heap, with no clustered index.
_CATALOG_VIEWS = (
    "CREATE TEMP VIEW sys_columns AS SELECT lower(m.name) AS object_id, p.cid + 1 AS column_id, "
    "p.name AS name FROM sqlite_master m, pragma_table_info(m.name) p WHERE m.type = 'table'",
    "CREATE TEMP VIEW sys_clustered AS "
    "SELECT lower(m.name) AS object_id, p.cid + 1 AS column_id, 1 AS key_ordinal, "
    "0 AS is_descending_key FROM sqlite_master m, pragma_table_info(m.name) p "
    "WHERE m.type = 'table' AND p.pk > 0 AND upper(p.type) = 'INTEGER' "
    "AND (SELECT COUNT(*) FROM pragma_table_info(m.name) q WHERE q.pk > 0) = 1 "
    "AND (SELECT t.wr FROM pragma_table_list t WHERE t.schema = 'main' AND t.name = m.name) = 0 "
    "UNION ALL "
    "SELECT lower(t.name), x.cid + 1, x.seqno + 1, x.\"desc\" FROM pragma_table_list t, "
    "pragma_index_list(t.name) il, pragma_index_xinfo(il.name) x "
    "WHERE t.schema = 'main' AND t.wr = 1 AND il.origin = 'pk' AND x.key = 1",
    "CREATE TEMP VIEW sys_indexes AS SELECT DISTINCT c.object_id AS object_id, 1 AS index_id, "
    "1 AS type, 'PK_' || c.object_id AS name FROM sys_clustered c",
    "CREATE TEMP VIEW sys_index_columns AS SELECT object_id, 1 AS index_id, column_id, "
    "key_ordinal, is_descending_key FROM sys_clustered",
)


def _object_id(conn, name):
    """OBJECT_ID: the object_id of a table of the production database named with or without
    its database and schema, brackets or not; NULL when there is none."""
    if name is None:
        return None
    parts = [p.strip("[]") for p in str(name).split(".")]
    if len(parts) > 3 or (len(parts) == 3 and parts[0].upper() != peer_sql.PROD_DB) \
            or (len(parts) >= 2 and parts[-2].lower() not in ("dbo", "")):
        return None
    row = conn.execute("SELECT lower(name) FROM sqlite_master WHERE type = 'table' AND "
                       "lower(name) = lower(?)", (parts[-1],)).fetchone()
    return row[0] if row else None


class _Raised(Exception):
    pass


class Outcome:
    """What one statement produced: result description (None for a statement without a result),
    rows sent before any error, rows affected, and the error that ended it."""

    def __init__(self, description, rows, rowcount, error):
        self.description = description
        self.rows = rows
        self.rowcount = rowcount
        self.error = error
        self.access = []       # [{"table", "op": "seek" or "scan", "index"}], SQLite's plan
        self.examined = None   # rows the table access looked at, when counted


class Database:
    def __init__(self, fixture_path):
        self.lock = threading.RLock()
        self.conn = None
        self._schema = None
        self._row_keys = {}
        self._pending = None
        self._lenient = False
        self._examined = 0
        self._plans = {}
        self.load(fixture_path)

    # -- loading -------------------------------------------------------------------------------

    def _connect(self):
        conn = sqlite3.connect(":memory:", check_same_thread=False, isolation_level=None)
        conn.create_collation(COLLATION, _collate)
        conn.create_function("tds_int", 3, self._tds_int, deterministic=True)
        conn.create_function("tds_len", 1,
                             lambda v: None if v is None else len(str(v).rstrip(" ")),
                             deterministic=True)
        conn.create_function("tds_datalength", 1, _datalength, deterministic=True)
        conn.create_function("tds_like", 2, _like, deterministic=True)
        conn.create_function("tds_unicode", 1, lambda v: v, deterministic=True)
        # Not deterministic: SQLite then calls it for every row, never once for the statement.
        conn.create_function("tds_examine", 1, self._examine)
        conn.create_function("tds_getdate", 0, lambda: datetime.datetime.now().isoformat(
            sep=" ", timespec="milliseconds"))
        for name in ("db_name", "suser_sname", "user_name", "schema_name", "host_name",
                     "app_name"):
            conn.create_function(name, 0, functools.partial(_session_value, name))
        conn.create_function("tds_object_id", 1, functools.partial(_object_id, conn))
        for view in _CATALOG_VIEWS:
            conn.execute(view)
        # SQL Server reaches a table through the indexes it has or reads it whole; it builds no
        # index of its own for one statement, which would read the whole table every time.
        conn.execute("PRAGMA automatic_index = OFF")
        return conn

    def load(self, path):
        """Replaces the database by a fresh one built from the script at path. On a failing
        script the old database stays in place and ValueError says which statement failed."""
        with open(path, encoding="utf-8") as f:
            script = f.read()
        conn = self._connect()
        for stmt in peer_sql.split_script(script):
            try:
                conn.execute(peer_sql.add_collation(stmt, COLLATION))
            except sqlite3.Error as e:
                conn.close()
                raise ValueError("%s: %s in: %s" % (path, e, stmt[:200]))
        with self.lock:
            old = self.conn
            self.conn = conn
            self._schema = None
            self._plans = {}
        if old is not None:
            old.close()

    def set_collation(self, mode):
        """The server's collation family from now on: "windows" or "sql" (control command
        `collation`); the indexes are rebuilt under it."""
        with self.lock:
            peer_sql.WINDOWS = mode == "windows"
            _collation_key.cache_clear()
            _like_regex.cache_clear()
            self.conn.execute("REINDEX")
            self._plans = {}

    def admin(self, sql):
        """Runs one SQLite statement for a test (control command `sql`)."""
        with self.lock:
            try:
                cur = self.conn.execute(peer_sql.add_collation(sql, COLLATION))
                rows = cur.fetchall() if cur.description else []
                return rows
            finally:
                self._schema = None
                self._plans = {}

    def schema(self):
        """{table lower: {column lower: (declared type, not null)}} of tables and views."""
        with self.lock:
            if self._schema is None:
                schema = {}
                for (name,) in self.conn.execute(
                        "SELECT name FROM sqlite_master WHERE type IN ('table', 'view')"):
                    cols = {}
                    for cid, cname, decl, notnull, _dflt, _pk in self.conn.execute(
                            'PRAGMA table_info("%s")' % name.replace('"', '""')):
                        cols[cname.lower()] = (decl or "", bool(notnull))
                    schema[name.lower()] = cols
                self._schema = schema
                # A row of a WITHOUT ROWID table is named by its key's first part, which every
                # index of the table holds; any other table's by its row id.
                self._row_keys = {
                    t.lower(): '"%s"' % c.replace('"', '""') for t, c in self.conn.execute(
                        "SELECT t.name, x.name FROM pragma_table_list t, "
                        "pragma_index_list(t.name) il, pragma_index_xinfo(il.name) x "
                        "WHERE t.schema = 'main' AND t.wr = 1 AND il.origin = 'pk' "
                        "AND x.seqno = 0")}
            return self._schema

    def row_keys(self):
        """{table lower: the column that names one of its rows} for the tables that have no row
        id; the others are named by their row id."""
        with self.lock:
            self.schema()
            return self._row_keys

    # -- SQL Server behaviours -----------------------------------------------------------------

    def _examine(self, _rowid):
        self._examined += 1
        return 1

    def access(self, translation, params):
        """How SQLite reaches each table of the statement: by an index seek or a scan (of the
        table or of a whole index). Call with the lock held."""
        plan = self._plans.get(translation.sql)
        if plan is None:
            plan = []
            try:
                for row in self.conn.execute("EXPLAIN QUERY PLAN " + translation.sql, params):
                    m = re.match(r"(SCAN|SEARCH) (\S+)(?: AS \S+)?(?: USING (?:COVERING )?"
                                 r"(?:INDEX (\S+)|INTEGER PRIMARY KEY))?", row[-1])
                    # A table of values is no table access ("SCAN 4 CONSTANT ROWS", and the
                    # "SCAN (subquery-4)" of its rows).
                    if m and not m.group(2).startswith("(") \
                            and not re.match(r"SCAN \d+ CONSTANT ROWS", row[-1]):
                        plan.append({"table": translation.aliases.get(m.group(2).lower(),
                                                                      m.group(2)),
                                     "op": "seek" if m.group(1) == "SEARCH" else "scan",
                                     "index": m.group(3)})
            except (sqlite3.Error, OverflowError):
                pass
            self._plans[translation.sql] = plan
        return plan

    def _fail(self, error):
        self._pending = error
        raise _Raised(error.message)

    def _tds_int(self, value, target, source):
        """Converts a value to an integer type as SQL Server's implicit/explicit conversion does:
        a text must be a whole number (spaces around it allowed, '' is 0)."""
        if value is None:
            return None
        lo, hi = peer_sql.INT_RANGES.get(target, peer_sql.INT_RANGES["int"])
        try:
            if isinstance(value, float):
                value = int(value)
            if isinstance(value, bytes):
                value = int.from_bytes(value[-8:], "big", signed=True)
            if isinstance(value, int):
                if lo <= value <= hi:
                    return value
                raise TdsError(8115, 16, "Arithmetic overflow error converting expression to "
                                         "data type %s." % target)
            text = str(value)
            s = text.strip(" ")
            if s in ("", "+", "-"):
                return 0
            if re.fullmatch(r"[+-]?[0-9]+", s):  # ASCII digits only, as SQL Server
                v = int(s)
                if lo <= v <= hi:
                    return v
                raise TdsError(248, 16, "The conversion of the %s value '%s' overflowed an %s "
                                        "column. Use a larger integer column." % (source, text,
                                                                                  target))
            raise TdsError(245, 16, "Conversion failed when converting the %s value '%s' to "
                                    "data type %s." % (source, text, target))
        except TdsError as e:
            if self._lenient:
                return None
            self._fail(e)

    # -- running -------------------------------------------------------------------------------

    def run(self, translation, params, session=None):
        """Runs a translated statement. Call with the lock held."""
        session_context.session = session
        self._pending = None
        self._examined = 0
        access = self.access(translation, params)
        outcome = self._run(translation, params)
        outcome.access = access
        if translation.counted:
            outcome.examined = self._examined
        if translation.kind not in ("SELECT", "WITH"):
            self._plans = {}
        return outcome

    def _run(self, translation, params):
        cur = self.conn.cursor()
        try:
            try:
                cur.execute(translation.sql, params)
            except (sqlite3.Error, OverflowError) as e:
                if translation.counted and self._pending is None:
                    # The error as the statement itself gives it, without the row count.
                    return self._run(translation.plain, params)
                error = self._pending or map_error(e, translation)
                if self._pending is not None and translation.kind in ("SELECT", "WITH"):
                    # SQL Server has sent the result's metadata by the time a row fails.
                    return Outcome(self._describe(translation, params), [], -1, error)
                return Outcome(None, [], -1, error)
            if cur.description is None:
                if translation.kind in ("CREATE", "DROP", "ALTER"):
                    self._schema = None
                return Outcome(None, [], cur.rowcount, None)
            rows = []
            try:
                for r in cur:
                    rows.append(r)
            except (sqlite3.Error, OverflowError) as e:
                error = self._pending or map_error(e, translation)
                return Outcome(cur.description, rows, -1, error)
            return Outcome(cur.description, rows, len(rows), None)
        finally:
            cur.close()
            self._pending = None

    def describe(self, translation, params):
        """The result description a statement would have, without failing on conversions."""
        return self._describe(translation, params)

    def _describe(self, translation, params):
        self._lenient = True
        cur = self.conn.cursor()
        try:
            cur.execute(translation.sql, params)
            return cur.description
        except (sqlite3.Error, OverflowError):
            return None
        finally:
            self._lenient = False
            cur.close()


@functools.lru_cache(maxsize=256)
def _like_regex(pattern):
    def piece(p):
        if p[0] == "any":
            return ".*"
        if p[0] == "one":
            return "."
        if p[0] == "set":
            neg = p[1].startswith("^")
            body = (p[1][1:] if neg else p[1]).replace("\\", "\\\\")
            if peer_sql.WINDOWS and "0-9" in body:
                body += peer_sql.SUPERSCRIPT_DIGITS
            return "[" + ("^" if neg else "") + body + "]"
        return re.escape(p[1])
    return re.compile("".join(piece(p) for p in peer_sql.like_pieces(pattern)), re.S | re.I)


def _like(value, pattern):
    """T-SQL LIKE under the case-insensitive collation."""
    if value is None or pattern is None:
        return None
    return 1 if _like_regex(str(pattern)).fullmatch(str(value)) else 0


def _datalength(v):
    if v is None:
        return None
    if isinstance(v, bytes):
        return len(v)
    if isinstance(v, str):
        return 2 * len(v)
    return 8


def _session_value(name):
    s = getattr(session_context, "session", None)
    if s is None:
        return None
    return s.function_value(name)


def map_error(e, translation):
    """SQLite's error as SQL Server would have reported the same fault."""
    msg = str(e)
    if isinstance(e, OverflowError):
        return TdsError(8115, 16, "Arithmetic overflow error converting expression to data type "
                                  "bigint.")
    m = re.match(r"no such table: (?:main\.)?(.+)", msg)
    if m:
        name = m.group(1)
        return peer_sql.invalid_object(translation.display_names.get(name.lower(), name))
    m = re.match(r"no such column: (.+)", msg)
    if m:
        return TdsError(207, 16, "Invalid column name '%s'." % m.group(1).split(".")[-1])
    m = re.match(r'near "(.*)": syntax error', msg, re.S)
    if m:
        near = m.group(1)
        if len(near) >= 2 and near[0] == near[-1] == '"':
            near = near[1:-1]
        if near.startswith(":"):
            near = "@" + near[1:]
        return peer_sql.syntax_error(near)
    if "incomplete input" in msg:
        words = translation.sql.split()
        return peer_sql.syntax_error(words[-1] if words else "")
    m = re.match(r"ambiguous column name: (.+)", msg)
    if m:
        return TdsError(209, 16, "Ambiguous column name '%s'." % m.group(1).split(".")[-1])
    m = re.match(r"UNIQUE constraint failed: (\w+)\.", msg)
    if m:
        return TdsError(2627, 14, "Violation of UNIQUE KEY constraint 'UQ_%s'. Cannot insert "
                                  "duplicate key in object 'dbo.%s'." % (m.group(1), m.group(1)))
    m = re.match(r"NOT NULL constraint failed: (\w+)\.(\w+)", msg)
    if m:
        return TdsError(515, 16, "Cannot insert the value NULL into column '%s', table "
                                 "'%s.dbo.%s'; column does not allow nulls. INSERT fails."
                        % (m.group(2), peer_sql.PROD_DB, m.group(1)))
    m = re.match(r"table (\S+) already exists", msg)
    if m:
        return TdsError(2714, 16, "There is already an object named '%s' in the database."
                        % m.group(1).strip('"'))
    m = re.match(r"no such function: (\w+)", msg)
    if m:
        return TdsError(195, 15, "'%s' is not a recognized built-in function name." % m.group(1))
    m = re.search(r"binding parameter :(\w+)", msg)
    if m:
        return TdsError(137, 15, 'Must declare the scalar variable "@%s".' % m.group(1), 2)
    return TdsError(50000, 16, msg)


# ---------------------------------------------------------------------------------------------
# Result columns

_IDENT = re.compile(r"[^\W\d][\w$#@]*\Z", re.U)


def result_columns(description, rows, translation, schema):
    """Columns as SQL Server would describe them: the declared type of the column the result
    column comes from (int -> INTN, text -> NVARCHAR), else a type inferred from the values."""
    columns = []
    for i, d in enumerate(description):
        name = d[0] or ""
        values = [r[i] for r in rows]
        decl, notnull = _declared(name, translation.tables, schema)
        col = _column_for(decl, values)
        col.name = name if _IDENT.match(name) else ""
        col.nullable = not notnull
        columns.append(col)
    return columns


def _declared(name, tables, schema):
    found = set()
    for table in (tables or schema.keys()):
        cols = schema.get(table)
        if cols and name.lower() in cols:
            found.add(cols[name.lower()])
    if len(found) == 1:
        return found.pop()
    return (None, False)


def _fits_int(values, size):
    lo, hi = {1: (0, 255), 2: (-2 ** 15, 2 ** 15 - 1), 4: (-2 ** 31, 2 ** 31 - 1),
              8: (-2 ** 63, 2 ** 63 - 1)}[size]
    return all(v is None or (isinstance(v, int) and lo <= v <= hi) for v in values)


def _text_size(values, declared):
    """nvarchar length in characters; None (nvarchar(max)) beyond 4000."""
    longest = max((len(str(v)) for v in values if v is not None), default=0)
    size = max(declared, longest, 1) if declared else max(longest, 4000)
    return None if size > 4000 else size


def _column_for(decl, values):
    fam = peer_sql.family(decl) if decl else None
    base = peer_sql.base_type(decl) if decl else ""
    if fam == "int":
        size = {"tinyint": 1, "smallint": 2, "bigint": 8}.get(base, 4)
        if _fits_int(values, size):
            return Column("", "int", size)
    elif fam == "bit":
        if all(v in (None, 0, 1) for v in values):
            return Column("", "bit", 1)
    elif fam == "text":
        m = re.search(r"\((\d+)\)", decl)
        if all(v is None or isinstance(v, str) for v in values):
            return Column("", "nvarchar", _text_size(values, int(m.group(1)) if m else None))
    elif base in ("float", "real", "double", "decimal", "numeric", "money"):
        if all(v is None or isinstance(v, (int, float)) for v in values):
            return Column("", "float", 8)
    return _inferred(values)


def _inferred(values):
    present = [v for v in values if v is not None]
    if all(isinstance(v, int) for v in present):
        return Column("", "int", 4 if _fits_int(present, 4) else 8)
    if all(isinstance(v, (int, float)) for v in present):
        return Column("", "float", 8)
    if all(isinstance(v, bytes) for v in present):
        longest = max(len(v) for v in present)
        return Column("", "varbinary", None if longest > 8000 else max(longest, 1))
    return Column("", "nvarchar", _text_size([str(v) if isinstance(v, (int, float)) else v
                                              for v in present], None))


def cell(col, v):
    """A value as the column's type carries it."""
    if v is None:
        return None
    if col.kind == "nvarchar" and not isinstance(v, str):
        if isinstance(v, bytes):
            return v.decode("utf-8", errors="replace")
        return str(v)
    return v
