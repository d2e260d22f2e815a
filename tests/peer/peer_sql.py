"""The T-SQL subset the peer understands, turned into SQLite statements.

A batch is cut into statements (T-SQL needs no separators), and each statement is either a
session statement the peer answers itself (SET, USE, transaction statements) or a query that is
rewritten for SQLite:
  - `[PRODUCCIONNORVELO].[dbo].` / `PRODUCCIONNORVELO.dbo.` / `dbo.` prefixes are removed; a
    three-part name in any other database, or a one-part table name while the session is in
    another database, is SQL Server's error 208;
  - `[x]` becomes "x", N'..' becomes '..', @name becomes the SQLite parameter :name, @@spid and
    friends become literals, TOP n becomes LIMIT n (a subquery's at the end of the subquery),
    table hints WITH (...) are dropped;
  - where a text column (or text value) meets an integer value in a comparison, the text side is
    wrapped in tds_int(), which converts it as SQL Server does and fails with 245/248 for a text
    that is not a whole number (data type precedence: the integer wins);
  - CAST(x AS int-type) becomes tds_int() too, so overflow gives 8115.
"""

import re

PROD_DB = "PRODUCCIONNORVELO"
KNOWN_DATABASES = ("PRODUCCIONNORVELO", "master")


class TdsError(Exception):
    """An error as SQL Server reports it: number, state, class (severity) and message."""

    def __init__(self, number, severity, message, state=1):
        super().__init__(message)
        self.number = number
        self.severity = severity
        self.message = message
        self.state = state


def invalid_object(name):
    return TdsError(208, 16, "Invalid object name '%s'." % name)


def syntax_error(near):
    return TdsError(102, 15, "Incorrect syntax near '%s'." % near)


class Tok:
    __slots__ = ("kind", "text", "value")

    def __init__(self, kind, text, value=None):
        self.kind = kind
        self.text = text
        self.value = text if value is None else value

    @property
    def upper(self):
        return self.value.upper() if self.kind == "id" else None

    def is_op(self, *ops):
        return self.kind == "op" and self.text in ops

    def __repr__(self):
        return "Tok(%s,%r)" % (self.kind, self.text)


_TOKEN = re.compile(r"""
  (?P<ws>\s+)
| (?P<comment>--[^\n]*|/\*.*?\*/)
| (?P<nstr>[Nn]'(?:[^']|'')*')
| (?P<str>'(?:[^']|'')*')
| (?P<bid>\[(?:[^\]]|\]\])*\])
| (?P<qid>"(?:[^"]|"")*")
| (?P<sysvar>@@\w+)
| (?P<var>@\w+)
| (?P<hex>0[xX][0-9a-fA-F]*)
| (?P<num>(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?)
| (?P<id>[^\W\d][\w$#]*|\#[\w$#]+)
| (?P<op><>|!=|<=|>=|!<|!>|\|\||[-+*/%=<>(),.;~&|^])
| (?P<q>\?)
| (?P<bad>'|\[|")
| (?P<other>.)
""", re.S | re.X | re.U)


def tokenize(text):
    """Tokens without whitespace and comments. An unclosed string gives SQL Server's 105."""
    out = []
    pos = 0
    while pos < len(text):
        m = _TOKEN.match(text, pos)
        kind = m.lastgroup
        s = m.group()
        if kind == "bad":
            if s == "'":
                raise TdsError(105, 15, "Unclosed quotation mark after the character string '%s'."
                               % text[pos + 1:])
            raise syntax_error(text[pos:pos + 10])
        if kind == "nstr":
            out.append(Tok("str", s, s[2:-1].replace("''", "'")))
            out[-1].text = s[1:]
        elif kind == "str":
            out.append(Tok("str", s, s[1:-1].replace("''", "'")))
        elif kind == "bid":
            out.append(Tok("qid", s, s[1:-1].replace("]]", "]")))
        elif kind == "qid":
            out.append(Tok("qid", s, s[1:-1].replace('""', '"')))
        elif kind not in ("ws", "comment"):
            out.append(Tok(kind, s))
        pos = m.end()
    return out


_STARTS = {"SELECT", "SET", "USE", "INSERT", "UPDATE", "DELETE", "BEGIN", "COMMIT", "ROLLBACK",
           "SAVE", "DECLARE", "EXEC", "EXECUTE", "PRINT", "CREATE", "DROP", "ALTER", "IF",
           "WHILE", "RETURN", "WITH", "TRUNCATE", "RAISERROR", "GRANT", "REVOKE"}


def _starts_statement(tok, nxt, cur):
    kw = tok.upper
    if kw not in _STARTS or not cur:
        return False
    first = cur[0].upper
    prev = cur[-1]
    if first in ("CREATE", "ALTER", "DROP", "GRANT", "REVOKE"):
        return False
    if kw == "WITH" and nxt is not None and nxt.is_op("("):
        return False                                    # table hint
    if kw == "SELECT" and prev.upper in ("UNION", "ALL", "EXCEPT", "INTERSECT"):
        return False
    seen = {t.upper for t in cur if t.kind == "id"}
    if first == "INSERT" and kw in ("SELECT", "WITH", "EXEC", "EXECUTE") and "SELECT" not in seen:
        return False
    if first == "UPDATE" and kw == "SET" and "SET" not in seen:
        return False
    if first == "WITH" and kw in ("SELECT", "INSERT", "UPDATE", "DELETE") \
            and not seen & {"SELECT", "INSERT", "UPDATE", "DELETE"}:
        return False
    return True


def split_batch(tokens):
    """Cuts a batch into statements: at ';' and before a statement keyword at depth 0."""
    stmts = []
    cur = []
    depth = 0
    for i, t in enumerate(tokens):
        if t.is_op(";") and depth == 0:
            if cur:
                stmts.append(cur)
            cur = []
            continue
        if t.kind == "id" and depth == 0:
            nxt = tokens[i + 1] if i + 1 < len(tokens) else None
            if _starts_statement(t, nxt, cur):
                stmts.append(cur)
                cur = []
        if t.is_op("("):
            depth += 1
        elif t.is_op(")"):
            depth = max(0, depth - 1)
        cur.append(t)
    if cur:
        stmts.append(cur)
    return stmts


# ---------------------------------------------------------------------------------------------
# Types

# The backing database's collation for text columns (case-insensitive, trailing blanks ignored).
COLLATION = "tdsci"

# The server's collation family (control command `collation`): False for a SQL collation
# (SQL_Latin1_General_CP1_CI_AS), True for a Windows collation (Latin1_General_CI_AS), under
# which a LIKE set [0-9] also holds the characters the collation sorts among the digits
# (SUPERSCRIPT_DIGITS) and a text compare takes a superscript digit for its digit.
WINDOWS = False
SUPERSCRIPT_DIGITS = "\u00b9\u00b2\u00b3\u00bc\u00bd\u00be"  # 1 2 3 1/4 1/2 3/4

INT_RANGES = {"tinyint": (0, 255), "smallint": (-2 ** 15, 2 ** 15 - 1),
              "int": (-2 ** 31, 2 ** 31 - 1), "bigint": (-2 ** 63, 2 ** 63 - 1)}


def base_type(type_name):
    """'nvarchar(4000)' -> 'nvarchar'; 'INTEGER' -> 'int'; 'varchar(20) NOT NULL' -> 'varchar'."""
    t = (type_name or "").strip().lower()
    t = re.split(r"[\s(]", t, maxsplit=1)[0] if t else ""
    if t in ("integer", "int4"):
        return "int"
    if t == "int8":
        return "bigint"
    return t


def family(type_name):
    t = base_type(type_name)
    if t in INT_RANGES:
        return "int"
    if t in ("varchar", "nvarchar", "char", "nchar", "text", "ntext", "clob", "character",
             "varying", "sysname"):
        return "text"
    if t == "bit":
        return "bit"
    if any(k in t for k in ("char", "text", "clob")):
        return "text"
    if "int" in t:
        return "int"
    return None


def parse_param_definitions(text):
    """'@P1 bigint,@P2 nvarchar(4000) output' -> [('P1', 'bigint'), ('P2', 'nvarchar(4000)')]."""
    out = []
    if not text:
        return out
    depth = 0
    part = ""
    parts = []
    for ch in text:
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(part)
            part = ""
        else:
            part += ch
    parts.append(part)
    for p in parts:
        p = p.strip()
        if not p:
            continue
        m = re.match(r"@(\w+)\s+(.*?)(\s+(out|output))?\s*$", p, re.I | re.S)
        if not m:
            raise syntax_error(p)
        out.append((m.group(1), m.group(2).strip()))
    return out


# ---------------------------------------------------------------------------------------------
# Translation of one query statement

class Context:
    """What a translation needs to know: the session's database, the table schemas
    ({table: {column: (declared type, not null)}}), the parameters ({name lower: (sqlite name,
    type name)}), the values of @@ variables and, for the row count, the column that names a
    row of each table ({table: column}; "rowid" for a table that has none given)."""

    def __init__(self, database, schema, params, sysvars, row_keys=None):
        self.database = database
        self.schema = schema
        self.params = params
        self.sysvars = sysvars
        self.row_keys = row_keys or {}


class Translation:
    def __init__(self, sql, tables, display_names, kind, aliases=None):
        self.sql = sql
        self.tables = tables                  # referenced table names, lower case
        self.display_names = display_names    # lower table name -> name as written
        self.aliases = aliases or {}          # lower alias -> the table's name
        self.kind = kind                      # first keyword, upper case
        self.counted = False                  # counts the rows its WHERE looks at
        self.plain = self                     # the same statement without the count


_TABLE_KEYWORDS = {"FROM", "JOIN", "INTO", "UPDATE", "TABLE"}
_CLAUSE_END = {"WHERE", "GROUP", "ORDER", "HAVING", "UNION", "EXCEPT", "INTERSECT", "ON",
               "SET", "VALUES", "SELECT", "LIMIT", "OPTION"}
_FUNCTIONS = {"ISNULL": "ifnull", "LEN": "tds_len", "GETDATE": "tds_getdate",
              "SUBSTRING": "substr", "DATALENGTH": "tds_datalength",
              "OBJECT_ID": "tds_object_id"}
# The catalog views answered, as sys.<name> of the production database.
SYS_VIEWS = ("indexes", "index_columns", "columns")
_ARITH = ("+", "-", "*", "/", "%", "||", "&", "|", "^", ".")
_COMPARE = ("=", "<>", "!=", "<", ">", "<=", ">=", "!<", "!>")


class _Item:
    """An output piece: SQLite text plus what the comparison rewrite needs to know."""
    __slots__ = ("text", "role", "type_name", "counter", "binary")

    def __init__(self, text, role=None, type_name=None, counter=False):
        self.text = text
        self.role = role            # 'column', 'param', 'literal' or None
        self.type_name = type_name
        self.counter = counter      # part of the row count only
        self.binary = False         # a column under a binary collation (COLLATE ..._BIN)


def _quote(tok):
    return '"%s"' % tok.value.replace('"', '""') if tok.kind == "qid" else tok.text


def _is_name(tok):
    return tok is not None and tok.kind in ("id", "qid")


def _chains(tokens):
    """Groups a.b.c name chains (with empty parts for a..b) into ('ref', [parts]) entries."""
    out = []
    i = 0
    n = len(tokens)
    while i < n:
        t = tokens[i]
        if _is_name(t):
            parts = [t]
            j = i + 1
            while j < n and tokens[j].is_op("."):
                if j + 1 < n and _is_name(tokens[j + 1]):
                    parts.append(tokens[j + 1])
                    j += 2
                elif j + 1 < n and tokens[j + 1].is_op(".") and j + 2 < n \
                        and _is_name(tokens[j + 2]):
                    parts.append(None)
                    j += 1
                else:
                    break
            out.append(("ref", parts))
            i = j
        else:
            out.append(("tok", t))
            i += 1
    return out


def _part_name(p):
    return "" if p is None else p.value


def _values_tables(tokens, aliases):
    """`(VALUES (..), (..)) [AS] t (c1, c2)`, a table of rows in T-SQL, as SQLite takes it:
    `(SELECT column1 COLLATE <server's> AS "c1", ... FROM (VALUES ...)) AS t`. Its columns
    hold values, not column data: as in SQL Server they compare and sort under the server's
    collation, and a table column they meet with `=` decides the compare (collation precedence:
    the column's is taken, wherever it is written). Their names go into `aliases`. A query
    hint at the end (`OPTION (LOOP JOIN)`) only steers SQL Server's plan and is dropped."""
    out = []
    i = 0
    n = len(tokens)
    depth = 0
    while i < n:
        t = tokens[i]
        if t.upper == "OPTION" and depth == 0 and i + 1 < n and tokens[i + 1].is_op("("):
            i = _skip_token_parens(tokens, i + 1)
            continue
        if t.is_op("(") and i + 1 < n and tokens[i + 1].upper == "VALUES":
            end = _skip_token_parens(tokens, i)
            j = end
            if j < n and tokens[j].upper == "AS":
                j += 1
            if j + 1 < n and _is_name(tokens[j]) and tokens[j + 1].is_op("("):
                alias = tokens[j]
                close = _skip_token_parens(tokens, j + 1)
                names = [c for c in tokens[j + 2:close - 1] if not c.is_op(",")]
                if not names or any(not _is_name(c) for c in names):
                    raise syntax_error(tokens[j + 1].text)
                select = ", ".join('column%d COLLATE %s AS "%s"' % (
                    k + 1, COLLATION, c.value.replace('"', '""')) for k, c in enumerate(names))
                out.append(Tok("op", "("))
                out.append(Tok("raw", "SELECT " + select + " FROM"))
                out.extend(_values_tables(tokens[i:end], aliases))
                out.append(Tok("op", ")"))
                out.append(Tok("id", "AS"))
                out.append(alias)
                aliases.add(alias.value.lower())
                i = close
                # An inner join reads the values first and seeks the table for each of them,
                # as SQL Server's nested loops over a table of constants do; SQLite keeps that
                # order for a CROSS JOIN.
                if i < n and tokens[i].upper == "INNER" and i + 1 < n \
                        and tokens[i + 1].upper == "JOIN":
                    i += 1
                if i < n and tokens[i].upper == "JOIN":
                    out.append(Tok("id", "CROSS"))
                continue
        if t.is_op("("):
            depth += 1
        elif t.is_op(")"):
            depth -= 1
        out.append(t)
        i += 1
    return out


def _skip_token_parens(tokens, i):
    """tokens[i] is '('; the index after its matching ')'."""
    depth = 0
    for k in range(i, len(tokens)):
        if tokens[k].is_op("("):
            depth += 1
        elif tokens[k].is_op(")"):
            depth -= 1
            if depth == 0:
                return k + 1
    raise syntax_error("(")


def translate(tokens, ctx):
    kind = tokens[0].upper or ""
    values_aliases = set()
    tokens = _values_tables(tokens, values_aliases)
    entries = _chains(tokens)
    tables = []
    display = {}
    aliases = {}     # lower alias -> table name, for the tables given one
    qualifiers = []  # the name each table reference goes by in the statement
    items = []
    depth = 0
    from_depths = set()
    limit = None
    inner_limits = {}  # depth of a subquery -> its TOP

    def table_position(k):
        if k == 0:
            return False
        kind_prev, prev = entries[k - 1]
        if kind_prev == "ref" and len(prev) == 1 and prev[0].kind == "id":
            up = prev[0].value.upper()
            if up in _TABLE_KEYWORDS:
                return True
            if up == "DELETE":
                return True
        if kind_prev == "tok" and prev.is_op(",") and depth in from_depths:
            return True
        return False

    k = 0
    while k < len(entries):
        kind_e, e = entries[k]
        if kind_e == "tok":
            t = e
            if t.is_op("("):
                depth += 1
            elif t.is_op(")"):
                from_depths.discard(depth)
                if depth in inner_limits:  # TOP of a subquery: its own LIMIT
                    items.append(_Item("LIMIT " + inner_limits.pop(depth)))
                depth -= 1
            if t.kind == "str":
                items.append(_Item("'%s'" % t.value.replace("'", "''"), "literal", "varchar"))
            elif t.kind == "num":
                if re.fullmatch(r"\d+", t.text):
                    v = int(t.text)
                    items.append(_Item(t.text, "literal",
                                       "int" if v <= 2 ** 31 - 1 else "bigint"))
                else:
                    items.append(_Item(t.text, "literal", "numeric"))
            elif t.kind == "hex":
                digits = t.text[2:]
                items.append(_Item("X'%s'" % (digits if len(digits) % 2 == 0 else "0" + digits)))
            elif t.kind == "var":
                name = t.text[1:]
                p = ctx.params.get(name.lower())
                if p is None:
                    raise TdsError(137, 15, 'Must declare the scalar variable "%s".' % t.text, 2)
                items.append(_Item(":" + p[0], "param", p[1]))
            elif t.kind == "sysvar":
                key = t.text[2:].upper()
                if key not in ctx.sysvars:
                    raise TdsError(137, 15, 'Must declare the scalar variable "%s".' % t.text, 2)
                v = ctx.sysvars[key]
                if v is None:
                    items.append(_Item("NULL", "literal", "int"))
                elif isinstance(v, int):
                    items.append(_Item(str(v), "literal", "int"))
                else:
                    items.append(_Item("'%s'" % str(v).replace("'", "''"), "literal", "nvarchar"))
            elif t.kind == "q":
                raise syntax_error("?")
            elif t.is_op("!<"):
                items.append(_Item(">="))
            elif t.is_op("!>"):
                items.append(_Item("<="))
            else:
                items.append(_Item(t.text))
            k += 1
            continue

        parts = e
        head = parts[0]
        up = head.value.upper() if head.kind == "id" and len(parts) == 1 else None
        if up == "FROM":
            from_depths.add(depth)
        elif up in _CLAUSE_END:
            from_depths.discard(depth)
        if up == "TOP" and items and items[-1].text.upper() in ("SELECT", "DISTINCT", "ALL"):
            k, limit_text = _take_top(entries, k + 1)
            if depth == 0:
                limit = limit_text
            else:
                inner_limits[depth] = limit_text
            continue
        if up == "WITH" and k + 1 < len(entries) and entries[k + 1][0] == "tok" \
                and entries[k + 1][1].is_op("(") and kind != "WITH":
            k = _skip_parens(entries, k + 1)
            continue
        if up == "CAST" and k + 1 < len(entries) and entries[k + 1][0] == "tok" \
                and entries[k + 1][1].is_op("("):
            k = _cast(entries, k, items, ctx)
            continue
        if up in _FUNCTIONS and k + 1 < len(entries) and entries[k + 1][0] == "tok" \
                and entries[k + 1][1].is_op("("):
            items.append(_Item(_FUNCTIONS[up]))
            k += 1
            continue

        # `column COLLATE name`: a binary collation (*_BIN, *_BIN2) compares code points, case
        # and all; any other name keeps the server's collation.
        if up == "COLLATE" and items and items[-1].role == "column" and k + 1 < len(entries) \
                and entries[k + 1][0] == "ref" and len(entries[k + 1][1]) == 1:
            name = entries[k + 1][1][0].value.upper()
            if name.endswith("_BIN") or name.endswith("_BIN2"):
                items[-1].text += " COLLATE BINARY"
                items[-1].binary = True
            k += 2
            continue

        if table_position(k):
            written = ".".join(_part_name(p) for p in parts)
            if len(parts) >= 4:
                raise invalid_object(written)
            # The catalog views of the production database (peer_db.py makes them).
            if len(parts) >= 2 and _part_name(parts[-2]).lower() == "sys" \
                    and parts[-1].value.lower() in SYS_VIEWS \
                    and (len(parts) == 2 or _part_name(parts[0]).upper() == PROD_DB):
                items.append(_Item("sys_" + parts[-1].value.lower()))
                k += 1
                continue
            if len(parts) == 3:
                db, schema = _part_name(parts[0]), _part_name(parts[1])
                if db.upper() != PROD_DB or schema.lower() not in ("dbo", ""):
                    raise invalid_object(written)
            elif len(parts) == 2:
                if _part_name(parts[0]).lower() != "dbo" or ctx.database.upper() != PROD_DB:
                    raise invalid_object(written)
            elif ctx.database.upper() != PROD_DB and parts[0].value.lower() in ctx.schema:
                raise invalid_object(written)
            table = parts[-1]
            tables.append(table.value.lower())
            display.setdefault(table.value.lower(), written)
            items.append(_Item(_quote(table)))
            k += 1
            alias = _alias_at(entries, k)
            if alias is not None:
                aliases[alias.value.lower()] = table.value
            qualifiers.append(_quote(alias or table))
            continue

        if len(parts) == 3 and parts[0] is not None and parts[0].value.upper() == PROD_DB:
            parts = parts[2:]
        elif len(parts) >= 3 and parts[0] is not None and parts[0].value.lower() == "dbo":
            parts = parts[1:]
        if any(p is None for p in parts):
            raise invalid_object(".".join(_part_name(p) for p in parts))
        text = ".".join(_quote(p) for p in parts)
        is_keyword = len(parts) == 1 and head.kind == "id" and up in _KEYWORDS
        items.append(_Item(text, None if is_keyword else "column", parts[-1].value))
        k += 1

    _rewrite_comparisons(items, ctx, tables)
    _column_first(items, values_aliases)
    _rewrite_like(items)
    _narrow_datalength(items, ctx, tables)
    # The rows of the statement's one table, named through the name it goes by (so that a
    # table of values beside it does not make the reference ambiguous).
    row = None
    if len(set(tables)) == 1:
        key = ctx.row_keys.get(tables[0], "rowid")
        row = "%s.%s" % (qualifiers[0], key) if len(qualifiers) == 1 else key
    counted = row is not None and kind in ("SELECT", "UPDATE", "DELETE") \
        and _count_examined(items, row)
    sql = " ".join(i.text for i in items if not i.counter)
    if limit is not None:
        sql += " LIMIT " + limit
    t = Translation(sql, tables, display, kind, aliases)
    if counted:
        t.plain, t.sql, t.counted = Translation(sql, tables, display, kind, aliases), \
            " ".join(i.text for i in items) + (" LIMIT " + limit if limit is not None else ""), \
            True
    return t


_KEYWORDS = {"SELECT", "DISTINCT", "FROM", "WHERE", "AND", "OR", "NOT", "NULL", "IS", "IN",
             "INNER", "LEFT", "RIGHT", "OUTER", "JOIN", "ON", "ORDER", "BY", "GROUP", "HAVING",
             "ASC", "DESC", "AS", "LIKE", "BETWEEN", "EXISTS", "UNION", "ALL", "CASE", "WHEN",
             "THEN", "ELSE", "END", "INSERT", "INTO", "VALUES", "UPDATE", "SET", "DELETE",
             "CREATE", "TABLE", "DROP", "TOP", "COUNT", "MAX", "MIN", "SUM", "AVG", "CAST",
             "CROSS", "FULL", "ESCAPE", "COLLATE", "WITH", "LIMIT"}


def _alias_at(entries, k):
    """The alias of a table reference whose name ends before entries[k] (`t AS a`, `t a`), or
    None."""
    if k < len(entries) and entries[k][0] == "ref" and len(entries[k][1]) == 1:
        name = entries[k][1][0]
        if name.kind == "id" and name.value.upper() == "AS":
            nxt = entries[k + 1] if k + 1 < len(entries) else None
            return nxt[1][0] if nxt and nxt[0] == "ref" and len(nxt[1]) == 1 else None
        if name.kind == "qid" or (name.value.upper() not in _KEYWORDS
                                  and name.value.upper() not in _CLAUSE_END):
            return name
    return None


def _take_top(entries, k):
    """Parses TOP n / TOP (n) [PERCENT] starting after TOP; returns (next index, n as text)."""
    kind_e, e = entries[k]
    if kind_e == "tok" and e.is_op("("):
        end = _skip_parens(entries, k)
        inner = entries[k + 1:end - 1]
        if len(inner) == 1 and inner[0][0] == "tok" and inner[0][1].kind in ("num", "var"):
            text = inner[0][1].text
            k = end
        else:
            raise syntax_error("TOP")
    elif kind_e == "tok" and e.kind == "num":
        text = e.text
        k += 1
    else:
        raise syntax_error("TOP")
    if text.startswith("@"):
        text = ":" + text[1:]
    if k < len(entries) and entries[k][0] == "ref" and entries[k][1][0].value.upper() == "PERCENT":
        raise TdsError(50000, 16, "TOP ... PERCENT is not supported by the peer.")
    return k, text


def _skip_parens(entries, k):
    """entries[k] is '('; returns the index after its matching ')'."""
    depth = 0
    while k < len(entries):
        kind_e, e = entries[k]
        if kind_e == "tok" and e.is_op("("):
            depth += 1
        elif kind_e == "tok" and e.is_op(")"):
            depth -= 1
            if depth == 0:
                return k + 1
        k += 1
    raise syntax_error("(")


def _cast(entries, k, items, ctx):
    """CAST(expr AS type): integer targets go through tds_int so that text and overflow fail as
    SQL Server fails; other targets map to the nearest SQLite affinity."""
    end = _skip_parens(entries, k + 1)
    inner = entries[k + 2:end - 1]
    as_at = None
    depth = 0
    for idx, (kind_e, e) in enumerate(inner):
        if kind_e == "tok" and e.is_op("("):
            depth += 1
        elif kind_e == "tok" and e.is_op(")"):
            depth -= 1
        elif kind_e == "ref" and depth == 0 and len(e) == 1 and e[0].kind == "id" \
                and e[0].value.upper() == "AS":
            as_at = idx
    if as_at is None:
        raise syntax_error(")")
    type_text = " ".join(
        (e.text if kind_e == "tok" else ".".join(_part_name(p) for p in e))
        for kind_e, e in inner[as_at + 1:])
    flat = []
    for kind_e, e in inner[:as_at]:
        if kind_e == "tok":
            flat.append(e)
        else:
            for i, p in enumerate(e):
                if i:
                    flat.append(Tok("op", "."))
                flat.append(p)
    sub = translate(flat, ctx) if flat else None
    expr_sql = sub.sql if sub else "NULL"
    fam = family(type_text)
    t = base_type(type_text)
    if fam == "int":
        items.append(_Item("tds_int((%s), '%s', 'varchar')" % (expr_sql, t), "literal", t))
    elif fam == "text":
        items.append(_Item("CAST((%s) AS TEXT)" % expr_sql, "literal", t))
    elif t in ("float", "real", "decimal", "numeric", "money"):
        items.append(_Item("CAST((%s) AS REAL)" % expr_sql, "literal", t))
    else:
        items.append(_Item("(%s)" % expr_sql))
    return end


def _column_type(name, ctx, tables):
    """The declared type of a column referenced by its (last) name, looked up in the statement's
    tables (all tables when it names none); None when unknown or ambiguous."""
    name = name.lower()
    found = set()
    for table in (tables or ctx.schema.keys()):
        cols = ctx.schema.get(table)
        if cols and name in cols:
            found.add(cols[name][0])
    if len(found) == 1:
        return found.pop()
    fams = {family(f) for f in found}
    if len(fams) == 1 and found:
        return sorted(found)[0]
    return None


def _operand_type(item, ctx, tables):
    if item.role == "column":
        return _column_type(item.type_name, ctx, tables)
    if item.role in ("param", "literal"):
        return item.type_name
    return None


def _rewrite_comparisons(items, ctx, tables):
    for k, op in enumerate(items):
        if op.role is not None or op.text not in _COMPARE or k == 0 or k + 1 >= len(items):
            continue
        left, right = items[k - 1], items[k + 1]
        if left.role is None or right.role is None:
            continue
        if k >= 2 and items[k - 2].role is None and items[k - 2].text in _ARITH:
            continue
        if k + 2 < len(items) and items[k + 2].role is None \
                and items[k + 2].text in _ARITH + ("(",):
            continue
        lt, rt = _operand_type(left, ctx, tables), _operand_type(right, ctx, tables)
        lf, rf = family(lt), family(rt)
        if _widened(left, lt, right, rt):
            _wrap_unicode(left)
        elif _widened(right, rt, left, lt):
            _wrap_unicode(right)
        elif lf == "text" and rf in ("int", "bit"):
            _wrap(left, lt, rt)
        elif rf == "text" and lf in ("int", "bit"):
            _wrap(right, rt, lt)


def _column_first(items, values_aliases):
    """`v.c = t.c` with v a VALUES table: SQLite takes the left operand's collation, SQL Server
    the column's, so the table column goes first."""
    def of_values(item):
        return item.text.split(".")[0].strip('"').lower() in values_aliases \
            if "." in item.text else False
    for k in range(1, len(items) - 1):
        left, op, right = items[k - 1], items[k], items[k + 1]
        if op.role is None and op.text == "=" and left.role == "column" \
                and right.role == "column" and of_values(left) and not of_values(right):
            items[k - 1], items[k + 1] = right, left


def _narrow_datalength(items, ctx, tables):
    """LEN and DATALENGTH of a text column, which SQLite then evaluates itself: LEN counts the
    characters without the trailing blanks; DATALENGTH of a varchar or char column counts one
    byte a character (code page 1252, which holds every character such a column can), not two
    as for nvarchar."""
    for k in range(len(items) - 3):
        if items[k + 1].text != "(" or items[k + 2].role != "column" or items[k + 3].text != ")":
            continue
        column_type = base_type(_column_type(items[k + 2].type_name, ctx, tables))
        if items[k].text == _FUNCTIONS["LEN"] and family(column_type) == "text":
            items[k].text = "length(rtrim"
            items[k + 3].text = ", ' '))"
        elif items[k].text == _FUNCTIONS["DATALENGTH"] and column_type in (
                "varchar", "char", "text"):
            items[k].text = "length"


def _widened(column, column_type, other, other_type):
    """A varchar column compared with an nvarchar parameter or literal: SQL Server converts the
    column to nvarchar (under SQL collations), so no index on it serves the compare."""
    return (column.role == "column" and other.role in ("param", "literal")
            and base_type(column_type) in ("varchar", "char", "text")
            and base_type(other_type) in ("nvarchar", "nchar", "ntext"))


def _wrap_unicode(item):
    # The same value under the same collation, but no longer the indexed column itself.
    item.text = "tds_unicode(%s) COLLATE %s" % (item.text, COLLATION)


def _rewrite_like(items):
    """`a LIKE p` and `a NOT LIKE p` with T-SQL patterns (%, _, [set], [^set]): as SQLite's
    GLOB when the pattern holds no letter, so that case does not matter and SQLite evaluates it
    itself; otherwise through tds_like, which compares case-insensitively."""
    k = 1
    while k + 1 < len(items):
        op = items[k]
        if op.role is not None or op.text.upper() != "LIKE" or items[k - 1].role is None:
            k += 1
            continue
        negate = k >= 2 and items[k - 1].role is None
        left_at = k - 2 if negate else k - 1
        if negate and (items[k - 1].text.upper() != "NOT" or left_at < 0
                       or items[left_at].role is None):
            k += 1
            continue
        left, pattern = items[left_at], items[k + 1]
        glob = None
        if pattern.role == "literal" and pattern.text.startswith("'"):
            glob = like_to_glob(pattern.text[1:-1].replace("''", "'"), left.binary)
        if glob is not None:
            text = "%s GLOB '%s'" % (left.text, glob.replace("'", "''"))
        else:
            text = "tds_like(%s, %s)" % (left.text, pattern.text)
        if negate:
            text = "NOT (%s)" % text
        items[left_at:k + 2] = [_Item(text)]
        k = left_at + 1


def like_pieces(pattern):
    """A T-SQL LIKE pattern as its pieces: ("any",) for %, ("one",) for _, ("set", body) for
    [body] (body may begin with ^), ("char", c) for any other character. A [ without its ]
    is an ordinary character."""
    out = []
    i = 0
    while i < len(pattern):
        c = pattern[i]
        end = pattern.find("]", i + 2) if c == "[" else -1
        if c == "%":
            out.append(("any",))
        elif c == "_":
            out.append(("one",))
        elif end > 0:
            out.append(("set", pattern[i + 1:end]))
            i = end
        else:
            out.append(("char", c))
        i += 1
    return out


def like_to_glob(pattern, binary=False):
    """The GLOB pattern that matches what the T-SQL LIKE pattern matches, or None when the
    pattern holds a letter (LIKE follows the collation's case rules, GLOB does not) or, under a
    Windows collation, a set (whose ranges follow the collation's order). Under a binary
    collation (`binary`) LIKE compares code points as GLOB does, whatever the pattern."""
    if not binary and any(c.isalpha() for c in pattern):
        return None
    if not binary and WINDOWS and any(p[0] == "set" for p in like_pieces(pattern)):
        return None
    glob = {"any": lambda p: "*", "one": lambda p: "?", "set": lambda p: "[" + p[1] + "]",
            "char": lambda p: "[" + p[1] + "]" if p[1] in "*?[]" else p[1]}
    return "".join(glob[p[0]](p) for p in like_pieces(pattern))


def _count_examined(items, row):
    """Makes the WHERE clause of a one-table statement count the rows it looks at
    (tds_examine of `row`, the reference that names the table's row), first among its terms, so
    that the count is of the rows the table access visits: all of them for a scan, those the
    index gives for a seek (for each row of a table of values it is joined to)."""
    depth = 0
    where = None
    for k, it in enumerate(items):
        if it.text == "(":
            depth += 1
        elif it.text == ")":
            depth -= 1
        elif depth == 0 and it.role is None and it.text.upper() == "WHERE":
            where = k
            break
    if where is None:
        return False
    end = len(items)
    depth = 0
    for k in range(where + 1, len(items)):
        t = items[k].text
        if t == "(":
            depth += 1
        elif t == ")":
            depth -= 1
        elif depth == 0 and items[k].role is None and t.upper() in (
                "GROUP", "ORDER", "HAVING", "UNION", "EXCEPT", "INTERSECT", "LIMIT"):
            end = k
            break
    items.insert(end, _Item(")", counter=True))
    items.insert(where + 1, _Item("tds_examine(%s) AND (" % row, counter=True))
    return True


def _wrap(item, text_type, int_type):
    target = base_type(int_type) if family(int_type) == "int" else "int"
    item.text = "tds_int(%s, '%s', '%s')" % (item.text, target, base_type(text_type) or "varchar")


# ---------------------------------------------------------------------------------------------
# CREATE TABLE for the backing database

def add_collation(sql, collation):
    """Adds COLLATE <collation> to each text column of a CREATE TABLE that names none, so that
    comparisons, DISTINCT and ORDER BY on it follow the server's case-insensitive collation."""
    m = re.match(r"\s*CREATE\s+(TEMP\s+|TEMPORARY\s+)?TABLE\b", sql, re.I)
    if not m or re.search(r"\)\s*AS\s+SELECT\b", sql, re.I):
        return sql
    start = sql.find("(")
    if start < 0:
        return sql
    depth = 0
    pieces = []
    begin = start + 1
    i = start
    in_str = None
    while i < len(sql):
        ch = sql[i]
        if in_str:
            if ch == in_str:
                in_str = None
        elif ch in "'\"[`":
            in_str = "]" if ch == "[" else ch
        elif ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
            if depth == 0:
                pieces.append((begin, i))
                break
        elif ch == "," and depth == 1:
            pieces.append((begin, i))
            begin = i + 1
        i += 1
    else:
        return sql
    out = sql
    for b, e in reversed(pieces):
        col = sql[b:e]
        words = col.split()
        if len(words) < 2:
            continue
        if words[0].upper() in ("CONSTRAINT", "PRIMARY", "UNIQUE", "CHECK", "FOREIGN"):
            continue
        if "COLLATE" in col.upper():
            continue
        decl = re.split(r"\b(NOT|NULL|PRIMARY|UNIQUE|CHECK|DEFAULT|REFERENCES|CONSTRAINT)\b",
                        " ".join(words[1:]), maxsplit=1, flags=re.I)[0]
        if family(decl) != "text":
            continue
        out = out[:e] + " COLLATE " + collation + out[e:]
    return out


def split_script(text):
    """Cuts an SQLite script into statements at ';' outside strings, identifiers and comments."""
    stmts = []
    cur = []
    for m in _TOKEN.finditer(text):
        s = m.group()
        if m.lastgroup == "comment":
            continue
        if s == ";":
            stmt = "".join(cur).strip()
            if stmt:
                stmts.append(stmt)
            cur = []
        else:
            cur.append(s)
    stmt = "".join(cur).strip()
    if stmt:
        stmts.append(stmt)
    return stmts
