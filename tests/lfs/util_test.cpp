#include "lfs/lfs_util.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(util_crc, matches_register_without_inversion) {
    EXPECT_EQ(lfs_crc(0xffffffff, "", 0), 0xffffffffu);
    EXPECT_EQ(lfs_crc(0xffffffff, "abc", 3), 0xcadbbe3du);
    // The register over the bytes followed by its own little-endian value
    // is 0: what a writer relies on when it reads a commit back.
    const uint8_t tail[] = {'a', 'b', 'c', 0x3d, 0xbe, 0xdb, 0xca};
    EXPECT_EQ(lfs_crc(0xffffffff, tail, sizeof(tail)), 0u);
    // Fed in pieces, the same as fed at once.
    const char *text = "123456789";
    uint32_t part = lfs_crc(lfs_crc(0xffffffff, text, 4), text + 4, 5);
    EXPECT_EQ(part, lfs_crc(0xffffffff, text, 9));
    EXPECT_EQ(~part, 0xcbf43926u); // the published check value
}

TEST(util_arith, helpers_give_documented_values) {
    EXPECT_EQ(lfs_npw2(2), 1u);
    EXPECT_EQ(lfs_npw2(3), 2u);
    EXPECT_EQ(lfs_npw2(4), 2u);
    EXPECT_EQ(lfs_npw2(0xffffffff), 32u);
    EXPECT_EQ(lfs_ctz(1), 0u);
    EXPECT_EQ(lfs_ctz(8), 3u);
    EXPECT_EQ(lfs_ctz(0x80000000), 31u);
    EXPECT_EQ(lfs_popc(0), 0u);
    EXPECT_EQ(lfs_popc(0xffffffff), 32u);
    EXPECT_EQ(lfs_alignup(5, 4), 8u);
    EXPECT_EQ(lfs_aligndown(7, 4), 4u);
    EXPECT_GT(lfs_scmp(0, 0xffffffff), 0);
    EXPECT_GT(lfs_scmp(0x7fffffff, 0), 0);
    EXPECT_LT(lfs_scmp(0x80000000, 0), 0);
}

TEST(util_byteorder, little_and_big_endian_words) {
    const uint8_t bytes[4] = {0x01, 0x02, 0x03, 0x04};
    uint32_t word;
    memcpy(&word, bytes, 4);
    EXPECT_EQ(lfs_fromle32(word), 0x04030201u);
    EXPECT_EQ(lfs_frombe32(word), 0x01020304u);
    EXPECT_EQ(lfs_tole32(lfs_fromle32(word)), word);
    EXPECT_EQ(lfs_tobe32(lfs_frombe32(word)), word);
}

namespace {

// The register as the checksum defines it, one bit at a time.
uint32_t crc_by_bits(uint32_t crc, const uint8_t *data, size_t size) {
    for (size_t i = 0; i < size; i++) {
        crc ^= data[i];
        for (int k = 0; k < 8; k++) {
            crc = (crc >> 1) ^ ((crc & 1) ? 0xedb88320u : 0);
        }
    }
    return crc;
}

} // namespace

TEST(util_crc, same_register_as_bit_by_bit_for_every_byte) {
    uint8_t all[256];
    for (int b = 0; b < 256; b++) {
        all[b] = static_cast<uint8_t>(b);
    }
    for (uint32_t start : {0u, 0xffffffffu, 0x12345678u, 0x80000001u}) {
        for (int b = 0; b < 256; b++) {
            EXPECT_EQ(lfs_crc(start, &all[b], 1), crc_by_bits(start, &all[b], 1)) << b;
        }
        EXPECT_EQ(lfs_crc(start, all, sizeof(all)), crc_by_bits(start, all, sizeof(all)));
    }
}
