#!/usr/bin/env python3
"""Seeds the private servers with one batch of N records whose outcomes mix the status cascade.

Record i of a batch gets the outcome OUTCOMES[i % 10]: four in ten are found by step 1, one in
ten each by steps 2, 3, 4, 6 and 7, and one in ten falls through to the insert fallback (half
of those insert into stock_hcs_act, half into stock_hcs_pasv). A few records carry rows that no
step takes (activo 4 or NULL) beside the row that decides, and the production side has
duplicate rows, a NULL box, rows that the box-number lookup leaves out and a second batch.

The production stand-in gets the whole production database as one SQLite script through its
`load` control command; the stock server gets its two stock tables emptied and refilled with
LOAD DATA LOCAL INFILE as root over the admin socket, and `logs` emptied. A run changes the
stock rows, so the stock side is seeded again before every measured run; the production side
is only read and is loaded once per batch.

Layouts. `indexed`: the record number is a number column on both databases (`loteado.NHC` int,
`nhc` BIGINT in the stock tables), so every lookup, whether it passes the record number as text
or as a number, is an index lookup and the servers' cost per statement does not grow with the
tables. `fixture`: the column types of the test fixtures (text columns); a lookup that passes
the record number as a number then converts the column on every row and scans the table.

Command line (for a look at the data by hand; bench.py imports this module):
  seed.py production N BATCH [--layout L]   load the stand-in (needs HCS_PEER_CONTROL)
  seed.py stock N [--layout L]              reseed the stock server (needs HCS_RUN_DIR)
  seed.py expect N                          the statements a DIGI run of the batch costs
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peer"))
import peerctl  # noqa: E402  (the stand-in's control client)

OUTCOMES = ["step1"] * 4 + ["step2", "step3", "step4", "step6", "step7", "fallback"]

# Stock statements a record costs under the automatic run: the lookups up to the step that
# finds it, its update and its log row; the fallback costs seven lookups, its own lookup, the
# insert and the log row.
STOCK_STATEMENTS = {"step1": 3, "step2": 4, "step3": 5, "step4": 6, "step6": 8, "step7": 9,
                    "fallback": 10}

PRESTADO = [25, 3, 9, 10, 11, 12, 29, 28]
FIRST_NHC = 300000
LAYOUTS = ("indexed", "fixture", "archive")
# Record numbers of the background rows of the archive layout: none is a batch's record.
FIRST_BACKGROUND_NHC = 2000000


def text_layout(layout):
    """Whether the record number is a text column on both databases, as the fixtures have it."""
    return layout != "indexed"


def nhc(i):
    return FIRST_NHC + i


def outcome(i):
    return OUTCOMES[i % 10]


def fallback_into_pasv(i):
    return outcome(i) == "fallback" and (i // 10) % 2 == 1


def stock_rows(i):
    """[(table, activo or None, estado)] of record i before a run."""
    kind = outcome(i)
    rows = []
    if kind == "step1":
        rows.append(("act", PRESTADO[(i // 10) % 8], "Prestado a planta"))
        if i % 20 == 0:
            rows.append(("act", 4, "EXP. Gamma"))
        if i % 10 == 1:
            rows.append(("pasv", 5, "En archivo del hospital"))
    elif kind == "step2":
        rows.append(("pasv", 25, "Prestado a consulta"))
        if i % 20 == 4:
            rows.append(("act", 4, "EXP. Gamma"))
    elif kind == "step3":
        rows.append(("act", (16, 5, 6)[(i // 10) % 3], "En archivo del hospital"))
    elif kind == "step4":
        rows.append(("act", (8, 1)[(i // 10) % 2], "Archivo central"))
    elif kind == "step6":
        rows.append(("act", 7, "Consulta externa"))
        if i % 20 == 7:
            rows.append(("act", None, None))
    elif kind == "step7":
        rows.append(("pasv", (1, 8)[(i // 10) % 2], "Archivo pasivo"))
    elif fallback_into_pasv(i):
        rows.append(("pasv", 4, "EXP. Gamma"))
    elif i % 20 == 9:
        rows.append(("act", 4, "EXP. Gamma"))
    return rows


def expectation(n, stage="DIGI"):
    """What a run of the batch costs: per-outcome record counts, stock statements, production
    requests, and the distinct stock statement texts it uses (each prepared once)."""
    counts = {k: 0 for k in STOCK_STATEMENTS}
    pasv_inserts = 0
    for i in range(n):
        counts[outcome(i)] += 1
        pasv_inserts += fallback_into_pasv(i)
    # The run lock: taken before the record list, released after the last record.
    stock = 2 + sum(STOCK_STATEMENTS[k] * c for k, c in counts.items())
    texts = set()
    for k, c in counts.items():
        if not c:
            continue
        steps = 7 if k == "fallback" else int(k[-1])
        texts.update("lookup%d" % s for s in range(1, steps + 1))
        if k in ("step1", "step3", "step4", "step6"):
            texts.add("update_act")
        elif k in ("step2", "step7"):
            texts.add("update_pasv")
        texts.add("log")
    texts.update(("lock", "unlock"))
    # The plan of each step whose log names the former status (4, 6 and 7), read once per run
    # at the step's first lookup (src/sync/record_update.cpp, first_row_by_key).
    reached = [7 if k == "fallback" else int(k[-1]) for k, c in counts.items() if c]
    plans = 0
    for step in (4, 6, 7):
        if any(r >= step for r in reached):
            plans += 1
            texts.add("plan%d" % step)
    if n:
        texts.update(("survey_act", "survey_pasv"))  # once per run, before the first record
    if counts["fallback"]:
        texts.add("fallback_lookup")
        if pasv_inserts:
            texts.update(("insert_pasv", "read_back_pasv"))
        if counts["fallback"] - pasv_inserts:
            texts.update(("insert_act", "read_back_act"))
    production = 2 + (stage == "EXPOR") + n
    return {"records": n, "outcomes": counts, "stock_statements": stock,
            "step_updates": n - counts["fallback"], "plans": plans,
            "inserts": counts["fallback"],
            "production_requests": production, "distinct_stock_texts": len(texts)}


# -- production stand-in ------------------------------------------------------------------------

def production_script(n, batch, layout, extra_batches=()):
    """The production database for a batch of n records; extra_batches: (batch number, k)
    pairs, batches holding the first k records of the batch as well."""
    nhc_type = "varchar(50)" if text_layout(layout) else "int"
    out = [
        "CREATE TABLE lotes (idlote int, DAT varchar(50));",
        "CREATE TABLE Volumen (idvolumen int, nombre varchar(100));",
        "CREATE TABLE lotesvolumen (idlote int, idvolumen int);",
        "CREATE TABLE loteado (Numlote int, NHC %s, NumCaja varchar(50), es_norvelo int, "
        "Incidencia int);" % nhc_type,
        "INSERT INTO lotes VALUES (%d, 'Hospital Central'), (%d, 'NorveloDiario');"
        % (batch, batch + 1),
    ]

    def lit(v):
        if v is None:
            return "NULL"
        return str(v) if isinstance(v, int) else "'%s'" % v

    rows = []
    for i in range(n):
        caja = None if i % 40 == 3 else "CJ-%05d" % (i // 50)
        es_norvelo = 0 if i % 50 == 7 else 1
        incidencia = 1 if i % 60 == 11 else (0 if i % 3 == 0 else None)
        value = str(nhc(i)) if text_layout(layout) else nhc(i)
        row = "(%d, %s, %s, %d, %s)" % (batch, lit(value), lit(caja), es_norvelo, lit(incidencia))
        rows.append(row)
        if i % 25 == 0:
            rows.append(row)  # the list is DISTINCT; the box lookup sees both rows
        if i % 10 == 5:       # the record also in the daily batch: the box lookup takes any batch
            rows.append("(%d, %s, 'CJ-D', 1, NULL)" % (batch + 1, lit(value)))
        for other, k in extra_batches:
            if i < k:
                rows.append("(%d, %s, %s, %d, %s)" % (other, lit(value), lit(caja), es_norvelo,
                                                      lit(incidencia)))
    for k in range(0, len(rows), 500):
        out.append("INSERT INTO loteado VALUES\n" + ",\n".join(rows[k:k + 500]) + ";")
    out.append("CREATE INDEX loteado_nhc ON loteado (NHC);")
    out.append("CREATE INDEX loteado_lote ON loteado (Numlote);")
    out.append("CREATE INDEX lotes_id ON lotes (idlote);")
    return "\n".join(out) + "\n"


def peer_control(command, path=None):
    text = peerctl.send(path or os.environ["HCS_PEER_CONTROL"], command, timeout=600)
    if not text.startswith("ok"):
        raise RuntimeError("stand-in control %r: %s" % (command.split()[0], text))
    return text


def load_production(n, batch, layout, work_dir, extra_batches=(), background=0):
    """Loads the batch, and `background` further loteado rows of other records (one each, in
    batch 9) made by the stand-in itself."""
    path = os.path.join(work_dir, "production-%d-%s.sql" % (n, layout))
    with open(path, "w", encoding="utf-8") as f:
        f.write(production_script(n, batch, layout, extra_batches))
    peer_control("load " + path)
    if background:
        peer_control("sql INSERT INTO loteado (Numlote, NHC, NumCaja, es_norvelo, Incidencia) "
                     "WITH RECURSIVE c(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM c WHERE x < %d) "
                     "SELECT 9, %d + x, 'CJ-B', 1, NULL FROM c" % (background - 1,
                                                                 FIRST_BACKGROUND_NHC))
    return path


# -- stock server -------------------------------------------------------------------------------

def admin_sql(sql, local_infile=False):
    """Runs SQL as root over the stock server's socket; returns its tab-separated output."""
    sock = os.path.join(os.environ["HCS_RUN_DIR"], "stock", "mysqld.sock")
    cmd = ["mariadb", "--no-defaults", "-S", sock, "-u", "root", "-N", "-B"]
    if local_infile:
        cmd.append("--local-infile=1")
    r = subprocess.run(cmd, input=sql, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("stock admin: %s" % r.stderr.strip())
    return r.stdout


def write_stock_files(n, work_dir):
    paths = {t: os.path.join(work_dir, "stock-%d-%s.tsv" % (n, t)) for t in ("act", "pasv")}
    files = {t: open(p, "w", encoding="utf-8") for t, p in paths.items()}
    try:
        for i in range(n):
            for table, activo, estado in stock_rows(i):
                files[table].write("%d\tCJ-%05d\t2024-02-01 10:00:00\t%s\t%s\n" % (
                    nhc(i), i // 50, r"\N" if activo is None else activo,
                    r"\N" if estado is None else estado))
    finally:
        for f in files.values():
            f.close()
    return paths


def stock_layout_sql(layout):
    nhc_type = "VARCHAR(64) NOT NULL" if text_layout(layout) else "BIGINT NOT NULL"
    return "".join("ALTER TABLE Norvelo.%s MODIFY nhc %s;\n" % (t, nhc_type)
                   for t in ("stock_hcs_act", "stock_hcs_pasv"))


def seed_stock(n, layout, work_dir, paths=None):
    paths = paths or write_stock_files(n, work_dir)
    sql = ["SET GLOBAL local_infile = 1;",
           "TRUNCATE TABLE Norvelo.stock_hcs_act;", "TRUNCATE TABLE Norvelo.stock_hcs_pasv;",
           "TRUNCATE TABLE Norvelo.logs;", stock_layout_sql(layout)]
    for t in ("act", "pasv"):
        sql.append("LOAD DATA LOCAL INFILE '%s' INTO TABLE Norvelo.stock_hcs_%s "
                   "CHARACTER SET utf8mb4 (nhc, caja, fecha_hora, activo, estado);" % (paths[t], t))
    sql.append("ANALYZE TABLE Norvelo.stock_hcs_act, Norvelo.stock_hcs_pasv;")
    admin_sql("\n".join(sql), local_infile=True)
    return paths


def seed_background(count, layout, work_dir):
    """Empties the stock tables and fills each with `count` rows of other records (activo 4,
    so that they look like records long exported); returns the greatest id they took, above
    which a run's own rows go (reseed_batch)."""
    path = os.path.join(work_dir, "background-%d.tsv" % count)
    with open(path, "w", encoding="utf-8") as f:
        for x in range(count):
            f.write("%d\tCJ-B\t2020-01-01 09:00:00\t4\tEXP. Fondo\n" % (FIRST_BACKGROUND_NHC + x))
    sql = ["SET GLOBAL local_infile = 1;",
           "TRUNCATE TABLE Norvelo.stock_hcs_act;", "TRUNCATE TABLE Norvelo.stock_hcs_pasv;",
           "TRUNCATE TABLE Norvelo.logs;", stock_layout_sql(layout)]
    for t in ("act", "pasv"):
        sql.append("LOAD DATA LOCAL INFILE '%s' INTO TABLE Norvelo.stock_hcs_%s "
                   "CHARACTER SET utf8mb4 (nhc, caja, fecha_hora, activo, estado);" % (path, t))
    admin_sql("\n".join(sql), local_infile=True)
    os.remove(path)
    return int(admin_sql("SELECT GREATEST((SELECT COALESCE(MAX(id), 0) FROM "
                         "Norvelo.stock_hcs_act), (SELECT COALESCE(MAX(id), 0) FROM "
                         "Norvelo.stock_hcs_pasv));").strip())


def reseed_batch(n, above_id, work_dir):
    """Puts back the rows of the first n records of the batch, as before a run, above the
    background rows, and empties logs."""
    paths = write_stock_files(n, work_dir)
    sql = ["SET GLOBAL local_infile = 1;", "TRUNCATE TABLE Norvelo.logs;"]
    for t in ("act", "pasv"):
        sql.append("DELETE FROM Norvelo.stock_hcs_%s WHERE id > %d;" % (t, above_id))
        sql.append("LOAD DATA LOCAL INFILE '%s' INTO TABLE Norvelo.stock_hcs_%s "
                   "CHARACTER SET utf8mb4 (nhc, caja, fecha_hora, activo, estado);" % (paths[t], t))
    sql.append("ANALYZE TABLE Norvelo.stock_hcs_act, Norvelo.stock_hcs_pasv;")
    admin_sql("\n".join(sql), local_infile=True)


def stock_state(above_id=0):
    """A digest of what a run leaves in the stock database, without the insert times, to show
    that two runs did the same work."""
    out = admin_sql(
        "SET SESSION group_concat_max_len = 1 << 30;\n"
        "SELECT COUNT(*), MD5(GROUP_CONCAT(CONCAT_WS('|', nhc, caja, activo, estado) "
        "ORDER BY nhc, id SEPARATOR '\\n')) FROM Norvelo.stock_hcs_act WHERE id > %d;\n"
        "SELECT COUNT(*), MD5(GROUP_CONCAT(CONCAT_WS('|', nhc, caja, activo, estado) "
        "ORDER BY nhc, id SEPARATOR '\\n')) FROM Norvelo.stock_hcs_pasv WHERE id > %d;\n"
        % (above_id, above_id) +
        "SELECT COUNT(*), MD5(GROUP_CONCAT(CONCAT_WS('|', usuario, descripcion, tipo_mensaje) "
        "ORDER BY id SEPARATOR '\\n')) FROM Norvelo.logs;\n")
    return out.split()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("what", choices=("production", "stock", "expect"))
    ap.add_argument("n", type=int)
    ap.add_argument("batch", type=int, nargs="?", default=5001)
    ap.add_argument("--layout", choices=LAYOUTS, default="indexed")
    ap.add_argument("--dir", default=None, help="where the generated files go")
    a = ap.parse_args()
    if a.what == "expect":
        print(json.dumps(expectation(a.n), indent=2))
        return 0
    work_dir = a.dir or tempfile.mkdtemp(prefix="hcs-seed.")
    if a.what == "production":
        print(load_production(a.n, a.batch, a.layout, work_dir))
    else:
        seed_stock(a.n, a.layout, work_dir)
        print(work_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main())
