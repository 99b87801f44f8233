// Dump output of a loaded store.
#include "kv_dump.h"

namespace {

int print_record(const kv_record *rec, void *ctx) {
    auto *out = static_cast<FILE *>(ctx);
    const auto key = kv_record_counted_key(rec);
    const auto value = kv_record_value(rec);
    // %.*s stops at the first 0x00: the key and value are printed up to it, raw.
    fprintf(out, "  [%d]: size:%3d/%3d, erase:%08x, version:%3d, key:%.*s, values:%.*s, next:%d\n",
            rec->block->id, rec->value_len, rec->size, unsigned(rec->erase), rec->version,
            int(key.size()), reinterpret_cast<const char *>(key.data()), int(value.size()),
            reinterpret_cast<const char *>(value.data()), rec->next);
    return 0;
}

} // namespace

void kv_block_dump(kv_block *block, FILE *out) {
    kv_block_foreach(block, false, print_record, out);
}

void kv_store_dump(kv_store *store, FILE *out) {
    fprintf(out, "bid=%d, gc_id=%d\n", store->bid, store->gc_id);
    for (int i = 0; i < store->block_count; i++) {
        kv_block *block = &store->blocks[i];
        fprintf(out, "block id: %d, diry_size = %d, kv_size = %d, count = %d\n", block->id,
                int(block->dirty_size), int(block->kv_size), int(block->count));
        kv_block_dump(block, out);
    }
}

void kv_block_hexdump(kv_block *block, FILE *out) {
    kv_block_acquire(block);
    for (int w = 0; w + 4 <= block->size; w += 4) {
        fprintf(out, "%08x ", unsigned(kv_load32(block->view + w)));
        if ((w / 4) % 8 == 7)
            fputc('\n', out);
    }
    fputc('\n', out);
    kv_block_release(block);
}

void kv_store_hexdump(kv_store *store, FILE *out) {
    for (int i = 0; i < store->block_count; i++)
        kv_block_hexdump(&store->blocks[i], out);
}
