#!/usr/bin/env bash
# Builds the Windows program (Release, warnings as errors, stripped) with mingw-w64 in
# build-windows/ (or $1), and lays out the folder that the MSI and the zip ship:
#
#   DIR/deploy/actualiza_hcs/   actualiza_hcs.exe, the Qt, OpenSSL, Connector/C and compiler
#                               DLLs, platforms/ and styles/ (Qt's plugins), the example
#                               settings file and the README
#
# The toolchain comes from scripts/windows-toolchain.sh (built on first use, cached). Prints
# one line per step; the build's output is kept in DIR/build.log.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
dir=$(realpath -m "${1:-$src/build-windows}")

prefix=$("$src/scripts/windows-toolchain.sh" | tail -n1)
source "$src/scripts/build.sh"
cd "$src"
hcs_build "$dir" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" \
    -DHCS_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF

deploy=$dir/deploy/actualiza_hcs
rm -rf "$dir/deploy"
mkdir -p "$deploy/platforms" "$deploy/styles"
cp "$dir/actualiza_hcs.exe" "$deploy/"
for dll in Qt6Core Qt6Gui Qt6Widgets libmariadb libssl-3-x64 libcrypto-3-x64 \
    libstdc++-6 libgcc_s_seh-1 libwinpthread-1; do
    found=$(find "$prefix/bin" "$prefix/lib" -name "$dll.dll" | head -n1)
    [ -n "$found" ] || { echo "FAILED: $dll.dll not in $prefix" >&2; exit 1; }
    cp "$found" "$deploy/"
done
for plugin in qwindows qoffscreen qminimal; do
    cp "$prefix/plugins/platforms/$plugin.dll" "$deploy/platforms/"
done
cp "$prefix"/plugins/styles/*.dll "$deploy/styles/" 2>/dev/null || true
x86_64-w64-mingw32-strip --strip-unneeded "$deploy"/*.dll "$deploy"/*/*.dll
sed 's/$/\r/' "$src/actualiza_hcs.ini.example" >"$deploy/actualiza_hcs.ini.example"
sed 's/$/\r/' "$src/README.md" >"$deploy/README.md"
echo "laid out $deploy ($(du -sh "$deploy" | cut -f1))"
