#!/usr/bin/env bash
# The Windows program under Wine, side by side with the Linux program, against the private
# servers of ./test.sh:
#   windows_test.sh CASE DEPLOY LINUX_PROGRAM ARTIFACTS
# CASE: batches | start_failures | settings | tls | window | msi | openssl_config | station.
# DEPLOY is the folder laid out by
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

# The Windows program's settings: those of the Linux program, with the driver named, since
# Wine has no driver of Microsoft's (its odbc32 hands the calls to the host's unixODBC).
write_win_settings() { # FILE
    hcs_write_settings "$1"
    echo "driver=FreeTDS" >>"$1"
}

write_both_settings() { # the same settings for both programs
    hcs_write_settings "$work/config/actualiza_hcs.ini"
    write_win_settings "$win_settings"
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
        # Windows names its files with backslashes.
        if grep -v '^actualiza_hcs: started=' "$work/$name-windows.txt" | grep -qE '[A-Za-z]:/|/actualiza_hcs\.ini'; then
            fail "$name: a path with forward slashes"
            sed 's/^/    /' "$work/$name-windows.txt"
        fi
        echo "$name: exit status $got, $(summary "$work/$name-windows.txt" | cut -c1-80)..."
    done <<'CASES'
no_settings_file|1|1789 DIGI|none|No settings file actualiza_hcs.ini found; looked for Z:\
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
    write_win_settings "$win_settings"
    # In the program's folder: the same servers but a closed stock port, so which file was
    # read shows in the outcome.
    write_win_settings "$app/actualiza_hcs.ini"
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

    # Whoever may change the file, or put one of theirs in its place, may point the program at
    # their own servers: each refused before anything is read or written. Wine makes the access
    # list and owner from the file's mode bits and owner: "other" bits give Everyone.
    local name setup where message
    while IFS='|' read -r name setup where message; do
        [ -n "$name" ] || continue
        local file=$win_settings
        rm -f "$app/actualiza_hcs.ini"
        chmod 755 "$app"
        if [ "$where" = program ]; then
            file=$app/actualiza_hcs.ini
            write_win_settings "$file"
            chmod 600 "$file"
        fi
        case $setup in
        others_write) chmod 602 "$file" ;;
        other_owner) chown nobody "$file" ;;
        folder_writable) chmod 757 "$app" ;;
        esac
        hcs_reset_sample
        run_windows "$work/$name" "$app/actualiza_hcs.exe" 1789 DIGI
        if [ "$(cat "$work/$name.status")" != 1 ] || ! grep -qF -- "$message" "$work/$name.txt"; then
            fail "$name: not refused with \"$message\" (status $(cat "$work/$name.status"))"
            sed 's/^/    /' "$work/$name.txt"
        fi
        [ "$(hcs_root -N -e 'SELECT COUNT(*) FROM Norvelo.logs')" = 0 ] || fail "$name: log rows written"
        echo "$name: $(grep -m1 -F -- "$message" "$work/$name.txt" | cut -c1-160)"
        chown "$(id -u)" "$file"
        chmod 600 "$file"
    done <<'CASES'
others_write|others_write|local|may be changed, replaced or have its access list changed by other users (Everyone)
other_owner|other_owner|local|belongs to NT AUTHORITY\ANONYMOUS LOGON, not to
folder_writable|folder_writable|program|lets other users (Everyone) put a file of theirs in its place
CASES
    chmod 755 "$app"
    rm -f "$app/actualiza_hcs.ini"
    # --help names the driver Windows has as the default.
    wine cmd /c "$(hcs_win_path "$app/actualiza_hcs.exe")" --help 2>/dev/null | tr -d '\r' >"$work/help.out" || true
    grep -q 'driver (SQL Server): ODBC driver registered in Windows' "$work/help.out" ||
        { fail "--help does not give SQL Server as the default driver"; grep -i driver "$work/help.out"; }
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
    # The texts it ships speak of Windows: the README leads with its Windows section, the
    # example settings with Windows' places and commands.
    [ "$(tr -d '\r' <"$installed/README.md" | grep -m1 '^## ')" = "## Running it on Windows" ] ||
        fail "the installed README does not lead with its Windows section"
    tr -d '\r' <"$installed/actualiza_hcs.ini.example" >"$work/example.ini"
    grep -q 'icacls "%LOCALAPPDATA%\\actualiza_hcs.ini"' "$work/example.ini" &&
        grep -q '^ca_file = C:\\' "$work/example.ini" && grep -q '^;driver = SQL Server$' "$work/example.ini" &&
        ! grep -qE 'chmod|/etc/|~/|XDG_' "$work/example.ini" ||
        fail "the installed example settings are not the Windows ones"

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

    jobs_as_written "$installed"

    # A newer version (the next in the first three fields, which Windows Installer compares)
    # installed over it replaces it: one product in the Uninstall key, the newer one, with its
    # folder; the older MSI is then refused and changes nothing.
    local newer_dir=$work/newer newer_version newer_msi
    newer_version=$(echo "$version" | awk -F. '{ print $1 "." $2 "." $3 + 1 }')
    mkdir -p "$newer_dir/deploy"
    cp -r "$deploy" "$newer_dir/deploy/"
    "$src/packaging/msi.sh" --version "$newer_version" --no-build "$newer_dir" >"$work/newer.log" 2>&1 ||
        { fail "the newer MSI was not built"; cat "$work/newer.log"; return; }
    newer_msi=$newer_dir/actualiza_hcs-$newer_version-x64.msi
    echo "built the newer $newer_version over $version"
    status=0
    wine msiexec /i "$(hcs_win_path "$newer_msi")" /qn >"$work/upgrade.log" 2>&1 || status=$?
    [ "$status" = 0 ] || { fail "msiexec /i of the newer version: status $status"; cat "$work/upgrade.log"; }
    installed_products >"$work/products.after-upgrade"
    [ "$(cat "$work/products.after-upgrade")" = "actualiza_hcs $newer_version" ] ||
        { fail "after the upgrade the Uninstall key holds:"; sed 's/^/    /' "$work/products.after-upgrade"; }
    [ -f "$installed/actualiza_hcs.exe" ] || fail "the upgrade left no program in Program Files"
    local location
    location=$(uninstall_value InstallLocation)
    [ "$location" = 'C:\Program Files\actualiza_hcs\' ] || fail "InstallLocation is \"$location\""
    echo "after the upgrade: $(cat "$work/products.after-upgrade"), InstallLocation $location"

    status=0
    wine msiexec /i "$(hcs_win_path "$msi")" /qn >"$work/downgrade.log" 2>&1 || status=$?
    [ "$status" != 0 ] || fail "the older MSI was installed over the newer one"
    installed_products >"$work/products.after-downgrade"
    [ "$(cat "$work/products.after-downgrade")" = "actualiza_hcs $newer_version" ] ||
        { fail "after the refused downgrade the Uninstall key holds:"; sed 's/^/    /' "$work/products.after-downgrade"; }
    echo "the older $version refused (status $status); still $(cat "$work/products.after-downgrade")"

    # Removed by its product code, as the README says (the MSI file of the older version
    # names another product).
    local code
    code=$(msiinfo export "$newer_msi" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductCode" { print $2 }')
    status=0
    wine msiexec /x "$code" /qn >"$work/remove.log" 2>&1 || status=$?
    [ "$status" = 0 ] || fail "msiexec /x $code: status $status"
    local left
    left=$(find "$installed" "${menus[@]}" 2>/dev/null | head -n5 || true)
    [ -z "$left" ] || fail "left after removal: $left"
    [ -z "$(installed_products)" ] || fail "the Uninstall key still holds $(installed_products)"
    echo "removed with msiexec /x $code: nothing left under Program Files\\actualiza_hcs, in the Start menu or the Uninstall key"
}

# The products named actualiza_hcs in the Uninstall key, one "NAME VERSION" a line.
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
installed_products() {
    wine reg query "$uninstall_key" /s 2>/dev/null | tr -d '\r' | awk '
        /^HKEY/ { name = ""; version = "" }
        $1 == "DisplayName" { name = $3 }
        $1 == "DisplayVersion" { version = $3 }
        name == "actualiza_hcs" && version != "" { print name, version; name = "" }'
}
uninstall_value() { # NAME: of the actualiza_hcs product
    wine reg query "$uninstall_key" /s 2>/dev/null | tr -d '\r' | awk -v key="$1" '
        /^HKEY/ { ours = 0; value = "" }
        $1 == "DisplayName" && $3 == "actualiza_hcs" { ours = 1 }
        $1 == key { sub(/^[\t ]*[^\t ]+[\t ]+REG_[A-Z_]+[\t ]+/, ""); value = $0 }
        ours && value != "" { print value; exit }'
}

# The README's job file for Task Scheduler, run as written with the installed program: its
# exit status, and its own log holding the summary line (and a box's text). Two jobs at once,
# each its own log.
jobs_as_written() { # INSTALLED_DIR
    local jobs=$WINEPREFIX/drive_c/jobs local_dir
    local_dir=$(hcs_win_localappdata)
    mkdir -p "$jobs"
    # The first indented block that begins with "@echo off" in the README's Windows section.
    awk '/^## Running it on Windows/ { s = 1; next } s && /^## / { exit }
         s && /^    @echo off/ { b = 1 } b && !/^    / { exit } b { print substr($0, 5) }' \
        "$src/README.md" >"$work/job.cmd"
    grep -q 'actualiza_hcs.exe" 1789 DIGI' "$work/job.cmd" ||
        { fail "the README's job file is not found, or does not run 1789 DIGI"; cat "$work/job.cmd"; return; }
    local job
    for job in "1789 DIGI" "1800 DIGI" "1789 none"; do
        sed "s/1789 DIGI/$job/g; s/1789-DIGI/${job/ /-}/g; s/\$/\r/" "$work/job.cmd" >"$jobs/hcs-${job/ /-}.cmd"
        rm -f "$local_dir/actualiza_hcs-${job/ /-}.log"
    done
    hcs_reset_sample
    local pids=() status
    for job in "1789 DIGI" "1800 DIGI"; do
        (TZ=$zone timeout 180 wine cmd /c "C:\\jobs\\hcs-${job/ /-}.cmd" >/dev/null 2>&1
            echo $? >"$work/job-${job/ /-}.status") &
        pids+=($!)
    done
    wait "${pids[@]}" || true
    TZ=$zone timeout 180 wine cmd /c 'C:\jobs\hcs-1789-none.cmd' >/dev/null 2>&1 && status=0 || status=$?
    echo "$status" >"$work/job-1789-none.status"
    local expected message
    while IFS='|' read -r job expected message; do
        [ -n "$job" ] || continue
        local log=$local_dir/actualiza_hcs-${job/ /-}.log got
        got=$(cat "$work/job-${job/ /-}.status")
        [ "$got" = "$expected" ] || fail "job $job: exit status $got, expected $expected"
        if [ ! -f "$log" ] || ! hcs_text "$log" | grep -qF -- "$message"; then
            fail "job $job: its log does not hold \"$message\""
            [ ! -f "$log" ] || hcs_text "$log" | sed 's/^/    /'
            continue
        fi
        echo "job $job: exit status $got, log $(hcs_text "$log" | grep -c . || true) lines: $(hcs_text "$log" | grep -m1 -F -- "$message" | cut -c1-80)"
    done <<'CASES'
1789 DIGI|0| batch="1789" stage="DIGI"
1800 DIGI|0| batch="1800" stage="DIGI"
1789 none|2|no es ninguno de DIGI, VERIF, INDIZ, CORR, EXPOR o PREP
CASES
    rm -rf "$jobs" "$local_dir"/actualiza_hcs-*.log
}

# OpenSSL reads no configuration file and loads no module named in one: an openssl.cnf is
# planted where OpenSSL would look (the folder compiled into it, and the folders a build
# could have left: a build machine's path and the roots of the current drive), each naming
# a library as an engine and as a provider. The program runs with TLS to the stock server,
# from C:\ as its current folder, traced by Wine (+file, +loaddll): no planted file is
# opened, no planted library loaded, and the run's rows are right.
case_openssl_config() {
    local c=$WINEPREFIX/drive_c mark=$WINEPREFIX/drive_c/planted-library-loaded
    local planted_dll=$c/planted/planted.dll
    mkdir -p "$c/planted"
    x86_64-w64-mingw32-gcc -shared -O2 -DPLANTED_MARK='"C:\\planted-library-loaded"' \
        -o "$planted_dll" "$src/tests/windows/planted_dll.c"
    local places=("$c/Program Files/actualiza_hcs/ssl" "$c/var/cache/actualiza_hcs-mingw/0123456789abcdef/prefix/ssl"
        "$c" "$c/ssl" "$c/usr/local/ssl") dir
    for dir in "${places[@]}"; do
        mkdir -p "$dir"
        cat >"$dir/openssl.cnf" <<'CNF'
openssl_conf = planted
[planted]
engines = planted_engines
providers = planted_providers
[planted_engines]
planted = planted_engine
[planted_engine]
dynamic_path = C:/planted/planted.dll
init = 1
[planted_providers]
planted = planted_provider
[planted_provider]
module = C:/planted/planted.dll
activate = 1
CNF
    done
    write_both_settings
    sed -i '0,/^password=.*/s//&\ntls=require/; s/^\[stock_mirror\]$/&\ntls=off/' "$win_settings"
    hcs_reset_sample
    local status=0
    (cd "$c" && TZ=$zone WINEDEBUG=+file,+loaddll timeout 120 bash -c 'source "$1"; shift; hcs_win_run "$@"' _ \
        "$src/tests/windows/wine.sh" "QT_QPA_PLATFORM=offscreen" "$deploy/actualiza_hcs.exe" 1789 DIGI) \
        2>"$work/traced.err" || status=$?
    { grep -a '^actualiza_hcs: started=' "$work/traced.err" || true; } | tail -n1 | tr -d '\r' >"$work/traced.summary"
    [ "$status" = 0 ] || {
        fail "the traced run: status $status"
        grep -a -v '^[0-9a-f]*:trace:' "$work/traced.err" | tail -n 5 | tr -d '\r'
    }
    grep -q 'result=completed\|result=done\|changed=' "$work/traced.summary" || fail "the traced run wrote no summary line"
    grep -a -i 'openssl\.cnf' "$work/traced.err" | grep -a 'CreateFile\|NtCreateFile\|NtOpenFile' | head -n 5 >"$work/opened" || true
    [ ! -s "$work/opened" ] || { fail "an openssl.cnf was opened:"; sed 's/^/    /' "$work/opened"; }
    ! grep -a -i 'planted\.dll' "$work/traced.err" | grep -a -i 'load' | head -n 3 | grep . ||
        fail "the planted library was loaded"
    [ ! -e "$mark" ] || fail "the planted library ran"
    local loaded
    loaded=$(grep -a -c 'Loaded L' "$work/traced.err" || true)
    [ "$loaded" -gt 10 ] || fail "Wine's +loaddll trace is missing ($loaded lines): the test sees nothing"
    echo "traced run: status $status, $loaded libraries loaded, none planted; no openssl.cnf opened in ${#places[@]} places"
    rm -rf "$c/planted" "$c/var" "$c/ssl" "$c/usr" "$c/openssl.cnf" "$c/Program Files/actualiza_hcs/ssl" "$mark"
    rmdir "$c/Program Files/actualiza_hcs" 2>/dev/null || true
}

# A window station that no screen shows (a service's, or that of a task run whether its user
# is logged on or not): without QT_QPA_PLATFORM, a box must not wait there for someone to
# answer it. The unknown stage's box goes to stderr with its exit status; a batch runs.
case_station() {
    local launcher=$work/station_launcher.exe
    x86_64-w64-mingw32-gcc -municode -O2 -o "$launcher" "$src/tests/windows/station_launcher.c"
    write_both_settings
    local name args expected message
    while IFS='|' read -r name args expected message; do
        [ -n "$name" ] || continue
        hcs_reset_sample
        local status=0
        # shellcheck disable=SC2086
        TZ=$zone timeout 90 wine "$(hcs_win_path "$launcher")" hcs_job \
            "\"$(hcs_win_path "$deploy/actualiza_hcs.exe")\" $args" 2>"$work/$name.err" || status=$?
        hcs_text "$work/$name.err" >"$work/$name.txt"
        grep -q '^station_launcher: station hcs_job flags 0$' "$work/$name.txt" ||
            { fail "$name: the launcher's station is not an invisible one"; sed 's/^/    /' "$work/$name.txt"; }
        [ "$status" = "$expected" ] ||
            { fail "$name: exit status $status, expected $expected (124: it waited)"; sed 's/^/    /' "$work/$name.txt"; }
        grep -qF -- "$message" "$work/$name.txt" || fail "$name: stderr does not say \"$message\""
        echo "$name: exit status $status; $(grep -m1 -F -- "$message" "$work/$name.txt" | cut -c1-100)"
    done <<'CASES'
unknown_stage|1789 none|2|no es ninguno de DIGI, VERIF, INDIZ, CORR, EXPOR o PREP
batch|1789 DIGI|0| batch="1789" stage="DIGI"
CASES
}

mkdir -p "$artifacts"
"case_$case"
[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "windows $case: passed"
