#!/usr/bin/env bash
# make_packages.sh BUILD OUTDIR: the Debian package and the archive, made by
# CPack from BUILD as it is built (nothing is rebuilt), into OUTDIR. CPack
# works in a folder of its own beside OUTDIR, which then replaces OUTDIR whole:
# two test runs on one build folder at once never pack into the same place.
set -euo pipefail
build=$1 out=$2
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
