#!/usr/bin/env bash
# The main job on the shipped samples: builds the four tools and the core
# (everything `cmake --install` installs), extracts the sample filesystem
# image into out/sample, packs that tree into a new image and extracts it
# again, and dumps the sample key-value partition.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
need_packages

build="$top/build/release"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target trelvik trelvik-pack trelvik-mount kvdump kvpack lfs >/dev/null

cd "$top"
echo "== trelvik -i examples/sample.img -x out/sample -b 4096 -r 16 -p 16"
build/release/trelvik/trelvik -i examples/sample.img -x out/sample -b 4096 -r 16 -p 16
echo "== trelvik-pack -c out/sample -b 4096 -r 16 -p 16 -s 131072 -i out/sample-repacked.img"
build/release/trelvik-pack/trelvik-pack -c out/sample -b 4096 -r 16 -p 16 -s 131072 \
    -i out/sample-repacked.img
echo "== trelvik -i out/sample-repacked.img -x out/sample-copy -b 4096 -r 16 -p 16"
build/release/trelvik/trelvik -i out/sample-repacked.img -x out/sample-copy -b 4096 -r 16 -p 16
diff -r out/sample out/sample-copy
echo "== kvdump examples/sample-kv.bin"
build/release/kvdump/kvdump examples/sample-kv.bin
