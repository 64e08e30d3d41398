#!/bin/sh
# SPDX-License-Identifier: MIT
# on_filesystem.sh FS SCRATCH PROGRAM...: makes a file system of the kind FS
# (ext4, xfs, btrfs, tmpfs, ext4-128: ext4 with 128-byte inodes, whose times
# keep whole seconds, or overlay: an overlay whose lower layer is on tmpfs
# and whose upper layer is on ext4) under the new directory SCRATCH,
# runs each PROGRAM, a GoogleTest program (or the shard of it that
# GTEST_SHARD_INDEX picks), with TMPDIR on it, and takes it down again; it
# fails when a PROGRAM ran no test. Making one needs root, loop devices and
# the file system's mkfs; where it cannot be made, it says why and exits 77,
# which CTest counts as skipped.
set -eu
fs=$1
scratch=$2
shift 2

skip() { echo "on $fs: skipped: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "making a file system needs root"
case $fs in overlay) need="overlay tmpfs ext4" ;; ext4-128) need=ext4 ;; *) need=$fs ;; esac
for kind in $need; do
  grep -qw "$kind" /proc/filesystems || skip "this kernel has no $kind"
done

rm -rf "$scratch"
mkdir -p "$scratch/mnt"
mounts=
cleanup() {
  for m in $mounts; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# A file system of the kind $1 on a sparse image, mounted at $2; mkfs gets
# the options that follow.
loop() {
  kind=$1
  at=$2
  shift 2
  command -v "mkfs.$kind" >/dev/null || skip "no mkfs.$kind (./setup.sh installs it)"
  img=$scratch/$kind.img
  truncate -s 320M "$img"
  case $kind in
  ext4) mkfs.ext4 -q -F "$@" "$img" ;;
  xfs) mkfs.xfs -q -f "$img" ;;
  btrfs) mkfs.btrfs -q -f "$img" ;;
  esac >"$scratch/mkfs.log" 2>&1 || skip "mkfs.$kind failed: $(tail -n 1 "$scratch/mkfs.log")"
  mkdir -p "$at"
  mount -o loop "$img" "$at" 2>"$scratch/mount.log" ||
    skip "cannot mount $kind from a loop device: $(cat "$scratch/mount.log")"
  mounts="$at $mounts"
}

case $fs in
ext4 | xfs | btrfs) loop "$fs" "$scratch/mnt" ;;
ext4-128) loop ext4 "$scratch/mnt" -I 128 ;;
tmpfs)
  mount -t tmpfs -o size=64m tmpfs "$scratch/mnt" || skip "cannot mount tmpfs"
  mounts="$scratch/mnt" ;;
overlay)
  mkdir -p "$scratch/lower"
  mount -t tmpfs -o size=64m tmpfs "$scratch/lower" || skip "cannot mount tmpfs"
  mounts="$scratch/lower"
  loop ext4 "$scratch/upper"
  mkdir "$scratch/upper/data" "$scratch/upper/work"
  mount -t overlay overlay \
    -o "lowerdir=$scratch/lower,upperdir=$scratch/upper/data,workdir=$scratch/upper/work" \
    "$scratch/mnt" || skip "cannot mount an overlay"
  mounts="$scratch/mnt $mounts" ;;
*)
  echo "on_filesystem.sh: no such kind: $fs"; exit 2 ;;
esac
chmod 1777 "$scratch/mnt"
echo "on $fs: $(findmnt -n -o FSTYPE,SOURCE "$scratch/mnt" 2>/dev/null || echo mounted)"
# A program that runs no test fails; one whose every test skips here (a
# shard of GoogleTest's may hold only such a case) says so, and fails only
# if no program ran a test.
status=0 ran=
for program in "$@"; do
  TMPDIR=$scratch/mnt "$program" > "$scratch/out" 2>&1 || status=$?
  cat "$scratch/out"
  if grep -q '^\[  PASSED  \] [1-9]' "$scratch/out"; then
    ran=yes
  elif grep -q '^\[  SKIPPED \] [1-9]' "$scratch/out"; then
    echo "on $fs: every test of $program skipped here"
  else
    echo "on $fs: $program ran no test"
    status=1
  fi
done
[ -n "$ran" ] || { echo "on $fs: no program ran a test"; status=1; }
exit $status
