#include "lfs/lfs_private.h"
#include "test_bd.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Block 1 of a freshly formatted 4096 x 256 device with prog_size 16: the
// revision count, the superblock name and struct, and one CRC entry.
const uint8_t formatted_block[52] = {
    0x02, 0x00, 0x00, 0x00,                                     // revision 2
    0xf0, 0x0f, 0xff, 0xf7,                                     // SUPERBLOCK id 0 size 8
    0x6c, 0x69, 0x74, 0x74, 0x6c, 0x65, 0x66, 0x73,             // magic
    0x2f, 0xe0, 0x00, 0x10,                                     // INLINESTRUCT id 0 size 24
    0x00, 0x00, 0x02, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, // version, block_size,
    0x00, 0x00, 0xff, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x7f, // block_count, name_max,
    0xfe, 0x03, 0x00, 0x00,                                     // file_max, attr_max
    0x70, 0x1f, 0xfc, 0x08,                                     // CRC id 0x3ff extent 16
    0xe3, 0xa3, 0xb5, 0x19,                                     // checksum
};

uint32_t load32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

} // namespace

TEST(format_tag, fields_and_sizes) {
    lfs_tag_t tag = lfs_mktag(LFS_TYPE_INLINESTRUCT, 5, 24);
    EXPECT_EQ(tag, 0x20101418u);
    EXPECT_EQ(lfs_tag_type1(tag), LFS_TYPE_STRUCT);
    EXPECT_EQ(lfs_tag_type3(tag), LFS_TYPE_INLINESTRUCT);
    EXPECT_EQ(lfs_tag_chunk(tag), 1);
    EXPECT_EQ(lfs_tag_id(tag), 5);
    EXPECT_EQ(lfs_tag_size(tag), 24u);
    EXPECT_EQ(lfs_tag_dsize(tag), 28u);
    EXPECT_EQ(lfs_tag_splice(lfs_mktag(LFS_TYPE_CREATE, 0, 0)), 1);
    EXPECT_EQ(lfs_tag_splice(lfs_mktag(LFS_TYPE_DELETE, 0, 0)), -1);
    lfs_tag_t removed = lfs_mktag(LFS_TYPE_USERATTR + 0x74, 1, 0x3ff);
    EXPECT_TRUE(lfs_tag_isdelete(removed));
    EXPECT_EQ(lfs_tag_dsize(removed), 4u);
    EXPECT_FALSE(lfs_tag_isvalid(0x80000000));
}

TEST(format_tag, stored_form_chains_by_xor) {
    uint8_t stored[4];
    uint32_t word = lfs_tag_store(0x40100000, 0xffffffff);
    memcpy(stored, &word, 4);
    EXPECT_EQ(stored[0], 0xbf);
    EXPECT_EQ(stored[1], 0xef);
    EXPECT_EQ(stored[2], 0xff);
    EXPECT_EQ(stored[3], 0xff);

    // The example block decodes tag by tag.
    EXPECT_EQ(lfs_tag_load(load32(formatted_block + 4), 0xffffffff), 0x0ff00008u);
    EXPECT_EQ(lfs_tag_load(load32(formatted_block + 16), 0x0ff00008), 0x20100018u);
    lfs_tag_t crctag = lfs_tag_load(load32(formatted_block + 44), 0x20100018);
    EXPECT_EQ(crctag, 0x500ffc10u);
    EXPECT_EQ(lfs_tag_store(0x500ffc10, 0x20100018), load32(formatted_block + 44));

    // An erased block decodes its first tag as an empty valid entry; an
    // all-zero block as an invalid tag.
    EXPECT_EQ(lfs_tag_load(0xffffffff, 0xffffffff), 0u);
    EXPECT_FALSE(lfs_tag_isvalid(lfs_tag_load(0, 0xffffffff)));
}

TEST(format_commit, checksum_covers_revision_and_entries) {
    EXPECT_EQ(lfs_crc(0xffffffff, formatted_block, 48), 0x19b5a3e3u);
    EXPECT_EQ(lfs_crc(0xffffffff, formatted_block, 52), 0u);
}

TEST(format_commit, crc_entries_pad_to_program_boundary) {
    struct Case {
        lfs_off_t off, end;
        lfs_size_t extent;
    };
    const Case cases[] = {
        {44, 64, 16},              // the formatted block: one entry
        {100, 2048, 1022},         // prog_size 2048: first of two entries
        {1126, 2048, 918},         // ... and the second
        {2048 - 1030, 2048, 1018}, // cut so that a second entry fits
        {2048 - 8, 2048, 4},       // that second entry
    };
    for (const Case &c : cases) {
        EXPECT_EQ(lfs_crc_extent(c.off, c.end), c.extent) << c.off;
    }
}

TEST(format_commit, next_commit_bit_keeps_erased_word_invalid) {
    // Erased bytes 0xff: bit 0, CRC type 0x500; erased 0x00: bit 1, 0x501.
    EXPECT_EQ(lfs_crc_nextbit(0xffffffff), 0u);
    EXPECT_EQ(lfs_crc_nextbit(0x00000000), 1u);
    for (uint32_t erased : {0xffffffffu, 0u}) {
        lfs_tag_t crctag = lfs_mktag(LFS_TYPE_CRC + lfs_crc_nextbit(erased), 0x3ff, 16);
        EXPECT_FALSE(lfs_tag_isvalid(lfs_tag_load(erased, lfs_crc_ptag(crctag))));
    }
}

TEST(format_superblock, formatted_example_mounts) {
    TestBd bd(4096, 256);
    memcpy(bd.block(1), formatted_block, sizeof(formatted_block));
    memset(bd.block(1) + 52, 0, 12); // padding, never read
    // Block 0: the same entries under revision 1, with its own checksum.
    memcpy(bd.block(0), bd.block(1), 64);
    bd.block(0)[0] = 1;
    uint32_t crc = lfs_tole32(lfs_crc(0xffffffff, bd.block(0), 48));
    memcpy(bd.block(0) + 48, &crc, 4);

    lfs_t lfs;
    testing::internal::CaptureStdout();
    ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(lfs.root[0], 1u) << "the newer block comes first";
    EXPECT_EQ(lfs.root[1], 0u);
    EXPECT_EQ(lfs.name_max, 255u);
    EXPECT_EQ(lfs.file_max, 0x7fffffffu);
    EXPECT_EQ(lfs.attr_max, 1022u);
    for (const TestBd::Call &call : bd.calls) {
        EXPECT_EQ(call.op, 'r') << "mount only reads";
    }

    lfs_mdir_t dir;
    lfs_block_t pair[2] = {0, 1};
    ASSERT_EQ(lfs_dir_fetch(&lfs, &dir, pair), 0);
    EXPECT_EQ(dir.rev, 2u);
    EXPECT_EQ(dir.off, 64u);
    EXPECT_EQ(dir.count, 1);
    EXPECT_TRUE(dir.erased);
    EXPECT_TRUE(lfs_pair_isnull(dir.tail));
    lfs_unmount(&lfs);
}
