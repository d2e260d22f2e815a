#!/usr/bin/env bash
# Benchmarks the program's automatic run against the floor client (bench/floor_client.cpp):
# builds a release build in build-release/ (no sanitizers), starts private servers with
# tests/servers/servers.sh in a run folder of its own, and runs bench/bench.py, which prints
# the table that bench/README.md records. Takes about half an hour with the default sizes.
#   bench/run.sh                                  sizes 1000, 10000, 100000; indexed layout
#   bench/run.sh --sizes 1000,10000 --reps 1000=3,10000=3
#   bench/run.sh --layout fixture --sizes 1000,10000
#   bench/run.sh --profile 2000                   callgrind profile of one program run
#   bench/run.sh --delays direct,0,1,5 --sizes 1000 --stages DIGI,EXPOR
#                                                 both clients behind bench/delay_proxy.py at
#                                                 each added round trip (ms), round trips
#                                                 counted on the servers; add --layout archive
#                                                 --background 1000000 for the archive layout
# Results (every run, with counters) go to build-release/bench/results.json.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
source scripts/build.sh
hcs_ensure_packages

profile=
args=()
while [ $# -gt 0 ]; do
    case $1 in
        --profile) profile=$2; shift 2 ;;
        *) args+=("$1"); shift ;;
    esac
done

hcs_build build-release -DCMAKE_BUILD_TYPE=Release -DHCS_SANITIZE=OFF -DBUILD_TESTING=OFF \
    -DHCS_BENCH=ON -- --target actualiza_hcs hcs_floor_client

work=$PWD/build-release/bench
rm -rf "$work"
mkdir -p "$work"
# The program's run journals stay in the bench's own folder.
export XDG_STATE_HOME=$work/state
source tests/servers/servers.sh
hcs_session hcs-bench
HCS_PROD_FIXTURE=$PWD/demo/production.sql hcs_servers_start "$run_dir"
if [ -z "${HCS_PEER_CONTROL:-}" ]; then
    echo "The production stand-in (tests/peer/tds_peer.py) is missing." >&2
    exit 1
fi

status=0
if [ -n "$profile" ]; then
    python3 bench/bench.py --program build-release/actualiza_hcs \
        --floor build-release/hcs_floor_client --work "$work" --profile "$profile" \
        "${args[@]}" || status=$?
else
    python3 bench/bench.py --program build-release/actualiza_hcs \
        --floor build-release/hcs_floor_client --work "$work" "${args[@]}" || status=$?
fi
exit "$status"
