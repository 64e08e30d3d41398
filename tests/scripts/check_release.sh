#!/bin/sh
# SPDX-License-Identifier: MIT
# check_release.sh SOURCE_DIR: in a clone of SOURCE_DIR's last commit, the
# source tarball is made only from the commit tagged vVERSION, from the tag
# alone, with fixed modes, and the same bytes whatever the time zone, umask
# and git settings; any other commit is refused, and a snapshot of one is
# named after it.
set -eu
src=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "check_release: $*"; exit 1; }
skip() { echo "check_release: skipped: $*"; exit 77; }
command -v git >/dev/null || skip "no git"
[ "$(git -C "$src" rev-parse --show-toplevel 2>/dev/null)" = "$src" ] ||
  skip "$src is not a git checkout (a release's tarball, say)"
release="sh $src/packaging/source-release.sh"
git clone -q "$src" "$scratch/clone"
cd "$scratch/clone"
version=$(sed -n 's/^project(userlist VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
git tag -d "v$version" >/dev/null 2>&1 || true
commit() { git -c user.name=check -c user.email=check@invalid commit -q --allow-empty -m "$1"; }

refused() { # DIR REASON: the release is refused in DIR, with REASON
  if $release . "$1" 2>"$scratch/err"; then fail "made a release with $2"; fi
  grep -q "$2" "$scratch/err" || fail "refused without the reason: $(cat "$scratch/err")"
}
refused "$scratch/untagged" "there is no tag v$version"
[ ! -e "$scratch/untagged/userlist-$version.tar.gz" ] || fail "left a tarball of an untagged commit"
before=$($release . "$scratch/before" --snapshot)
case $before in "$version~git"[0-9]*.[0-9]*.$(git rev-parse --short=7 HEAD)) ;;
*) fail "a snapshot before the tag is $before" ;; esac
# Snapshots of one day sort in the order of their commits, a second apart,
# whatever their hashes: among 16 some hash would sort before the last.
first=$before
at=$(git log -1 --format=%ct)
for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16; do
  GIT_COMMITTER_DATE="@$((at + i)) +0000" commit "a later one $i"
  later=$($release . "$scratch/later$i" --snapshot)
  if command -v dpkg >/dev/null; then
    dpkg --compare-versions "$first" lt "$later" ||
      fail "the later snapshot $later sorts before $first"
  fi
  first=$later
done
git reset -q --hard "HEAD~16"

git tag "v$version"
[ "$($release . "$scratch/a")" = "$version" ] || fail "the tagged commit is not $version"
# The documented release step, from this fresh clone.
if command -v cmake >/dev/null && command -v ninja >/dev/null; then
  cmake --workflow --preset source-release > "$scratch/workflow.log" 2>&1 ||
    { tail -n 20 "$scratch/workflow.log"; fail "the source-release workflow failed"; }
  cmp "build/package/userlist-$version.tar.gz" "$scratch/a/userlist-$version.tar.gz" ||
    fail "the workflow's tarball is not the release's"
  rm -rf build
fi
echo 'not in the release' > CMakeLists.txt.new
git config tar.umask 0
git config core.autocrlf true
(umask 077 && TZ=Pacific/Kiritimati $release . "$scratch/b" >/dev/null)
cmp "$scratch/a/userlist-$version.tar.gz" "$scratch/b/userlist-$version.tar.gz" ||
  fail "two tarballs of the tag differ"
tar -tzvf "$scratch/a/userlist-$version.tar.gz" > "$scratch/list"
bad=$(grep -Ev '^(-rw-r--r--|-rwxr-xr-x|drwxr-xr-x|lrwxrwxrwx) ' "$scratch/list" || true)
[ -z "$bad" ] || fail "entries with modes of their own: $bad"
grep -q "userlist-$version/CMakeLists.txt.new" "$scratch/list" && fail "an untracked file is in it"
tar -tzf "$scratch/a/userlist-$version.tar.gz" | sed "s#^userlist-$version/##" | grep -v '^$' |
  sed 's#/$##' | sort > "$scratch/files"
# All of the tag's tree but what .gitattributes keeps out of releases.
git ls-tree -r -t --name-only "v$version" | grep -v '^\.ci\(/\|$\)' | sort > "$scratch/tagged"
diff "$scratch/files" "$scratch/tagged" >&2 || fail "the tarball is not the tag's tree"

commit "after the release"
refused "$scratch/after" "v$version is commit"
after=$($release . "$scratch/after" --snapshot)
case $after in "$version+git"[0-9]*.$(git rev-parse --short=7 HEAD)) ;;
*) fail "a snapshot after the tag is $after" ;; esac
[ -f "$scratch/after/userlist-$after.tar.gz" ] || fail "no userlist-$after.tar.gz"
echo "release: only from v$version, the same bytes each time; snapshots $before and $after"
