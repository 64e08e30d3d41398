#!/bin/sh
# SPDX-License-Identifier: MIT
# check_man.sh PAGE: the page renders with no warning, in groff and in
# mandoc; without them it says so and skips.
set -eu
for tool in groff mandoc; do
  command -v $tool >/dev/null 2>&1 ||
    { echo "manual page: skipped: no $tool (./setup.sh installs it)"; exit 77; }
done
out=$(groff -man -ww -z "$1" 2>&1)
if [ -n "$out" ]; then
  echo "$out"
  exit 1
fi
mandoc -T lint -W warning "$1"
echo "manual page: no warnings"
