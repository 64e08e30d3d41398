#!/bin/sh
# SPDX-License-Identifier: MIT
# check_reproducible.sh SOURCE_DIR deb|zip: builds the package twice from
# clones of SOURCE_DIR's last commit, in different directories, at different
# times, in other time zones and locales, and checks that both are
# byte-identical. diffoscope, where installed, explains a difference.
# Both build with umask 022, as dpkg-buildpackage does: CPack takes the modes
# of the .deb's own members from the files it writes.
set -eu
src=$(cd "$1" && pwd)
case $2 in
deb) workflow=package build=default pattern='*.deb' ;;
zip) workflow=package-windows build=windows pattern='*.zip' ;;
*) echo "usage: check_reproducible.sh SOURCE_DIR deb|zip"; exit 2 ;;
esac
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "check_reproducible: $*"; exit 1; }

build() { # DIR TZ LOCALE
  git clone -q "$src" "$1"
  (cd "$1" && umask 022 && TZ=$2 LC_ALL=$3 cmake --workflow --preset $workflow >"$1.log" 2>&1) ||
    { tail -n 20 "$1.log"; fail "the build in $1 failed"; }
  ls "$1"/build/$build/$pattern
}

first=$(build "$scratch/a" UTC C)
sleep 2
second=$(build "$scratch/elsewhere/b" Pacific/Kiritimati C.UTF-8)
[ "$(basename "$first")" = "$(basename "$second")" ] || fail "names: $first and $second"
if ! cmp "$first" "$second"; then
  command -v diffoscope >/dev/null && diffoscope "$first" "$second" || true
  fail "two builds of $(git -C "$src" rev-parse --short HEAD) differ"
fi
echo "$(basename "$first"): the same bytes from both builds"
