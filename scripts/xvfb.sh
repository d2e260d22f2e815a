# A virtual X display that only this run's own clients may use. Source this file, then:
#   hcs_xvfb_start DIR   starts Xvfb with a fresh authority cookie kept in DIR (made private),
#                        waits until it is ready (-displayfd), exports DISPLAY and XAUTHORITY
#                        and sets HCS_XVFB_PID
#   hcs_xvfb_stop        stops it
# Without the cookie no other local user can connect to the display to watch the window or
# press its button (Xvfb listens on no TCP port).

hcs_xvfb_start() {
    local dir=$1
    mkdir -p "$dir"
    chmod 700 "$dir"
    export XAUTHORITY=$dir/Xauthority
    # One MIT-MAGIC-COOKIE-1 for any display of this host (family "wild", no display number),
    # written before the server starts: it reads the file then.
    ( umask 077
      python3 - "$XAUTHORITY" <<'PY'
import secrets, struct, sys
def counted(b):
    return struct.pack(">H", len(b)) + b
entry = (struct.pack(">H", 0xFFFF) + counted(b"") + counted(b"")
         + counted(b"MIT-MAGIC-COOKIE-1") + counted(secrets.token_bytes(16)))
with open(sys.argv[1], "wb") as f:
    f.write(entry)
PY
    ) || return 1
    exec {hcs_xvfb_fd}< <(Xvfb -displayfd 1 -auth "$XAUTHORITY" -nolisten tcp \
        -screen 0 1024x768x24 2>"$dir/xvfb.log" & echo "pid $!")
    local line n=
    read -r line <&"$hcs_xvfb_fd" && HCS_XVFB_PID=${line#pid }
    read -r -t 30 n <&"$hcs_xvfb_fd" || true
    exec {hcs_xvfb_fd}<&-
    if [ -z "$n" ]; then
        echo "Xvfb did not start:" >&2
        cat "$dir/xvfb.log" >&2
        return 1
    fi
    export DISPLAY=:$n
}

hcs_xvfb_stop() {
    [ -n "${HCS_XVFB_PID:-}" ] || return 0
    kill "$HCS_XVFB_PID" 2>/dev/null
    HCS_XVFB_PID=
}
