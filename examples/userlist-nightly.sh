#!/bin/sh
# SPDX-License-Identifier: MIT
# userlist-nightly.sh BOARD_DIR [LOG]: runs userlist in the board's directory
# for cron, a systemd timer or the board's own nightly event, and never loses
# the last good list.
#
# userlist replaces userlist.txt before it opens user.bbs, so a run that
# fails leaves the heading alone, or part of the list. This script keeps the
# last good list in userlist.txt.saved: the list of the last complete run,
# or, before the first one, the list it found. It saves the list before it
# runs userlist, and does not run it when it cannot; after a failed run (69,
# 74, 255 or a stop) it puts the saved list back, copied beside and renamed
# into place. One run at a time works on a board: a second one while the
# first runs says so and does nothing.
#
# What userlist prints and one line saying what happened go to LOG, by
# default userlist.log in BOARD_DIR. The exit status is userlist's, or 1
# when nothing was run (no such directory, a log that is user.bbs, the list
# could not be saved), 2 for a wrong command line, 75 when another run is
# at work on the board. USERLIST names the program to run; otherwise it is
# userlist beside this script, on the PATH, or in /usr/local/bin.
set -u
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: userlist-nightly.sh BOARD_DIR [LOG]" >&2
  exit 2
fi
board=$1
log=${2:-userlist.log}

here=$(dirname -- "$0")
if [ -n "${USERLIST:-}" ]; then
  userlist=$USERLIST
elif [ -x "$here/userlist" ] && [ ! -d "$here/userlist" ]; then
  userlist=$here/userlist
elif command -v userlist >/dev/null 2>&1; then
  userlist=$(command -v userlist)
else
  userlist=/usr/local/bin/userlist
fi

cd -- "$board" || { echo "userlist-nightly: cannot change to $board" >&2; exit 1; }

# The log is appended to: never user.bbs, or a link to it or to nothing.
if { [ -e "$log" ] && [ "$log" -ef user.bbs ]; } || { [ -L "$log" ] && [ ! -e "$log" ]; }; then
  echo "userlist-nightly: $board/$log is user.bbs, leads to it or to nothing; nothing was done" >&2
  exit 1
fi

note() {
  line="$(date '+%Y-%m-%d %H:%M:%S') userlist: $*"
  echo "$line" >> "$log" || echo "$line" >&2
}

# One run at a time: a lock on the board's directory, which the kernel lets
# go when this script ends, however it ends.
exec 9< .
if ! flock -n 9; then
  note "another run is at work on this board; this one did nothing"
  exit 75
fi

# How many users a list holds: its lines after the heading's two.
users() {
  n=$(($(wc -l < "$1") - 2))
  if [ $n -eq 1 ]; then echo "1 user"; else echo "$n users"; fi
}

# What the saved list is, for the log.
kept() {
  if [ -f userlist.txt.saved ]; then
    echo "the last good list, of $(date -r userlist.txt.saved '+%Y-%m-%d %H:%M') with $(users userlist.txt.saved), is kept"
  else
    echo "there is no earlier good list; userlist.txt holds what this run wrote"
  fi
}

# The last reason a command gave.
why() { tail -n 1 "$err" | grep . || echo "the copy failed"; }

# Copies $1 to $2 whole or not at all: beside it first, then renamed over
# it. Where $2 is a link, the file it leads to is replaced.
copy_whole() {
  to=$2
  [ ! -L "$to" ] || to=$(readlink -f -- "$to") || return 1
  cp -p -- "$1" "$to.part" 2>>"$err" && mv -f -- "$to.part" "$to" 2>>"$err" ||
    { rm -f -- "$to.part"; return 1; }
}

out=$(mktemp) && err=$(mktemp) || { note "no temporary file; nothing was done"; exit 1; }
trap 'rm -f "$out" "$err"' EXIT

# The list it finds is saved before the first run, unless it is only a
# heading, as a failed run leaves it.
if [ ! -f userlist.txt.saved ] && [ -f userlist.txt ] && [ "$(wc -l < userlist.txt)" -gt 2 ]; then
  if ! copy_whole userlist.txt userlist.txt.saved; then
    note "the list could not be saved ($(why)); nothing was run or changed"
    exit 1
  fi
fi

# A stop (systemctl stop, a shutdown) ends userlist too; the script goes on
# to put the last good list back. userlist itself gets the default actions.
trap : TERM INT HUP

# Its messages and its error line go to the log in turn: the failure message
# has no line end of its own, so the log gets one after it.
status=0
"$userlist" > "$out" 2> "$err" || status=$?
cat "$out" >> "$log"
[ -z "$(tail -c 1 "$out")" ] || echo >> "$log"
cat "$err" >> "$log"

# Puts the saved list back, never through a link to user.bbs: a run that was
# stopped may not have checked that.
restore() {
  if [ ! -f userlist.txt.saved ]; then
    note "status $status: $1; $(kept)"
  elif [ userlist.txt -ef user.bbs ] || [ "$(readlink -f userlist.txt)" = "$(readlink -f user.bbs)" ]; then
    note "status $status: $1; userlist.txt leads to user.bbs, so the last good list stays in userlist.txt.saved"
  elif copy_whole userlist.txt.saved userlist.txt; then
    note "status $status: $1; $(kept)"
  else
    note "status $status: $1; the last good list could not be put back ($(why)), it is in userlist.txt.saved"
  fi
}

case $status in
0)
  if copy_whole userlist.txt userlist.txt.saved; then
    note "status 0: the list is complete, with $(users userlist.txt)"
  else
    # The new list stands; an older saved one would be put back over it.
    rm -f userlist.txt.saved
    note "status 0: the list is complete, with $(users userlist.txt); it could not be saved ($(why)), so there is no saved list now"
  fi ;;
69) restore "user.bbs could not be opened: missing, unreadable or held by the board" ;;
73) note "status 73: userlist.txt could not be written, or is user.bbs or a link to no file; nothing was changed" ;;
74) restore "user.bbs could not be read whole: changed by the board while it was read, or an I/O error" ;;
255) restore "the list could not be written in full, such as on a full disk" ;;
126 | 127) note "status $status: $userlist could not be run; nothing was changed" ;;
*) restore "userlist was stopped before it finished" ;;
esac
exit $status
