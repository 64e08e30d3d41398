#!/bin/sh
# SPDX-License-Identifier: MIT
# setup_test.sh SETUP: setup.sh against fake dpkg-query, apt-get and id, so
# that nothing is installed: what it does with everything there, with
# packages missing as root and as another user, and when apt-get fails.
set -eu
setup=$1
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT

fail() { echo "setup.sh: $*"; exit 1; }

# dpkg-query says "ii " for the packages in $INSTALLED and those apt-get
# installed, and lists them all; apt-get logs its arguments, installs
# what it is given and a package they need ("needed-by-PKG"), and exits
# with $APT_STATUS; id -u prints $UID_IS.
cat > "$fake/dpkg-query" <<'EOT'
#!/bin/sh
all="$INSTALLED $(cat "$LOG.installed" 2>/dev/null)"
case $# in
2) for p in $all; do echo "ii  $p"; done; exit ;;
esac
for last; do :; done
case " $all " in *" $last "*) printf 'ii ' ;; *) exit 1 ;; esac
EOT
cat > "$fake/apt-get" <<'EOT'
#!/bin/sh
echo "apt-get $*" >> "$LOG"
if [ "$1" = install ] && [ "${APT_STATUS:-0}" -eq 0 ]; then
  for p; do case $p in -*|install) ;; *) echo "$p needed-by-$p" >> "$LOG.installed" ;; esac; done
fi
exit "${APT_STATUS:-0}"
EOT
printf '#!/bin/sh\necho "$UID_IS"\n' > "$fake/id"
chmod +x "$fake/dpkg-query" "$fake/apt-get" "$fake/id"

all_test=$("$setup" --list test)
# All but libgtest-dev and dpkg-dev.
some_test=$(echo " $all_test " | sed 's/ libgtest-dev / /; s/ dpkg-dev / /')
# All but libgtest-dev.
most_test=$(echo " $all_test " | sed 's/ libgtest-dev / /')
export LOG="$fake/log" PATH="$fake:$PATH" USERLIST_SETUP_RECORD="$fake/record/installed"

run() {
  : > "$LOG"
  : > "$LOG.installed"
  set +e
  "$setup" "$@" > "$fake/out" 2>&1
  status=$?
  set -e
}

# Everything there: nothing to do, not even as another user.
INSTALLED=$all_test UID_IS=1000 run test
[ "$status" -eq 0 ] || fail "all there: exit status $status: $(cat "$fake/out")"
[ ! -s "$LOG" ] || fail "all there: apt-get ran: $(cat "$LOG")"

# Missing as another user: the exact line to run, and a failure.
INSTALLED=$some_test UID_IS=1000 run
[ "$status" -eq 1 ] || fail "not root: exit status $status"
grep -qx '  apt-get install libgtest-dev dpkg-dev' "$fake/out" ||
  fail "not root: no install line: $(cat "$fake/out")"
[ ! -s "$LOG" ] || fail "not root: apt-get ran: $(cat "$LOG")"

# Missing as root: the lists first, then only what is missing, each once.
INSTALLED=$most_test UID_IS=0 run test test
[ "$status" -eq 0 ] || fail "root: exit status $status: $(cat "$fake/out")"
printf 'apt-get update\napt-get install -y --no-install-recommends libgtest-dev\n' |
  cmp -s - "$LOG" || fail "root: apt-get calls: $(cat "$LOG")"
# What it installed, and what that needed, is recorded for the way back,
# each once; nothing that was there before.
INSTALLED=$some_test UID_IS=0 run test
[ "$(sort "$USERLIST_SETUP_RECORD" | tr '\n' ' ')" = \
  "dpkg-dev libgtest-dev needed-by-dpkg-dev needed-by-libgtest-dev " ] ||
  fail "root: the record of what it installed: $(cat "$USERLIST_SETUP_RECORD")"

# A failed install is a failure.
INSTALLED= UID_IS=0 APT_STATUS=100 run clang
[ "$status" -ne 0 ] || fail "apt-get failed, yet exit status 0"

# A group that does not exist.
INSTALLED= UID_IS=0 run everything
[ "$status" -eq 2 ] || fail "unknown group: exit status $status"
[ ! -s "$LOG" ] || fail "unknown group: apt-get ran"
run --list everything
[ "$status" -eq 2 ] || fail "unknown group listed: exit status $status"
grep -q '^usage: setup.sh' "$fake/out" || fail "unknown group listed: no usage"
echo "setup.sh: as expected"
