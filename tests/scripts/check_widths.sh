#!/bin/sh
# SPDX-License-Identifier: MIT
# check_widths.sh SOURCE_DIR: every line of every file that git tracks is
# within the max_line_length that .editorconfig gives it (CR not counted).
# The sections' globs are of the forms used there: *, *.ext, *.{a,b} and
# dir/*; a later section wins, as editors read it.
set -eu
cd "$1"
fail() { echo "check_widths: $*"; exit 1; }
[ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ] ||
  { echo "check_widths: skipped: $1 is not a git checkout (a release's tarball, say)"; exit 77; }
files=$(git ls-files)

# glob and width, one section a line: "examples/* unset", "*.md 80".
rules=$(awk '
  /^\[/ { glob = substr($0, 2, length($0) - 2); next }
  /^max_line_length *=/ { sub(/^[^=]*= */, ""); print glob, $0 }' .editorconfig)
[ -n "$rules" ] || fail "no max_line_length in .editorconfig"

# matches GLOB PATH: whether an editorconfig glob of those forms takes PATH.
matches() {
  case $1 in */*) name=$2 ;; *) name=${2##*/} ;; esac
  case $1 in
  *\{*\}*)
    head=${1%%\{*} tail=${1#*\}} alts=${1#*\{}
    alts=${alts%%\}*}
    for alt in $(echo "$alts" | tr , ' '); do
      # shellcheck disable=SC2254
      case $name in $head$alt$tail) return 0 ;; esac
    done
    return 1 ;;
  esac
  # shellcheck disable=SC2254
  case $name in $1) return 0 ;; esac
  return 1
}

bad=0 checked=0
for f in $files; do
  [ -f "$f" ] || continue
  width=
  while read -r glob w; do
    if matches "$glob" "$f"; then width=$w; fi
  done <<RULES
$rules
RULES
  [ -n "$width" ] && [ "$width" != unset ] || continue
  checked=$((checked + 1))
  awk -v w="$width" -v f="$f" '{ sub(/\r$/, "") }
    length($0) > w { print f ":" FNR ": " length($0) " columns, more than " w; bad = 1 }
    END { exit bad }' "$f" || bad=1
done
[ "$bad" -eq 0 ] || fail "lines wider than .editorconfig allows (above)"
[ "$checked" -gt 0 ] || fail "no file was checked"
echo "widths: $checked files within .editorconfig's widths"
