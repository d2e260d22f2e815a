#!/usr/bin/env python3
"""A SQL Server stand-in for the tests: a TDS 7.4 server over an in-memory SQLite database,
reached by the real FreeTDS ODBC driver and tsql.

  tds_peer.py --host 127.0.0.1 --port 0 --port-file PATH --user USER --password PASS
              --fixture tests/fixtures/production.sql --statement-log PATH --control PATH
              [--pid-file PATH] [--server-name NAME]

Each client connection has its own thread; the database is shared and used under one lock.
The control socket takes one command per line and answers each with one line ("ok" or
"error: ..."); see README.md for the commands and the statement-log format.
"""

import argparse
import json
import os
import selectors
import signal
import socket
import struct
import sys
import threading
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import peer_db  # noqa: E402
import peer_sql  # noqa: E402
import peer_tls  # noqa: E402
import peer_wire as w  # noqa: E402
from peer_sql import TdsError  # noqa: E402

PROC_IDS = {1: "sp_cursor", 2: "sp_cursoropen", 3: "sp_cursorprepare", 4: "sp_cursorexecute",
            5: "sp_cursorprepexec", 6: "sp_cursorunprepare", 7: "sp_cursorfetch",
            8: "sp_cursoroption", 9: "sp_cursorclose", 10: "sp_executesql", 11: "sp_prepare",
            12: "sp_execute", 13: "sp_prepexec", 14: "sp_prepexecrpc", 15: "sp_unprepare"}
SUPPORTED_PROCS = ("sp_executesql", "sp_prepare", "sp_execute", "sp_prepexec", "sp_unprepare")
# SQL Server takes at most this many parameters in one RPC request (error 8003 beyond).
MAX_RPC_PARAMS = 2100
VERSION_TEXT = ("Microsoft SQL Server 2022 (RTM) - 16.0.1000.6 (X64)\n"
                "\tTDS stand-in for tests on SQLite")
COMPILE_ERRORS = {102, 105, 137, 195, 207, 208, 209, 214, 2812, 8144, 8178}
SESSION_NO_OPS = {"BEGIN", "COMMIT", "ROLLBACK", "SAVE", "IF", "PRINT", "WHILE", "RETURN",
                  "GRANT", "REVOKE", "RAISERROR"}


def json_value(v):
    if isinstance(v, bytes):
        return "0x" + v.hex()
    return v


class StatementLog:
    """One JSON object per line; each line is written whole before the response leaves, so a
    test that has its answer can already read the line."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        open(path, "a").close()

    def write(self, entry):
        line = json.dumps(entry, ensure_ascii=False, default=str) + "\n"
        with self.lock, open(self.path, "a", encoding="utf-8") as f:
            f.write(line)

    def clear(self):
        with self.lock, open(self.path, "w"):
            pass


class StatementResult:
    """Tokens of one statement up to (not including) its DONE, with the DONE's contents."""

    def __init__(self, tokens=b"", status=0, curcmd=w.CMD_OTHER, count=0, error=None, rows=0):
        self.tokens = tokens
        self.status = status
        self.curcmd = curcmd
        self.count = count
        self.error = error
        self.rows = rows
        self.access = []
        self.examined = None

    def costed(self, outcome):
        """Takes the table accesses and the rows examined of the statement's outcome."""
        self.access = outcome.access
        self.examined = outcome.examined
        return self

    def cost_fields(self):
        """The statement log's cost fields: each table access as "seek table (index)" or
        "scan table", and the rows the accesses looked at (null when not counted)."""
        return {"access": ["%s %s%s" % (a["op"], a["table"],
                                        " (%s)" % a["index"] if a["index"] else "")
                           for a in self.access],
                "examined": self.examined}


class Session:
    """One client connection: its socket, login and session state."""

    def __init__(self, peer, sock, number):
        self.peer = peer
        self.sock = sock
        self.number = number
        self.spid = 50 + number
        self.packet_size = 4096
        self.tds_version = w.TDS74
        self.tds72 = True
        self.user = ""
        self.app = ""
        self.host = ""
        self.database = "master"
        self.login_database = "master"
        self.nocount = False
        self.textsize = 2147483647
        self.transaction = None
        self.prepared = {}
        self.next_handle = 1
        self.last_rowcount = 0
        self.last_error = 0

    # -- plumbing ------------------------------------------------------------------------------

    def send(self, payload):
        self.sock.sendall(w.frame(w.PKT_REPLY, payload, self.packet_size, self.spid))

    def log(self, kind, **fields):
        entry = {"conn": self.number, "kind": kind}
        entry.update(fields)
        self.peer.log.write(entry)

    def msg(self, token, number, state, severity, text, proc=""):
        return w.message(token, number, state, severity, text, self.peer.server_name, proc, 1,
                         self.tds72)

    def error_token(self, e, proc=""):
        return self.msg(w.TOK_ERROR, e.number, e.state, e.severity, e.message, proc)

    def done(self, token, status, curcmd=w.CMD_OTHER, count=0):
        if self.transaction is not None:
            status |= w.DONE_INXACT
        return w.done(token, status, curcmd, count, self.tds72)

    def function_value(self, name):
        return {"db_name": self.database, "suser_sname": self.user, "user_name": "dbo",
                "schema_name": "dbo", "host_name": self.host, "app_name": self.app}[name]

    def sysvars(self):
        return {"SPID": self.spid, "VERSION": VERSION_TEXT, "SERVERNAME": self.peer.server_name,
                "TRANCOUNT": 1 if self.transaction is not None else 0,
                "ROWCOUNT": self.last_rowcount, "ERROR": self.last_error, "IDENTITY": None,
                "LANGUAGE": "us_english", "MAX_PRECISION": 38, "TEXTSIZE": self.textsize,
                "OPTIONS": 0, "LOCK_TIMEOUT": -1, "SERVICENAME": "MSSQLSERVER",
                "MICROSOFTVERSION": 0x100003E8, "NESTLEVEL": 0, "DATEFIRST": 7}

    # -- connection life -----------------------------------------------------------------------

    def run(self):
        try:
            if self.login():
                self.serve()
        except (OSError, w.ProtocolError) as e:
            if not isinstance(e, OSError):
                self.log("protocol-error", error=str(e))
        except Exception:
            traceback.print_exc()
        finally:
            try:
                self.sock.close()
            except OSError:
                pass
            self.peer.forget(self)

    def login(self):
        m = w.read_message(self.sock)
        if m is None:
            return False
        ptype, _status, payload, _n = m
        encryption = peer_tls.NONE
        if ptype == w.PKT_PRELOGIN:
            options = w.parse_prelogin(payload)
            client = (options.get(0x01) or bytes([peer_tls.ENCRYPT_NOT_SUP]))[0]
            reply, encryption = peer_tls.answer(client, self.peer.tls_context is not None
                                                and self.peer.offer_tls)
            self.send(w.prelogin_reply(encryption=reply))
            raw = self.sock
            if encryption != peer_tls.NONE:
                tls = peer_tls.handshake(raw, self.peer.tls_context, self.spid)
                if tls is None:
                    return False
                self.sock = tls
            m = w.read_message(self.sock)
            if m is None:
                return False
            ptype, _status, payload, _n = m
            if encryption == peer_tls.LOGIN_ONLY:
                self.sock = raw  # only the login packet was encrypted
        if ptype != w.PKT_LOGIN7:
            raise w.ProtocolError("expected LOGIN7, got packet type 0x%02X" % ptype)
        info = w.parse_login7(payload)
        self.user, self.app, self.host = info["user"], info["app"], info["host"]
        client = info["version"]
        known = (w.TDS71, w.TDS72, w.TDS73A, w.TDS73B, w.TDS74)
        self.tds_version = client if client in known else w.TDS74
        self.tds72 = self.tds_version >= 0x72000000
        if info["packet_size"]:
            self.packet_size = max(512, min(32767, info["packet_size"]))
        requested = info["database"]
        entry = {"user": info["user"], "database": requested, "app": info["app"],
                 "host": info["host"], "packet_size": self.packet_size,
                 "tds_version": "%X" % self.tds_version, "encryption": encryption}

        failure = None
        if info["user"] != self.peer.user or info["password"] != self.peer.password:
            failure = [TdsError(18456, 14, "Login failed for user '%s'." % info["user"])]
        else:
            db = self.peer.find_database(requested or self.peer.default_database)
            if db is None:
                failure = [TdsError(4060, 11, 'Cannot open database "%s" requested by the login.'
                                              ' The login failed.' % requested),
                           TdsError(18456, 14, "Login failed for user '%s'." % info["user"])]
        if failure:
            self.log("login", ok=False, error=failure[0].number, **entry)
            self.send(b"".join(self.error_token(e) for e in failure)
                      + w.done(w.TOK_DONE, w.DONE_ERROR, 0, 0, self.tds72))
            return False

        self.database = self.login_database = db
        size = str(self.packet_size)
        reply = (w.envchange_text(1, db, "master")
                 + self.msg(w.TOK_INFO, 5701, 2, 0, "Changed database context to '%s'." % db)
                 + w.envchange_bytes(7, w.COLLATION, b"")
                 + w.envchange_text(2, "us_english", "")
                 + self.msg(w.TOK_INFO, 5703, 1, 0, "Changed language setting to us_english.")
                 + w.loginack(self.tds_version)
                 + w.envchange_text(4, size, size)
                 + w.done(w.TOK_DONE, w.DONE_FINAL, 0, 0, self.tds72))
        self.log("login", ok=True, error=None, **entry)
        self.send(reply)
        return True

    def serve(self):
        while True:
            m = w.read_message(self.sock)
            if m is None:
                return
            ptype, status, payload, packets = m
            if status & 0x08 or status & 0x10:
                self.reset_session()
            if ptype == w.PKT_SQL_BATCH:
                self.batch(payload, packets)
            elif ptype == w.PKT_RPC:
                self.rpc(payload, packets)
            elif ptype == w.PKT_ATTENTION:
                self.log("attention")
                self.send(w.done(w.TOK_DONE, w.DONE_ATTN, 0, 0, self.tds72))
            elif ptype == w.PKT_TRANSACTION:
                self.transaction_request(payload)
            else:
                raise w.ProtocolError("unsupported packet type 0x%02X" % ptype)

    def reset_session(self):
        self.database = self.login_database
        self.nocount = False
        self.prepared.clear()
        self.transaction = None

    # -- requests ------------------------------------------------------------------------------

    def batch(self, payload, packets):
        _desc, text = w.parse_batch(payload, self.tds72)
        results = []
        try:
            self.check_failing(text)
            statements = peer_sql.split_batch(peer_sql.tokenize(text))
        except TdsError as e:
            statements = []
            results.append(StatementResult(self.error_token(e), w.DONE_ERROR, error=e))
        for tokens in statements:
            r = self.statement(tokens, {}, [])
            results.append(r)
            if r.error is not None:
                break
        if not results:
            results.append(StatementResult())
        out = bytearray()
        for i, r in enumerate(results):
            more = w.DONE_MORE if i + 1 < len(results) else 0
            out += r.tokens + self.done(w.TOK_DONE, r.status | more, r.curcmd, r.count)
        errors = [r.error.number for r in results if r.error is not None]
        examined = [r.examined for r in results if r.examined is not None]
        self.log("batch", proc=None, sql=text, params=[], param_defs=None,
                 error=errors[0] if errors else None, rows=sum(r.rows for r in results),
                 packets=packets, access=[a for r in results for a in r.cost_fields()["access"]],
                 examined=sum(examined) if examined else None)
        self.send(bytes(out))

    def statement(self, tokens, params, values):
        """Runs one statement. params: {name lower: (sqlite name, type)}; values: {sqlite name:
        value}."""
        kw = tokens[0].upper
        try:
            if kw == "SET":
                return self.set_statement(tokens)
            if kw == "USE":
                return self.use_statement(tokens)
            if kw in SESSION_NO_OPS:
                return StatementResult()
            if kw in ("EXEC", "EXECUTE"):
                name = tokens[1].value if len(tokens) > 1 else ""
                raise TdsError(2812, 16, "Could not find stored procedure '%s'." % name, 62)
            return self.query(tokens, params, values)
        except TdsError as e:
            self.last_error = e.number
            return StatementResult(self.error_token(e), w.DONE_ERROR, error=e)

    def set_statement(self, tokens):
        words = [t.value.upper() for t in tokens[1:] if t.kind in ("id", "num")]
        if words[:1] == ["NOCOUNT"] and len(words) > 1:
            self.nocount = words[1] == "ON"
        elif words[:1] == ["TEXTSIZE"] and len(words) > 1 and words[1].isdigit():
            self.textsize = int(words[1]) or 4096
        return StatementResult()

    def use_statement(self, tokens):
        if len(tokens) != 2 or tokens[1].kind not in ("id", "qid"):
            raise peer_sql.syntax_error(tokens[-1].text)
        name = tokens[1].value
        db = self.peer.find_database(name)
        if db is None:
            raise TdsError(911, 16, "Database '%s' does not exist. Make sure that the name is "
                                    "entered correctly." % name)
        old, self.database = self.database, db
        return StatementResult(
            w.envchange_text(1, db, old)
            + self.msg(w.TOK_INFO, 5701, 1, 0, "Changed database context to '%s'." % db))

    def translate(self, tokens, params):
        ctx = peer_sql.Context(self.database, self.peer.db.schema(), params, self.sysvars(),
                               self.peer.db.row_keys())
        return peer_sql.translate(tokens, ctx)

    def query(self, tokens, params, values):
        db = self.peer.db
        with db.lock:
            translation = self.translate(tokens, params)
            outcome = db.run(translation, values, self)
            schema = db.schema()
        out = bytearray()
        rows = 0
        if outcome.description is not None:
            columns = peer_db.result_columns(outcome.description, outcome.rows, translation,
                                             schema)
            out += w.colmetadata(columns, self.tds72)
            nbc = self.tds_version >= w.TDS73A
            for r in outcome.rows:
                out += w.row(columns, [peer_db.cell(c, v) for c, v in zip(columns, r)], nbc)
            rows = len(outcome.rows)
        status = 0 if self.nocount else w.DONE_COUNT
        curcmd = {"SELECT": w.CMD_SELECT, "WITH": w.CMD_SELECT, "INSERT": w.CMD_INSERT,
                  "UPDATE": w.CMD_UPDATE, "DELETE": w.CMD_DELETE}.get(translation.kind,
                                                                      w.CMD_OTHER)
        if outcome.error is not None:
            e = outcome.error
            self.last_error = e.number
            out += self.error_token(e)
            count = rows if outcome.description is not None else 0
            return StatementResult(bytes(out), w.DONE_ERROR | (status if count else 0), curcmd,
                                   count, e, rows).costed(outcome)
        count = rows if outcome.description is not None else max(outcome.rowcount, 0)
        if curcmd == w.CMD_OTHER and outcome.description is None:
            status = 0
        self.last_rowcount = count
        self.last_error = 0
        return StatementResult(bytes(out), status, curcmd, count, None,
                               rows if outcome.description is not None else count
                               ).costed(outcome)

    # -- RPC -----------------------------------------------------------------------------------

    def rpc(self, payload, packets):
        _desc, proc, _options, params = w.parse_rpc(payload, self.tds72)
        if isinstance(proc, int):
            name = PROC_IDS.get(proc, "proc id %d" % proc)
        else:
            name = proc.strip().strip("[]").lower()
            for prefix in ("master.dbo.", "master..", "sys.", "dbo."):
                if name.startswith(prefix):
                    name = name[len(prefix):]
            name = name.replace("[", "").replace("]", "")
        entry = {"proc": name if name in SUPPORTED_PROCS else (proc if isinstance(proc, str)
                                                               else name),
                 "sql": None, "params": [], "param_defs": None, "packets": packets}
        try:
            if len(params) > MAX_RPC_PARAMS:
                raise TdsError(8003, 16, "The incoming request has too many parameters. The "
                                         "server supports a maximum of %d parameters. Reduce the "
                                         "number of parameters and resend the request."
                               % MAX_RPC_PARAMS, 1)
            out = self.dispatch_rpc(name, params, entry)
        except TdsError as e:
            self.last_error = e.number
            entry.setdefault("error", e.number)
            out = self.error_token(e) + self.done(w.TOK_DONEPROC, w.DONE_ERROR, w.CMD_PROC)
        entry.setdefault("error", None)
        entry.setdefault("rows", 0)
        self.log("rpc", **entry)
        self.send(out)

    def check_failing(self, sql):
        """A statement the control command `fail` names fails as a deadlock victim does, an
        error any statement can meet on SQL Server."""
        failing = self.peer.failing
        if failing is not None and failing in sql:
            raise TdsError(1205, 13, "Transaction (Process ID %d) was deadlocked on lock "
                                     "resources with another process and has been chosen as the "
                                     "deadlock victim. Rerun the transaction." % self.spid, 51)

    def dispatch_rpc(self, name, params, entry):
        def text_param(i, what):
            if len(params) <= i or (params[i].value is not None
                                    and not isinstance(params[i].value, str)):
                raise TdsError(214, 16, "Procedure expects parameter '%s' of type 'ntext/nchar/"
                                        "nvarchar'." % what, 2)
            return params[i].value or ""

        def handle_param(i):
            if len(params) <= i or not isinstance(params[i].value, int):
                raise TdsError(8179, 16, "Could not find prepared statement with handle %s."
                               % (params[i].value if len(params) > i else "NULL"), 4)
            return params[i].value

        if name == "sp_executesql":
            sql = text_param(0, "@statement")
            defs = text_param(1, "@params") if len(params) > 1 else ""
            entry.update(sql=sql, param_defs=defs or None)
            result = self.run_prepared(sql, defs, params[2:], entry)
            return self.proc_tail(result, [])
        if name == "sp_prepexec":
            defs = text_param(1, "@params")
            sql = text_param(2, "@stmt")
            entry.update(sql=sql, param_defs=defs or None)
            result = self.run_prepared(sql, defs, params[3:], entry)
            # A statement that did not compile leaves no prepared statement behind.
            handle = None
            if result.error is None or result.error.number not in COMPILE_ERRORS:
                handle = self.new_handle(sql, defs)
            entry["handle"] = handle
            return self.proc_tail(result, [w.returnvalue_int(0, "@handle", handle, self.tds72)]
                                  if handle is not None else [])
        if name == "sp_prepare":
            defs = text_param(1, "@params")
            sql = text_param(2, "@stmt")
            entry.update(sql=sql, param_defs=defs or None)
            meta = self.prepare_only(sql, defs)
            handle = self.new_handle(sql, defs)
            entry["handle"] = handle
            return (meta + w.returnstatus(0) + w.returnvalue_int(0, "@handle", handle, self.tds72)
                    + self.done(w.TOK_DONEPROC, 0, w.CMD_PROC))
        if name == "sp_execute":
            handle = handle_param(0)
            entry["handle"] = handle
            if handle not in self.prepared:
                raise TdsError(8179, 16, "Could not find prepared statement with handle %d."
                               % handle, 4)
            sql, defs = self.prepared[handle]
            entry.update(sql=sql, param_defs=defs or None)
            return self.proc_tail(self.run_prepared(sql, defs, params[1:], entry), [])
        if name == "sp_unprepare":
            handle = handle_param(0)
            entry["handle"] = handle
            if handle in self.prepared:
                entry.update(sql=self.prepared[handle][0], param_defs=self.prepared[handle][1])
            if self.prepared.pop(handle, None) is None:
                raise TdsError(8179, 16, "Could not find prepared statement with handle %d."
                               % handle, 4)
            return w.returnstatus(0) + self.done(w.TOK_DONEPROC, 0, w.CMD_PROC)
        raise TdsError(2812, 16, "Could not find stored procedure '%s'." % name, 62)

    def new_handle(self, sql, defs):
        handle = self.next_handle
        self.next_handle += 1
        self.prepared[handle] = (sql, defs)
        return handle

    def proc_tail(self, result, return_values):
        out = result.tokens + self.done(w.TOK_DONEINPROC, result.status | w.DONE_MORE,
                                        result.curcmd, result.count)
        if result.error is None or return_values:
            out += w.returnstatus(0)
        out += b"".join(return_values)
        out += self.done(w.TOK_DONEPROC, w.DONE_ERROR if result.error is not None else 0,
                         w.CMD_PROC)
        return out

    def bind(self, defs, values):
        """Matches the values of an RPC with the declared parameters and converts each to its
        declared type. Returns ({name lower: (sqlite name, type)}, {sqlite name: value})."""
        decls = peer_sql.parse_param_definitions(defs)
        by_name = {p.name.lstrip("@").lower(): p for p in values if p.name}
        positional = [p for p in values if not p.name]
        if len(values) > len(decls):
            raise TdsError(8144, 16, "Procedure or function has too many arguments specified.", 2)
        params, bound = {}, {}
        for i, (name, type_name) in enumerate(decls):
            p = by_name.get(name.lower())
            if p is None:
                p = positional[i] if i < len(positional) else None
            if p is None:
                raise TdsError(8178, 16, "The parameterized query '(%s)' expects the parameter "
                                         "'@%s', which was not supplied." % (defs, name), 1)
            params[name.lower()] = (name, type_name)
            bound[name] = convert_param(p, type_name)
        return params, bound

    def run_prepared(self, sql, defs, values, entry):
        entry["params"] = [json_value(p.value) for p in values]
        entry["types"] = [p.type_name for p in values]
        try:
            self.check_failing(sql)
            params, bound = self.bind(defs, values)
            tokens = peer_sql.tokenize(sql)
            statements = peer_sql.split_batch(tokens)
        except TdsError as e:
            entry["error"] = e.number
            return StatementResult(self.error_token(e), w.DONE_ERROR, error=e)
        if not statements:
            return StatementResult()
        merged = StatementResult()
        out = bytearray()
        for i, st in enumerate(statements):
            r = self.statement(st, params, bound)
            out += r.tokens
            if i + 1 < len(statements):
                out += self.done(w.TOK_DONEINPROC, r.status | w.DONE_MORE, r.curcmd, r.count)
            merged = r
            if r.error is not None:
                break
        merged.tokens = bytes(out)
        entry["error"] = merged.error.number if merged.error is not None else None
        entry["rows"] = merged.rows
        entry.update(merged.cost_fields())
        return merged

    def prepare_only(self, sql, defs):
        """COLMETADATA of a statement being prepared (sp_prepare returns the metadata)."""
        decls = peer_sql.parse_param_definitions(defs)
        params = {name.lower(): (name, t) for name, t in decls}
        nulls = {name: None for name, _t in decls}
        statements = peer_sql.split_batch(peer_sql.tokenize(sql))
        if len(statements) != 1 or statements[0][0].upper not in ("SELECT", "WITH"):
            return b""
        db = self.peer.db
        with db.lock:
            translation = self.translate(statements[0], params)
            description = db.describe(translation, nulls)
            if description is None:
                outcome = db.run(translation, nulls, self)
                if outcome.error is not None:
                    raise outcome.error
                description = outcome.description
            schema = db.schema()
        if not description:
            return b""
        return w.colmetadata(peer_db.result_columns(description, [], translation, schema),
                             self.tds72)

    # -- transaction manager requests ----------------------------------------------------------

    def transaction_request(self, payload):
        r = w.Reader(payload)
        if self.tds72:
            w.skip_all_headers(r)
        request = r.u16()
        out = b""
        kinds = {5: "begin", 7: "commit", 8: "rollback", 9: "save", 0: "dtc-address"}
        if request == 5:
            self.transaction = os.urandom(8)
            out += w.envchange_bytes(8, self.transaction, b"")
        elif request in (7, 8):
            old = self.transaction or b""
            self.transaction = None
            out += w.envchange_bytes(9 if request == 7 else 10, b"", old)
            # name (B_VARCHAR), then whether a new transaction begins at once
            if not r.at_end():
                r.b_varchar()
            if not r.at_end() and r.u8() & 0x01:
                self.transaction = os.urandom(8)
                out += w.envchange_bytes(8, self.transaction, b"")
        self.log("transaction", request=kinds.get(request, request))
        self.send(out + self.done(w.TOK_DONE, 0))


def convert_param(p, declared):
    """A parameter value converted to its declared type, as SQL Server converts it on entry."""
    v = p.value
    if v is None:
        return None
    fam = peer_sql.family(declared)
    base = peer_sql.base_type(declared)
    if fam == "int":
        lo, hi = peer_sql.INT_RANGES[base] if base in peer_sql.INT_RANGES else \
            peer_sql.INT_RANGES["int"]
        if isinstance(v, float):
            v = int(v)
        if isinstance(v, str):
            s = v.strip(" ")
            if s in ("", "+", "-"):
                return 0
            try:
                v = int(s)
            except ValueError:
                raise TdsError(8114, 16, "Error converting data type %s to %s."
                               % (peer_sql.base_type(p.type_name), base))
        if not isinstance(v, int) or not lo <= v <= hi:
            raise TdsError(8115, 16, "Arithmetic overflow error converting expression to data "
                                     "type %s." % base)
        return v
    if fam == "bit":
        return None if v is None else int(bool(v))
    if fam == "text":
        return v if isinstance(v, str) else (v.decode("cp1252") if isinstance(v, bytes)
                                             else str(v))
    return v


# ---------------------------------------------------------------------------------------------

class Peer:
    def __init__(self, args):
        self.user = args.user
        self.password = (os.environ.get(args.password_env, "") if args.password_env
                         else args.password or "")
        self.server_name = args.server_name
        self.default_database = args.default_database
        self.fixture = args.fixture
        self.db = peer_db.Database(args.fixture)
        self.log = StatementLog(args.statement_log)
        self.refusing = False
        # Statements whose text holds this fail (control command `fail`); None: none.
        self.failing = None
        self.tls_context = (peer_tls.server_context(args.tls_cert, args.tls_key)
                            if args.tls_cert else None)
        self.offer_tls = True
        self.sessions = {}
        self.sessions_lock = threading.Lock()
        self.next_number = 1
        self.stopping = threading.Event()

        self.listener = socket.create_server((args.host, args.port), backlog=64)
        self.port = self.listener.getsockname()[1]
        self.control_path = args.control
        if os.path.exists(self.control_path):
            os.unlink(self.control_path)
        self.control = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.control.bind(self.control_path)
        self.control.listen(16)
        self.wake_r, self.wake_w = os.pipe()
        os.set_blocking(self.wake_w, False)

    def find_database(self, name):
        for db in peer_sql.KNOWN_DATABASES:
            if name.lower() == db.lower():
                return db
        return None

    def forget(self, session):
        with self.sessions_lock:
            self.sessions.pop(session.number, None)

    def wake(self):
        try:
            os.write(self.wake_w, b"x")
        except OSError:
            pass

    def serve(self):
        sel = selectors.DefaultSelector()
        sel.register(self.listener, selectors.EVENT_READ, "tds")
        sel.register(self.control, selectors.EVENT_READ, "control")
        sel.register(self.wake_r, selectors.EVENT_READ, "wake")
        while not self.stopping.is_set():
            for key, _ in sel.select():
                if key.data == "tds":
                    self.accept()
                elif key.data == "control":
                    conn, _ = self.control.accept()
                    threading.Thread(target=self.control_connection, args=(conn,),
                                     daemon=True).start()
                else:
                    os.read(self.wake_r, 64)
        sel.close()
        self.shutdown()

    def accept(self):
        try:
            sock, _ = self.listener.accept()
        except OSError:
            return
        if self.refusing:
            # Reset at once: the client's first read or write fails with "connection reset".
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
            return
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self.sessions_lock:
            number = self.next_number
            self.next_number += 1
            session = Session(self, sock, number)
            self.sessions[number] = session
        threading.Thread(target=session.run, daemon=True).start()

    def drop_all(self):
        with self.sessions_lock:
            sessions = list(self.sessions.values())
        for s in sessions:
            try:
                s.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        return len(sessions)

    def shutdown(self):
        self.drop_all()
        for s in (self.listener, self.control):
            try:
                s.close()
            except OSError:
                pass
        try:
            os.unlink(self.control_path)
        except OSError:
            pass

    def stop(self):
        self.stopping.set()
        self.wake()

    # -- control -------------------------------------------------------------------------------

    def control_connection(self, conn):
        with conn:
            buf = b""
            while True:
                try:
                    data = conn.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                buf += data
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    text = line.decode("utf-8", errors="replace").strip()
                    answer = self.command(text)
                    try:
                        conn.sendall(answer.encode("utf-8") + b"\n")
                    except OSError:
                        return
                    finally:
                        if text == "stop":
                            self.stop()

    def command(self, line):
        name, _, arg = line.partition(" ")
        arg = arg.strip()
        try:
            if name == "refuse":
                self.refusing = True
            elif name == "accept":
                self.refusing = False
            elif name == "fail":
                if not arg:
                    return "error: fail needs a text"
                self.failing = arg
            elif name == "pass":
                self.failing = None
            elif name == "password":
                # The account's new password: the rest of the line, which may be empty.
                self.password = arg
            elif name == "tls":
                if arg not in ("on", "off"):
                    return "error: tls takes on or off"
                if arg == "on" and self.tls_context is None:
                    return "error: started without --tls-cert"
                self.offer_tls = arg == "on"
            elif name == "collation":
                if arg not in ("windows", "sql"):
                    return "error: collation takes windows or sql"
                self.db.set_collation(arg)
            elif name == "drop":
                self.drop_all()
            elif name == "reset":
                self.db.load(self.fixture)
            elif name == "load":
                if not arg:
                    return "error: load needs a path"
                self.db.load(arg)
            elif name == "sql":
                if not arg:
                    return "error: sql needs a statement"
                self.db.admin(arg)
            elif name == "clear-log":
                self.log.clear()
            elif name == "connections":
                with self.sessions_lock:
                    return "ok %d" % len(self.sessions)
            elif name == "stop":
                pass                # after the answer has gone
            elif name == "ping":
                pass
            else:
                return "error: unknown command '%s'" % name
        except Exception as e:  # the answer carries every failure of a command
            return "error: %s" % (" ".join(str(e).split()) or type(e).__name__)
        return "ok"


def write_atomically(path, text):
    tmp = "%s.tmp.%d" % (path, os.getpid())
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file")
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", help="the account's password; prefer --password-env, which "
                    "keeps it out of the process list")
    ap.add_argument("--password-env", metavar="VAR",
                    help="read the account's password from environment variable VAR")
    ap.add_argument("--fixture", required=True)
    ap.add_argument("--statement-log", required=True)
    ap.add_argument("--control", required=True)
    ap.add_argument("--pid-file")
    ap.add_argument("--server-name", default="NORVELOSQL")
    ap.add_argument("--tls-cert", help="PEM certificate (chain) to offer TLS with")
    ap.add_argument("--tls-key", help="PEM private key of --tls-cert")
    ap.add_argument("--default-database", default="master",
                    help="database of a login that names none")
    args = ap.parse_args(argv)

    try:
        peer = Peer(args)
    except (OSError, ValueError) as e:
        print("tds_peer: %s" % e, file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, lambda *_: peer.stop())
    signal.signal(signal.SIGINT, lambda *_: peer.stop())
    if args.pid_file:
        write_atomically(args.pid_file, "%d\n" % os.getpid())
    if args.port_file:
        write_atomically(args.port_file, "%d\n" % peer.port)
    print("tds_peer: listening on %s:%d, control %s" % (args.host, peer.port, args.control),
          flush=True)
    try:
        peer.serve()
    finally:
        if args.pid_file:
            try:
                os.unlink(args.pid_file)
            except OSError:
                pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
