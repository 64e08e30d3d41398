#!/bin/sh
# SPDX-License-Identifier: MIT
# check_deb.sh PACKAGE_DIR BUILD_DIR: the Debian package there passes
# Debian's own checks: lintian with no error or warning, hardening-check on
# its binary, and one version in its control file, changelog and manual page.
set -eu
deb=$(ls "$1"/*.deb)
build=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "check_deb: $*"; exit 1; }
for tool in lintian hardening-check dpkg-parsechangelog; do
  command -v $tool >/dev/null || fail "$tool is not installed (./setup.sh release)"
done

echo "lintian $(basename "$deb"):"
status=0
tags=$(lintian --fail-on error,warning "$deb" 2>&1) || status=$?
printf '%s\n' "$tags" | grep -v 'running with root privileges' || true
[ "$status" -eq 0 ] || fail "lintian found errors or warnings"

dpkg-deb -x "$deb" "$scratch"
# Two checks cannot see what was done. Debian 12's C library start files carry
# no CET marks, so no program linked with them has them, Debian's own
# included; our code is built with -fcf-protection. And hardening-check counts
# a program fortified only when it calls a checked function: every copy here
# has a size that the compiler proves or cannot know, so none is left (lintian
# makes the same finding information only).
hardening-check --nocfprotection --nofortify "$scratch/usr/bin/userlist" ||
  fail "hardening-check failed"
# What it cannot see, the compilation database shows: every source of the
# tool was built with both.
commands=$(grep '"command".* -c [^ ]*/src/[a-z_]*\.cpp"' "$build/compile_commands.json") ||
  fail "no source of the tool in $build/compile_commands.json"
for flag in -D_FORTIFY_SOURCE=2 -fcf-protection; do
  [ "$flag" = -fcf-protection ] && [ "$(dpkg-deb -f "$deb" Architecture)" != amd64 ] && continue
  printf '%s\n' "$commands" | grep -qv -- " $flag " && fail "a source of the tool was built without $flag"
done
echo "every source of the tool: built with -D_FORTIFY_SOURCE=2 and, on amd64, -fcf-protection"

version=$(dpkg-deb -f "$deb" Version)
[ "$(zcat "$scratch/usr/share/doc/userlist/changelog.gz" | dpkg-parsechangelog -l - -S Version)" \
  = "$version" ] || fail "the changelog's version is not $version"
zcat "$scratch/usr/share/man/man1/userlist.1.gz" | grep -q "^\.TH .*\"userlist $version\"" ||
  fail "the manual page's version is not $version"
echo "package $version: as Debian expects"
