#!/usr/bin/env bash
# Builds what the Windows program links, for x86_64-w64-mingw32, from Debian's own source
# packages (Debian's patches applied): OpenSSL 3, MariaDB Connector/C (TLS by OpenSSL) and
# qtbase (Core, Gui, Widgets; the windows, offscreen and minimal platform plugins).
#
#   scripts/windows-toolchain.sh            build when missing; print the prefix last
#   scripts/windows-toolchain.sh --prefix   print the prefix of a finished build, or fail
#
# The build goes into a cache outside the work tree: $HCS_WINDOWS_CACHE when set, otherwise
# /var/cache/actualiza_hcs-mingw for root and ${XDG_CACHE_HOME:-~/.cache}/actualiza_hcs-mingw
# for other users. Each build lives in a folder named after a key made of the versions of the
# source packages and of the compiler, and the hash of this script and of the CMake toolchain
# file, so a changed recipe or a Debian update builds afresh; a run that finds its key's
# folder complete takes seconds. Older keys are left alone (delete the cache folder to reclaim
# the space). Each stage prints one line; its output is kept in KEY/logs/.
#
# The source packages are fetched with apt-get source through a private apt state under the
# cache (its own sources list with the deb-src lines of bookworm and its own package lists),
# so the machine's apt sources and lists stay as they were. Nothing but Debian packages is
# downloaded. As root the missing Debian packages are installed; otherwise the apt-get line
# to run is printed.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

HCS_WINDOWS_PACKAGES=(
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
    mingw-w64-tools mingw-w64-x86-64-dev
    wine wine64 msitools wixl
    dpkg-dev perl make cmake ninja-build xz-utils zip unzip
    qt6-base-dev qt6-base-dev-tools libmariadb-dev libssl-dev
)

hcs_win_cache_root() {
    if [ -n "${HCS_WINDOWS_CACHE:-}" ]; then
        echo "$HCS_WINDOWS_CACHE"
    elif [ "$(id -u)" -eq 0 ]; then
        echo /var/cache/actualiza_hcs-mingw
    else
        echo "${XDG_CACHE_HOME:-$HOME/.cache}/actualiza_hcs-mingw"
    fi
}

hcs_win_ensure_packages() {
    local p missing=()
    for p in "${HCS_WINDOWS_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages. Install them with:" >&2
        echo "  sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
        return 1
    fi
    echo "windows toolchain: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The version of the source package that built the binary package $1 as apt offers it now
# (Debian's current security fixes; the same Qt release as the host tools that Qt's cross
# build runs, since bookworm keeps one Qt release).
hcs_win_source_version() {
    apt-cache policy "$1" | awk '/Candidate:/ { print $2 }' | sed 's/+b[0-9]*$//'
}

# Where the installed program lives (the MSI's folder under Program Files, which only
# administrators may write). OpenSSL's configuration, engine and module folders and
# Connector/C's plugin folder are compiled in below it, so that no library looks for a file
# in a folder an ordinary user may create (a build-machine path such as /var/cache/... is
# read by Windows as \var\cache\... on the current drive). The program loads none of them
# (src/app/tls_init_win.cpp; the plugins are built in), a zip unpacked elsewhere does not
# have them.
HCS_WIN_INSTALLED='C:/Program Files/actualiza_hcs'

# The key of one stage: its own functions, the versions of what it is built from and the
# keys of the stages it links. A changed stage rebuilds itself and what links it, no more.
hcs_win_stage_key() { # NAME FUNCTIONS... -- INPUT LINES...
    local name=$1 f
    shift
    {
        echo "$name"
        while [ "$1" != -- ]; do declare -f "$1"; shift; done
        shift
        printf '%s\n' "$@"
        echo "gcc $(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)"
        echo "mingw $(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev)"
        echo "installed $HCS_WIN_INSTALLED"
    } | sha256sum | cut -c1-16
}

hcs_win_keys() {
    local cmake_file
    cmake_file=$(sha256sum "$here/cmake/mingw-w64-x86_64.cmake" | cut -d' ' -f1)
    key_openssl=$(hcs_win_stage_key openssl hcs_win_openssl -- \
        "openssl $(hcs_win_source_version libssl-dev)")
    key_connector=$(hcs_win_stage_key connector hcs_win_connector -- \
        "mariadb $(hcs_win_source_version libmariadb-dev)" "cmake $cmake_file" "openssl $key_openssl")
    key_qt=$(hcs_win_stage_key qt hcs_win_qt_configure hcs_win_qt_build -- \
        "qt6-base $(hcs_win_source_version qt6-base-dev)" "cmake $cmake_file" \
        "host $(dpkg-query -W -f='${Version}' qt6-base-dev-tools)")
    key_runtime=$(hcs_win_stage_key runtime hcs_win_runtime --)
    # The assembled prefix: the stages' prefixes linked into one, and how that is done.
    key=$(hcs_win_stage_key prefix hcs_win_assemble -- \
        "$key_openssl" "$key_connector" "$key_qt" "$key_runtime")
}

# Runs one stage into its own folder, when that is not complete yet: "$1" names it, "$2" is its
# key, the rest is the command, which sees $stage_dir, $prefix (the stage's own) and $work
# (its sources and build trees, removed after it).
hcs_win_stage() {
    local name=$1 stage_key=$2
    shift 2
    stage_dir=$cache_root/stages/$name-$stage_key
    prefix=$stage_dir/prefix
    work=$stage_dir/work
    if [ -f "$stage_dir/complete" ]; then
        echo "windows toolchain: $name found in $stage_dir"
        return 0
    fi
    rm -rf "$stage_dir"
    mkdir -p "$stage_dir/logs" "$work" "$prefix/bin"
    local log=$stage_dir/logs/$name.log start=$SECONDS
    # In a job of its own, so that the first failing command ends the stage (set -e does not
    # act inside a tested command).
    ("$@") >"$log" 2>&1 &
    if ! wait $!; then
        tail -n 40 "$log" >&2
        echo "windows toolchain: FAILED at $name (log: $log)" >&2
        return 1
    fi
    rm -rf "$work"
    touch "$stage_dir/complete"
    echo "windows toolchain: $name done in $((SECONDS - start)) s (log: $log)"
}

# A private apt state that has bookworm's deb-src lines (the system's sources stay untouched),
# shared by the stages of one build and updated once per build.
hcs_win_apt_opts() {
    local apt=$cache_root/apt
    apt_opts=(-o DPkg::Lock::Timeout=600 -o Dir::Etc::SourceList="$apt/sources.list"
        -o Dir::Etc::SourceParts=/nonexistent -o Dir::State::Lists="$apt/lists"
        -o Dir::Cache::Archives="$apt/archives" -o Dir::Cache::pkgcache="" -o Dir::Cache::srcpkgcache=""
        -o APT::Sandbox::User=root)
    [ -n "${apt_updated:-}" ] && return 0
    mkdir -p "$apt/lists/partial" "$apt/archives/partial"
    {
        echo "deb-src http://deb.debian.org/debian bookworm main"
        echo "deb-src http://deb.debian.org/debian bookworm-updates main"
        echo "deb-src http://deb.debian.org/debian-security bookworm-security main"
    } >"$apt/sources.list"
    apt-get "${apt_opts[@]}" update
    apt_updated=1
}

# Fetches the source package $1 (that built the binary package $2) into $work/src and records
# its version in $stage_dir/sources.txt; prints nothing else on stdout.
hcs_win_fetch() {
    local name=$1 binary=$2 version fetched=
    hcs_win_apt_opts
    mkdir -p "$work/src"
    # The version apt offers for the installed binaries first; when the mirror lacks it (a
    # security update not mirrored yet), the newest one it has.
    for version in $(hcs_win_source_version "$binary") \
        $(apt-cache "${apt_opts[@]}" showsrc "$name" | awk '/^Version:/ { print $2 }' | sort -rV); do
        if (cd "$work/src" && apt-get "${apt_opts[@]}" source --only-source "$name=$version"); then
            fetched=$version
            break
        fi
    done
    [ -n "$fetched" ] || { echo "no source of $name could be fetched"; return 1; }
    echo "$name $fetched" >"$stage_dir/sources.txt"
}

hcs_win_openssl() {
    hcs_win_fetch openssl libssl-dev
    local src
    src=$(find "$work/src" -maxdepth 1 -type d -name 'openssl-*' | head -n1)
    cd "$src"
    # No configuration file loaded unless a program asks for one, no engines.
    local options=(mingw64 --cross-compile-prefix=x86_64-w64-mingw32- --prefix="$prefix" --libdir=lib
        shared no-tests no-engine no-autoload-config)
    ./Configure "${options[@]}" no-docs || ./Configure "${options[@]}"
    # The folders compiled into libcrypto (Configure would put them under the prefix, since
    # on the build machine a drive-letter path is not absolute); the installation goes into
    # the prefix all the same.
    local dirs=("OPENSSLDIR=$HCS_WIN_INSTALLED/ssl" "ENGINESDIR=$HCS_WIN_INSTALLED/ssl/engines"
        "MODULESDIR=$HCS_WIN_INSTALLED/ssl/modules")
    make -j"$(nproc)" "${dirs[@]}" build_libs
    make install_dev
    if strings "$prefix/bin/libcrypto-3-x64.dll" | grep -F "$cache_root"; then
        echo "libcrypto still names the build machine's folders"
        return 1
    fi
}

hcs_win_connector() {
    hcs_win_fetch mariadb libmariadb-dev
    local src
    src=$(find "$work/src" -maxdepth 1 -type d -name 'mariadb-*' | head -n1)/libmariadb
    # Every plugin this program may use built in, none loaded from a folder.
    cmake -S "$src" -B "$work/build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" -DHCS_WINDOWS_PREFIX="$dep_openssl" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DCMAKE_C_FLAGS="-ffile-prefix-map=$work/src=src" \
        -DWITH_SSL=OPENSSL -DOPENSSL_ROOT_DIR="$dep_openssl" -DOPENSSL_USE_STATIC_LIBS=OFF \
        -DWITH_UNIT_TESTS=OFF -DWITH_CURL=OFF -DWITH_EXTERNAL_ZLIB=OFF \
        -DCLIENT_PLUGIN_AUTH_GSSAPI_CLIENT=OFF -DCLIENT_PLUGIN_REMOTE_IO=OFF \
        -DCLIENT_PLUGIN_DIALOG=STATIC -DCLIENT_PLUGIN_MYSQL_CLEAR_PASSWORD=STATIC \
        -DCLIENT_PLUGIN_SHA256_PASSWORD=STATIC -DCLIENT_PLUGIN_CACHING_SHA2_PASSWORD=STATIC \
        -DCLIENT_PLUGIN_CLIENT_ED25519=STATIC
    # The plugin folder compiled in (for a plugin a server names that is not built in): the
    # generated header, since the CMake files put it under the install prefix.
    local header
    header=$(grep -rl 'define MARIADB_PLUGINDIR' "$work/build/include")
    sed -i "s|define MARIADB_PLUGINDIR .*|define MARIADB_PLUGINDIR \"$HCS_WIN_INSTALLED/plugin\"|" $header
    grep -h 'define MARIADB_PLUGINDIR' $header
    cmake --build "$work/build" -j"$(nproc)"
    cmake --install "$work/build"
    if find "$prefix" -name '*.dll' -exec strings {} + | grep -F "$cache_root"; then
        echo "Connector/C still names the build machine's folders"
        return 1
    fi
}

hcs_win_qt_configure() {
    hcs_win_fetch qt6-base qt6-base-dev
    local src
    src=$(find "$work/src" -maxdepth 1 -type d -name 'qt6-base-*' | head -n1)
    cmake -S "$src" -B "$work/build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" -DHCS_WINDOWS_PREFIX="$prefix" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=ON \
        -DCMAKE_C_FLAGS="-ffile-prefix-map=$work/src=src" \
        -DCMAKE_CXX_FLAGS="-ffile-prefix-map=$work/src=src" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
        -DFEATURE_pkg_config=OFF \
        -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_xml=OFF -DFEATURE_dbus=OFF \
        -DFEATURE_testlib=OFF -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF \
        -DFEATURE_tabletevent=OFF -DINPUT_opengl=no -DFEATURE_opengl=OFF \
        -DFEATURE_opengl_dynamic=OFF -DFEATURE_vulkan=OFF \
        -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_harfbuzz=OFF \
        -DFEATURE_system_freetype=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF \
        -DFEATURE_system_doubleconversion=OFF -DFEATURE_sql_odbc=OFF
}

hcs_win_qt_build() {
    cmake --build "$work/build" -j"$(nproc)"
    cmake --install "$work/build"
    if find "$prefix" -name '*.dll' -exec strings {} + | grep -F "$cache_root"; then
        echo "Qt still names the build machine's folders"
        return 1
    fi
}

hcs_win_qt() {
    hcs_win_qt_configure
    hcs_win_qt_build
}

# The compiler's own DLLs, which Qt and the program need next to them.
hcs_win_runtime() {
    local dll found
    for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
        found=$(x86_64-w64-mingw32-g++-posix -print-file-name="$dll")
        [ -f "$found" ] || found=$(find /usr/lib/gcc/x86_64-w64-mingw32 /usr/x86_64-w64-mingw32/lib \
            -name "$dll" -path '*posix*' -o -name "$dll" -path '*/x86_64-w64-mingw32/lib/*' | head -n1)
        [ -f "$found" ] || { echo "not found: $dll"; return 1; }
        cp "$found" "$prefix/bin/"
    done
}

# The stages' prefixes as one (hard links: no copy), with their logs and source versions.
hcs_win_assemble() { # STAGE_DIRS...
    local d
    rm -rf "$key_dir"
    mkdir -p "$key_dir/prefix" "$key_dir/logs"
    for d in "$@"; do
        cp -al "$d/prefix/." "$key_dir/prefix/"
        cp "$d"/logs/*.log "$key_dir/logs/"
        [ ! -f "$d/sources.txt" ] || cat "$d/sources.txt" >>"$key_dir/sources.txt"
    done
}

cache_root=$(hcs_win_cache_root)
if [ "${1:-}" = "--prefix" ]; then
    hcs_win_keys 2>/dev/null || exit 1
    key_dir=$cache_root/$key
    [ -f "$key_dir/complete" ] || { echo "no finished Windows toolchain under $cache_root" >&2; exit 1; }
    echo "$key_dir/prefix"
    exit 0
fi

hcs_win_ensure_packages
hcs_win_keys
key_dir=$cache_root/$key
if [ -f "$key_dir/complete" ]; then
    echo "windows toolchain: found in $key_dir"
    echo "$key_dir/prefix"
    exit 0
fi

# One build at a time; a second caller waits and then finds it complete.
mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
flock 9
if [ ! -f "$key_dir/complete" ]; then
    echo "windows toolchain: building in $key_dir ($(nproc) cores)"
    hcs_win_stage openssl "$key_openssl" hcs_win_openssl
    dep_openssl=$prefix
    stages=("$stage_dir")
    hcs_win_stage connector-c "$key_connector" hcs_win_connector
    stages+=("$stage_dir")
    hcs_win_stage qt "$key_qt" hcs_win_qt
    stages+=("$stage_dir")
    hcs_win_stage runtime "$key_runtime" hcs_win_runtime
    stages+=("$stage_dir")
    hcs_win_assemble "${stages[@]}"
    du -sh "$key_dir/prefix" | sed 's/^/windows toolchain: installed /'
    echo "windows toolchain: from $(paste -sd, "$key_dir/sources.txt" | sed 's/,/, /g')"
    touch "$key_dir/complete"
fi
echo "$key_dir/prefix"
