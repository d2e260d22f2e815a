#!/usr/bin/env bash
# Counts what Qt's own SQL drivers send when one prepared statement runs five times (the
# figures of src/db/README.md): builds bench/qt_sql_probe.cpp in build-release/, starts
# private servers with tests/servers/servers.sh, and prints the production requests the
# stand-in logged for QODBC and the stock server's Com_stmt_* counters for QMYSQL, both taken
# after the prepare. The driver plugins come from Debian's libqt6sql6-odbc and
# libqt6sql6-mysql: when they are not installed they are unpacked (apt-get download) into a
# temporary folder, and nothing is installed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
source scripts/build.sh
hcs_ensure_packages
hcs_build build-release -DCMAKE_BUILD_TYPE=Release -DHCS_SANITIZE=OFF -DBUILD_TESTING=OFF \
    -DHCS_BENCH=ON -- --target hcs_qt_sql_probe

source tests/servers/servers.sh
hcs_session hcs-qt-sql-probe

plugins=/usr/lib/x86_64-linux-gnu/qt6/plugins
if [ ! -e "$plugins/sqldrivers/libqsqlodbc.so" ] || [ ! -e "$plugins/sqldrivers/libqsqlmysql.so" ]; then
    (cd "$run_dir" && apt-get download libqt6sql6-odbc libqt6sql6-mysql >/dev/null 2>&1)
    for deb in "$run_dir"/*.deb; do dpkg-deb -x "$deb" "$run_dir/root"; done
    plugins=$run_dir/root/usr/lib/x86_64-linux-gnu/qt6/plugins
fi
export QT_PLUGIN_PATH=$plugins
hcs_servers_start "$run_dir" >/dev/null

# probe DRIVER BEFORE AFTER: runs the probe, calling BEFORE once it has prepared and AFTER
# once it has run, before it closes the statement.
probe() {
    coproc PROBE { build-release/hcs_qt_sql_probe "$1"; }
    local line
    read -r line <&"${PROBE[0]}"
    [ "$line" = prepared ] || { echo "probe $1: $line" >&2; exit 1; }
    $2
    echo >&"${PROBE[1]}"
    read -r line <&"${PROBE[0]}" || true
    $3
    echo >&"${PROBE[1]}"
    wait "$PROBE_PID"
}

odbc_before() { python3 tests/peer/peerctl.py "$HCS_PEER_CONTROL" clear-log >/dev/null; }
odbc_after() {
    echo "QODBC (FreeTDS), 5 runs: production requests"
    python3 - "$HCS_PEER_LOG" <<'PY'
import collections, json, sys
counts = collections.Counter()
for line in open(sys.argv[1]):
    entry = json.loads(line)
    if entry.get("kind") != "login":
        counts[entry.get("proc") or entry.get("kind")] += 1
for name, n in sorted(counts.items()):
    print("  %-14s %d" % (name, n))
PY
}
counters() {
    hcs_admin_sql stock -N -e "SHOW GLOBAL STATUS LIKE 'Com_stmt%'" >"$run_dir/$1"
}
mysql_before() { counters before; }
mysql_after() {
    counters after
    echo "QMYSQL, 5 runs: stock server counters"
    paste "$run_dir/before" "$run_dir/after" | awk '{ printf "  %-24s %d\n", $1, $4 - $2 }'
}

probe odbc odbc_before odbc_after
probe mysql mysql_before mysql_after
