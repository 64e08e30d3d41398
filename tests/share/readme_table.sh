#!/bin/sh
# SPDX-License-Identifier: MIT
# readme_table.sh README CHECK_SHARE: the table in README's "Boards with
# several nodes" says what check_share.sh's cases want on each share, row by
# row: waits where every case of the row waits (or gives up, or is locked,
# after waiting), 74 where each was changed, lists where each lists.
set -eu
readme=$1 check=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

sed -n '/^cat >"$work\/table" <<TABLE$/,/^TABLE$/p' "$check" | sed '1d;$d' | awk '
  function word(w) {
    if (w == "waits" || w == "locked" || w == "gives_up") return "waits"
    if (w == "changed") return "74"
    return w
  }
  function row() {
    if (label != "") printf "| %s | %s | %s | %s |\n", label, c[1], c[2], c[3]
  }
  /^# README: / { row(); label = substr($0, 11); gsub(/\\`/, "`", label); n = 0; next }
  label != "" {
    split(substr($0, index($0, "| ") + 2), w, " ")
    for (i = 1; i <= 3; i++) {
      if (n == 0) c[i] = word(w[i])
      else if (c[i] != word(w[i])) {
        printf "readme_table: the cases under \"%s\" differ on one share\n", label > "/dev/stderr"
        exit 1
      }
    }
    n++
  }
  END { row() }' >"$scratch/want"
[ -s "$scratch/want" ] || { echo "readme_table: no rows in $check"; exit 1; }
sed -n "/^| the board's hold on/,/^\$/p" "$readme" | sed '1,2d;/^$/d' >"$scratch/got"
diff -u "$scratch/want" "$scratch/got" || {
  echo "readme_table: README.md's table (+) is not what the share suite measures (-)"
  exit 1
}
echo "readme_table: $(wc -l <"$scratch/got") rows, each what the share suite measures"
