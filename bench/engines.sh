#!/usr/bin/env bash
# The figures of bench/README.md's "Both engines" section: the program on the batch engine and on
# the per-record path beside the floor client, one run of each client per case, as a series of
# bench/run.sh --delays invocations. Each invocation's table goes to OUT/NAME.md, its progress
# to OUT/NAME.log and its results.json to OUT/NAME.json; OUT/commands.txt lists each command
# with the machine's load average (1 minute) at its start and end. About an hour.
#   bench/engines.sh [OUT]          default OUT: build-release/engines
#   bench/engines.sh OUT NAME...    only the named invocations (see the list below)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-release/engines}
shift || true
mkdir -p "$out"
only=" $* "

status=0
run() {
    local name=$1
    shift
    if [ "$only" != "  " ] && [[ $only != *" $name "* ]]; then
        return 0
    fi
    local load0 load1 rc=0
    load0=$(cut -d' ' -f1 /proc/loadavg)
    bench/run.sh "$@" >"$out/$name.md" 2>"$out/$name.log" || rc=$?
    load1=$(cut -d' ' -f1 /proc/loadavg)
    cp build-release/bench/results.json "$out/$name.json" 2>/dev/null || true
    echo "$name (status $rc; load $load0, $load1): bench/run.sh $*" | tee -a "$out/commands.txt"
    [ "$rc" = 0 ] || status=1
}

# Where the per-record path and the floor client take minutes a run (10,000 records behind a
# slower link, 100,000 records), they run in a "-reference" invocation of their own, and the
# batch engine alone in another, held to the data the reference runs left.
ref() {
    if [ -e "$out/$1.json" ]; then echo "--reference $out/$1.json"; fi
}

# Loopback and slower links, indexed layout (number columns).
run indexed-1000 --delays direct,0,1,5 --sizes 1000 --stages DIGI,EXPOR
run indexed-10000-reference --delays direct,0,1 --sizes 10000 --stages DIGI,EXPOR \
    --engines per-record
# shellcheck disable=SC2046
run indexed-10000 --delays direct,0 --sizes 10000 --stages DIGI,EXPOR --engines batch \
    --no-floor $(ref indexed-10000-reference)
# The archive layout (text record numbers) under 10,000 and 1,000,000 rows a table: rows read a
# record beyond a small batch, loopback; then slower links at 1,000,000 rows.
run archive-flat --layout archive --background 10000,1000000 --delays direct --sizes 1000,10000 \
    --stages DIGI,EXPOR
# shellcheck disable=SC2046
run archive-1000 --layout archive --background 1000000 --delays 0,1,5 --sizes 1000 \
    --stages DIGI,EXPOR $(ref archive-flat)
# Slower links under 10,000 rows a table, where the stand-in's join of a table of values to
# loteado (the batch engine's box numbers) costs little: the engine's own time behind the link.
run archive-10k-links --layout archive --background 10000 --delays 0,1,5 --sizes 1000 \
    --stages DIGI,EXPOR
run archive-10000-reference --layout archive --background 1000000 --delays 0,1 --sizes 10000 \
    --stages DIGI --engines per-record
# shellcheck disable=SC2046
run archive-10000 --layout archive --background 1000000 --delays 0,1,5 --sizes 10000 \
    --stages DIGI --engines batch --no-floor $(ref archive-10000-reference) $(ref archive-flat)
# Peak memory of a 100,000-record batch, on the archive layout (where the batch engine runs).
run memory --layout archive --background 10000 --delays direct --sizes 100000 --small 0 \
    --stages DIGI --no-floor
exit "$status"
