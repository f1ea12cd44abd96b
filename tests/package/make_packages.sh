#!/usr/bin/env bash
# make_packages.sh BUILD OUTDIR [-- CMAKE_ARGS...]: the packages that CPack
# makes of BUILD, into OUTDIR.
#
# Without CMAKE_ARGS, BUILD is the test build, taken as it is built (nothing
# is rebuilt). With them, BUILD is a packaging folder of the test build's own:
# configured with CMAKE_ARGS (each time, so that it follows the test build)
# and its installed programs built, which after the first run compiles only
# what changed. One run at a time works in it.
#
# CPack works in a folder of its own beside OUTDIR, which then replaces OUTDIR
# whole: two test runs on one build folder at once never pack into the same
# place.
set -euo pipefail
build=$1 out=$2
shift 2
if [[ ${1-} == -- ]]; then
  shift
  mkdir -p "$build"
  exec 9>"$build.lock"
  flock 9
  start=$SECONDS
  log=$build.log
  { cmake -B "$build" "$@" && cmake --build "$build" --target kesh_installed; } >"$log" 2>&1 || {
    tail -n 60 "$log"
    exit 1
  }
  echo "$build configured and built in $((SECONDS - start)) s"
fi
mkdir -p "$(dirname "$out")"
work=$(mktemp -d "$out.XXXXXX")
trap 'rm -rf "$work"' EXIT
cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  exit 1
}
rm -rf "$work/_CPack_Packages"
chmod 0755 "$work"
old=$(mktemp -d "$out.old.XXXXXX")
[[ -e $out ]] && mv "$out" "$old/"
mv "$work" "$out"
rm -rf "$old"
ls -l "$out"
