#!/bin/sh
# check_man.sh PAGE: the page renders with no warning.
set -eu
out=$(groff -man -ww -z "$1" 2>&1)
if [ -n "$out" ]; then
  echo "$out"
  exit 1
fi
if command -v mandoc >/dev/null 2>&1; then
  mandoc -T lint -W warning "$1"
fi
echo "manual page: no warnings"
