#!/bin/sh
# SPDX-License-Identifier: MIT
# check_readme_routes.sh SOURCE_DIR: the README's package and zip routes, as
# written, in a clone of SOURCE_DIR: the Debian package is made and holds the
# tool, its manual page and the nightly job with its units; the zip is made
# and holds userlist.exe and userlist-nightly.exe. The package's own install on this
# machine is left out (CONTRIBUTING.md lists it).
set -eu
src=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "check_readme_routes: $*"; exit 1; }
skip() { echo "check_readme_routes: skipped: $*"; exit 77; }
readme=$src/README.md
. "$(dirname "$0")/readme_lines.sh"
# The zip's command stands in the README's text, across two lines.
zip_route=$(tr '\n' ' ' < "$readme" | tr -s ' ' |
  sed -n 's/.*`\(\.\/setup\.sh windows && cmake --workflow --preset package-windows\)`.*/\1/p')
[ -n "$zip_route" ] || fail "the README has no zip route"
for tool in git cmake ninja dpkg-deb unzip; do
  command -v $tool >/dev/null || skip "no $tool"
done
[ "$(git -C "$src" rev-parse --show-toplevel 2>/dev/null)" = "$src" ] ||
  skip "$src is not a git checkout"
git clone -q "$src" "$scratch/src"
cd "$scratch/src"

sh -c "$(said './setup.sh package && cmake --workflow --preset package')" \
  > "$scratch/package.log" 2>&1 ||
  { tail -n 20 "$scratch/package.log"; fail "the package route failed"; }
install=$(said 'apt-get install ./build/package/userlist_')
set -- ${install#apt-get install }
[ -f "$1" ] || fail "no package where the README installs it from: $install"
dpkg-deb -c "$1" > "$scratch/contents"
for f in ./usr/bin/userlist ./usr/bin/userlist-nightly ./usr/share/man/man1/userlist.1.gz \
  ./usr/lib/systemd/system/userlist@.service ./usr/lib/systemd/system/userlist@.timer; do
  grep -q " $f\$" "$scratch/contents" || fail "the package has no $f"
done

sh -c "$zip_route" > "$scratch/zip.log" 2>&1 ||
  { tail -n 20 "$scratch/zip.log"; fail "the zip route failed"; }
set -- build/windows-zip/userlist-*-win64.zip
[ -f "$1" ] || fail "no zip where the README says: $1"
unzip -l "$1" > "$scratch/zip"
for f in userlist.exe userlist-nightly.exe README.txt; do
  grep -q "/$f\$\| $f\$" "$scratch/zip" || fail "the zip has no $f"
done
echo "README: the package and zip routes work as written"
