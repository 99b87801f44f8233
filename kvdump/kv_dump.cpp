// Dump output of a loaded store: text lines and the JSON document.
#include "kv_dump.h"

#include "kv_escape.h"

#include "cli/text.h"

#include <string>
#include <unordered_set>

namespace {

// Prints a loaded store to a FILE as text lines, hex words or one JSON document. The record dumps
// hand kv_block_foreach a callback and a context struct that carries the output, the optional key
// filter and any state kept between records. The JSON dump goes over the records twice, first to
// gather the live keys and then to label each record. Keys and values are passed as views, so the
// bytes beneath them must stay readable while they are used.
std::string_view value_of(const kv_record *rec) {
    const auto v = kv_record_value(rec);
    return {reinterpret_cast<const char *>(v.data()), v.size()};
}

// The bytes up to the first 0x00, all of them when there is none.
std::string_view before_zero(std::string_view bytes) {
    // Without a zero, find gives npos, which substr cuts down to the length of the view.
    return bytes.substr(0, bytes.find('\0'));
}

struct dump_ctx {
    FILE *out;
    bool terminal;
    const std::string_view *key; // only the records of this key, when set
};

// Returns 0 for a filtered record too, so that the walk goes on to the next one.
int print_record(const kv_record *rec, void *ctx) {
    const auto *d = static_cast<const dump_ctx *>(ctx);
    std::string_view key = kv_record_key(rec);
    if (d->key && key != *d->key)
        return 0;
    std::string_view value = before_zero(value_of(rec));
    // A pipe gets the bytes as they are; a terminal gets no byte that could drive it.
    std::string shown_key, shown_value;
    if (d->terminal) {
        shown_key = printable(key);
        shown_value = printable(value);
        // The views now point into the two strings, which are declared outside this branch to
        // outlive the fprintf below.
        key = shown_key;
        value = shown_value;
    }
    // Views have no terminating zero, hence the explicit %.*s lengths. The first size is the
    // stored value_len, so a value of "ab", 0x00, "c" shows 4 but prints only "ab".
    fprintf(d->out,
            "  [%d]: size:%3d/%3d, erase:%08x, version:%3d, key:%.*s, values:%.*s, next:%d\n",
            rec->block->id, rec->value_len, rec->size, unsigned(rec->erase), rec->version,
            int(key.size()), key.data(), int(value.size()), value.data(), rec->next);
    return 0;
}

// Acquires every block of a store for as long as it lives.
struct all_acquired {
    kv_store *store;
    explicit all_acquired(kv_store *s) : store(s) {
        for (int i = 0; i < store->block_count; i++)
            kv_block_acquire(&store->blocks[i]);
    }
    ~all_acquired() {
        for (int i = 0; i < store->block_count; i++)
            kv_block_release(&store->blocks[i]);
    }
    // A copy would release every block a second time.
    all_acquired(const all_acquired &) = delete;
};

// Writes "name":"text" for bytes that are UTF-8 text, else "name_hex":"digits".
void json_bytes(const char *name, std::string_view bytes, FILE *out) {
    // Bytes ff 01 under the name "key" come out as "key_hex":"ff01". The name itself is written
    // unescaped, so it must need no escaping.
    if (kv_utf8_valid(bytes)) {
        fprintf(out, "\"%s\":", name);
        kv_json_string(bytes, out);
    } else {
        fprintf(out, "\"%s_hex\":\"", name);
        kv_hex(bytes, out);
        fputc('"', out);
    }
}

struct json_ctx {
    const std::string_view *key;
    const std::unordered_set<std::string_view> *live_keys;
    FILE *out;
    // One context serves all blocks, so the comma is also right between the last record of one
    // block and the first of the next.
    bool first;
};

// The binary test comes first, so a text record is "text" whatever its erase word holds. A binary
// record with erase 0 is "superseded" if its key is in live_keys, else "deleted".
int json_record(const kv_record *rec, void *ctx) {
    auto *j = static_cast<json_ctx *>(ctx);
    const std::string_view key = kv_record_key(rec);
    if (j->key && key != *j->key)
        return 0;
    // A deleted record is superseded when its key still has a live record.
    const char *state = !rec->binary               ? "text"
                        : rec->erase != 0          ? "live"
                        : j->live_keys->count(key) ? "superseded"
                                                   : "deleted";
    fprintf(j->out,
            "%s\n{\"block\":%d,\"offset\":%d,\"size\":%d,\"next\":%d,\"kind\":\"%s\","
            "\"state\":\"%s\",\"version\":%d,\"erase\":\"%08x\",",
            j->first ? "" : ",", rec->block->id, rec->key_off, rec->size, rec->next,
            rec->binary ? "binary" : "text", state, rec->version, unsigned(rec->erase));
    json_bytes("key", key, j->out);
    fprintf(j->out, ",\"value_len\":%d,", rec->value_len);
    // Unlike print_record, this writes the whole value, including what follows a 0x00.
    json_bytes("value", value_of(rec), j->out);
    fputc('}', j->out);
    j->first = false;
    return 0;
}

// The set stores views, not copies, so the blocks must stay acquired until the last lookup in it.
// Repeated keys collapse into one entry.
int collect_live_key(const kv_record *rec, void *ctx) {
    static_cast<std::unordered_set<std::string_view> *>(ctx)->insert(kv_record_key(rec));
    return 0;
}

} // namespace

std::string_view kv_record_key(const kv_record *rec) {
    const auto t = kv_record_counted_key(rec);
    return before_zero({reinterpret_cast<const char *>(t.data()), t.size()});
}

void kv_store_dump_key(kv_store *store, std::string_view key, FILE *out, bool terminal) {
    dump_ctx d{out, terminal, &key};
    for (int i = 0; i < store->block_count; i++)
        kv_block_foreach(&store->blocks[i], false, print_record, &d);
}

// A null key means no filter. A given key limits only the records array; the store and block
// entries are written in full.
void kv_store_dump_json(kv_store *store, const std::string_view *key, FILE *out) {
    // Held across both walks, because json_record compares against views that the first walk
    // collected. Declared before the set, it is also destroyed after it.
    all_acquired held(store);
    std::unordered_set<std::string_view> live_keys;
    // Must finish before any record is printed, since the live record of a key may come after its
    // deleted one, even in a later block.
    kv_store_foreach(store, collect_live_key, &live_keys);
    fprintf(out,
            "{\"store\":{\"block_size\":%d,\"block_count\":%d,\"bid\":%d,\"gc_id\":%d},\n"
            "\"blocks\":[",
            store->block_size, store->block_count, store->bid, store->gc_id);
    for (int i = 0; i < store->block_count; i++) {
        const kv_block &b = store->blocks[i];
        fprintf(out,
                "%s\n{\"id\":%d,\"dirty_size\":%u,\"kv_size\":%u,\"count\":%d,"
                "\"text_count\":%d,\"used\":%d}",
                i ? "," : "", b.id, unsigned(b.dirty_size), unsigned(b.kv_size), int(b.count),
                int(b.text_count), int(b.used));
    }
    fputs("],\n\"records\":[", out);
    json_ctx j{key, &live_keys, out, true};
    for (int i = 0; i < store->block_count; i++)
        kv_block_foreach(&store->blocks[i], false, json_record, &j);
    fputs("]}\n", out);
}

void kv_block_dump(kv_block *block, FILE *out, bool terminal) {
    // The null key turns off the filter in print_record.
    dump_ctx d{out, terminal, nullptr};
    kv_block_foreach(block, false, print_record, &d);
}

void kv_store_dump(kv_store *store, FILE *out, bool terminal) {
    fprintf(out, "bid=%d, gc_id=%d\n", store->bid, store->gc_id);
    for (int i = 0; i < store->block_count; i++) {
        kv_block *block = &store->blocks[i];
        fprintf(out, "block id: %d, diry_size = %d, kv_size = %d, count = %d\n", block->id,
                int(block->dirty_size), int(block->kv_size), int(block->count));
        kv_block_dump(block, out, terminal);
    }
}

void kv_block_hexdump(kv_block *block, FILE *out) {
    kv_block_acquire(block);
    // The bound keeps each four-byte load inside the block.
    for (int w = 0; w + 4 <= block->size; w += 4) {
        fprintf(out, "%08x ", unsigned(kv_load32(block->view + w)));
        // Breaks the line after the words at offsets 28, 60 and so on, the eighth of each row.
        if ((w / 4) % 8 == 7)
            fputc('\n', out);
    }
    // After a full row this newline makes the blank line; after a partial row it ends that row.
    fputc('\n', out);
    kv_block_release(block);
}

void kv_store_hexdump(kv_store *store, FILE *out) {
    for (int i = 0; i < store->block_count; i++)
        kv_block_hexdump(&store->blocks[i], out);
}
