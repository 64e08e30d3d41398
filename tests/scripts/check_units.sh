#!/bin/sh
# SPDX-License-Identifier: MIT
# check_units.sh NIGHTLY: systemd-analyze verify finds no fault in the
# example service and timer, with the wrapper where the service expects it.
set -eu
nightly=$(cd "$1" && pwd)
command -v systemd-analyze >/dev/null ||
  { echo "systemd units: skipped: no systemd-analyze (./setup.sh installs it)"; exit 77; }
# Outside a booted system only root may make the folder it works in.
[ -d /run/systemd ] || [ "$(id -u)" -eq 0 ] ||
  { echo "systemd units: skipped: no /run/systemd, which systemd-analyze needs and only" \
    "root may make"; exit 77; }
units=$(mktemp -d)
trap 'rm -rf "$units"' EXIT
sed "s|/usr/local/bin/userlist-nightly.sh|$nightly/userlist-nightly.sh|" \
  "$nightly/userlist.service" > "$units/userlist.service"
cp "$nightly/userlist.timer" "$units/"
out=$(systemd-analyze verify --man=no "$units/userlist.service" "$units/userlist.timer" 2>&1) || {
  echo "$out"
  exit 1
}
# verify reports some faults without failing.
[ -z "$out" ] || { echo "$out"; exit 1; }
echo "systemd units: verified"
