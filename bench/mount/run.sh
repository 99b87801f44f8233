#!/usr/bin/env bash
# Speed of trelvik-mount against its baselines, on images that trelvik-pack
# builds from generated trees:
#
#   bash bench/mount/run.sh [rounds]      paired runs, default 5
#
# - `tar c` of a read-only mount of a mixed tree (1,500 files of 0 B to
#   2 MiB in 30 directories, about 80 MiB) against `trelvik -x` of the image,
#   and `tar c` of the same tree shown by a FUSE driver that reads the host's
#   copy of it (bench/mount/floor_driver.cpp: what FUSE's requests alone cost
#   here);
# - `ls -l` of a mounted directory of 32,000 entries against `ls -l` of the
#   same directory extracted;
# - `cp -r` of 1,000 small files (1 to 8 KiB) into a read-write mount, with
#   -o sync=fsync (the default) and -o sync=commit, against `cp -r` of them
#   into a directory on the host disk, and into a FUSE driver that stores
#   nothing (the floor again); then the fsync calls of the driver under each
#   setting, counted by strace where it is installed.
#
# Each round mounts afresh; the runs alternate and the medians are printed
# with their ratios and the load average. Skipped, saying why, when FUSE
# cannot be used here. TRELVIK_MOUNT may name another trelvik-mount to time
# (an older build, for a comparison); BUILD_DIR another build directory than
# build/release. Work files go to a temporary directory
# under $TMPDIR (default /tmp), removed at the end.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
rounds=${1:-5}

if [ ! -c /dev/fuse ] || ! { : <>/dev/fuse; } 2>/dev/null; then
    echo "bench/mount: skipped: /dev/fuse is missing or cannot be opened"
    exit 0
fi
if ! command -v fusermount3 >/dev/null; then
    echo "bench/mount: skipped: fusermount3 is not installed"
    exit 0
fi

build=${BUILD_DIR:-$top/build/release}
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" \
    --target trelvik trelvik-pack trelvik-mount floor_driver >/dev/null
trelvik="$build/trelvik/trelvik"
pack="$build/trelvik-pack/trelvik-pack"
mount=${TRELVIK_MOUNT:-$build/mount/trelvik-mount}
floor="$build/bench/mount/floor_driver"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/bench-mount.XXXXXX")
mnt="$tmp/mnt"
mkdir "$mnt"
cleanup() {
    fusermount3 -u -z "$mnt" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

# Mounts image $1 at $mnt with the options that follow, checking that it
# mounted (FUSE may be there and mounting still not permitted).
mount_image() {
    local image=$1
    shift
    if ! "$mount" -b 4096 "$@" "$image" "$mnt" 2>"$tmp/mount.err"; then
        echo "bench/mount: skipped: mounting is not permitted here: $(cat "$tmp/mount.err")"
        exit 0
    fi
}

# Seconds taken by the command, to the millisecond.
seconds() {
    local start end
    start=$(date +%s%N)
    "$@"
    end=$(date +%s%N)
    awk -v ns=$((end - start)) 'BEGIN {printf "%.3f\n", ns / 1e9}'
}

median() {
    sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "building the trees and images..."

# 2 MiB of random bytes, cut into the files' contents.
head -c $((2 << 20)) /dev/urandom >"$tmp/random"

# Mixed tree: every 50th file 2 MiB, the others 0 to 28 KB.
mkdir "$tmp/mixed"
for d in $(seq 0 29); do mkdir "$tmp/mixed/d$d"; done
for i in $(seq 0 1499); do
    if [ $((i % 50)) -eq 49 ]; then size=$((2 << 20)); else size=$((i * 97 % 28000)); fi
    head -c "$size" "$tmp/random" >"$tmp/mixed/d$((i % 30))/f$i"
done
"$pack" -q -c "$tmp/mixed" -b 4096 -s $((128 << 20)) -i "$tmp/mixed.img"

# One directory of 32,000 files of a few bytes.
mkdir -p "$tmp/wide/big"
(cd "$tmp/wide/big" && seq -f 'entry%05g' 0 31999 | xargs touch)
"$pack" -q -c "$tmp/wide" -b 4096 -s $((32 << 20)) -i "$tmp/wide.img"
"$trelvik" -i "$tmp/wide.img" -x "$tmp/wide.out" >/dev/null 2>&1

# 1,000 small files, and an empty image to copy them into.
mkdir -p "$tmp/small/files" "$tmp/empty"
for i in $(seq 0 999); do
    head -c $((1024 + i * 7919 % 7168)) "$tmp/random" >"$tmp/small/files/s$i"
done
"$pack" -q -c "$tmp/empty" -b 4096 -s $((32 << 20)) -i "$tmp/empty.img"

tar_mount() {
    mount_image "$tmp/mixed.img"
    seconds sh -c "tar c -C '$mnt' . | cat >/dev/null"
    fusermount3 -u "$mnt"
}
tar_floor() {
    "$floor" --tree "$tmp/mixed" "$mnt"
    seconds sh -c "tar c -C '$mnt' . | cat >/dev/null"
    fusermount3 -u "$mnt"
}
extract() {
    rm -rf "$tmp/out"
    seconds sh -c "'$trelvik' -i '$tmp/mixed.img' -x '$tmp/out' >/dev/null 2>&1"
}
ls_mount() {
    mount_image "$tmp/wide.img"
    seconds sh -c "ls -l '$mnt/big' >/dev/null"
    fusermount3 -u "$mnt"
}
ls_host() {
    seconds sh -c "ls -l '$tmp/wide.out/big' >/dev/null"
}
cp_mount() {
    cp "$tmp/empty.img" "$tmp/rw.img"
    mount_image "$tmp/rw.img" -o "rw,sync=$1"
    seconds cp -r "$tmp/small/files" "$mnt/"
    fusermount3 -u "$mnt"
}
cp_floor() {
    "$floor" "$mnt"
    seconds cp -r "$tmp/small/files" "$mnt/"
    fusermount3 -u "$mnt"
}
cp_host() {
    rm -rf "$tmp/copy"
    mkdir "$tmp/copy"
    seconds cp -r "$tmp/small/files" "$tmp/copy/"
}

names=(tar_mount tar_floor extract ls_mount ls_host cp_fsync cp_commit cp_floor cp_host)
for r in $(seq "$rounds"); do
    tar_mount >>"$tmp/tar_mount"
    extract >>"$tmp/extract"
    tar_floor >>"$tmp/tar_floor"
    ls_mount >>"$tmp/ls_mount"
    ls_host >>"$tmp/ls_host"
    cp_mount fsync >>"$tmp/cp_fsync"
    cp_host >>"$tmp/cp_host"
    cp_mount commit >>"$tmp/cp_commit"
    cp_floor >>"$tmp/cp_floor"
done
declare -A med
for n in "${names[@]}"; do med[$n]=$(median <"$tmp/$n"); done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f\n", a / b}'; }

echo "medians of $rounds paired rounds:"
printf '  %-52s %8s s  %8s s  %6sx\n' \
    "tar c of the mount / trelvik -x (80 MiB, 1,500 files)" \
    "${med[tar_mount]}" "${med[extract]}" "$(ratio "${med[tar_mount]}" "${med[extract]}")" \
    "tar c of a driver reading the host's tree / trelvik -x" \
    "${med[tar_floor]}" "${med[extract]}" "$(ratio "${med[tar_floor]}" "${med[extract]}")" \
    "ls -l, 32,000 entries: mounted / extracted" \
    "${med[ls_mount]}" "${med[ls_host]}" "$(ratio "${med[ls_mount]}" "${med[ls_host]}")" \
    "cp -r 1,000 files, sync=fsync / host disk" \
    "${med[cp_fsync]}" "${med[cp_host]}" "$(ratio "${med[cp_fsync]}" "${med[cp_host]}")" \
    "cp -r 1,000 files, sync=commit / host disk" \
    "${med[cp_commit]}" "${med[cp_host]}" "$(ratio "${med[cp_commit]}" "${med[cp_host]}")" \
    "cp -r 1,000 files, a driver storing nothing / host" \
    "${med[cp_floor]}" "${med[cp_host]}" "$(ratio "${med[cp_floor]}" "${med[cp_host]}")"

if command -v strace >/dev/null; then
    for policy in fsync commit; do
        cp "$tmp/empty.img" "$tmp/rw.img"
        strace -f -e trace=fsync,fdatasync -o "$tmp/strace.$policy" \
            "$mount" -f -b 4096 -o "rw,sync=$policy" "$tmp/rw.img" "$mnt" 2>/dev/null &
        driver=$!
        for _ in $(seq 100); do mountpoint -q "$mnt" && break; sleep 0.1; done
        cp -r "$tmp/small/files" "$mnt/"
        fusermount3 -u "$mnt"
        wait "$driver" || true
        echo "  sync=$policy: $(grep -c 'fsync(' "$tmp/strace.$policy") fsync calls of the" \
            "image for 1,000 files copied in and the unmount"
    done
else
    echo "  (strace is not installed: the fsync calls are not counted)"
fi
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
