// Skip lists of file data blocks.
//
// Block 0 holds file bytes only. Block n >= 1 starts with ctz(n) + 1 little-endian pointers;
// pointer k (at byte 4k) names block n - 2^k. File bytes fill the rest of every block. A file is
// named by its last block (the head) and its size.
#include "image_builder.h"
#include "image_bytes.h"

#include <algorithm>
#include <bit>

namespace imgbuild {

uint32_t ctz_index(uint32_t block_size, uint32_t *off) {
    uint32_t size = *off;
    uint32_t b = block_size - 8;
    uint32_t i = size / b;
    if (i == 0) {
        return 0;
    }
    i = (size - 4 * (uint32_t(std::popcount(i - 1)) + 2)) / b;
    *off = size - b * i - 4 * uint32_t(std::popcount(i));
    return i;
}

uint32_t ctz_block_count(uint32_t block_size, uint32_t size) {
    if (size == 0) {
        return 0;
    }
    uint32_t off = size - 1;
    return ctz_index(block_size, &off) + 1;
}

int ctz_write(Image *img, std::span<const uint8_t> data, std::span<const uint32_t> blocks,
              CtzFile *out) {
    if (data.size() > 0xffffffff) {
        return ERR_INVAL;
    }
    uint32_t size = uint32_t(data.size());
    uint32_t n = ctz_block_count(img->geo.block_size, size);
    if (blocks.size() < n) {
        return ERR_NOSPC;
    }
    for (uint32_t i = 0; i < n; i++) {
        if (blocks[i] >= img->geo.block_count) {
            return ERR_INVAL;
        }
    }
    size_t pos = 0;
    for (uint32_t i = 0; i < n; i++) {
        std::span<uint8_t> b = image_block(*img, blocks[i]);
        std::fill(b.begin(), b.end(), 0xff);
        size_t start = 0;
        if (i > 0) {
            uint32_t count = uint32_t(std::countr_zero(i)) + 1;
            for (uint32_t k = 0; k < count; k++) {
                put_le32(b.subspan(4 * k), blocks[i - (uint32_t(1) << k)]);
            }
            start = 4 * count;
        }
        size_t take = std::min(b.size() - start, data.size() - pos);
        std::copy_n(data.begin() + pos, take, b.begin() + start);
        pos += take;
    }
    out->size = size;
    out->blocks.assign(blocks.begin(), blocks.begin() + n);
    out->head = n > 0 ? blocks[n - 1] : BLOCK_NULL;
    return 0;
}

} // namespace imgbuild
