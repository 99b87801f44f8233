// The checksum, the image record and the superblock record.
#include "image_builder.h"
#include "image_bytes.h"

#include <cassert>

namespace imgbuild {

// Register produced by the reflected polynomial from nibble n after four shifts.
static constexpr std::array<uint32_t, 16> crc_table = [] {
    // Filled at compile time, which lets the static_assert below check it. For n = 8, three shifts
    // bring the set bit to the bottom and the fourth XORs in the polynomial, giving 0xedb88320.
    std::array<uint32_t, 16> t{};
    for (uint32_t n = 0; n < 16; n++) {
        uint32_t r = n;
        for (int i = 0; i < 4; i++) {
            r = (r >> 1) ^ ((r & 1) ? 0xedb88320u : 0);
        }
        t[n] = r;
    }
    return t;
}();
static_assert(crc_table[1] == 0x1db71064 && crc_table[8] == 0xedb88320 &&
              crc_table[15] == 0xbdbdf21c);

uint32_t crc32(uint32_t crc, std::span<const uint8_t> data) {
    for (uint8_t b : data) {
        // The low nibble of each byte goes first; swapping the two steps would give another
        // checksum. Empty data returns crc unchanged, and a result can be passed back in to
        // continue over further bytes.
        crc = (crc >> 4) ^ crc_table[(crc ^ b) & 0xf];
        crc = (crc >> 4) ^ crc_table[(crc ^ (b >> 4)) & 0xf];
    }
    return crc;
}

Image image_new(const Geometry &geo) {
    Image img;
    img.geo = geo;
    // Widened before multiplying, since 4096 * 1048576 would wrap to 0 in 32 bits.
    img.bytes.assign(size_t(geo.block_size) * geo.block_count, 0xff);
    return img;
}

// The span points into img.bytes, so it is valid only while that vector is not resized or
// destroyed.
std::span<uint8_t> image_block(Image &img, uint32_t block) {
    assert(block < img.geo.block_count);
    return std::span(img.bytes).subspan(size_t(block) * img.geo.block_size, img.geo.block_size);
}

std::span<const uint8_t> image_block(const Image &img, uint32_t block) {
    assert(block < img.geo.block_count);
    return std::span(img.bytes).subspan(size_t(block) * img.geo.block_size, img.geo.block_size);
}

uint32_t image_le32(const Image &img, uint32_t block, uint32_t off) {
    assert(off + 4 <= img.geo.block_size);
    return get_le32(image_block(img, block).subspan(off));
}

uint32_t image_be32(const Image &img, uint32_t block, uint32_t off) {
    assert(off + 4 <= img.geo.block_size);
    return get_be32(image_block(img, block).subspan(off));
}

std::array<uint8_t, 24> superblock_bytes(const Superblock &sb) {
    std::array<uint8_t, 24> out{};
    // The order of this list is the stored order: version at byte 0, attr_max at byte 20.
    const uint32_t words[6] = {sb.version,  sb.block_size, sb.block_count,
                               sb.name_max, sb.file_max,   sb.attr_max};
    for (int i = 0; i < 6; i++) {
        put_le32(std::span(out).subspan(4 * i), words[i]);
    }
    return out;
}

} // namespace imgbuild
