#!/usr/bin/env bash
# Measures the stock survey alone (bench/README.md, "The survey"): both stock tables filled with
# ROWS rows stored zero-padded (LPAD(seq, 8, '0'): every one a non-plain form of the number seq),
# the survey of the record numbers 1 to RECORDS as the program makes it, and the former pairwise
# statement beside it where it ends in reasonable time. Builds build-release/ as bench/run.sh
# does and starts its own private stock servers (no production stand-in).
#   bench/survey.sh                          rows 100000,1000000; records 1000,10000
#   bench/survey.sh --rows 100000 --records 1000 --pairwise-max 100000000
# --pairwise-max: the former statement runs only where rows x records is at most this
# (default 1,000,000,000: 100,000 rows with 10,000 records, about 90 s).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
source scripts/build.sh
hcs_ensure_packages

rows_list=100000,1000000
records_list=1000,10000
pairwise_max=1000000000
while [ $# -gt 0 ]; do
    case $1 in
        --rows) rows_list=$2; shift 2 ;;
        --records) records_list=$2; shift 2 ;;
        --pairwise-max) pairwise_max=$2; shift 2 ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done

hcs_build build-release -DCMAKE_BUILD_TYPE=Release -DHCS_SANITIZE=OFF -DBUILD_TESTING=OFF \
    -DHCS_BENCH=ON -- --target hcs_floor_client >&2

source tests/servers/servers.sh
export HCS_NO_PEER=1
hcs_session hcs-survey
hcs_servers_start "$run_dir"
client=build-release/hcs_floor_client

echo "| rows in each table | records | statement | statements sent | seconds | record numbers found |"
echo "|---:|---:|---|---:|---:|---:|"
IFS=, read -ra rows_sizes <<<"$rows_list"
IFS=, read -ra records_sizes <<<"$records_list"
for rows in "${rows_sizes[@]}"; do
    hcs_admin_sql stock >/dev/null <<SQL
USE Norvelo;
TRUNCATE Norvelo.stock_hcs_act;
TRUNCATE Norvelo.stock_hcs_pasv;
INSERT INTO Norvelo.stock_hcs_act (nhc, caja, activo, estado)
    SELECT LPAD(seq, 8, '0'), 'C1', 7, 'Otro' FROM seq_1_to_$rows;
INSERT INTO Norvelo.stock_hcs_pasv (nhc, caja, activo, estado)
    SELECT LPAD(seq, 8, '0'), 'C1', 7, 'Otro' FROM seq_1_to_$rows;
ANALYZE TABLE Norvelo.stock_hcs_act, Norvelo.stock_hcs_pasv;
SQL
    for records in "${records_sizes[@]}"; do
        for how in survey pairwise; do
            args=()
            if [ "$how" = pairwise ]; then
                [ $((rows * records)) -le "$pairwise_max" ] || continue
                args=(--pairwise)
            fi
            "$client" --survey "$records" "${args[@]}" >/dev/null # warm the buffer pool
            out=$("$client" --survey "$records" "${args[@]}")
            python3 - "$rows" "$records" "$how" "$out" <<'PY'
import json, sys
rows, records, how, out = sys.argv[1:]
r = json.loads(out)
name = ("program's survey (both tables)" if how == "survey"
        else "former pairwise join (stock_hcs_act only)")
print(f"| {int(rows):,} | {int(records):,} | {name} | {r['statements']} | {r['seconds']:.3f} | "
      f"{r['found']:,} |")
PY
        done
    done
done
