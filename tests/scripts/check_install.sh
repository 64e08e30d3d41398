#!/bin/sh
# SPDX-License-Identifier: MIT
# check_install.sh BUILD_DIR: cmake --install honours the prefix and DESTDIR,
# puts the binaries, the manual page and the nightly job's template units
# where they belong and nothing else (the license is the packager's to
# place), and the installed binaries work.
set -eu
build=$1
source=$(dirname "$0")/../..
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "check_install: $*"; exit 1; }

DESTDIR="$scratch/root" cmake --install "$build" --prefix /opt/ul >/dev/null
root=$scratch/root/opt/ul
[ -x "$root/bin/userlist" ] || fail "no binary under DESTDIR and the prefix"
[ -x "$root/bin/userlist-nightly" ] || fail "no nightly job under DESTDIR and the prefix"
for unit in userlist@.service userlist@.timer; do
  [ -f "$root/lib/systemd/system/$unit" ] || fail "no $unit under DESTDIR and the prefix"
done
[ -f "$root/share/man/man1/userlist.1" ] || fail "no manual page under DESTDIR and the prefix"
[ "$(cat "$root/share/man/man1/userlist-nightly.1")" = '.so man1/userlist.1' ] ||
  fail "the nightly job's manual page is not the tool's"
extra=$(cd "$scratch/root" && find . -type f ! -path ./opt/ul/bin/userlist \
  ! -path ./opt/ul/bin/userlist-nightly ! -path ./opt/ul/share/man/man1/userlist.1 \
  ! -path ./opt/ul/share/man/man1/userlist-nightly.1 \
  ! -path './opt/ul/lib/systemd/system/userlist@.*')
[ -z "$extra" ] || fail "installed beside the binary and the page: $extra"

mkdir "$scratch/board"
cp "$source/examples/user.bbs" "$scratch/board/"
(cd "$scratch/board" && "$root/bin/userlist") || fail "the installed binary failed"
cmp "$scratch/board/userlist.txt" "$source/examples/userlist.txt" ||
  fail "the installed binary wrote another list"
# The job, as installed, finds the tool beside itself.
rm "$scratch/board/userlist.txt"
env -u USERLIST "$root/bin/userlist-nightly" "$scratch/board" || fail "the installed job failed"
cmp "$scratch/board/userlist.txt" "$source/examples/userlist.txt" ||
  fail "the installed job wrote another list"
echo "install: as expected"
