#!/bin/sh
# SPDX-License-Identifier: MIT
# check_logrotate.sh NIGHTLY: logrotate reads nightly/userlist.logrotate
# and rotates a board's log with it: the old log compressed, a new one made.
# The board's directory, user and group are this test's own; as given, they
# are those the README sets a board up with.
set -eu
nightly=$1
command -v logrotate >/dev/null 2>&1 ||
  { echo "logrotate: skipped: no logrotate (./setup.sh installs it)"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
readme=$nightly/../README.md
grep -q '^    groupadd --system board$' "$readme" &&
  grep -q '^    useradd --system -g board .* bbs$' "$readme" &&
  [ "$(grep -c 'bbs board$' "$nightly/userlist.logrotate")" -eq 2 ] ||
  { echo "logrotate: its user and group are not the README's board's (bbs, board)"; exit 1; }
user=$(id -un) group=$(id -gn)
sed -e "s|/srv/board|$scratch|" -e "s|bbs board|$user $group|" \
  "$nightly/userlist.logrotate" > "$scratch/conf"
echo "2026-12-22 03:00:21 userlist: status 0: the list is complete, with 8 users" \
  > "$scratch/userlist.log"
logrotate --force --state "$scratch/state" "$scratch/conf"
[ -f "$scratch/userlist.log.1.gz" ] ||
  { echo "logrotate: no rotated log: $(ls "$scratch")"; exit 1; }
[ -f "$scratch/userlist.log" ] && [ ! -s "$scratch/userlist.log" ] ||
  { echo "logrotate: no new, empty log"; exit 1; }
echo "logrotate: as expected"
