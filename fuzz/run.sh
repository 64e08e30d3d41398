#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# fuzz/run.sh BUILD_DIR [SECONDS] [JOBS]: fuzzes the listing for SECONDS
# (default 60) with JOBS processes (default 1), starting from user files made
# by make_user_file. Exits non-zero on any finding; the crashing input is left
# in the current directory as crash-*.
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-60}
jobs=${3:-1}
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT

# Seeds: no fault, user.bbs opens at once and does not shrink; then the file.
for struct_len in 0 1 5 9 12 13 255; do
  for count in 0 1 3; do
    seed="$corpus/seed-$struct_len-$count"
    "$build/testing/make_user_file" "$seed.bbs" "$count" "$struct_len"
    { printf '\0\0\0\377\377'; cat "$seed.bbs"; } > "$seed"
    rm "$seed.bbs"
  done
done

args=(-max_total_time="$seconds" -max_len=16384 -print_final_stats=1)
[ "$jobs" -gt 1 ] && args+=(-fork="$jobs")
"$build/fuzz/list_fuzz" "${args[@]}" "$corpus"
