#!/bin/sh
# SPDX-License-Identifier: MIT
# check_labels.sh BUILD_DIR SHARE: every test of the build has a label, and
# the share suite's tests are there only when asked for (SHARE is ON).
set -eu
build=$1 share=$2
count() { ctest --test-dir "$build" -N "$@" | sed -n 's/^Total Tests: //p'; }
unlabelled=$(count -LE .)
[ "$unlabelled" -eq 0 ] || {
  echo "check_labels: $unlabelled tests have no label:"
  ctest --test-dir "$build" -N -LE . | grep 'Test *#'
  exit 1
}
shared=$(count -L '^share$')
case $share in
ON | on | 1 | TRUE | true | YES | yes) ;;
*)
  [ "$shared" -eq 0 ] ||
    { echo "check_labels: share tests in a build that did not ask for them"; exit 1; } ;;
esac
echo "check_labels: $(count) tests, each labelled; $shared share tests"
