#!/bin/sh
# SPDX-License-Identifier: MIT
# check_debian.sh OUT_DIR: the packages that packaging/build-debian.sh made in
# OUT_DIR pass Debian's own checks: lintian with no error or warning on the
# source and binary packages, hardening-check on the binary, a dependency on
# the C++ runtime, a -dbgsym package that holds the binary's debug symbols,
# and one version in the release, the packages and the manual page.
set -eu
out=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "check_debian: $*"; exit 1; }
for tool in lintian hardening-check dpkg-deb; do
  command -v $tool >/dev/null || fail "$tool is not installed (./setup.sh release)"
done
changes=$(ls "$out"/userlist_*.changes)
deb=$(ls "$out"/userlist_*.deb)
dbgsym=$(ls "$out"/userlist-dbgsym_*.deb) || fail "no -dbgsym package"
version=$(dpkg-deb -f "$deb" Version)
[ -f "$out/userlist-${version%-*}.tar.gz" ] || fail "no source release for $version"
cmp "$out/userlist-${version%-*}.tar.gz" "$out/userlist_${version%-*}.orig.tar.gz" ||
  fail "the .orig.tar.gz is not the source release"

# The .changes names the .dsc, the .deb and the -dbgsym: lintian checks all.
echo "lintian $(basename "$changes"), then its pedantic and informational tags:"
status=0
# The packaging follows the newest policy, which an older lintian (Debian
# 12's) does not know yet: that alone is not the packaging's fault.
lintian --fail-on error,warning --suppress-tags newer-standards-version "$changes" \
  > "$scratch/lintian" 2>&1 || status=$?
grep -v 'running with root privileges' "$scratch/lintian" || true
[ "$status" -eq 0 ] || fail "lintian found errors or warnings"
lintian --pedantic -I --suppress-tags newer-standards-version "$changes" 2>&1 |
  grep -v 'running with root privileges' > "$scratch/all" || true
cat "$scratch/all"
! grep -E 'unused-override|mismatched-override' "$scratch/all" ||
  fail "an override that lintian does not use"

dpkg-deb -x "$deb" "$scratch/root"
# The nightly job and its template units installed, the units enabled by
# nobody; logrotate's file among the examples; nothing of Windows.
examples=$scratch/root/usr/share/doc/userlist/examples
[ -e "$examples/userlist.logrotate" ] || fail "no userlist.logrotate in the package's examples"
for f in usr/bin/userlist-nightly usr/lib/systemd/system/userlist@.service \
  usr/lib/systemd/system/userlist@.timer; do
  [ -f "$scratch/root/$f" ] || fail "no /$f in the package"
done
grep -qx 'ExecStart=/usr/bin/userlist-nightly /%I' \
  "$scratch/root/usr/lib/systemd/system/userlist@.service" || fail "the service runs another job"
[ -z "$(find "$scratch/root" -name '*.bat*' -o -name '*.exe*')" ] ||
  fail "Windows files in the package"
[ -z "$(find "$scratch/root" -path '*/etc/systemd/*')" ] || fail "the package enables a unit"
# The package is built with exactly Debian's flags: every one of them is on
# the compile line of every source of the tool.
database=$(ls "$out"/debian-build/*/obj-*/compile_commands.json)
# A path with a ~ in it, as a snapshot's has, comes quoted: \"like this\".
commands=$(sed 's/\\"//g' "$database" | grep '"command".* -c [^ ]*/src/[a-z_]*\.cpp"') ||
  fail "no source of the tool in the package build's compile_commands.json"
flags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS
  DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)
for flag in $flags; do
  case $flag in -ffile-prefix-map=*) flag=-ffile-prefix-map= ;; esac
  printf '%s\n' "$commands" | grep -qvF -- " $flag" &&
    fail "a source of the tool was built without $flag"
done
echo "every source of the tool: built with Debian's flags:" $flags
# hardening-check counts a program fortified only when it calls a checked
# function: every copy here has a size that the compiler proves or cannot
# know, so none is left, though -D_FORTIFY_SOURCE is on every line above.
# Control-flow (CET) marks: Debian 12's flags have no -fcf-protection, and on
# Debian 13, which has it, the marks are lost at link time for Debian's own
# programs too (git, cmake). Branch protection is arm64's, which Debian 13's
# hardening-check asks of amd64 programs as well, and they all fail it.
ignore="--nocfprotection --nofortify"
if hardening-check --help 2>&1 | grep -q -- --nobranchprotection; then
  ignore="$ignore --nobranchprotection"
fi
for program in userlist userlist-nightly; do
  hardening-check $ignore "$scratch/root/usr/bin/$program" || fail "hardening-check failed"
done

dpkg-deb -f "$deb" Depends | grep -q 'libstdc++6' || fail "no dependency on libstdc++6"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "no dependency on libc6"
id=$(readelf -n "$scratch/root/usr/bin/userlist" | sed -n 's/.*Build ID: *//p')
dpkg-deb -c "$dbgsym" > "$scratch/dbgsym.contents"
debug=/usr/lib/debug/.build-id/$(echo "$id" | cut -c1-2)/$(echo "$id" | cut -c3-).debug
grep -q "$debug" "$scratch/dbgsym.contents" ||
  fail "the -dbgsym package lacks the debug symbols of build ID $id"
echo "depends: $(dpkg-deb -f "$deb" Depends); debug symbols: build ID $id"

for file in usr/bin/userlist usr/share/man/man1/userlist.1.gz usr/share/doc/userlist/copyright \
  usr/share/doc/userlist/changelog.Debian.gz usr/share/doc/userlist/README.md.gz; do
  [ -f "$scratch/root/$file" ] || fail "no /$file in the package"
done
# A snapshot's version is the release's with ~git or +git and the commit.
upstream=${version%-*}
upstream=${upstream%%[~+]git*}
zcat "$scratch/root/usr/share/man/man1/userlist.1.gz" | grep -q "^\.TH .*\"userlist $upstream\"" ||
  fail "the manual page's version is not $upstream"
echo "packages $version: as Debian expects"
