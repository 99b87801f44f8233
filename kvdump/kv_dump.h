// Printing a loaded store: the dump of its blocks and records, as text lines
// or one JSON document, the current dictionary, and a raw dump of its words.
#pragma once

#include "kv_store.h"

#include <cstdio>
#include <string_view>
#include <vector>

// The summary line, then per block its line and the lines of its records.
// A record line holds the record's key and value up to their first 0x00
// byte, raw; with terminal set, their control bytes, bytes that are not
// UTF-8 and backslashes are written as \xNN instead, so that an image cannot
// drive the terminal that shows the dump.
void kv_store_dump(kv_store *store, FILE *out, bool terminal = false);
// One line per record of the block, live and deleted, in block order.
void kv_block_dump(kv_block *block, FILE *out, bool terminal = false);
// The lines of the records, live and deleted, whose key is key.
void kv_store_dump_key(kv_store *store, std::string_view key, FILE *out, bool terminal = false);
// The store, its blocks and its records (only those whose key is key, when one
// is given) as one JSON document.
void kv_store_dump_json(kv_store *store, const std::string_view *key, FILE *out);
// Every 32-bit word of every block, eight to a line, a blank line after each block.
void kv_store_hexdump(kv_store *store, FILE *out);
void kv_block_hexdump(kv_block *block, FILE *out);

// A record's key as lookups see it: its counted key up to the first 0x00. The
// record's block must be acquired.
std::string_view kv_record_key(const kv_record *rec);

// One key of the current dictionary and the record a lookup of it returns.
struct kv_live_entry {
    std::string_view key; // bytes inside the store's image
    kv_record rec;
};
// The current dictionary: every key of a live record whose lookup finds a
// value, with the record kv_store_find returns for it, in byte order of the
// keys. The keys and values stay readable while the image is not changed.
std::vector<kv_live_entry> kv_store_live(kv_store *store);
// One "key=value" line per entry, escaped (an '=' in a key as \x3d), or with
// json one JSON object of key to value.
void kv_live_print(const std::vector<kv_live_entry> &live, bool json, FILE *out);
