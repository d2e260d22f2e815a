#!/usr/bin/env bash
# Builds the Debian package as the README's install lines do:
#   packaging/deb.sh   -> build-package/actualiza-hcs_VERSION_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-package --target actualiza_hcs hcs_changelog hcs_manual >/dev/null
(cd build-package && cpack -G DEB >/dev/null)
ls build-package/actualiza-hcs_*_amd64.deb
