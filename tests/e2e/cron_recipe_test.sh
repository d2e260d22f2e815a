#!/usr/bin/env bash
# The README's queue script for cron, as an operator copies it, run against a stand-in for the
# program that records its arguments: one copy at a time (flock -n), the line that ran removed
# by its text, a last line without a line end, a CRLF queue, a failed run keeping its line.
set -euo pipefail
readme=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work
mkdir -p "$HOME/bin"

# The script: the indented block that starts with "#!/bin/sh" after the cron paragraph.
awk '/^    #!\/bin\/sh$/ { on = 1 } on && !/^    / && !/^$/ { exit } on { sub(/^    /, ""); print }' \
    "$readme" >"$HOME/bin/hcs-queue.src"
grep -q 'flock -n 9' "$HOME/bin/hcs-queue.src" || { echo "FAIL: no script found in $readme"; exit 1; }
sed "s|/usr/bin/actualiza_hcs|$HOME/bin/stub|" "$HOME/bin/hcs-queue.src" >"$HOME/bin/hcs-queue"
chmod 700 "$HOME/bin/hcs-queue"
cat >"$HOME/bin/stub" <<'STUB'
#!/bin/sh
printf '[%s] [%s]\n' "$1" "$2" >>"$HOME/ran"
[ -z "${STUB_HOOK:-}" ] || sh -c "$STUB_HOOK"
[ -z "${STUB_SLEEP:-}" ] || sleep "$STUB_SLEEP"
exit "${STUB_EXIT:-0}"
STUB
chmod 700 "$HOME/bin/stub"

q=$HOME/hcs-queue
failures=0
check() { # NAME EXPECTED ACTUAL
    if [ "$2" != "$3" ]; then
        printf 'FAIL: %s\n  expected: %q\n  actual:   %q\n' "$1" "$2" "$3"
        failures=$((failures + 1))
    else
        echo "ok: $1"
    fi
}
reset() { rm -f "$HOME/ran" "$q"; printf "$1" >"$q"; }
ran() { cat "$HOME/ran" 2>/dev/null || true; }

reset '1850 EXPOR\n1789 VERIF\n'
"$HOME/bin/hcs-queue"
check "runs the first line" '[1850] [EXPOR]' "$(ran)"
check "removes it" $'1789 VERIF' "$(cat "$q")"

reset '1850 EXPOR'
"$HOME/bin/hcs-queue"
check "a last line without its end" '[1850] [EXPOR]' "$(ran)"
check "is removed" '' "$(cat "$q")"

reset '1850 EXPOR\r\n1789 VERIF\r\n'
"$HOME/bin/hcs-queue"
check "a CRLF queue" '[1850] [EXPOR]' "$(ran)"
check "keeps the other CRLF line" $'1789 VERIF\r' "$(cat "$q")"

reset '1850 EXPOR\n1789 VERIF\n'
STUB_EXIT=2 "$HOME/bin/hcs-queue" || true
check "a failed run keeps its line" $'1850 EXPOR\n1789 VERIF' "$(cat "$q")"

# Two copies 1 s apart while the first still runs: the second leaves at once; the first then
# removes its own line by its text, though a line was put before it meanwhile.
reset '1850 EXPOR\n1789 VERIF\n'
STUB_SLEEP=2 STUB_HOOK="flock $q.edit sh -c 'printf \"1900 DIGI\\n\$(cat $q)\\n\" > $q.x && mv $q.x $q'" \
    "$HOME/bin/hcs-queue" &
first=$!
sleep 1
"$HOME/bin/hcs-queue"
check "the second copy ran nothing" '[1850] [EXPOR]' "$(ran)"
wait "$first"
check "the line that ran went, by its text" $'1900 DIGI\n1789 VERIF' "$(cat "$q")"

# The queue's lock held by someone else: nothing runs.
reset '1850 EXPOR\n'
exec 7>>"$q.lock"
flock 7
"$HOME/bin/hcs-queue"
check "a held lock: nothing ran" '' "$(ran)"
check "the queue is left as it was" '1850 EXPOR' "$(cat "$q")"
exec 7>&-

[ "$failures" -eq 0 ] || exit 1
