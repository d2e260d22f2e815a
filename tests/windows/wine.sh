# The Windows program under Wine, next to the Linux program, against the private servers of
# ./test.sh. Source this file after tests/servers/servers.sh, then:
#   hcs_wine_start DIR      a Wine prefix (made once per ./test.sh run, in its private folder)
#                           and a private Xvfb for this test in DIR; both stop at hcs_wine_stop
#   hcs_wine_stop           stops this test's wineserver and Xvfb
#   hcs_win_run ENV EXE ARGS...   runs a Windows program through cmd, as a job would start it,
#                           with ENV ("NAME=value;NAME=value", may be empty) set in the Windows
#                           environment (Wine hands no QT_* variable of Linux on); its exit
#                           status is the program's
#   hcs_win_path PATH       PATH as Windows names it (Z:\...)
#   hcs_win_localappdata    the Linux path of %LOCALAPPDATA% in the prefix
#   hcs_reset_sample        the sample data of demo/ in the stand-in and the stock server
#   hcs_rows                the stock rows and log rows, timestamps masked, in id order
#   hcs_statements FROM     the stand-in's statement log from byte FROM on, each connection's
#                           number replaced by its order of appearance there
#   hcs_log_size            the statement log's size in bytes
#   hcs_text FILE           FILE as UTF-8 text without carriage returns (the Windows program
#                           writes its lines in the ANSI code page, 1252 under Wine)

hcs_wine_start() {
    local dir=$1
    mkdir -p "$dir"
    source "$HCS_SOURCE_DIR/scripts/xvfb.sh"
    hcs_xvfb_start "$dir/x" || return 1
    export WINEPREFIX=$HCS_RUN_DIR/wine
    export WINEARCH=win64
    export WINEDEBUG=-all
    # No Mono or Gecko (the program needs neither, and Wine would offer to download them), and
    # no menu entries or file types of the prefix in the user's Linux desktop.
    export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
    # Wine runs FreeTDS on the Linux side (its odbc32 hands the calls to unixODBC), where the
    # Windows process's environment does not reach: the FREETDSCONF that names the program's
    # private freetds.conf (a Windows path) is not seen there. The same section as the program
    # writes for the tests' settings (encryption request, no CA) is given to it here.
    printf '[global]\n[actualiza_hcs_production]\n\thost = %s\n\tport = %s\n\tencryption = request\n' \
        "$HCS_PROD_HOST" "$HCS_PROD_PORT" >"$dir/freetds.conf"
    export FREETDSCONF=$dir/freetds.conf
    # A wineserver left by a test that was killed would still serve that test's display.
    wineserver -k 2>/dev/null || true
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        wineboot -i >"$dir/wineboot.log" 2>&1 || { cat "$dir/wineboot.log" >&2; return 1; }
    fi
    wineserver -w 2>/dev/null || true
}

hcs_wine_stop() {
    if [ -n "${WINEPREFIX:-}" ]; then wineserver -k 2>/dev/null || true; fi
    hcs_xvfb_stop || true
    return 0
}

# winepath is itself a Wine program; Wine has been seen failing to start it on a loaded machine
# (its message, "Application could not be started...", then came out in place of the path), so
# an answer that is no Windows path is asked again, and a last failure says so.
hcs_win_path() {
    local out try
    for try in 1 2 3 4 5; do
        out=$(winepath -w "$1" 2>/dev/null) || true
        case $out in
        [A-Za-z]:\\*)
            printf '%s\n' "$out"
            return 0
            ;;
        esac
        sleep 1
    done
    echo "winepath gave no Windows path for $1: $out" >&2
    return 1
}

hcs_win_localappdata() {
    local user=${USER:-$(id -un)}
    echo "$WINEPREFIX/drive_c/users/$user/AppData/Local"
}

hcs_win_run() {
    local env=$1 exe=$2
    shift 2
    # Each word its own argument, which Wine joins into the command line (quoting the one with
    # blanks): cmd then sees "set A=1&& set B=2&& "C:\Program Files\...\x.exe" ARGS". The
    # first word is never a quote, so cmd keeps the quotes round the program's path.
    local words=(set "HCS_WINE=1&&") var
    IFS=';' read -ra vars <<<"$env"
    for var in "${vars[@]}"; do
        [ -n "$var" ] && words+=(set "$var&&")
    done
    wine cmd /c "${words[@]}" "$(hcs_win_path "$exe")" "$@"
}

hcs_root() { mariadb --no-defaults -S "$HCS_STOCK_ADMIN_SOCKET" -u root "$@"; }

hcs_reset_sample() {
    python3 "$HCS_SOURCE_DIR/tests/peer/peerctl.py" "$HCS_PEER_CONTROL" load \
        "$HCS_SOURCE_DIR/demo/production.sql" >/dev/null
    hcs_root -e "DELETE FROM Norvelo.stock_hcs_act; DELETE FROM Norvelo.stock_hcs_pasv;
        DELETE FROM Norvelo.logs; ALTER TABLE Norvelo.stock_hcs_act AUTO_INCREMENT = 1;
        ALTER TABLE Norvelo.stock_hcs_pasv AUTO_INCREMENT = 1; ALTER TABLE Norvelo.logs AUTO_INCREMENT = 1;"
    hcs_root <"$HCS_SOURCE_DIR/demo/stock.sql"
}

hcs_rows() {
    hcs_root -N -e "SELECT 'act', id, nhc, IFNULL(caja, 'NULL'), activo, estado
                      FROM Norvelo.stock_hcs_act ORDER BY id;
                    SELECT 'pasv', id, nhc, IFNULL(caja, 'NULL'), activo, estado
                      FROM Norvelo.stock_hcs_pasv ORDER BY id;
                    SELECT 'log', id, usuario, tipo_mensaje, descripcion FROM Norvelo.logs ORDER BY id"
}

hcs_log_size() { stat -c %s "$HCS_PEER_LOG" 2>/dev/null || echo 0; }

hcs_statements() {
    tail -c +"$(($1 + 1))" "$HCS_PEER_LOG" | python3 -c '
import json, sys
order = {}
for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    o = json.loads(line)
    o["conn"] = order.setdefault(o.get("conn"), len(order) + 1)
    print(json.dumps(o, sort_keys=True))
'
}

hcs_text() { iconv -f CP1252 -t UTF-8 "$1" | tr -d '\r'; }
