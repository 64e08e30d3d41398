#!/bin/sh
# SPDX-License-Identifier: MIT
# check_install.sh BUILD_DIR: cmake --install honours the prefix and DESTDIR,
# puts the binary, the manual page and the license where they belong, and
# the installed binary works.
set -eu
build=$1
source=$(dirname "$0")/..
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "check_install: $*"; exit 1; }

DESTDIR="$scratch/root" cmake --install "$build" --prefix /opt/ul >/dev/null
root=$scratch/root/opt/ul
[ -x "$root/bin/userlist" ] || fail "no binary under DESTDIR and the prefix"
[ -f "$root/share/man/man1/userlist.1" ] || fail "no manual page under DESTDIR and the prefix"
cmp "$root/share/doc/userlist/LICENSE" "$source/LICENSE" || fail "no license"

mkdir "$scratch/board"
cp "$source/examples/user.bbs" "$scratch/board/"
(cd "$scratch/board" && "$root/bin/userlist") || fail "the installed binary failed"
cmp "$scratch/board/userlist.txt" "$source/examples/userlist.txt" ||
  fail "the installed binary wrote another list"
echo "install: as expected"
