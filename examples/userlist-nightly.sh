#!/bin/sh
# SPDX-License-Identifier: MIT
# userlist-nightly.sh BOARD_DIR [LOG]: runs userlist in the board's directory
# for cron, a systemd timer or the board's own nightly event, and keeps the
# last good list when a run fails.
#
# userlist replaces userlist.txt before it opens user.bbs, so a run that
# fails leaves the heading alone. This script saves the list first and puts
# it back when the run fails after replacing it (status 69, 74 or 255).
# What userlist prints and one line naming the status go to LOG, by default
# userlist.log in BOARD_DIR. The script exits with userlist's status, or 1
# when it cannot change to BOARD_DIR. USERLIST names the program to run when
# it is not userlist on the PATH.
set -u
board=${1:?usage: userlist-nightly.sh BOARD_DIR [LOG]}
userlist=${USERLIST:-userlist}

cd "$board" || { echo "userlist-nightly: cannot change to $board" >&2; exit 1; }
log=${2:-userlist.log}

note() { echo "$(date '+%Y-%m-%d %H:%M:%S') userlist: status $status: $*" >> "$log"; }

rm -f userlist.txt.saved
saved=no
if [ -f userlist.txt ] && cp userlist.txt userlist.txt.saved; then
  saved=yes
fi

# Its messages and its error line go to the log in turn: the failure message
# has no line end of its own, so the log gets one after it.
out=$(mktemp) && err=$(mktemp) || exit 1
status=0
"$userlist" > "$out" 2> "$err" || status=$?
cat "$out" >> "$log"
[ -z "$(tail -c 1 "$out")" ] || echo >> "$log"
cat "$err" >> "$log"
rm -f "$out" "$err"

# Puts the saved list back; the run has already checked that userlist.txt is
# not user.bbs, so writing through it is safe.
restore() {
  if [ $saved = no ]; then
    note "$1; there was no earlier list to keep"
  elif cat userlist.txt.saved > userlist.txt; then
    note "$1; the last good list is kept"
  else
    note "$1; the last good list could not be put back, it is in userlist.txt.saved"
    return
  fi
  rm -f userlist.txt.saved
}

case $status in
0) note "the list is complete"; rm -f userlist.txt.saved ;;
69) restore "user.bbs could not be opened: missing, unreadable or held by the board" ;;
73)
  note "userlist.txt could not be written, or is user.bbs; nothing was changed"
  rm -f userlist.txt.saved
  ;;
74) restore "user.bbs could not be read (an I/O error)" ;;
255) restore "the list could not be written in full, such as on a full disk" ;;
126 | 127) note "$userlist could not be run; nothing was changed"; rm -f userlist.txt.saved ;;
*) restore "userlist was stopped before it finished" ;;
esac
exit $status
