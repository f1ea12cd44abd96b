#!/usr/bin/env bash
# PSS of the program and its WebKit processes with the HUD shown, once with the
# program's own set-up and once for each environment variant below (set for
# the measured program only). Run inside the private headless session:
#
#   tests/harness/headless-session --compositor --wm -- bench/app/memory_variants.sh [build]
set -euo pipefail
build=${1:-build}
bench=$build/bench/app/kesh_bench_app_process

variants=(
  ""
  "GDK_GL=disable"
  "WEBKIT_DISABLE_DMABUF_RENDERER=1"
  "WEBKIT_DISABLE_COMPOSITING_MODE=1"
  "JSC_useJIT=false"
  "Malloc=1"
  "GDK_GL=disable WEBKIT_DISABLE_DMABUF_RENDERER=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 JSC_useJIT=false"
)
for v in "${variants[@]}"; do
  echo "=== ${v:-(as built)}"
  # shellcheck disable=SC2086  # the variant is a list of NAME=value words
  env $v "$bench" memory 2>/dev/null
done
