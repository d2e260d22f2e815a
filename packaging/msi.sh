#!/usr/bin/env bash
# Builds the Windows installer and the zip of the same folder:
#   packaging/msi.sh [OUT]   -> OUT/actualiza_hcs-VERSION-x64.msi and
#                               OUT/actualiza_hcs-VERSION-x64.zip (OUT: build-windows/)
# The program is built and laid out by scripts/windows-build.sh (which builds the mingw
# toolchain on first use). The MSI installs the folder under Program Files\actualiza_hcs, per
# machine, with a Start-menu shortcut; the zip holds the same folder.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$src/build-windows}")
"$src/scripts/windows-build.sh" "$out"
version=$(sed -n 's/^project(actualiza_hcs VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
deploy=$out/deploy/actualiza_hcs
work=$out/msi
rm -rf "$work"
mkdir -p "$work"
# Every file of the folder as a component of its own, named by its path.
(cd "$out/deploy" && find actualiza_hcs -type f | sort) |
    wixl-heat --var var.SourceDir -p actualiza_hcs/ --directory-ref INSTALLDIR \
        --component-group ProgramFiles --win64 >"$work/files.wxs"
msi=$out/actualiza_hcs-$version-x64.msi
# wixl takes the files' paths relative to the folder it runs in.
(cd "$deploy" && wixl -a x64 -D Version="$version" -D SourceDir=. -D Win64=yes -o "$msi" \
    "$src/packaging/windows/actualiza_hcs.wxs" "$work/files.wxs")
zip=$out/actualiza_hcs-$version-x64.zip
rm -f "$zip"
(cd "$out/deploy" && zip -qr9X "$zip" actualiza_hcs)
echo "built $msi ($(du -h "$msi" | cut -f1)) and $zip ($(du -h "$zip" | cut -f1))"
