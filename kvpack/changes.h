// What kvpack does to a partition: sets and deletes of keys, checked against
// the engine's rules first and then made through the engine itself (kv_set,
// kv_delete and the garbage collection they run), so that the bytes are those
// a device would have written.
#pragma once

#include "kv_store.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

enum class kvpack_op {
    set,
    del,
};

struct kvpack_change {
    kvpack_op op;
    std::string key;   // any bytes; checked by kvpack_check
    std::string value; // set only
};

// What a change did, for --dry-run.
enum class kvpack_action {
    set,       // a key that had no value
    changed,   // a key that had another value
    unchanged, // a key that had this value already: nothing written
    deleted,
};

// A change the partition does not take.
struct kvpack_refusal {
    size_t index;       // of the change in the list
    std::string reason; // "partition full", "longer than 63 bytes", ...
    bool full;          // no room: a larger partition would take it
};

// Checks every change against what the engine writes, before anything is
// applied: a key of 1 to 63 bytes without a zero byte or a line feed, a value
// of at least one byte, key and value together at most 497 bytes, and the
// record within one block of block_size bytes. A key to delete needs only be
// a key a lookup can name (not empty, no zero byte). Returns true, or false
// with *refusal naming the first change refused.
bool kvpack_check(std::span<const kvpack_change> changes, int block_size, kvpack_refusal *refusal);

// Builds a store over block_count erased blocks of block_size bytes, as the
// engine finds a partition after erasing it; store->image_buf owns the image.
// Returns 0, or -1 when memory runs out.
int kvpack_store_create(kv_store *store, int block_count, int block_size);

// Applies checked changes in order. A set whose key has that value already
// writes nothing; a delete removes every record that gives the key a value.
// At the end every key changed must read back, through the engine's lookup,
// as the changes left it. Returns true with one action per change in
// *actions, or false with *refusal filled (the store is then partly changed
// and must not be saved).
bool kvpack_apply(kv_store *store, std::span<const kvpack_change> changes,
                  std::vector<kvpack_action> *actions, kvpack_refusal *refusal);

// The number of blocks of block_size bytes a new partition needs to take the
// changes, found by applying them to erased partitions in memory: the smallest
// count from a lower bound (the records the changes leave, packed without a
// gap, plus the spare block), searched by doubling then halving. Returns 0
// when none up to max_blocks (or memory) takes them.
int kvpack_blocks_needed(std::span<const kvpack_change> changes, int block_size, int max_blocks);

// Room left in a store for new records.
struct kvpack_space {
    uint64_t free;  // bytes kv_set can append without a collection
    uint64_t dirty; // bytes of deleted records that a collection can reclaim
};
kvpack_space kvpack_space_left(const kv_store *store);
