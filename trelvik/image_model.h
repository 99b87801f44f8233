// What an image holds, read from its bytes alone, as far as it can be read:
// its metadata pairs (both blocks of each, the block a fetch takes and why),
// the list of pairs from the superblock pair, the superblock and global
// state, and the tree from the root with every directory and file. Damage
// does not stop the reading: what cannot be read is noted where it is, and
// everything else is read on. Loops in the list or the tree are noted, never
// followed twice. Used by --check, --salvage, --history and --recover.
#ifndef TRELVIK_IMAGE_MODEL_H
#define TRELVIK_IMAGE_MODEL_H

#include "trelvik/meta_log.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

// A pair by its two blocks, lower first: the pairs {a, b} and {b, a} are one.
using pair_key = std::array<lfs_block_t, 2>;
pair_key key_of(const lfs_block_t pair[2]);
// "{a, b}" in the order given.
std::string pair_text(const lfs_block_t pair[2]);
std::string pair_text(const pair_key &pair);

// One metadata pair, fetched as the core fetches it.
struct model_pair {
    lfs_block_t blocks[2] = {LFS_BLOCK_NULL, LFS_BLOCK_NULL}; // as first referenced
    block_log logs[2];                                        // of blocks[0] and blocks[1]
    int newer = 0;    // the block tried first: the later revision
    int current = -1; // the block read: `newer`, the other one, or -1 when neither holds a commit
    pair_state state; // after every valid commit of the current block

    bool readable() const { return current >= 0; }
    // Read from the block with the earlier revision, because the later one
    // holds no valid commit.
    bool older() const { return current >= 0 && current != newer; }
    lfs_block_t current_block() const { return blocks[current]; }
};

// An entry of the tree.
struct model_entry {
    std::string path; // "/a/b"
    bool is_dir = false;
    pair_key holder{};        // the pair whose log holds the entry
    uint16_t id = 0;          // its id there
    lfs_tag_t struct_tag = 0; // its struct (0 when it has none)
    std::span<const uint8_t> struct_payload;
    size_t parent = SIZE_MAX; // index of its directory in `entries`, SIZE_MAX for the root's
    // Directories: the pairs of the directory, in order (empty when its
    // first pair could not be read or lies outside the device).
    std::vector<pair_key> pairs;
    lfs_block_t first[2] = {LFS_BLOCK_NULL, LFS_BLOCK_NULL}; // as the struct names it
    // Files stored as skip lists: head and size (inline files: size only).
    bool ctz = false;
    lfs_block_t head = LFS_BLOCK_NULL;
    lfs_size_t size = 0;
};

// Why the walk of the list of pairs stopped.
enum class list_stop {
    end,        // a pair without a tail: the whole list was read
    unreadable, // a pair whose blocks hold no valid commit
    outside,    // a tail naming a block outside the device
    cycle,      // a tail leading back to a pair already on the list
};

// A place where the model could not go on, or found two things at odds,
// for the check to report.
struct model_tree_note {
    enum kind {
        dir_unreadable, // a directory's pair (first or later) holds no valid commit
        dir_outside,    // a directory struct or hard tail naming blocks outside the device
        dir_cycle,      // a directory whose pair is that of a directory met before
        dir_tail_cycle, // the pairs of one directory lead back into it
        no_struct,      // an entry without a struct, or with one not of its kind
        bad_name,       // a name that cannot be a path component
        too_long,       // an entry of the directory whose path is too long to be walked
    } what;
    size_t entry;            // index in `entries` (the directory, or the entry)
    lfs_block_t pair[2];     // the pair concerned
    size_t other = SIZE_MAX; // for dir_cycle: the directory met before
};

struct image_model {
    std::span<const uint8_t> bytes; // the whole image
    uint32_t block_size = 0;
    uint32_t block_count = 0;
    uint32_t prog_size = 0;

    std::map<pair_key, model_pair> pairs; // every pair fetched

    // The list from {0, 1}.
    std::vector<pair_key> list;
    list_stop list_end = list_stop::end;
    lfs_block_t list_break[2] = {LFS_BLOCK_NULL, LFS_BLOCK_NULL}; // the tail not followed
    std::optional<pair_key> list_cycle_to;                        // the pair a cycle leads back to

    // The superblock: the last pair on the list holding its entry is the root.
    bool has_root = false;
    pair_key root{};
    lfs_superblock_t superblock{};
    // The exclusive-or of the deltas of the pairs on the list.
    lfs_gstate_t gstate{};

    // The tree from the root, depth first in listing order; entry 0 is the
    // root itself (path "").
    std::vector<model_entry> entries;
    std::vector<model_tree_note> notes;
    std::map<pair_key, size_t> dirs; // each pair of the tree -> its directory in `entries`

    std::span<const uint8_t> block(lfs_block_t b) const {
        return bytes.subspan(static_cast<size_t>(b) * block_size, block_size);
    }
    // The pair (fetched on first use); null for a pair outside the device.
    model_pair *fetch(const lfs_block_t pair[2]);
    const model_pair *find(const pair_key &key) const;
    // Whether the entry `id` of `pair` is the source of the pending move.
    bool moved_away(const pair_key &pair, uint16_t id) const;
    // The path of the directory whose pairs include `pair`, or null.
    const model_entry *dir_of(const pair_key &pair) const;
};

// Reads the image of `block_count` blocks of `block_size` bytes at `bytes`
// (commits aligned to `prog_size`): the list, the superblock, the global
// state and the tree.
image_model read_model(std::span<const uint8_t> bytes, uint32_t block_size, uint32_t block_count,
                       uint32_t prog_size);

// The skip list of a file, read back from its last block: the block of each
// index, from 0, as far as it can be followed.
struct ctz_walk {
    // By index: blocks[i] is block i of the file; LFS_BLOCK_NULL for those
    // below the place where the walk stopped.
    std::vector<lfs_block_t> blocks;
    size_t expected = 0; // blocks a file of its size has
    // Where the walk stopped short, or the first pointer at odds with the
    // index: the block, its index and the pointer.
    enum problem { none, outside, disagrees, repeats, too_large } problem = none;
    lfs_block_t at_block = LFS_BLOCK_NULL;
    size_t at_index = 0;
    uint32_t pointer = 0;   // which pointer of that block
    lfs_block_t named = 0;  // the block it names
    lfs_block_t wanted = 0; // the block the index says it should name
};

// Follows the skip list of `size` bytes ending at `head` in `model`: pointer
// 0 of each block down to block 0, then every other pointer of each block
// against the block its index names. Bounded by the number of blocks a file
// of `size` bytes has, which must fit the device.
ctz_walk walk_ctz(const image_model &model, lfs_block_t head, lfs_size_t size);

#endif
