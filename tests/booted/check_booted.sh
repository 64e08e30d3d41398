#!/bin/sh
# SPDX-License-Identifier: MIT
# check_booted.sh SUITE PACKAGE_DIR: boots a Debian guest of the release
# SUITE (bookworm, trixie) with systemd, the package that PACKAGE_DIR holds
# installed, and lets trial.sh take a sysop's path through the README there
# (see it). Passes when every check of the trial does. The guest's base
# system is made from Debian's packages on first use and kept in
# USERLIST_VM_CACHE (default ~/.cache/userlist). Exits 77, saying why, where
# no guest can be had.
set -u
here=$(cd "$(dirname "$0")" && pwd)
suite=$1
deb=$(ls "$2"/userlist_*_amd64.deb 2>/dev/null | head -n 1)

skip() { echo "check_booted.sh: $*; skipped" >&2; exit 77; }
fail() { echo "check_booted.sh: $suite: $*" >&2; exit 1; }
[ "$(uname -m)" = x86_64 ] || skip "the guest is x86-64, and this machine is not"
[ "$(id -u)" -eq 0 ] || skip "debootstrap needs root"
for tool in debootstrap qemu-system-x86_64 mkfs.ext4 debugfs; do
  command -v $tool >/dev/null || skip "$tool is missing (setup.sh release installs it)"
done
[ -n "$deb" ] || fail "no package in $2"

key=$({ cat "$0"; echo "$suite"; } | sha256sum | cut -c1-12)
cache=${USERLIST_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/userlist}
base=$cache/booted-$suite-$key.tar
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$cache"
if [ ! -f "$base" ]; then
  # Made for an older form of this script: of no more use.
  rm -f "$cache"/booted-"$suite"-*.tar
  # The machine's own mirror of Debian, as apt has it; else debootstrap's own.
  mirror=$(sed -n 's|^URIs: *\([^ ]*/debian\)/*$|\1|p; s|^deb  *\(http[^ ]*/debian\)/* .*|\1|p' \
    /etc/apt/sources.list /etc/apt/sources.list.d/* 2>/dev/null | head -n 1)
  packages=systemd,systemd-sysv,linux-image-amd64,udev,dbus,libpam-systemd,procps,util-linux
  packages=$packages,cron,exim4-daemon-light,bsd-mailx,logrotate,nfs-kernel-server
  debootstrap --variant=minbase --include="$packages" "$suite" "$work/base" \
    ${mirror:+"$mirror"} >"$work/debootstrap.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap.log" >&2; skip "debootstrap of $suite failed"; }
  rm -f "$work"/base/var/cache/apt/archives/*.deb
  tar -C "$work/base" -cf "$base.new" . && mv "$base.new" "$base" || fail "cannot keep $base"
  rm -rf "$work/base"
fi

root=$work/root
mkdir "$root"
tar -C "$root" -xf "$base" || fail "cannot unpack $base"
cp "$deb" "$root/tmp/userlist.deb"
chroot "$root" dpkg -i /tmp/userlist.deb >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log" >&2; fail "the package does not install"; }
rm "$root/tmp/userlist.deb"
cp "$here/trial.sh" "$root/root/trial.sh"
chmod 755 "$root/root/trial.sh"
cat >"$root/etc/systemd/system/trial.service" <<'UNIT'
[Unit]
Description=A sysop's trial
After=multi-user.target cron.service exim4.service
[Service]
Type=oneshot
ExecStart=/root/trial.sh
TimeoutStartSec=30min
[Install]
WantedBy=multi-user.target
UNIT
ln -s /etc/systemd/system/trial.service \
  "$root/etc/systemd/system/multi-user.target.wants/trial.service"
echo guest >"$root/etc/hostname"
echo '/dev/vda / ext4 rw 0 1' >"$root/etc/fstab"
kernel=$(ls "$root"/boot/vmlinuz-* | head -n 1)
initrd=$(ls "$root"/boot/initrd.img-* | head -n 1)
cp "$kernel" "$work/vmlinuz"
cp "$initrd" "$work/initrd.img"
mkfs.ext4 -q -d "$root" "$work/disk.img" 4G || fail "cannot make the guest's disk"
rm -rf "$root"

# Under emulation, which every machine has; the trial takes about four
# minutes there.
timeout 1500 qemu-system-x86_64 -accel tcg,thread=multi -cpu max -m 2048 -smp 2 \
  -nographic -no-reboot -nic none -kernel "$work/vmlinuz" -initrd "$work/initrd.img" \
  -append "root=/dev/vda rw console=ttyS0" \
  -drive file="$work/disk.img",format=raw,if=virtio >"$work/console.log" 2>&1 ||
  { tail -n 30 "$work/console.log" >&2; fail "the guest did not power off by itself"; }
debugfs -R 'cat /root/trial.log' "$work/disk.img" >"$work/trial.log" 2>/dev/null
cat "$work/trial.log"
grep -q '^== done$' "$work/trial.log" || fail "the trial did not finish"
! grep -q '^FAIL:' "$work/trial.log" || fail "$(grep '^FAIL:' "$work/trial.log")"
echo "check_booted.sh: $suite: every check passed"
