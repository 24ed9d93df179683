#!/bin/sh
# The directory a build's tests share (KORVAN_TEST_ROOT): their path spaces, and copies of the
# programs they run as other users. It lies outside the build tree and every user may pass
# through it, whatever the modes of the directories above the checkout.
#
# usage: test-area.sh open|close DIR
#   open   makes DIR (mode 0755) before a ctest run and enters the run in DIR/.runs; an existing
#          DIR is taken only when it is this user's own directory and nobody else may write it.
#   close  leaves the run after its tests; the last run to leave removes DIR with everything
#          in it (leftovers of tests that were killed included).
# ctest starts both steps itself, so a run is named by their parent, ctest's process id; runs
# whose ctest is gone (interrupted) no longer count.
set -eu
[ $# -eq 2 ] || { echo "usage: $0 open|close DIR" >&2; exit 2; }
dir=$2
run=$PPID

open_area() {
  umask 022
  if ! mkdir -m 0755 "$dir" 2>/dev/null; then
    if [ ! -e "$dir" ] && [ ! -L "$dir" ]; then
      echo "test-area: cannot make $dir" >&2
      exit 1
    fi
    if [ -L "$dir" ] || [ ! -d "$dir" ] || [ ! -O "$dir" ]; then
      echo "test-area: $dir exists and is not a directory of this user's own" >&2
      exit 1
    fi
    if [ -n "$(find "$dir" -maxdepth 0 -perm /022)" ]; then
      echo "test-area: $dir may be written by other users" >&2
      exit 1
    fi
    chmod 0755 "$dir"
  fi
  mkdir -p "$dir/.runs"
  : >"$dir/.runs/$run"
}

close_area() {
  [ -d "$dir/.runs" ] || return 0
  rm -f "$dir/.runs/$run"
  for entry in "$dir"/.runs/*; do
    [ -e "$entry" ] || continue
    kill -0 "${entry##*/}" 2>/dev/null || rm -f "$entry"
  done
  if rmdir "$dir/.runs" 2>/dev/null; then
    rm -rf "$dir"
  fi
}

case $1 in
open) open_area ;;
close) close_area ;;
*) echo "usage: $0 open|close DIR" >&2; exit 2 ;;
esac
