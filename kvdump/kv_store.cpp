// The store: loading and saving the image, duplicate resolution, lookup,
// setting, deleting and garbage collection.
#include "kv_store.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

namespace {

// Longest key plus value that kv_set accepts: the record then fits the first
// 508 bytes of a block, the stretch the used scan looks at.
constexpr size_t SET_KEY_VALUE_MAX = 497;

bool geometry_ok(int block_count, int block_size) {
    return block_count >= 0 && block_size >= 4 && block_size <= KV_BLOCK_SIZE_MAX &&
           block_size % 4 == 0;
}

std::string_view as_chars(const uint8_t *p, size_t n) {
    return {reinterpret_cast<const char *>(p), n};
}

// Bytes from p up to their first 0x00, or all n of them.
std::string_view cut_at_zero(const uint8_t *p, size_t n) {
    const void *z = std::memchr(p, 0, n);
    return as_chars(p, z ? size_t(static_cast<const uint8_t *>(z) - p) : n);
}

// Closes a stdio stream when it goes out of scope.
struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

} // namespace

int kv_image_load(kv_store *store, int block_count, int block_size, const char *path, int *err,
                  uint64_t offset) {
    *store = kv_store{};
    store->image_path = path;
    store->image_offset = offset;
    store->ops = &kv_mem_ops;
    if (err)
        *err = 0;
    if (!geometry_ok(block_count, block_size))
        return -1;
    const size_t total = size_t(block_count) * size_t(block_size);
    store->image_buf.reset(new (std::nothrow) uint8_t[total]);
    if (!store->image_buf)
        return -1;
    store->image = store->image_buf.get();

    int result = KV_IMAGE_READ;
    size_t got = 0;
    file_ptr f(fopen(path, "rb"));
    if (f && (offset > uint64_t(INT64_MAX) || fseeko(f.get(), off_t(offset), SEEK_SET) != 0)) {
        errno = offset > uint64_t(INT64_MAX) ? EINVAL : errno;
        f.reset();
    }
    if (!f) {
        result = KV_IMAGE_UNOPENED;
        if (err)
            *err = errno;
    } else {
        while (got < total) {
            const size_t n = fread(store->image + got, 1, total - got, f.get());
            if (n == 0)
                break;
            got += n;
        }
        if (got < total) {
            result = KV_IMAGE_SHORT;
            if (err)
                *err = ferror(f.get()) ? errno : 0;
        }
    }
    // Bytes the file did not supply read as erased flash.
    kv_fill_erased(store->image, got, total);
    if (kv_store_init(store, store->image, block_count, block_size) != 0)
        return -1;
    return result;
}

int kv_image_save(kv_store *store) {
    if (store->image_path.empty())
        return -1;
    file_ptr f(fopen(store->image_path.c_str(), store->image_offset ? "r+b" : "wb"));
    if (!f || (store->image_offset && fseeko(f.get(), off_t(store->image_offset), SEEK_SET) != 0))
        return -1;
    const size_t total = size_t(store->block_count) * size_t(store->block_size);
    const bool written = fwrite(store->image, 1, total, f.get()) == total;
    return written && fclose(f.release()) == 0 ? 0 : -1;
}

int kv_store_init(kv_store *store, uint8_t *image, int block_count, int block_size) {
    assert(store->ops);
    if (!geometry_ok(block_count, block_size))
        return -1;
    store->block_count = block_count;
    store->block_size = block_size;
    store->image = image;
    store->blocks.reset(new (std::nothrow) kv_block[size_t(block_count)]());
    if (!store->blocks)
        return -1;
    store->bid = 0;
    store->gc_id = -1;
    int best = 0;
    for (int i = 0; i < block_count; i++) {
        kv_block *block = &store->blocks[i];
        block->store = store;
        block->id = i;
        kv_block_init(block, image + size_t(i) * size_t(block_size), block_size);
        const int free = kv_block_free_space(block);
        // The spare is the last of the emptiest blocks; bid is the first later
        // block that had less room than the best so far.
        if (free >= best && free > 4) {
            best = free;
            store->gc_id = i;
        } else if (store->bid == 0) {
            store->bid = i;
        }
    }
    kv_store_dedup(store);
    return 0;
}

int kv_store_find(kv_store *store, const char *key, kv_record *rec) {
    int result = -1;
    for (int i = 0; i < store->block_count; i++) {
        if (kv_block_find(&store->blocks[i], key, rec) == 0) {
            result = 0;
            if (rec->binary)
                return 0;
        }
    }
    return result;
}

bool kv_decimal(std::string_view s, int64_t *value) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r')))
        i++;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    int64_t v = 0;
    bool digits = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
        const int d = s[i] - '0';
        digits = true;
        // Accumulate toward the sign so that the most negative value is reachable.
        if (!negative)
            v = v > (INT64_MAX - d) / 10 ? INT64_MAX : v * 10 + d;
        else
            v = v < (INT64_MIN + d) / 10 ? INT64_MIN : v * 10 - d;
    }
    *value = v;
    return digits;
}

namespace {

// Copies min(n, len) bytes to buf; nothing when there is nothing to copy.
void copy_out(void *buf, size_t len, const void *src, size_t n) {
    if (std::min(n, len) > 0)
        std::memcpy(buf, src, std::min(n, len));
}

} // namespace

int kv_get(kv_store *store, const char *key, void *buf, size_t len) {
    kv_record rec;
    if (kv_store_find(store, key, &rec) != 0)
        return -1;
    kv_block_acquire(rec.block);
    const auto v = kv_record_value(&rec);
    int result;
    if (rec.binary) {
        copy_out(buf, len, v.data(), v.size());
        result = int(v.size());
    } else if (v.empty()) {
        result = -1;
    } else if (v[0] == '"') {
        // A quoted string: drop a trailing carriage return, the closing quote
        // and the opening one. A lone quote is an empty value.
        size_t m = v.size();
        if (v[m - 1] == '\r')
            m--;
        if (m > 0 && v[m - 1] == '"')
            m--;
        m = m > 0 ? m - 1 : 0;
        copy_out(buf, len, v.data() + 1, m);
        result = int(m);
    } else {
        int64_t wide;
        kv_decimal(as_chars(v.data(), v.size()), &wide);
        const int32_t n = int32_t(uint32_t(uint64_t(wide)));
        copy_out(buf, len, &n, sizeof n);
        result = int(sizeof n);
    }
    kv_block_release(rec.block);
    return result;
}

int kv_set(kv_store *store, const char *key, const void *value, size_t len) {
    if (!key || !value || len == 0)
        return -1;
    const size_t key_len = strnlen(key, SET_KEY_VALUE_MAX + 1);
    // A key no block can take is refused before any block is touched.
    if (!kv_key_writable({key, key_len}) || key_len + len > SET_KEY_VALUE_MAX)
        return -1;
    if (store->block_count <= 0)
        return -1;

    const auto *bytes = static_cast<const uint8_t *>(value);
    bool collected = false;
    kv_record found;
    bool has_found = false;
    int version = 0;
    for (bool lookup = true;;) {
        if (lookup) {
            has_found = kv_store_find(store, key, &found) == 0;
            version = has_found ? (found.version == 255 ? 0 : found.version) : 0;
            version++;
        }
        const int start = store->bid;
        do {
            kv_block *block = &store->blocks[store->bid];
            if (block->text_count == 0 && store->bid != store->gc_id &&
                kv_record_write(block, key, bytes, int(len), uint8_t(version)) >= 0) {
                if (has_found)
                    kv_record_delete(&found);
                return int(len);
            }
            store->bid = (store->bid + 1) % store->block_count;
        } while (store->bid != start);
        if (collected || kv_store_gc(store) != 0)
            return -1;
        collected = true;
        // The collection may have moved the record found, with a new version.
        lookup = has_found;
    }
}

int kv_delete(kv_store *store, const char *key) {
    kv_record rec;
    if (kv_store_find(store, key, &rec) != 0)
        return -1;
    kv_record_delete(&rec);
    return 0;
}

namespace {

struct move_ctx {
    kv_block *spare;
};

// Moves one live binary record of a victim into the spare, with the next version.
int move_visit(const kv_record *rec, void *ctx) {
    if (!rec->binary)
        return 0;
    auto *m = static_cast<move_ctx *>(ctx);
    const auto key = kv_record_counted_key(rec);
    const auto value = kv_record_value(rec);
    // The key of a binary record ends at its terminator inside the counted key.
    const std::string_view k = cut_at_zero(key.data(), key.size());
    assert(k.size() <= KV_KEY_MAX); // K is a 6-bit field
    char name[KV_KEY_MAX + 1] = {};
    std::memcpy(name, k.data(), k.size());
    const uint8_t version = rec->version == 255 ? 1 : uint8_t(rec->version + 1);
    if (kv_record_write(m->spare, name, value.data(), int(value.size()), version) >= 0)
        kv_record_delete(rec);
    return 0;
}

} // namespace

int kv_store_gc(kv_store *store) {
    int new_spare = -1;
    while (store->gc_id >= 0) {
        kv_block *spare = &store->blocks[store->gc_id];
        const uint32_t room = uint32_t(kv_block_free_space(spare));
        int victim = -1;
        uint32_t best = room;
        for (int i = 0; i < store->block_count; i++) {
            const kv_block *b = &store->blocks[i];
            if (b->text_count == 0 && i != store->gc_id && b->kv_size != 0 && b->kv_size < best) {
                victim = i;
                best = b->kv_size;
            }
        }
        if (victim < 0)
            break;
        kv_block *v = &store->blocks[victim];
        const uint32_t before = v->kv_size;
        move_ctx m{spare};
        kv_block_foreach(v, true, move_visit, &m);
        if (v->count == 0)
            new_spare = victim;
        // A victim none of whose records moved would be chosen again and again.
        if (v->kv_size >= before)
            break;
    }
    if (new_spare < 0)
        return -1;
    store->gc_id = new_spare;
    return 0;
}

int kv_store_clear(kv_store *store) {
    for (int i = 0; i < store->block_count; i++)
        kv_block_clear(&store->blocks[i]);
    return 0;
}

int kv_store_foreach(kv_store *store, kv_record_fn fn, void *ctx) {
    if (store->block_count <= 0)
        return -1;
    for (int i = 0; i < store->block_count; i++) {
        const int res = kv_block_foreach(&store->blocks[i], true, fn, ctx);
        if (res != 0)
            return res;
    }
    return 0;
}
