#!/usr/bin/env bash
# Builds the Windows program (Release, warnings as errors, stripped) with mingw-w64 in
# build-windows/ (or $1), and lays out the folder that the MSI and the zip ship:
#
#   DIR/deploy/actualiza_hcs/   actualiza_hcs.exe, the Qt, OpenSSL, Connector/C and compiler
#                               DLLs, platforms/ and styles/ (Qt's plugins), qt.conf, the
#                               example settings file and the README in their Windows form
#                               (packaging/windows/windows_texts.py)
#
# The toolchain comes from scripts/windows-toolchain.sh (built on first use, cached). Prints
# one line per step; the build's output is kept in DIR/build.log.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
dir=$(realpath -m "${1:-$src/build-windows}")

prefix=$("$src/scripts/windows-toolchain.sh" | tail -n1)
source "$src/scripts/build.sh"
cd "$src"
# A new toolchain (another key) would leave the paths CMake found in the old one in its cache:
# the build folder's toolchain is kept in DIR/toolchain.txt, and a change starts it afresh.
if [ -f "$dir/CMakeCache.txt" ] && [ "$(cat "$dir/toolchain.txt" 2>/dev/null)" != "$prefix" ]; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
fi
mkdir -p "$dir"
echo "$prefix" >"$dir/toolchain.txt"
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
# Qt's folders are the program's own: with no qt.conf Qt would look for its plugins in the
# folder above the program's (where a zip unpacked into a user's folder puts nothing of ours).
printf '[Paths]\r\nPrefix = .\r\nPlugins = .\r\n' >"$deploy/qt.conf"
python3 "$src/packaging/windows/windows_texts.py" example "$src/actualiza_hcs.ini.example" \
    "$deploy/actualiza_hcs.ini.example"
python3 "$src/packaging/windows/windows_texts.py" readme "$src/README.md" "$deploy/README.md"
# No shipped file may name a folder of the build machine: Windows reads /var/cache/... as
# \var\cache\... on the current drive, a folder any user may create.
named=0
while IFS= read -r -d '' file; do
    if strings "$file" | grep -E "/actualiza_hcs-mingw|$src|/usr/(local|x86_64-w64-mingw32|lib|share)/" |
        sed "s|^|${file#"$deploy"/}: |" | head -n 5 | grep .; then
        named=1
    fi
done < <(find "$deploy" -type f \( -name '*.dll' -o -name '*.exe' \) -print0)
[ "$named" = 0 ] || { echo "FAILED: shipped files name folders of the build machine (above)" >&2; exit 1; }
echo "laid out $deploy ($(du -sh "$deploy" | cut -f1))"
