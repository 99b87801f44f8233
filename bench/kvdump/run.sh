#!/usr/bin/env bash
# Builds kvdump and its benchmark (release) and prints kvdump's figures: the
# time on a 16 MiB and a 64 MiB partition against cat of the same bytes, the
# growth from one to the other, and the peak memory against the image size.
#   bench/kvdump/run.sh [build-dir] [runs]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/release}
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target kvdump_bench >/dev/null
"$build/bench/kvdump/kvdump_bench" "${2:-5}"
