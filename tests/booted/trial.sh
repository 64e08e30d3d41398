#!/bin/sh
# SPDX-License-Identifier: MIT
# trial.sh: a sysop's path through the README on a booted Debian guest, run
# there by systemd at boot (check_booted.sh): boards under /srv, /home, /var
# and /var/lib, and one on NFS (the guest's own export, mounted), set up,
# run by hand, scheduled by the timer (which fires)
# and by cron (whose mail comes), a failed night seen in the journal, the
# log rotated, and everything removed; then what is left is listed. Each
# check prints "ok:" or "FAIL:"; the guest then powers off.
exec > /root/trial.log 2>&1
set -u
touch /root/trial-start
sleep 1
step() { echo "== $*"; }
check() { if eval "$1"; then echo "ok: $2"; else echo "FAIL: $2"; fi; }
systemctl --version | head -1

boards="/srv/board /home/board /var/board /var/lib/board /srv/nfs/board"

step "an NFS share"
mkdir -p /export /srv/nfs
printf '/export 127.0.0.1(rw,sync,no_subtree_check,no_root_squash)\n' > /etc/exports
systemctl restart nfs-server
mount -t nfs4 127.0.0.1:/export /srv/nfs
check '[ $? -eq 0 ]' "the guest's export is mounted on /srv/nfs"
findmnt /srv/nfs

step "set up"
groupadd --system board
useradd --system -g board -d /srv/board -s /usr/sbin/nologin bbs
for b in $boards; do
  install -d -o bbs -g board -m 2775 $b
  install -o bbs -g board -m 0660 /usr/share/doc/userlist/examples/user.bbs $b/user.bbs
  runuser -u bbs -- /usr/bin/userlist-nightly $b
  check '[ $? -eq 0 ]' "$b: by hand, status 0"
  tail -n 1 $b/userlist.log
done

step "systemd"
for b in $boards; do
  i=$(systemd-escape -p $b)
  d=/etc/systemd/system/userlist@$i.service.d
  mkdir -p "$d" && printf '[Service]\nUser=bbs\n' > "$d/override.conf"
  systemctl daemon-reload
  systemctl enable --now userlist@$i.timer
  systemctl start userlist@$i.service
  check '[ $? -eq 0 ]' "$b: systemctl start"
  systemctl status userlist@$i.service --no-pager | head -5
  tail -n 1 $b/userlist.log
  check 'tail -n 1 $b/userlist.log | grep -q "status 0: the list is complete, with 8 users"' \
    "$b: the unit's night is complete"
  systemd-analyze security userlist@$i.service --no-pager | tail -n 1
  systemd-analyze security --threshold=20 userlist@$i.service --no-pager > /dev/null
  check '[ $? -eq 0 ]' "$b: the unit's exposure is 2.0 or less"
  systemctl list-timers userlist@$i.timer --no-pager | head -2
done

step "a failed night"
chmod 0 /srv/board/user.bbs
systemctl start userlist@srv-board.service
check '[ $? -ne 0 ]' "a failed night fails the unit"
systemctl --failed --no-pager | grep userlist
journalctl -u userlist@srv-board.service -p warning --no-pager | tail -n 3
check 'journalctl -u userlist@srv-board.service -p warning --no-pager | grep -q "status 69"' \
  "the journal shows why"

step "the timer fires"
mkdir -p /etc/systemd/system/userlist@srv-board.timer.d
printf '[Timer]\nOnCalendar=\nOnCalendar=*:*:00\nAccuracySec=1s\n' \
  > /etc/systemd/system/userlist@srv-board.timer.d/often.conf
systemctl daemon-reload
systemctl restart userlist@srv-board.timer
before=$(wc -l < /srv/board/userlist.log)
# The next whole minute, however slow the guest.
for n in $(seq 60); do
  sleep 5
  after=$(wc -l < /srv/board/userlist.log)
  [ "$after" -gt "$before" ] && break
done
check '[ "$after" -gt "$before" ]' "the timer ran the night ($before to $after lines)"
tail -n 1 /srv/board/userlist.log
rm -r /etc/systemd/system/userlist@srv-board.timer.d
systemctl daemon-reload
chmod 0660 /srv/board/user.bbs

step "cron and its mail"
chmod 0 /var/board/user.bbs
printf 'MAILTO=root\n* * * * * /usr/bin/userlist-nightly /var/board\n' | crontab -u bbs -
crontab -u bbs -l
for n in $(seq 60); do
  sleep 5
  cat /var/mail/* 2>/dev/null | grep -q "status 69" && break
done
# Debian's exim delivers root's mail to the mail user's box.
check 'cat /var/mail/* | grep -q "status 69"' "cron's mail of the failed night reached root"
cat /var/mail/* | grep -m 3 -E '^Subject|status 69'
rm -f /var/mail/*
crontab -u bbs -r
chmod 0660 /var/board/user.bbs

step "logrotate"
cp /usr/share/doc/userlist/examples/userlist.logrotate /etc/logrotate.d/userlist
printf 'one more line\n' >> /srv/board/userlist.log
cat /etc/logrotate.d/userlist
logrotate -f /etc/logrotate.d/userlist
check '[ $? -eq 0 ]' "logrotate ran"
ls -l /srv/board
runuser -u bbs -- /usr/bin/userlist-nightly /srv/board
check '[ $? -eq 0 ] && tail -n 1 /srv/board/userlist.log | grep -q "status 0"' \
  "a night after the rotation"

step "remove"
for b in $boards; do
  i=$(systemd-escape -p $b)
  systemctl disable --now userlist@$i.timer
  rm -r /etc/systemd/system/userlist@$i.service.d
  systemctl daemon-reload
  rm -f /var/lib/systemd/timers/stamp-userlist@$i.timer
  systemctl reset-failed userlist@$i.service 2>/dev/null
done
rm -f /var/mail/bbs
rm -f /etc/logrotate.d/userlist
for b in $boards; do
  sed -i "\\#$b/userlist.log#d" /var/lib/logrotate/status
done
apt-get purge -y userlist > /dev/null
check '[ $? -eq 0 ]' "apt-get purge userlist"
for b in $boards; do
  (cd $b && rm -rf userlist.txt.?* userlist.log* userlist.lock .userlist-nightly.*)
  ls -A $b
done
umount /srv/nfs
check '[ $? -eq 0 ]' "the share is let go"

step "left since the start (not /proc, /sys, /run, logs, the boards)"
find / -xdev -newer /root/trial-start \
  -not -path '/proc/*' -not -path '/sys/*' -not -path '/run/*' -not -path '/var/log/*' \
  -not -path '/root/*' -not -path '/tmp/*' -not -path '/var/tmp/*' -not -path '/dev/*' \
  -not -path '/var/cache/*' -not -path '/var/lib/apt/*' -not -path '/var/lib/dpkg/*' \
  2>/dev/null | sort
# Of the program, nothing but the boards' lists, which the README keeps.
left=$(find / -xdev \( -path /proc -o -path /sys -o -path /root -o -path /var/log \) -prune \
  -o -name '*userlist*' -print | grep -v '/board/userlist\.txt$')
check '[ -z "$left" ]' "nothing of userlist is left but the boards' lists"
echo "$left"
step "done"
sync
systemctl poweroff
