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
STAGE = "DIGI"
COUNTERS = ("Com_stmt_prepare", "Com_stmt_execute", "Com_stmt_reset", "Com_stmt_close",
            "Com_stmt_fetch", "Com_stmt_send_long_data", "Questions")


def global_status():
    out = seed.admin_sql("SHOW GLOBAL STATUS WHERE Variable_name LIKE 'Com\\_%' "
                         "OR Variable_name LIKE 'Handler\\_read\\_%' "
                         "OR Variable_name = 'Questions';")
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


def write_settings(config_dir):
    os.makedirs(config_dir, exist_ok=True)
    e = os.environ
    # The floor client connects in clear; the program is set to connect the same way, so that
    # the two runs pay the same transport and the figures compare the clients alone.
    text = (
        "[stock]\nhost={h}\nport={p}\nuser={u}\npassword={pw}\ntls=off\n\n"
        "[stock_mirror]\nhost={h}\nport={mp}\nuser={mu}\npassword={mpw}\ntls=off\n\n"
        "[production]\nserver={ph}\nport={pp}\nuser={pu}\npassword={ppw}\n"
        "catalog=PRODUCCIONNORVELO\nworkstation_id=BENCH\nencryption=off\n").format(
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


def run_once(who, command, env, n, work, above_id=0, probe=None):
    """One run of a client. probe: (floor client, nhc) to run a second client's updates of an
    unrelated record during the run; its slowest wait is returned."""
    seed.peer_control("clear-log")
    before = global_status()
    out_path = os.path.join(work, "%s.out" % who)
    rss_path = os.path.join(work, "%s.rss" % who)
    timeout = 600 + n * 0.05
    prober = None
    if probe is not None:
        prober = subprocess.Popen([probe[0], "--probe", probe[1]], env=os.environ,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
        time.sleep(0.3)  # connected and updating before the run starts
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
    probe_result = None
    if prober is not None:
        text = prober.communicate(timeout=60)[0]  # closes its input: it stops and reports
        fields = dict(f.split("=") for f in text.split()[1:] if "=" in f)
        probe_result = {k: float(v) for k, v in fields.items()}
    after = global_status()
    if p.returncode != 0:
        with open(out_path) as f:
            raise SystemExit("%s failed with status %d:\n%s" % (who, p.returncode, f.read()))
    with open(rss_path) as f:
        maxrss_kib = f.read().split()[-1]
    user, system = usage.ru_utime, usage.ru_stime
    requests, logins, unwanted = peer_requests()
    delta = {k: after.get(k, 0) - before.get(k, 0) for k in after}
    if probe_result is not None:
        # The second client's own statements: one prepare, then one execute per update (its
        # few rows read per update stay in the Handler_read_* figure of this run).
        delta["Com_stmt_execute"] -= int(probe_result["updates"])
        delta["Com_stmt_prepare"] -= 1
    return {"who": who, "n": n, "wall": wall, "user": float(user), "sys": float(system),
            "maxrss_mib": int(maxrss_kib) / 1024.0,
            "stock": {k: delta.get(k, 0) for k in COUNTERS},
            "stock_other": {k: v for k, v in delta.items() if v and k not in COUNTERS},
            "production_requests": requests, "production_logins": logins,
            "production_unwanted": unwanted,
            "handler_reads": handler_reads(delta), "probe": probe_result,
            "state": seed.stock_state(above_id)}


def check(run, expect):
    """The program (and the floor client, unless --as-written) surveys the two stock tables and
    loteado once before the first record of a batch that has records (src/sync/text_binding.h),
    and reads the two stock tables' primary keys and loteado's clustered key from the catalogs
    once (src/sync/run_context.h, CatalogFacts): four stock statements and two production
    requests more than the statements of the cascade as it is written; and before each step's
    update it reads the rows' before image for the run journal (src/sync/journal.h), one stock
    statement more per record a step changes; the plan of each of steps 4, 6 and 7 that a
    record reaches, once (src/sync/record_update.cpp, first_row_by_key); and each insert read
    back as stored (src/sync/text_binding.h, inserted)."""
    problems = []
    n = expect["records"]
    survey = run["who"] != "floor as written" and n > 0
    journal = expect["step_updates"] if run["who"] != "floor as written" else 0
    plans = expect["plans"] if run["who"] != "floor as written" else 0
    # Each insert is read back as stored (TextBinding::inserted) after a survey.
    read_back = expect["inserts"] if survey else 0
    expect = dict(expect, stock_statements=(expect["stock_statements"] + 4 * survey + journal +
                                            plans + read_back),
                  production_requests=expect["production_requests"] + 2 * survey)
    logs = int(run["state"][4])
    if logs != n:
        problems.append("%d log rows for %d records" % (logs, n))
    s = run["stock"]
    if s["Com_stmt_execute"] != expect["stock_statements"]:
        problems.append("%d stock executes, expected %d" % (s["Com_stmt_execute"],
                                                           expect["stock_statements"]))
    if run["production_unwanted"]:
        problems.append("%d unprepare, cursor or cancel requests on the production side"
                        % run["production_unwanted"])
    if run["production_requests"] != expect["production_requests"]:
        problems.append("%d production requests, expected %d" % (run["production_requests"],
                                                                expect["production_requests"]))
    return problems


def clients(args, work):
    prog_env = dict(os.environ, QT_QPA_PLATFORM="offscreen",
                    XDG_CONFIG_HOME=os.path.join(work, "config"))
    floor_env = dict(os.environ)
    return [("program", [args.program, str(BATCH), STAGE], prog_env),
            ("floor", [args.floor, str(BATCH), STAGE], floor_env)]


def measure(args, work, n, reps, runs):
    seed.load_production(n, BATCH, args.layout, work)
    paths = seed.write_stock_files(n, work)
    expect = seed.expectation(n, STAGE)
    pairs = []
    for rep in range(reps):
        order = clients(args, work)
        if rep % 2:
            order.reverse()
        got = {}
        for who, command, env in order:
            seed.seed_stock(n, args.layout, work, paths)
            r = run_once(who, command, env, n, work)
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
    prog_env, floor_env = [e for _, _, e in clients(a, work)]
    runs, rows = [], []

    def one(who, batch, count, above, probe):
        seed.reseed_batch(count, above, work)
        command = ([a.program] if who == "program" else [a.floor, "--as-written"]) + [
            str(batch), STAGE]
        r = run_once(who, command, prog_env if who == "program" else floor_env, count, work,
                     above, (a.floor, probe_nhc) if probe else None)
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


def profile(args, work, n):
    """One run of each client under callgrind: where their instructions go, per record."""
    seed.load_production(n, BATCH, args.layout, work)
    paths = seed.write_stock_files(n, work)
    for who, command, env in clients(args, work):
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


def main():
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
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    if os.path.exists(os.path.join(os.path.dirname(os.path.abspath(a.program)),
                                   "actualiza_hcs.ini")):
        raise SystemExit("a settings file beside the program would be read instead of ours")
    write_settings(os.path.join(a.work, "config"))
    if a.profile:
        return profile(a, a.work, a.profile)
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
