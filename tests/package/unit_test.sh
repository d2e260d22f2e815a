#!/usr/bin/env bash
# The systemd unit the package ships: systemd-analyze verify finds no fault in an instance of
# it, and systemd-analyze security rates its exposure at most 2.0 (on its scale of 0 to 10).
# Neither needs a running systemd; the unit is copied into a private folder.
set -euo pipefail
unit=$(cd "$(dirname "$0")/../.." && pwd)/packaging/actualiza_hcs@.service
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$unit" "$dir/actualiza_hcs@.service"
cp "$unit" "$dir/actualiza_hcs@1789-DIGI.service"

systemd-analyze verify "$dir/actualiza_hcs@1789-DIGI.service"
echo "verify: no fault"

# --threshold takes tenths: above 20 (2.0) the command fails.
out=$(systemd-analyze security --offline=true --threshold=20 --no-pager \
    "$dir/actualiza_hcs@.service" 2>&1) || {
    echo "$out"
    echo "FAILED: the unit's exposure is above 2.0"
    exit 1
}
echo "$out" | tail -1
for setting in NoNewPrivileges=yes ProtectSystem=strict ProtectHome=read-only PrivateTmp=yes \
    PrivateDevices=yes ProtectKernelTunables=yes ProtectKernelModules=yes ProtectKernelLogs=yes \
    'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' SystemCallFilter=@system-service \
    CapabilityBoundingSet= UMask=0077 LimitCORE=0 StateDirectory=actualiza_hcs; do
    grep -qxF -- "$setting" "$unit" || { echo "FAILED: the unit lacks $setting"; exit 1; }
done
echo "the unit has each hardening setting"
