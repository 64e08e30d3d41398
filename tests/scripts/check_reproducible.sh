#!/bin/sh
# SPDX-License-Identifier: MIT
# check_reproducible.sh SOURCE_DIR deb|zip: builds the packages twice from
# clones of SOURCE_DIR's last commit, in different directories, at different
# times, in other time zones, locales and umasks, and checks that both are
# byte-identical: the source release, the .deb and its -dbgsym, or the zip.
# diffoscope, where installed, explains a difference.
set -eu
src=$(cd "$1" && pwd)
case $2 in
deb) workflow=package build=package patterns='*.tar.gz *.deb' ;;
zip) workflow=package-windows build=windows-zip patterns='*.zip' ;;
*) echo "usage: check_reproducible.sh SOURCE_DIR deb|zip"; exit 2 ;;
esac
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "check_reproducible: $*"; exit 1; }

build() { # DIR TZ LOCALE UMASK
  git clone -q "$src" "$1"
  (cd "$1" && umask "$4" && TZ=$2 LC_ALL=$3 cmake --workflow --preset $workflow >"$1.log" 2>&1) ||
    { tail -n 20 "$1.log"; fail "the build in $1 failed"; }
}

build "$scratch/a" UTC C 022
sleep 2
build "$scratch/elsewhere/b" Pacific/Kiritimati C.UTF-8 077
compared=0
for pattern in $patterns; do
  for first in "$scratch"/a/build/$build/$pattern; do
    [ -f "$first" ] || fail "no $pattern in the first build"
    second=$scratch/elsewhere/b/build/$build/$(basename "$first")
    [ -f "$second" ] || fail "$(basename "$first") is missing from the second build"
    if ! cmp "$first" "$second"; then
      command -v diffoscope >/dev/null && diffoscope "$first" "$second" || true
      fail "two builds of $(git -C "$src" rev-parse --short HEAD) differ"
    fi
    echo "$(basename "$first"): the same bytes from both builds"
    compared=$((compared + 1))
  done
done
[ "$compared" -gt 0 ] || fail "nothing compared"
