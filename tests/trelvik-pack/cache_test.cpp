// trelvik-pack turns on the core's name cache; the cache changes nothing on
// the device, so the packing walk writes the same image with it on and off.
// The walk runs in this process over an image in memory, once each way.
#include "cli/image.h"
#include "pack_harness.h"
#include "trelvik-pack/pack.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

using namespace harness;
using namespace pack_harness;

namespace {

// The image the walk makes of the tree at `dir`, with a name cache of
// `cache` bytes.
std::vector<uint8_t> pack_in_memory(const std::string &dir, uint32_t block_size, uint32_t blocks,
                                    lfs_size_t cache) {
    std::vector<uint8_t> image(static_cast<size_t>(block_size) * blocks, 0xff);
    data = image.data();
    config_fill(block_size, 16, 16, blocks);
    cfg.name_cache_size = cache;
    EXPECT_EQ(lfs_format(&lfs, &cfg), 0);
    EXPECT_EQ(lfs_mount(&lfs, &cfg), 0);
    pack_walk walk = {};
    walk.lfs = &lfs;
    walk.times = true;
    walk.quiet = true;
    int root = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(root, 0);
    EXPECT_EQ(pack_tree(&walk, root, dir, ""), 0);
    close(root);
    lfs_unmount(&lfs);
    return image;
}

} // namespace

TEST(name_cache, packed_images_are_the_same_with_it_on_and_off) {
    struct tree_case {
        const char *name;
        tree t;
    };
    // Random nested trees, and one directory of many files whose names
    // begin with one another.
    std::vector<tree_case> cases;
    for (uint32_t seed : {3u, 11u}) {
        std::map<std::string, int64_t> mtimes;
        cases.push_back({"random", random_tree(seed, 512, 255, &mtimes)});
    }
    tree flat = {dir("many")};
    for (int i = 0; i < 600; i++) {
        std::string name = std::to_string(i * 7919 % 1000);
        flat.insert(file("many/" + name, std::string(static_cast<size_t>(i % 50), 'x')));
        if (i % 5 == 0) {
            flat.insert(file("many/" + name + "_" + name, "y"));
        }
    }
    cases.push_back({"one big directory", flat});

    for (const tree_case &c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir tmp;
        make_tree(tmp / "in", c.t, {});
        uint32_t blocks = blocks_for(c.t, 512) + 64;
        std::vector<uint8_t> off = pack_in_memory(tmp / "in", 512, blocks, 0);
        std::vector<uint8_t> on = pack_in_memory(tmp / "in", 512, blocks, 1 << 20);
        EXPECT_TRUE(off == on);
    }
}
