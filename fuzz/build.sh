#!/usr/bin/env bash
# Builds the libFuzzer binaries of the fuzz targets with clang into build/fuzz,
# writes seed inputs made by the project's image builders into
# build/fuzz/seeds (plus the real images beside the project that fit in an
# input, read in place), and prints how to run each target.
#
# The saved corpora in fuzz/corpus are replayed by the ordinary test run
# (scripts/test.sh); this script is only needed to fuzz.
#
#   fuzz/build.sh               build, write the seeds, print how to run each target
#   fuzz/build.sh merge TARGET  minimise build/fuzz/work/TARGET, the seeds and fuzz/corpus/TARGET into
#                               fuzz/corpus/TARGET, leaving out inputs made from the real images
#                               (their bytes are their authors': they are read, never copied)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir="$top/build/fuzz"
real="${REAL_IMAGES:-$top/../shared/images/real}"

# Largest input of each target.
max_len() {
    case $1 in
    image | extract | listing) echo 40000 ;;
    partition) echo 20000 ;;
    write) echo 2048 ;;
    kvpack) echo 6000 ;;
    scan) echo 65536 ;;
    damage) echo 24000 ;;
    *) echo "unknown target $1" >&2; exit 1 ;;
    esac
}
if [ "${1:-}" = merge ]; then
    target=$2
    max_len "$target" >/dev/null
    new="$top/fuzz/corpus/$target.new"
    own="$dir/work/$target.own"
    rm -rf "$new" "$own" && mkdir -p "$new" "$own" "$top/fuzz/corpus/$target" "$dir/work/$target"
    # An input that shares more than a few 64-byte stretches with a real image small enough to be
    # seeded came from it.
    python3 - "$real" "$own" "$top/fuzz/corpus/$target" "$dir/work/$target" "$dir/seeds/$target" <<'PY'
import os, shutil, sys
real, own, sources = sys.argv[1], sys.argv[2], sys.argv[3:]
chunks = set()
if os.path.isdir(real):
    for name in os.listdir(real):
        path = os.path.join(real, name)
        if os.path.getsize(path) <= 65536:
            data = open(path, 'rb').read()
            chunks.update(data[i:i + 64] for i in range(len(data) - 63))
blank = {b'\xff' * 64, b'\x00' * 64}
for src in sources:
    for name in os.listdir(src):
        data = open(os.path.join(src, name), 'rb').read()
        shared = sum(1 for i in range(0, len(data) - 63, 64)
                     if data[i:i + 64] in chunks and data[i:i + 64] not in blank)
        if shared <= 4:
            shutil.copy(os.path.join(src, name), own)
PY
    # Every edge kept, not every hit count: a few hundred inputs rather than thousands.
    "$dir/fuzz/fuzz_$target" -merge=1 -use_counters=0 -max_len="$(max_len "$target")" "$new" "$own" 2>&1 | tail -1
    rm -rf "$top/fuzz/corpus/$target" "$own"
    mv "$new" "$top/fuzz/corpus/$target"
    echo "fuzz/corpus/$target: $(ls "$top/fuzz/corpus/$target" | wc -l) inputs"
    exit 0
fi

command -v clang++ >/dev/null || { echo "fuzzing needs clang++ (Debian: clang, libclang-rt-dev)" >&2; exit 1; }

flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S "$top" -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Fuzz \
    -DCMAKE_CXX_FLAGS_FUZZ="-O2 -g $flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DFUZZ_ENGINE=ON -DBUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j 2 --target fuzz_image fuzz_extract fuzz_partition fuzz_write fuzz_listing \
    fuzz_kvpack fuzz_scan fuzz_damage fuzz_seeds

rm -rf "$dir/seeds"
if [ -d "$real" ]; then
    "$dir/fuzz/fuzz_seeds" "$dir/seeds" "$real"
else
    "$dir/fuzz/fuzz_seeds" "$dir/seeds"
fi

f="${dir#"$top"/}/fuzz"
cat <<USAGE

Targets (run from $top; new inputs go to the first directory, the others are read):
  image      any bytes as a filesystem image: mount, walk, stat, read every file
    mkdir -p build/fuzz/work/image
    $f/fuzz_image -max_len=$(max_len image) -timeout=10 build/fuzz/work/image fuzz/corpus/image build/fuzz/seeds/image
  extract    the extraction walk in process, into a fresh directory beside one it must not touch
    mkdir -p build/fuzz/work/extract
    $f/fuzz_extract -max_len=$(max_len extract) -timeout=10 -close_fd_mask=3 build/fuzz/work/extract fuzz/corpus/extract build/fuzz/seeds/extract
  partition  any bytes as a key-value partition: load, dump, get/set/delete/gc
    mkdir -p build/fuzz/work/partition
    $f/fuzz_partition -max_len=$(max_len partition) -timeout=10 build/fuzz/work/partition fuzz/corpus/partition build/fuzz/seeds/partition
  write      writing operations on a small device, a power cut, the mount and walk after it
    mkdir -p build/fuzz/work/write
    $f/fuzz_write -max_len=$(max_len write) -timeout=10 build/fuzz/work/write fuzz/corpus/write build/fuzz/seeds/write
  listing    trelvik's block size detection, listing and summary, in process
    mkdir -p build/fuzz/work/listing
    $f/fuzz_listing -max_len=$(max_len listing) -timeout=10 -close_fd_mask=3 build/fuzz/work/listing fuzz/corpus/listing build/fuzz/seeds/listing
  kvpack     kvpack's inputs and changes applied to a partition, in process
    mkdir -p build/fuzz/work/kvpack
    $f/fuzz_kvpack -max_len=$(max_len kvpack) -timeout=10 build/fuzz/work/kvpack fuzz/corpus/kvpack
  damage     trelvik's --check, --salvage, --history and --recover, in process
    mkdir -p build/fuzz/work/damage
    $f/fuzz_damage -max_len=$(max_len damage) -timeout=10 -close_fd_mask=3 build/fuzz/work/damage fuzz/corpus/damage
  scan       any bytes as a whole-flash dump: the filesystems found in it
    mkdir -p build/fuzz/work/scan
    $f/fuzz_scan -max_len=$(max_len scan) -timeout=10 build/fuzz/work/scan fuzz/corpus/scan

Add -max_total_time=SECONDS or -runs=N to stop; -jobs=N for parallel runs.
Minimise what was found into the saved corpus (keep it to a few hundred files):
    fuzz/build.sh merge T
A crash is saved as crash-<sha1> in the current directory; replay it with $f/fuzz_T crash-<sha1>,
or with the ordinary build's build/release/fuzz/fuzz_T_replay, then add it to the tests as a named fixture.
USAGE
