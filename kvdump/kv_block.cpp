// Blocks: acquisition, scanning, appending, deleting and resolving records.
#include "kv_store.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {

// The used scan looks for written words only in this first stretch of a block.
constexpr int USED_SCAN_END = 508;

// A block is blank when every word equals its first word.
bool block_is_blank(const kv_block *block) {
    const uint8_t *b = block->base;
    const uint32_t first = kv_load32(b);
    for (int w = 4; w + 4 <= block->size; w += 4)
        if (kv_load32(b + w) != first)
            return false;
    return true;
}

} // namespace

void kv_block_acquire(kv_block *block) {
    assert(block->view_refs < UINT8_MAX);
    block->view = block->base;
    block->view_refs++;
}

void kv_block_release(kv_block *block) {
    assert(block->view_refs > 0);
    if (--block->view_refs == 0)
        block->view = nullptr;
}

int kv_block_erase(kv_block *block, int off, int len) {
    return block->store->ops->erase(block, off, len);
}

int kv_block_write(kv_block *block, int off, const uint8_t *src, int len) {
    return block->store->ops->write(block, off, src, len);
}

int kv_block_read(kv_block *block, int off, uint8_t *dst, int len) {
    return block->store->ops->read(block, off, dst, len);
}

void kv_block_init(kv_block *block, uint8_t *base, int size) {
    assert(size >= 4 && size <= KV_BLOCK_SIZE_MAX && size % 4 == 0);
    block->size = uint16_t(size);
    block->base = base;
    block->used = 0;
    kv_block_scan(block);
    if (block->count == 0 && !block_is_blank(block))
        kv_block_reset(block);
}

namespace {

// The counters a parse of the whole block gives, and whether it returned a
// live binary record spanning [off, end).
struct block_tally {
    uint32_t kv_size = 0, dirty_size = 0;
    uint16_t count = 0, text_count = 0;
    int last_next = 0;
    bool found = false;
};

block_tally tally(kv_block *block, int off = -1, int end = -1) {
    block_tally t;
    kv_block_acquire(block);
    kv_record rec;
    for (int p = 0; kv_record_parse(block, p, &rec) == 0; p = rec.next) {
        if (rec.erase != 0) {
            t.kv_size += rec.size;
            t.count++;
            if (!rec.binary)
                t.text_count++;
            else if (rec.key_off == off && rec.next == end)
                t.found = true;
        } else {
            t.dirty_size += rec.size;
        }
        t.last_next = rec.next;
    }
    kv_block_release(block);
    return t;
}

void set_counters(kv_block *block, const block_tally &t) {
    block->kv_size = t.kv_size;
    block->dirty_size = t.dirty_size;
    block->count = t.count;
    block->text_count = t.text_count;
}

} // namespace

void kv_block_scan(kv_block *block) {
    const block_tally t = tally(block);
    set_counters(block, t);
    if (t.last_next > 0)
        block->used = uint16_t(kv_align4(t.last_next));
    // Written data ends at the last word, within the first stretch of the
    // block, that differs from the block's last word (which keeps its erased value).
    kv_block_acquire(block);
    const uint32_t ref = kv_load32(block->view + block->size - 4);
    const int start = block->used;
    for (int w = start; w < USED_SCAN_END && w + 4 <= block->size; w += 4)
        if (kv_load32(block->view + w) != ref)
            block->used = uint16_t(w + 4);
    kv_block_release(block);
}

void kv_block_reset(kv_block *block) {
    kv_block_erase(block, 0, block->size);
    block->used = 0;
    block->kv_size = 0;
    block->dirty_size = 0;
    block->count = 0;
    block->text_count = 0;
}

int kv_block_free_space(const kv_block *block) {
    return block->size - block->used;
}

int kv_block_foreach(kv_block *block, bool live_only, kv_record_fn fn, void *ctx) {
    int res = 0;
    kv_block_acquire(block);
    kv_record rec;
    for (int p = 0; kv_record_parse(block, p, &rec) == 0; p = rec.next) {
        if (live_only && rec.erase == 0)
            continue;
        res = fn(&rec, ctx);
        if (res != 0)
            break;
    }
    kv_block_release(block);
    return res;
}

namespace {

struct find_ctx {
    const char *key;
    int remaining; // live records not yet visited
    int result;
    kv_record *out;
};

int find_visit(const kv_record *rec, void *ctx) {
    auto *f = static_cast<find_ctx *>(ctx);
    const auto t = kv_record_counted_key(rec);
    if (kv_key_compare(f->key, t.data(), t.size()) == 0) {
        f->result = 0;
        *f->out = *rec;
        if (rec->binary)
            return 1;
    }
    // A later text record of the same key overrides; stop after the last live record.
    return --f->remaining <= 0 ? 1 : 0;
}

int delete_visit(const kv_record *rec, void *) {
    kv_record_delete(rec);
    return 0;
}

} // namespace

int kv_block_find(kv_block *block, const char *key, kv_record *rec) {
    find_ctx f{key, block->count, -1, rec};
    kv_block_foreach(block, true, find_visit, &f);
    return f.result;
}

void kv_block_clear(kv_block *block) {
    kv_block_foreach(block, true, delete_visit, nullptr);
}

int kv_block_reserve(kv_block *block, int len) {
    // The block's last word is never written: it keeps the erased value.
    if (block->used + len > block->size - 4)
        return -1;
    const int off = block->used;
    block->used = uint16_t(off + len);
    return off;
}

bool kv_key_writable(std::string_view key) {
    return key.size() >= 1 && key.size() <= KV_KEY_MAX &&
           key.find_first_of(std::string_view("\0\n", 2)) == std::string_view::npos;
}

int kv_record_write(kv_block *block, const char *key, const uint8_t *value, int value_len,
                    uint8_t version) {
    const std::string_view k(key, strnlen(key, KV_KEY_MAX + 1));
    if (!kv_key_writable(k) || value_len < 0 || value_len > KV_VALUE_MAX)
        return -1;
    const int total = kv_record_total(int(k.size()), value_len);
    if (block->used + total > block->size - 4)
        return -1;
    const int h = total - 4;
    // A zero where the erase word goes would make the record deleted from the
    // start: a block with nothing live is erased first, any other is refused.
    if (kv_load32(block->base + block->used + h) == 0) {
        if (block->count != 0)
            return -1;
        kv_block_reset(block);
    }
    const block_tally before = tally(block);
    const int off = kv_block_reserve(block, total);
    if (off < 0)
        return -1;
    uint8_t bytes[KV_RECORD_BYTES_MAX];
    uint8_t back[KV_RECORD_BYTES_MAX];
    kv_record_encode(k, {value, size_t(value_len)}, version, bytes);
    kv_block_write(block, off, bytes, h);
    // The record must read back as written and be the one live record added
    // to the block's parse.
    const block_tally after = tally(block, off, off + total);
    if (kv_block_read(block, off, back, h) != 1 || std::memcmp(bytes, back, size_t(h)) != 0 ||
        !after.found || after.count != before.count + 1 || after.text_count != before.text_count ||
        after.dirty_size != before.dirty_size ||
        after.kv_size != before.kv_size + uint32_t(total)) {
        // Mark it deleted so no one reads it, and count the block as it now parses.
        static constexpr uint8_t zero[4] = {};
        kv_block_write(block, off + h, zero, 4);
        set_counters(block, tally(block));
        return -1;
    }
    block->kv_size += uint32_t(total);
    block->count++;
    return off;
}

void kv_record_delete(const kv_record *rec) {
    if (rec->erase == 0 || !rec->binary)
        return;
    kv_block *block = rec->block;
    // Erase the block once nothing live is left in it; a block holding live
    // text records is never erased, since those cannot be rewritten elsewhere.
    if (block->text_count == 0 && block->count <= 1) {
        kv_block_reset(block);
        return;
    }
    static constexpr uint8_t zero[4] = {};
    kv_block_write(block, rec->next - 4, zero, 4);
    block->dirty_size += rec->size;
    block->kv_size -= std::min<uint32_t>(block->kv_size, rec->size);
    if (block->count > 0)
        block->count--;
}

const kv_record *kv_record_resolve(const kv_record *a, const kv_record *b) {
    kv_block_acquire(a->block);
    kv_block_acquire(b->block);
    // a's bytes up to their first 0x00 (or its block's end) against b's counted key.
    const std::string_view a_key(reinterpret_cast<const char *>(a->block->view + a->key_off),
                                 size_t(a->block->size - a->key_off));
    const auto b_key = kv_record_counted_key(b);
    const bool same = kv_key_compare(a_key, b_key.data(), b_key.size()) == 0;
    kv_block_release(b->block);
    kv_block_release(a->block);
    if (!same)
        return nullptr;

    // The higher version survives, except that 1 follows 255.
    const int va = a->version;
    const int vb = b->version;
    const kv_record *older = nullptr;
    if (va == 255 && vb == 1)
        older = a;
    else if (va == 1 && vb == 255)
        older = b;
    else if (va < vb)
        older = a;
    else if (va > vb)
        older = b;
    if (older)
        kv_record_delete(older);
    return older;
}
