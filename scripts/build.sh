# Builds one build folder quietly. Source this file and call
#   hcs_build DIR [cmake configure options...] [-- build options...]
# It configures DIR (Ninja) and builds it, printing one line when all went well and the whole
# output of the step that failed otherwise (a compiler warning is an error in these builds).
hcs_build() {
    local dir=$1
    shift
    local configure=() build=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do configure+=("$1"); shift; done
    [ "${1:-}" = "--" ] && shift
    build=("$@")
    mkdir -p "$dir"
    local log=$dir/build.log
    if ! cmake -S . -B "$dir" -G Ninja -DHCS_WERROR=ON "${configure[@]}" >"$log" 2>&1; then
        cat "$log" >&2
        echo "FAILED: configuring $dir (log: $log)" >&2
        return 1
    fi
    if ! cmake --build "$dir" -j"$(nproc)" "${build[@]}" >"$log" 2>&1; then
        cat "$log" >&2
        echo "FAILED: building $dir (log: $log)" >&2
        return 1
    fi
    echo "built $dir (output in $log)"
}

# Lists the C++ files whose text differs from what clang-format makes of them with the
# repository's .clang-format; returns 1 when there is any.
hcs_check_format() {
    local files
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        files=$(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h')
    else
        files=$(find src tests bench -name '*.cpp' -o -name '*.h')
    fi
    local differ
    # shellcheck disable=SC2086
    differ=$(printf '%s\n' $files | xargs -P "$(nproc)" -I{} sh -c \
        '[ ! -e "{}" ] || clang-format --dry-run --Werror "{}" >/dev/null 2>&1 || echo "{}"')
    if [ -n "$differ" ]; then
        echo "FAILED: these files differ from .clang-format (run clang-format -i on them):" >&2
        printf '  %s\n' $differ >&2
        return 1
    fi
    echo "format: every C++ file as .clang-format lays it out"
}
