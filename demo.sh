#!/usr/bin/env bash
# Runs the program once for real: builds it, starts two private MariaDB servers and the
# production stand-in with a small sample data set, writes a temporary settings file, runs
# `actualiza_hcs BATCH STAGE` (default: 1789 DIGI) on your display (or under Xvfb when there
# is none), prints the affected stock rows and the log before and after, and stops everything.
#   ./demo.sh              batch 1789, stage DIGI: every step of the status cascade
#   ./demo.sh 1800 DIGI    a daily batch: nothing changes
#   ./demo.sh 1850 EXPOR   a batch with volumes Alfa and Beta
set -euo pipefail
cd "$(dirname "$0")"
batch=${1:-1789}
stage=${2:-DIGI}

source scripts/deps.sh
source scripts/build.sh
hcs_ensure_packages
hcs_build build -DCMAKE_BUILD_TYPE=Debug -DHCS_SANITIZE=ON -- --target actualiza_hcs

source tests/servers/servers.sh
source scripts/xvfb.sh
hcs_session hcs-demo hcs_xvfb_stop

echo "Starting private servers in $run_dir ..."
HCS_PROD_FIXTURE=$PWD/demo/production.sql hcs_servers_start "$run_dir"
hcs_admin_sql stock <demo/stock.sql

# The settings file goes to a private per-user configuration folder, readable by us alone.
export XDG_CONFIG_HOME=$run_dir/config
# Its run journal goes with the rest of the demo's private folder.
export XDG_STATE_HOME=$run_dir/state
hcs_write_settings "$XDG_CONFIG_HOME/actualiza_hcs.ini" DEMO

show() {
    echo "--- stock_hcs_act and stock_hcs_pasv, records of the sample batches"
    hcs_admin_sql stock -t -e "SELECT 'act' AS tabla, id, nhc, caja, fecha_hora, activo, estado
        FROM Norvelo.stock_hcs_act UNION ALL
        SELECT 'pasv', id, nhc, caja, fecha_hora, activo, estado FROM Norvelo.stock_hcs_pasv
        ORDER BY nhc, tabla, id"
    echo "--- logs"
    local logs
    logs=$(hcs_admin_sql stock -t -e "SELECT id, usuario, fecha_hora, tipo_mensaje, descripcion
        FROM Norvelo.logs ORDER BY id")
    echo "${logs:-(no rows)}"
}

echo
echo "=== Before: actualiza_hcs $batch $stage"
show

if [ -z "${DISPLAY:-}" ]; then
    hcs_xvfb_start "$run_dir/x11"
    echo "(no display: the window is shown on a virtual one, $DISPLAY, for this run alone)"
fi
unset QT_QPA_PLATFORM
export XDG_RUNTIME_DIR=$run_dir/runtime
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
export ASAN_OPTIONS=detect_leaks=0

status=0
timeout 300 build/actualiza_hcs "$batch" "$stage" || status=$?

echo
echo "=== After: exit status $status"
show
exit 0
