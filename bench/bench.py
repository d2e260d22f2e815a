#!/usr/bin/env python3
"""Measures the program's automatic run against the floor client on the same servers and data.

Needs the environment of tests/servers/servers.sh (bench/run.sh provides it). For each batch
size it loads the production stand-in once, then runs the program and the floor client in turn,
`reps` times each, alternating which goes first, with the stock tables seeded afresh before
every run. Each run is timed from start to exit (wall clock), with its CPU time from wait4() and its
peak resident set size from /usr/bin/time; the stock server's GLOBAL status counters and the stand-in's statement log
give the statements it sent. A run that fails, writes the wrong number of log rows, or leaves
the stock database different from the other client's run stops the benchmark: its time would
not mean anything.

Prints a Markdown table and writes every run to results.json in the work folder.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time

import seed

BATCH = 5001
# The first --small records of BATCH again as a batch of their own: the rows read beyond a run's
# fixed costs (the survey of the tables) are the difference of the two runs.
SMALL_BATCH = BATCH + 10
# A batch number the production database does not hold: a run over no records at all, behind
# the same links, whose time is the start-up taken off a run's.
EMPTY_BATCH = 7001
STAGE = "DIGI"
# The program's two ways through a batch, chosen by the settings key [sync] engine: a chunk of
# records read, planned and applied at once, or one record at a time.
ENGINES = ("batch", "per-record")
COUNTERS = ("Com_stmt_prepare", "Com_stmt_execute", "Com_stmt_reset", "Com_stmt_close",
            "Com_stmt_fetch", "Com_stmt_send_long_data", "Questions")


def global_status(server="stock"):
    out = seed.admin_sql("SHOW GLOBAL STATUS WHERE Variable_name LIKE 'Com\\_%' "
                         "OR Variable_name LIKE 'Handler\\_read\\_%' "
                         "OR Variable_name = 'Questions';", server=server)
    status = {}
    for line in out.splitlines():
        name, _, value = line.partition("\t")
        if value.strip().isdigit():
            status[name] = int(value)
    return status


def peer_requests():
    """(statement requests, logins, unwanted requests) in the stand-in's statement log since it
    was last cleared. Unwanted: an unprepare before the last statement (unpreparing as the
    connection closes is fine), any cursor call, or a cancel."""
    with open(os.environ["HCS_PEER_LOG"], encoding="utf-8") as f:
        entries = [json.loads(line) for line in f if line.strip()]
    procs = [str(e.get("proc") or "") for e in entries]
    statements = [k for k, e in enumerate(entries)
                  if e.get("kind") in ("batch", "rpc") and procs[k] != "sp_unprepare"]
    last = statements[-1] if statements else -1
    logins = sum(e.get("kind") == "login" for e in entries)
    unwanted = sum(1 for k, e in enumerate(entries)
                   if (procs[k] == "sp_unprepare" and k < last) or procs[k].startswith("sp_cursor")
                   or e.get("kind") == "attention")
    return len(statements), logins, unwanted


def write_settings(config_dir, e=None, engine=None):
    os.makedirs(config_dir, exist_ok=True)
    e = e or os.environ
    # The floor client connects in clear; the program is set to connect the same way, so that
    # the two runs pay the same transport and the figures compare the clients alone.
    text = (
        "[stock]\nhost={h}\nport={p}\nuser={u}\npassword={pw}\ntls=off\n\n"
        "[stock_mirror]\nhost={h}\nport={mp}\nuser={mu}\npassword={mpw}\ntls=off\n\n"
        "[production]\nserver={ph}\nport={pp}\nuser={pu}\npassword={ppw}\n"
        "catalog=PRODUCCIONNORVELO\nworkstation_id=BENCH\nencryption=off\n" +
        ("\n[sync]\nengine=%s\n" % engine if engine else "")).format(
        h=e["HCS_STOCK_HOST"], p=e["HCS_STOCK_PORT"], u=e["HCS_STOCK_USER"],
        pw=e["HCS_STOCK_PASSWORD"], mp=e["HCS_MIRROR_PORT"], mu=e["HCS_MIRROR_USER"],
        mpw=e["HCS_MIRROR_PASSWORD"], ph=e["HCS_PROD_HOST"],
        pp=e["HCS_PROD_PORT"], pu=e["HCS_PROD_USER"], ppw=e["HCS_PROD_PASSWORD"])
    path = os.path.join(config_dir, "actualiza_hcs.ini")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.chmod(path, 0o600)
    return path


def handler_reads(delta):
    return sum(v for k, v in delta.items() if k.startswith("Handler_read_"))


def start_probe(probe):
    """probe: (floor client, nhc, ms between updates). The second client, connected and
    updating before this returns."""
    p = subprocess.Popen([probe[0], "--probe", probe[1], str(probe[2])], env=os.environ,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    time.sleep(0.3)
    return p


def stop_probe(p):
    text = p.communicate(timeout=60)[0]  # closes its input: it stops and reports
    if p.returncode != 0:
        raise SystemExit("the second client failed: %s" % text.strip())
    fields = dict(f.split("=") for f in text.split()[1:] if "=" in f)
    return {k: float(v) for k, v in fields.items()}


# What the second client adds to the stock server's counters (calibrate_probe): per update, one
# execute of its UPDATE; once, its session's set-up, its prepare and its close.
PROBE_PER_UPDATE = ("Com_stmt_execute", "Com_update")
PROBE_COST = {"reads_per_update": 0.0, "questions": 0, "commands": {"Com_stmt_prepare": 1}}


def calibrate_probe(floor, nhc, every_ms):
    """What the second client's own statements add to the stock server's counters while no run
    is on: rows read per update (Handler_read_*), and the statements it sends beyond one execute
    per update. run_once takes both off a run's figures."""
    # The admin's own SHOW GLOBAL STATUS: a question, and the rows it reads.
    first, second = global_status(), global_status()
    show = {k: second.get(k, 0) - first.get(k, 0) for k in second}
    before = global_status()
    p = start_probe((floor, nhc, every_ms))
    time.sleep(1.0)
    result = stop_probe(p)
    after = global_status()
    delta = {k: after.get(k, 0) - before.get(k, 0) - show.get(k, 0) for k in after}
    updates = int(result["updates"])
    PROBE_COST["questions"] = delta["Questions"] - updates
    PROBE_COST["reads_per_update"] = handler_reads(delta) / max(updates, 1)
    PROBE_COST["commands"] = {k: v for k, v in delta.items()
                              if k.startswith("Com_") and v and k not in PROBE_PER_UPDATE}
    return dict(PROBE_COST, updates=updates)


def run_once(who, command, env, n, work, above_id=0, probe=None, engine=None):
    """One run of a client. probe: (floor client, nhc, ms between updates) to run a second
    client's updates of a record's rows during the run; its slowest wait is returned. engine:
    the program's engine ([sync] engine), None for the floor client."""
    seed.peer_control("clear-log")
    before = global_status()
    out_path = os.path.join(work, "%s.out" % who)
    rss_path = os.path.join(work, "%s.rss" % who)
    timeout = 600 + n * 0.05
    prober = start_probe(probe) if probe is not None else None
    with open(out_path, "w") as out:
        t0 = time.perf_counter()
        p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss_path] + command, env=env,
                             stdout=out, stderr=subprocess.STDOUT)
        timer = threading.Timer(timeout, p.kill)
        timer.start()
        # wait4 gives the CPU time of /usr/bin/time and of the client it waited for; the peak
        # resident set size comes from /usr/bin/time, since a forked child starts out as big
        # as this script.
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
        timer.cancel()
        p.returncode = os.waitstatus_to_exitcode(status)
    probe_result = stop_probe(prober) if prober is not None else None
    after = global_status()
    if p.returncode != 0:
        with open(out_path) as f:
            raise SystemExit("%s failed with status %d:\n%s" % (who, p.returncode, f.read()))
    with open(rss_path) as f:
        maxrss_kib = f.read().split()[-1]
    user, system = usage.ru_utime, usage.ru_stime
    requests, logins, unwanted = peer_requests()
    delta = {k: after.get(k, 0) - before.get(k, 0) for k in after}
    reads = handler_reads(delta)
    if probe_result is not None:
        # The second client's own statements: its session's set-up, one prepare, then one
        # execute per update, and the rows its updates read (calibrate_probe).
        updates = int(probe_result["updates"])
        for k in PROBE_PER_UPDATE:
            delta[k] = delta.get(k, 0) - updates
        for k, v in PROBE_COST["commands"].items():
            delta[k] = delta.get(k, 0) - v
        delta["Questions"] -= updates + PROBE_COST["questions"]
        reads -= PROBE_COST["reads_per_update"] * updates
    return {"who": who, "engine": engine, "n": n, "wall": wall, "user": float(user),
            "sys": float(system),
            "maxrss_mib": int(maxrss_kib) / 1024.0,
            "stock": {k: delta.get(k, 0) for k in COUNTERS},
            "stock_other": {k: v for k, v in delta.items() if v and k not in COUNTERS},
            "production_requests": requests, "production_logins": logins,
            "production_unwanted": unwanted,
            "handler_reads": reads, "probe": probe_result,
            "state": seed.stock_state(above_id)}


def check(run, expect):
    """The program (and the floor client, unless --as-written) surveys the two stock tables and
    loteado once before the first record of a batch that has records (src/sync/text_binding.h),
    and reads the two stock tables' primary keys and loteado's clustered key from the catalogs
    once (src/sync/run_context.h, CatalogFacts; the clustered key in the same request as
    loteado's survey): four stock statements and one production request more than the
    statements of the cascade as it is written; and before each step's
    update it reads the rows' before image for the run journal (src/sync/journal.h), one stock
    statement more per record a step changes; the plan of each of steps 4, 6 and 7 that a
    record reaches, once (src/sync/record_update.cpp, first_row_by_key); and each insert read
    back as stored (src/sync/text_binding.h, inserted).

    The batch engine sends its own statements, a few a chunk: its run is held to one log row
    per record and, by the caller, to the stock data the per-record path leaves."""
    problems = []
    n = expect["records"]
    logs = int(run["state"][4])
    if logs != n:
        problems.append("%d log rows for %d records" % (logs, n))
    if run["production_unwanted"]:
        problems.append("%d unprepare, cursor or cancel requests on the production side"
                        % run["production_unwanted"])
    if run.get("engine") == "batch":
        return problems
    survey = run["who"] != "floor as written" and n > 0
    # The journal's read of the largest ids comes before every change, an insert's too.
    journal = (expect["step_updates"] + expect["inserts"]) if run["who"] != "floor as written" \
        else 0
    plans = expect["plans"] if run["who"] != "floor as written" else 0
    # Each insert is read back as stored (TextBinding::inserted) after a survey.
    read_back = expect["inserts"] if survey else 0
    expect = dict(expect, stock_statements=(expect["stock_statements"] + 4 * survey + journal +
                                            plans + read_back),
                  production_requests=expect["production_requests"] + survey)
    s = run["stock"]
    if s["Com_stmt_execute"] != expect["stock_statements"]:
        problems.append("%d stock executes, expected %d" % (s["Com_stmt_execute"],
                                                           expect["stock_statements"]))
    if run["production_requests"] != expect["production_requests"]:
        problems.append("%d production requests, expected %d" % (run["production_requests"],
                                                                expect["production_requests"]))
    return problems


def program_knows_engine(program):
    """Whether the program's settings have the key [sync] engine (its --help lists them)."""
    r = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=60,
                       env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
    return any(line.split()[:1] == ["engine"] for line in (r.stdout + r.stderr).splitlines())


def config_dir(work, engine):
    return os.path.join(work, "config-" + engine)


def write_all_settings(a, work, e=None):
    """The settings file of each engine's client, pointed at e's servers (default: the
    environment's); the key is left out where the program does not know it."""
    for engine in a.engines:
        write_settings(config_dir(work, engine), e, engine if a.engine_key else None)


def clients(args, work):
    """(name, command, environment, engine) of each client a case runs: the program on each
    engine of --engines, each with a settings file of its own, and the floor client."""
    out = []
    for engine in args.engines:
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen",
                   XDG_CONFIG_HOME=config_dir(work, engine))
        out.append((engine, [args.program, str(BATCH), STAGE], env, engine))
    if args.with_floor:
        out.append(("floor", [args.floor, str(BATCH), STAGE], dict(os.environ), None))
    return out


def program_and_floor(args, work):
    """The two clients of the modes that compare one program with the floor: the program on
    the first engine of --engines, named "program"."""
    engine = args.engines[0]
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_CONFIG_HOME=config_dir(work, engine))
    return [("program", [args.program, str(BATCH), STAGE], env, engine),
            ("floor", [args.floor, str(BATCH), STAGE], dict(os.environ), None)]


def measure(args, work, n, reps, runs):
    seed.load_production(n, BATCH, args.layout, work)
    paths = seed.write_stock_files(n, work)
    expect = seed.expectation(n, STAGE)
    pairs = []
    for rep in range(reps):
        order = program_and_floor(args, work)
        if rep % 2:
            order.reverse()
        got = {}
        for who, command, env, engine in order:
            seed.seed_stock(n, args.layout, work, paths)
            r = run_once(who, command, env, n, work, engine=engine)
            r["problems"] = check(r, expect)
            runs.append(r)
            got[who] = r
            print("  N=%-6d %-7s %8.3f s  %6.1f MiB  %s" % (
                n, who, r["wall"], r["maxrss_mib"], "; ".join(r["problems"]) or "ok"),
                file=sys.stderr, flush=True)
        if got["program"]["state"] != got["floor"]["state"]:
            raise SystemExit("N=%d: the program and the floor client left different stock "
                             "data: %s / %s" % (n, got["program"]["state"], got["floor"]["state"]))
        pairs.append(got)
    return expect, pairs


def summarize(n, expect, pairs, fixed):
    prog = [p["program"] for p in pairs]
    floor = [p["floor"] for p in pairs]
    ratio = statistics.median(p["program"]["wall"] / p["floor"]["wall"] for p in pairs)
    wall_p = statistics.median(r["wall"] for r in prog)
    wall_f = statistics.median(r["wall"] for r in floor)
    st = prog[0]["stock"]
    return {
        "n": n, "reps": len(pairs),
        "program_wall": wall_p, "floor_wall": wall_f, "ratio": ratio,
        "program_rps": n / wall_p, "floor_rps": n / wall_f,
        "program_us_per_record": 1e6 * wall_p / n,
        "program_us_per_record_marginal": 1e6 * (wall_p - fixed["program"]) / n,
        "floor_us_per_record": 1e6 * wall_f / n,
        "floor_us_per_record_marginal": 1e6 * (wall_f - fixed["floor"]) / n,
        "statements_per_record": (st["Com_stmt_execute"] + prog[0]["production_requests"]) / n,
        "expected_statements_per_record":
            (expect["stock_statements"] + expect["production_requests"]) / n,
        "program_prepares": max(r["stock"]["Com_stmt_prepare"] for r in prog),
        "program_resets": max(r["stock"]["Com_stmt_reset"] for r in prog),
        "program_closes": max(r["stock"]["Com_stmt_close"] for r in prog),
        "program_unwanted_production": max(r["production_unwanted"] for r in prog),
        "distinct_texts": expect["distinct_stock_texts"],
        "program_maxrss_mib": max(r["maxrss_mib"] for r in prog),
        "floor_maxrss_mib": max(r["maxrss_mib"] for r in floor),
        "program_cpu_us_per_record":
            1e6 * (statistics.median(r["user"] + r["sys"] for r in prog) - fixed["program_cpu"]) / n,
        "floor_cpu_us_per_record":
            1e6 * (statistics.median(r["user"] + r["sys"] for r in floor) - fixed["floor_cpu"]) / n,
        "problems": sorted({q for r in prog + floor for q in r["problems"]}),
        "program_other_counters": prog[0]["stock_other"],
        "floor_other_counters": floor[0]["stock_other"],
    }


def table(rows, fixed):
    out = ["| N | runs of each | program rec/s | floor rec/s | statements/record | "
           "program/floor wall time (median of pairs) | µs/record beyond start-up, program / "
           "floor | CPU µs/record beyond start-up, program / floor | peak RSS, program / floor | "
           "stock prepares / resets / closes (program) |",
           "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        out.append("| %d | %d | %.0f | %.0f | %.2f | %.3f | %.0f / %.0f | %.1f / %.1f | "
                   "%.1f / %.1f MiB | %d / %d / %d (%d texts) |" % (
                       r["n"], r["reps"], r["program_rps"], r["floor_rps"],
                       r["statements_per_record"], r["ratio"],
                       r["program_us_per_record_marginal"], r["floor_us_per_record_marginal"],
                       r["program_cpu_us_per_record"], r["floor_cpu_us_per_record"],
                       r["program_maxrss_mib"], r["floor_maxrss_mib"], r["program_prepares"],
                       r["program_resets"], r["program_closes"], r["distinct_texts"]))
    out.append("")
    out.append("Start-up to exit with an empty batch (median wall / CPU): program %.3f s / "
               "%.3f s, floor %.3f s / %.3f s." % (fixed["program"], fixed["program_cpu"],
                                                    fixed["floor"], fixed["floor_cpu"]))
    by_n = {r["n"]: r for r in rows}
    if 1000 in by_n and 100000 in by_n:
        a, b = by_n[1000], by_n[100000]
        out.append("Program per-record time at 100,000 against 1,000: %.3f (wall time / N), "
                   "%.3f (wall beyond start-up), %.3f (CPU beyond start-up)." % (
                       b["program_us_per_record"] / a["program_us_per_record"],
                       b["program_us_per_record_marginal"] / a["program_us_per_record_marginal"],
                       b["program_cpu_us_per_record"] / a["program_cpu_us_per_record"]))
    return "\n".join(out)


def archive(a, work):
    """--layout archive: text record numbers on both databases (the fixtures' column types)
    under `backgrounds` rows of other records in each stock table and in loteado, the program
    against the number-bound floor client (which sends the statements as the cascade gives
    them) and against the same batch on the indexed layout, with a second client updating an
    unrelated record during the runs."""
    backgrounds = [int(x) for x in a.backgrounds.split(",")]
    n, small, n_floor = a.records, a.small, a.floor_records
    extra = ((BATCH + 10, small), (BATCH + 20, n_floor))
    probe_nhc = str(seed.FIRST_BACKGROUND_NHC + 7)
    (_, _, prog_env, engine), (_, _, floor_env, _) = program_and_floor(a, work)
    runs, rows = [], []

    def one(who, batch, count, above, probe):
        seed.reseed_batch(count, above, work)
        command = ([a.program] if who == "program" else [a.floor, "--as-written"]) + [
            str(batch), STAGE]
        r = run_once(who, command, prog_env if who == "program" else floor_env, count, work,
                     above, (a.floor, probe_nhc, 2) if probe else None,
                     engine if who == "program" else None)
        r["problems"] = check(r, seed.expectation(count, STAGE))
        r["layout"] = layout
        r["background"] = bg
        runs.append(r)
        print("  %-8s %8d rows %-7s N=%-5d %9.3f s  %s" % (
            layout, bg, who, count, r["wall"], "; ".join(r["problems"]) or "ok"),
            file=sys.stderr, flush=True)
        return r

    plan = [("archive", b) for b in backgrounds] + [("indexed", backgrounds[-1])]
    for layout, bg in plan:
        t0 = time.perf_counter()
        seed.load_production(n, BATCH, layout, work, extra, background=bg)
        above = seed.seed_background(bg, layout, work)
        print("  %-8s %8d rows loaded in %.0f s" % (layout, bg, time.perf_counter() - t0),
              file=sys.stderr, flush=True)
        larges, littles = [], []
        for rep in range(a.archive_reps):
            larges.append(one("program", BATCH, n, above, False))
            littles.append(one("program", BATCH + 10, small, above, False))
        probed = one("program", BATCH, n, above, True)
        wall = statistics.median(r["wall"] for r in larges)
        wall_small = statistics.median(r["wall"] for r in littles)
        reads = statistics.median(r["handler_reads"] for r in larges)
        reads_small = statistics.median(r["handler_reads"] for r in littles)
        large, little = larges[0], littles[0]
        row = {"layout": layout, "background": bg, "n": n, "small": small,
               "reps": a.archive_reps, "wall": wall, "wall_small": wall_small,
               "ms_per_record": 1e3 * wall / n,
               "ms_per_record_marginal": 1e3 * (wall - wall_small) / (n - small),
               "reads_per_record": reads / n,
               "reads_per_record_marginal": (reads - reads_small) / (n - small),
               "probe_max_ms": probed["probe"]["max_ms"],
               "probe_p99_ms": probed["probe"]["p99_ms"],
               "probe_updates": probed["probe"]["updates"],
               "problems": sorted({p for r in larges + littles + [probed]
                                   for p in r["problems"]})}
        if layout == "archive" and bg == backgrounds[-1]:
            floor = one("floor as written", BATCH + 20, n_floor, above, True)
            same = one("program", BATCH + 20, n_floor, above, False)
            if floor["state"] != same["state"]:
                raise SystemExit("the program and the floor client left different stock data "
                                 "for the batch of %d: %s / %s" % (n_floor, same["state"],
                                                                  floor["state"]))
            # The floor's run carries the second client, whose updates add a few rows read each
            # to the floor's figure (next to a million per statement of its own).
            row["floor"] = {"n": n_floor, "wall": floor["wall"],
                            "ms_per_record": 1e3 * floor["wall"] / n_floor,
                            "reads_per_record": floor["handler_reads"] / n_floor,
                            "probe_max_ms": floor["probe"]["max_ms"],
                            "probe_p99_ms": floor["probe"]["p99_ms"],
                            "program_wall_same_batch": same["wall"]}
            row["problems"] = sorted(set(row["problems"] + floor["problems"] + same["problems"]))
        rows.append(row)
    with open(os.path.join(work, "results.json"), "w") as f:
        json.dump({"layout": "archive", "summary": rows, "runs": runs}, f, indent=1)
    print(archive_table(rows))
    bad = [r for r in rows if r["problems"]]
    for r in bad:
        print("%s, %d rows: %s" % (r["layout"], r["background"], "; ".join(r["problems"])))
    return 1 if bad else 0


def archive_table(rows):
    out = ["Program figures: the median of %d runs of each batch." % rows[0]["reps"], "",
           "| layout | rows in each table | client | records | wall time | ms/record | ms/record "
           "beyond the first %d records | rows read/record (Handler_read_*) | rows read/record "
           "beyond the first %d | second client's slowest update (p99) |" % (
               rows[0]["small"], rows[0]["small"]),
           "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        out.append("| %s | %d | program | %d | %.2f s | %.3f | %.3f | %.1f | %.1f | %.1f ms "
                   "(%.1f) |" % (r["layout"], r["background"], r["n"], r["wall"],
                                 r["ms_per_record"], r["ms_per_record_marginal"],
                                 r["reads_per_record"], r["reads_per_record_marginal"],
                                 r["probe_max_ms"], r["probe_p99_ms"]))
        if "floor" in r:
            f = r["floor"]
            out.append("| %s | %d | floor (number-bound) | %d | %.2f s | %.1f | | %.0f | | "
                       "%.1f ms (%.1f) |" % (r["layout"], r["background"], f["n"], f["wall"],
                                             f["ms_per_record"], f["reads_per_record"],
                                             f["probe_max_ms"], f["probe_p99_ms"]))
    arch = [r for r in rows if r["layout"] == "archive"]
    big = arch[-1]
    idx = next(r for r in rows if r["layout"] == "indexed")
    out.append("")
    if "floor" in big:
        f = big["floor"]
        out.append("- Floor per record against the program's, at %d rows: %.0f times (per record "
                   "of the whole run), %.0f times (beyond the first %d records)." % (
                       big["background"], f["ms_per_record"] / big["ms_per_record"],
                       f["ms_per_record"] / big["ms_per_record_marginal"], big["small"]))
    out.append("- Program per record, archive against indexed layout at %d rows: %.2f (whole "
               "run), %.2f (beyond the first %d records)." % (
                   big["background"], big["ms_per_record"] / idx["ms_per_record"],
                   big["ms_per_record_marginal"] / idx["ms_per_record_marginal"], big["small"]))
    out.append("- Rows read per record beyond the first %d records: %s." % (
        big["small"], ", ".join("%.1f at %d rows" % (r["reads_per_record_marginal"],
                                                      r["background"]) for r in arch)))
    out.append("- Second client's slowest update during the program's run: %s." % ", ".join(
        "%.1f ms (%s, %d rows)" % (r["probe_max_ms"], r["layout"], r["background"])
        for r in rows))
    return "\n".join(out)


def peer_round_trips():
    """Requests of every kind in the stand-in's statement log since it was last cleared (each
    one answered: a round trip), and the logins."""
    with open(os.environ["HCS_PEER_LOG"], encoding="utf-8") as f:
        kinds = [json.loads(line).get("kind") for line in f if line.strip()]
    return (sum(k in ("batch", "rpc", "transaction", "attention") for k in kinds),
            sum(k == "login" for k in kinds))


class Proxy:
    """bench/delay_proxy.py in front of the stock server, the mirror and the stand-in, adding
    `rtt_ms` to each link's round trip; env() is the clients' environment pointed at it."""

    def __init__(self, rtt_ms, work):
        e = os.environ
        self.targets = {"HCS_STOCK_PORT": "%s:%s" % (e["HCS_STOCK_HOST"], e["HCS_STOCK_PORT"]),
                        "HCS_MIRROR_PORT": "%s:%s" % (e["HCS_STOCK_HOST"], e["HCS_MIRROR_PORT"]),
                        "HCS_PROD_PORT": "%s:%s" % (e["HCS_PROD_HOST"], e["HCS_PROD_PORT"])}
        args = []
        for target in self.targets.values():
            args += ["0", target]
        self.stats = os.path.join(work, "proxy-stats.json")
        self.p = subprocess.Popen(
            [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                          "delay_proxy.py"), "--delay-ms", str(rtt_ms / 2.0),
             "--stats", self.stats] + args, stdout=subprocess.PIPE, text=True)
        ports = {}
        for line in self.p.stdout:
            if line.strip() == "ready":
                break
            port, target = line.split()
            ports[target] = port
        self.ports = {k: ports[t] for k, t in self.targets.items()}

    def env(self, base):
        return dict(base, **self.ports)

    def close(self):
        self.p.terminate()
        self.p.wait(timeout=30)
        with open(self.stats) as f:
            return json.load(f)


def delays(a, work):
    """--delays: the program on each engine and the floor client side by side behind
    bench/delay_proxy.py at each added round trip, for each stage and batch size, on the indexed
    layout or on the archive layout under each --background count of rows of other records a
    table. Each client runs once per case (--delay-reps), the stock tables seeded afresh before
    each run; round trips are counted on the servers: the stock server's and the mirror's
    GLOBAL Com_* counters and Questions, and the stand-in's statement log. The time beyond
    start-up is the run's wall time less that of an empty batch behind the same proxy (its
    connections, the batch statements, the window). Without a proxy each client also runs the
    batch's first --small records, so that the rows read a record beyond the run's fixed costs
    (the survey) are the difference of the two runs. During every run of the batch a second
    client updates one row of the batch every --probe-every ms; its slowest update is the
    lock-wait figure. Every run of a batch must leave the stock and log data the first run of
    that batch left, whatever the client, engine or link."""
    # "direct": no proxy at all, the clients on the servers' own ports.
    rtts = [x if x == "direct" else float(x) for x in a.delays.split(",")]
    stages = a.stages.split(",")
    sizes = [int(x) for x in a.sizes.split(",")]
    backgrounds = [int(x) for x in a.background.split(",")] if a.layout == "archive" else [0]
    small = a.small
    runs, rows, problems = [], [], []
    base = [(who, command[:-2], env, engine) for who, command, env, engine in clients(a, work)]
    # (rows in each table, N, stage) -> (the run that left it, its state): the first run of each
    # batch, or that of an earlier benchmark's results (--reference).
    reference = {}
    for path in a.reference or ():
        if not os.path.exists(path):
            print("bench: no reference %s" % path, file=sys.stderr)
            continue
        with open(path) as f:
            for r in json.load(f)["runs"]:
                if r.get("n") and r.get("stage"):
                    r["who"] = "%s (%s)" % (r["who"], os.path.basename(path))
                    reference.setdefault((r["background"], r["n"], r["stage"]), (r, r["state"]))

    def one(who, command, env, engine, n, expect, above, paths, probe):
        if n == 0:
            seed.admin_sql("TRUNCATE TABLE Norvelo.logs;")  # an empty batch changes nothing else
        elif above:
            seed.reseed_batch(n, above, work)
        else:
            seed.seed_stock(n, a.layout, work, paths[n])
        mirror_before = global_status("mirror")
        r = run_once(who, command, env, n, work, above, probe, engine)
        mirror_after = global_status("mirror")
        r["mirror"] = {k: v - mirror_before.get(k, 0) for k, v in mirror_after.items()
                       if v != mirror_before.get(k, 0) and not k.startswith("Handler_")}
        r["production_round_trips"], r["production_logins"] = peer_round_trips()
        r["problems"] = check(r, expect)
        return r

    for bg in backgrounds:
        for n in sizes:
            t0 = time.perf_counter()
            extra = ((SMALL_BATCH, small),) if small else ()
            seed.load_production(n, BATCH, a.layout, work, extra, background=bg)
            above = seed.seed_background(bg, a.layout, work) if bg else 0
            paths = {} if bg else {k: seed.write_stock_files(k, work) for k in {n, small} if k}
            # The second client's row: a record of the middle of the batch found by step 1, so
            # that it has a row in stock_hcs_act, which the second client updates.
            probe_nhc = str(seed.nhc((n // 2) // 10 * 10))
            cost = calibrate_probe(a.floor, probe_nhc, a.probe_every) if a.probe_every else None
            print("  %s %d rows N=%d loaded in %.0f s; second client: %s" % (
                a.layout, bg, n, time.perf_counter() - t0, cost), file=sys.stderr, flush=True)
            for stage in stages:
                for rtt in rtts:
                    proxy = Proxy(rtt, work) if rtt != "direct" else None
                    link = proxy.env if proxy else dict
                    write_all_settings(a, work, link(os.environ))
                    # Without a proxy the batch runs once alone, for its time and the rows it
                    # reads, and once more beside the second client; behind one only beside it.
                    cases = [(0, EMPTY_BATCH, False)]
                    if rtt == "direct":
                        if small:
                            cases.append((small, SMALL_BATCH, False))
                        cases.append((n, BATCH, False))
                    if a.probe_every:
                        cases.append((n, BATCH, True))
                    elif rtt != "direct":
                        cases.append((n, BATCH, False))
                    for count, batch, probed in cases:
                        got = {}
                        probe = (a.floor, probe_nhc, a.probe_every) if probed else None
                        for rep in range(a.delay_reps):
                            # Which client goes first turns from one case to the next.
                            k = (len(rows) + rep) % len(base)
                            for who, command, env, engine in base[k:] + base[:k]:
                                r = one(who, command + [str(batch), stage], link(env), engine,
                                        count, seed.expectation(count, stage), above, paths,
                                        probe)
                                r.update(stage=stage, rtt_ms=rtt, layout=a.layout, background=bg,
                                         batch_of=n)
                                key = (bg, count, stage)
                                if count and key not in reference:
                                    reference[key] = (r, r["state"])
                                elif count and r["state"] != reference[key][1]:
                                    first = reference[key][0]
                                    r["problems"].append(
                                        "stock or log data differ from those of %s %s" % (
                                            first["who"], rtt_text(first["rtt_ms"])))
                                runs.append(r)
                                got.setdefault(who, []).append(r)
                                print("  %s %d rows %s N=%-6d %-5s %-10s %8.3f s  %6.1f MiB  %s%s"
                                      % (a.layout, bg, rtt_text(rtt), count, stage, who,
                                         r["wall"], r["maxrss_mib"],
                                         "second client's longest wait %.1f ms  " %
                                         r["probe"]["max_ms"] if r["probe"] else "",
                                         "; ".join(r["problems"]) or "ok"),
                                      file=sys.stderr, flush=True)
                        rows.append({"stage": stage, "rtt_ms": rtt, "n": count, "batch_of": n,
                                     "background": bg, "probed": probed, "runs": got})
                    if proxy:
                        runs[-1]["proxy"] = proxy.close()
            write_all_settings(a, work)
    summary = delay_summary(rows)
    goals = delay_goals(summary, a.layout)
    with open(os.path.join(work, "results.json"), "w") as f:
        json.dump({"mode": "delays", "layout": a.layout, "backgrounds": backgrounds,
                   "small": small, "probe_every_ms": a.probe_every, "probe_cost": PROBE_COST,
                   "summary": summary, "goals": goals, "runs": runs}, f, indent=1)
    print(delay_table(summary, a.layout))
    print()
    print("\n".join(goals))
    bad = sorted({p for r in runs for p in r["problems"]} | set(problems))
    for p in bad:
        print("problem: %s" % p)
    return 1 if bad else 0


def stock_round_trips(r):
    """Commands the client sent the stock server that wait for a reply: each prepared
    statement's prepare and executes, and each text statement. Questions counts the
    executes and the text statements, not the prepares; the admin's own SHOW GLOBAL STATUS after
    the run (one) is taken off. A close has no reply and is not a round trip (resets, fetches
    and long data are in results.json: none is sent)."""
    s = r["stock"]
    return s["Questions"] - 1 + s["Com_stmt_prepare"]


def rtt_text(rtt):
    return "none (no proxy)" if rtt == "direct" else "+%g ms" % rtt


def delay_summary(rows):
    """One entry per client and case of the batch itself, with the figures of its empty batch
    behind the same link and of its small batch without a proxy taken off."""
    empty, smalls = {}, {}
    for r in rows:
        for who, rs in r["runs"].items():
            case = (r["background"], r["batch_of"], r["stage"], who)
            if r["n"] == 0:
                empty[case + (r["rtt_ms"],)] = statistics.median(x["wall"] for x in rs)
            elif r["n"] != r["batch_of"]:
                smalls[case] = {"n": r["n"],
                                "reads": statistics.median(x["handler_reads"] for x in rs),
                                "wall": statistics.median(x["wall"] for x in rs)}
    # The runs beside the second client, where the same case also ran alone (without a proxy):
    # they give the lock-wait figures only.
    alone = {(r["background"], r["batch_of"], r["stage"], r["rtt_ms"]) for r in rows
             if r["n"] and r["n"] == r["batch_of"] and not r.get("probed")}
    beside = {}
    for r in rows:
        if r.get("probed"):
            for who, rs in r["runs"].items():
                beside[(r["background"], r["batch_of"], r["stage"], r["rtt_ms"], who)] = rs
    out = []
    for r in rows:
        if r["n"] == 0 or r["n"] != r["batch_of"]:
            continue
        if r.get("probed") and (r["background"], r["n"], r["stage"], r["rtt_ms"]) in alone:
            continue
        for who, rs in r["runs"].items():
            x = rs[0]
            n = r["n"]
            case = (r["background"], n, r["stage"], who)
            wall = statistics.median(y["wall"] for y in rs)
            fixed = empty[case + (r["rtt_ms"],)]
            # Rows read by the runs alone; beside the second client its own reads are taken
            # off as calibrated, which is not exact under lock waits.
            reads = statistics.median(y["handler_reads"] for y in rs)
            little = smalls.get(case)
            probes = [y["probe"] for y in beside.get(case[:3] + (r["rtt_ms"], who), rs)
                      if y["probe"]]
            out.append({
                "background": r["background"], "stage": r["stage"], "rtt_ms": r["rtt_ms"],
                "n": n, "who": who, "runs": len(rs), "wall": wall, "empty_wall": fixed,
                "beyond_start": wall - fixed,
                "ms_per_record_beyond_start": 1e3 * (wall - fixed) / n,
                "stock_round_trips": stock_round_trips(x),
                "stock_per_record": stock_round_trips(x) / n,
                "stock_executes": x["stock"]["Com_stmt_execute"],
                "stock_prepares": x["stock"]["Com_stmt_prepare"],
                "stock_text": x["stock"]["Questions"] - 1 - x["stock"]["Com_stmt_execute"],
                # Every command counter that moved; the admin's SHOW GLOBAL STATUS after the run
                # (Com_show_status) is not the client's.
                "stock_commands": {k: v - (k == "Com_show_status")
                                   for k, v in dict(x["stock_other"], **x["stock"]).items()
                                   if k.startswith("Com_") and v - (k == "Com_show_status")},
                "mirror_questions": x["mirror"].get("Questions", 0) - 1,
                "production_round_trips": x["production_round_trips"],
                "production_per_record": x["production_round_trips"] / n,
                "production_logins": x["production_logins"],
                "reads_per_record": reads / n,
                "reads_per_record_beyond_small":
                    (reads - little["reads"]) / (n - little["n"]) if little and not r.get("probed")
                    else None,
                "small": little["n"] if little else None,
                "maxrss_mib": max(y["maxrss_mib"] for y in rs),
                "probe_max_ms": max(p["max_ms"] for p in probes) if probes else None,
                "probe_p99_ms": max(p["p99_ms"] for p in probes) if probes else None,
                "probe_updates": sum(int(p["updates"]) for p in probes),
                "problems": sorted({p for y in rs for p in y["problems"]})})
    floors = {(e["background"], e["n"], e["stage"], e["rtt_ms"]): e for e in out
              if e["who"] == "floor"}
    for e in out:
        f = floors.get((e["background"], e["n"], e["stage"], e["rtt_ms"]))
        e["against_floor"] = e["beyond_start"] / f["beyond_start"] if f else None
    return out


def opt(value, form):
    return "" if value is None else form % value


def delay_table(summary, layout):
    out = ["Layout %s. One row per client, rows of other records in each table, stage, batch "
           "size and added round trip; round trips counted on the servers." % layout, "",
           "| rows a table | stage | N | added RTT | client | wall time | beyond start-up | "
           "ms/record beyond start-up | against the floor | stock round trips (executes + "
           "prepares + text) | production round trips | stock rows read/record (beyond the "
           "small batch) | peak RSS | second client's longest wait (p99) |",
           "|---:|---|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in summary:
        out.append("| %d | %s | %d | %s | %s | %.2f s | %.3f s | %.3f | %s | %d (%d + %d + %d) | "
                   "%d | %.1f (%s) | %.1f MiB | %s |" % (
                       r["background"], r["stage"], r["n"], rtt_text(r["rtt_ms"]), r["who"],
                       r["wall"], r["beyond_start"], r["ms_per_record_beyond_start"],
                       opt(r["against_floor"], "%.3f"), r["stock_round_trips"],
                       r["stock_executes"], r["stock_prepares"], r["stock_text"],
                       r["production_round_trips"], r["reads_per_record"],
                       opt(r["reads_per_record_beyond_small"], "%.1f"), r["maxrss_mib"],
                       opt(r["probe_max_ms"], "%.1f ms") + opt(r["probe_p99_ms"], " (%.1f)")))
    return "\n".join(out)


def delay_goals(summary, layout):
    """The batch engine's figures against its goals, one line each, for the cases measured."""
    out = ["Goals of the batch engine (%s layout):" % layout]
    batch = [e for e in summary if e["who"] == "batch"]
    if not batch:
        return out + ["- no batch-engine run (the program does not know [sync] engine, or "
                      "--engines leaves it out)"]

    def verdict(ok):
        return "met" if ok else "MISSED"

    for e in batch:
        where = "%d rows, %s, N=%d, %s" % (e["background"], e["stage"], e["n"],
                                           rtt_text(e["rtt_ms"]))
        if e["n"] == 1000:
            ok = e["stock_round_trips"] <= 15 and e["production_round_trips"] <= 5
            out.append("- round trips at most 15 stock / 5 production (%s): %s, %d / %d; "
                       "stock commands: %s" % (
                           where, verdict(ok), e["stock_round_trips"],
                           e["production_round_trips"], ", ".join(
                               "%s %d" % kv for kv in sorted(e["stock_commands"].items()))))
        if e["n"] == 1000 and e["rtt_ms"] == 5:
            out.append("- under 0.5 s of run time at +5 ms (%s): %s, %.3f s beyond start-up "
                       "(%.3f s wall, of which %.3f s the empty batch's)" % (
                           where, verdict(e["beyond_start"] < 0.5), e["beyond_start"],
                           e["wall"], e["empty_wall"]))
        if e["n"] == 1000 and e["rtt_ms"] == "direct" and e["against_floor"] is not None:
            out.append("- at most a tenth of the floor's time beyond start-up on loopback (%s): "
                       "%s, %.3f of it (%.3f s against %.3f s)" % (
                           where, verdict(e["against_floor"] <= 0.1), e["against_floor"],
                           e["beyond_start"], e["beyond_start"] / e["against_floor"]))
        if e["probe_max_ms"] is not None:
            out.append("- another client's update waits at most 50 ms (%s): %s, %.1f ms "
                       "(%d updates)" % (where, verdict(e["probe_max_ms"] <= 50),
                                         e["probe_max_ms"], e["probe_updates"]))
        if e["n"] >= 100000:
            out.append("- peak memory at most 64 MiB for a batch of %d (%s): %s, %.1f MiB" % (
                e["n"], where, verdict(e["maxrss_mib"] <= 64), e["maxrss_mib"]))
    flat = {}
    for e in batch:
        if e["reads_per_record_beyond_small"] is not None:
            flat.setdefault((e["stage"], e["n"]), {})[e["background"]] = \
                e["reads_per_record_beyond_small"]
    for (stage, n), by_bg in sorted(flat.items()):
        if len(by_bg) > 1:
            lo, hi = min(by_bg.values()), max(by_bg.values())
            # Flat: the largest table's figure within a row a record and 20% of the smallest's.
            out.append("- rows read a record flat with the tables' size (%s, N=%d): %s, %s" % (
                stage, n, verdict(hi <= lo * 1.2 + 1), ", ".join(
                    "%.1f at %d rows" % (v, bg) for bg, v in sorted(by_bg.items()))))
    return out


def profile(args, work, n):
    """One run of each client under callgrind: where their instructions go, per record."""
    seed.load_production(n, BATCH, args.layout, work)
    paths = seed.write_stock_files(n, work)
    for who, command, env, _ in program_and_floor(args, work):
        seed.seed_stock(n, args.layout, work, paths)
        out = os.path.join(work, "callgrind.%s" % who)
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + command,
                       env=env, check=True, capture_output=True, timeout=3600)
        total = None
        for inclusive in ("no", "yes"):
            r = subprocess.run(["callgrind_annotate", "--inclusive=" + inclusive, out],
                               capture_output=True, text=True, check=True)
            lines = [l for l in r.stdout.splitlines() if "(" in l and "%)" in l]
            total = total or next((l for l in lines if "PROGRAM TOTALS" in l), "")
            if inclusive == "no":
                print("== %s, N=%d: %s instructions; where they are spent (self)" % (
                    who, n, total.split()[0]))
                shown = [l for l in lines if "PROGRAM TOTALS" not in l][:20]
            else:
                # The system's own functions, inclusive: the run, a record, a statement.
                print("== %s, N=%d: the system's functions (inclusive)" % (who, n))
                shown = [l for l in lines if "hcs::" in l or "(anonymous namespace)" in l
                         or " main " in l][:25]
            print("\n".join(l[:170] for l in shown))
            print()
    return 0


def combined_tables(paths):
    """--tables: the tables and goals of several --delays results.json files together, each
    table's rows in the files' order."""
    by_layout = {}
    for path in paths:
        with open(path) as f:
            d = json.load(f)
        if d.get("mode") != "delays":
            raise SystemExit("%s: not the results of --delays" % path)
        by_layout.setdefault(d["layout"], []).extend(d["summary"])
    for layout, summary in by_layout.items():
        # A client's time against the floor client's in the same case, whichever file holds it.
        floors = {(e["background"], e["n"], e["stage"], e["rtt_ms"]): e for e in summary
                  if e["who"] == "floor"}
        for e in summary:
            f = floors.get((e["background"], e["n"], e["stage"], e["rtt_ms"]))
            e["against_floor"] = e["beyond_start"] / f["beyond_start"] if f else None
        print(delay_table(summary, layout))
        print()
        print("\n".join(delay_goals(summary, layout)))
        print()
    return 0


def main():
    if sys.argv[1:2] == ["--tables"]:
        return combined_tables(sys.argv[2:])
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--program", required=True)
    ap.add_argument("--floor", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--sizes", default="1000,10000,100000")
    ap.add_argument("--reps", default="1000=5,10000=5,100000=3",
                    help="runs of each client per size, e.g. 1000=5,10000=3 (default 3)")
    ap.add_argument("--layout", choices=seed.LAYOUTS, default="indexed")
    ap.add_argument("--profile", type=int, metavar="N",
                    help="instead: one callgrind run of each client over a batch of N")
    ap.add_argument("--backgrounds", default="10000,1000000",
                    help="archive layout: rows of other records in each table")
    ap.add_argument("--records", type=int, default=1000, help="archive layout: batch size")
    ap.add_argument("--small", type=int, default=200,
                    help="archive layout: the smaller batch that the per-record figures beyond "
                         "the run's fixed costs are taken against")
    ap.add_argument("--archive-reps", type=int, default=3,
                    help="archive layout: runs of the program per batch, the median taken")
    ap.add_argument("--floor-records", type=int, default=10,
                    help="archive layout: batch of the number-bound floor client")
    ap.add_argument("--delays", metavar="MS,...",
                    help="instead: both clients behind bench/delay_proxy.py at each added round "
                         "trip (e.g. 0,1,5), for --stages and --sizes, on --layout indexed or "
                         "archive (under --background rows)")
    ap.add_argument("--stages", default="DIGI", help="--delays: stages, e.g. DIGI,EXPOR")
    ap.add_argument("--background", default="1000000",
                    help="--delays on the archive layout: rows of other records in each table, "
                         "e.g. 10000,1000000 (one pass of every case for each)")
    ap.add_argument("--delay-reps", type=int, default=1,
                    help="--delays: runs of each client per case, the median taken")
    ap.add_argument("--probe-every", type=float, default=10,
                    help="--delays: ms between the second client's updates of a batch row "
                         "(0: no second client)")
    ap.add_argument("--engines", default=",".join(ENGINES),
                    help="the program's engines to run, e.g. batch,per-record ([sync] engine); "
                         "the modes other than --delays run the first")
    ap.add_argument("--reference", action="append", metavar="RESULTS_JSON",
                    help="--delays: an earlier run's results.json; each run of a batch it holds "
                         "must leave the stock and log data its first run of that batch left")
    ap.add_argument("--no-floor", dest="with_floor", action="store_false",
                    help="--delays: leave the floor client out (each run is then held to the "
                         "data of the batch's first run)")
    a = ap.parse_args()
    a.engines = a.engines.split(",")
    if any(e not in ENGINES for e in a.engines):
        raise SystemExit("--engines: each of %s" % ", ".join(ENGINES))
    a.engine_key = program_knows_engine(a.program)
    if not a.engine_key:
        # A program without the key has only the per-record path, which it runs by default.
        print("bench: the program does not know [sync] engine: it runs per record only",
              file=sys.stderr)
        a.engines = ["per-record"]
    os.makedirs(a.work, exist_ok=True)
    if os.path.exists(os.path.join(os.path.dirname(os.path.abspath(a.program)),
                                   "actualiza_hcs.ini")):
        raise SystemExit("a settings file beside the program would be read instead of ours")
    write_all_settings(a, a.work)
    if a.profile:
        return profile(a, a.work, a.profile)
    if a.delays:
        return delays(a, a.work)
    if a.layout == "archive":
        return archive(a, a.work)
    reps = dict((int(k), int(v)) for k, v in (x.split("=") for x in a.reps.split(",")))
    sizes = [int(x) for x in a.sizes.split(",")]

    runs = []
    # The fixed cost of one start: connections, the two batch statements, the window, the
    # close timer and the end of the process, with no record to process.
    _, empty = measure(a, a.work, 0, 5, runs)
    fixed = {}
    for who in ("program", "floor"):
        fixed[who] = statistics.median(p[who]["wall"] for p in empty)
        fixed[who + "_cpu"] = statistics.median(p[who]["user"] + p[who]["sys"] for p in empty)
    rows = []
    for n in sizes:
        expect, pairs = measure(a, a.work, n, reps.get(n, 3), runs)
        rows.append(summarize(n, expect, pairs, fixed))
    with open(os.path.join(a.work, "results.json"), "w") as f:
        json.dump({"layout": a.layout, "fixed": fixed, "summary": rows, "runs": runs}, f,
                  indent=1)
    print(table(rows, fixed))
    bad = [(r["n"], r["problems"]) for r in rows if r["problems"]]
    for n, problems in bad:
        print("N=%d: %s" % (n, "; ".join(problems)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
