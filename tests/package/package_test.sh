#!/usr/bin/env bash
# Builds the Debian package in its own release build, checks the package and its program
# (readelf: hardening, stripped, no RUNPATH; the copyright file; lintian when installed),
# installs it with dpkg, checks it (dpkg -s, ldd), runs the installed program for one batch
# against the private servers of ./test.sh with a settings file in the per-user folder, and
# removes the package again. Needs root (dpkg) and the HCS_* environment of ./test.sh; skips
# (exit 77) otherwise, and also when actualiza-hcs is installed already: that package is left
# alone.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
source "$src/tests/servers/servers.sh"
if [ "$(id -u)" -ne 0 ] || [ -z "${HCS_STOCK_PORT:-}" ]; then
    echo "skipped: needs root and the servers of ./test.sh"
    exit 77
fi
if dpkg-query -W -f='${Status}' actualiza-hcs 2>/dev/null | grep -q 'installed'; then
    echo "skipped: actualiza-hcs is installed on this machine; the test installs and removes"
    echo "the package, so it leaves that one alone (remove it to run the test)"
    exit 77
fi
source "$src/scripts/xvfb.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/hcs-package.XXXXXX")
installed=0
cleanup() {
    set +e # cleaning up must not change the exit status
    hcs_xvfb_stop
    [ "$installed" -eq 1 ] && dpkg -r actualiza-hcs >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

build=${HCS_PACKAGE_BUILD_DIR:-$src/build-package}
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target actualiza_hcs hcs_changelog hcs_manual >/dev/null
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/actualiza-hcs_1.0.0.0_*.deb)
echo "package: $deb"

# The program as the package holds it.
dpkg-deb -x "$deb" "$work/root"
bin=$work/root/usr/bin/actualiza_hcs
fail() { echo "package check: $*"; exit 1; }
# (readelf's output is kept first: grep -q ending a pipe early would fail it under pipefail.)
dynamic=$(readelf -d "$bin")
segments=$(readelf -lW "$bin")
header=$(readelf -h "$bin")
sections=$(readelf -SW "$bin")
symbols=$(readelf --dyn-syms -W "$bin")
grep -qE 'RUNPATH|RPATH' <<<"$dynamic" && fail "the program has a RUNPATH"
grep -q 'BIND_NOW' <<<"$dynamic" || fail "not linked with -z now"
grep -q 'GNU_RELRO' <<<"$segments" || fail "no RELRO segment"
grep -q 'DYN (Position-Independent' <<<"$header" || fail "not a position-independent executable"
grep -qE '\.debug_|\.symtab' <<<"$sections" && fail "not stripped"
grep -q '__stack_chk_fail@' <<<"$symbols" || fail "no stack protector"
# The program calls no C function that _FORTIFY_SOURCE must check at run time (the sizes are
# known when it is compiled), so the flag is checked where it is given.
grep -q -- '-D_FORTIFY_SOURCE=2' "$build/build.ninja" || fail "not built with _FORTIFY_SOURCE"
test -f "$work/root/usr/share/doc/actualiza-hcs/copyright" || fail "no copyright file"
test -f "$work/root/usr/share/doc/actualiza-hcs/changelog.gz" || fail "no changelog"
echo "readelf: RELRO, BIND_NOW, PIE, stack protector; stripped; no RUNPATH; FORTIFY in the build"
if command -v lintian >/dev/null; then
    tags=$(lintian "$deb" 2>&1 | grep -E '^[EW]:' || true)
    if [ -n "$tags" ]; then
        echo "$tags"
        fail "lintian reports errors or warnings"
    fi
    echo "lintian: no errors or warnings"
else
    echo "lintian not installed: not run"
fi

dpkg -i "$deb" >/dev/null
installed=1
dpkg -s actualiza-hcs | grep -E '^(Status|Version|Depends):'
dpkg -s actualiza-hcs | grep -q '^Status: install ok installed'
dpkg -s actualiza-hcs | grep -q '^Version: 1.0.0.0$'
for dep in libqt6widgets6 libmariadb3 libodbc2 tdsodbc libc6; do
    dpkg -s actualiza-hcs | grep '^Depends:' | grep -q "$dep" || { echo "Depends lacks $dep"; exit 1; }
done
test -x /usr/bin/actualiza_hcs
test -f /usr/share/doc/actualiza-hcs/actualiza_hcs.ini.example
test -f /usr/share/doc/actualiza-hcs/README.md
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

hcs_xvfb_start "$work/x11"
status=0
env -u QT_QPA_PLATFORM timeout 60 /usr/bin/actualiza_hcs 1901 DIGI || status=$?
echo "installed program exited with $status"
[ "$status" -eq 0 ]
got=$(mysql_root -e "SELECT activo, estado FROM Norvelo.stock_hcs_act WHERE nhc = '910001'")
[ "$got" = "$(printf '12\tDIGIT. L=1901')" ] || { echo "stock row: $got"; exit 1; }
[ "$(mysql_root -e 'SELECT COUNT(*) FROM Norvelo.logs')" = 1 ]

dpkg -r actualiza-hcs >/dev/null
installed=0
! test -e /usr/bin/actualiza_hcs
echo "package installed, ran one batch and was removed"
