#!/bin/sh
# SPDX-License-Identifier: MIT
# check_man.sh groff|mandoc PAGE: the page renders with no warning in that
# formatter, and its escapes as the programs print them; without the
# formatter, it says so and skips.
set -eu
tool=$1 page=$2
command -v "$tool" >/dev/null 2>&1 ||
  { echo "manual page: skipped: no $tool (./setup.sh installs it)"; exit 77; }
case $tool in
groff) out=$(groff -man -ww -z "$page" 2>&1) ;;
mandoc) out=$(mandoc -T lint "$page" 2>&1) || true ;;
*) echo "check_man.sh: no such formatter: $tool"; exit 2 ;;
esac
if [ -n "$out" ]; then
  echo "$out"
  exit 1
fi
# Escapes show as the programs print them: \x1b, never \\x1b.
if [ "$tool" = groff ] && groff -man -Tascii -P-cbou "$page" | grep -q '\\\\x'; then
  echo "manual page: a doubled backslash before x, where the programs print one"
  exit 1
fi
echo "manual page: no warnings from $tool"
