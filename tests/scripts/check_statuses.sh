#!/bin/sh
# SPDX-License-Identifier: MIT
# check_statuses.sh SOURCE_DIR: the manual's EXIT STATUS is the one full
# statement of the statuses: it lists every status the tool has
# (src/list_run.h) and no other but the nightly job's own
# (nightly/job_run.h; 143 is a stop, 128 + SIGTERM).
set -eu
src=$1
fail() { echo "check_statuses: $*"; exit 1; }

constants() { sed -n 's/^inline constexpr int exit_[a-z_]* = \([0-9]*\);.*/\1/p' "$1" | sort -n |
  tr '\n' ' '; }
tool=$(constants "$src/src/list_run.h")
job=$(constants "$src/nightly/job_run.h")
[ -n "$job" ] || fail "no exit_ statuses in nightly/job_run.h"
[ -n "$tool" ] || fail "no exit_ statuses in src/list_run.h"
# The .B N lines of the entries (.TP) of the EXIT STATUS section.
manual=$(awk '/^\.SH / { on = ($0 == ".SH EXIT STATUS") } on && prev == ".TP" && /^\.B [0-9]+$/ {
  print $2 } { prev = $0 }' "$src/man/userlist.1.in" | sort -n | tr '\n' ' ')
[ -n "$manual" ] || fail "no statuses in the manual's EXIT STATUS"
for n in $tool; do
  case " $manual " in *" $n "*) ;; *) fail "the tool's status $n is not in the manual" ;; esac
done
for n in $job; do
  case " $manual " in *" $n "*) ;; *) fail "the job's status $n is not in the manual" ;; esac
done
for n in $manual; do
  case " $tool $job 143 " in *" $n "*) continue ;; esac
  fail "the manual's status $n is neither the tool's nor the nightly job's"
done
echo "statuses: the manual's are the tool's (${tool% }) and the job's"
