#!/usr/bin/env bash
# The figures of bench/README.md's "Both engines" section: the program on the batch engine and on
# the per-record path beside the floor client, one run of each client per case, as a series of
# bench/run.sh --delays invocations. Each invocation's table goes to OUT/NAME.md, its progress
# to OUT/NAME.log and its results.json to OUT/NAME.json; OUT/commands.txt lists each command
# with the machine's load average (1 minute) at its start and end. About 45 minutes.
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

# Loopback and slower links, indexed layout (number columns).
run indexed-1000 --delays direct,0,1,5 --sizes 1000 --stages DIGI,EXPOR
run indexed-10000 --delays direct,0,1 --sizes 10000 --stages DIGI,EXPOR
# 10,000 records at +5 ms: the batch engine alone (the per-record path takes about 7.5 minutes a
# run there), held to the data the per-record runs above left.
run indexed-10000-5ms --delays 5 --sizes 10000 --stages DIGI,EXPOR --engines batch --no-floor \
    --reference "$out/indexed-10000.json"
# The archive layout (text record numbers) under 10,000 and 1,000,000 rows a table: rows read a
# record beyond a small batch, loopback.
run archive-flat --layout archive --background 10000,1000000 --delays direct --sizes 1000,10000 \
    --stages DIGI,EXPOR
run archive-1000 --layout archive --background 1000000 --delays 0,1,5 --sizes 1000 \
    --stages DIGI,EXPOR --reference "$out/archive-flat.json"
run archive-10000 --layout archive --background 1000000 --delays 0,1 --sizes 10000 --stages DIGI \
    --reference "$out/archive-flat.json"
# Peak memory of a 100,000-record batch.
run memory --delays direct --sizes 100000 --small 0 --stages DIGI
exit "$status"
