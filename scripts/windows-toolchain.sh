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

hcs_win_key() {
    {
        echo "qt6-base $(hcs_win_source_version qt6-base-dev)"
        echo "mariadb $(hcs_win_source_version libmariadb-dev)"
        echo "openssl $(hcs_win_source_version libssl-dev)"
        echo "gcc $(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)"
        echo "mingw $(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev)"
        sha256sum "$here/scripts/windows-toolchain.sh" "$here/cmake/mingw-w64-x86_64.cmake" | cut -d' ' -f1
    } | sha256sum | cut -c1-16
}

# Runs one stage: "$1" names it, the rest is the command; its output goes to logs/NAME.log.
hcs_win_stage() {
    local name=$1
    shift
    local log=$key_dir/logs/$name.log start=$SECONDS
    if ! "$@" >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "windows toolchain: FAILED at $name (log: $log)" >&2
        return 1
    fi
    echo "windows toolchain: $name done in $((SECONDS - start)) s (log: $log)"
}

# A private apt state that has bookworm's deb-src lines; the system's sources stay untouched.
hcs_win_apt_source() {
    local apt=$key_dir/apt
    mkdir -p "$apt/lists/partial" "$apt/archives/partial"
    {
        echo "deb-src http://deb.debian.org/debian bookworm main"
        echo "deb-src http://deb.debian.org/debian bookworm-updates main"
        echo "deb-src http://deb.debian.org/debian-security bookworm-security main"
    } >"$apt/sources.list"
    local opts=(-o DPkg::Lock::Timeout=600 -o Dir::Etc::SourceList="$apt/sources.list"
        -o Dir::Etc::SourceParts=/nonexistent -o Dir::State::Lists="$apt/lists"
        -o Dir::Cache::Archives="$apt/archives" -o Dir::Cache::pkgcache="" -o Dir::Cache::srcpkgcache=""
        -o APT::Sandbox::User=root)
    apt-get "${opts[@]}" update
    mkdir -p "$key_dir/src"
    cd "$key_dir/src"
    local pkg name version fetched
    for pkg in qt6-base:qt6-base-dev mariadb:libmariadb-dev openssl:libssl-dev; do
        name=${pkg%%:*}
        fetched=
        # The version apt offers for the installed binaries first; when the mirror lacks it
        # (a security update not mirrored yet), the newest one it has.
        for version in $(hcs_win_source_version "${pkg#*:}") \
            $(apt-cache "${opts[@]}" showsrc "$name" | awk '/^Version:/ { print $2 }' | sort -rV); do
            if apt-get "${opts[@]}" source --only-source "$name=$version"; then
                fetched=$version
                break
            fi
        done
        [ -n "$fetched" ] || { echo "no source of $name could be fetched"; return 1; }
        echo "$name $fetched" >>"$key_dir/sources.txt"
    done
}

hcs_win_openssl() {
    local src
    src=$(find "$key_dir/src" -maxdepth 1 -type d -name 'openssl-*' | head -n1)
    rm -rf "$key_dir/build/openssl"
    cp -a "$src" "$key_dir/build/openssl"
    cd "$key_dir/build/openssl"
    ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- --prefix="$prefix" \
        --libdir=lib shared no-tests no-docs 2>/dev/null ||
        ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- --prefix="$prefix" \
            --libdir=lib shared no-tests
    make -j"$(nproc)" build_sw
    make install_sw
}

hcs_win_connector() {
    local src
    src=$(find "$key_dir/src" -maxdepth 1 -type d -name 'mariadb-*' | head -n1)/libmariadb
    cmake -S "$src" -B "$key_dir/build/mariadb" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" -DHCS_WINDOWS_PREFIX="$prefix" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DWITH_SSL=OPENSSL -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=OFF \
        -DWITH_UNIT_TESTS=OFF -DWITH_CURL=OFF -DWITH_EXTERNAL_ZLIB=OFF \
        -DCLIENT_PLUGIN_AUTH_GSSAPI_CLIENT=OFF -DCLIENT_PLUGIN_REMOTE_IO=OFF
    cmake --build "$key_dir/build/mariadb" -j"$(nproc)"
    cmake --install "$key_dir/build/mariadb"
}

hcs_win_qt_configure() {
    local src
    src=$(find "$key_dir/src" -maxdepth 1 -type d -name 'qt6-base-*' | head -n1)
    cmake -S "$src" -B "$key_dir/build/qtbase" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" -DHCS_WINDOWS_PREFIX="$prefix" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=ON \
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
    cmake --build "$key_dir/build/qtbase" -j"$(nproc)"
    cmake --install "$key_dir/build/qtbase"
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

cache_root=$(hcs_win_cache_root)
if [ "${1:-}" = "--prefix" ]; then
    key_dir=$cache_root/$(hcs_win_key 2>/dev/null) || exit 1
    [ -f "$key_dir/complete" ] || { echo "no finished Windows toolchain under $cache_root" >&2; exit 1; }
    echo "$key_dir/prefix"
    exit 0
fi

hcs_win_ensure_packages
key_dir=$cache_root/$(hcs_win_key)
prefix=$key_dir/prefix
if [ -f "$key_dir/complete" ]; then
    echo "windows toolchain: found in $key_dir"
    echo "$prefix"
    exit 0
fi

# One build of a key at a time; a second caller waits and then finds it complete.
mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
flock 9
if [ ! -f "$key_dir/complete" ]; then
    echo "windows toolchain: building in $key_dir ($(nproc) cores)"
    rm -rf "$key_dir"
    mkdir -p "$key_dir/logs" "$key_dir/build" "$prefix/bin"
    hcs_win_stage 1-sources hcs_win_apt_source
    hcs_win_stage 2-openssl hcs_win_openssl
    hcs_win_stage 3-connector-c hcs_win_connector
    hcs_win_stage 4-qt-configure hcs_win_qt_configure
    hcs_win_stage 5-qt-build hcs_win_qt_build
    hcs_win_stage 6-runtime hcs_win_runtime
    # The sources and build trees are large; the logs and the installed prefix stay.
    rm -rf "$key_dir/build" "$key_dir/src" "$key_dir/apt"
    du -sh "$prefix" | sed 's/^/windows toolchain: installed /'
    echo "windows toolchain: from $(paste -sd, "$key_dir/sources.txt" | sed 's/,/, /g')"
    touch "$key_dir/complete"
fi
echo "$prefix"
