#!/usr/bin/env bash
# The Windows program under Wine, side by side with the Linux program, against the private
# servers of ./test.sh:
#   windows_test.sh CASE DEPLOY LINUX_PROGRAM ARTIFACTS
# CASE: batches | start_failures | settings | tls | window | msi. DEPLOY is the folder laid out by
# scripts/windows-build.sh. The Linux program reads its settings from a private
# XDG_CONFIG_HOME; the Windows program from %LOCALAPPDATA% in the run's Wine prefix, or from
# its own folder (a copy of DEPLOY) where a case says so. Both run fourteen hours east of UTC.
# Skips (exit 77) without the servers of ./test.sh.
set -euo pipefail
[ -n "${HCS_STOCK_PORT:-}" ] || { echo "skipped: needs the servers of ./test.sh"; exit 77; }
src=$(cd "$(dirname "$0")/../.." && pwd)
source "$src/tests/servers/servers.sh"
source "$src/tests/windows/wine.sh"
case=$1 deploy=$(realpath "$2") linux=$(realpath "$3") artifacts=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/hcs-win.XXXXXX")
# Caches that Wine, Mesa or Qt make for themselves stay in the test's folder.
export XDG_CACHE_HOME=$work/cache XDG_DATA_HOME=$work/data
win_settings=
cleanup() {
    set +e
    local job
    for job in $(jobs -p); do kill "$job" 2>/dev/null; done
    hcs_wine_stop
    [ -z "$win_settings" ] || rm -f "$win_settings"
    rm -rf "$work"
}
trap cleanup EXIT
hcs_wine_start "$work"
win_settings=$(hcs_win_localappdata)/actualiza_hcs.ini

zone=Pacific/Kiritimati # UTC+14 all year
now() { TZ=$zone date '+%Y-%m-%d %H:%M:%S'; }
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# The Linux program is the sanitizer build of ./test.sh; as the reference here its leak
# report is not wanted.
run_linux() { # OUT_PREFIX ARGS...
    local out=$1
    shift
    local status=0
    TZ=$zone QT_QPA_PLATFORM=offscreen XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state \
        ASAN_OPTIONS=detect_leaks=0 timeout 120 "$linux" "$@" 2>"$out.err" || status=$?
    echo "$status" >"$out.status"
    tr -d '\r' <"$out.err" >"$out.txt"
}

run_windows() { # OUT_PREFIX EXE ARGS...
    local out=$1 exe=$2
    shift 2
    local status=0
    TZ=$zone timeout 120 bash -c 'source "$1"; shift; hcs_win_run "$@"' _ "$src/tests/windows/wine.sh" \
        "QT_QPA_PLATFORM=offscreen" "$exe" "$@" 2>"$out.err" || status=$?
    echo "$status" >"$out.status"
    hcs_text "$out.err" >"$out.txt"
}

# The job's summary line without its times, which differ from run to run.
summary() { grep '^actualiza_hcs: started=' "$1" | tail -n1 | sed -E 's/ (waited|seconds)=[0-9.]+//g; s/ started=[^ ]+//'; }

write_both_settings() { # [extra lines for [stock]] -- the same settings for both programs
    hcs_write_settings "$work/config/actualiza_hcs.ini"
    hcs_write_settings "$win_settings"
}

# The five runs of the sample data, one after the other, by one program; after each its exit
# status, summary line, rows and statements, and a check that every timestamp it wrote lies
# within the run in the local time of the zone.
chain() { # linux|windows DIR
    local kind=$1 dir=$2 i=0 step from started ended before late
    mkdir -p "$dir"
    hcs_reset_sample
    rm -rf "$work/state" "$(hcs_win_localappdata)/actualiza_hcs"
    for step in "1789 DIGI" "1789 VERIF" "1800 DIGI" "1850 PREP" "1850 EXPOR"; do
        i=$((i + 1))
        from=$(hcs_log_size)
        before=$(hcs_root -N -e "SELECT IFNULL(MAX(id), 0) FROM Norvelo.logs")
        started=$(now)
        # shellcheck disable=SC2086
        if [ "$kind" = linux ]; then run_linux "$dir/$i" $step; else run_windows "$dir/$i" "$deploy/actualiza_hcs.exe" $step; fi
        ended=$(now)
        late=$(hcs_root -N -e "SELECT COUNT(*) FROM Norvelo.logs WHERE id > $before AND
            (fecha_hora < '$started' - INTERVAL 2 SECOND OR fecha_hora > '$ended' + INTERVAL 2 SECOND)")
        [ "$late" = 0 ] || fail "$kind $step: $late log rows outside the run ($started to $ended in $zone)"
        summary "$dir/$i.txt" >"$dir/$i.summary"
        hcs_rows >"$dir/$i.rows"
        hcs_statements "$from" >"$dir/$i.sql"
    done
}

case_batches() {
    write_both_settings
    chain linux "$work/linux"
    chain windows "$work/windows"
    [ "$(cat "$work/linux/1.status")" = 0 ] && grep -q '^log' "$work/linux/1.rows" ||
        fail "the Linux program's 1789 DIGI did not run (status $(cat "$work/linux/1.status"))"
    local i kind
    for i in 1 2 3 4 5; do
        for kind in status summary rows sql; do
            if ! diff -u "$work/linux/$i.$kind" "$work/windows/$i.$kind" >"$work/diff"; then
                fail "run $i: the Windows program's $kind differs from the Linux program's"
                head -n 40 "$work/diff"
            fi
        done
        echo "run $i: status $(cat "$work/windows/$i.status"), $(grep -c '^log' "$work/windows/$i.rows" || true) log rows, $(wc -l <"$work/windows/$i.sql") statements, as the Linux program"
    done
}

# Start failures, offscreen: the exit status and the summary line of both programs, and what
# the Windows program says on stderr.
case_start_failures() {
    local closed
    closed=$(hcs_free_port)
    local name expected args setup message
    while IFS='|' read -r name expected args setup message; do
        [ -n "$name" ] || continue
        rm -f "$work/config/actualiza_hcs.ini" "$win_settings"
        case $setup in
        none) ;;
        good) write_both_settings ;;
        stock_down)
            write_both_settings
            sed -i "0,/^port=.*/s//port=$closed/" "$work/config/actualiza_hcs.ini" "$win_settings" ;;
        esac
        hcs_reset_sample
        # shellcheck disable=SC2086
        run_linux "$work/$name-linux" $args
        # shellcheck disable=SC2086
        run_windows "$work/$name-windows" "$deploy/actualiza_hcs.exe" $args
        local got linux_status
        got=$(cat "$work/$name-windows.status")
        linux_status=$(cat "$work/$name-linux.status")
        [ "$got" = "$expected" ] || fail "$name: exit status $got, expected $expected"
        [ "$linux_status" = "$expected" ] || fail "$name: the Linux program's exit status $linux_status, expected $expected"
        [ "$(summary "$work/$name-windows.txt")" = "$(summary "$work/$name-linux.txt")" ] ||
            fail "$name: summary lines differ: $(summary "$work/$name-windows.txt") / $(summary "$work/$name-linux.txt")"
        grep -qF -- "$message" "$work/$name-windows.txt" ||
            { fail "$name: stderr does not say \"$message\""; sed 's/^/    /' "$work/$name-windows.txt"; }
        [ "$(hcs_root -N -e 'SELECT COUNT(*) FROM Norvelo.logs')" = 0 ] || fail "$name: log rows written"
        echo "$name: exit status $got, $(summary "$work/$name-windows.txt" | cut -c1-80)..."
    done <<'CASES'
no_settings_file|1|1789 DIGI|none|No settings file actualiza_hcs.ini found; looked for
stock_down|1|1789 DIGI|stock_down|result=not_started reason=stock
unknown_stage|2|1789 none|good|no es ninguno de DIGI, VERIF, INDIZ, CORR, EXPOR o PREP
bad_batch|2|17x9 DIGI|good|no es un número entero válido
CASES
}

# Where the Windows program finds its settings: next to the program first, then in
# %LOCALAPPDATA%; and a file that other users may read is refused.
case_settings() {
    local app=$work/app closed
    cp -r "$deploy" "$app"
    closed=$(hcs_free_port)
    hcs_write_settings "$win_settings"
    # In the program's folder: the same servers but a closed stock port, so which file was
    # read shows in the outcome.
    hcs_write_settings "$app/actualiza_hcs.ini"
    sed -i "0,/^port=.*/s//port=$closed/" "$app/actualiza_hcs.ini"
    hcs_reset_sample
    run_windows "$work/both" "$app/actualiza_hcs.exe" 1789 DIGI
    if [ "$(cat "$work/both.status")" != 1 ] || ! grep -q "$closed" "$work/both.txt"; then
        fail "with a file in the program's folder and one in %LOCALAPPDATA%, the program's folder's was not read (status $(cat "$work/both.status"))"
        sed 's/^/    /' "$work/both.txt"
    fi
    rm "$app/actualiza_hcs.ini"
    run_windows "$work/local" "$app/actualiza_hcs.exe" 1789 DIGI
    [ "$(cat "$work/local.status")" = 0 ] ||
        { fail "the file in %LOCALAPPDATA% alone: status $(cat "$work/local.status")"; sed 's/^/    /' "$work/local.txt"; }
    echo "program folder first, then %LOCALAPPDATA%: statuses $(cat "$work/both.status"), $(cat "$work/local.status")"

    # Readable by everyone (Wine's access list follows the mode bits).
    chmod 644 "$win_settings"
    hcs_reset_sample
    run_windows "$work/shared" "$app/actualiza_hcs.exe" 1789 DIGI
    if [ "$(cat "$work/shared.status")" != 1 ] || ! grep -q "may be read by other users" "$work/shared.txt"; then
        fail "a settings file readable by other users was not refused (status $(cat "$work/shared.status"))"
        sed 's/^/    /' "$work/shared.txt"
    fi
    [ "$(hcs_root -N -e 'SELECT COUNT(*) FROM Norvelo.logs')" = 0 ] || fail "log rows written with a shared settings file"
    grep -m1 "may be read by other users" "$work/shared.txt" || true
    chmod 600 "$win_settings"
}

# The stock server's TLS modes, with Connector/C's OpenSSL: each as the Linux program does it.
case_tls() {
    local mode host ca expected name
    while IFS='|' read -r name mode host ca expected; do
        [ -n "$name" ] || continue
        write_both_settings
        local f
        for f in "$work/config/actualiza_hcs.ini" "$win_settings"; do
            local ca_path=$HCS_RUN_DIR/tls/$ca.pem
            [ "$f" = "$win_settings" ] && ca_path=$(hcs_win_path "$ca_path")
            python3 - "$f" "$mode" "$host" "$ca_path" "$ca" <<'PY'
import sys
path, mode, host, ca_path, ca = sys.argv[1:]
lines = open(path).read().split("\n")
out, group = [], None
for line in lines:
    if line.startswith("["):
        if group == "stock":
            out += ["tls=" + mode] + (["ca_file=" + ca_path] if ca != "-" else [])
        if line == "[stock_mirror]":
            out += [line, "tls=off"]
            group = "stock_mirror"
            continue
        group = line.strip("[]")
    if group == "stock" and line.startswith("host="):
        line = "host=" + host
    out.append(line)
open(path, "w").write("\n".join(out))
PY
        done
        hcs_reset_sample
        run_linux "$work/$name-linux" 1789 DIGI
        run_windows "$work/$name-windows" "$deploy/actualiza_hcs.exe" 1789 DIGI
        local got linux_status
        got=$(cat "$work/$name-windows.status")
        linux_status=$(cat "$work/$name-linux.status")
        [ "$got" = "$expected" ] || { fail "$name: exit status $got, expected $expected"; sed 's/^/    /' "$work/$name-windows.txt"; }
        [ "$linux_status" = "$expected" ] || fail "$name: the Linux program's exit status $linux_status, expected $expected"
        echo "$name: exit status $got (Linux $linux_status)"
    done <<'CASES'
require|require|127.0.0.1|-|0
verify_ca_refused|verify-ca|127.0.0.1|ca|1
verify_full|verify-full|localhost|ca|0
verify_full_wrong_name|verify-full|127.0.0.1|ca|1
CASES
}

# The window on a display: an unknown stage gives its box, then the window stays open; a
# click on the re-run button (real input through the X server) runs the button's batches.
# The stock rows and log rows it leaves are those the Linux program leaves.
case_window() {
    command -v xdotool >/dev/null || { fail "xdotool is missing"; return; }
    local caption="Actualización HCs Bexora Norvelo" kind
    write_both_settings
    for kind in linux windows; do
        hcs_reset_sample
        rm -rf "$work/state" "$(hcs_win_localappdata)/actualiza_hcs"
        if [ "$kind" = linux ]; then
            env -u QT_QPA_PLATFORM XDG_CONFIG_HOME=$work/config XDG_STATE_HOME=$work/state ASAN_OPTIONS=detect_leaks=0 \
                TZ=$zone "$linux" 1789 none 2>"$work/$kind.err" &
        else
            TZ=$zone hcs_win_run "" "$deploy/actualiza_hcs.exe" 1789 none 2>"$work/$kind.err" &
        fi
        local pid=$! box= window= i
        for i in $(seq 1 300); do
            box=$(xdotool search --onlyvisible --name '^actualiza_hcs$' 2>/dev/null | head -n1) && [ -n "$box" ] && break
            sleep 0.1
        done
        if [ -z "$box" ]; then
            fail "$kind: no box for the unknown stage (the screen: $artifacts/$kind-no-box.png)"
            import -window root "$artifacts/$kind-no-box.png" 2>/dev/null || true
            kill "$pid" 2>/dev/null || true
            wait "$pid" || true
            sed 's/^/    /' "$work/$kind.err"
            continue
        fi
        # Qt may replace the box's native window just after it is first shown (seen once on a
        # fast start): the Return goes to the box's window of the moment.
        local answered=
        for i in $(seq 1 50); do
            xdotool windowactivate --sync "$box" 2>/dev/null || xdotool windowfocus --sync "$box" 2>/dev/null || true
            xdotool key --window "$box" Return 2>/dev/null && { answered=1; break; }
            sleep 0.2
            box=$(xdotool search --onlyvisible --name '^actualiza_hcs$' 2>/dev/null | head -n1) || true
        done
        [ -n "$answered" ] || fail "$kind: the box for the unknown stage could not be answered"
        for i in $(seq 1 300); do
            window=$(xdotool search --onlyvisible --name "^$caption\$" 2>/dev/null | head -n1) && [ -n "$window" ] && break
            sleep 0.1
        done
        [ -n "$window" ] || { fail "$kind: the main window was not shown"; kill "$pid" 2>/dev/null || true; wait "$pid" || true; continue; }
        # Settled: placed where it stays (the program moves it to the top-left corner after
        # it is mapped), and given time to draw before the click.
        local position previous=
        for i in $(seq 1 50); do
            position=$(xdotool getwindowgeometry "$window" | awk '/Position:/ { print $2 }')
            [ -n "$position" ] && [ "$position" = "$previous" ] && break
            previous=$position
            sleep 0.3
        done
        sleep 2
        local geometry
        geometry=$(xdotool getwindowgeometry "$window" | awk '/Geometry:/ { print $2 }')
        echo "$kind: window \"$caption\" $geometry"
        [ "$geometry" = 659x522 ] || fail "$kind: window geometry $geometry, expected 659x522"
        [ "$kind" = windows ] && { import -window "$window" "$artifacts/windows-main-window.png" ||
            fail "no screenshot of the Windows program's window"; }
        hcs_root -e "DELETE FROM Norvelo.logs"
        python3 "$src/tests/peer/peerctl.py" "$HCS_PEER_CONTROL" clear-log >/dev/null
        # btn1 lies at (32, 144), 75 x 25, in the window.
        # The pointer first, so that the button has its enter event before the press.
        xdotool mousemove --window "$window" 69 156
        sleep 1
        xdotool click 1
        # The press has run when the last batch of the button's list has been read.
        local done=
        for i in $(seq 1 600); do
            grep -q '1967' "$HCS_PEER_LOG" 2>/dev/null && { done=1; break; }
            sleep 0.1
        done
        sleep 2
        [ -n "$done" ] || fail "$kind: the re-run did not reach the list's last batch"
        hcs_rows >"$work/$kind.rows"
        grep -c '"kind": "rpc"\|"kind": "batch"' "$HCS_PEER_LOG" >"$work/$kind.statements" || true
        xdotool key --window "$window" alt+F4 2>/dev/null || true
        for i in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    if ! diff -u "$work/linux.rows" "$work/windows.rows"; then
        fail "the re-run's rows differ between the Linux and the Windows program"
    fi
    grep -q '^log' "$work/windows.rows" || fail "the re-run wrote no log row"
    echo "re-run: $(grep -c '^log' "$work/windows.rows" || true) log rows, $(cat "$work/windows.statements") statements (Linux: $(cat "$work/linux.statements"))"
    [ "$(cat "$work/linux.statements")" = "$(cat "$work/windows.statements")" ] ||
        fail "the re-run sent another number of statements"
}

# The MSI under Wine: installed with msiexec /qn, the installed program run on a batch (the
# rows of the Linux program's run), then removed, leaving no file and no shortcut; a newer
# version's MSI replaces it.
case_msi() {
    local msi version
    msi=$(ls "$deploy"/../../actualiza_hcs-*-x64.msi | head -n1)
    version=$(basename "$msi" | sed 's/^actualiza_hcs-\(.*\)-x64.msi$/\1/')
    local installed="$WINEPREFIX/drive_c/Program Files/actualiza_hcs"
    # Wine's msiexec puts a per-machine shortcut into the user's Start menu, Windows into the
    # common one: either will do here.
    local menus=("$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/actualiza_hcs"
        "$(hcs_win_localappdata)/../Roaming/Microsoft/Windows/Start Menu/Programs/actualiza_hcs")
    local status=0
    wine msiexec /i "$(hcs_win_path "$msi")" /qn >"$work/install.log" 2>&1 || status=$?
    [ "$status" = 0 ] || { fail "msiexec /i: status $status"; cat "$work/install.log"; return; }
    local f
    for f in actualiza_hcs.exe Qt6Widgets.dll libmariadb.dll libssl-3-x64.dll platforms/qwindows.dll \
        README.md actualiza_hcs.ini.example; do
        [ -f "$installed/$f" ] || fail "not installed: $f"
    done
    [ -f "${menus[0]}/actualiza_hcs.lnk" ] || [ -f "${menus[1]}/actualiza_hcs.lnk" ] ||
        fail "no Start-menu shortcut"
    echo "installed $(find "$installed" -type f | wc -l) files under Program Files\\actualiza_hcs"

    write_both_settings
    hcs_reset_sample
    run_linux "$work/linux" 1789 DIGI
    hcs_rows >"$work/linux.rows"
    hcs_reset_sample
    run_windows "$work/installed" "$installed/actualiza_hcs.exe" 1789 DIGI
    hcs_rows >"$work/installed.rows"
    [ "$(cat "$work/installed.status")" = 0 ] ||
        { fail "the installed program: status $(cat "$work/installed.status")"; sed 's/^/    /' "$work/installed.txt"; }
    diff -u "$work/linux.rows" "$work/installed.rows" || fail "the installed program's rows differ from the Linux program's"
    echo "the installed program ran 1789 DIGI: status $(cat "$work/installed.status"), rows as the Linux program's"

    # A newer version built from the same sources carries the same upgrade code and removes
    # older versions before it installs (Wine 8's msiexec does not carry out that removal, so
    # the tables are read here; a real Windows machine does it).
    local newer=$work/actualiza_hcs-newer.msi newer_version="${version%.*}.$((${version##*.} + 1))"
    (cd "$deploy" && wixl -a x64 -D Version="$newer_version" -D SourceDir=. -D Win64=yes \
        -o "$newer" "$src/packaging/windows/actualiza_hcs.wxs" "$deploy/../../msi/files.wxs") >"$work/wixl.log" 2>&1 ||
        { fail "the newer MSI was not built"; cat "$work/wixl.log"; }
    local code_old code_new upgrade
    code_old=$(msiinfo export "$msi" Property | tr -d '\r' | awk -F'\t' '$1 == "UpgradeCode" { print toupper($2) }')
    code_new=$(msiinfo export "$newer" Property | tr -d '\r' | awk -F'\t' '$1 == "UpgradeCode" { print toupper($2) }')
    [ -n "$code_old" ] && [ "$code_old" = "$code_new" ] || fail "upgrade codes differ: $code_old / $code_new"
    # The row that finds older versions: no lower bound, the newer version as upper bound
    # (excluded), not "detect only" (attribute 2).
    upgrade=$(msiinfo export "$newer" Upgrade | tr -d '\r' |
        awk -F'\t' -v c="$code_new" -v v="$newer_version" 'toupper($1) == c && $2 == "" && $3 == v && int($5 / 2) % 2 == 0' | wc -l)
    [ "$upgrade" = 1 ] || fail "the newer MSI has no row that finds older versions"
    msiinfo export "$newer" InstallExecuteSequence | grep -q '^RemoveExistingProducts' ||
        fail "the newer MSI does not remove older versions"
    echo "version $newer_version: upgrade code $code_new, replaces older versions"

    status=0
    wine msiexec /x "$(hcs_win_path "$msi")" /qn >"$work/remove.log" 2>&1 || status=$?
    [ "$status" = 0 ] || fail "msiexec /x: status $status"
    local left
    left=$(find "$installed" "${menus[@]}" 2>/dev/null | head -n5 || true)
    [ -z "$left" ] || fail "left after removal: $left"
    echo "removed: nothing left under Program Files\\actualiza_hcs or in the Start menu"
}

mkdir -p "$artifacts"
"case_$case"
[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "windows $case: passed"
