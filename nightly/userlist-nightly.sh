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
# 74, 255 or a stop) it puts the saved list back, if it is a list. Every
# file it writes, the saved list, a published list and the log, is made new
# in a folder of its own beside its place, which only its user may enter,
# and renamed into place: nothing is opened by a name that another user may
# replace. Where no copy can be made, the saved list itself is renamed into
# place. The one link it follows is a userlist.txt that leads to an existing
# file elsewhere (a published list), never to user.bbs. One run at a time
# works on a board: a second one while the first runs says so and does
# nothing. A board directory that every user may write and that is not
# sticky is refused: anyone could replace user.bbs there.
#
# What userlist prints and one line saying what happened go to LOG, by
# default userlist.log in BOARD_DIR: the old log and the new lines go into a
# new file renamed over it. LOG is never user.bbs, userlist.txt or
# userlist.txt.saved, by any name or link; where it cannot be written, all
# of it goes to standard error. The exit status is userlist's, or one of
# its own: see userlist(1), EXIT STATUS. USERLIST names the program to run;
# otherwise it is userlist beside this script, on the PATH, or in
# /usr/local/bin.
set -u
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: userlist-nightly.sh BOARD_DIR [LOG]" >&2
  exit 2
fi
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

cd -- "$1" || { echo "userlist-nightly: cannot change to $1" >&2; exit 1; }
board=$(pwd -P)
me=$(id -u)

refuse() {
  echo "userlist-nightly: $*; nothing was done" >&2
  exit 1
}

# Anyone may write it and it is not sticky: another user could rename what
# the job makes there, or user.bbs itself. A shared group's folder is fine.
open_to_all() { [ -n "$(find "$1" -maxdepth 0 -perm -0002 ! -perm -1000)" ]; }
if open_to_all .; then
  refuse "$board may be written by every user and is not sticky, so anyone could" \
    "replace user.bbs there; take that away (chmod o-w '$board') or make it sticky" \
    "(chmod +t '$board')"
fi

# The board's three files, by their real paths: the log is none of them.
real() { realpath -m -- "$1"; }
user_file=$(real user.bbs) list_file=$(real userlist.txt) saved_file=$(real userlist.txt.saved)

# user.bbs under another name: the same file by number or, where each name
# has a number of its own (sshfs), a regular file of the same size and
# times, as userlist itself decides.
is_user_file() { # NAME
  [ -e user.bbs ] || return 1
  [ "$1" -ef user.bbs ] && return 0
  [ -f "$1" ] && [ -f user.bbs ] &&
    [ "$(stat -L -c '%s %.9Y %.9Z' -- "$1")" = "$(stat -L -c '%s %.9Y %.9Z' user.bbs)" ]
}

# A text file holds no NUL byte; the user file does. Content, not metadata:
# it holds where a share's cached attributes hide a link.
has_nul() { [ "$(tr -d '\000' < "$1" | wc -c)" -ne "$(wc -c < "$1")" ]; }

# The log: links followed, then checked.
if [ -L "$log" ] && [ ! -e "$log" ]; then
  refuse "$board/$log is a link to nothing"
elif [ -e "$log" ] && [ ! -f "$log" ]; then
  refuse "$board/$log is not a regular file"
fi
log_file=$(real "$log")
case $log_file in
"$user_file" | "$list_file" | "$saved_file")
  refuse "$board/$log is $(basename -- "$log_file") of the board, or leads to it" ;;
esac
if [ -e "$log" ]; then
  for f in user.bbs userlist.txt userlist.txt.saved; do
    [ ! -e "$f" ] || [ ! "$log" -ef "$f" ] || refuse "$board/$log is $f, or leads to it"
  done
  if is_user_file "$log" || has_nul "$log"; then
    refuse "$board/$log is no log: it is user.bbs, or holds its bytes"
  fi
fi

# Folders of its own, beside each place it writes: made by its user, mode
# 700, and holding its mark, so that those a killed run left are known for
# its own. Another user's folder of that name is left alone.
mark=.userlist-nightly-folder
clear_stale() { # DIR
  find "$1" -maxdepth 1 -name '.userlist-nightly.*' -type d -user "$me" 2>/dev/null |
    while IFS= read -r d; do
      [ -f "$d/$mark" ] && [ ! -L "$d/$mark" ] && rm -rf -- "$d"
    done
}
clear_stale .

# What the run says, gathered apart: the board's disk may be full.
said=$(mktemp -d) || refuse "no temporary folder could be made"
trap 'rm -rf -- "$said"' EXIT
out=$said/out err=$said/err lines=$said/lines
: > "$err"
: > "$lines"

# Writes a copy of $1 (nothing, when it is empty) to the place $2, the lines
# of $3 after it when given: the copy is made in a new folder of its own in
# $2's folder, entered first, so that it is made and renamed by names that
# only this user may change; 3 when no such folder can be made there.
put_new() { # FROM TO [MORE]
  (
    to_dir=$(dirname -- "$2") name=$(basename -- "$2")
    at=$(stat -c '%d:%i' -- "$to_dir") || exit 1
    d=$(mktemp -d -- "$to_dir/.userlist-nightly.XXXXXX" 2>/dev/null) || exit 3
    cd -- "$d" || exit 1
    # Still the folder made just now, its user's alone, and in its place.
    [ -n "$(find . -maxdepth 0 -user "$me" -perm -700 ! -perm /077)" ] &&
      [ "$(stat -c '%d:%i' ..)" = "$at" ] || exit 1
    : > "$mark"
    status=0
    if [ -z "$1" ]; then
      : > new
    else
      cp -p -- "$1" new 2>/dev/null || cp -- "$1" new
    fi &&
      { [ $# -lt 3 ] || cat -- "$3" >> new; } && mv -fT -- new "../$name" || status=1
    rm -f -- new "$mark"
    cd .. && rmdir -- "$(basename -- "$d")" 2>/dev/null
    exit $status
  ) 2>>"$err"
}

# Nobody but this user, or root, may write the folder $1.
private_folder() {
  [ -z "$(find "$1" -maxdepth 0 \( -perm -0020 -o -perm -0002 \))" ] &&
    case $(stat -c %u -- "$1") in "$me" | 0) true ;; *) false ;; esac
}

# The lines go to the log at the end, with the old log, into a new file;
# where it cannot be written, to standard error.
log_ok=yes
if [ -e "$log" ] && [ ! -w "$log" ]; then
  log_ok=
  echo "userlist-nightly: cannot write $board/$log; its lines go to standard error" >&2
fi
write_log() {
  [ -s "$lines" ] || return 0
  if [ -n "$log_ok" ]; then
    old=
    [ ! -e "$log_file" ] || old=$log_file
    put_new "$old" "$log_file" "$lines"
    case $? in
    0) : > "$lines"; return 0 ;;
    3)
      # A log in a folder it cannot write (one made for it in /var/log):
      # appended to, if no other user may write that folder either.
      if [ -n "$old" ] && private_folder "$(dirname -- "$log_file")" &&
        cat -- "$lines" >> "$log_file" 2>/dev/null; then
        : > "$lines"
        return 0
      fi ;;
    esac
    echo "userlist-nightly: cannot write $board/$log; its lines go to standard error" >&2
  fi
  cat -- "$lines" >&2
  : > "$lines"
}
trap 'write_log; rm -rf -- "$said"' EXIT

note() {
  echo "$(date '+%Y-%m-%d %H:%M:%S') userlist: $*" >> "$lines"
}

# One run at a time: a lock on the board's directory, which the kernel lets
# go when this script ends, however it ends.
exec 9< .
if ! flock -n 9; then
  note "another run is at work on this board; this one did nothing"
  exit 75
fi

# The heading that every list begins with: a saved list that does not is
# none, whatever its name and links say.
heading=$said/heading
printf '%35sUser List:\r\n\r\n' '' > "$heading"
is_list() { [ -f "$1" ] && head -c 49 -- "$1" | cmp -s - "$heading"; }

# The saved list is replaced by renaming, and never written through.
if [ -L userlist.txt.saved ] || { [ -e userlist.txt.saved ] && [ ! -f userlist.txt.saved ]; }; then
  note "userlist.txt.saved is a link or not a regular file; nothing was run or changed"
  exit 1
fi
if [ -e userlist.txt.saved ] && ! is_list userlist.txt.saved; then
  note "userlist.txt.saved is no list: it does not begin with the heading;" \
    "nothing was run or changed"
  exit 1
fi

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

# The list it finds is saved before the first run, unless it is only a
# heading, as a failed run leaves it.
made=
if [ ! -e userlist.txt.saved ] && [ -f userlist.txt ] && [ "$(wc -l < userlist.txt)" -gt 2 ]; then
  if ! put_new "$board/userlist.txt" "$board/userlist.txt.saved"; then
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
} >> "$lines"

# Puts the saved list back, if it is a list: 3 when it is not. A published
# list (a link to a file elsewhere) is replaced beside its file; where no
# folder can be made there, in place only if no other user may write that
# folder, else it is left alone (4). Never through a link to user.bbs, which
# a stopped run may not have checked: then it returns 2. Sets how to what
# the log says of it.
put_back() {
  how=
  is_list userlist.txt.saved || return 3
  to=userlist.txt
  if [ -L userlist.txt ]; then
    to=$(readlink -f -- userlist.txt)
    [ -f "$to" ] || { echo "userlist.txt leads to no file" >>"$err"; return 1; }
  fi
  is_user_file "$to" && return 2
  if [ "$to" = userlist.txt ]; then
    put_new "$board/userlist.txt.saved" "$board/userlist.txt" && return 0
    # No room for a copy: the saved list itself, which is whole.
    mv -fT -- userlist.txt.saved userlist.txt 2>>"$err" || return 1
    how=": the saved copy itself was put back, and is made again on the next run"
    return 0
  fi
  put_new "$board/userlist.txt.saved" "$to"
  case $? in
  0) return 0 ;;
  3) ;;
  *) return 1 ;;
  esac
  private_folder "$(dirname -- "$to")" || return 4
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
  3)
    note "status $status: $what; userlist.txt.saved is no list now, so nothing was put back"
    status=1 ;;
  4)
    note "status $status: $what; the last good list stays in userlist.txt.saved:" \
      "$to is in a folder that this job cannot write and other users may" ;;
  *)
    note "status $status: $what; the last good list could not be put back ($(why))," \
      "it is in userlist.txt.saved" ;;
  esac
}

case $status in
0)
  if put_new "$board/userlist.txt" "$board/userlist.txt.saved"; then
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
