#!/usr/bin/env bash
# Builds the Debian package in its own release build, installs it with dpkg, checks it
# (dpkg -s, ldd), runs the installed program for one batch against the private servers of
# ./test.sh with a settings file in the per-user folder, and removes the package again.
# Needs root (dpkg) and the HCS_* environment of ./test.sh; skips (exit 77) otherwise.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
source "$src/tests/servers/servers.sh"
if [ "$(id -u)" -ne 0 ] || [ -z "${HCS_STOCK_PORT:-}" ]; then
    echo "skipped: needs root and the servers of ./test.sh"
    exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/hcs-package.XXXXXX")
xvfb_pid=
cleanup() {
    set +e # cleaning up must not change the exit status
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    dpkg -r actualiza-hcs >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

build=${HCS_PACKAGE_BUILD_DIR:-$src/build-package}
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target actualiza_hcs >/dev/null
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/actualiza-hcs_1.0.0.0_*.deb)
echo "package: $deb"

dpkg -i "$deb" >/dev/null
dpkg -s actualiza-hcs | grep -E '^(Status|Version|Depends):'
dpkg -s actualiza-hcs | grep -q '^Status: install ok installed'
dpkg -s actualiza-hcs | grep -q '^Version: 1.0.0.0$'
for dep in libqt6widgets6 libmariadb3 libodbc2 tdsodbc; do
    dpkg -s actualiza-hcs | grep '^Depends:' | grep -q "$dep" || { echo "Depends lacks $dep"; exit 1; }
done
test -x /usr/bin/actualiza_hcs
test -f /usr/share/doc/actualiza_hcs/actualiza_hcs.ini.example
test -f /usr/share/doc/actualiza_hcs/README.md
if ldd /usr/bin/actualiza_hcs | grep -q 'not found'; then
    ldd /usr/bin/actualiza_hcs
    exit 1
fi

# The program as a production job would start it: settings in the per-user folder.
export HOME=$work/home
export XDG_CONFIG_HOME=$HOME/.config
hcs_write_settings "$XDG_CONFIG_HOME/actualiza_hcs.ini"
mysql_root() { mariadb --no-defaults -S "$HCS_STOCK_ADMIN_SOCKET" -u root -N "$@"; }
peer() { python3 "$src/tests/peer/peerctl.py" "$HCS_PEER_CONTROL" "$@" >/dev/null; }
mysql_root -e "DELETE FROM Norvelo.stock_hcs_act; DELETE FROM Norvelo.stock_hcs_pasv; DELETE FROM Norvelo.logs;
  INSERT INTO Norvelo.stock_hcs_act (nhc, caja, activo, estado) VALUES ('910001', 'C', 12, 'x');"
peer reset
peer sql "DELETE FROM loteado"
peer sql "INSERT INTO loteado (Numlote, NHC, NumCaja, es_norvelo, Incidencia) VALUES (1901, '910001', 'B', 1, NULL)"

for n in $(seq 140 180); do [ -e "/tmp/.X11-unix/X$n" ] || break; done
Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
sleep 1
status=0
env -u QT_QPA_PLATFORM DISPLAY=":$n" timeout 60 /usr/bin/actualiza_hcs 1901 DIGI || status=$?
echo "installed program exited with $status"
[ "$status" -eq 0 ]
got=$(mysql_root -e "SELECT activo, estado FROM Norvelo.stock_hcs_act WHERE nhc = '910001'")
[ "$got" = "$(printf '12\tDIGIT. L=1901')" ] || { echo "stock row: $got"; exit 1; }
[ "$(mysql_root -e 'SELECT COUNT(*) FROM Norvelo.logs')" = 1 ]

dpkg -r actualiza-hcs >/dev/null
! test -e /usr/bin/actualiza_hcs
echo "package installed, ran one batch and was removed"
