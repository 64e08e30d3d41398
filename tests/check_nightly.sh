#!/bin/sh
# SPDX-License-Identifier: MIT
# check_nightly.sh CASE WRAPPER USERLIST HOLD_LOCK EXAMPLES: runs the nightly
# wrapper on a board of CASE and checks the list it leaves, its log line and
# its exit status. CASE is one of
#   complete    a readable user file: the new list, status 0
#   held        the board holds a lock on user.bbs: the last list kept, 69
#   missing     no user.bbs: the last list kept, 69
#   unreadable  user.bbs that the job's user cannot read: the last list kept, 69
#   first       no user.bbs and no earlier list: the heading alone, 69
#   alias       userlist.txt is a link to user.bbs: nothing changed, 73
set -eu
case=$1 wrapper=$2 userlist=$3 hold=$4 examples=$5
scratch=$(mktemp -d)
board=$scratch/board
mkdir "$board"
trap 'kill $holder 2>/dev/null || true; rm -rf "$scratch"' EXIT
holder=

fail() { echo "check_nightly $case: $*"; [ -f "$board/userlist.log" ] && cat "$board/userlist.log"; exit 1; }

printf 'yesterday\r\n' > "$board/userlist.txt"
cp "$examples/user.bbs" "$board/user.bbs"
as=
want=69 list=kept note='the last good list is kept'
case $case in
complete) want=0 list=new note='the list is complete' ;;
held)
  "$hold" write "$board/user.bbs" 40 > "$board/held" &
  holder=$!
  while ! grep -q locked "$board/held" 2>/dev/null; do sleep 0.1; done
  ;;
missing) rm "$board/user.bbs" ;;
unreadable)
  chmod 000 "$board/user.bbs"
  # Root reads anything: run the job as nobody, as a job runs as the board's user.
  # It may not reach the build tree (under /root, say): it runs copies.
  if [ "$(id -u)" -eq 0 ]; then
    mkdir "$scratch/bin"
    cp "$wrapper" "$userlist" "$scratch/bin/"
    wrapper=$scratch/bin/$(basename "$wrapper") userlist=$scratch/bin/$(basename "$userlist")
    chmod 755 "$scratch" "$scratch/bin" "$wrapper" "$userlist"
    chown -R nobody "$board"
    as="setpriv --reuid=nobody --regid=nogroup --clear-groups --"
  fi
  ;;
first)
  rm "$board/user.bbs" "$board/userlist.txt"
  list=heading note='there was no earlier list to keep'
  ;;
alias)
  rm "$board/userlist.txt"
  ln -s user.bbs "$board/userlist.txt"
  want=73 list=alias note='nothing was changed'
  ;;
*) echo "usage: check_nightly.sh CASE WRAPPER USERLIST HOLD_LOCK EXAMPLES"; exit 2 ;;
esac

status=0
USERLIST=$userlist $as sh "$wrapper" "$board" || status=$?
[ $status -eq $want ] || fail "status $status, not $want"

case $list in
new) cmp "$board/userlist.txt" "$examples/userlist.txt" || fail "not the new list" ;;
kept) printf 'yesterday\r\n' | cmp - "$board/userlist.txt" || fail "the last list is not kept" ;;
heading) printf '%35sUser List:\r\n\r\n' '' | cmp - "$board/userlist.txt" || fail "not the heading" ;;
alias) cmp "$board/user.bbs" "$examples/user.bbs" || fail "user.bbs was changed" ;;
esac
[ ! -e "$board/userlist.txt.saved" ] || fail "userlist.txt.saved is left behind"

# One line names the status, on a line of its own after what userlist said.
last=$(tail -n 1 "$board/userlist.log")
case $last in
"20"*" userlist: status $want: "*"$note") ;;
*) fail "the log's last line: $last" ;;
esac
if [ $want -eq 69 ]; then
  grep -qx "Could not open 'user.bbs'\." "$board/userlist.log" || fail "no failure message line"
  grep -q '^userlist: user.bbs: ' "$board/userlist.log" || fail "no reason line"
fi
echo "nightly wrapper, $case: status $status; $last"
