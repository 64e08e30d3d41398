#!/bin/sh
# SPDX-License-Identifier: MIT
# check_autopkgtest.sh OUT_DIR: runs the package's own test, as Debian's CI
# would, on this machine (autopkgtest's null runner). That installs the .deb
# here, so it needs root; the package is removed again afterwards unless it
# was installed before.
set -eu
out=$1
command -v autopkgtest >/dev/null ||
  { echo "autopkgtest is not installed (./setup.sh release)"; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
  echo "check_autopkgtest: skipped: installing the package here needs root"
  exit 77
fi
before=$(dpkg-query -W -f='${db:Status-Abbrev}' userlist 2>/dev/null || true)
status=0
autopkgtest "$out"/userlist_*.deb "$out"/userlist_*.dsc -- null || status=$?
case $before in ii*) ;; *) dpkg --purge userlist >/dev/null ;; esac
exit $status
