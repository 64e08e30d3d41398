#!/bin/sh
# SPDX-License-Identifier: MIT
# source-release.sh SOURCE_DIR OUT_DIR [--snapshot]: writes the source tarball
# of SOURCE_DIR's checked-out commit into OUT_DIR and prints its version.
# A release is the commit tagged vVERSION, VERSION being project()'s in
# CMakeLists.txt: userlist-VERSION.tar.gz is made from the tag alone. Any
# other commit is refused, or with --snapshot gets a version of its own,
# VERSION~gitDATE.TIME.HASH before the tag exists and VERSION+gitDATE.TIME.HASH
# after, so that no two commits make tarballs of one name and later commits
# sort after earlier ones. The same commit gives the
# same bytes: git archive with fixed modes and line ends and the commit's
# time, gzip without a name or time.
set -eu
export TZ=UTC
src=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
snapshot=${3:-}

fail() { echo "source-release: $*" >&2; exit 1; }
command -v git >/dev/null || fail "git is not installed"
[ "$(git -C "$src" rev-parse --show-toplevel 2>/dev/null)" = "$src" ] ||
  fail "$src is not a git checkout"
version=$(sed -n 's/^project(userlist VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || fail "no version in $src/CMakeLists.txt"
head=$(git -C "$src" rev-parse HEAD)
tagged=$(git -C "$src" rev-parse -q --verify "refs/tags/v$version^{commit}" || true)

if [ "$tagged" = "$head" ]; then
  rev=v$version
elif [ "$snapshot" = --snapshot ]; then
  [ -n "$tagged" ] && sep=+ || sep=\~
  # The commit's date and time before its hash, so that snapshots sort in
  # the order they were made (a hash alone compares as a number to dpkg).
  version=$version${sep}git$(git -C "$src" log -1 --format=%cd \
    --date=format-local:%Y%m%d.%H%M%S | tr -d '\n').$(git -C "$src" rev-parse --short=7 HEAD)
  rev=$head
elif [ -n "$tagged" ]; then
  fail "v$version is commit $(git -C "$src" rev-parse --short "$tagged"), not the checked-out" \
    "$(git -C "$src" rev-parse --short HEAD): check out the tag to make the release"
else
  fail "there is no tag v$version: a release is made from its tag (see CONTRIBUTING.md)"
fi
[ -z "$(git -C "$src" status --porcelain --untracked-files=no)" ] ||
  echo "source-release: uncommitted changes are not in the tarball; it is of $rev" >&2

git -C "$src" -c tar.umask=0022 -c core.autocrlf=false -c core.eol=lf \
  archive --format=tar --prefix="userlist-$version/" "$rev" |
  gzip -9n > "$out/userlist-$version.tar.gz"
echo "$version"
