// The metadata logs of an image read straight from its bytes, commit by
// commit, for the modes that look at damage and history (--check, --salvage,
// --history, --recover): unlike a fetch, which keeps only the state after
// the last valid commit of the current block, the reader here keeps every
// valid commit of a block, says where and why the log ends, and replays the
// entries up to any commit.
//
// Layout of a metadata block (little-endian revision count, then commits):
//
//   offset 0       revision count (4 bytes)
//   offset 4       first commit: tags (big-endian, each XORed with the one
//                  before), payloads, a CRC entry (tag, checksum, padding)
//   each commit    starts where the previous CRC entry's padding ends
#ifndef TRELVIK_META_LOG_H
#define TRELVIK_META_LOG_H

#include "lfs/format.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

// One entry of a commit: its decoded tag and the offset of its payload in
// the block (just past the tag).
struct log_entry {
    lfs_tag_t tag;
    uint32_t off;
};

// One commit whose checksum matched.
struct log_commit {
    uint32_t off; // where its first tag stands
    uint32_t end; // where the next commit starts
    std::vector<log_entry> entries;
};

// Why the log of a block ends where it does.
enum class log_end {
    appendable,   // an invalid tag right after a checksum at a program boundary
    closed,       // an invalid tag elsewhere after a checksum: the block takes no more commits
    bad_checksum, // a commit whose checksum does not match
    torn,         // an invalid tag, or a tag that runs past the block, inside a commit
    bad_count,    // a commit naming more ids than a pair holds, or fewer than none
};

// The log of one metadata block as the fetch reads it: the revision count,
// the commits that stand, and where and why the log ends.
struct block_log {
    lfs_block_t block = LFS_BLOCK_NULL;
    uint32_t rev = 0;
    std::vector<log_commit> commits;
    log_end end = log_end::torn;
    uint32_t end_off = 0; // offset of the commit (or tag) where the log ends
    // A commit past the place where the log ends still checks out: the log
    // was damaged inside, not cut short by an interrupted write.
    bool valid_after_end = false;

    bool valid() const { return !commits.empty(); }
};

// Reads the log of `bytes`, the whole block `block`, with the program size
// that commits are aligned to. Every read is bounds-checked against the
// block; nothing outside `bytes` is touched.
block_log read_log(std::span<const uint8_t> bytes, lfs_block_t block, uint32_t prog_size);

// One attribute of an entry as the log stores it: the tag (id as written)
// and its payload (empty for a removal).
struct log_item {
    lfs_tag_t tag = 0;
    std::span<const uint8_t> payload;
    uint32_t commit = 0; // index of the commit that wrote it
};

// An entry of a pair after replaying the log: its latest name, struct and
// user attributes.
struct entry_state {
    std::optional<log_item> name;   // a file's or directory's name (chunk below 0x80)
    std::optional<log_item> sbname; // the superblock entry's name
    std::optional<log_item> strukt;
    std::map<uint8_t, log_item> attrs;
};

// A pair's contents after replaying commits of one block.
struct pair_state {
    std::vector<entry_state> ids; // by id; the pair shows the first `count`
    int32_t count = 0;
    lfs_block_t tail[2] = {LFS_BLOCK_NULL, LFS_BLOCK_NULL};
    bool split = false;
    bool has_tail = false;
    std::optional<lfs_gstate_t> gdelta; // the last move-state delta, in host order
};

// Applies commit `commit` of `log` (read from `bytes`) to `state`, with the
// meaning of a log: a create inserts an id, a delete removes one, and the
// last tag of a type for an id is its value.
void replay_commit(pair_state *state, const block_log &log, std::span<const uint8_t> bytes,
                   size_t commit);

// The state after every valid commit of `log`.
pair_state replay_log(const block_log &log, std::span<const uint8_t> bytes);

// Little-endian words of a payload, zero-filled past its end as the core's
// lookups fill them.
uint32_t payload_le32(std::span<const uint8_t> payload, size_t index);

#endif
