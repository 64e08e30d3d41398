#!/bin/sh
# SPDX-License-Identifier: MIT
# check_build_flags.sh SOURCE_DIR SCRATCH GENERATOR MAKE_PROGRAM: configures
# the tool alone, with the build's own generator (Ninja or Unix Makefiles),
# with the builder's flags of each case, and reads the compile and link lines
# of userlist: the hardening flags are added only where the builder set none of
# its own (a builder's _FORTIFY_SOURCE=3 stands, alone, and no build path is
# mapped for it), -Werror comes only with
# USERLIST_WERROR, and with dpkg-buildflags' flags and CMAKE_BUILD_TYPE=None
# the lines carry exactly Debian's flags beside the project's own.
set -eu
src=$1
scratch=$2
generator=$3
make_program=$4
rm -rf "$scratch"
mkdir -p "$scratch"

fail() { echo "check_build_flags: $*"; exit 1; }
case $generator in
Ninja | "Unix Makefiles") ;;
*)
  echo "check_build_flags: skipped: the lines are read for Ninja and Unix Makefiles only," \
    "not $generator"
  exit 77 ;;
esac

# lines NAME BUILD_TYPE CXXFLAGS LDFLAGS [CMAKE_ARG...]: the compile line of
# src/main.cpp, from the compilation database, and the link line of userlist,
# from the generator's own files, one flag a line, in $scratch/NAME.compile
# and $scratch/NAME.link.
lines() {
  name=$1 type=$2 cxx=$3 ld=$4
  shift 4
  b=$scratch/$name
  CXXFLAGS=$cxx LDFLAGS=$ld cmake -S "$src" -B "$b" -G "$generator" \
    -DCMAKE_MAKE_PROGRAM="$make_program" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=OFF \
    -DCMAKE_BUILD_TYPE="$type" "$@" > "$b.log" 2>&1 ||
    { cat "$b.log"; fail "$name: configure failed"; }
  # A path with a ~ in it comes quoted, \"like this\".
  sed -n 's/^ *"command": "\(.* -c [^ ]*src\/main\.cpp\(\\"\)\{0,1\}\)",$/\1/p' \
    "$b/compile_commands.json" | tr ' ' '\n' | sed 's/^\\"\(.*\)\\"$/\1/' > "$b.compile"
  [ -s "$b.compile" ] || fail "$name: no compile line of src/main.cpp in $b/compile_commands.json"
  if [ "$generator" = Ninja ]; then
    "$make_program" -C "$b" -t commands userlist | tail -n 1
  else
    cat "$b/CMakeFiles/userlist.dir/link.txt"
  fi | tr ' ' '\n' > "$b.link"
}
has() { grep -qx -- "$3" "$scratch/$1.$2" || fail "$1: no $3 on the $2 line"; }
lacks() { ! grep -qx -- "$3" "$scratch/$1.$2" || fail "$1: $3 on the $2 line"; }

lines plain Release "" ""
for flag in -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat -Werror=format-security; do
  has plain compile "$flag"
done
has plain link -Wl,-z,relro
has plain link -Wl,-z,now
lacks plain compile -Werror
has plain compile "-ffile-prefix-map=$src=."

# A linker flag that only holds "now" in its name is none of the builder's
# own hardening.
lines known Release "" "-Wl,--defsym=known=0"
has known link -Wl,-z,relro
has known link -Wl,-z,now
lines builder_relro Release "" "-Wl,-z,relro"
lacks builder_relro link -Wl,-z,now

lines werror Release "" "" -DUSERLIST_WERROR=ON
has werror compile -Werror

lines fortify3 Release "-O2 -D_FORTIFY_SOURCE=3" ""
has fortify3 compile -D_FORTIFY_SOURCE=3
lacks fortify3 compile -D_FORTIFY_SOURCE=2
lacks fortify3 compile -U_FORTIFY_SOURCE
lacks fortify3 compile -fstack-protector-strong
# As Fedora's flags are: no path mapped, so its debug sources are found.
lacks fortify3 compile "-ffile-prefix-map=$src=."

if command -v dpkg-buildflags >/dev/null; then
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  cxx="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
  ld=$(dpkg-buildflags --get LDFLAGS)
  lines debian None "$cxx" "$ld"
  for flag in $cxx; do has debian compile "$flag"; done
  for flag in $ld; do has debian link "$flag"; done
  # Beside Debian's: the project's language level, large files and warnings,
  # and CMake's own words to the compiler and linker.
  own='-std=c\+\+20|-D_FILE_OFFSET_BITS=64|-D_TIME_BITS=64|-Wall|-Wextra|-Wpedantic|-I.*'
  own="$own|-o|-c|-MD|-MT|-MF|-MQ|-Wl,--dependency-file=.*"
  printf '%s\n' $cxx $ld > "$scratch/deb.flags"
  for step in compile link; do
    extra=$(grep -- '^-' "$scratch/debian.$step" | grep -Evx -- "$own" |
      grep -Fvx -f "$scratch/deb.flags" || true)
    [ -z "$extra" ] || fail "debian: flags on the $step line that are not Debian's: $extra"
  done
  echo "dpkg-buildflags with CMAKE_BUILD_TYPE=None: exactly Debian's flags"
else
  echo "dpkg-buildflags is not installed: the Debian case is not checked"
fi
echo "build flags: the builder's win"
