// Formatting a device: the exact blocks written, and what a mount then finds.
#include "image_builder.h"
#include "writing.h"

#include <cstring>

using namespace imgbuild;

namespace {

// The superblock pair's block as an independent writer lays it out: the
// superblock name and struct in one commit under revision `rev`.
std::vector<uint8_t> expected_superblock_block(uint32_t rev, uint32_t block_count,
                                               uint32_t name_max = 255) {
    // The image has a single 4096-byte block, so the returned bytes compare directly with one
    // block of the device, including the part after the commit that no entry fills.
    Image img = image_new({4096, 1, 16});
    MetaWriter w = meta_start(&img, 0, rev);
    Superblock sb;
    sb.block_size = 4096;
    sb.block_count = block_count;
    sb.name_max = name_max;
    // The result is compared byte for byte, so the order of the appends counts as much as their
    // contents: name first, then struct, both for id 0.
    meta_append(&w, TYPE_SUPERBLOCK, 0, MAGIC);
    meta_append(&w, TYPE_INLINESTRUCT, 0, superblock_bytes(sb));
    meta_commit(&w);
    return img.bytes;
}

TEST(format, writes_the_superblock_pair_byte_for_byte_and_nothing_else) {
    TestBd bd(4096, 256);
    lfs_t lfs{};
    ASSERT_EQ(lfs_format(&lfs, &bd.cfg), 0);

    std::vector<uint8_t> b1(bd.block(1), bd.block(1) + 4096);
    std::vector<uint8_t> b0(bd.block(0), bd.block(0) + 4096);
    // Both blocks carry the same entries; block 1 has the higher revision, 2 against 1, and is
    // therefore the current one of the pair.
    EXPECT_EQ(b1, expected_superblock_block(2, 256));
    EXPECT_EQ(b0, expected_superblock_block(1, 256));
    // The checksum of the 52 bytes, as the on-disk format pins it.
    const uint8_t crc[4] = {0xe3, 0xa3, 0xb5, 0x19};
    // Revision 4, name tag 4, name 8, struct tag 4, struct 24 and checksum tag 4 add up to 48,
    // where the four checksum bytes start.
    EXPECT_EQ(memcmp(bd.block(1) + 48, crc, 4), 0);

    EXPECT_EQ(bd.touched('p'), (std::set<lfs_block_t>{0, 1}));
    EXPECT_EQ(bd.touched('e'), (std::set<lfs_block_t>{0, 1}));
    // The sets above hide repeats; the count shows that neither block is erased twice.
    EXPECT_EQ(bd.erases, 2u);
}

TEST(format, mounts_empty_with_the_limits_it_recorded) {
    struct Case {
        lfs_size_t name_max;
        lfs_size_t want;
    } cases[] = {{0, 255}, {32, 32}};
    for (const Case &c : cases) {
        TestBd bd(4096, 16);
        bd.cfg.name_max = c.name_max;
        lfs_t lfs{};
        ASSERT_EQ(lfs_format(&lfs, &bd.cfg), 0);
        // Cleared before the mount, so that the 32 of the second case can come only from the
        // superblock the format wrote.
        bd.cfg.name_max = 0;
        ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
        EXPECT_EQ(lfs.name_max, c.want);
        EXPECT_EQ(lfs.file_max, 2147483647u);
        EXPECT_EQ(lfs.attr_max, 1022u);
        EXPECT_EQ(names(&lfs, "/"), std::vector<std::string>{});
        // With 0 the helper would lay out a recorded limit of 0, so the bytes are compared only
        // for the explicit limit.
        if (c.name_max) {
            std::vector<uint8_t> b1(bd.block(1), bd.block(1) + 4096);
            EXPECT_EQ(b1, expected_superblock_block(2, 16, c.name_max));
        }
        lfs_unmount(&lfs);
    }
}

TEST(format, over_an_older_filesystem_rewrites_only_blocks_0_and_1) {
    Built built;
    ASSERT_EQ(
        build_image(make_dir("", {make_dir("d"), make_file("big", std::vector<uint8_t>(9000, 7))}),
                    {{4096, 16, 16}}, &built),
        0);
    TestBd bd(built.image.bytes, 4096);
    std::vector<uint8_t> before = bd.bytes;
    lfs_t lfs{};
    ASSERT_EQ(lfs_format(&lfs, &bd.cfg), 0);
    // The comparison starts at byte 8192, just past blocks 0 and 1, so the old directory and the
    // 9000 bytes of the file must still be there although the new root lists neither.
    EXPECT_TRUE(std::equal(before.begin() + 2 * 4096, before.end(), bd.bytes.begin() + 2 * 4096));
    ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
    EXPECT_EQ(names(&lfs, "/"), std::vector<std::string>{});
    lfs_unmount(&lfs);
}

TEST(format, at_a_wear_levelling_point_writes_only_blocks_0_and_1) {
    // block_cycles 1: one of three formats in a row brings the superblock
    // pair to a wear-levelling revision. A format writes the pair in place
    // all the same: a new pair for its entries would be linked in among the
    // pairs the device still holds from before.
    TestBd bd(512, 32);
    bd.cfg.block_cycles = 1;
    lfs_t lfs{};
    ASSERT_EQ(lfs_format(&lfs, &bd.cfg), 0);
    ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
    for (const char *dir : {"a", "b", "c", "a/d"}) {
        ASSERT_EQ(lfs_mkdir(&lfs, dir), 0);
    }
    // 1500 bytes do not fit a 512-byte block, so the old filesystem holds data blocks besides its
    // directory pairs.
    ASSERT_EQ(put_file(&lfs, "b/f", pattern(1500)), 0);
    lfs_unmount(&lfs);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        // Without the reset the sets below would still contain the blocks touched by the mkdir
        // calls, the file and the earlier rounds.
        bd.reset_counts();
        printed([&] { ASSERT_EQ(lfs_format(&lfs, &bd.cfg), 0); });
        EXPECT_EQ(bd.touched('e'), (std::set<lfs_block_t>{0, 1}));
        EXPECT_EQ(bd.touched('p'), (std::set<lfs_block_t>{0, 1}));
        ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
        // The pair may be held as {0, 1} or {1, 0}; the sum accepts both orders.
        EXPECT_EQ(lfs.root[0] + lfs.root[1], 1u);
        EXPECT_EQ(names(&lfs, "/"), std::vector<std::string>{});
        lfs_unmount(&lfs);
    }
}

TEST(format, returns_device_failures) {
    struct Case {
        const char *what;
        lfs_size_t block_count;
        // Which erase or program call is to fail, counted from 1; 0 leaves that operation working.
        unsigned fail_erase, fail_prog;
        int want;
        const char *printed;
    } cases[] = {
        {"erase fails", 16, 1, 0, LFS_ERR_IO, ""},
        {"program fails", 16, 0, 1, LFS_ERR_IO, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestBd bd(4096, c.block_count);
        bd.fail_erase = c.fail_erase;
        bd.fail_prog = c.fail_prog;
        lfs_t lfs{};
        testing::internal::CaptureStdout();
        EXPECT_EQ(lfs_format(&lfs, &bd.cfg), c.want);
        std::string out = testing::internal::GetCapturedStdout();
        // An empty text is found at position 0, so a row with "" puts no condition on the output.
        EXPECT_NE(out.find(c.printed), std::string::npos) << out;
    }
}

TEST(format, one_block_reports_the_allocator_first) {
    // A metadata pair takes two blocks and this device has one, so the format cannot get its pair
    // and ends with LFS_ERR_NOSPC.
    TestBd bd(4096, 1);
    lfs_t lfs{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(lfs_format(&lfs, &bd.cfg), LFS_ERR_NOSPC);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(":error: No more free space 1\n"), std::string::npos) << out;
    // The allocator's line has to come before that of the directory code which called it.
    EXPECT_LT(out.find("No more free space"), out.find("lfs_dir_alloc failed to alloc block"));
}

} // namespace
