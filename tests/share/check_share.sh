#!/bin/sh
# SPDX-License-Identifier: MIT
# check_share.sh PROTO USERLIST HOLD_LOCK MAKE_USER_FILE: boots a guest (see
# make_image.sh and guest.sh) that serves a folder over PROTO (nfs3, nfs4.2
# or smb3) to two nodes, and checks what the tool does on one node while the
# other, or the server itself, holds user.bbs. Exits 77, saying why, where no
# guest can be had.
set -u
here=$(cd "$(dirname "$0")" && pwd)
proto=$1 tool=$2 hold_lock=$3 make_user_file=$4

command -v qemu-system-x86_64 >/dev/null || {
  echo "check_share.sh: qemu-system-x86_64 is missing (setup.sh installs it); skipped" >&2
  exit 77
}
image=$(sh "$here/make_image.sh") || exit $?

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
count=2000
"$make_user_file" "$work/user.bbs" $count || exit 1
len=$(($(wc -c <"$work/user.bbs") / count))
cp "$here/guest.sh" "$work/"
cp "$tool" "$work/userlist"
cp "$hold_lock" "$work/hold_lock"
echo "PROTO=$proto" >"$work/params"
# The list that the tool makes of the same file on a local disk.
mkdir "$work/local"
cp "$work/user.bbs" "$work/local/"
(cd "$work/local" && "$tool" >/dev/null) || exit 1

# NAME WHO KIND SECONDS [START LENGTH] | what the tool does on nfs3 nfs4.2 smb3:
# lists (the whole list at the first attempt), waits (while held: 69; once
# let go: "Waiting for file access...", then the whole list), changed (74:
# the hold came while it read), gives_up (74 after waiting for a read),
# locked (74 after waiting for a lock seen once it had read),
# alias (73, user.bbs untouched), bad (74 after the records before the bad
# block); - where the case is not run. Each "# README:" line heads the
# cases that one row of the table in README.md ("Boards with several
# nodes") sums up; readme_table.sh, a test of its own, checks that row.
last=$(((count - 1) * len))
cat >"$work/table" <<TABLE
plain none plain 0 | lists lists lists
hard_link none hard_link 0 | alias alias alias
symlink none symlink 0 | alias alias alias
bad_block none bad_block 0 | bad bad bad
# README: node: exclusive \`flock\` or \`fcntl\` write lock
board_flock_ex board flock-ex 90 | waits waits waits
board_write board write 90 | waits waits waits
board_write_record board write 90 $((3 * len)) $len | waits waits waits
board_ofd_write board ofd-write 90 | waits waits waits
board_released board write 12 | waits waits waits
# README: node: \`flock -x\` on a read-only descriptor
board_flock_ex_readonly board flock-ex-readonly 90 | waits lists waits
# README: node: a shared lock
board_flock_sh board flock-sh 90 | lists lists lists
board_read board read 90 | lists lists lists
board_ofd_read board ofd-read 90 | lists lists lists
# README: node: a record locked while the tool reads
board_during_read board_later write 90 $last $len | locked locked gives_up
board_during_read_released board_later write 16 $last $len | waits waits waits
# README: node: a write while the tool reads
board_writes_during_read board_writes records 0 $last $len | changed changed changed
# README: server itself: \`fcntl\` write lock
server_write server write 90 | waits waits lists
server_write_record server write 90 $((3 * len)) $len | waits waits lists
server_ofd_write server ofd-write 90 | waits waits lists
server_released server write 12 | waits waits lists
# README: server itself: exclusive \`flock\`
server_flock_ex server flock-ex 90 | lists lists lists
# README: server itself: a shared lock
server_flock_sh server flock-sh 90 | lists lists lists
server_read server read 90 | lists lists lists
server_ofd_read server ofd-read 90 | lists lists lists
TABLE
case $proto in nfs3) column=1 ;; nfs4.2) column=2 ;; *) column=3 ;; esac
want() { echo "${1#*| }" | cut -d ' ' -f $column; }
grep -v '^#' "$work/table" >"$work/runs"
while read -r line; do
  [ "$(want "$line")" = - ] || echo "${line% |*}"
done <"$work/runs" >"$work/cases"

timeout 900 qemu-system-x86_64 -accel tcg -m 1536 -smp 4 -nographic -no-reboot -nic none \
  -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
  -append "root=/dev/vda rw console=ttyS0 init=/sbin/share-init quiet panic=-1" \
  -drive "file=$image/disk.img,if=virtio,format=raw,snapshot=on" \
  -virtfs "local,path=$work,mount_tag=host,security_model=none" \
  </dev/null >"$work/console.log" 2>&1
sed -n '/^guest/p' "$work/guest.log"
grep -q '^guest: cases done' "$work/guest.log" || {
  echo "check_share.sh: the guest did not finish; its console and log:" >&2
  tail -n 30 "$work/console.log" "$work/guest.log" "$work"/results/*.log >&2
  exit 1
}

# What a run gave, in the words of the table.
r=$work/results
heading_lines=$(($(wc -l <"$work/local/userlist.txt") - count))
outcome() { # NAME
  status=$(cat "$r/$1.status") err=$(head -n 1 "$r/$1.err")
  whole=no
  waited=$(grep -l 'Waiting for file access' "$r/$1.out")
  cmp -s "$r/$1.list" "$work/local/userlist.txt" && whole=yes
  case $status/$whole in
  0/yes) if [ -n "$waited" ]; then echo waits; else echo lists; fi ;;
  69/*) [ "$err" = "userlist: user.bbs: Locked by another process" ] && echo waits ;;
  73/*) [ "$err" = "userlist: userlist.txt: Is user.bbs or leads to it; left alone" ] &&
    [ -f "$r/$1.user" ] && echo alias ;;
  74/*)
    [ "$err" = "userlist: user.bbs: Changed while it was read" ] && { echo changed; return; }
    [ -n "$waited" ] && [ "$err" = "userlist: user.bbs: Locked by another process" ] &&
      { echo locked; return; }
    denied=" (Permission denied)"
    [ -n "$waited" ] &&
      [ "$err" = "userlist: user.bbs: Part of it is locked by another process$denied" ] &&
      { echo gives_up; return; }
    # Records before the bad block, as many as the share still gives (a
    # client may lose a whole page of its cache around the bad bytes), and
    # none after it.
    lines=$(wc -l <"$r/$1.list")
    [ "$lines" -ge $heading_lines ] && [ "$lines" -le $((heading_lines + 8192 / len)) ] &&
      head -n "$lines" "$work/local/userlist.txt" | cmp -s - "$r/$1.list" &&
      [ "$err" = "userlist: user.bbs: Input/output error" ] && echo "bad"
    ;;
  esac
}
failed=0
while read -r name who kind seconds rest; do
  want=$(want "$rest")
  [ "$want" = - ] && continue
  got=$(outcome "$name")
  verdict=ok
  [ "$got" = "$want" ] || { verdict="FAILED, not $want"; failed=1; }
  printf '%-24s %-8s %s (%s ms, status %s, %s records) %s\n' "$name" "${got:-other}" "$verdict" \
    "$(cat "$r/$name.ms")" "$(cat "$r/$name.status")" \
    "$(($(wc -l <"$r/$name.list") - heading_lines))" "$(head -n 1 "$r/$name.err")"
  [ "$verdict" = ok ] || for f in hold times out; do
    [ -s "$r/$name.$f" ] && uniq -c "$r/$name.$f" | sed "s/^/  $name.$f: /" | head -n 5
  done
done <"$work/runs"
exit $failed
