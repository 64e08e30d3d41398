#!/bin/sh
# SPDX-License-Identifier: MIT
# check_install.sh BUILD_DIR: cmake --install honours the prefix and DESTDIR,
# puts the binary and the manual page where they belong and nothing else
# (the license is the packager's to place), and the installed binary works.
set -eu
build=$1
source=$(dirname "$0")/../..
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "check_install: $*"; exit 1; }

DESTDIR="$scratch/root" cmake --install "$build" --prefix /opt/ul >/dev/null
root=$scratch/root/opt/ul
[ -x "$root/bin/userlist" ] || fail "no binary under DESTDIR and the prefix"
[ -f "$root/share/man/man1/userlist.1" ] || fail "no manual page under DESTDIR and the prefix"
extra=$(cd "$scratch/root" && find . -type f ! -path ./opt/ul/bin/userlist \
  ! -path ./opt/ul/share/man/man1/userlist.1)
[ -z "$extra" ] || fail "installed beside the binary and the page: $extra"

mkdir "$scratch/board"
cp "$source/examples/user.bbs" "$scratch/board/"
(cd "$scratch/board" && "$root/bin/userlist") || fail "the installed binary failed"
cmp "$scratch/board/userlist.txt" "$source/examples/userlist.txt" ||
  fail "the installed binary wrote another list"
echo "install: as expected"
