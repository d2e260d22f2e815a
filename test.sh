#!/usr/bin/env bash
# Builds the project with sanitizers in build/, starts private database servers (two MariaDB
# instances and the production stand-in) on loopback, runs every test with ctest, stops what
# it started and exits with ctest's status, or 1 when a C++ file is not laid out as
# .clang-format says. A compiler warning fails the build. Extra arguments go to ctest (e.g.
# -L db; -LE windows leaves out the Windows program under Wine, whose first run builds its
# toolchain).
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
source scripts/build.sh
hcs_ensure_packages

# A file that clang-format would lay out otherwise fails the run at its end; a compiler
# warning fails the build at once.
format_status=0
hcs_check_format || format_status=1
hcs_build build -DCMAKE_BUILD_TYPE=Debug -DHCS_SANITIZE=ON -DHCS_KILL_POINTS=ON

source tests/servers/servers.sh
hcs_session hcs-test
hcs_servers_start "$run_dir"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR=$run_dir/runtime
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
# The run journals of every program the tests start, kept out of the user's own state folder.
export XDG_STATE_HOME=$run_dir/state

set +e
ctest --test-dir build --output-on-failure "$@" 2>&1 | tee "$run_dir/ctest.out"
status=${PIPESTATUS[0]}
set -e

# No password may reach a test's output or a log row.
leaked=0
for secret in "$HCS_STOCK_PASSWORD" "$HCS_MIRROR_PASSWORD" "$HCS_PROD_PASSWORD"; do
    if grep -rqF -- "$secret" "$run_dir/ctest.out" build/Testing/Temporary 2>/dev/null ||
        hcs_admin_sql stock -N -e "SELECT descripcion FROM Norvelo.logs" | grep -qF -- "$secret"; then
        leaked=1
    fi
done
if [ "$leaked" -ne 0 ]; then
    echo "FAILED: a password of the test accounts appears in the test output or the log table"
    status=1
else
    echo "password search: no test output or log row holds a test account's password"
fi
if [ "$format_status" -ne 0 ]; then
    echo "FAILED: C++ files differ from .clang-format (listed before the build)"
    status=1
fi
exit "$status"
