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
# The service's exposure, as systemd-analyze rates it, stays SAFE: 2.0 or
# below (its threshold counts tenths).
exposure=$(systemd-analyze security --offline=yes --threshold=20 \
  "$units/userlist@srv-board.service" 2>&1) || {
  echo "$exposure" | grep -E '✗|Overall'
  echo "systemd units: the service is exposed more than 2.0"
  exit 1
}
# Every system call that a night makes, the tool's too, passes the
# service's filter (strace's view of a night on a scratch board); the
# sanitizers' runtime makes calls of its own, and is not judged.
if command -v strace >/dev/null && ! grep -q 'fsanitize' "$build/CMakeCache.txt"; then
  # The names of a group, its groups' too.
  names() {
    systemd-analyze syscall-filter "$1" | sed -n '2,$p' | grep -v '^ *#' |
      while read -r n; do case $n in @*) names "$n" ;; ?*) echo "$n" ;; esac; done
  }
  names @system-service | sort -u > "$root/allowed"
  names @resources | sort -u > "$root/refused"
  mkdir "$root/board"
  cp "$(dirname "$0")/../../examples/user.bbs" "$root/board/"
  USERLIST=$root/opt/ul/bin/userlist strace -f -qq -o "$root/calls" \
    "$root/opt/ul/bin/userlist-nightly" "$root/board" >/dev/null 2>&1 ||
    { echo "systemd units: the night under strace did not end 0"; exit 1; }
  # strace's own start (the execve of the job) is the service manager's.
  sed -n 's/^[0-9]* *\([a-z_0-9]*\)(.*/\1/p' "$root/calls" | sort -u > "$root/used"
  outside=$(comm -23 "$root/used" "$root/allowed"; comm -12 "$root/used" "$root/refused")
  [ -z "$outside" ] || {
    echo "systemd units: calls the service's filter refuses:" $outside
    exit 1
  }
fi
echo "systemd units: verified; $(echo "$exposure" | grep -o 'exposure level.*')"
