#!/bin/sh
# SPDX-License-Identifier: MIT
# build-debian.sh SOURCE_DIR OUT_DIR: makes in OUT_DIR the source tarball of
# SOURCE_DIR's checked-out commit (packaging/source-release.sh: the release
# when it is the tagged one, else a snapshot of its own version) and from
# it, with Debian's own tools, the source package (.orig.tar.gz,
# .debian.tar.xz, .dsc), the .deb, its -dbgsym package and the .changes. The
# packaging is packaging/debian/ of that commit; a snapshot's changelog
# entry, dated by the commit, stands in place of the coming release's.
# DEB_BUILD_OPTIONS is honoured.
set -eu
src=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)

fail() { echo "build-debian: $*" >&2; exit 1; }
for tool in git dpkg-buildpackage dh dpkg-parsechangelog; do
  command -v $tool >/dev/null || fail "$tool is not installed (./setup.sh package)"
done

debian=$(dpkg-parsechangelog -l "$src/packaging/debian/changelog" -S Version)
grep -q "^project(userlist VERSION ${debian%-*} " "$src/CMakeLists.txt" ||
  fail "packaging/debian/changelog is at $debian, CMakeLists.txt's project() at another version"
version=$(sh "$src/packaging/source-release.sh" "$src" "$out" --snapshot)
release=$out/userlist-$version.tar.gz

rm -rf "$out/debian-build"
mkdir "$out/debian-build"
cd "$out/debian-build"
cp "$release" "userlist_$version.orig.tar.gz"
tar -xzf "userlist_$version.orig.tar.gz"
cp -R "userlist-$version/packaging/debian" "userlist-$version/debian"
if [ "$version" != "${debian%-*}" ]; then
  # In place of the coming release's entry, which it comes before.
  older=$(sed '1,/^ -- /d' "userlist-$version/packaging/debian/changelog")
  {
    printf 'userlist (%s-1) unstable; urgency=medium\n\n' "$version"
    commit=$(git -C "$src" rev-parse --short=7 HEAD)
    printf '  * Snapshot of commit %s; not a release.\n\n' "$commit"
    printf ' -- The userlist developers <userlist@users.invalid>  %s\n' \
      "$(git -C "$src" log -1 --format=%cd --date=rfc2822)"
    [ -z "$older" ] || printf '%s\n' "$older"
  } > "userlist-$version/debian/changelog"
fi
(cd "userlist-$version" && dpkg-buildpackage -us -uc)
rm -f "$out"/*.deb "$out"/*.dsc "$out"/*.changes "$out"/*.buildinfo "$out"/*.debian.tar.*
mv -- *.orig.tar.gz *.debian.tar.* *.dsc *.deb *.changes *.buildinfo "$out/"
ls "$out"
