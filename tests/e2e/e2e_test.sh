#!/usr/bin/env bash
# The whole program over the sample batch 1789 of demo/ with stage DIGI, whose records fall to
# every step of the status cascade and to the insert fallback: started as a production job
# would start it, it must exit 0 and leave exactly the stock rows and log rows of
# expected-1789-DIGI.txt (timestamps are checked to be the time of the run, then masked).
# Needs the HCS_* environment of ./test.sh; skips (exit 77) without it.
set -euo pipefail
[ -n "${HCS_STOCK_PORT:-}" ] || { echo "skipped: needs the servers of ./test.sh"; exit 77; }
src=$(cd "$(dirname "$0")/../.." && pwd)
source "$src/tests/servers/servers.sh"
program=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/hcs-e2e.XXXXXX")
trap 'rm -rf "$work"' EXIT

root() { mariadb --no-defaults -S "$HCS_STOCK_ADMIN_SOCKET" -u root "$@"; }
python3 "$src/tests/peer/peerctl.py" "$HCS_PEER_CONTROL" load "$src/demo/production.sql" >/dev/null
root -e "DELETE FROM Norvelo.stock_hcs_act; DELETE FROM Norvelo.stock_hcs_pasv; DELETE FROM Norvelo.logs;
         ALTER TABLE Norvelo.stock_hcs_act AUTO_INCREMENT = 1; ALTER TABLE Norvelo.stock_hcs_pasv AUTO_INCREMENT = 1;
         ALTER TABLE Norvelo.logs AUTO_INCREMENT = 1;"
root <"$src/demo/stock.sql"

export XDG_CONFIG_HOME=$work/config
export XDG_STATE_HOME=$work/state
hcs_write_settings "$XDG_CONFIG_HOME/actualiza_hcs.ini"
# The program runs fourteen hours east of UTC, so that a universal time cannot pass for the
# local time it must write.
zone=HCS-14
now() { TZ=$zone date '+%Y-%m-%d %H:%M:%S'; }
started=$(now)
status=0
TZ=$zone QT_QPA_PLATFORM=offscreen timeout 120 "$program" 1789 DIGI || status=$?
ended=$(now)
[ "$status" -eq 0 ] || { echo "exit status $status, expected 0"; exit 1; }

# Every timestamp the run wrote lies within the run, in the program's local time.
late=$(root -N -e "SELECT COUNT(*) FROM (
          SELECT fecha_hora FROM Norvelo.logs UNION ALL
          SELECT fecha_hora FROM Norvelo.stock_hcs_act WHERE id > 6) t
        WHERE fecha_hora < '$started' - INTERVAL 1 SECOND OR fecha_hora > '$ended' + INTERVAL 1 SECOND")
[ "$late" = 0 ] || { echo "$late timestamps outside the run ($started to $ended, TZ=$zone)"; exit 1; }

root -N -e "SELECT 'act', id, nhc, IFNULL(caja, 'NULL'), IF(id > 6, 'RUN', fecha_hora), activo, estado
              FROM Norvelo.stock_hcs_act ORDER BY id;
            SELECT 'pasv', id, nhc, IFNULL(caja, 'NULL'), fecha_hora, activo, estado
              FROM Norvelo.stock_hcs_pasv ORDER BY id;
            SELECT 'log', id, usuario, tipo_mensaje, descripcion FROM Norvelo.logs ORDER BY id" >"$work/got.txt"
if ! diff -u "$(dirname "$0")/expected-1789-DIGI.txt" "$work/got.txt"; then
    echo "stock or log rows differ from the expected ones"
    exit 1
fi
echo "1789 DIGI: every row as expected"
