// Device operations over the image held in memory.
#include "kv_store.h"

#include <cstring>

namespace {

// Implements the erase, write and read operations on a block's bytes in memory and gathers them in
// one kv_ops table. Each checks its range first and returns 0 with nothing touched when it leaves
// the block, else 1.
bool in_block(const kv_block *block, int off, int len) {
    return off >= 0 && len >= 0 && off + len <= block->size;
}

} // namespace

void kv_fill_erased(uint8_t *image, size_t begin, size_t end) {
    // Repeats the word low byte first by absolute index, so begin need not be aligned: index 6
    // takes bits 16 to 23.
    for (size_t i = begin; i < end; i++)
        image[i] = uint8_t(KV_ERASED_WORD >> (8 * (i % 4)));
}

int mem_erase(kv_block *block, int off, int len) {
    if (!in_block(block, off, len))
        return 0;
    kv_fill_erased(block->base, 0, block->size);
    return 1;
}

int mem_write(kv_block *block, int off, const uint8_t *src, int len) {
    if (!in_block(block, off, len))
        return 0;
    std::memcpy(block->base + off, src, size_t(len));
    return 1;
}

int mem_read(kv_block *block, int off, uint8_t *dst, int len) {
    if (!in_block(block, off, len))
        return 0;
    std::memcpy(dst, block->base + off, size_t(len));
    return 1;
}

const kv_ops kv_mem_ops = {mem_erase, mem_write, mem_read};
