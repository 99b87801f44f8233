/*
 * Mounts images laid out by hand and checks the error, the printed line and the fields the core
 * adopts. Most images come from superblock_image, which writes one commit to block 0 and can add a
 * tail or a global-state delta to it; the chain tests write further pairs themselves. An image
 * then goes through Mounted, which keeps the mount's error and output, or onto a TestBd where a
 * test needs to change the configuration first. The recorded calls of the device show what was
 * read and that nothing was written.
 */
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
    // Only block 0 gets a commit. Block 1 stays erased, so the mount has to be content with one
    // good half of the pair.
    MetaWriter w = meta_start(&img, 0, 1);
    meta_append(&w, TYPE_SUPERBLOCK, 0, MAGIC);
    meta_append(&w, TYPE_INLINESTRUCT, 0, superblock_bytes(sb));
    for (const auto &[type, payload] : extra) {
        // Tails and deltas belong to the pair and not to an entry, hence ID_NONE. They join the
        // superblock's commit, so one checksum covers them all.
        meta_append(&w, type, ID_NONE, payload);
    }
    meta_commit(&w);
    return img;
}

// Packs the values little-endian, as tails and deltas store them: {2, 3} becomes 02 00 00 00 03 00
// 00 00.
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
        // Compared only after a successful mount, so failing rows just hold 0.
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
        // The last row records 512-byte blocks and a count of 3 on a device with 4096 and 8; the
        // mount takes no offence and keeps the configured geometry.
        if (c.err == 0) {
            EXPECT_EQ(m.lfs.name_max, c.name_max);
            EXPECT_EQ(m.lfs.root[0], 0u);
            EXPECT_EQ(m.lfs.root[1], 1u);
        }
    }
}

TEST(mount_superblock, version_2_1_when_accepted_and_then_read_only) {
    struct Case {
        uint32_t version;
        bool accept;
        int err;
        // Not looked at in rows where the mount fails.
        int writable; // lfs_fs_checkwritable once mounted
    };
    const Case cases[] = {
        {0x00020000, false, 0, 0},
        {0x00020000, true, 0, 0},
        {0x00020001, false, LFS_ERR_INVAL, 0},
        {0x00020001, true, 0, LFS_ERR_INVAL},
        {0x00020002, true, LFS_ERR_INVAL, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.version << " accept " << c.accept);
        Image img = superblock_image({.version = c.version});
        TestBd bd(img.bytes, 4096);
        bd.cfg.accept_v2_1 = c.accept;
        lfs_t lfs{};
        testing::internal::CaptureStdout();
        int err = lfs_mount(&lfs, &bd.cfg);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(err, c.err) << out;
        if (err == 0) {
            EXPECT_EQ(lfs.superblock.version, c.version);
            EXPECT_EQ(lfs_fs_checkwritable(&lfs), c.writable);
        }
        if (err == 0 && c.writable) {
            // Where writes enter: opening for writing, the metadata commit,
            // the clean-up; nothing reaches the device.
            bd.calls.clear();
            lfs_file_t file{};
            EXPECT_EQ(lfs_file_open(&lfs, &file, "a", LFS_O_WRONLY | LFS_O_CREAT), LFS_ERR_INVAL);
            // The fetch supplies a valid directory, so the commit is refused for the version and
            // not for a bad argument.
            lfs_mdir_t root;
            ASSERT_EQ(lfs_dir_fetch(&lfs, &root, lfs.root), 0);
            const uint8_t byte = 1;
            const struct lfs_mattr attrs[] = {{lfs_mktag(LFS_TYPE_USERATTR + 0x74, 0, 1), &byte}};
            EXPECT_EQ(lfs_dir_commit(&lfs, &root, attrs, 1), LFS_ERR_INVAL);
            EXPECT_EQ(lfs_fs_cleanup(&lfs), LFS_ERR_INVAL);
            // Reads are allowed, as the fetch needs them; an erase or program would mean that a
            // refusal came too late.
            for (const TestBd::Call &call : bd.calls) {
                EXPECT_EQ(call.op, 'r');
            }
        }
        if (err == 0) {
            lfs_unmount(&lfs);
        }
    }
}

TEST(mount_probe, reads_the_superblock_record_quietly) {
    Image sb = superblock_image({.block_size = 4096, .block_count = 8});
    Image erased = image_new({4096, 8, 16});
    Image nosb = image_new({4096, 8, 16});
    MetaWriter n = meta_start(&nosb, 0, 1);
    // A sound commit whose id 0 is an ordinary file: the pair can be fetched, yet it holds no
    // superblock, which gives LFS_ERR_NOENT instead of LFS_ERR_CORRUPT.
    meta_append(&n, TYPE_REG, 0, bytes_of("a"));
    meta_commit(&n);
    struct Case {
        const char *name;
        const Image *img;
        lfs_size_t block_count; // of the device
        int err;
    };
    const Case cases[] = {
        {"superblock", &sb, 8, 0},
        {"erased", &erased, 8, LFS_ERR_CORRUPT},
        {"no_superblock", &nosb, 8, LFS_ERR_NOENT},
        {"one_block", &sb, 1, LFS_ERR_CORRUPT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestBd bd(c.img->bytes, 4096);
        // Overrides the count taken from the image, so the last row shows a good superblock on a
        // device said to have one block.
        bd.cfg.block_count = c.block_count;
        lfs_t lfs{};
        lfs_superblock_t rec{};
        testing::internal::CaptureStdout();
        int err = lfs_fs_probe(&lfs, &bd.cfg, &rec);
        // Silent on failure too, while a mount of the same erased device prints a corrupted pair.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(err, c.err);
        if (err == 0) {
            EXPECT_EQ(rec.version, 0x00020000u);
            EXPECT_EQ(rec.block_size, 4096u);
            EXPECT_EQ(rec.block_count, 8u);
        }
        // The superblock pair needs two blocks, so the probe gives up before its first read.
        if (c.block_count < 2) {
            EXPECT_TRUE(bd.calls.empty());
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
    // Pair {0, 1} leads to {2, 3} and this tail leads back. Both commits are sound, so only the
    // walk along the chain can notice the loop.
    meta_append(&w, TYPE_SOFTTAIL, ID_NONE, words({0, 1}));
    meta_commit(&w);
    Mounted looped(loop);
    EXPECT_EQ(looped.err, LFS_ERR_CORRUPT);
    EXPECT_EQ(looped.out, "");

    // A tail outside the device.
    Mounted outside(superblock_image({}, 8, {{TYPE_SOFTTAIL, words({2, 99})}}));
    // Block 99 is beyond the 8 blocks of the device.
    EXPECT_EQ(outside.err, LFS_ERR_CORRUPT);

    // No superblock entry on the chain.
    Image nosb = image_new({4096, 8, 16});
    MetaWriter n = meta_start(&nosb, 0, 1);
    meta_append(&n, TYPE_REG, 0, bytes_of("a"));
    meta_commit(&n);
    // The probe answers LFS_ERR_NOENT for such an image; the mount, reaching the end of the chain
    // with no superblock, answers LFS_ERR_INVAL.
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
    // The printed line shows the tag as stored, 0x80000000, while the adopted one is higher by 1.
    EXPECT_EQ(m.lfs.gstate.tag, 0x80000001u) << "a set top bit counts as one more orphan";
    // Both copies take the adjusted value, so the adjustment itself does not count as a change
    // still to be written.
    EXPECT_EQ(m.lfs.gdisk.tag, m.lfs.gstate.tag);
}

TEST(mount_tree, deltas_of_every_pair_fold_and_allocator_resets) {
    Built built = build(make_dir("", {make_dir("d", {make_text("f", "data")})}));
    Mounted m(built.image);
    ASSERT_EQ(m.err, 0);
    // Silence means that the deltas of all pairs cancel out and leave no pending state.
    EXPECT_EQ(m.out, "");
    EXPECT_EQ(m.lfs.free.off, m.lfs.seed % 4096);
    EXPECT_EQ(m.lfs.free.ack, built.image.geo.block_count);
    // An empty window makes the first allocation scan for free blocks; the seed only decides where
    // that scan begins.
    EXPECT_EQ(m.lfs.free.size, 0u);
    for (const TestBd::Call &call : m.bd->calls) {
        EXPECT_EQ(call.op, 'r');
    }
}
