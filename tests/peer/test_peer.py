"""Tests of the TDS stand-in through the real FreeTDS ODBC driver (ctypes on libodbc), tsql and
a raw socket for what the driver never sends (procedures by name, tiny packets).

Run: python3 -m unittest discover -s tests/peer -v
"""

import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import peer_wire as w  # noqa: E402
import peerctl  # noqa: E402
from odbc_client import (Connection, Environment, OdbcError, connection_string,  # noqa: E402
                         SQL_INTEGER, SQL_WVARCHAR)

FIXTURE = os.path.join(HERE, "..", "fixtures", "production.sql")
USER = "hcs_prod"
PASSWORD = "Pw-9x_Q{z}"

Q_DAILY = ("SELECT * FROM [PRODUCCIONNORVELO].[dbo].[lotes] WHERE idlote = ? AND DAT = "
           "'NorveloDiario'")
Q_VOLUME = ("SELECT DISTINCT v.nombre FROM [PRODUCCIONNORVELO].[dbo].[Volumen] v INNER JOIN "
            "[PRODUCCIONNORVELO].[dbo].lotesvolumen l ON l.idvolumen = v.idvolumen WHERE "
            "l.idlote = ? ORDER BY v.nombre DESC")
Q_RECORDS = ("SELECT DISTINCT NHC FROM [PRODUCCIONNORVELO].[dbo].[loteado] WHERE Numlote = ? "
             "AND nhc IS NOT NULL")
Q_BOX = ("SELECT NumCaja FROM [PRODUCCIONNORVELO].[dbo].[loteado] WHERE es_norvelo = 1 AND "
         "(Incidencia IS NULL OR Incidencia = 0) AND NHC = ?")


def wire(sql):
    return sql.replace("?", "@P1")


class Peer:
    """One tds_peer.py process in a scratch folder."""

    def __init__(self, fixture=FIXTURE, extra_args=()):
        self.dir = tempfile.mkdtemp(prefix="tds-peer-test.")
        self.port_file = os.path.join(self.dir, "port")
        self.log_path = os.path.join(self.dir, "statements.log")
        self.control = os.path.join(self.dir, "control")
        self.pid_file = os.path.join(self.dir, "peer.pid")
        self.out = open(os.path.join(self.dir, "peer.out"), "w")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "tds_peer.py"), "--host", "127.0.0.1",
             "--port", "0", "--port-file", self.port_file, "--user", USER, "--password",
             PASSWORD, "--fixture", fixture, "--statement-log", self.log_path, "--control",
             self.control, "--pid-file", self.pid_file, *extra_args],
            stdin=subprocess.DEVNULL, stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.time() + 10
        while not (os.path.exists(self.port_file) and os.path.exists(self.control)):
            if self.proc.poll() is not None or time.time() > deadline:
                raise RuntimeError("peer did not start: " + self.output())
            time.sleep(0.05)
        with open(self.port_file) as f:
            self.port = int(f.read())

    def output(self):
        self.out.flush()
        with open(self.out.name) as f:
            return f.read()

    def ctl(self, command):
        answer = peerctl.send(self.control, command)
        if answer != "ok" and not answer.startswith("ok "):
            raise AssertionError("control %r: %s" % (command, answer))
        return answer

    def entries(self, kinds=None):
        with open(self.log_path, encoding="utf-8") as f:
            lines = [json.loads(line) for line in f if line.strip()]
        return [e for e in lines if kinds is None or e["kind"] in kinds]

    def statements(self):
        return self.entries(("batch", "rpc"))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        shutil.rmtree(self.dir, ignore_errors=True)


PEER = None
ENV = None


def setUpModule():
    global PEER, ENV
    PEER = Peer()
    ENV = Environment()


def tearDownModule():
    ENV.close()
    PEER.stop()


class PeerTestCase(unittest.TestCase):
    def setUp(self):
        PEER.ctl("accept")
        PEER.ctl("reset")
        PEER.ctl("clear-log")
        self.connections = []

    def tearDown(self):
        for c in self.connections:
            c.close()

    def connect(self, user=USER, password=PASSWORD, database="PRODUCCIONNORVELO"):
        c = Connection(ENV, connection_string(PEER.port, user, password, database))
        self.connections.append(c)
        return c

    def run_both_ways(self, sql, param):
        """Rows of sql with one bigint parameter, through SQLPrepare/SQLExecute and through
        SQLExecDirect, which must agree."""
        c = self.connect()
        s = c.statement()
        s.prepare(sql)
        s.execute([param])
        prepared = s.fetchall()
        s.close()
        s = c.statement()
        s.execdirect(sql, [param])
        direct = s.fetchall()
        s.close()
        self.assertEqual(prepared, direct)
        return prepared


class LoginTest(PeerTestCase):
    def test_login_accepted_and_nothing_else_is_asked(self):
        self.connect()
        self.connect(database="produccionnorvelo")
        logins = PEER.entries(("login",))
        self.assertEqual([(e["ok"], e["user"], e["database"]) for e in logins],
                         [(True, USER, "PRODUCCIONNORVELO"), (True, USER, "produccionnorvelo")])
        self.assertEqual(logins[0]["tds_version"], "74000004")
        self.assertEqual(logins[0]["packet_size"], 4096)
        # FreeTDS sends no statement of its own when it connects with a database.
        self.assertEqual(PEER.statements(), [])

    def test_login_refused(self):
        cases = [
            ("wrong password", USER, PASSWORD + "x", "PRODUCCIONNORVELO",
             [(18456, "Login failed for user '%s'." % USER)]),
            ("unknown user", "nobody", PASSWORD, "PRODUCCIONNORVELO",
             [(18456, "Login failed for user 'nobody'.")]),
            ("unknown database", USER, PASSWORD, "OTRA",
             [(4060, 'Cannot open database "OTRA" requested by the login. The login failed.'),
              (18456, "Login failed for user '%s'." % USER)]),
        ]
        for name, user, password, database, expected in cases:
            with self.subTest(name):
                with self.assertRaises(OdbcError) as cm:
                    self.connect(user, password, database)
                got = {(n, t.replace("[FreeTDS][SQL Server]", "")) for _s, n, t in
                       cm.exception.records}
                for item in expected:
                    self.assertIn(item, got)
                self.assertIn("08001", cm.exception.states)
        self.assertEqual([e["error"] for e in PEER.entries(("login",))], [18456, 18456, 4060])


class StatementTest(PeerTestCase):
    def test_program_statements(self):
        cases = [
            ("daily batch", Q_DAILY, 1800, [["1800", "NorveloDiario"]]),
            ("not a daily batch", Q_DAILY, 1789, []),
            ("volumes, greatest first", Q_VOLUME, 1850, [["Beta"], ["Alfa"]]),
            ("no volume", Q_VOLUME, 1789, []),
            ("non-ASCII volume", Q_VOLUME, 1860, [["Ñandú"]]),
            ("box number", Q_BOX, 123456, [["C-0001"]]),
            ("box number NULL", Q_BOX, 345678, [[None]]),
            ("not norvelo", Q_BOX, 555001, []),
            ("non-ASCII box", Q_BOX, 800001, [["Caja Ñandú"]]),
            ("no such record", Q_BOX, 999999, []),
        ]
        for name, sql, param, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.run_both_ways(sql, param), expected)
        rows = self.run_both_ways(Q_RECORDS, 1789)
        self.assertCountEqual(rows, [["123456"], ["234567"], ["345678"], ["42"], ["555001"]])

        # Per case: SQLExecute, the SQLFreeHandle of that statement, SQLExecDirect.
        log = PEER.statements()
        self.assertEqual([e["proc"] for e in log],
                         ["sp_prepexec", "sp_unprepare", "sp_executesql"] * (len(cases) + 1))
        executions = [e for e in log if e["proc"] != "sp_unprepare"]
        self.assertEqual([e["proc"] for e in executions[:2]], ["sp_prepexec", "sp_executesql"])
        self.assertEqual(executions[0]["sql"], wire(Q_DAILY))
        self.assertEqual(executions[0]["params"], [1800])
        self.assertEqual(executions[0]["types"], ["bigint"])
        self.assertEqual(executions[0]["param_defs"], "@P1 BIGINT")

    def test_result_columns_have_the_declared_types(self):
        s = self.connect().statement()
        s.execdirect(Q_DAILY, [1800])
        self.assertEqual([(n, t) for n, t, _size, _null in s.columns()],
                         [("idlote", SQL_INTEGER), ("DAT", SQL_WVARCHAR)])
        s.fetchall()
        s.execdirect(Q_BOX, [345678])
        self.assertEqual(s.columns(), [("NumCaja", SQL_WVARCHAR, 20, 1)])

    def test_prepared_statement_is_executed_again(self):
        c = self.connect()
        s = c.statement()
        s.prepare(Q_BOX)
        s.execute([123456])
        self.assertEqual(s.fetchall(), [["C-0001"]])
        s.reexecute([42])
        self.assertEqual(s.fetchall(), [["C-0004"]])
        s.reexecute([345678])
        self.assertEqual(s.fetchall(), [[None]])
        s.close()
        log = PEER.statements()
        self.assertEqual([e["proc"] for e in log],
                         ["sp_prepexec", "sp_execute", "sp_execute", "sp_unprepare"])
        self.assertEqual({e["handle"] for e in log}, {log[0]["handle"]})
        self.assertEqual([e["params"] for e in log[:3]], [[123456], [42], [345678]])

    def test_statement_without_parameters(self):
        s = self.connect().statement()
        s.execdirect("SELECT COUNT(*) AS n FROM [PRODUCCIONNORVELO].[dbo].[lotes]")
        self.assertEqual(s.fetchall(), [["4"]])
        s.prepare("SELECT nombre FROM [PRODUCCIONNORVELO].[dbo].[Volumen] ORDER BY nombre")
        s.execute([])
        self.assertEqual(s.fetchall(), [["Alfa"], ["Beta"], ["Ñandú"]])
        self.assertEqual([(e["kind"], e["proc"]) for e in PEER.statements()],
                         [("batch", None), ("rpc", "sp_prepexec")])

    def test_partly_read_result_then_next_statement(self):
        s = self.connect().statement()
        s.execdirect(Q_RECORDS, [1789])
        self.assertIsNotNone(s.fetch())
        s.close_cursor()
        s.execdirect(Q_BOX, [234567])
        self.assertEqual(s.fetchall(), [["C-0002"]])
        self.assertEqual([e["kind"] for e in PEER.entries()[1:]], ["rpc", "attention", "rpc"])

    def test_request_and_response_over_many_packets(self):
        PEER.ctl("sql INSERT INTO loteado WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1"
                 " FROM n WHERE i < 3000) SELECT 1900, printf('%07d', i), 'B' || i, 1, NULL "
                 "FROM n")
        long_name = "Ñ" + "x" * 6000 + "ú"
        PEER.ctl("sql INSERT INTO Volumen VALUES (9, '%s')" % long_name)
        PEER.ctl("sql INSERT INTO lotesvolumen VALUES (1900, 9)")
        s = self.connect().statement()
        padding = " AND NHC <> '%s'" % ("z" * 9000)
        s.execdirect(Q_RECORDS + padding, [1900])
        rows = s.fetchall()
        self.assertEqual(len(rows), 3000)
        self.assertEqual(sorted(rows)[0], ["0000001"])
        s.execdirect(Q_VOLUME, [1900])
        self.assertEqual(s.fetchall(), [[long_name]])
        first = PEER.statements()[0]
        self.assertGreaterEqual(first["packets"], 5)
        self.assertEqual(first["rows"], 3000)

    def test_text_parameter(self):
        s = self.connect().statement()
        s.execdirect("SELECT nombre FROM [PRODUCCIONNORVELO].[dbo].[Volumen] WHERE nombre = ?",
                     ["ñandÚ"])
        self.assertEqual(s.fetchall(), [["Ñandú"]])
        s.execdirect(Q_VOLUME, ["1850"])
        self.assertEqual(s.fetchall(), [["Beta"], ["Alfa"]])
        s.execdirect(Q_BOX, [None])
        self.assertEqual(s.fetchall(), [])
        log = PEER.statements()
        self.assertEqual(log[0]["types"], ["nvarchar(5)"])
        self.assertEqual(log[0]["params"], ["ñandÚ"])
        self.assertEqual(log[2]["params"], [None])


    def test_connections_at_the_same_time(self):
        expected = {123456: [["C-0001"]], 42: [["C-0004"]], 234567: [["C-0002"]],
                    345678: [[None]]}
        connections = [self.connect() for _ in range(4)]
        failures = []

        def work(c):
            try:
                s = c.statement()
                s.prepare(Q_BOX)
                s.execute([123456])
                s.fetchall()
                for _ in range(25):
                    for nhc, rows in expected.items():
                        s.reexecute([nhc])
                        if s.fetchall() != rows:
                            failures.append(nhc)
                s.close()
            except Exception as e:  # reported below, from the test's thread
                failures.append(e)

        threads = [threading.Thread(target=work, args=(c,)) for c in connections]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(failures, [])
        self.assertEqual(len({e["conn"] for e in PEER.statements()}), 4)


class ConversionTest(PeerTestCase):
    def test_text_column_meets_bigint_parameter(self):
        PEER.ctl("sql INSERT INTO loteado VALUES (1789, '042', 'C-0042', 1, NULL)")
        self.assertCountEqual(self.run_both_ways(Q_BOX, 42), [["C-0004"], ["C-0042"]])

        PEER.ctl("sql INSERT INTO loteado VALUES (1795, 'abc', 'C-0100', 1, NULL)")
        c = self.connect()
        s = c.statement()
        s.prepare(Q_BOX)
        with self.assertRaises(OdbcError) as cm:
            s.execute([123456])
        self.assertEqual(cm.exception.records[0],
                         ("22018", 245, "[FreeTDS][SQL Server]Conversion failed when converting "
                                        "the varchar value 'abc' to data type bigint."))
        # The same statement runs again once the data is right.
        PEER.ctl("sql DELETE FROM loteado WHERE NHC = 'abc'")
        s.reexecute([123456])
        self.assertEqual(s.fetchall(), [["C-0001"]])
        # The list of a batch compares an int column: a text NHC elsewhere does not matter.
        PEER.ctl("sql INSERT INTO loteado VALUES (1795, 'abc', 'C-0100', 1, NULL)")
        self.assertEqual(self.run_both_ways(Q_RECORDS, 1795), [["abc"]])

    def test_errors_reach_the_client(self):
        cases = [
            ("unknown table", "SELECT * FROM [PRODUCCIONNORVELO].[dbo].[nolotes] WHERE idlote = ?",
             "42S02", 208, "Invalid object name 'PRODUCCIONNORVELO.dbo.nolotes'."),
            ("other database", "SELECT * FROM [OTRA].[dbo].[lotes] WHERE idlote = ?",
             "42S02", 208, "Invalid object name 'OTRA.dbo.lotes'."),
            ("syntax", "SELECT * FROM [PRODUCCIONNORVELO].[dbo].[lotes] WHERE idlote = ? AND",
             "42000", 102, "Incorrect syntax near 'AND'."),
            ("int overflow", "SELECT CAST(? * 10000000 AS int) AS x", None, 8115,
             "Arithmetic overflow error converting expression to data type int."),
            ("text to int", "SELECT CAST('12x' AS int) AS x WHERE 1789 = ?", "22018", 245,
             "Conversion failed when converting the varchar value '12x' to data type int."),
            ("unknown column", "SELECT nada FROM [PRODUCCIONNORVELO].[dbo].[lotes] WHERE 1 = ?",
             "42S22", 207, "Invalid column name 'nada'."),
        ]
        s = self.connect().statement()
        for name, sql, state, number, text in cases:
            with self.subTest(name):
                with self.assertRaises(OdbcError) as cm:
                    s.execdirect(sql, [1789])
                    s.fetchall()
                self.assertEqual(cm.exception.records[0][1:],
                                 (number, "[FreeTDS][SQL Server]" + text))
                if state is not None:
                    self.assertEqual(cm.exception.states[0], state)
        # The connection stays usable after each error.
        s.execdirect(Q_DAILY, [1800])
        self.assertEqual(s.fetchall(), [["1800", "NorveloDiario"]])
        self.assertEqual([e["error"] for e in PEER.statements()],
                         [208, 208, 102, 8115, 245, 207, None])

    def test_session_statements(self):
        s = self.connect(database="master").statement()
        with self.assertRaises(OdbcError) as cm:
            s.execdirect("SELECT * FROM lotes WHERE idlote = ?", [1800])
        self.assertEqual(cm.exception.natives[0], 208)
        s.execdirect(Q_DAILY, [1800])
        self.assertEqual(s.fetchall(), [["1800", "NorveloDiario"]])
        for sql in ("SET NOCOUNT ON", "SET TEXTSIZE 64512", "USE [PRODUCCIONNORVELO]"):
            s.execdirect(sql)
        s.execdirect("SELECT @@spid AS spid, db_name() AS db, @@trancount AS t")
        self.assertEqual(s.fetchall()[0][1:], ["PRODUCCIONNORVELO", "0"])
        s.execdirect("SELECT * FROM lotes WHERE idlote = ?", [1800])
        self.assertEqual(s.fetchall(), [["1800", "NorveloDiario"]])


class CostTest(PeerTestCase):
    """The cost SQL Server has: a varchar compare is served by the index on loteado.NHC; a
    bigint or an nvarchar parameter converts the column, and the whole table is scanned. The
    statement log says which, and how many rows the access looked at."""

    def test_seek_or_scan_by_parameter_type(self):
        total = 11  # the rows of loteado in the fixture
        cases = [("varchar", b"123456", "seek loteado (loteado_nhc)", 2),
                 ("bigint", 123456, "scan loteado", total),
                 ("nvarchar", "123456", "scan loteado", total)]
        for name, param, access, examined in cases:
            with self.subTest(name):
                PEER.ctl("clear-log")
                s = self.connect().statement()
                s.execdirect(Q_BOX, [param])
                self.assertEqual(s.fetchall(), [["C-0001"]])
                entry = PEER.statements()[-1]
                self.assertEqual((entry["access"], entry["examined"]), ([access], examined))

    def test_batch_list_seeks_its_batch(self):
        s = self.connect().statement()
        s.execdirect(Q_RECORDS, [1850])
        self.assertCountEqual(s.fetchall(), [["700001"], ["700002"]])
        entry = PEER.statements()[-1]
        self.assertEqual((entry["access"][0], entry["examined"]),
                         ("seek loteado (loteado_numlote)", 2))

    def test_like_patterns_as_sql_server_reads_them(self):
        PEER.ctl("sql INSERT INTO loteado VALUES (1, '42a', 'X', 1, NULL), (1, '0*', 'Y', 1, "
                 "NULL), (1, 'A42', 'Z', 1, NULL)")
        s = self.connect().statement()
        for pattern, expected in [("%[^0-9]%", ["0*", "42a", "A42"]), ("0%", ["0*"]),
                                  ("_4%", ["A42"]), ("a%", ["A42"]), ("%[*]", ["0*"])]:
            with self.subTest(pattern):
                s.execdirect("SELECT NHC FROM [PRODUCCIONNORVELO].[dbo].[loteado] WHERE "
                             "Numlote = 1 AND NHC LIKE '%s'" % pattern)
                self.assertCountEqual([r[0] for r in s.fetchall()], expected)

    def test_collations_and_binary_collate(self):
        """Under a Windows collation [0-9] holds the superscript digits and a text compare
        takes 4\u00b2 for 42; COLLATE with a binary collation compares code points in either
        mode, and `collation sql` goes back."""
        PEER.ctl("sql INSERT INTO loteado VALUES (1, '4\u00b2', 'X', 1, NULL), (1, '42', 'Y', 1, "
                 "NULL), (1, '4a', 'Z', 1, NULL)")
        s = self.connect().statement()

        def nhcs(where):
            s.execdirect("SELECT NHC FROM [PRODUCCIONNORVELO].[dbo].[loteado] WHERE Numlote = 1 "
                         "AND " + where)
            return sorted(r[0] for r in s.fetchall())

        cases = [("sql", "NHC LIKE '%[^0-9]%'", ["4a", "4\u00b2"]),
                 ("sql", "NHC = '42'", ["42"]),
                 ("windows", "NHC LIKE '%[^0-9]%'", ["4a"]),
                 ("windows", "NHC = '42'", ["42", "4\u00b2"]),
                 ("windows", "NHC COLLATE Latin1_General_BIN LIKE '%[^0-9]%'", ["4a", "4\u00b2"]),
                 ("windows", "NHC COLLATE Latin1_General_BIN LIKE '4A'", []),
                 ("windows", "NHC COLLATE Latin1_General_BIN = '42'", ["42"]),
                 ("sql", "NHC COLLATE Latin1_General_CI_AS = '4A'", ["4a"])]
        try:
            for mode, where, expected in cases:
                with self.subTest(mode=mode, where=where):
                    PEER.ctl("collation " + mode)
                    self.assertEqual(nhcs(where), expected)
        finally:
            PEER.ctl("collation sql")
        self.assertTrue(peerctl.send(PEER.control, "collation klingon").startswith("error: "))


class ValuesTableTest(PeerTestCase):
    """A table of bound values joined to loteado, as SQL Server reads it: the rows compare
    under the column's collation whichever side the column is written on, the bound text comes
    back as bound, and the clustered key the catalog shows orders the rows."""

    JOIN = ("SELECT j.nhc AS nhc, l.NumCaja AS NumCaja FROM (VALUES %s) AS j (nhc) "
            "JOIN [PRODUCCIONNORVELO].[dbo].[loteado] AS l ON %s "
            "WHERE l.es_norvelo = 1 AND (l.Incidencia IS NULL OR l.Incidencia = 0)%s")
    KEY = ("SELECT c.name AS col, ic.is_descending_key AS descending "
           "FROM [PRODUCCIONNORVELO].sys.indexes AS i "
           "JOIN [PRODUCCIONNORVELO].sys.index_columns AS ic "
           "ON ic.object_id = i.object_id AND ic.index_id = i.index_id "
           "JOIN [PRODUCCIONNORVELO].sys.columns AS c "
           "ON c.object_id = ic.object_id AND c.column_id = ic.column_id "
           "WHERE i.object_id = OBJECT_ID('PRODUCCIONNORVELO.dbo.%s') AND i.type = 1 "
           "AND ic.key_ordinal > 0 ORDER BY ic.key_ordinal")

    def test_values_joined_on_nhc(self):
        PEER.ctl("sql INSERT INTO loteado VALUES (1, 'AB1', 'X-AB1', 1, NULL), "
                 "(1, '77 ', 'X-77', 1, NULL), (1, ' 78', 'X-78', 1, NULL)")
        texts = [b"42", b"ab1", b"77", b"78", b"123456", b"999"]
        s = self.connect().statement()
        for on in ("l.NHC = j.nhc", "j.nhc = l.NHC"):
            for tail in ("", " OPTION (LOOP JOIN)"):
                with self.subTest(on=on, tail=tail):
                    s.execdirect(self.JOIN % (", ".join(["(?)"] * len(texts)), on, tail), texts)
                    # The text comes back as bound; trailing blanks do not count in the compare,
                    # leading ones do; the incidence row of 123456 is not joined.
                    self.assertCountEqual(s.fetchall(), [["42", "C-0004"], ["ab1", "X-AB1"],
                                                         ["77", "X-77"], ["123456", "C-0001"]])
        entry = PEER.statements()[-1]
        self.assertEqual((entry["types"][0], entry["error"]), ("varchar(2)", None))
        # A column of its own collation (binary here) decides, on either side; values meeting
        # values compare under the server's collation.
        PEER.ctl("sql CREATE TABLE bin (NHC VARCHAR(20) COLLATE BINARY)")
        PEER.ctl("sql INSERT INTO bin VALUES ('AB1'), ('ab1')")
        for sql in ("SELECT j.v AS v FROM (VALUES (?)) AS j (v) JOIN bin AS b ON j.v = b.NHC",
                    "SELECT j.v AS v FROM (VALUES (?)) AS j (v) JOIN bin AS b ON b.NHC = j.v",
                    "SELECT j.v AS v FROM (VALUES (?)) AS j (v) WHERE j.v = 'Ab1'"):
            with self.subTest(sql):
                s.execdirect(sql, [b"ab1"])
                self.assertEqual(s.fetchall(), [["ab1"]])

    def test_join_seeks_the_table_for_each_value(self):
        """Under 20,000 rows the join seeks loteado's index for each value, and the log counts
        the rows the seeks gave (the filtered-out ones too), not the table."""
        layouts = [("heap", None, " OPTION (LOOP JOIN)"),
                   ("clustered key", "k INTEGER NOT NULL, Numlote INT, NHC VARCHAR(20), "
                    "NumCaja VARCHAR(20), es_norvelo INT, Incidencia INT, PRIMARY KEY (k DESC)",
                    " ORDER BY l.[k] DESC")]
        s = self.connect().statement()
        for name, columns, tail in layouts:
            with self.subTest(name):
                PEER.ctl("reset")
                PEER.ctl("sql DROP TABLE loteado")
                if columns is None:
                    PEER.ctl("sql CREATE TABLE loteado (Numlote INT, NHC VARCHAR(20), "
                             "NumCaja VARCHAR(20), es_norvelo INT, Incidencia INT)")
                    PEER.ctl("sql CREATE INDEX loteado_nhc ON loteado (NHC)")
                else:
                    PEER.ctl("sql CREATE TABLE loteado (%s) WITHOUT ROWID" % columns)
                    PEER.ctl("sql CREATE INDEX loteado_nhc ON loteado (NHC, Numlote)")
                key = "" if columns is None else "k, "
                PEER.ctl("sql INSERT INTO loteado (%sNumlote, NHC, NumCaja, es_norvelo, "
                         "Incidencia) WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 "
                         "FROM c WHERE x < 19999) SELECT %s9, 500000 + x, 'B-' || x, 1, NULL FROM c"
                         % (key, "x, " if key else ""))
                # 500007 has a second row, 500009's second row is no box of the archive's.
                PEER.ctl("sql INSERT INTO loteado (%sNumlote, NHC, NumCaja, es_norvelo, "
                         "Incidencia) VALUES (%s8, '500007', 'B-7b', 1, NULL), "
                         "(%s8, '500009', 'B-9b', 0, NULL)"
                         % (key, "20000, " if key else "", "20001, " if key else ""))
                PEER.ctl("clear-log")
                # 256 values, the last one repeated, as the program pads a statement's values.
                texts = [b"500007", b"500009", b"500123", b"19999"] + [b"abc"] * 252
                s.execdirect(self.JOIN % (", ".join(["(?)"] * len(texts)), "l.NHC = j.nhc",
                                          tail), texts)
                expected = [["500007", "B-7"], ["500007", "B-7b"], ["500009", "B-9"],
                            ["500123", "B-123"]]
                if columns is None:
                    self.assertCountEqual(s.fetchall(), expected)
                else:
                    self.assertEqual(s.fetchall(), [["500007", "B-7b"], ["500123", "B-123"],
                                                    ["500009", "B-9"], ["500007", "B-7"]])
                entry = PEER.statements()[-1]
                self.assertEqual((entry["access"], entry["examined"]),
                                 (["seek loteado (loteado_nhc)"], 5))

    def test_clustered_key_of_the_catalog(self):
        cases = [("integer key", "id INTEGER PRIMARY KEY, NHC VARCHAR(20)", "", [["id", "0"]]),
                 ("key stored descending, in parts",
                  "a INT NOT NULL, b INT NOT NULL, NHC VARCHAR(20), PRIMARY KEY (a DESC, b)",
                  " WITHOUT ROWID", [["a", "1"], ["b", "0"]]),
                 ("parts in another order", "a INT, b INT, PRIMARY KEY (b, a)", " WITHOUT ROWID",
                  [["b", "0"], ["a", "0"]]),
                 ("heap with a unique key", "a INT, b INT, PRIMARY KEY (a, b)", "", []),
                 ("heap", "NHC VARCHAR(20)", "", [])]
        s = self.connect().statement()
        for name, columns, tail, key in cases:
            with self.subTest(name):
                PEER.ctl("sql DROP TABLE IF EXISTS t")
                PEER.ctl("sql CREATE TABLE t (%s)%s" % (columns, tail))
                s.execdirect(self.KEY % "t")
                self.assertEqual(s.fetchall(), key)

    def test_rows_in_the_order_of_a_descending_key(self):
        PEER.ctl("sql DROP TABLE loteado")
        PEER.ctl("sql CREATE TABLE loteado (k INT NOT NULL PRIMARY KEY DESC, Numlote INT, "
                 "NHC VARCHAR(20), NumCaja VARCHAR(20), es_norvelo INT, Incidencia INT) "
                 "WITHOUT ROWID")
        PEER.ctl("sql CREATE INDEX loteado_nhc ON loteado (NHC)")
        PEER.ctl("sql INSERT INTO loteado VALUES (1, 1, '42', 'first', 1, NULL), "
                 "(2, 2, '42', 'second', 1, NULL), (3, 3, '43', 'third', 1, NULL)")
        s = self.connect().statement()
        s.execdirect(self.JOIN % ("(?), (?)", "l.NHC = j.nhc", " ORDER BY l.[k] DESC"),
                     [b"42", b"43"])
        self.assertEqual(s.fetchall(), [["43", "third"], ["42", "second"], ["42", "first"]])

    def test_top_of_a_subquery(self):
        s = self.connect().statement()
        s.execdirect("SELECT COUNT(*) AS n FROM (SELECT DISTINCT TOP 2 NHC FROM "
                     "[PRODUCCIONNORVELO].[dbo].[loteado] WHERE NHC IS NOT NULL) AS s "
                     "UNION ALL SELECT idlote FROM [PRODUCCIONNORVELO].[dbo].[lotes] "
                     "WHERE idlote = ?", [1800])
        self.assertEqual(s.fetchall(), [["2"], ["1800"]])

    def test_parameter_limit_of_a_request(self):
        s = self.connect().statement()
        for n, error in [(2098, None), (2099, 8003)]:
            with self.subTest(n):
                sql = "SELECT COUNT(*) AS n FROM (VALUES %s) AS j (v)" % ", ".join(["(?)"] * n)
                if error is None:
                    s.execdirect(sql, list(range(n)))
                    self.assertEqual(s.fetchall(), [[str(n)]])
                    continue
                with self.assertRaises(OdbcError) as cm:
                    s.execdirect(sql, list(range(n)))
                self.assertEqual(cm.exception.natives[0], error)
        # sp_executesql's own two parameters count: 2 + 2099 is one too many.
        self.assertEqual(PEER.statements()[-1]["error"], 8003)


class ControlTest(PeerTestCase):
    def test_drop_breaks_open_connections(self):
        c = self.connect()
        s = c.statement()
        s.execdirect(Q_DAILY, [1800])
        s.fetchall()
        PEER.ctl("drop")
        with self.assertRaises(OdbcError):
            s.execdirect(Q_DAILY, [1800])
            s.fetchall()
        s = self.connect().statement()
        s.execdirect(Q_DAILY, [1800])
        self.assertEqual(s.fetchall(), [["1800", "NorveloDiario"]])

    def test_refuse_then_accept(self):
        PEER.ctl("refuse")
        start = time.monotonic()
        with self.assertRaises(OdbcError) as cm:
            self.connect()
        self.assertLess(time.monotonic() - start, 3)
        self.assertIn("08001", cm.exception.states)
        self.assertIn("[FreeTDS][SQL Server]Unable to connect to data source",
                      cm.exception.texts)
        PEER.ctl("accept")
        self.connect()
        self.assertEqual([e["ok"] for e in PEER.entries(("login",))], [True])

    def test_sql_reset_and_load(self):
        PEER.ctl("sql UPDATE lotes SET DAT = 'NorveloDiario' WHERE idlote = 1789")
        self.assertEqual(self.run_both_ways(Q_DAILY, 1789), [["1789", "NorveloDiario"]])
        PEER.ctl("reset")
        self.assertEqual(self.run_both_ways(Q_DAILY, 1789), [])

        path = os.path.join(PEER.dir, "other.sql")
        with open(path, "w", encoding="utf-8") as f:
            f.write("CREATE TABLE lotes (idlote INT, DAT VARCHAR(20));\n"
                    "INSERT INTO lotes VALUES (7, 'NORVELODIARIO');\n")
        PEER.ctl("load " + path)
        self.assertEqual(self.run_both_ways(Q_DAILY, 7), [["7", "NORVELODIARIO"]])
        self.assertTrue(peerctl.send(PEER.control, "load /nonexistent.sql").startswith("error: "))
        self.assertTrue(peerctl.send(PEER.control, "sql SELEC 1").startswith("error: "))
        self.assertEqual(self.run_both_ways(Q_DAILY, 7), [["7", "NORVELODIARIO"]])

    def test_fail_then_pass(self):
        s = self.connect().statement()
        PEER.ctl("fail NumCaja")
        with self.assertRaises(OdbcError) as cm:
            s.execdirect(Q_BOX, [42])
            s.fetchall()
        self.assertEqual(cm.exception.natives[0], 1205)
        s.close_cursor()
        s.execdirect(Q_DAILY, [1800])
        self.assertEqual(s.fetchall(), [["1800", "NorveloDiario"]])
        PEER.ctl("pass")
        s.execdirect(Q_BOX, [42])
        self.assertEqual(s.fetchall(), [["C-0004"]])
        self.assertEqual([e["error"] for e in PEER.statements()], [1205, None, None])
        self.assertTrue(peerctl.send(PEER.control, "fail").startswith("error: "))

    def test_statement_log_and_clear(self):
        s = self.connect().statement()
        s.execdirect(Q_RECORDS, [1850])
        s.fetchall()
        entries = PEER.entries()
        self.assertEqual([e["kind"] for e in entries], ["login", "rpc"])
        rpc = entries[1]
        self.assertEqual({k: rpc[k] for k in ("conn", "kind", "proc", "sql", "params", "error",
                                              "rows")},
                         {"conn": entries[0]["conn"], "kind": "rpc", "proc": "sp_executesql",
                          "sql": wire(Q_RECORDS), "params": [1850], "error": None, "rows": 2})
        PEER.ctl("clear-log")
        self.assertEqual(PEER.entries(), [])

    def test_peerctl_exit_status(self):
        tool = [sys.executable, os.path.join(HERE, "peerctl.py")]
        cases = [(["ping"], 0, "ok"), (["connections"], 0, "ok "),
                 (["bogus"], 1, "error: unknown command 'bogus'")]
        for args, status, answer in cases:
            with self.subTest(args[0]):
                r = subprocess.run(tool + [PEER.control] + args, capture_output=True, text=True)
                self.assertEqual(r.returncode, status)
                self.assertTrue(r.stdout.startswith(answer), r.stdout)
        r = subprocess.run(tool + [os.path.join(PEER.dir, "absent"), "ping"],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 2)

    def test_stop_and_sigterm_end_the_process(self):
        for how in ("stop", "sigterm"):
            with self.subTest(how):
                peer = Peer()
                try:
                    Connection(ENV, connection_string(peer.port, USER, PASSWORD)).close()
                    if how == "stop":
                        peer.ctl("stop")
                    else:
                        peer.proc.send_signal(signal.SIGTERM)
                    self.assertEqual(peer.proc.wait(10), 0)
                    self.assertFalse(os.path.exists(peer.control))
                    self.assertFalse(os.path.exists(peer.pid_file))
                finally:
                    peer.stop()


class ToolTest(PeerTestCase):
    def test_tsql(self):
        if shutil.which("tsql") is None:
            self.skipTest("tsql not installed")
        script = ("SELECT nombre FROM [PRODUCCIONNORVELO].[dbo].[Volumen] WHERE idvolumen = 3\n"
                  "go\nexit\n")
        env = dict(os.environ, TDSVER="7.4")
        r = subprocess.run(["tsql", "-H", "127.0.0.1", "-p", str(PEER.port), "-U", USER, "-P",
                            PASSWORD, "-D", "PRODUCCIONNORVELO"], input=script,
                           capture_output=True, text=True, env=env, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Ñandú", r.stdout)
        self.assertEqual([e["sql"].strip() for e in PEER.statements()],
                         ["SELECT nombre FROM [PRODUCCIONNORVELO].[dbo].[Volumen] "
                          "WHERE idvolumen = 3"])


class RawClient:
    """Just enough of a TDS client to send what FreeTDS never sends."""

    def __init__(self, port, packet_size):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.packet_size = packet_size
        self.request(w.PKT_PRELOGIN, bytes([0x00, 0, 6, 0, 6, 0xFF, 7, 0, 0, 0, 0, 0]))
        fields = [socket.gethostname(), USER, PASSWORD, "raw", "", "", "", "",
                  "PRODUCCIONNORVELO"]
        encoded = []
        for i, text in enumerate(fields):
            data = text.encode("utf-16-le")
            if i == 2:
                data = bytes((((b << 4) & 0xF0) | (b >> 4)) ^ 0xA5 for b in data)
            encoded.append(data)
        fixed = 94
        offsets, body = b"", b""
        for i, data in enumerate(encoded):
            offsets += struct.pack("<HH", fixed + len(body), len(data) // 2)
            body += data
            if i == 8:
                offsets += b"\x00" * 6 + struct.pack("<HHHHHH", 0, 0, 0, 0, 0, 0) + b"\0" * 4
        head = struct.pack("<IIIIII", 0, w.TDS74, packet_size, 7, os.getpid(), 0) + bytes(
            [0xE0, 0x03, 0, 0]) + struct.pack("<iI", 0, 0x409)
        login = head + offsets + body
        login = struct.pack("<I", len(login)) + login[4:]
        self.login_reply = self.request(w.PKT_LOGIN7, login)

    def request(self, ptype, payload):
        self.sock.sendall(w.frame(ptype, payload, self.packet_size, 0))
        parts = []
        self.packets = 0
        while True:
            head = w.recv_exact(self.sock, 8)
            _t, status, length, _spid, _pid, _win = w.HEADER.unpack(head)
            parts.append(w.recv_exact(self.sock, length - 8))
            self.packets += 1
            if status & w.STATUS_EOM:
                return b"".join(parts)

    def close(self):
        self.sock.close()


def nvarchar_param(name, text):
    data = text.encode("utf-16-le")
    return (w.b_varchar(name) + b"\x00" + bytes([w.T_NVARCHAR]) + struct.pack("<H", 8000)
            + w.COLLATION + struct.pack("<H", len(data)) + data)


def all_headers():
    return struct.pack("<IIH", 22, 18, 2) + b"\x00" * 8 + struct.pack("<I", 1)


class RawProtocolTest(PeerTestCase):
    def test_procedure_by_name_over_small_packets(self):
        client = RawClient(PEER.port, 512)
        try:
            self.assertIn(bytes([w.TOK_LOGINACK]), client.login_reply)
            long_sql = wire(Q_VOLUME).replace("SELECT", "SELECT /*%s*/" % ("-" * 1500), 1)
            rpc = (all_headers() + w.us_varchar("sp_executesql") + b"\x00\x00"
                   + nvarchar_param("@stmt", long_sql) + nvarchar_param("@params", "@P1 bigint")
                   + b"\x00\x00" + bytes([w.T_INTN, 8, 8]) + struct.pack("<q", 1860))
            reply = client.request(w.PKT_RPC, rpc)
            self.assertIn("Ñandú".encode("utf-16-le"), reply)
            self.assertEqual(reply[-13], w.TOK_DONEPROC)
            PEER.ctl("sql INSERT INTO Volumen VALUES (10, '%s')" % ("v" * 1000))
            PEER.ctl("sql INSERT INTO lotesvolumen VALUES (1860, 10)")
            client.request(w.PKT_RPC, rpc)
            self.assertGreater(client.packets, 3)
        finally:
            client.close()
        log = PEER.statements()
        self.assertEqual([(e["proc"], e["params"], e["rows"]) for e in log],
                         [("sp_executesql", [1860], 1), ("sp_executesql", [1860], 2)])
        self.assertGreater(log[0]["packets"], 5)


class TlsTest(unittest.TestCase):
    """The encryption that PRELOGIN settles, through the real driver: each FreeTDS setting
    against the peer offering TLS and not offering it, as the statement log records it."""

    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="tds-peer-tls.")
        cert, key = (os.path.join(cls.certs, n) for n in ("cert.pem", "key.pem"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.peer = Peer(extra_args=("--tls-cert", cert, "--tls-key", key))

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()
        shutil.rmtree(cls.certs, ignore_errors=True)

    def login(self, encryption):
        """The logged encryption of one connection, or None when the driver gave up."""
        self.peer.ctl("clear-log")
        cs = connection_string(self.peer.port, USER, PASSWORD).replace(
            "Encryption=off", "Encryption=" + encryption)
        try:
            c = Connection(ENV, cs)
        except OdbcError:
            self.assertEqual(self.peer.entries(("login",)), [])
            return None
        try:
            s = c.statement()
            s.execdirect("SELECT 1", [])
            self.assertEqual(s.fetchall(), [['1']])  # the session goes on after the login
            s.close()
        finally:
            c.close()
        (entry,) = self.peer.entries(("login",))
        self.assertTrue(entry["ok"])
        return entry["encryption"]

    def test_each_setting_with_and_without_tls_offered(self):
        cases = [("on", "off", "none"), ("on", "request", "login"), ("on", "require", "full"),
                 ("off", "off", "none"), ("off", "request", "none"), ("off", "require", None)]
        try:
            for offered, encryption, logged in cases:
                with self.subTest(offered=offered, encryption=encryption):
                    self.peer.ctl("tls " + offered)
                    self.assertEqual(self.login(encryption), logged)
        finally:
            self.peer.ctl("tls on")

    def test_tls_needs_a_certificate(self):
        self.assertEqual(peerctl.send(PEER.control, "tls on"), "error: started without --tls-cert")
        self.assertEqual(peerctl.send(self.peer.control, "tls maybe"),
                         "error: tls takes on or off")


if __name__ == "__main__":
    unittest.main()
