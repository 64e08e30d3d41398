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
# 74, 255 or a stop) it puts the saved list back. It writes only files that
# it has just made, in a folder of its own in BOARD_DIR, and renames them
# into place; where no copy can be made, the saved list itself is renamed
# into place. The one link it follows is a userlist.txt that leads to an
# existing file elsewhere (a published list), never to user.bbs. One run at
# a time works on a board: a second one while the first runs says so and
# does nothing.
#
# What userlist prints and one line saying what happened go to LOG, by
# default userlist.log in BOARD_DIR: a regular file, or made new, and never
# user.bbs under any name; where it cannot be written, all of it goes to
# standard error. The exit status is userlist's, or 1 when nothing was run
# (no such directory, a log or a saved list that is refused, the list could
# not be saved), 2 for a wrong command line, 75 when another run is at work
# on the board. USERLIST names the program to run; otherwise it is userlist
# beside this script, on the PATH, or in /usr/local/bin.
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

refuse() {
  echo "userlist-nightly: $*; nothing was done" >&2
  exit 1
}

# user.bbs under another name: the same file by number or, where each name
# has a number of its own (sshfs), a regular file of the same size and
# times, as userlist itself decides.
is_user_file() { # NAME
  [ -e user.bbs ] || return 1
  [ "$1" -ef user.bbs ] && return 0
  [ -f "$1" ] && [ -f user.bbs ] &&
    [ "$(stat -L -c '%s %.9Y %.9Z' -- "$1")" = "$(stat -L -c '%s %.9Y %.9Z' user.bbs)" ]
}

# The log is appended to: a regular file, or made new. A FIFO would hang
# the job; user.bbs would get the log.
if [ -L "$log" ] && [ ! -e "$log" ]; then
  refuse "$board/$log is a link to nothing"
elif [ -e "$log" ] && [ ! -f "$log" ]; then
  refuse "$board/$log is not a regular file"
elif [ -e "$log" ] && is_user_file "$log"; then
  refuse "$board/$log is user.bbs or leads to it"
fi
existed=
[ ! -e "$log" ] || existed=yes
if (: >> "$log") 2>/dev/null; then
  exec 3>> "$log"
  # What was opened, whatever the name leads to by now.
  case $(stat -L -c %F /dev/fd/3) in
  regular*) ;;
  *) refuse "$board/$log is not a regular file" ;;
  esac
  if [ /dev/fd/3 -ef user.bbs ] || { [ -n "$existed" ] && is_user_file /dev/fd/3; }; then
    refuse "$board/$log is user.bbs or leads to it"
  fi
else
  echo "userlist-nightly: cannot write $board/$log; its lines go to standard error" >&2
  exec 3>&2
fi

note() {
  line="$(date '+%Y-%m-%d %H:%M:%S') userlist: $*"
  echo "$line" >&3 2>/dev/null || echo "$line" >&2
}

# One run at a time: a lock on the board's directory, which the kernel lets
# go when this script ends, however it ends.
exec 9< .
if ! flock -n 9; then
  note "another run is at work on this board; this one did nothing"
  exit 75
fi

# The saved list is replaced by renaming, and never written through.
if [ -L userlist.txt.saved ] || { [ -e userlist.txt.saved ] && [ ! -f userlist.txt.saved ]; }; then
  note "userlist.txt.saved is a link or not a regular file; nothing was run or changed"
  exit 1
fi

# A folder of its own for every file it makes: no other user can put a link
# in it, and renames from it stay on the board's file system. Those that a
# killed run left are removed.
find . -maxdepth 1 -name '.userlist-nightly.*' -type d -user "$(id -u)" \
  -exec rm -rf -- {} + 2>/dev/null
work=$(mktemp -d ./.userlist-nightly.XXXXXX) ||
  { note "no folder of its own could be made in $board; nothing was done"; exit 1; }
# What userlist prints, elsewhere: the board's disk may be full.
said=$(mktemp -d) || { rm -rf -- "$work"; note "no temporary folder; nothing was done"; exit 1; }
trap 'rm -rf -- "$work" "$said"' EXIT
out=$said/out err=$said/err
: > "$err"

# How many users a list holds: its lines after the heading's two.
users() {
  n=$(($(wc -l < "$1") - 2))
  if [ $n -eq 1 ]; then echo "1 user"; else echo "$n users"; fi
}

# What the saved list is, for the log.
kept() {
  if [ -f userlist.txt.saved ]; then
    when=$(date -r userlist.txt.saved '+%Y-%m-%d %H:%M')
    echo "the last good list, of $when with $(users userlist.txt.saved), is kept"
  else
    echo "there is no earlier good list; userlist.txt holds what this run wrote"
  fi
}

# The last reason a command gave.
why() { tail -n 1 "$err" | grep . || echo "the copy failed"; }

# Copies $1 to the name $2 in the board's directory, whole or not at all:
# into the folder of its own, then renamed over $2.
copy_whole() {
  cp -p -- "$1" "$work/copy" 2>>"$err" && mv -fT -- "$work/copy" "$2" 2>>"$err" ||
    { rm -f -- "$work/copy"; return 1; }
}

# The list it finds is saved before the first run, unless it is only a
# heading, as a failed run leaves it.
made=
if [ ! -e userlist.txt.saved ] && [ -f userlist.txt ] && [ "$(wc -l < userlist.txt)" -gt 2 ]; then
  if ! copy_whole userlist.txt userlist.txt.saved; then
    note "the list could not be saved ($(why)); nothing was run or changed"
    exit 1
  fi
  made="; userlist.txt.saved was made from the list it found"
fi

# A stop (systemctl stop, a shutdown) ends userlist too; the script goes on
# to put the last good list back. userlist itself gets the default actions.
trap : TERM INT HUP

# Its messages and its error line go to the log in turn: the failure message
# has no line end of its own, so the log gets one after it.
status=0
"$userlist" > "$out" 2> "$err" || status=$?
{
  cat "$out"
  [ -z "$(tail -c 1 "$out")" ] || echo
  cat "$err"
} >&3 2>/dev/null || cat "$out" "$err" >&2

# Puts the saved list back. A published list (a link to a file elsewhere) is
# replaced beside its file, or in place where that folder cannot be
# written; never through a link to user.bbs, which a stopped run may not
# have checked: then it returns 2. Sets how to what the log says of it.
put_back() {
  how=
  to=userlist.txt
  if [ -L userlist.txt ]; then
    to=$(readlink -f -- userlist.txt)
    [ -f "$to" ] || { echo "userlist.txt leads to no file" >>"$err"; return 1; }
  fi
  is_user_file "$to" && return 2
  if [ "$to" = userlist.txt ]; then
    copy_whole userlist.txt.saved userlist.txt && return 0
    # No room for a copy: the saved list itself, which is whole.
    mv -fT -- userlist.txt.saved userlist.txt 2>>"$err" || return 1
    how=": the saved copy itself was put back, and is made again on the next run"
    return 0
  fi
  if tmp=$(mktemp -- "$(dirname -- "$to")/.userlist.XXXXXX" 2>/dev/null); then
    cp -- userlist.txt.saved "$tmp" 2>>"$err" && mv -fT -- "$tmp" "$to" 2>>"$err" && return 0
    rm -f -- "$tmp"
  fi
  cp -- userlist.txt.saved "$to" 2>>"$err" || return 1
  how=": put back in place, as its folder cannot be written"
}

restore() {
  what=$*
  if [ ! -f userlist.txt.saved ]; then
    note "status $status: $what; $(kept)"
    return
  fi
  was=$(kept)
  put_back
  case $? in
  0) note "status $status: $what; $was$how" ;;
  2)
    note "status $status: $what; userlist.txt leads to user.bbs," \
      "so the last good list stays in userlist.txt.saved" ;;
  *)
    note "status $status: $what; the last good list could not be put back ($(why))," \
      "it is in userlist.txt.saved" ;;
  esac
}

case $status in
0)
  if copy_whole userlist.txt userlist.txt.saved; then
    note "status 0: the list is complete, with $(users userlist.txt)"
  else
    # The new list stands; an older saved one would be put back over it.
    rm -f userlist.txt.saved
    note "status 0: the list is complete, with $(users userlist.txt);" \
      "it could not be saved ($(why)), so there is no saved list now"
  fi ;;
69) restore "user.bbs could not be opened: missing, unreadable or held by the board" ;;
73)
  note "status 73: userlist.txt could not be written, or is user.bbs or a link to no file$made;" \
    "nothing ${made:+else }was changed" ;;
74)
  restore "user.bbs could not be read whole:" \
    "changed by the board while it was read, or an I/O error" ;;
255) restore "the list could not be written in full, such as on a full disk" ;;
126 | 127) note "status $status: $userlist could not be run; nothing was changed" ;;
*) restore "userlist was stopped before it finished" ;;
esac
exit $status
