"""A thin ctypes client over unixODBC (libodbc.so.2) for driving the FreeTDS driver from the
peer's tests the way the program drives it: wide-character calls, SQLPrepare/SQLBindParameter/
SQLExecute and SQLExecDirect, 64-bit integer and wide-text parameters.

SQLWCHAR is 16 bits in unixODBC, so text crosses this boundary as UTF-16 in c_uint16 arrays.
"""

import ctypes

SQL_HANDLE_ENV, SQL_HANDLE_DBC, SQL_HANDLE_STMT = 1, 2, 3
SQL_SUCCESS, SQL_SUCCESS_WITH_INFO, SQL_NO_DATA, SQL_ERROR = 0, 1, 100, -1
SQL_NTS = -3
SQL_NULL_DATA = -1
SQL_ATTR_ODBC_VERSION = 200
SQL_ATTR_LOGIN_TIMEOUT = 103
SQL_OV_ODBC3 = 3
SQL_DRIVER_NOPROMPT = 0
SQL_CLOSE, SQL_DROP, SQL_UNBIND, SQL_RESET_PARAMS = 0, 1, 2, 3
SQL_PARAM_INPUT = 1
SQL_C_CHAR, SQL_C_WCHAR, SQL_C_SBIGINT, SQL_C_SLONG = 1, -8, -25, -16
SQL_VARCHAR, SQL_WVARCHAR, SQL_BIGINT, SQL_INTEGER = 12, -9, -5, 4

_lib = None


def lib():
    global _lib
    if _lib is None:
        _lib = ctypes.CDLL("libodbc.so.2")
        H = ctypes.c_void_p
        P = ctypes.POINTER
        sig = {
            "SQLAllocHandle": [ctypes.c_short, H, P(H)],
            "SQLFreeHandle": [ctypes.c_short, H],
            "SQLSetEnvAttr": [H, ctypes.c_int, H, ctypes.c_int],
            "SQLSetConnectAttrW": [H, ctypes.c_int, H, ctypes.c_int],
            "SQLDriverConnectW": [H, H, H, ctypes.c_short, H, ctypes.c_short,
                                  P(ctypes.c_short), ctypes.c_ushort],
            "SQLDisconnect": [H],
            "SQLExecDirectW": [H, H, ctypes.c_int],
            "SQLPrepareW": [H, H, ctypes.c_int],
            "SQLExecute": [H],
            "SQLBindParameter": [H, ctypes.c_ushort, ctypes.c_short, ctypes.c_short,
                                 ctypes.c_short, ctypes.c_size_t, ctypes.c_short, H,
                                 ctypes.c_ssize_t, P(ctypes.c_ssize_t)],
            "SQLNumResultCols": [H, P(ctypes.c_short)],
            "SQLDescribeColW": [H, ctypes.c_ushort, H, ctypes.c_short, P(ctypes.c_short),
                                P(ctypes.c_short), P(ctypes.c_size_t), P(ctypes.c_short),
                                P(ctypes.c_short)],
            "SQLFetch": [H],
            "SQLGetData": [H, ctypes.c_ushort, ctypes.c_short, H, ctypes.c_ssize_t,
                           P(ctypes.c_ssize_t)],
            "SQLMoreResults": [H],
            "SQLRowCount": [H, P(ctypes.c_ssize_t)],
            "SQLFreeStmt": [H, ctypes.c_ushort],
            "SQLCloseCursor": [H],
            "SQLCancel": [H],
            "SQLGetDiagRecW": [ctypes.c_short, H, ctypes.c_short, H, P(ctypes.c_int), H,
                               ctypes.c_short, P(ctypes.c_short)],
        }
        for name, args in sig.items():
            f = getattr(_lib, name)
            f.argtypes = args
            f.restype = ctypes.c_short
    return _lib


def wide(text):
    data = text.encode("utf-16-le")
    buf = (ctypes.c_uint16 * (len(data) // 2 + 1))()
    ctypes.memmove(buf, data, len(data))
    return buf


def unwide(buf, chars):
    return bytes(memoryview(buf).cast("B")[:2 * chars]).decode("utf-16-le")


class OdbcError(Exception):
    """A call that returned SQL_ERROR, with the diagnostic records (sqlstate, native, text)."""

    def __init__(self, call, rc, records):
        self.call = call
        self.rc = rc
        self.records = records
        super().__init__("%s returned %d: %s" % (call, rc, "; ".join(
            "[%s] (%d) %s" % r for r in records)))

    @property
    def natives(self):
        return [r[1] for r in self.records]

    @property
    def states(self):
        return [r[0] for r in self.records]

    @property
    def texts(self):
        return [r[2] for r in self.records]


def diagnostics(handle_type, handle):
    out = []
    state = (ctypes.c_uint16 * 6)()
    text = (ctypes.c_uint16 * 1024)()
    native = ctypes.c_int()
    length = ctypes.c_short()
    rec = 1
    while lib().SQLGetDiagRecW(handle_type, handle, rec, state, ctypes.byref(native), text,
                               1024, ctypes.byref(length)) in (SQL_SUCCESS,
                                                               SQL_SUCCESS_WITH_INFO):
        out.append((unwide(state, 5), native.value, unwide(text, min(length.value, 1023))))
        rec += 1
    return out


def check(rc, call, handle_type, handle):
    if rc in (SQL_SUCCESS, SQL_SUCCESS_WITH_INFO, SQL_NO_DATA):
        return rc
    raise OdbcError(call, rc, diagnostics(handle_type, handle))


class Environment:
    def __init__(self):
        self.handle = ctypes.c_void_p()
        check(lib().SQLAllocHandle(SQL_HANDLE_ENV, None, ctypes.byref(self.handle)),
              "SQLAllocHandle", SQL_HANDLE_ENV, None)
        check(lib().SQLSetEnvAttr(self.handle, SQL_ATTR_ODBC_VERSION, ctypes.c_void_p(
            SQL_OV_ODBC3), 0), "SQLSetEnvAttr", SQL_HANDLE_ENV, self.handle)

    def close(self):
        if self.handle:
            lib().SQLFreeHandle(SQL_HANDLE_ENV, self.handle)
            self.handle = ctypes.c_void_p()


class Connection:
    def __init__(self, env, connection_string, login_timeout=5):
        self.handle = ctypes.c_void_p()
        check(lib().SQLAllocHandle(SQL_HANDLE_DBC, env.handle, ctypes.byref(self.handle)),
              "SQLAllocHandle", SQL_HANDLE_ENV, env.handle)
        lib().SQLSetConnectAttrW(self.handle, SQL_ATTR_LOGIN_TIMEOUT,
                                 ctypes.c_void_p(login_timeout), 0)
        out = (ctypes.c_uint16 * 1024)()
        out_len = ctypes.c_short()
        rc = lib().SQLDriverConnectW(self.handle, None, wide(connection_string), SQL_NTS, out,
                                     1024, ctypes.byref(out_len), SQL_DRIVER_NOPROMPT)
        self.connect_info = diagnostics(SQL_HANDLE_DBC, self.handle)
        if rc not in (SQL_SUCCESS, SQL_SUCCESS_WITH_INFO):
            records = self.connect_info
            lib().SQLFreeHandle(SQL_HANDLE_DBC, self.handle)
            self.handle = ctypes.c_void_p()
            raise OdbcError("SQLDriverConnectW", rc, records)
        self.connect_rc = rc

    def statement(self):
        return Statement(self)

    def close(self):
        if self.handle:
            lib().SQLDisconnect(self.handle)
            lib().SQLFreeHandle(SQL_HANDLE_DBC, self.handle)
            self.handle = ctypes.c_void_p()


class Statement:
    def __init__(self, conn):
        self.handle = ctypes.c_void_p()
        check(lib().SQLAllocHandle(SQL_HANDLE_STMT, conn.handle, ctypes.byref(self.handle)),
              "SQLAllocHandle", SQL_HANDLE_DBC, conn.handle)
        self._keep = []

    def _check(self, rc, call):
        return check(rc, call, SQL_HANDLE_STMT, self.handle)

    def prepare(self, sql):
        self._check(lib().SQLPrepareW(self.handle, wide(sql), SQL_NTS), "SQLPrepareW")

    def bind(self, params):
        """Binds each value: int -> SQL_C_SBIGINT/SQL_BIGINT, str -> SQL_C_WCHAR/SQL_WVARCHAR,
        bytes -> SQL_C_CHAR/SQL_VARCHAR, None -> NULL bigint; ('int', v) -> SQL_C_SLONG/
        SQL_INTEGER, ('char', text) -> SQL_C_CHAR text as SQL_BIGINT (what a text batch number
        bound as a number looks like)."""
        self._check(lib().SQLFreeStmt(self.handle, SQL_RESET_PARAMS), "SQLFreeStmt")
        self._keep = []
        for i, v in enumerate(params, start=1):
            ind = ctypes.c_ssize_t()
            if isinstance(v, tuple) and v[0] == "int":
                buf = ctypes.c_int32(v[1])
                args = (SQL_C_SLONG, SQL_INTEGER, 0, ctypes.byref(buf), 0)
                ind.value = 0
            elif isinstance(v, tuple) and v[0] == "char":
                raw = v[1].encode("utf-8")
                buf = ctypes.create_string_buffer(raw, len(raw) + 1)
                args = (SQL_C_CHAR, SQL_BIGINT, 19, buf, len(raw) + 1)
                ind.value = len(raw)
            elif v is None or isinstance(v, int):
                buf = ctypes.c_int64(v or 0)
                args = (SQL_C_SBIGINT, SQL_BIGINT, 19, ctypes.byref(buf), 0)
                ind.value = SQL_NULL_DATA if v is None else 0
            elif isinstance(v, str):
                buf = wide(v)
                n = len(v.encode("utf-16-le")) // 2
                args = (SQL_C_WCHAR, SQL_WVARCHAR, max(n, 1), buf, ctypes.sizeof(buf))
                ind.value = 2 * n
            else:
                buf = ctypes.create_string_buffer(bytes(v), len(v) + 1)
                args = (SQL_C_CHAR, SQL_VARCHAR, max(len(v), 1), buf, len(v) + 1)
                ind.value = len(v)
            self._keep += [buf, ind]
            c_type, sql_type, size, ptr, buflen = args
            self._check(lib().SQLBindParameter(self.handle, i, SQL_PARAM_INPUT, c_type, sql_type,
                                               size, 0, ptr, buflen, ctypes.byref(ind)),
                        "SQLBindParameter")

    def execute(self, params=()):
        """Binds params afresh and executes. FreeTDS prepares again after any new binding."""
        self.close_cursor()
        self.bind(params)
        return self._check(lib().SQLExecute(self.handle), "SQLExecute")

    def reexecute(self, params):
        """Executes again with new values written into the buffers bound before (integers
        only), leaving the bindings untouched, so FreeTDS reuses its prepared statement."""
        for i, v in enumerate(params):
            buf, ind = self._keep[2 * i], self._keep[2 * i + 1]
            if not isinstance(buf, ctypes.c_int64):
                raise TypeError("reexecute rewrites bigint parameters only")
            buf.value = v or 0
            ind.value = SQL_NULL_DATA if v is None else 0
        self.close_cursor()
        return self._check(lib().SQLExecute(self.handle), "SQLExecute")

    def execdirect(self, sql, params=()):
        self.close_cursor()
        self.bind(params)
        return self._check(lib().SQLExecDirectW(self.handle, wide(sql), SQL_NTS),
                           "SQLExecDirectW")

    def columns(self):
        """[(name, sql type, column size, nullable)] of the current result."""
        n = ctypes.c_short()
        self._check(lib().SQLNumResultCols(self.handle, ctypes.byref(n)), "SQLNumResultCols")
        out = []
        for i in range(1, n.value + 1):
            name = (ctypes.c_uint16 * 256)()
            name_len, sql_type, digits, nullable = (ctypes.c_short() for _ in range(4))
            size = ctypes.c_size_t()
            self._check(lib().SQLDescribeColW(self.handle, i, name, 256, ctypes.byref(name_len),
                                              ctypes.byref(sql_type), ctypes.byref(size),
                                              ctypes.byref(digits), ctypes.byref(nullable)),
                        "SQLDescribeColW")
            out.append((unwide(name, name_len.value), sql_type.value, size.value,
                        nullable.value))
        return out

    def fetch(self):
        """The next row as a list of texts (None for NULL), or None at the end."""
        rc = self._check(lib().SQLFetch(self.handle), "SQLFetch")
        if rc == SQL_NO_DATA:
            return None
        n = ctypes.c_short()
        self._check(lib().SQLNumResultCols(self.handle, ctypes.byref(n)), "SQLNumResultCols")
        return [self.get_text(i) for i in range(1, n.value + 1)]

    def get_text(self, col):
        parts = []
        buf = (ctypes.c_uint16 * 2048)()
        ind = ctypes.c_ssize_t()
        while True:
            rc = self._check(lib().SQLGetData(self.handle, col, SQL_C_WCHAR, buf,
                                              ctypes.sizeof(buf), ctypes.byref(ind)),
                             "SQLGetData")
            if rc == SQL_NO_DATA:
                break
            if ind.value == SQL_NULL_DATA:
                return None
            if rc == SQL_SUCCESS_WITH_INFO:
                parts.append(unwide(buf, len(buf) - 1))
                continue
            parts.append(unwide(buf, ind.value // 2))
            break
        return "".join(parts)

    def fetchall(self):
        rows = []
        while True:
            r = self.fetch()
            if r is None:
                return rows
            rows.append(r)

    def rowcount(self):
        n = ctypes.c_ssize_t()
        self._check(lib().SQLRowCount(self.handle, ctypes.byref(n)), "SQLRowCount")
        return n.value

    def more_results(self):
        return self._check(lib().SQLMoreResults(self.handle), "SQLMoreResults") != SQL_NO_DATA

    def close_cursor(self):
        """SQLFreeStmt(SQL_CLOSE): discards what is left of the last execution, which after an
        error includes the rest of the server's answer (FreeTDS says 24000 otherwise)."""
        self._check(lib().SQLFreeStmt(self.handle, SQL_CLOSE), "SQLFreeStmt")

    def close(self):
        if self.handle:
            lib().SQLFreeHandle(SQL_HANDLE_STMT, self.handle)
            self.handle = ctypes.c_void_p()


def connection_string(port, user, password, database="PRODUCCIONNORVELO", host="127.0.0.1"):
    def brace(v):
        # FreeTDS ends a braced value at the first "};" and knows no "}}" escape.
        if "};" in v:
            raise ValueError("a connection-string value cannot hold '};' for FreeTDS")
        return "{%s}" % v
    return ("DRIVER={FreeTDS};SERVER=%s;PORT=%d;UID=%s;PWD=%s;DATABASE=%s;TDS_Version=7.4;"
            "ClientCharset=UTF-8;Encryption=off" % (host, port, brace(user), brace(password),
                                                     brace(database)))
