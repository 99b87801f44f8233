#!/usr/bin/env bash
# Speed and memory of both tools against their baselines, on images built with
# the tests' own image builders (see bench/suite/bench_suite.cpp):
#
#   bash bench/run.sh [rounds]      rounds of paired runs per image, default 5
#
# Builds the release tree, prints the machine and its load, then one line per
# image with the medians and ratios. Images and outputs go to a temporary
# directory under $TMPDIR (default /tmp), removed at the end; the output
# directories and the `cp -r` copies are on that filesystem.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
need_packages

build="$top/build/release"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target trelvik kvdump bench_suite \
    >/dev/null

tmp=${TMPDIR:-/tmp}
echo "machine: $(nproc) cores ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1))," \
    "$(free -g | awk '/^Mem:/ {print $2}') GiB," \
    "$(df -T "$tmp" | awk 'NR == 2 {print $2}') at $tmp, load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bench/suite/bench_suite" "$build/trelvik/trelvik" "$build/kvdump/kvdump" "${1:-5}"
cmake --build "$build" --target pack_bench >/dev/null && "$build/bench/pack/pack_bench" "${1:-5}"
BUILD_DIR="$build" bash "$top/bench/mount/run.sh" "${1:-5}"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
