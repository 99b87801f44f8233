// The checksum of every commit: reflected CRC-32 (polynomial 0xedb88320),
// a byte at a time, without initial or final inversion.
#include "lfs/lfs_util.h"

#include <array>

namespace {

// Entry n is the register the reflected polynomial makes of byte n after
// eight shifts: one lookup does the work of eight single-bit steps (or of
// two steps of the 16-entry nibble table, whose entries are entries 0 to 15
// of the register after four shifts).
constexpr std::array<uint32_t, 256> make_byte_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t r = n;
        for (int k = 0; k < 8; k++) {
            r = (r >> 1) ^ ((r & 1) ? 0xedb88320u : 0);
        }
        table[n] = r;
    }
    return table;
}

constexpr std::array<uint32_t, 256> crc_table = make_byte_table();
static_assert(crc_table[1] == 0x77073096 && crc_table[128] == 0xedb88320 &&
              crc_table[255] == 0x2d02ef8d);

} // namespace

uint32_t lfs_crc(uint32_t crc, const void *buffer, size_t size) {
    const auto *data = static_cast<const uint8_t *>(buffer);
    for (size_t i = 0; i < size; i++) {
        crc = (crc >> 8) ^ crc_table[(crc ^ data[i]) & 0xff];
    }
    return crc;
}
