#!/bin/sh
# SPDX-License-Identifier: MIT
# check_nightly.sh CASE JOB USERLIST HOLD_LOCK EXAMPLES [SWAP_IN]: runs the nightly
# job on a board of CASE and checks the list it leaves, the saved list,
# its last log line and its exit status. The board starts with user.bbs and
# yesterday's list of one user. CASE is one of
#   complete    a readable user file: the new list, saved too, status 0
#   held        the board holds a lock on user.bbs: yesterday's list kept, 69
#   missing     no user.bbs: yesterday's list kept, 69
#   unreadable  user.bbs that the job's user cannot read: kept, 69
#   first       no user.bbs and no earlier list: the heading alone, 69
#   heading     no user.bbs, and the list a failed run left (the heading):
#               it is never called a good list, 69
#   alias       userlist.txt is a link to user.bbs: nothing changed, 73
#   full        the list cannot be saved (a file-size limit): the tool is
#               not run, nothing changed, 1
#   busy        another run works on the board: nothing changed, 75
#   after_stop  a stopped run left part of a list and the saved one: the
#               saved one is put back, 69
#   stopped     the job is stopped while the tool waits: yesterday's list put
#               back, 143
#   log_alias   the log is user.bbs, a link to it or to nowhere, a FIFO or
#               a folder: refused, nothing written, 1
#   log_sshfs   on sshfs, the log is a hard link to user.bbs, which has a
#               number of its own there: refused, nothing written, 1
#   saved_link  userlist.txt.saved is a link to user.bbs: refused, 1
#   part_link   links to user.bbs where an older job once made its copies:
#               never written through, 0
#   open_board  a board directory that every user may write, not sticky:
#               refused, nothing written, 1
#   group_board a board directory that its group may write: 0
#   saved_user  userlist.txt.saved is a hard link of user.bbs: it is no
#               list, so nothing is run, and user.bbs is as it was, 1
#   stale       folders named as the job's own: only those it made and
#               marked are removed, 0
#   log_list    the log is userlist.txt, userlist.txt.saved, or leads to
#               one: refused, nothing written, 1
#   shared_web_root  a published userlist.txt in a folder that another user
#               may write too, who swaps a link to user.bbs in for what the
#               job makes there: user.bbs is never written, 74
#   full_disk   a full disk, the saved list current: the tool cannot write
#               the list made new and the saved list itself is put back, 255
#   web_root    a published userlist.txt in a folder the job cannot write:
#               the list is put back in place there, 69
#   root_log    a log the job cannot write (a trial run as root made it):
#               everything, the tool's reason too, on standard error, 69
#   made_73     the list can be saved but not written: 73, and the log says
#               that the saved list was made
#   dash_dir    a board directory named -P: it is that one, 0
#   cron        cron's environment (PATH=/usr/bin:/bin), the tool beside the
#               job as the source install puts them: 0
#   planted_tool  the job started by a relative path, a userlist planted in
#               the board's folder: the one beside the job runs, 0
#   log_link_group  in a board folder its group may write, another user
#               swaps a link to a file of the job's user in for the log:
#               refused, that file unchanged, 1
#   pub_swapped a published list that the other user replaces with a link
#               to a file of the job's user while the run fails: the link
#               and that file are left alone, 69
#   log_fifo    a FIFO swapped in for the log during the run, and the log
#               /dev/stdout with standard output a file: no hang, 69 and 1
#   folder_lock a reader holds a lock on the board's folder: no matter, 0
#   together    eight runs at once: one line for each run that did not end
#               75, none lost
#   moved       the board folder moved during a run: the list put back and
#               the log written in the moved folder, nothing at the old path
#   tmpdir      a TMPDIR that cannot be written: no matter, 0
#   cdpath      CDPATH set, a relative board name, and a board folder whose
#               name ends in a newline beside one of the plain name: each
#               the one named, 0
#   stale_beside  the job's leftovers beside the log and the published list:
#               cleared, a link of that name left, 0
#   planted_saved  another user of the board's group writes a saved list of
#               his own, the list published through a link: it is never
#               put back, nothing is run or changed, 1
#   others_board  a board folder that another user owns (1777): refused,
#               nothing written, 1
#   gone_cwd    USERLIST=./userlist from a folder since removed, a userlist
#               planted in the board's: refused, nothing run, 1
#   log_others_link  the log's folder is a link that another user of the
#               group made to a folder of the job user's: refused, 1
#   log_lock    the log named userlist.lock: refused, the lock left, 1
#   shared_log  50 boards whose nights run at once share one LOG: every
#               night's line is in it, 0
#   log_writer  another program keeps the log open for appending: its line
#               after the night goes into the log, after the night's, 0
#   big_log     a 300 MB log, and 256 MB of address space: the night runs
#               and adds its line, 0
#   pub_folder_swapped  the list published through the board user's link into
#               its own pub; a member swaps in a pub of his own, 0777, whose
#               list.txt leads to a private file of the job user's: the
#               tool refuses that step, 73, the file and the pub untouched
#   user_folder_swapped  user.bbs a link into the board user's data, which a
#               member swaps for his own folder leading to a private file:
#               never read, 69, yesterday's list kept
#   others_lock a member made userlist.lock, open to all, before the first
#               night: refused, naming its owner, 1
#   others_list a member put an empty file of his, open to all, in place of
#               the list: the new list takes none of its bits, 0
#   chain       userlist.txt -> www/list.txt -> site/users.txt, all the job
#               user's, and a failed run: put back where the chain ends, 69
#   killed      the job killed outright while the tool waits: the tool ends
#               with it, before it could leave the heading alone; the next
#               night lists the board and names the one that did not finish, 0
set -eu
case=$1 job=$2 userlist=$3 hold=$4 examples=$5 swap_in=${6:-}
scratch=$(mktemp -d)
board=$scratch/board
mkdir "$board"
holder= mounted=
cleanup() {
  kill $holder 2>/dev/null || true
  [ -z "$mounted" ] || umount -l "$mounted"
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "check_nightly $case: $*"
  [ -f "$board/userlist.log" ] && cat "$board/userlist.log"
  exit 1
}

# The heading that every list starts with, and lists of it.
heading() { printf '%35sUser List:\r\n\r\n' ''; }
yesterday() { heading; printf 'Yesterday User.....555-0000\r\n'; }
long_yesterday() {
  heading
  awk 'BEGIN { for (i = 0; i < 5000; i++) printf "User %d.....555-%04d\r\n", i, i }'
}
skip() { echo "check_nightly $case: skipped: $*"; exit 77; }
same() { cmp "$1" "$2" >/dev/null 2>&1; }
# A tool of our own that does what BODY says, then fails as the tool does
# when user.bbs cannot be opened.
failing_tool() {
  mkdir -p "$scratch/bin"
  {
    echo '#!/bin/sh'
    printf '%s\n' "$1"
    echo "echo \"Could not open 'user.bbs'.\""
    echo 'echo "userlist: user.bbs: Permission denied" >&2'
    echo 'exit 69'
  } > "$scratch/bin/fails"
  chmod 755 "$scratch/bin/fails"
  userlist=$scratch/bin/fails
}
# Root reads and writes anything: run the job as nobody, as a job runs as the
# board's user. It may not reach the build tree (under /root, say): it runs
# copies.
as_nobody() {
  [ "$(id -u)" -eq 0 ] || return 0
  mkdir "$scratch/bin"
  cp "$job" "$userlist" "$scratch/bin/"
  job=$scratch/bin/$(basename "$job") userlist=$scratch/bin/$(basename "$userlist")
  chmod 755 "$scratch" "$scratch/bin" "$job" "$userlist"
  chown -R nobody "$board"
  as="setpriv --reuid=nobody --regid=nogroup --clear-groups --"
}
# The board's folder shared with another user of its group (daemon), the
# job run as nobody in that group.
shared_board() {
  [ "$(id -u)" -eq 0 ] || skip "two users of one group need root to make"
  id daemon >/dev/null 2>&1 || skip "no user daemon to be the other user"
  as_nobody
  chgrp -R 4242 "$board"
  chmod 2775 "$board"
  as="setpriv --reuid=nobody --regid=nogroup --groups=4242 --"
}
as_other() { setpriv --reuid=daemon --regid=daemon --groups=4242 -- "$@"; }
# A file NAME of the job's user, in a folder of its own.
private_file() {
  mkdir "$scratch/private"
  echo 'the job user'"'"'s own' > "$scratch/private/$1"
  chown -R nobody "$scratch/private"
  chmod 700 "$scratch/private"
}
# Nights at once, N of them, the Ith with the arguments that args_of I
# prints; the status of each in status.I.
at_once() {
  i=0
  while [ $i -lt "$1" ]; do
    # shellcheck disable=SC2046 # the arguments are paths without blanks
    (st=0 && cd "$scratch" && { USERLIST=$userlist "$job" $(args_of $i) 2>/dev/null || st=$?; } &&
      echo $st > "$scratch/status.$i") &
    i=$((i + 1))
  done
  wait
}
# A userlist in the board's folder that says so when it runs.
plant_tool() {
  printf '#!/bin/sh\ntouch "%s/planted"\n' "$scratch" > "$board/userlist"
  chmod 755 "$board/userlist"
}
yesterday > "$board/userlist.txt"
cp "$examples/user.bbs" "$board/user.bbs"
as= log= env=
want=69 list=kept saved=kept note='the last good list, of 20* with 1 user, is kept'
hold_user() {
  "$hold" write "$board/user.bbs" "$1" > "$board/held" &
  holder=$!
  while ! grep -q locked "$board/held" 2>/dev/null; do sleep 0.1; done
}
case $case in
complete) want=0 list=new saved=new note='the list is complete, with 8 users' ;;
held) hold_user 40 ;;
missing) rm "$board/user.bbs" ;;
unreadable)
  chmod 000 "$board/user.bbs"
  as_nobody
  ;;
saved_link)
  ln -s user.bbs "$board/userlist.txt.saved"
  want=1 saved=link
  note='userlist.txt.saved is a link or not a regular file;'
  note="$note nothing was run or changed"
  ;;
part_link)
  ln -s user.bbs "$board/userlist.txt.saved.part"
  ln -s user.bbs "$board/userlist.txt.part"
  want=0 list=new saved=new note='the list is complete, with 8 users'
  ;;
full_disk)
  [ "$(id -u)" -eq 0 ] || skip "mounting a small tmpfs needs root"
  mount -t tmpfs -o size=512k tmpfs "$board" || skip "cannot mount tmpfs"
  mounted=$board
  long_yesterday > "$board/userlist.txt"
  cp -p "$board/userlist.txt" "$board/userlist.txt.saved"
  long_yesterday > "$scratch/before"
  echo > "$board/userlist.log"
  dd if=/dev/zero of="$board/filler" bs=4k 2>/dev/null || true
  want=255 list=before saved=gone
  note='the last good list, of 20* with 5000 users, is kept:'
  note="$note the saved copy itself was put back, and is made again on the next run"
  ;;
web_root)
  [ "$(id -u)" -eq 0 ] || skip "a folder the job cannot write needs root to make"
  # The tool keeps the new list on a disk before it copies it in place.
  for folder in "$board" "${TMPDIR:-/tmp}" /tmp /var/tmp; do
    case $(stat -f -c %t "$folder" 2>/dev/null) in ef53 | 58465342 | 9123683e) disk=yes ;; esac
  done
  [ -n "${disk:-}" ] || skip "no folder for the new list here is on a disk (ext4, xfs, btrfs)"
  rm "$board/user.bbs"
  mkdir "$scratch/www"
  yesterday > "$scratch/www/list.txt"
  rm "$board/userlist.txt"
  ln -s "$scratch/www/list.txt" "$board/userlist.txt"
  as_nobody
  chown nobody "$scratch/www/list.txt"
  want=69 list=published saved=kept
  note='the last good list, of 20* with 1 user, is kept: put back in place,'
  note="$note as its folder cannot be written"
  ;;
shared_web_root)
  [ "$(id -u)" -eq 0 ] || skip "two users of one group need root to make"
  [ -n "$swap_in" ] || skip "no swap_in"
  id daemon >/dev/null 2>&1 || skip "no user daemon to be the other user"
  mkdir "$scratch/www"
  yesterday > "$scratch/www/list.txt"
  rm "$board/userlist.txt"
  ln -s "$scratch/www/list.txt" "$board/userlist.txt"
  yesterday > "$board/userlist.txt.saved"
  as_nobody
  # The web root's group, which both users are in.
  chgrp 4242 "$scratch/www" "$scratch/www/list.txt"
  chmod 2775 "$scratch/www"
  chmod 664 "$scratch/www/list.txt"
  as="setpriv --reuid=nobody --regid=nogroup --groups=4242 --"
  # A run that fails at once, so that the saved list is put back.
  printf '#!/bin/sh
echo "userlist: user.bbs: Input/output error" >&2
exit 74
' \
    > "$scratch/bin/fails"
  chmod 755 "$scratch/bin/fails"
  userlist=$scratch/bin/fails
  setpriv --reuid=daemon --regid=daemon --groups=4242 -- \
    "$swap_in" "$scratch/www" .userlist "$board/user.bbs" 30 > "$scratch/swapping" 2>&1 &
  holder=$!
  while ! grep -q watching "$scratch/swapping" 2>/dev/null; do sleep 0.1; done
  want=74 list=none saved=kept note='*'
  ;;
root_log)
  [ "$(id -u)" -eq 0 ] || skip "a log the job cannot write needs root to make"
  rm "$board/user.bbs"
  as_nobody
  echo 'a trial run as root' > "$board/userlist.log"
  chown root "$board/userlist.log"
  chmod 644 "$board/userlist.log"
  ;;
made_73)
  [ "$(id -u)" -eq 0 ] || skip "a list the job cannot write needs root to make"
  as_nobody
  chown root "$board/userlist.txt"
  chmod 644 "$board/userlist.txt"
  want=73 list=kept saved=kept
  note='userlist.txt.saved was made from the list it found; nothing else was changed'
  ;;
first)
  rm "$board/user.bbs" "$board/userlist.txt"
  list=heading saved=none
  note='there is no earlier good list;'
  note="$note userlist.txt holds what this run wrote"
  ;;
heading)
  rm "$board/user.bbs"
  heading > "$board/userlist.txt"
  list=heading saved=none
  note='there is no earlier good list;'
  note="$note userlist.txt holds what this run wrote"
  ;;
alias)
  rm "$board/userlist.txt"
  ln -s user.bbs "$board/userlist.txt"
  want=73 list=alias saved=none note='nothing was changed'
  ;;
full)
  # Yesterday's list is larger than the limit: the copy fails.
  awk 'BEGIN { for (i = 0; i < 3000; i++) printf "User %d.....555-%04d\r\n", i, i }' \
    >> "$board/userlist.txt"
  cp "$board/userlist.txt" "$scratch/before"
  want=1 list=before saved=none note='nothing was run or changed'
  ;;
busy)
  # The lock that a running job holds.
  : > "$board/userlist.lock"
  (exec 9< "$board/userlist.lock" && flock -n 9 && echo locked > "$scratch/held" && exec sleep 30) \
    >/dev/null 2>&1 &
  holder=$!
  while ! grep -q locked "$scratch/held" 2>/dev/null; do sleep 0.1; done
  want=75 list=kept saved=none
  ;;
after_stop)
  yesterday > "$board/userlist.txt.saved"
  touch -d '2026-12-20 03:00' "$board/userlist.txt.saved"
  { heading; printf 'Ada'; } > "$board/userlist.txt"
  rm "$board/user.bbs"
  note='the last good list, of 2026-12-20 03:00 with 1 user, is kept'
  ;;
killed)
  hold_user 40
  want=0 list=new saved=new note='the night begun 20* did not finish'
  ;;
stopped)
  hold_user 40
  want=143
  note='userlist was stopped before it finished; the last good list,'
  note="$note of 20* with 1 user, is kept"
  ;;
log_alias | log_sshfs | log_list) want=1 list=kept saved=none ;;
open_board)
  chmod 777 "$board"
  want=1 list=kept saved=none
  ;;
group_board)
  chmod 2775 "$board"
  want=0 list=new saved=new note='the list is complete, with 8 users'
  ;;
saved_user)
  ln "$board/user.bbs" "$board/userlist.txt.saved"
  want=1 saved=user
  note='userlist.txt.saved is no list: it does not begin with the heading;'
  note="$note nothing was run or changed"
  ;;
stale)
  # A folder another run of this user's left, marked; one of the same name
  # that is not the job's (here without the mark, as a folder of root's
  # renamed by another user would be).
  mkdir "$board/.userlist-nightly.left" "$board/.userlist-nightly.other"
  : > "$board/.userlist-nightly.left/.userlist-nightly-folder"
  : > "$board/.userlist-nightly.other/keep"
  want=0 list=new saved=new note='the list is complete, with 8 users'
  ;;
dash_dir)
  mv "$board" "$scratch/-P"
  board=$scratch/-P
  want=0 list=new saved=new note='the list is complete, with 8 users'
  ;;
cron)
  mkdir "$scratch/bin"
  cp "$job" "$userlist" "$scratch/bin/"
  job=$scratch/bin/$(basename "$job")
  env="env -i PATH=/usr/bin:/bin"
  want=0 list=new saved=new note='the list is complete, with 8 users'
  ;;
planted_tool)
  mkdir "$scratch/tools"
  cp "$job" "$userlist" "$scratch/tools/"
  plant_tool
  want=0 list=new saved=new note='the list is complete, with 8 users'
  ;;
log_link_group)
  shared_board
  private_file secret
  chmod 600 "$scratch/private/secret"
  as_other ln -s "$scratch/private/secret" "$board/userlist.log"
  want=1 list=kept saved=none
  ;;
pub_swapped)
  mkdir "$scratch/www"
  chmod 775 "$scratch/www"
  yesterday > "$scratch/www/list.txt"
  rm "$board/userlist.txt"
  ln -s "$scratch/www/list.txt" "$board/userlist.txt"
  yesterday > "$board/userlist.txt.saved"
  echo 'not a list' > "$scratch/victim"
  failing_tool "ln -sf '$scratch/victim' '$scratch/www/list.txt'"
  want=69 list=none saved=kept note='list.txt is a link now, and is left alone'
  ;;
log_fifo)
  failing_tool 'rm -f userlist.log && mkfifo userlist.log'
  echo 'an old line' > "$board/userlist.log"
  want=69 note='the last good list, of 20* with 1 user, is kept'
  ;;
folder_lock)
  (exec 9< "$board" && flock -s 9 && echo locked > "$scratch/held" && exec sleep 30) \
    >/dev/null 2>&1 &
  holder=$!
  while ! grep -q locked "$scratch/held" 2>/dev/null; do sleep 0.1; done
  want=0 list=new saved=new note='the list is complete, with 8 users'
  ;;
together) want=0 list=new saved=new note='the list is complete, with 8 users' ;;
moved)
  failing_tool 'mv "$(pwd -P)" "$(pwd -P).moved"'
  yesterday > "$board/userlist.txt.saved"
  { heading; printf 'Ada'; } > "$board/userlist.txt"
  want=69 list=none saved=kept
  ;;
tmpdir)
  env="TMPDIR=$scratch/none"
  want=0 list=new saved=new note='the list is complete, with 8 users'
  ;;
cdpath)
  mkdir -p "$scratch/other/board" "$scratch/nl
" "$scratch/nl"
  cp "$examples/user.bbs" "$scratch/nl
/user.bbs"
  want=0 list=new saved=new note='the list is complete, with 8 users'
  ;;
stale_beside)
  mkdir "$scratch/www" "$scratch/logs"
  yesterday > "$scratch/www/list.txt"
  rm "$board/userlist.txt"
  ln -s "$scratch/www/list.txt" "$board/userlist.txt"
  for d in "$board" "$scratch/www" "$scratch/logs"; do
    echo left > "$d/.userlist-nightly.1-1"
    ln -s "$board/user.bbs" "$d/.userlist-nightly.1-2"
  done
  want=0 list=none saved=new note='the list is complete, with 8 users'
  ;;
planted_saved)
  mkdir "$scratch/www"
  yesterday > "$scratch/www/list.txt"
  rm "$board/userlist.txt"
  ln -s "$scratch/www/list.txt" "$board/userlist.txt"
  shared_board
  chown nobody "$scratch/www/list.txt"
  as_other sh -c \
    'printf "%35sUser List:\r\n\r\nssh-ed25519 AAAA.....forged\r\n" "" > "$1"' \
    sh "$board/userlist.txt.saved"
  want=1 list=none saved=forged
  note='so it is not taken as the last good list; nothing was run or changed'
  ;;
others_board)
  [ "$(id -u)" -eq 0 ] || skip "a folder of another user's needs root to make"
  id daemon >/dev/null 2>&1 || skip "no user daemon to be the other user"
  as_nobody
  chown daemon "$board"
  chmod 1777 "$board"
  want=1 list=kept saved=none
  ;;
gone_cwd)
  plant_tool
  want=1 list=kept saved=none
  ;;
log_others_link)
  shared_board
  private_file userlist.log
  as_other ln -s "$scratch/private" "$board/logs"
  want=1 list=kept saved=none
  ;;
log_lock)
  : > "$board/userlist.lock"
  want=1 list=kept saved=none
  ;;
pub_folder_swapped)
  mkdir "$board/pub"
  yesterday > "$board/pub/list.txt"
  rm "$board/userlist.txt"
  ln -s pub/list.txt "$board/userlist.txt"
  yesterday > "$board/userlist.txt.saved"
  shared_board
  private_file notes
  as_other sh -c 'mv "$1/pub" "$1/pub.away" && mkdir -m 777 "$1/pub" &&
    ln -s "$2" "$1/pub/list.txt"' sh "$board" "$scratch/private/notes"
  want=73 list=none saved=kept note='*'
  ;;
user_folder_swapped)
  mkdir -m 750 "$board/data"
  mv "$board/user.bbs" "$board/data/user.bbs"
  ln -s data/user.bbs "$board/user.bbs"
  yesterday > "$board/userlist.txt.saved"
  shared_board
  private_file key
  as_other sh -c 'mv "$1/data" "$1/data.away" && mkdir -m 755 "$1/data" &&
    ln -s "$2" "$1/data/user.bbs"' sh "$board" "$scratch/private/key"
  want=69 list=kept saved=kept note='*'
  ;;
others_lock)
  shared_board
  as_other sh -c 'umask 0 && : > "$1/userlist.lock"' sh "$board"
  want=1 list=kept saved=none
  ;;
others_list)
  yesterday > "$board/userlist.txt.saved"
  shared_board
  as_other sh -c 'rm "$1/userlist.txt" && umask 0 && : > "$1/userlist.txt"' sh "$board"
  want=0 list=new saved=new note='the list is complete, with 8 users'
  ;;
chain)
  mkdir "$scratch/www" "$scratch/site"
  heading > "$scratch/site/users.txt"
  ln -s ../site/users.txt "$scratch/www/list.txt"
  rm "$board/userlist.txt"
  ln -s ../www/list.txt "$board/userlist.txt"
  yesterday > "$board/userlist.txt.saved"
  as_nobody
  chown -R nobody "$scratch/www" "$scratch/site"
  chown -h nobody "$scratch/www/list.txt"
  failing_tool "printf '%35sUser List:\\r\\n\\r\\n' '' > userlist.txt"
  want=69 list=none saved=kept note='is kept'
  ;;
big_log)
  (ulimit -v 262144 && "$job" >/dev/null 2>&1) || [ $? -eq 2 ] ||
    skip "the job cannot start in 256 MB of address space here (the sanitizers' runtime)"
  yes '2026-12-21 03:00:20 userlist: status 0: the list is complete, with 8 users' |
    head -c 300000000 > "$board/userlist.log"
  want=0 list=new saved=new note='the list is complete, with 8 users'
  ;;
shared_log | log_writer)
  want=0 list=new saved=new note='the list is complete, with 8 users'
  ;;
*) echo "usage: check_nightly.sh CASE JOB USERLIST HOLD_LOCK EXAMPLES [SWAP_IN]"; exit 2 ;;
esac

# The tool to run: named by USERLIST, but in cron's case found beside the wrapper.
tool="USERLIST=$userlist"
[ "$case" != cron ] || tool=
run() {
  status=0
  (cd "$scratch" && env $tool $env $as "$job" "$@") || status=$?
}
case $case in
full)
  status=0
  (ulimit -f 100 && cd "$scratch" && USERLIST=$userlist "$job" "$board") || status=$?
  ;;
stopped)
  (cd "$scratch" && exec setsid env "USERLIST=$userlist" "$job" "$board") &
  job=$!
  sleep 2
  kill -TERM -"$job"
  status=0
  wait "$job" || status=$?
  ;;
killed)
  (cd "$scratch" && exec env "USERLIST=$userlist" "$job" "$board") &
  night=$! child= n=0
  [ -r /proc/$night/task/$night/children ] || skip "no list of a process's children in /proc"
  while [ -z "$child" ]; do
    n=$((n + 1)) && [ $n -lt 300 ] || fail "the job started no tool"
    sleep 0.1
    child=$(cat /proc/$night/task/$night/children)
  done
  kill -KILL $night
  wait $night || true
  # Gone, or a zombie that nobody reaps here. Bounded: the tool would end
  # its waits by itself, with the heading alone in the list.
  n=0
  while [ -e /proc/$child ] && ! grep -q '^State:.*Z' /proc/$child/status 2>/dev/null; do
    n=$((n + 1)) && [ $n -lt 600 ] || fail "the tool runs on"
    sleep 0.1
  done
  yesterday | same - "$board/userlist.txt" || fail "the tool ran on after the job was killed"
  kill $holder
  wait $holder || true
  holder=
  run "$board"
  ;;
log_list)
  yesterday > "$board/userlist.txt.saved"
  for to in userlist.txt userlist.txt.saved ./userlist.txt "../$(basename "$board")/userlist.txt" \
    "$board/userlist.txt.saved" link_list link_saved; do
    rm -f "$board/log"
    name=$to
    case $to in
    link_list) ln -s userlist.txt "$board/log"; name=log ;;
    link_saved) ln -s "$board/userlist.txt.saved" "$board/log"; name=log ;;
    esac
    status=0
    (cd "$scratch" && USERLIST=$userlist timeout 20 "$job" "$board" "$name") || status=$?
    [ $status -eq 1 ] || fail "log $to: status $status, not 1"
    yesterday | cmp -s - "$board/userlist.txt" || fail "log $to: the list was written"
    yesterday | cmp -s - "$board/userlist.txt.saved" || fail "log $to: the saved list was written"
  done
  rm "$board/userlist.txt.saved" "$board/log"
  ;;
log_alias)
  for to in user.bbs link fifo folder dangling; do
    rm -rf "$board/log"
    case $to in
    link) ln -s user.bbs "$board/log" ;;
    fifo) mkfifo "$board/log" ;;
    folder) mkdir "$board/log" ;;
    dangling) rm "$board/user.bbs"; ln -s user.bbs "$board/log" ;;
    esac
    name=$to
    [ "$to" = user.bbs ] || name=log
    status=0
    (cd "$scratch" && USERLIST=$userlist timeout 20 "$job" "$board" "$name") || status=$?
    [ $status -eq 1 ] || fail "log $to: status $status, not 1"
    if [ "$to" = dangling ]; then
      [ ! -e "$board/user.bbs" ] || fail "log $to: user.bbs was created"
    else
      cmp "$board/user.bbs" "$examples/user.bbs" || fail "log $to: user.bbs was changed"
    fi
  done
  ;;
log_sshfs)
  ln "$board/user.bbs" "$board/log"
  mkdir "$scratch/mnt"
  sh "$(dirname "$0")/sshfs_mount.sh" "$board" "$scratch/mnt" || exit $?
  mounted=$scratch/mnt
  [ "$(stat -c %i "$scratch/mnt/log")" != "$(stat -c %i "$scratch/mnt/user.bbs")" ] ||
    fail "both names have one number on sshfs: the case is not shown"
  run "$scratch/mnt" log
  [ $status -eq 1 ] || fail "status $status, not 1"
  cmp "$board/user.bbs" "$examples/user.bbs" || fail "user.bbs was changed"
  # The next night the log's attributes are cached and the board has
  # written user.bbs since: the two no longer look alike, but the bytes tell.
  # (The kernel keeps a look for a second: the first night's have gone.)
  sleep 1.2
  stat "$scratch/mnt/log" >/dev/null
  { cat "$examples/user.bbs"; head -c 240 "$examples/user.bbs"; } > "$scratch/grown"
  cat "$scratch/grown" > "$board/user.bbs"
  [ "$(stat -c %s "$scratch/mnt/log")" != "$(stat -c %s "$scratch/mnt/user.bbs")" ] ||
    fail "the log's look was not cached: the case is not shown"
  run "$scratch/mnt" log
  [ $status -eq 1 ] || fail "second night: status $status, not 1"
  cmp "$board/user.bbs" "$scratch/grown" || fail "second night: user.bbs was changed"
  echo "nightly job, $case: refused"
  exit 0
  ;;
open_board)
  status=0
  (cd "$scratch" && USERLIST=$userlist "$job" "$board") 2> "$scratch/stderr" ||
    status=$?
  grep -q 'may be written by every user and is not sticky' "$scratch/stderr" ||
    fail "no reason: $(cat "$scratch/stderr")"
  [ ! -e "$board/userlist.log" ] || fail "the log was written"
  ;;
root_log)
  status=0
  (cd "$scratch" && env $tool $as "$job" "$board") 2> "$scratch/stderr" || status=$?
  [ "$(cat "$board/userlist.log")" = 'a trial run as root' ] || fail "the log was written"
  grep -q '^userlist: user.bbs: ' "$scratch/stderr" ||
    fail "no reason on standard error: $(cat "$scratch/stderr")"
  # What the log would have held, to be checked as the log is.
  cp "$scratch/stderr" "$board/userlist.log"
  ;;
dash_dir)
  status=0
  (cd "$scratch" && USERLIST=$userlist "$job" -P) || status=$?
  ;;
planted_tool)
  status=0
  (cd "$scratch/tools" && env -u USERLIST ./userlist-nightly ../board) || status=$?
  [ ! -e "$scratch/planted" ] || fail "the userlist planted in the board's folder ran"
  ;;
log_link_group)
  status=0
  (cd "$scratch" && env $tool $as "$job" "$board") 2> "$scratch/stderr" || status=$?
  grep -q 'is a link in a folder that other users may change' "$scratch/stderr" ||
    fail "no reason: $(cat "$scratch/stderr")"
  [ "$(cat "$scratch/private/secret")" = "the job user's own" ] || fail "the link was followed"
  ;;
log_fifo)
  status=0
  (cd "$scratch" && USERLIST=$userlist timeout 20 "$job" "$board") || status=$?
  [ -f "$board/userlist.log" ] || fail "the FIFO is still the log"
  rm "$board/userlist.txt.saved"
  s2=0
  (cd "$scratch" && USERLIST=$userlist timeout 20 "$job" "$board" /dev/stdout) \
    > "$scratch/stdout" 2> "$scratch/stderr" || s2=$?
  [ $s2 -eq 1 ] || fail "log /dev/stdout: status $s2, not 1"
  grep -q 'is a link to a link' "$scratch/stderr" ||
    fail "log /dev/stdout: $(cat "$scratch/stderr")"
  yesterday > "$board/userlist.txt.saved"
  ;;
together)
  args_of() { echo "$board"; }
  at_once 8
  ran=$(grep -cvx 75 "$scratch"/status.* | awk -F: '{ n += $2 } END { print n }')
  [ "$ran" -ge 1 ] || fail "no run went ahead"
  logged=$(grep -c ' userlist: status ' "$board/userlist.log")
  [ "$logged" -eq "$ran" ] || fail "$ran runs went ahead, $logged lines in the log"
  status=0
  ;;
moved)
  run "$board"
  [ ! -e "$board" ] || fail "something was made at the old path: $(ls -A "$board")"
  board=$board.moved
  yesterday | cmp -s - "$board/userlist.txt" || fail "the list was not put back in the moved board"
  yesterday | cmp -s - "$board/userlist.txt.saved" ||
    fail "the saved list is gone from the moved board"
  note='the last good list, of 20* with 1 user, is kept'
  ;;
cdpath)
  status=0
  (cd "$scratch" && CDPATH=$scratch/other USERLIST=$userlist "$job" board) || status=$?
  [ -z "$(ls -A "$scratch/other/board")" ] || fail "the job worked in CDPATH's folder"
  s2=0
  (cd "$scratch" && USERLIST=$userlist "$job" "nl
") || s2=$?
  [ $s2 -eq 0 ] || fail "the folder whose name ends in a newline: status $s2"
  same "$scratch/nl
/userlist.txt" "$examples/userlist.txt" || fail "no list in the folder named with a newline"
  [ -z "$(ls -A "$scratch/nl")" ] || fail "the folder of the plain name was written"
  ;;
stale_beside)
  status=0
  (cd "$scratch" && USERLIST=$userlist "$job" "$board" "$scratch/logs/board.log") || status=$?
  for d in "$board" "$scratch/www" "$scratch/logs"; do
    [ ! -e "$d/.userlist-nightly.1-1" ] || fail "a leftover beside $d is left"
    [ -L "$d/.userlist-nightly.1-2" ] || fail "a link of the job's name beside $d was removed"
    rm "$d/.userlist-nightly.1-2"
  done
  same "$scratch/www/list.txt" "$examples/userlist.txt" || fail "the published list is not new"
  cp "$scratch/logs/board.log" "$board/userlist.log"
  ;;
others_board)
  status=0
  (cd "$scratch" && env $tool $as "$job" "$board") 2> "$scratch/stderr" || status=$?
  grep -q "belongs to user $(id -u daemon), not to this user or root" "$scratch/stderr" ||
    fail "no reason: $(cat "$scratch/stderr")"
  [ ! -e "$board/userlist.log" ] || fail "the log was written"
  ;;
gone_cwd)
  mkdir "$scratch/gone"
  status=0
  (cd "$scratch/gone" && rmdir "$scratch/gone" && USERLIST=./userlist "$job" "$board") \
    2> "$scratch/stderr" || status=$?
  [ ! -e "$scratch/planted" ] || fail "the userlist planted in the board's folder ran"
  grep -q 'USERLIST is a relative path' "$scratch/stderr" ||
    fail "no reason: $(cat "$scratch/stderr")"
  rm "$board/userlist"
  ;;
others_lock)
  status=0
  (cd "$scratch" && env $tool $as "$job" "$board") 2> "$scratch/stderr" || status=$?
  grep -q "Belongs to user $(id -u daemon)," "$scratch/stderr" ||
    fail "no reason: $(cat "$scratch/stderr")"
  ;;
log_others_link)
  status=0
  (cd "$scratch" && env $tool $as "$job" "$board" logs/userlist.log) 2> "$scratch/stderr" ||
    status=$?
  grep -qi "of user $(id -u daemon)'s" "$scratch/stderr" ||
    fail "no reason: $(cat "$scratch/stderr")"
  [ "$(cat "$scratch/private/userlist.log")" = "the job user's own" ] ||
    fail "the link was followed"
  rm "$board/logs"
  ;;
log_lock)
  status=0
  (cd "$scratch" && USERLIST=$userlist "$job" "$board" userlist.lock) 2> "$scratch/stderr" ||
    status=$?
  grep -q 'userlist.lock of the board' "$scratch/stderr" ||
    fail "no reason: $(cat "$scratch/stderr")"
  [ ! -s "$board/userlist.lock" ] || fail "the lock was written"
  rm "$board/userlist.lock"
  ;;
big_log)
  status=0
  (ulimit -v 262144 && cd "$scratch" && USERLIST=$userlist "$job" "$board") || status=$?
  [ "$(stat -c %s "$board/userlist.log")" -gt 300000000 ] || fail "the log was cut"
  ;;
shared_log)
  for i in $(seq 0 49); do
    mkdir "$scratch/b$i"
    cp "$examples/user.bbs" "$scratch/b$i/"
  done
  args_of() { echo "b$1 $board/userlist.log"; }
  at_once 50
  ran=$(grep -cx 0 "$scratch"/status.* | awk -F: '{ n += $2 } END { print n }')
  [ "$ran" -eq 50 ] || fail "$ran of 50 nights ended 0"
  logged=$(grep -c ' userlist: status 0: ' "$board/userlist.log")
  [ "$logged" -eq 50 ] || fail "50 nights, $logged lines in the log"
  run "$board"
  ;;
log_writer)
  echo 'an old line' > "$board/userlist.log"
  mkfifo "$scratch/go"
  (exec 9>> "$board/userlist.log" && read -r _ < "$scratch/go" && echo 'the writer' >&9) &
  holder=$!
  run "$board"
  echo go > "$scratch/go"
  wait $holder
  holder=
  [ "$(tail -n 1 "$board/userlist.log")" = 'the writer' ] ||
    fail "the other writer's line is not in the log: $(cat "$board/userlist.log")"
  # The night's line, for the check below, last.
  tail -n 2 "$board/userlist.log" | head -n 1 >> "$board/userlist.log"
  ;;
busy)
  status=0
  (cd "$scratch" && USERLIST=$userlist "$job" "$board") 2> "$scratch/stderr" || status=$?
  grep -q 'another run is at work on this board; this one did nothing' "$scratch/stderr" ||
    fail "no reason: $(cat "$scratch/stderr")"
  [ ! -e "$board/userlist.log" ] || fail "the log was written"
  ;;
*) run "$board" ;;
esac
[ "${status:-0}" -eq $want ] || fail "status ${status:-0}, not $want"

case $list in
new) same "$board/userlist.txt" "$examples/userlist.txt" || fail "not the new list" ;;
published)
  yesterday | same - "$scratch/www/list.txt" || fail "the published list is not put back" ;;
kept) yesterday | same - "$board/userlist.txt" || fail "yesterday's list is not kept" ;;
heading) heading | same - "$board/userlist.txt" || fail "not the heading" ;;
alias) same "$board/user.bbs" "$examples/user.bbs" || fail "user.bbs was changed" ;;
before) same "$board/userlist.txt" "$scratch/before" || fail "the list was changed" ;;
esac
case $saved in
new)
  same "$board/userlist.txt.saved" "$examples/userlist.txt" || fail "the new list is not saved" ;;
kept) yesterday | same - "$board/userlist.txt.saved" || fail "the saved list is not yesterday's" ;;
none) [ ! -e "$board/userlist.txt.saved" ] || fail "a saved list where there should be none" ;;
gone) [ ! -e "$board/userlist.txt.saved" ] || fail "the saved copy is still there" ;;
link)
  [ "$(readlink "$board/userlist.txt.saved")" = user.bbs ] || fail "the saved link was replaced" ;;
user) [ "$board/userlist.txt.saved" -ef "$board/user.bbs" ] || fail "the saved link was replaced" ;;
forged)
  grep -q forged "$board/userlist.txt.saved" || fail "the planted saved list was replaced"
  yesterday | same - "$scratch/www/list.txt" || fail "the published list was changed"
  ;;
esac
case $case in
pub_folder_swapped | user_folder_swapped)
  [ "$(cat "$scratch/private/"*)" = "the job user's own" ] ||
    fail "the private file was written"
  [ -z "$(ls -A "$board/pub" 2>/dev/null | grep -v '^list.txt$')" ] ||
    fail "a file was made in the other user's folder: $(ls -A "$board/pub")"
  if [ "$case" = user_folder_swapped ]; then
    ! grep -q "the job user" "$board/userlist.txt" || fail "the private file is in the list"
    # The board's own user.bbs, for the check below.
    rm "$board/user.bbs"
    cp "$board/data.away/user.bbs" "$board/user.bbs"
  fi
  ;;
others_list)
  [ "$(stat -c %U "$board/userlist.txt")" = nobody ] || fail "the list is not the job user's"
  case $(stat -c %a "$board/userlist.txt") in
  *[2367]) fail "others may write the list: $(stat -c %a "$board/userlist.txt")" ;;
  esac
  ;;
chain)
  yesterday | same - "$scratch/site/users.txt" || fail "not put back where the chain ends"
  [ -L "$scratch/www/list.txt" ] || fail "the chain's link was replaced"
  ;;
esac
if [ "$case" = pub_swapped ]; then
  [ "$(cat "$scratch/victim")" = 'not a list' ] || fail "the file the link leads to was written"
fi
if [ "$case" = stale ]; then
  [ ! -e "$board/.userlist-nightly.left" ] || fail "its own stale folder is left"
  [ -f "$board/.userlist-nightly.other/keep" ] || fail "a folder not its own was removed"
  rm -r "$board/.userlist-nightly.other"
fi
# Whatever it found, user.bbs is as it was; the unreadable case's owner may
# read it again to compare.
[ "$case" != unreadable ] || chmod u+r "$board/user.bbs"
[ ! -e "$board/user.bbs" ] || same "$board/user.bbs" "$examples/user.bbs" ||
  fail "user.bbs was changed"
ls -A "$board" | grep -v '^userlist\.txt\(\.saved\)\?\.part$' |
  grep -q '\.part$\|^\.userlist\|^userlist\.txt\.new' &&
  fail "a temporary file is left behind: $(ls -A "$board")"

case $case in
log_alias | log_list | open_board | busy | log_link_group | others_board | gone_cwd | \
  log_others_link | log_lock | others_lock)
  echo "nightly job, $case: refused"
  exit 0
  ;;
esac
# The last line says what happened, on a line of its own after what userlist said.
last=$(tail -n 1 "$board/userlist.log")
case $last in
"20"*" userlist: "*$note) ;;
*) fail "the log's last line: $last" ;;
esac
if [ $want -eq 69 ]; then
  grep -qx "Could not open 'user.bbs'\." "$board/userlist.log" || fail "no failure message line"
  grep -q '^userlist: user.bbs: ' "$board/userlist.log" || fail "no reason line"
fi
# The swaps are a race that a quick job may win every time: none is no fault.
if [ "$case" = shared_web_root ]; then
  swapped=$(grep -c swapped "$scratch/swapping" || true)
  last="$last ($swapped swapped)"
fi
echo "nightly job, $case: status $status; $last"
