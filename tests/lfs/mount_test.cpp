#include "mounted.h"

#include <gmock/gmock.h>

#include <cstring>

using namespace imgbuild;

namespace {

// A superblock pair written by hand: the superblock entry, optionally a tail
// and a global-state delta.
Image superblock_image(const Superblock &sb, uint32_t block_count = 8,
                       const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> &extra = {}) {
    Image img = image_new({4096, block_count, 16});
    MetaWriter w = meta_start(&img, 0, 1);
    meta_append(&w, TYPE_SUPERBLOCK, 0, MAGIC);
    meta_append(&w, TYPE_INLINESTRUCT, 0, superblock_bytes(sb));
    for (const auto &[type, payload] : extra) {
        meta_append(&w, type, ID_NONE, payload);
    }
    meta_commit(&w);
    return img;
}

std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> out;
    for (uint32_t v : values) {
        for (int i = 0; i < 4; i++) {
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    }
    return out;
}

} // namespace

TEST(mount_superblock, version_and_limits) {
    struct Case {
        const char *name;
        Superblock sb;
        int err;
        const char *line; // pattern of the printed line, or ""
        lfs_size_t name_max;
    };
    const Case cases[] = {
        {"v2.0", {}, 0, "", 255},
        {"v2.1", {.version = 0x00020001}, LFS_ERR_INVAL, "error: Invalid version v2\\.1\n", 0},
        {"v1.0", {.version = 0x00010000}, LFS_ERR_INVAL, "error: Invalid version v1\\.0\n", 0},
        {"name_max_100", {.name_max = 100}, 0, "", 100},
        {"name_max_0", {.name_max = 0}, 0, "", 255},
        {"name_max_300",
         {.name_max = 300},
         LFS_ERR_INVAL,
         "error: Unsupported name_max \\(300 > 255\\)\n",
         0},
        {"file_max_big",
         {.file_max = 0x80000000},
         LFS_ERR_INVAL,
         "error: Unsupported file_max \\(2147483648 > 2147483647\\)\n",
         0},
        {"attr_max_1023",
         {.attr_max = 1023},
         LFS_ERR_INVAL,
         "error: Unsupported attr_max \\(1023 > 1022\\)\n",
         0},
        {"other_block_size", {.block_size = 512, .block_count = 3}, 0, "", 255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Mounted m(superblock_image(c.sb));
        EXPECT_EQ(m.err, c.err);
        if (*c.line) {
            EXPECT_THAT(m.out,
                        testing::MatchesRegex(std::string("lfs/mount.cpp:[0-9]+:") + c.line));
        } else {
            EXPECT_EQ(m.out, "");
        }
        if (c.err == 0) {
            EXPECT_EQ(m.lfs.name_max, c.name_max);
            EXPECT_EQ(m.lfs.root[0], 0u);
            EXPECT_EQ(m.lfs.root[1], 1u);
        }
    }
}

TEST(mount_chain, broken_chains_fail) {
    // All erased: neither block of {0, 1} holds a commit.
    Mounted erased(image_new({4096, 8, 16}));
    EXPECT_EQ(erased.err, LFS_ERR_CORRUPT);
    EXPECT_THAT(erased.out,
                testing::MatchesRegex(
                    "lfs/fetch.cpp:[0-9]+:error: Corrupted dir pair at \\{0x0, 0x1\\}\n"));

    // A tail leading back to the superblock pair loops.
    Image loop = superblock_image({}, 8, {{TYPE_SOFTTAIL, words({2, 3})}});
    MetaWriter w = meta_start(&loop, 2, 1);
    meta_append(&w, TYPE_SOFTTAIL, ID_NONE, words({0, 1}));
    meta_commit(&w);
    Mounted looped(loop);
    EXPECT_EQ(looped.err, LFS_ERR_CORRUPT);
    EXPECT_EQ(looped.out, "");

    // A tail outside the device.
    Mounted outside(superblock_image({}, 8, {{TYPE_SOFTTAIL, words({2, 99})}}));
    EXPECT_EQ(outside.err, LFS_ERR_CORRUPT);

    // No superblock entry on the chain.
    Image nosb = image_new({4096, 8, 16});
    MetaWriter n = meta_start(&nosb, 0, 1);
    meta_append(&n, TYPE_REG, 0, bytes_of("a"));
    meta_commit(&n);
    EXPECT_EQ(Mounted(nosb).err, LFS_ERR_INVAL);
}

TEST(mount_chain, device_too_small_reads_nothing) {
    for (uint32_t count : {0u, 1u}) {
        Image img = image_new({4096, count, 16});
        Mounted m(img);
        EXPECT_EQ(m.err, LFS_ERR_CORRUPT);
        EXPECT_TRUE(m.bd->calls.empty());
    }
}

TEST(mount_gstate, pending_state_is_reported_and_adopted) {
    Mounted m(superblock_image({}, 8, {{TYPE_MOVESTATE, words({0x80000000, 0, 0})}}));
    ASSERT_EQ(m.err, 0);
    EXPECT_THAT(m.out, testing::MatchesRegex("lfs/mount.cpp:[0-9]+:debug: Found pending gstate "
                                             "0x800000000000000000000000\n"));
    EXPECT_EQ(m.lfs.gstate.tag, 0x80000001u) << "a set top bit counts as one more orphan";
    EXPECT_EQ(m.lfs.gdisk.tag, m.lfs.gstate.tag);
}

TEST(mount_tree, deltas_of_every_pair_fold_and_allocator_resets) {
    Built built = build(make_dir("", {make_dir("d", {make_text("f", "data")})}));
    Mounted m(built.image);
    ASSERT_EQ(m.err, 0);
    EXPECT_EQ(m.out, "");
    EXPECT_EQ(m.lfs.free.off, m.lfs.seed % 4096);
    EXPECT_EQ(m.lfs.free.ack, built.image.geo.block_count);
    EXPECT_EQ(m.lfs.free.size, 0u);
    for (const TestBd::Call &call : m.bd->calls) {
        EXPECT_EQ(call.op, 'r');
    }
}
