#!/bin/sh
# SPDX-License-Identifier: MIT
# setup.sh [GROUP...]: installs the Debian packages that GROUP needs and this
# machine lacks. As root it runs apt-get; otherwise it names the apt-get line
# to run and stops. setup.sh --list GROUP only names the packages. GROUP is
# one of:
#   test     every test of the default build (the default)
#   share    the network share tests too (a guest machine under qemu)
#   clang    the clang++ builds, the sanitizers, the fuzzer, clang-tidy
#   bench    the benchmarks
#   windows  the MinGW-w64 cross build and Wine
#   cross    the builds for 32-bit ARM, 64-bit ARM and s390x, under qemu-user
#   package  the source release and the Debian packages (dpkg-buildpackage)
#   release  the package checks: the package group, lintian, hardening-check,
#            diffoscope, autopkgtest, and the trial on booted guests (qemu)
#   ci       all of the above, as .ci/run needs them
# What it installs, the packages those need too, and only that, it adds to
# /var/lib/userlist-setup/installed (USERLIST_SETUP_RECORD names another
# file), for the way back:
#   xargs -r apt-get purge < /var/lib/userlist-setup/installed
set -eu

packages() {
  case $1 in
  test) echo cmake ninja-build g++ git libgtest-dev util-linux groff-base mandoc dpkg-dev systemd \
    pkg-config libfuse3-dev logrotate strace sshfs openssh-sftp-server \
    e2fsprogs xfsprogs btrfs-progs ;;
  share) packages test; echo qemu-system-x86 debootstrap ;;
  clang) echo clang libclang-rt-dev clang-tidy clang-format ;;
  bench) echo libbenchmark-dev python3 ;;
  windows) echo g++-mingw-w64-x86-64-posix wine64 googletest groff-base ;;
  cross) echo g++-arm-linux-gnueabihf g++-aarch64-linux-gnu g++-s390x-linux-gnu qemu-user \
    googletest groff-base mandoc ;;
  package) echo cmake ninja-build g++ git build-essential dpkg-dev debhelper libgtest-dev \
    googletest groff-base logrotate mandoc ;;
  release) packages package; echo lintian devscripts diffoscope-minimal autopkgtest \
    qemu-system-x86 debootstrap e2fsprogs ;;
  ci) for g in share clang bench windows cross release; do packages $g; done ;;
  *)
    echo "usage: setup.sh [test|share|clang|bench|windows|cross|package|release|ci]..." >&2
    return 2 ;;
  esac
}

if [ "${1:-}" = --list ]; then
  # In a command substitution the usage's status would be lost.
  list=$(packages "${2:-test}") || exit 2
  echo $list
  exit
fi

[ $# -gt 0 ] || set -- test
want=
for group in "$@"; do
  want="$want $(packages "$group")" || exit 2
done

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "setup.sh: this is not a Debian system; install the equivalents of:$want" >&2
  exit 1
fi

missing=
for pkg in $want; do
  case " $missing " in *" $pkg "*) continue ;; esac
  dpkg-query -W -f='${db:Status-Abbrev}' "$pkg" 2>/dev/null | grep -q '^ii' ||
    missing="$missing $pkg"
done
[ -n "$missing" ] || exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: these Debian packages are missing:$missing" >&2
  echo "Install them as root (su), then run this again:" >&2
  echo "  apt-get install$missing" >&2
  exit 1
fi
echo "setup.sh: installing$missing"
record=${USERLIST_SETUP_RECORD:-/var/lib/userlist-setup/installed}
mkdir -p "$(dirname "$record")"
installed() { dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' | sed -n 's/^ii  *//p' | sort; }
installed > "$record.before"
apt-get update
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
installed | comm -13 "$record.before" - | while read -r pkg; do
  grep -qx "$pkg" "$record" 2>/dev/null || echo "$pkg" >> "$record"
done
rm -f "$record.before"
