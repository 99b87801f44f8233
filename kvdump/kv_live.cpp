// The current dictionary of a loaded store: what a lookup of each key returns,
// found for all keys in one pass instead of one lookup per key.
#include "kv_dump.h"
#include "kv_escape.h"

#include <algorithm>

namespace {

struct seen {
    std::string_view key;
    kv_record rec;
    size_t order;  // place among the live records, in block order
    bool visible;  // within the records a lookup of the block visits
    bool wildcard; // a text record with an empty counted key: it matches every key
};

struct collect_ctx {
    std::vector<seen> *out;
    int remaining; // records of the block a lookup still visits
};

int collect(const kv_record *rec, void *ctx) {
    auto *c = static_cast<collect_ctx *>(ctx);
    // A lookup visits the block's first `count` live records (at least one),
    // stopping early only at a binary record of its key.
    const bool visible = c->remaining > 0;
    c->remaining--;
    c->out->push_back({kv_record_key(rec), *rec, c->out->size(), visible,
                       !rec->binary && rec->value_off == rec->key_off + 1});
    return 0;
}

} // namespace

std::vector<kv_live_entry> kv_store_live(kv_store *store) {
    std::vector<seen> recs;
    for (int i = 0; i < store->block_count; i++) {
        kv_block *b = &store->blocks[i];
        collect_ctx c{&recs, std::max<int>(b->count, 1)};
        kv_block_foreach(b, true, collect, &c);
    }
    // The last visible record with an empty counted key matches every key.
    const seen *any = nullptr;
    for (const auto &r : recs)
        if (r.visible && r.wildcard)
            any = &r;

    std::vector<seen> by_key = recs;
    std::stable_sort(by_key.begin(), by_key.end(),
                     [](const seen &a, const seen &b) { return a.key < b.key; });
    std::vector<kv_live_entry> live;
    for (size_t i = 0; i < by_key.size();) {
        size_t j = i;
        const seen *binary = nullptr, *text = nullptr;
        for (; j < by_key.size() && by_key[j].key == by_key[i].key; j++) {
            const seen &r = by_key[j];
            if (!r.visible)
                continue;
            if (r.rec.binary && !binary)
                binary = &r;
            else if (!r.rec.binary)
                text = &r; // in block order within the key: the last one stays
        }
        // The first binary record of the key, else the last text record that
        // matches it.
        const seen *found = binary;
        if (!found)
            found = text && (!any || text->order > any->order) ? text : any;
        if (found)
            live.push_back({by_key[i].key, found->rec});
        i = j;
    }
    return live;
}

void kv_live_print(const std::vector<kv_live_entry> &live, bool json, FILE *out) {
    if (json)
        fputc('{', out);
    bool first = true;
    for (const auto &e : live) {
        const auto *base = e.rec.block->base;
        const std::string_view value(reinterpret_cast<const char *>(base + e.rec.value_off),
                                     e.rec.value_len);
        if (!json) {
            kv_escaped(e.key, true, out);
            fputc('=', out);
            kv_escaped(value, false, out);
            fputc('\n', out);
            continue;
        }
        fputs(first ? "\n" : ",\n", out);
        first = false;
        // Keys never hold a zero byte, so a name that starts with one cannot
        // be a key: it carries a key that is not UTF-8 text, in hex.
        if (kv_utf8_valid(e.key)) {
            kv_json_string(e.key, out);
        } else {
            fputs("\"\\u0000", out);
            kv_hex(e.key, out);
            fputc('"', out);
        }
        fputc(':', out);
        if (kv_utf8_valid(value)) {
            kv_json_string(value, out);
        } else {
            fputs("{\"hex\":\"", out);
            kv_hex(value, out);
            fputs("\"}", out);
        }
    }
    if (json)
        fputs(live.empty() ? "}\n" : "\n}\n", out);
}
