#!/usr/bin/env bash
# Builds the Windows installer and the zip of the same folder:
#   packaging/msi.sh [--version X.Y.Z] [--no-build] [OUT]
#       -> OUT/actualiza_hcs-X.Y.Z-x64.msi and OUT/actualiza_hcs-X.Y.Z-x64.zip (OUT: build-windows/)
# The program is built and laid out by scripts/windows-build.sh (which builds the mingw
# toolchain on first use); --no-build packages the folder already laid out in OUT/deploy. The
# MSI installs the folder under Program Files\actualiza_hcs, per machine, with a Start-menu
# shortcut; the zip holds the same folder.
#
# The version is the project's (CMakeLists.txt) in three fields: Windows Installer compares only
# the first three fields of ProductVersion, so a release that changed only the fourth would
# install beside the older one instead of replacing it, and the project's fourth field must be
# 0. --version gives another one (the tests build a newer and an older MSI of one folder).
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
version= build=1
while [ $# -gt 0 ]; do
    case $1 in
    --version) version=$2; shift 2 ;;
    --no-build) build=; shift ;;
    *) break ;;
    esac
done
out=$(realpath -m "${1:-$src/build-windows}")
if [ -z "$version" ]; then
    project=$(sed -n 's/^project(actualiza_hcs VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
    IFS=. read -r major minor patch tweak <<<"$project"
    if [ -n "${tweak:-}" ] && [ "$tweak" != 0 ]; then
        echo "msi.sh: the project's version $project changes in its fourth field, which Windows" \
            "Installer does not compare; release it as $major.$minor.$((patch + 1)) instead" >&2
        exit 1
    fi
    version=$major.$minor.$patch
fi
[[ $version =~ ^[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,5}$ ]] ||
    { echo "msi.sh: version $version is not MAJOR.MINOR.BUILD (at most 255.255.65535)" >&2; exit 1; }
[ -z "$build" ] || "$src/scripts/windows-build.sh" "$out"
deploy=$out/deploy/actualiza_hcs
[ -f "$deploy/actualiza_hcs.exe" ] || { echo "msi.sh: nothing laid out in $deploy" >&2; exit 1; }
work=$out/msi
rm -rf "$work"
mkdir -p "$work"
# Every file of the folder as a component of its own, named by its path.
(cd "$out/deploy" && find actualiza_hcs -type f | sort) |
    wixl-heat --var var.SourceDir -p actualiza_hcs/ --directory-ref INSTALLDIR \
        --component-group ProgramFiles --win64 >"$work/files.wxs"
cp "$src/src/app/actualiza_hcs.ico" "$work/"
msi=$out/actualiza_hcs-$version-x64.msi
# wixl takes the files' paths relative to the folder it runs in.
(cd "$deploy" && wixl -a x64 -D Version="$version" -D SourceDir=. -D Win64=yes \
    -D Icon=../../msi/actualiza_hcs.ico -o "$msi" \
    "$src/packaging/windows/actualiza_hcs.wxs" "$work/files.wxs")
zip=$out/actualiza_hcs-$version-x64.zip
rm -f "$zip"
(cd "$out/deploy" && zip -qr9X "$zip" actualiza_hcs)
echo "built $msi ($(du -h "$msi" | cut -f1)) and $zip ($(du -h "$zip" | cut -f1))"
