#!/bin/sh
# SPDX-License-Identifier: MIT
# build-debian.sh SOURCE_DIR OUT_DIR: makes in OUT_DIR the source release of
# SOURCE_DIR's last commit, userlist-VERSION.tar.gz, and from it, with
# Debian's own tools, the source package (.orig.tar.gz, .debian.tar.xz,
# .dsc), the .deb, its -dbgsym package and the .changes. The packaging is
# packaging/debian/ of the release. DEB_BUILD_OPTIONS is honoured.
set -eu
src=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)

fail() { echo "build-debian: $*" >&2; exit 1; }
for tool in git dpkg-buildpackage dh dpkg-parsechangelog; do
  command -v $tool >/dev/null || fail "$tool is not installed (./setup.sh package)"
done

debian=$(dpkg-parsechangelog -l "$src/packaging/debian/changelog" -S Version)
version=${debian%-*}
grep -q "^project(userlist VERSION $version " "$src/CMakeLists.txt" ||
  fail "packaging/debian/changelog is at $debian, CMakeLists.txt's project() at another version"
[ -z "$(git -C "$src" status --porcelain --untracked-files=no)" ] ||
  echo "build-debian: uncommitted changes are not in the release; it is of the last commit" >&2

# git archive gives every file the commit's time and fixed modes, and gzip -n
# leaves out its own name and time: the same commit, the same bytes.
release=$out/userlist-$version.tar.gz
git -C "$src" archive --format=tar --prefix="userlist-$version/" HEAD | gzip -9n > "$release"

rm -rf "$out/debian-build"
mkdir "$out/debian-build"
cd "$out/debian-build"
cp "$release" "userlist_$version.orig.tar.gz"
tar -xzf "userlist_$version.orig.tar.gz"
cp -R "userlist-$version/packaging/debian" "userlist-$version/debian"
(cd "userlist-$version" && dpkg-buildpackage -us -uc)
rm -f "$out"/*.deb "$out"/*.dsc "$out"/*.changes "$out"/*.buildinfo "$out"/*.debian.tar.*
mv -- *.orig.tar.gz *.debian.tar.* *.dsc *.deb *.changes *.buildinfo "$out/"
ls "$out"
