// Key-value store engine: a whole partition image held in memory and managed
// as an append-only, block-structured store.
//
// Records are appended at a block's `used` offset, a superseded record is
// deleted by zeroing its erase word, a block whose last live record goes away
// is erased, and a garbage collection packs the live records of lightly used
// blocks into a spare block. All functions return 0 or a non-negative offset
// or length on success and -1 on failure unless said otherwise.
#pragma once

#include "kv_record.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct kv_store;

// Device operations on one block. Each returns 1 when done and 0 when refused;
// a call is refused when its range does not lie inside the block.
struct kv_ops {
    // Erases the whole block; the range only decides whether the call is refused.
    int (*erase)(kv_block *block, int off, int len);
    int (*write)(kv_block *block, int off, const uint8_t *src, int len);
    int (*read)(kv_block *block, int off, uint8_t *dst, int len);
};

struct kv_block {
    int id;              // block index
    uint8_t *base;       // the block's first byte inside the store's image
    const uint8_t *view; // where the bytes are read while acquired, else null
    uint8_t view_refs;   // current acquisitions
    uint16_t size;       // block size
    uint16_t used;       // append offset: the next record goes here
    uint32_t kv_size;    // total size of the live records
    uint32_t dirty_size; // total size of the deleted records
    uint16_t count;      // live records, both kinds
    uint16_t text_count; // live text records
    kv_store *store;     // owning store
};

struct kv_store {
    std::unique_ptr<kv_block[]> blocks; // one per block, index = block id
    int block_count = 0;
    int block_size = 0;
    int bid = 0;                          // the block kv_set tries first
    int gc_id = -1;                       // spare block for garbage collection, -1 for none
    uint8_t *image = nullptr;             // block_count * block_size bytes
    const kv_ops *ops = nullptr;          // device operations
    std::unique_ptr<uint8_t[]> image_buf; // owns image when it was loaded from a file
    std::string image_path;               // file the image was loaded from
    uint64_t image_offset = 0;            // where in that file the image starts
};

// ---- image memory device (kv_mem.cpp) ----

int mem_erase(kv_block *block, int off, int len);
int mem_write(kv_block *block, int off, const uint8_t *src, int len);
int mem_read(kv_block *block, int off, uint8_t *dst, int len);
extern const kv_ops kv_mem_ops;

// Fills bytes [begin, end) of an image with the erase pattern, the bytes at
// each offset being those of KV_ERASED_WORD stored little-endian at a multiple of 4.
void kv_fill_erased(uint8_t *image, size_t begin, size_t end);

// ---- blocks and records (kv_block.cpp) ----

// Callback of the foreach operations: 0 to go on, nonzero to stop.
using kv_record_fn = int (*)(const kv_record *rec, void *ctx);

void kv_block_acquire(kv_block *block);
void kv_block_release(kv_block *block);
// Sets the block's size and base and scans it; a block without live records
// that is not blank is erased.
void kv_block_init(kv_block *block, uint8_t *base, int size);
// Recounts the block's records and finds its append offset.
void kv_block_scan(kv_block *block);
// Erases the block and clears its counters.
void kv_block_reset(kv_block *block);
int kv_block_free_space(const kv_block *block);
// Calls fn for every record of the block, or every live one; returns the first
// nonzero result of fn, else 0.
int kv_block_foreach(kv_block *block, bool live_only, kv_record_fn fn, void *ctx);
// Looks key up among the block's live records; 0 and *rec filled when found.
int kv_block_find(kv_block *block, const char *key, kv_record *rec);
// Deletes every live binary record of the block.
void kv_block_clear(kv_block *block);
// Reserves len bytes at the append offset; returns their offset or -1.
int kv_block_reserve(kv_block *block, int len);
int kv_block_erase(kv_block *block, int off, int len);
int kv_block_write(kv_block *block, int off, const uint8_t *src, int len);
int kv_block_read(kv_block *block, int off, uint8_t *dst, int len);

// Whether a key can be written: 1 to 63 bytes, none of them 0x00 or a line
// feed (a line feed after an '=' would end a text record inside the key).
bool kv_key_writable(std::string_view key);
// Appends a binary record and reads it back; returns its offset, or -1 when the
// key cannot be written, the value is too long, the block has no room, the
// record's erase word would read 0 in a block holding live records, or the
// block does not parse back to its records plus the new one (the record is
// then marked deleted and the counters taken from a fresh parse). A block
// with nothing live whose erase word would read 0 is erased first.
int kv_record_write(kv_block *block, const char *key, const uint8_t *value, int value_len,
                    uint8_t version);
// Deletes a live binary record: zeroes its erase word, or erases its block when
// it was the block's last live record. Text records are never deleted.
void kv_record_delete(const kv_record *rec);
// Of two live records with one key, a earlier than b, deletes the older by
// version and returns it; returns null when the keys differ or the versions are equal.
const kv_record *kv_record_resolve(const kv_record *a, const kv_record *b);

// ---- the store (kv_store.cpp) ----

// Results of kv_image_load that built a store.
enum {
    KV_IMAGE_READ = 0,     // the whole image was read from the file
    KV_IMAGE_UNOPENED = 1, // the file could not be opened: the image is all erased
    KV_IMAGE_SHORT = 2,    // the file could not be read in full: the rest is erased
};

// Reads block_count blocks of block_size bytes from the file at path, from
// byte `offset` on (a partition inside a larger dump), and builds the store
// over them. Returns one of the KV_IMAGE_ results, with *err (when given) set
// to the error number of a failed open or read, 0 for a file that ended
// early; -1 when the geometry is refused or memory runs out.
int kv_image_load(kv_store *store, int block_count, int block_size, const char *path, int *err,
                  uint64_t offset = 0);
// Writes the image back to the file it was loaded from, where it was loaded
// from: a whole file is rewritten, a partition inside a dump is written in
// place. 0 when written in full.
int kv_image_save(kv_store *store);
// Builds the blocks over image, chooses bid and gc_id and resolves duplicate
// keys. store->ops must be set. -1 when the geometry is refused.
int kv_store_init(kv_store *store, uint8_t *image, int block_count, int block_size);
// Deletes every live record superseded by a later record of the same key
// (kv_dedup.cpp).
void kv_store_dedup(kv_store *store);
// First binary record with the key in block order, else the last text record.
int kv_store_find(kv_store *store, const char *key, kv_record *rec);
// Copies at most len bytes of the key's value into buf; returns the value's
// length (4 for a decimal text value) or -1.
int kv_get(kv_store *store, const char *key, void *buf, size_t len);
// Stores value under key as a new version; returns len or -1.
int kv_set(kv_store *store, const char *key, const void *value, size_t len);
int kv_delete(kv_store *store, const char *key);
int kv_store_gc(kv_store *store);
int kv_store_clear(kv_store *store);
// Calls fn for every live record; first nonzero result, else 0; -1 without blocks.
int kv_store_foreach(kv_store *store, kv_record_fn fn, void *ctx);

// Decimal conversion: white space, an optional sign, digits, stopping at the
// first other byte or the end; saturates at the 64-bit limits. Stores the value
// (0 without digits) and returns whether any digit was seen.
bool kv_decimal(std::string_view s, int64_t *value);
