#!/bin/sh
# SPDX-License-Identifier: MIT
# check_install.sh BUILD_DIR PACKAGE_DIR: cmake --install honours the prefix
# and DESTDIR, and the Debian package in PACKAGE_DIR holds the binary, the
# manual page and the papers where Debian expects them.
set -eu
build=$1
deb=$(ls "$2"/*.deb)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "check_install: $*"; exit 1; }

DESTDIR="$scratch/root" cmake --install "$build" --prefix /opt/ul >/dev/null
[ -x "$scratch/root/opt/ul/bin/userlist" ] || fail "no binary under DESTDIR and the prefix"
ls "$scratch/root/opt/ul/share/man/man1/userlist.1"* >/dev/null 2>&1 ||
  fail "no manual page under DESTDIR and the prefix"
ls "$scratch/root/opt/ul/share/doc/userlist/copyright" >/dev/null || fail "no copyright file"

[ "$(dpkg-deb -f "$deb" Package)" = userlist ] || fail "package name"
# The dependencies are found by dpkg-shlibdeps, where dpkg-dev is installed.
if command -v dpkg-shlibdeps >/dev/null 2>&1; then
  dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "no dependency on libc6"
fi
dpkg-deb -x "$deb" "$scratch/deb"
[ -x "$scratch/deb/usr/bin/userlist" ] || fail "package: no /usr/bin/userlist"
[ -f "$scratch/deb/usr/share/man/man1/userlist.1.gz" ] ||
  fail "package: no /usr/share/man/man1/userlist.1.gz"
gzip -t "$scratch/deb/usr/share/man/man1/userlist.1.gz" || fail "package: page not gzip"
cmp "$scratch/deb/usr/share/doc/userlist/copyright" "$(dirname "$0")/../packaging/copyright" ||
  fail "package: no copyright file"
gzip -t "$scratch/deb/usr/share/doc/userlist/changelog.gz" || fail "package: no changelog.gz"

# The packaged binary works.
mkdir "$scratch/board"
cp "$(dirname "$0")/../examples/user.bbs" "$scratch/board/"
(cd "$scratch/board" && "$scratch/deb/usr/bin/userlist") || fail "packaged binary failed"
cmp "$scratch/board/userlist.txt" "$(dirname "$0")/../examples/userlist.txt" ||
  fail "packaged binary wrote another list"
echo "install and package: as expected"
