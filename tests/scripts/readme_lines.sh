# shellcheck shell=sh
# SPDX-License-Identifier: MIT
# readme_lines.sh, sourced by the README checks: said TEXT prints the
# README's indented line that starts with TEXT, unindented, or fails. The
# caller sets readme to the README's path and defines fail.
# shellcheck disable=SC2154 # readme is the caller's
said() {
  line=$(awk -v p="$1" '/^    / {
      l = $0; sub(/^ +/, "", l); if (index(l, p) == 1) { print l; exit } }' "$readme")
  [ -n "$line" ] || fail "the README has no command starting with: $1"
  printf '%s\n' "$line"
}
