#!/bin/sh
# SPDX-License-Identifier: MIT
# make_image.sh: prints the folder that holds a Debian guest for the network
# share tests (vmlinuz, initrd.img, disk.img), and makes it the first time,
# from Debian's packages, of this machine's own release (USERLIST_VM_SUITE
# names another, as new, for this build's binaries to run there). The
# folder is kept in USERLIST_VM_CACHE (default ~/.cache/userlist) under a
# name that changes with this script. Exits 77, saying why, where no guest
# can be made.
set -eu

suite=${USERLIST_VM_SUITE:-$(. /etc/os-release && echo "${VERSION_CODENAME:-}")}
key=$({ cat "$0"; echo "$suite"; } | sha256sum | cut -c1-12)
cache=${USERLIST_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/userlist}
dir=$cache/share-vm-$suite-$key

skip() {
  echo "make_image.sh: $*; no guest, so the share tests are skipped" >&2
  exit 77
}

[ -f "$dir/disk.img" ] && { echo "$dir"; exit 0; }
[ -n "$suite" ] || skip "/etc/os-release names no Debian release"
command -v debootstrap >/dev/null || skip "debootstrap is missing (setup.sh installs it)"
command -v mkfs.ext4 >/dev/null || skip "mkfs.ext4 is missing (setup.sh installs it)"
[ "$(id -u)" -eq 0 ] || skip "debootstrap needs root"

mkdir -p "$cache"
# The tests of one run ask at once: one makes the guest, the others wait.
exec 9>"$cache/share-vm.lock"
flock 9
[ -f "$dir/disk.img" ] && { echo "$dir"; exit 0; }

# The machine's own mirror of Debian, as apt has it; else debootstrap's own.
mirror=$(sed -n 's|^URIs: *\([^ ]*/debian\)/*$|\1|p; s|^deb  *\(http[^ ]*/debian\)/* .*|\1|p' \
  /etc/apt/sources.list /etc/apt/sources.list.d/* 2>/dev/null | head -n 1)

tmp=$(mktemp -d "$cache/making.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
# No quote inside the expansion: shells read one there differently.
echo "make_image.sh: making a $suite guest from ${mirror:-the mirror debootstrap picks} in $dir" >&2
packages=linux-image-amd64,initramfs-tools,kmod,udev,iproute2,util-linux,procps,e2fsprogs
packages=$packages,dmsetup,rpcbind,nfs-common,nfs-kernel-server,samba,cifs-utils,strace
debootstrap --variant=minbase --include="$packages" \
  "$suite" "$root" ${mirror:+"$mirror"} >"$tmp/debootstrap.log" 2>&1 ||
  { tail -n 20 "$tmp/debootstrap.log" >&2; skip "debootstrap failed"; }
rm -f "$root"/var/cache/apt/archives/*.deb

# The guest's first process: mounts what the test needs, runs the test's
# own script from the folder that the host shares, and powers off.
cat >"$root/sbin/share-init" <<'INIT'
#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sys /sys 2>/dev/null
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
modprobe 9pnet_virtio
mkdir -p /host
mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 host /host
sh /host/guest.sh >/host/guest.log 2>&1
echo "guest.sh ended with $?" >>/host/guest.log
sync
echo o >/proc/sysrq-trigger
sleep 60
INIT
chmod 755 "$root/sbin/share-init"

mkdir "$tmp/out"
cp "$root"/boot/vmlinuz-* "$tmp/out/vmlinuz"
cp "$root"/boot/initrd.img-* "$tmp/out/initrd.img"
truncate -s 3G "$tmp/out/disk.img"
mkfs.ext4 -q -F -L share-vm -d "$root" "$tmp/out/disk.img"
# Guests that an older form of this script made are of no more use.
rm -rf "$cache/share-vm-$suite-"*
mv "$tmp/out" "$dir"
echo "$dir"
