#!/bin/sh
# SPDX-License-Identifier: MIT
# sshfs_mount.sh BACKING MOUNTPOINT: shows the directory BACKING at
# MOUNTPOINT through sshfs, with no network and no daemon: sshfs in passive
# mode talks SFTP over two pipes to sftp-server, which serves BACKING. As
# over a real connection, each name of a file has a number of its own, a
# link count of 1 and times in whole seconds. Unmounting ends both. Needs
# root, /dev/fuse, sshfs and sftp-server; where one is missing it says so and
# exits 77. SSHFS_OPTIONS adds sshfs options (kernel_cache); SSHFS_USER serves
# as that user, as a server's account that may not write every folder.
set -eu
backing=$1
mnt=$2

skip() { echo "sshfs: skipped: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "mounting FUSE needs root"
[ -c /dev/fuse ] || skip "no /dev/fuse"
command -v sshfs >/dev/null || skip "no sshfs (./setup.sh fuse installs it)"
server=
for s in /usr/lib/openssh/sftp-server /usr/libexec/sftp-server /usr/lib/ssh/sftp-server; do
  [ -x "$s" ] && server=$s && break
done
[ -n "$server" ] || skip "no sftp-server (./setup.sh fuse installs openssh-sftp-server)"

pipes=$(mktemp -d)
mkfifo "$pipes/up" "$pipes/down"
# Detached, so that neither holds the caller's output open; sshfs's
# redirections open "up" first, which lets sftp-server open "down".
as=
if [ -n "${SSHFS_USER:-}" ]; then
  as="setpriv --reuid=$SSHFS_USER --regid=$(id -g "$SSHFS_USER") --clear-groups"
fi
setsid $as "$server" -e < "$pipes/up" > "$pipes/down" 2> "$pipes/server.log" &
setsid sshfs -f -o passive,dir_cache=no${SSHFS_OPTIONS:+,$SSHFS_OPTIONS} ":$backing" "$mnt" \
  > "$pipes/up" < "$pipes/down" 2> "$pipes/sshfs.log" &
i=0
until [ "$(stat -f -c %T "$mnt" 2>/dev/null)" = fuseblk ] ||
  findmnt -n -t fuse.sshfs "$mnt" >/dev/null 2>&1; do
  i=$((i + 1))
  if [ $i -ge 100 ]; then
    echo "sshfs: did not mount: $(cat "$pipes/sshfs.log" "$pipes/server.log")"
    rm -rf "$pipes"
    exit 1
  fi
  sleep 0.05
done
rm -rf "$pipes"
