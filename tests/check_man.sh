#!/bin/sh
# SPDX-License-Identifier: MIT
# check_man.sh PAGE: the page renders with no warning.
set -eu
out=$(groff -man -ww -z "$1" 2>&1)
if [ -n "$out" ]; then
  echo "$out"
  exit 1
fi
mandoc -T lint -W warning "$1"
echo "manual page: no warnings"
