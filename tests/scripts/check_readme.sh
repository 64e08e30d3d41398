#!/bin/sh
# SPDX-License-Identifier: MIT
# check_readme.sh SOURCE_DIR HOLD_LOCK: the README's commands, as written,
# in a clone of SOURCE_DIR: the example; the build from source, installed
# under DESTDIR; the run by hand as the board's user (nobody here, as root;
# else this user), the nightly job's trial run as installed from the
# sources and the look at its log, and cron's line, on a board made here in
# place of /srv/board; the lslocks line beside a board's lock; and the way
# back: the uninstall from the manifest, and the board's clean-up. As root
# also the board's set-up (under a user and group of the test's own), the
# service's drop-ins verified with the installed unit, the removal of the
# folders the install made and of logrotate's note of the log, and the
# list's mode after a trial with umask 022. The
# Quick start's test command must be the one CI runs last. Those that
# cannot run here are listed in CONTRIBUTING.md.
set -eu
src=$(cd "$1" && pwd)
hold=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
scratch=$(mktemp -d)
holder= made_user=
trap 'kill $holder 2>/dev/null || true
  [ -z "$made_user" ] || { userdel "$made_user"; groupdel "$made_user"g; } 2>/dev/null
  rm -rf "$scratch"' EXIT

fail() { echo "check_readme: $*"; exit 1; }
skip() { echo "check_readme: skipped: $*"; exit 77; }
readme=$src/README.md
. "$(dirname "$0")/readme_lines.sh"
for tool in git cmake ninja; do
  command -v $tool >/dev/null || skip "no $tool, which the README's commands use"
done
[ "$(git -C "$src" rev-parse --show-toplevel 2>/dev/null)" = "$src" ] ||
  skip "$src is not a git checkout (a release's tarball, say)"
[ "$(tail -n 1 "$src/.ci/run")" = "$(said './setup.sh && cmake --workflow')" ] ||
  fail "the Quick start's test command is not the one .ci/run runs last"
git clone -q "$src" "$scratch/src"
cd "$scratch/src"

sh -c "$(said 'cmake --workflow --preset example')" > "$scratch/example.log" 2>&1 ||
  { tail -n 20 "$scratch/example.log"; fail "the example failed"; }
grep -q 'User List:' "$scratch/example.log" || fail "the example shows no list"
for step in 'cmake -S . -B build' 'cmake --build build'; do
  sh -c "$(said "$step")" > "$scratch/build.log" 2>&1 ||
    { tail -n 20 "$scratch/build.log"; fail "$step failed"; }
done
DESTDIR=$scratch/root sh -c "$(said 'cmake --install build')" > /dev/null ||
  fail "cmake --install failed"
bin=$scratch/root/usr/local/bin
[ -x "$bin/userlist" ] || fail "no $bin/userlist"

# The board: /srv/board and /usr/local/bin/ in the commands become these.
board=$scratch/board
mkdir "$board"
cp "$src/examples/user.bbs" "$board/"
here() { printf '%s\n' "$1" | sed "s#/srv/board#$board#g; s#/usr/local/bin/#$bin/#g"; }
# As the board's user: nobody here, as root; the test's own user otherwise.
if [ "$(id -u)" -eq 0 ]; then
  chmod 755 "$scratch" "$scratch/root" "$scratch/root/usr" "$scratch/root/usr/local" "$bin"
  chown -R nobody "$board"
  as_board() { sed 's/-u bbs/-u nobody/'; }
  # The board's user's crontab runs its line as that user.
  crontab_user="runuser -u nobody --"
else
  as_board() { sed 's/runuser -u bbs -- //'; }
  crontab_user=
fi
by_hand=$(here "$(said 'cd /srv/board && runuser')" | as_board)
out=$(PATH=$bin:$PATH sh -c "$by_hand")
[ "$out" = "status 0" ] || fail "by hand: $out"
cmp "$board/userlist.txt" "$src/examples/userlist.txt" || fail "by hand: another list"

[ -x "$bin/userlist-nightly" ] || fail "no $bin/userlist-nightly"
trial="$(here "$(said 'runuser -u bbs -- /usr/local/bin/userlist-nightly')" | as_board)
$(said 'echo "status $?"')
$(here "$(said 'tail -n 1 /srv/board/userlist.log')")"
out=$(sh -c "$trial")
case $out in
"status 0"*"userlist: status 0: the list is complete, with 8 users") ;;
*) fail "the trial run as the board's user: $out" ;;
esac
cron=$(said '0 3 * * *' | cut -d ' ' -f 6-)
rm "$board/userlist.txt"
$crontab_user env -i PATH=/usr/bin:/bin sh -c "$(here "$cron")" || fail "cron's line: status $?"
cmp "$board/userlist.txt" "$src/examples/userlist.txt" || fail "cron's line: another list"

"$hold" write "$board/user.bbs" 5 > "$scratch/held" &
holder=$!
for _ in 1 2 3 4 5 6 7 8 9 10; do grep -q locked "$scratch/held" && break; sleep 0.2; done
if command -v lslocks >/dev/null; then
  (cd "$board" && sh -c "$(said 'lslocks -u')") > "$scratch/locks" ||
    fail "the lslocks line found no lock"
  grep -q "POSIX  *WRITE  *$board/user.bbs" "$scratch/locks" ||
    fail "lslocks does not show the board's lock: $(cat "$scratch/locks")"
else
  echo "check_readme: no lslocks; its line is not run"
fi
# The board set up as the README says, as root, for a user and group of the
# test's own in place of bbs and board; the trial run works there.
if [ "$(id -u)" -eq 0 ] && command -v useradd >/dev/null && command -v runuser >/dev/null; then
  u=ult$$
  as_test() {
    sed "s#/srv/board#$scratch/setup#g; s#/path/to/user.bbs#$src/examples/user.bbs#
      s/-o bbs/-o $u/; s/-g board/-g ${u}g/; s/ board\$/ ${u}g/; s/ bbs\$/ $u/"
  }
  for step in 'groupadd' 'useradd' 'install -d' 'install -o' 'install -m'; do
    sh -c "$(said "$step" | as_test)" || fail "the board's set-up: $step failed"
    [ "$step" != useradd ] || made_user=$u
  done
  [ "$(stat -c '%U %G %a' "$scratch/setup")" = "$u ${u}g 2775" ] ||
    fail "the board's folder: $(stat -c '%U %G %a' "$scratch/setup")"
  [ "$(stat -c '%U %G %a' "$scratch/setup/user.bbs")" = "$u ${u}g 660" ] ||
    fail "the board's user.bbs: $(stat -c '%U %G %a' "$scratch/setup/user.bbs")"
  # Tried by hand with root's usual umask, the list is still no wider than
  # the one the set-up made: readable by the board's group alone.
  (umask 022 && runuser -u "$u" -- "$bin/userlist-nightly" "$scratch/setup") ||
    fail "the trial run on the board set up as the README says: status $?"
  [ "$(stat -c '%U %G %a' "$scratch/setup/userlist.txt")" = "$u ${u}g 640" ] ||
    fail "the list after the trial: $(stat -c '%U %G %a' "$scratch/setup/userlist.txt")"
fi

# The service's drop-ins, as files, verified with the installed unit.
if [ "$(id -u)" -eq 0 ] && command -v systemd-analyze >/dev/null; then
  units=$scratch/units
  mkdir "$units"
  sed "s#/usr/local/bin/#$bin/#" "$scratch/root/usr/local/lib/systemd/system/userlist@.service" \
    > "$units/userlist@srv-board.service"
  here_units() { sed "s#/etc/systemd/system#$units#g"; }
  sh -c "$(said 'd=/etc/systemd/system/' | here_units)
$(said 'mkdir -p "$d" &&')" || fail "the drop-in as a file could not be made"
  verify() {
    out=$(systemd-analyze verify --man=no "$units/userlist@srv-board.service" 2>&1) &&
      [ -z "$out" ] || fail "$1: $out"
  }
  verify "the drop-in for the board's user"
  # The whole drop-in for a log elsewhere: the block with ExecStart= lines.
  awk '/^      \[Service\]$/ { block = "" } /^      / { block = block substr($0, 7) "\n" }
    !/^      / && block ~ /ExecStart=\n/ { printf "%s", block; exit } !/^      / { block = "" }' \
    "$readme" | sed "s#/srv/board#$board#g; s#/usr/local/bin/#$bin/#" \
    > "$units/userlist@srv-board.service.d/override.conf"
  grep -q '^ExecStart=$' "$units/userlist@srv-board.service.d/override.conf" ||
    fail "the README has no drop-in for a log elsewhere"
  verify "the drop-in for a log elsewhere"
fi

# The way back: the installed tool, and what the job left on the board.
# The manifest names the installed paths without DESTDIR: its copy names
# them under it, so that nothing of this machine's own is removed.
sed "s#^#$scratch/root#" "$scratch/src/build/install_manifest.txt" > "$scratch/manifest"
uninstall=$(said 'xargs rm -f < build/install_manifest.txt' |
  sed "s#build/install_manifest.txt#$scratch/manifest#")
(cd "$scratch/src" && sh -c "$uninstall") || fail "the uninstall failed"
for program in userlist userlist-nightly; do
  [ ! -e "$bin/$program" ] || fail "the uninstall left $bin/$program"
done
# The folders the install made go, each when empty, never their parents.
for dir in /usr/local/share/man/man1 /usr/local/lib/systemd/system /usr/local/lib/systemd; do
  grep -qx "    rmdir --ignore-fail-on-non-empty $dir" "$readme" ||
    fail "the README does not remove $dir"
  rmdir --ignore-fail-on-non-empty "$scratch/root$dir" || fail "rmdir $dir failed"
done
# Debian's own base system has the rest.
left=$(cd "$scratch/root/usr/local" && find . -mindepth 1 |
  grep -v '^\./share$\|^\./share/man$\|^\./lib$\|^\./bin$' || true)
[ -z "$left" ] || fail "the way back left in /usr/local: $left"
# logrotate's note of the log goes, and no other.
{
  echo 'logrotate state -- version 2'
  echo '"/srv/board/userlist.log" 2026-12-22-3:0:0'
  echo '"/var/log/x" 2026-12-22-3:0:0'
} > "$scratch/status"
forget=$(said "sed -i '\\#/srv/board/userlist.log#d'")
sh -c "$(echo "$forget" | sed "s#/var/lib/logrotate/status#$scratch/status#")"
[ "$(grep -c . "$scratch/status")" -eq 2 ] && ! grep -q /srv/board "$scratch/status" ||
  fail "logrotate's note of the log: $(cat "$scratch/status")"
(cd "$board" && sh -c "$(said 'rm -rf userlist.txt.')") || fail "the board's clean-up failed"
left=$(ls -A "$board" | grep -v '^user\.bbs$\|^userlist\.txt$\|^held$' || true)
[ -z "$left" ] || fail "the board's clean-up left: $left"
echo "README: its commands work as written"
