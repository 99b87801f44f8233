// The checksum of every commit: reflected CRC-32 (polynomial 0xedb88320),
// four bits at a time, without initial or final inversion.
#include "lfs/lfs_util.h"

#include <array>

namespace {

// Entry n is the register the reflected polynomial makes of nibble n after
// four shifts.
constexpr std::array<uint32_t, 16> make_nibble_table() {
    std::array<uint32_t, 16> table{};
    for (uint32_t n = 0; n < 16; n++) {
        uint32_t r = n;
        for (int k = 0; k < 4; k++) {
            r = (r >> 1) ^ ((r & 1) ? 0xedb88320u : 0);
        }
        table[n] = r;
    }
    return table;
}

constexpr std::array<uint32_t, 16> crc_table = make_nibble_table();
static_assert(crc_table[1] == 0x1db71064 && crc_table[8] == 0xedb88320 &&
              crc_table[15] == 0xbdbdf21c);

} // namespace

uint32_t lfs_crc(uint32_t crc, const void *buffer, size_t size) {
    const auto *data = static_cast<const uint8_t *>(buffer);
    for (size_t i = 0; i < size; i++) {
        crc = (crc >> 4) ^ crc_table[(crc ^ (data[i] >> 0)) & 0xf];
        crc = (crc >> 4) ^ crc_table[(crc ^ (data[i] >> 4)) & 0xf];
    }
    return crc;
}
