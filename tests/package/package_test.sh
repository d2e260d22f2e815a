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
# Qt makes the job user's default runtime folder when XDG_RUNTIME_DIR is not set.
job_runtime=/tmp/runtime-nobody
job_runtime_made=1
[ -e "$job_runtime" ] && job_runtime_made=0
cleanup() {
    set +e # cleaning up must not change the exit status
    [ "$job_runtime_made" -eq 1 ] && rm -rf "$job_runtime"
    hcs_xvfb_stop
    [ "$installed" -eq 1 ] && dpkg -r actualiza-hcs >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

build=${HCS_PACKAGE_BUILD_DIR:-$src/build-package}
fail() { echo "package check: $*"; exit 1; }

# The README's own commands: the two it names exist, and its install lines are the ones run
# here, as written but for the build folder.
for cmd in demo.sh test.sh; do
    grep -q "\./$cmd" "$src/README.md" || fail "the README does not name ./$cmd"
    test -x "$src/$cmd" || fail "./$cmd is not there"
done
mapfile -t readme_lines < <(awk '/<!-- the package test runs these five lines -->/ { f = 1; next }
    f && /^    / { print substr($0, 5); if (++n == 5) exit }' "$src/README.md")
[ "${#readme_lines[@]}" -eq 5 ] || fail "the README's install block has not five lines"
readme_run() {
    local line=${1//.\/build-package/build-package}
    # Another apt may hold the dpkg lock for a while on a shared machine.
    line=${line/apt-get install/apt-get -o DPkg::Lock::Timeout=600 install}
    (cd "$src" && eval "${line//build-package/$build}") >/dev/null
}
# Its apt-get line installs exactly the build packages of scripts/deps.sh.
source "$src/scripts/deps.sh"
[ "${readme_lines[0]}" = "apt-get install -y ${HCS_BUILD_PACKAGES[*]}" ] ||
    fail "the README's apt-get line is not the build packages: ${readme_lines[0]}"
# Configuring a Release build where dpkg-buildflags cannot be found fails, naming it; with
# HCS_HARDENING=OFF it goes on, saying that the build has no hardening.
noflags=(-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCMAKE_MAKE_PROGRAM="$(command -v ninja)"
    -DCMAKE_C_COMPILER="$(command -v gcc)" -DCMAKE_CXX_COMPILER="$(command -v g++)"
    -DPKG_CONFIG_EXECUTABLE="$(command -v pkg-config)" "-DCMAKE_IGNORE_PATH=/usr/bin;/bin")
if cmake -S "$src" -B "$work/noflags" -G Ninja "${noflags[@]}" >"$work/noflags.out" 2>&1; then
    fail "a Release build without dpkg-buildflags was configured: $(cat "$work/noflags.out")"
fi
grep -q 'dpkg-buildflags not found' "$work/noflags.out" || fail "$(cat "$work/noflags.out")"
rm -rf "$work/noflags"
cmake -S "$src" -B "$work/noflags" -G Ninja "${noflags[@]}" -DHCS_HARDENING=OFF \
    >"$work/noflags.out" 2>&1 || fail "HCS_HARDENING=OFF: $(cat "$work/noflags.out")"
grep -q 'HCS_HARDENING=OFF: this Release build has none' "$work/noflags.out" ||
    fail "HCS_HARDENING=OFF said nothing: $(cat "$work/noflags.out")"
rm -rf "$work/noflags"
echo "configure: a Release build without dpkg-buildflags fails unless HCS_HARDENING=OFF"
for i in 0 1 2 3; do
    readme_run "${readme_lines[$i]}" || fail "README line failed: ${readme_lines[$i]}"
done
deb=$(ls "$build"/actualiza-hcs_1.0.0.0_*.deb)
echo "package: $deb"

# The program as the package holds it.
dpkg-deb -x "$deb" "$work/root"
bin=$work/root/usr/bin/actualiza_hcs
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
# The Description is one text: its first line the summary, then lines of the long text, none
# beginning with the ';' of a CMake list.
description=$(dpkg-deb -f "$deb" Description)
grep -q '^ ;\|^;' <<<"$description" && fail "Description: $description"
grep -q 'writing one log row per change\.$' <<<"$description" || fail "Description: $description"
echo "readelf: RELRO, BIND_NOW, PIE, stack protector; stripped; no RUNPATH; FORTIFY in the build"
if command -v lintian >/dev/null; then
    tags=$(TMPDIR=$work lintian "$deb" 2>&1 | grep -E '^[EW]:' || true)
    if [ -n "$tags" ]; then
        echo "$tags"
        fail "lintian reports errors or warnings"
    fi
    echo "lintian: no errors or warnings"
else
    echo "lintian not installed: not run"
fi

installed=1
readme_run "${readme_lines[4]}" || fail "README line failed: ${readme_lines[4]}"
dpkg -s actualiza-hcs | grep -E '^(Status|Version|Depends):'
dpkg -s actualiza-hcs | grep -q '^Status: install ok installed'
dpkg -s actualiza-hcs | grep -q '^Version: 1.0.0.0$'
for dep in libqt6widgets6 libmariadb3 libodbc2 tdsodbc libc6; do
    dpkg -s actualiza-hcs | grep '^Depends:' | grep -q "$dep" || { echo "Depends lacks $dep"; exit 1; }
done
test -x /usr/bin/actualiza_hcs
test -f /usr/share/doc/actualiza-hcs/actualiza_hcs.ini.example
test -f /usr/share/doc/actualiza-hcs/README.md
for f in actualiza_hcs@.service actualiza_hcs.rules; do
    test -f "/usr/share/doc/actualiza-hcs/$f" || fail "$f is not installed"
done
# Every link of the installed README into docs/ leads to an installed file.
for doc in $(grep -o '](docs/[a-z-]*\.md)' /usr/share/doc/actualiza-hcs/README.md | sed 's/^](//; s/)$//'); do
    test -f "/usr/share/doc/actualiza-hcs/$doc" || fail "the installed README links $doc, not installed"
done
# Asked about itself, it needs no display and no settings file.
help=$(env -u DISPLAY -u QT_QPA_PLATFORM HOME=$work/nohome /usr/bin/actualiza_hcs --help)
grep -qF 'Usage: actualiza_hcs [--dry-run] [--fresh] BATCH STAGE' <<<"$help" || fail "--help: $help"
for status in 0 1 2 3; do
    grep -q "^| $status |" "$src/README.md" || fail "the README's exit statuses lack $status"
    grep -q "^  $status  " <<<"$help" || fail "--help lacks exit status $status"
done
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

# As a job user under cron: not root, no display, offscreen, no XDG_RUNTIME_DIR, its own
# settings file. Each run's stderr is the program's own lines only, its summary line last.
jobhome=$work/job
hcs_write_settings "$jobhome/.config/actualiza_hcs.ini"
chown -R nobody:nogroup "$jobhome"
chmod 711 "$work"
as_job() {
    env -i PATH=/usr/bin:/bin HOME="$jobhome" QT_QPA_PLATFORM=offscreen \
        setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/actualiza_hcs "$@" \
        2>"$work/job.err" >"$work/job.out"
}
job_check() { # STATUS WANTED_STATUS STDERR_LINES LAST_LINE_PATTERN
    [ "$1" -eq "$2" ] || fail "as a job user: status $1, not $2: $(cat "$work/job.err")"
    [ "$(wc -l <"$work/job.err")" -eq "$3" ] || fail "as a job user, stderr: $(cat "$work/job.err")"
    [ "$3" -eq 0 ] || tail -n 1 "$work/job.err" | grep -qE "$4" ||
        fail "as a job user, last line: $(tail -n 1 "$work/job.err")"
}
status=0; as_job 1901 DIGI || status=$?
# Three warnings first: the stock link's identity is not checked (prefer), the test mirror
# offers no TLS, and the production link is "request".
job_check "$status" 0 4 '^actualiza_hcs: started=[^ ]* batch="1901" stage="DIGI" result=completed records=1 changed=1 '
status=0; as_job 1901 digi || status=$?
job_check "$status" 2 5 'result=refused reason=stage '
status=0; as_job --dry-run 1901 DIGI || status=$?
job_check "$status" 0 4 'result=dry_run records=1 changed=1 '
[ "$(wc -l <"$work/job.out")" -eq 2 ] || fail "dry run as a job user: $(cat "$work/job.out")"
status=0; as_job --version || status=$?
job_check "$status" 0 0 ''
[ "$(cat "$work/job.out")" = "actualiza_hcs 1.0.0.0" ] || fail "--version: $(cat "$work/job.out")"
[ "$(mysql_root -e 'SELECT COUNT(*) FROM Norvelo.logs')" = 2 ] || fail "the dry run wrote"
echo "as a job user: a run, a refused stage, a dry run and --version, each with its own lines only"

# Upgrading as the README says: a package of a higher version (this one, its version raised)
# replaces the installed one with apt-get install ./FILE.
dpkg-deb -R "$deb" "$work/next"
sed -i 's/^Version: 1.0.0.0$/Version: 1.0.0.1/' "$work/next/DEBIAN/control"
dpkg-deb -b --root-owner-group "$work/next" "$work/actualiza-hcs_1.0.0.1_amd64.deb" >/dev/null
(cd "$work" && apt-get -o DPkg::Lock::Timeout=600 install -y ./actualiza-hcs_1.0.0.1_amd64.deb) \
    >/dev/null || fail "the upgrade failed"
dpkg -s actualiza-hcs | grep -q '^Version: 1.0.0.1$' || fail "not upgraded: $(dpkg -s actualiza-hcs)"
echo "upgraded to 1.0.0.1 with apt-get install ./FILE"

dpkg -r actualiza-hcs >/dev/null
installed=0
! test -e /usr/bin/actualiza_hcs
echo "package installed, ran one batch and was removed"
