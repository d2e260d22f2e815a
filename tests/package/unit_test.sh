#!/usr/bin/env bash
# The systemd unit the package ships: systemd-analyze verify finds no fault in an instance of
# it, nor in the README's timer for that instance, and systemd-analyze security rates its
# exposure at most 2.0 (on its scale of 0 to 10). Neither needs a running systemd; the units are
# copied into a private folder. The polkit rule, run by node as polkit's own JavaScript engine
# would run it, lets the job user start and stop the unit's instances and nothing else. The
# README's logrotate file, for this user and a log in a private folder, rotates the log and
# makes a new one private to the user.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
unit=$src/packaging/actualiza_hcs@.service
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$unit" "$dir/actualiza_hcs@.service"
cp "$unit" "$dir/actualiza_hcs@1789-DIGI.service"

awk '/<!-- the unit test verifies this timer -->/ { f = 1; next }
    f && /^    / { print substr($0, 5); next } f { exit }' "$src/README.md" >"$dir/actualiza_hcs@1789-DIGI.timer"
grep -q '^OnCalendar=' "$dir/actualiza_hcs@1789-DIGI.timer" || { echo "FAILED: no timer in the README"; exit 1; }
systemd-analyze verify "$dir/actualiza_hcs@1789-DIGI.service" "$dir/actualiza_hcs@1789-DIGI.timer"
echo "verify: no fault in the unit or the README's timer"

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
    CapabilityBoundingSet= UMask=0077 LimitCORE=0 StateDirectory=actualiza_hcs \
    SyslogIdentifier=actualiza_hcs; do
    grep -qxF -- "$setting" "$unit" || { echo "FAILED: the unit lacks $setting"; exit 1; }
done
echo "the unit has each hardening setting"

# The instance name splits at its last "-" into BATCH and STAGE, passed after "--" so that a
# negative batch is not read as an option: ExecStart's command as systemd hands it to the shell
# ($$ and %% unescaped, %i the instance), with the program replaced by one that prints its
# arguments.
exec_line=$(sed -n 's/^ExecStart=//p' "$unit")
for case in '1789-DIGI|-- 1789 DIGI' '-7-DIGI|-- -7 DIGI' '1970-EXPOR|-- 1970 EXPOR'; do
    instance=${case%%|*} wanted=${case#*|}
    cmd=${exec_line//\$\$/\$}
    cmd=${cmd//%%/%}
    cmd=${cmd//%i/$instance}
    cmd=${cmd//\/usr\/bin\/actualiza_hcs/echo}
    got=$(eval "$cmd")
    [ "$got" = "$wanted" ] || { echo "FAILED: instance $instance gives '$got', not '$wanted'"; exit 1; }
done
echo "instances split at the last -, after --"

# The polkit rule, case by case: user, action, unit, verb, and whether it says yes.
node - "$src/packaging/actualiza_hcs.rules" <<'JS'
const fs = require("fs");
let rule = null;
const polkit = { Result: { YES: "yes", NO: "no", NOT_HANDLED: null },
                 addRule(f) { rule = f; } };
new Function("polkit", fs.readFileSync(process.argv[2], "utf8"))(polkit);
const manage = "org.freedesktop.systemd1.manage-units";
const cases = [
    ["start an instance", "hcsjob", manage, "actualiza_hcs@1789-DIGI.service", "start", "yes"],
    ["stop an instance", "hcsjob", manage, "actualiza_hcs@1970-EXPOR.service", "stop", "yes"],
    ["a negative batch", "hcsjob", manage, "actualiza_hcs@-5-PREP.service", "start", "yes"],
    ["another user", "nobody", manage, "actualiza_hcs@1789-DIGI.service", "start", null],
    ["another unit", "hcsjob", manage, "ssh.service", "start", null],
    ["a unit named after it", "hcsjob", manage, "actualiza_hcs@1789-DIGI.service.x", "start", null],
    ["a stage not of the six", "hcsjob", manage, "actualiza_hcs@1789-digi.service", "start", null],
    ["the template's other instances", "hcsjob", manage, "actualiza_hcs@x.service", "start", null],
    ["another verb", "hcsjob", manage, "actualiza_hcs@1789-DIGI.service", "restart", null],
    ["another action", "hcsjob", "org.freedesktop.systemd1.manage-unit-files",
     "actualiza_hcs@1789-DIGI.service", "enable", null],
];
let failed = 0;
for (const [name, user, id, unit, verb, want] of cases) {
    const details = { unit, verb };
    const got = rule({ id, lookup: (k) => details[k] }, { user });
    if (got !== want) { console.log(`FAILED: polkit rule, ${name}: ${got}, not ${want}`); failed++; }
}
if (failed) process.exit(1);
console.log(`polkit rule: ${cases.length} cases as wanted`);
JS

# The README's logrotate file, with the test's own user and folder for hcsjob's.
me=$(id -un); group=$(id -gn)
mkdir -m 700 "$dir/home"
echo "a line" >"$dir/home/actualiza_hcs.log"
awk '/<!-- the unit test checks this logrotate file -->/ { f = 1; next }
    f && /^    / { print substr($0, 5); next } f { exit }' "$src/README.md" |
    sed "s|/home/hcsjob|$dir/home|; s/hcsjob hcsjob/$me $group/g" >"$dir/logrotate.conf"
grep -q 'create 0600' "$dir/logrotate.conf" || { echo "FAILED: no logrotate file in the README"; exit 1; }
logrotate -f -s "$dir/logrotate.state" "$dir/logrotate.conf"
[ -f "$dir/home/actualiza_hcs.log.1" ] || { echo "FAILED: logrotate did not rotate the log"; exit 1; }
[ "$(stat -c %a "$dir/home/actualiza_hcs.log")" = 600 ] ||
    { echo "FAILED: the new log is not private"; exit 1; }
echo "logrotate: the README's file rotates the log and makes a private new one"
