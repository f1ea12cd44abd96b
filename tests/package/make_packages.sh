#!/usr/bin/env bash
# make_packages.sh BUILD OUTDIR: the Debian package and the archive, made by
# CPack from BUILD as it is built (nothing is rebuilt), into a clean OUTDIR.
set -euo pipefail
build=$1 out=$2
rm -rf "$out"
mkdir -p "$out"
cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 || {
  cat "$out/cpack.log"
  exit 1
}
rm -rf "$out/_CPack_Packages"
ls -l "$out"
