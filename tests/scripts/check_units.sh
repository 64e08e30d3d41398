#!/bin/sh
# SPDX-License-Identifier: MIT
# check_units.sh BUILD_DIR: systemd-analyze verify finds no fault in the
# template units as installed, for the board in /srv/board, with the job
# where the service names it.
set -eu
build=$1
command -v systemd-analyze >/dev/null ||
  { echo "systemd units: skipped: no systemd-analyze (./setup.sh installs it)"; exit 77; }
# Outside a booted system only root may make the folder it works in.
[ -d /run/systemd ] || [ "$(id -u)" -eq 0 ] ||
  { echo "systemd units: skipped: no /run/systemd, which systemd-analyze needs and only" \
    "root may make"; exit 77; }
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
DESTDIR=$root cmake --install "$build" --prefix /opt/ul >/dev/null
units=$root/opt/ul/lib/systemd/system
grep -qx "ExecStart=/opt/ul/bin/userlist-nightly /%I" "$units/userlist@.service" ||
  { echo "the service does not run the installed job: $(grep ExecStart "$units/userlist@.service")"
    exit 1; }
# Verified where the job is now.
sed -i "s|/opt/ul/bin/|$root/opt/ul/bin/|" "$units/userlist@.service"
cp "$units/userlist@.service" "$units/userlist@srv-board.service"
cp "$units/userlist@.timer" "$units/userlist@srv-board.timer"
out=$(systemd-analyze verify --man=no "$units/userlist@srv-board.service" \
  "$units/userlist@srv-board.timer" 2>&1) || {
  echo "$out"
  exit 1
}
# verify reports some faults without failing.
[ -z "$out" ] || { echo "$out"; exit 1; }
echo "systemd units: verified"
