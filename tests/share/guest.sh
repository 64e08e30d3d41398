#!/bin/sh
# SPDX-License-Identifier: MIT
# guest.sh: the share test inside the guest, run by its first process from
# the folder that the host shares as /host. The guest is three machines: the
# file server (this namespace), "node", where the tool runs, and "board",
# another node of the board, each a network namespace with its own host name
# and its own NFS lock daemons. /host/params names the protocol (nfs3,
# nfs4.2 or smb3); /host/cases has one case a line:
#   NAME WHO KIND SECONDS [START LENGTH]
# WHO (board or server) holds user.bbs with hold_lock KIND for SECONDS while
# the tool runs on node; board_later keeps it open and takes the hold once
# the tool has opened it, on a disk that reads slowly, while the tool's third
# read of user.bbs is held back 6 s (strace); board_writes writes LENGTH
# zero bytes at byte 0 and at START while that read is held back, on a
# mount where the tool's node caches attributes for a minute (actimeo=60);
# WHO "none" makes KIND one of plain, hard_link, symlink (userlist.txt is
# another name of user.bbs) or bad_block (the server cannot read the third
# 4 KiB block of user.bbs). What each run gave goes to /host/results/NAME.*.
set -u
. /host/params
say() { echo "guest: $*"; }

# NFS lock daemons each have their own state and rpcbind, as on a machine.
start_rpc() {
  mkdir -p /run/rpcbind /var/lib/nfs/sm /var/lib/nfs/sm.bak
  rpcbind -w && rpc.statd --no-notify
}

# The server may still be starting: a refused mount is tried again.
mount_share() { # SERVER NAME [MOUNTPOINT OPTION]
  at=/${3:-$2} extra=${4:+,$4}
  mkdir -p "$at"
  for i in $(seq 30); do
    case $PROTO in
    nfs*) mount -t nfs -o "vers=${PROTO#nfs}$extra" "$1:/srv/$2" "$at" ;;
    smb3) mount -t cifs -o "vers=3.1.1,username=root,password=node$extra" "//$1/$2" "$at" ;;
    esac && return
    sleep 1
  done
  return 1
}

# guest.sh node NAME SERVER: sets up a node inside its namespaces, then
# stays, so that nsenter can run commands there.
if [ "${1:-}" = node ]; then
  hostname "$2"
  mount -t tmpfs tmpfs /run
  mount -t tmpfs tmpfs /var/lib/nfs
  if [ "$PROTO" = nfs3 ]; then start_rpc || exit 1; fi
  # The slow share through an address of its own: a connection of its own,
  # which its slow reads do not hold up.
  mount_share "$3" share && mount_share "$3" bad && mount_share "${3%.1}.3" slow &&
    mount_share "$3" share cached actimeo=60 || exit 1
  echo up >"/tmp/$2.up"
  exec sleep 100000
fi

results=/host/results
mkdir -p "$results"
for m in loop dm_mod veth nfsd nfs nfsv3 nfsv4 cifs; do modprobe "$m" || say "no module $m"; done
hostname server
ip link set lo up

# The server's folders: one a case, made before any client looks.
mkdir -p /srv/share
while read -r name who kind seconds rest; do
  mkdir "/srv/share/$name"
  cp /host/user.bbs "/srv/share/$name/user.bbs"
  case $kind in
  hard_link) ln "/srv/share/$name/user.bbs" "/srv/share/$name/userlist.txt" ;;
  symlink) ln -s user.bbs "/srv/share/$name/userlist.txt" ;;
  esac
done </host/cases

# disk NAME KIND CASE...: a small file system on a device-mapper device of
# KIND, with CASE/user.bbs on it for each CASE, mounted at /srv/NAME. KIND
# "error": the block under byte 8192 of the first CASE's user.bbs fails
# every read, as a bad disk's would; "delay": every read of the disk waits
# a second, so that reading user.bbs takes seconds.
disk() {
  truncate -s 64M "/srv/$1.img"
  loop=$(losetup -f --show "/srv/$1.img")
  mkfs.ext4 -q -b 4096 "$loop"
  mkdir -p "/srv/$1"
  mount "$loop" "/srv/$1"
  for c in $(echo "$@" | cut -d ' ' -f 3-); do
    mkdir "/srv/$1/$c"
    cp /host/user.bbs "/srv/$1/$c/user.bbs"
  done
  umount "/srv/$1"
  size=$(blockdev --getsz "$loop")
  case $2 in
  error)
    at=$(($(debugfs -R "bmap /$3/user.bbs 2" "$loop" 2>/dev/null) * 8))
    printf '%s\n' "0 $at linear $loop 0" "$at 8 error" \
      "$((at + 8)) $((size - at - 8)) linear $loop $((at + 8))"
    ;;
  delay) echo "0 $size delay $loop 0 1000 $loop 0 0" ;;
  esac | dmsetup create --noudevsync "$1"
  dmsetup mknodes "$1"
  mount "/dev/mapper/$1" "/srv/$1"
}
disk bad error bad_block
disk slow delay board_during_read board_during_read_released

# One link a node: the server is 10.77.1.1 to board and 10.77.2.1 to node,
# and .3 for the slow share.
n=1
for m in board node; do
  ip netns add "$m"
  ip link add "to_$m" type veth peer name eth0 netns "$m"
  ip addr add "10.77.$n.1/24" dev "to_$m"
  ip addr add "10.77.$n.3/24" dev "to_$m"
  ip link set "to_$m" up
  ip netns exec "$m" ip addr add "10.77.$n.2/24" dev eth0
  ip netns exec "$m" ip link set eth0 up
  ip netns exec "$m" ip link set lo up
  n=$((n + 1))
done

case $PROTO in
nfs*)
  mount -t nfsd nfsd /proc/fs/nfsd
  # The grace period after a start would hold every lock call for 90 s.
  echo 10 >/proc/fs/nfsd/nfsv4gracetime
  echo 10 >/proc/fs/nfsd/nfsv4leasetime
  echo 10 >/proc/sys/fs/nfs/nlm_grace_period
  start_rpc
  exportfs -o rw,no_root_squash,no_subtree_check,fsid=1 '*:/srv/share'
  exportfs -o rw,no_root_squash,no_subtree_check,fsid=2 '*:/srv/bad'
  exportfs -o rw,no_root_squash,no_subtree_check,fsid=3 '*:/srv/slow'
  rpc.nfsd 8
  rpc.mountd
  ;;
smb3)
  mkdir -p /run/samba /var/lib/samba/private /var/log/samba
  cat >/etc/samba/smb.conf <<'CONF'
[global]
  server min protocol = SMB3_11
  disable netbios = yes
  smb ports = 445
  load printers = no
  log file = /host/results/samba.log
[share]
  path = /srv/share
  read only = no
[bad]
  path = /srv/bad
  read only = no
[slow]
  path = /srv/slow
  read only = no
CONF
  # A throwaway password in a throwaway guest.
  printf 'node\nnode\n' | smbpasswd -s -a root >/dev/null
  smbd -D || say "smbd did not start"
  ;;
esac
say "server up"

n=1
for m in board node; do
  ip netns exec "$m" unshare -u -m --propagation private sh /host/guest.sh node "$m" "10.77.$n.1" &
  eval "pid_$m=$!"
  n=$((n + 1))
done
for i in $(seq 120); do
  [ -f /tmp/board.up ] && [ -f /tmp/node.up ] && break
  sleep 1
done
[ -f /tmp/board.up ] && [ -f /tmp/node.up ] || { say "the nodes could not mount"; exit 1; }
say "nodes up"
on() { # MACHINE COMMAND...: runs COMMAND on a node
  m=$1
  shift
  eval "nsenter -t \$pid_$m -n -m -u -- \"\$@\""
}

# Each node takes and lets go of a lock first: lock calls wait out the
# server's grace period, and no case should.
on board /host/hold_lock write /share/plain/user.bbs 0 >/dev/null &&
  on node /host/hold_lock write /share/plain/user.bbs 0 >/dev/null ||
  say "a node could not lock"
say "locks work"

# until_said WORD: waits until the holder says WORD, or ends.
until_said() {
  for i in $(seq 600); do
    grep -q "$1" "/tmp/$name.hold" 2>/dev/null && break
    kill -0 "$holder" 2>/dev/null || break
    sleep 0.05
  done
}

# hold MACHINE WORD INPUT ARG...: starts hold_lock ARG... on MACHINE with
# standard input from INPUT, and returns once it says WORD.
hold() {
  m=$1 word=$2 input=$3
  shift 3
  case $m in
  board) on board /host/hold_lock "$@" ;;
  server) /host/hold_lock "$@" ;;
  esac <>"$input" >"/tmp/$name.hold" 2>&1 &
  holder=$!
  until_said "$word"
  cp "/tmp/$name.hold" "$results/$name.hold"
}

run_case() { # NAME WHO KIND SECONDS [START LENGTH]
  name=$1 who=$2 kind=$3 seconds=$4
  shift 4
  dir=share
  [ "$kind" = bad_block ] && dir=bad
  [ "$who" = board_later ] && dir=slow
  [ "$who" = board_writes ] && dir=cached
  holder=
  # A copy of its own, so that this case's run can be found among the others;
  # made before any hold, so that the hold's time is the tool's.
  cp /host/userlist "/tmp/userlist-$name"
  case $who in
  board) hold board locked /dev/null "$kind" "/share/$name/user.bbs" "$seconds" "$@" ;;
  server) hold server locked /dev/null "$kind" "/srv/share/$name/user.bbs" "$seconds" "$@" ;;
  board_later)
    # The board keeps user.bbs open, and locks the record once the tool has
    # opened it too, while it reads.
    mkfifo "/tmp/$name.go"
    hold board open "/tmp/$name.go" -w "$kind" "/slow/$name/user.bbs" "$seconds" "$@"
    ;;
  esac
  began=$(date +%s%N)
  since() { echo $((($(date +%s%N) - began) / 1000000)); }
  # The tool's third read of user.bbs held back 6 s, so that the board's write
  # or lock lands while it reads, however late the start is seen under load.
  held_back=
  case $who in board_writes | board_later)
    held_back="strace -o /dev/null -P /$dir/$name/user.bbs \
    -e trace=pread64 -e inject=pread64:delay_enter=6000000:when=3" ;;
  esac
  on node sh -c "cd /$dir/$name && exec $held_back /tmp/userlist-$name" >"$results/$name.out" \
    2>"$results/$name.err" &
  tool=$!
  if [ "$who" = board_later ] || [ "$who" = board_writes ]; then
    for i in $(seq 600); do
      pid=$(pgrep -f "^/tmp/userlist-$name\$")
      [ -n "$pid" ] && ls -l "/proc/$pid/fd" 2>/dev/null | grep -q "$name/user.bbs\$" && break
      sleep 0.05
    done
    echo "the tool opened user.bbs after $(since) ms" >"$results/$name.times"
  fi
  if [ "$who" = board_writes ]; then
    # Past the tool's first look and its first reads, within the hold-back.
    sleep 0.5
    for at in 0 "$1"; do
      on board dd if=/dev/zero of="/share/$name/user.bbs" bs="$2" count=1 seek="$((at / $2))" \
        conv=notrunc,fsync status=none
    done
    echo "the board wrote after $(since) ms" >>"$results/$name.times"
  fi
  if [ "$who" = board_later ]; then
    echo >"/tmp/$name.go"
    until_said locked
    echo "the board locked it after $(since) ms" >>"$results/$name.times"
    cp "/tmp/$name.hold" "$results/$name.hold"
  fi
  wait $tool
  echo $? >"$results/$name.status"
  since >"$results/$name.ms"
  on node cat "/$dir/$name/userlist.txt" >"$results/$name.list" 2>/dev/null
  [ "$dir" = cached ] && dir=share
  cmp -s "/srv/$dir/$name/user.bbs" /host/user.bbs && echo same >"$results/$name.user"
  [ -n "$holder" ] && wait "$holder"
}

cases=
while read -r line; do
  run_case $line &
  cases="$cases $!"
done </host/cases
wait $cases
say "cases done"
