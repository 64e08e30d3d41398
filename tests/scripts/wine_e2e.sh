#!/bin/sh
# SPDX-License-Identifier: MIT
# wine_e2e.sh WHAT USERLIST_EXE HOLD_OPEN_EXE SOURCE_DIR BUILD_DIR: one
# end-to-end test of the Windows build under Wine. WHAT is start, stop, list,
# missing, device, alias, nolist, held, held_record, list_waits, nightly_* (the nightly
# job that BUILD_DIR holds: complete, missing, busy, killed, log, saved,
# first, full_disk, quoted, lock_link, root, ended, shared_log, dot) or zip (the
# zip that BUILD_DIR packs, unpacked).
# WINE and WINEPREFIX come from the environment.
set -eu
what=$1
exe=$2
hold=$3
src=$4
build=$5
export WINEDEBUG=-all

fail() { echo "wine $what: $*"; exit 1; }

server=$(command -v wineserver || echo "$(dirname "$WINE")/wineserver")

case $what in
start)
  # One server for the whole suite; the first start sets the prefix up.
  "$server" -p </dev/null >/dev/null 2>&1 || true
  "$WINE" wineboot -i >/dev/null 2>&1
  exit 0 ;;
stop)
  "$server" -k || true
  exit 0 ;;
esac

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/board"
cd "$dir/board"
heading_file="$dir/heading"
head -c 49 "$src/examples/userlist.txt" > "$heading_file"

# hold_file FILE SECONDS [START LENGTH]: hold_open in the background, in
# $holder, once it says it holds FILE.
hold_file() {
  "$WINE" "$hold" "$@" > "$dir/holder" 2>&1 &
  holder=$!
  n=0
  until grep -q locked "$dir/holder" 2>/dev/null; do
    n=$((n + 1))
    [ $n -lt 300 ] || fail "the holder never took $1: $(cat "$dir/holder")"
    sleep 0.1
  done
}

run() {
  set +e
  "$WINE" "$exe" > "$dir/out" 2> "$dir/err"
  status=$?
  set -e
}

case $what in
list)
  cp "$src/examples/user.bbs" .
  printf 'an old and longer list\r\n%.0s' 1 2 3 4 5 6 7 8 9 > userlist.txt
  run
  [ "$status" -eq 0 ] || fail "exit status $status: $(cat "$dir/err")"
  cmp userlist.txt "$src/examples/userlist.txt" || fail "the list differs"
  [ ! -s "$dir/out" ] || fail "unexpected output: $(cat "$dir/out")"
  cmp user.bbs "$src/examples/user.bbs" || fail "user.bbs was changed" ;;
missing)
  run
  [ "$status" -eq 69 ] || fail "exit status $status"
  cmp userlist.txt "$heading_file" || fail "the list is not the heading alone"
  i=0
  : > "$dir/want"
  while [ $i -lt 16 ]; do printf 'Waiting for file access...\r\n' >> "$dir/want"; i=$((i + 1)); done
  printf "Could not open 'user.bbs'." >> "$dir/want"
  cmp "$dir/out" "$dir/want" || fail "messages: $(od -c "$dir/out" | head)"
  # One line with the last attempt's reason, as the system words it.
  cr=$(printf '\r')
  [ "$(wc -l < "$dir/err")" -eq 1 ] && grep -q '^userlist: user\.bbs: [A-Z].*'"$cr"'$' "$dir/err" ||
    fail "no reason: $(od -c "$dir/err" | head)" ;;
device)
  # What is not a file on disk (here a device, through a Unix link) is
  # refused with the same reason as on POSIX systems.
  ln -s /dev/zero user.bbs
  run
  [ "$status" -eq 69 ] || fail "exit status $status"
  printf 'userlist: user.bbs: Not a regular file\r\n' | cmp -s - "$dir/err" ||
    fail "reason: $(od -c "$dir/err" | head)" ;;
alias)
  # Unix links, which Wine shows as the files they lead to.
  for how in symlink hardlink dangling; do
    rm -f userlist.txt user.bbs
    [ $how = dangling ] || cp "$src/examples/user.bbs" .
    case $how in
    symlink | dangling) ln -s user.bbs userlist.txt ;;
    hardlink) ln user.bbs userlist.txt ;;
    esac
    run
    [ "$status" -eq 73 ] || fail "$how: exit status $status"
    grep -q '^userlist: userlist.txt: ' "$dir/err" || fail "$how: message: $(cat "$dir/err")"
    if [ $how = dangling ]; then
      [ ! -e user.bbs ] || fail "$how: user.bbs was created"
    else
      cmp user.bbs "$src/examples/user.bbs" || fail "$how: user.bbs was changed"
    fi
  done ;;
nolist)
  cp "$src/examples/user.bbs" .
  mkdir userlist.txt
  run
  [ "$status" -eq 73 ] || fail "exit status $status"
  grep -q '^userlist: userlist.txt: ' "$dir/err" || fail "message: $(cat "$dir/err")"
  [ ! -s "$dir/out" ] || fail "it waited: $(cat "$dir/out")"
  # The system's reason in French, redirected: in the console's code page,
  # 850, as type shows a log; not in the ANSI one.
  LC_ALL=fr_FR.UTF-8 LANG=fr_FR.UTF-8 run
  printf 'userlist: userlist.txt: Acc\212s refus\202.\r\n' | cmp -s - "$dir/err" ||
    fail "French reason: $(od -c "$dir/err" | head)" ;;
held | held_record)
  cp "$src/examples/user.bbs" .
  # Held for 5.5 s: attempts 1 to 6 fail, so there are waiting lines. The
  # whole file without read sharing, or the last record locked.
  range=
  [ $what = held ] || range="$(( $(wc -c < user.bbs) - 240 )) 240"
  hold_file user.bbs 5.5 $range
  run
  wait $holder
  [ "$status" -eq 0 ] || fail "exit status $status: $(cat "$dir/err")"
  cmp userlist.txt "$src/examples/userlist.txt" || fail "the list differs"
  lines=$(grep -c 'Waiting for file access' "$dir/out" || true)
  [ "$lines" -ge 2 ] || fail "$lines waiting lines"
  [ "$(tr -d '\r' < "$dir/out" | sort -u)" = "Waiting for file access..." ] ||
    fail "other output: $(cat "$dir/out")" ;;
list_waits)
  # While the tool waits for a held user.bbs, readers see the last list
  # whole; a tool killed in that wait leaves it so, and the next run clears
  # what the killed one left.
  cp "$src/examples/user.bbs" .
  printf 'the old list\r\n' > "$dir/old"
  cp "$dir/old" userlist.txt
  hold_file user.bbs 30
  "$WINE" "$exe" > "$dir/out" 2> "$dir/err" &
  tool=$!
  until grep -q 'Waiting' "$dir/out" 2>/dev/null; do sleep 0.2; done
  cmp -s "$dir/old" userlist.txt || fail "while it waits: $(od -c userlist.txt | head -3)"
  kill -9 $tool
  wait $tool || true
  kill $holder 2>/dev/null || true
  wait $holder || true
  cmp -s "$dir/old" userlist.txt || fail "after a kill: $(od -c userlist.txt | head -3)"
  run
  [ "$status" -eq 0 ] || fail "the next run: exit status $status: $(cat "$dir/err")"
  cmp userlist.txt "$src/examples/userlist.txt" || fail "the next run: the list differs"
  [ -z "$(ls userlist.txt.new-* 2>/dev/null)" ] || fail "a new list is left: $(ls)" ;;
zip)
  cpack --config "$build/CPackConfig.cmake" -B "$dir/pkg" >/dev/null
  cd "$dir"
  # Unpacked into C:\userlist, as README.txt says.
  top=$WINEPREFIX/drive_c/userlist
  rm -rf "$top" "$WINEPREFIX/drive_c/BBS"
  mkdir -p "$top"
  (cd "$top" && cmake -E tar xf "$dir"/pkg/userlist-*-win64.zip)
  [ "$(cd "$top" && ls | LC_ALL=C sort | tr '\n' ' ')" = \
    "LICENSE.txt README.txt example userlist-manual.txt userlist-nightly.exe userlist.exe " ] ||
    fail "the zip holds: $(ls "$top")"
  cmp "$top/example/user.bbs" "$src/examples/user.bbs" || fail "the zip's example is not ours"
  # README.txt's try of the example, as written.
  tr -d '\r' < "$top/README.txt" |
    sed -n 's/^ *\(cd \/d C:\\userlist\\example\|\.\.\\userlist\.exe\|type userlist\.txt\)$/\1/p' |
    sed 's/$/\r/' > "$WINEPREFIX/drive_c/try.bat"
  [ "$(grep -c . "$WINEPREFIX/drive_c/try.bat")" -eq 3 ] || fail "README.txt: no try of the example"
  (cd / && "$WINE" cmd /c 'C:\try.bat') > "$dir/out" 2>&1 || fail "the try: $(cat "$dir/out")"
  cmp "$top/example/userlist.txt" "$src/examples/userlist.txt" || fail "the try: the list differs"
  cr=$(printf '\r')
  for text in LICENSE.txt README.txt userlist-manual.txt; do
    [ "$(grep -c "$cr\$" "$top/$text")" -eq "$(wc -l < "$top/$text")" ] ||
      fail "$text has a line end without CR"
  done
  # Written for Windows: plain text in 79 columns, nothing of Markdown, of
  # Linux or of POSIX, and no word broken across lines.
  for text in README.txt userlist-manual.txt; do
    tr -d '\r' < "$top/$text" > "$dir/text"
    awk -v f=$text 'length > 79 { print f ": line " FNR " is " length " columns"; bad = 1 }
                    END { exit bad }' "$dir/text" || fail "$text: lines too long"
    not_windows='`|^#|^ *\|.*\||\*\*|\]\(|apt-get|setup\.sh|sudo|\.deb|/usr/|/srv|/etc'
    not_windows="$not_windows|cd /[a-ce-z]|fcntl|flock|lockf|POSIX|symbolic link|FIFO|[a-z]-\$"
    if grep -nE "$not_windows" "$dir/text"; then
      fail "$text: text that is not for Windows (above)"
    fi
  done
  grep -q '^ *userlist - write the list of the users' "$top/userlist-manual.txt" ||
    fail "the manual page is not in plain text"
  # The commands of README.txt and of the manual, as written, on a board in
  # C:\BBS: by hand, then the nightly job.
  mkdir "$WINEPREFIX/drive_c/BBS"
  cp "$src/examples/user.bbs" "$WINEPREFIX/drive_c/BBS/"
  for text in README.txt userlist-manual.txt; do
    by_hand='cd \/d C:\\BBS\|C:\\userlist\\userlist\.exe\|echo %ERRORLEVEL%'
    tr -d '\r' < "$top/$text" | sed -n "s/^ *\\($by_hand\\)\$/\\1/p" > "$dir/by-hand"
    printf 'cd /d C:\\BBS\nC:\\userlist\\userlist.exe\necho %%ERRORLEVEL%%\n' |
      cmp -s - "$dir/by-hand" || fail "$text: no commands to run by hand: $(cat "$dir/by-hand")"
    sed 's/$/\r/' "$dir/by-hand" > "$WINEPREFIX/drive_c/by-hand.bat"
    rm -f "$WINEPREFIX/drive_c/BBS/userlist.txt"
    (cd / && "$WINE" cmd /c 'C:\by-hand.bat') > "$dir/out" 2>&1 ||
      fail "$text: by hand: $(cat "$dir/out")"
    tr -d '\r' < "$dir/out" | grep -qx 0 || fail "$text: by hand: the status: $(cat "$dir/out")"
    cmp "$WINEPREFIX/drive_c/BBS/userlist.txt" "$src/examples/userlist.txt" ||
      fail "$text: by hand: the list differs"
    tr -d '\r' < "$top/$text" | grep -qx ' *C:\\userlist\\userlist-nightly\.exe C:\\BBS' ||
      fail "$text: no nightly command"
    rm -f "$WINEPREFIX/drive_c/BBS/userlist.txt"
    (cd / && "$WINE" cmd /c 'C:\userlist\userlist-nightly.exe' 'C:\BBS') > "$dir/out" 2>&1 ||
      fail "$text: nightly: $(cat "$dir/out")"
    cmp "$WINEPREFIX/drive_c/BBS/userlist.txt" "$src/examples/userlist.txt" ||
      fail "$text: nightly: the list differs"
  done ;;
nightly_*)
  # The nightly job beside the tool in the build, on a board of its own.
  windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }
  job=$(dirname "$exe")/userlist-nightly.exe
  board=$(windows_path "$(pwd)")
  nightly() {
    set +e
    (cd / && USERLIST=$(windows_path "$exe") "$WINE" "$job" "$board" "$@") \
      > "$dir/out" 2> "$dir/stderr"
    status=$?
    set -e
  }
  last_log() { tail -n 1 userlist.log | tr -d '\r'; }
  said() { echo "$(cat "$dir/out" "$dir/stderr") log: $(cat userlist.log 2>/dev/null)"; }
  good_list() { cp "$src/examples/userlist.txt" "$1"; touch -d '2026-12-20 03:00' "$1"; }
  cp "$src/examples/user.bbs" .
  case $what in
  nightly_complete)
    nightly
    [ "$status" -eq 0 ] || fail "exit status $status: $(said)"
    cmp userlist.txt "$src/examples/userlist.txt" || fail "the list differs"
    cmp userlist.txt.saved "$src/examples/userlist.txt" || fail "the list is not saved"
    # An ISO date and time, whatever the system's settings.
    iso='20[0-9][0-9]-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]'
    last_log | grep -q "^$iso userlist: status 0: the list is complete, with 8 users\$" ||
      fail "log: $(said)"
    [ "$(grep -c "$(printf '\r')\$" userlist.log)" -eq "$(wc -l < userlist.log)" ] ||
      fail "the log has a line end without CR"
    [ ! -s "$dir/stderr" ] || fail "a complete night said: $(cat "$dir/stderr")" ;;
  nightly_missing)
    good_list userlist.txt.saved
    rm user.bbs
    nightly
    [ "$status" -eq 69 ] || fail "exit status $status: $(said)"
    cmp userlist.txt "$src/examples/userlist.txt" || fail "the last good list is not kept"
    last_log |
      grep -q 'status 69: .*; the last good list, of 2026-12-20 03:00 with 8 users, is kept$' ||
      fail "log: $(said)"
    tr -d '\r' < userlist.log | grep -qx "Could not open 'user.bbs'\." ||
      fail "the failure message is not on a line of its own: $(said)"
    tr -d '\r' < userlist.log | grep -qx 'Waiting for file access\.\.\. (16 times)' ||
      fail "the waiting lines are not one: $(said)"
    tr -d '\r' < "$dir/stderr" | grep -q 'userlist: status 69: ' ||
      fail "nothing on standard error: $(said)" ;;
  nightly_french)
    # The tool's reason in French comes in the console's code page, 850;
    # the log has it in UTF-8, as the job's own words, not escaped.
    mkdir userlist.txt
    LC_ALL=fr_FR.UTF-8 LANG=fr_FR.UTF-8 nightly
    [ "$status" -eq 73 ] || fail "exit status $status: $(said)"
    line=$(last_log)
    printf '%s' "$line" | grep -q "(Acc$(printf '\303\250')s refus$(printf '\303\251')\.)" ||
      fail "no French reason in UTF-8: $line"
    printf '%s' "$line" | iconv -f UTF-8 -t UTF-8 > /dev/null || fail "not UTF-8: $line"
    case $line in *'\x'*) fail "the reason was escaped: $line" ;; esac ;;
  nightly_busy)
    # A run at work holds userlist.lock open, shared with nobody.
    : > userlist.lock
    good_list userlist.txt
    hold_file userlist.lock 30
    nightly
    kill $holder 2>/dev/null || true
    wait $holder 2>/dev/null || true
    [ "$status" -eq 75 ] || fail "exit status $status: $(said)"
    grep -q 'another run is at work on this board' "$dir/stderr" || fail "$(said)"
    [ ! -e userlist.log ] || fail "the log was written: $(said)"
    cmp userlist.txt "$src/examples/userlist.txt" || fail "the list was changed" ;;
  nightly_killed)
    # A run killed while the tool waits, as a restart at 03:00 kills it: it
    # leaves no lock that holds up the next night, which runs and puts the
    # last good list back. The killed run has a Wine of its own, which is
    # ended whole, and nothing else with it.
    good_list userlist.txt.saved
    suite_prefix=$WINEPREFIX
    export WINEPREFIX="$dir/prefix"
    "$WINE" wineboot -i >/dev/null 2>&1
    hold_file user.bbs 60
    (cd / && USERLIST=$(windows_path "$exe") exec "$WINE" "$job" "$board") \
      > "$dir/killed" 2>&1 &
    run_pid=$!
    n=0
    # The tool is at work once it has begun its list, before it waits.
    until [ -e userlist.txt ]; do
      n=$((n + 1))
      [ $n -lt 300 ] || fail "the tool never started"
      sleep 0.1
    done
    "$server" -k 2>/dev/null || true
    wait $run_pid 2>/dev/null || true
    wait $holder 2>/dev/null || true
    export WINEPREFIX="$suite_prefix"
    cmp -s userlist.txt "$src/examples/userlist.txt" &&
      fail "the case is not shown: the list is whole"
    rm user.bbs
    nightly
    [ "$status" -eq 69 ] || fail "after a killed run: exit status $status: $(said)"
    cmp userlist.txt "$src/examples/userlist.txt" ||
      fail "after a killed run: the last good list is not back" ;;
  nightly_log)
    # A log elsewhere is written; one that is user.bbs, a hard link of it, a
    # folder, or on no drive or share there is, is refused, nothing written.
    mkdir ../logs
    nightly "$(windows_path "$dir/logs/board.log")"
    [ "$status" -eq 0 ] || fail "a log elsewhere: exit status $status: $(said)"
    tr -d '\r' < ../logs/board.log | grep -q 'userlist: status 0: the list is complete' ||
      fail "a log elsewhere: $(said)"
    ln user.bbs hard
    mkdir folder
    for log in user.bbs hard folder 'Q:\log.txt' '\\server\share\user.bbs'; do
      nightly "$log"
      [ "$status" -eq 1 ] || fail "log $log: exit status $status: $(said)"
    done
    cmp user.bbs "$src/examples/user.bbs" || fail "a log argument: user.bbs was changed"
    [ ! -e userlist.log ] || fail "a refused log: userlist.log was written"
    rm hard
    rmdir folder ;;
  nightly_root)
    # A board at a drive's root, and logs at a root or in a drive's current
    # folder, are where Windows puts those names: with a drive letter made
    # for the board, all in the board's folder.
    ln -sfn "$(pwd)" "$WINEPREFIX/dosdevices/r:"
    trap 'rm -f "$WINEPREFIX/dosdevices/r:"; rm -rf "$dir"' EXIT
    board='R:\'
    for log in '' 'R:\root.log' 'R:drive.log'; do
      rm -f userlist.txt
      set -- $log
      nightly "$@"
      [ "$status" -eq 0 ] || fail "log ${log:-by default}: exit status $status: $(said)"
      cmp userlist.txt "$src/examples/userlist.txt" || fail "log ${log:-by default}: no list"
      file=${log#R:}
      file=${file#\\}
      tr -d '\r' < "${file:-userlist.log}" | grep -q 'userlist: status 0: the list is complete' ||
        fail "log ${log:-by default}: not in ${file:-userlist.log}: $(said)"
    done ;;
  nightly_ended)
    # The job ended from outside, as the Task Scheduler or taskkill ends it:
    # the tool it started ends with it (its job object closes), and does not
    # run on beside the next night's. The stand-in for the tool counts in
    # "alive" while it runs.
    tool=$build/tests/lists_now.exe
    [ -f "$tool" ] || fail "no $tool"
    (cd / && LISTS_NOW_HANGS=1 USERLIST=$(windows_path "$tool") exec "$WINE" "$job" "$board") \
      > "$dir/out" 2> "$dir/stderr" &
    job_pid=$!
    n=0
    until [ -s alive ]; do
      n=$((n + 1))
      [ $n -lt 300 ] || fail "the tool never started: $(said)"
      sleep 0.1
    done
    kill -KILL $job_pid
    wait $job_pid 2>/dev/null || true
    sleep 2
    before=$(cat alive)
    sleep 1
    [ "$(cat alive)" = "$before" ] || fail "the tool runs on after its job was ended" ;;
  nightly_shared_log)
    # Two boards whose nights share one log, run at once again and again:
    # every night's line is in it, none cut into another.
    mkdir "$dir/a" "$dir/b"
    cp user.bbs "$dir/a/"
    cp user.bbs "$dir/b/"
    log=$(windows_path "$dir/shared.log")
    for round in 1 2 3 4 5 6 7 8; do
      for b in a b; do
        (cd / && USERLIST=$(windows_path "$exe") exec "$WINE" "$job" "$(windows_path "$dir/$b")" \
          "$log") > "$dir/out.$b" 2>&1 &
      done
      wait
    done
    lines=$(tr -d '\r' < "$dir/shared.log" |
      grep -c '^20[0-9-]* [0-9:]* userlist: status 0: the list is complete, with 8 users$' || true)
    [ "$lines" -eq 16 ] || fail "$lines lines of 16 in the shared log: $(cat "$dir/shared.log")" ;;
  nightly_lock_link)
    # A link planted for the lock, which Wine shows as the folder it leads
    # to: refused, and nothing in that folder is touched.
    mkdir "$dir/victim"
    echo 'not the job'"'"'s' > "$dir/victim/keep"
    ln -s "$dir/victim" userlist.lock
    good_list userlist.txt
    nightly
    [ "$status" -eq 1 ] || fail "exit status $status: $(said)"
    [ -f "$dir/victim/keep" ] || fail "the folder the link leads to was emptied"
    cmp userlist.txt "$src/examples/userlist.txt" || fail "the list was changed"
    rm userlist.lock ;;
  nightly_dot)
    # A folder whose name ends in a dot, beside one of the name without it,
    # which Windows would read instead: refused, and neither is touched.
    mkdir "$dir/board."
    cp "$src/examples/user.bbs" "$dir/board./"
    good_list userlist.txt
    cp userlist.txt "$dir/before"
    board="\\\\?\\$(windows_path "$dir/board.")"
    nightly
    [ "$status" -eq 1 ] || fail "exit status $status: $(said)"
    cmp -s userlist.txt "$dir/before" || fail "the other board's list was changed"
    [ ! -e userlist.log ] && [ ! -e userlist.txt.saved ] || fail "the other board got files"
    [ -z "$(ls -A "$dir/board." | grep -v '^user.bbs$')" ] ||
      fail "files in board.: $(ls -A "$dir/board.")" ;;
  nightly_quoted)
    # A saved list whose text would run a command, were any of it parsed:
    # it is no list, and nothing runs.
    printf '"=="" evil & rem "\r\n' > userlist.txt.saved
    printf '@echo off\r\necho ran > "%s"\r\n' "$(windows_path "$dir/ran")" > evil.bat
    good_list userlist.txt
    nightly
    [ "$status" -eq 1 ] || fail "exit status $status: $(said)"
    [ ! -e "$dir/ran" ] || fail "the saved list's text ran a command"
    last_log | grep -q 'userlist.txt.saved is no list' || fail "log: $(said)" ;;
  nightly_saved)
    # A saved list that is no list, such as a hard link of user.bbs: refused.
    ln user.bbs userlist.txt.saved
    good_list userlist.txt
    nightly
    [ "$status" -eq 1 ] || fail "exit status $status: $(said)"
    cmp user.bbs "$src/examples/user.bbs" || fail "user.bbs was changed"
    cmp userlist.txt "$src/examples/userlist.txt" || fail "the list was changed"
    last_log | grep -q 'userlist.txt.saved is no list' || fail "log: $(said)" ;;
  nightly_first)
    rm user.bbs
    printf '%35sUser List:\r\n\r\n' '' > userlist.txt
    nightly
    [ "$status" -eq 69 ] || fail "exit status $status: $(said)"
    [ ! -e userlist.txt.saved ] || fail "the heading was saved as a good list"
    last_log | grep -q '; there is no earlier good list; userlist.txt holds what this run wrote$' ||
      fail "log: $(said)" ;;
  nightly_full_disk)
    # A full board disk: the list cannot be written (255), the saved list
    # itself is put back, and the tool's reason is kept for the log, or for
    # standard error where the log cannot be written either.
    [ "$(id -u)" -eq 0 ] || { echo "wine $what: skipped: a small disk needs root"; exit 77; }
    cd "$dir"
    mount -t tmpfs -o size=8m tmpfs board || { echo "wine $what: skipped: no tmpfs"; exit 77; }
    trap 'cd /; umount -l "$dir/board"; rm -rf "$dir"' EXIT
    cd board
    # 20,000 users, whose list is larger than the room that the old one
    # leaves.
    i=0
    while [ $i -lt 2500 ]; do cat "$src/examples/user.bbs"; i=$((i + 1)); done > user.bbs
    awk 'BEGIN { printf "%35sUser List:\r\n\r\n", ""
                 for (i = 0; i < 2000; i++) printf "User %d.....555-%04d\r\n", i, i }' \
      > userlist.txt
    cp userlist.txt "$dir/before"
    cp userlist.txt userlist.txt.saved
    dd if=/dev/zero of=filler bs=4k 2>/dev/null || true
    nightly
    [ "$status" -eq 255 ] || fail "exit status $status: $(said)"
    cmp userlist.txt "$dir/before" || fail "the last good list is not back"
    cat userlist.log "$dir/stderr" 2>/dev/null | tr -d '\r' > "$dir/told"
    grep -q '^userlist: userlist.txt: ' "$dir/told" || fail "the tool's reason is lost: $(said)"
    grep -q 'status 255: .*: the saved copy itself was put back' "$dir/told" ||
      fail "the note: $(said)" ;;
  *) fail "no such test" ;;
  esac
  [ -z "$(ls -A | grep '^\.userlist-nightly\.')" ] || fail "a file of the job's is left: $(ls -A)"
  ;;
*)
  fail "no such test" ;;
esac
echo "wine $what: passed"
