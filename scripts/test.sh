#!/usr/bin/env bash
# Builds the project twice (a normal build and an AddressSanitizer +
# UndefinedBehaviorSanitizer build) and runs the whole test suite in each.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
need_packages

jobs=$(nproc 2>/dev/null || echo 2)
status=0
for kind in release asan; do
    dir="$top/build/$kind"
    extra=()
    [ "$kind" = asan ] && extra=(-DSANITIZE=ON -DBUILD_BENCH=OFF)
    echo "== $kind build"
    cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" >/dev/null
    cmake --build "$dir" -j "$jobs"
    echo "== $kind tests"
    if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --test-dir "$dir" --output-on-failure -j "$jobs"; then
        status=1
    fi
done
exit $status
