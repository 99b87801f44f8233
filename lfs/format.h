// On-disk format helpers: the metadata tag, pairs, the global state and the
// conversions of every stored record between little-endian and host order.
//
// A tag is 32 bits, stored big-endian and XORed with the tag before it:
//
//   bit  31     valid bit (0 in every valid decoded tag)
//   bits 30-20  type: type1 (bits 30-28) and chunk (bits 27-20)
//   bits 19-10  id (0x3ff: the tag belongs to no entry)
//   bits  9-0   payload size (0x3ff: a deleted attribute, no payload)
#ifndef LFS_FORMAT_H
#define LFS_FORMAT_H

#include "lfs/lfs.h"
#include "lfs/lfs_util.h"

typedef uint32_t lfs_tag_t;
typedef int32_t lfs_stag_t;

static_assert(sizeof(lfs_superblock_t) == 24, "stored superblock record is six words");
static_assert(sizeof(lfs_gstate_t) == 12, "stored global-state delta is three words");
static_assert(sizeof(struct lfs_ctz) == 8, "stored skip-list reference is two words");

// The 8 bytes of the superblock entry's name.
constexpr uint8_t LFS_SUPERBLOCK_MAGIC[8] = {0x6c, 0x69, 0x74, 0x74, 0x6c, 0x65, 0x66, 0x73};

// Comparison results of lfs_bd_cmp and of the name matchers.
enum {
    LFS_CMP_EQ = 0,
    LFS_CMP_LT = 1,
    LFS_CMP_GT = 2,
};

// Tag masks used by lookups.
constexpr lfs_tag_t LFS_MASK_TYPE_ID = 0x7ffffc00;    // exact type and id
constexpr lfs_tag_t LFS_MASK_TYPE1_ID = 0x700ffc00;   // type1 and id
constexpr lfs_tag_t LFS_MASK_NAME_ID = 0x780ffc00;    // REG or DIR name and id
constexpr lfs_tag_t LFS_MASK_TYPE_ANYID = 0x7ff00000; // exact type, any id

constexpr lfs_tag_t lfs_mktag(uint32_t type, uint32_t id, uint32_t size) {
    return (type << 20) | (id << 10) | size;
}

// --- Tag fields ---
static inline bool lfs_tag_isvalid(lfs_tag_t tag) {
    return !(tag & 0x80000000);
}

static inline bool lfs_tag_isdelete(lfs_tag_t tag) {
    return (tag & 0x3ff) == 0x3ff;
}

static inline uint16_t lfs_tag_type1(lfs_tag_t tag) {
    return (tag & 0x70000000) >> 20;
}

static inline uint16_t lfs_tag_type3(lfs_tag_t tag) {
    return (tag & 0x7ff00000) >> 20;
}

static inline uint8_t lfs_tag_chunk(lfs_tag_t tag) {
    return (tag & 0x0ff00000) >> 20;
}

static inline int8_t lfs_tag_splice(lfs_tag_t tag) {
    return static_cast<int8_t>(lfs_tag_chunk(tag));
}

static inline uint16_t lfs_tag_id(lfs_tag_t tag) {
    return (tag & 0x000ffc00) >> 10;
}

static inline lfs_size_t lfs_tag_size(lfs_tag_t tag) {
    return tag & 0x000003ff;
}

// Bytes the entry occupies on disk: its tag plus its payload.
static inline lfs_size_t lfs_tag_dsize(lfs_tag_t tag) {
    return sizeof(tag) + lfs_tag_size(tag + lfs_tag_isdelete(tag));
}

// --- Pairs ---
static inline void lfs_pair_swap(lfs_block_t pair[2]) {
    lfs_block_t t = pair[0];
    pair[0] = pair[1];
    pair[1] = t;
}

static inline bool lfs_pair_isnull(const lfs_block_t pair[2]) {
    return pair[0] == LFS_BLOCK_NULL || pair[1] == LFS_BLOCK_NULL;
}

// 0 when the pairs share a block, 1 otherwise.
static inline int lfs_pair_cmp(const lfs_block_t a[2], const lfs_block_t b[2]) {
    return !(a[0] == b[0] || a[1] == b[1] || a[0] == b[1] || a[1] == b[0]);
}

static inline bool lfs_pair_sync(const lfs_block_t a[2], const lfs_block_t b[2]) {
    return (a[0] == b[0] && a[1] == b[1]) || (a[0] == b[1] && a[1] == b[0]);
}

static inline void lfs_pair_fromle32(lfs_block_t pair[2]) {
    pair[0] = lfs_fromle32(pair[0]);
    pair[1] = lfs_fromle32(pair[1]);
}

static inline void lfs_pair_tole32(lfs_block_t pair[2]) {
    pair[0] = lfs_tole32(pair[0]);
    pair[1] = lfs_tole32(pair[1]);
}

// --- Global state ---
static inline void lfs_gstate_xor(lfs_gstate_t *a, const lfs_gstate_t *b) {
    a->tag ^= b->tag;
    a->pair[0] ^= b->pair[0];
    a->pair[1] ^= b->pair[1];
}

static inline bool lfs_gstate_iszero(const lfs_gstate_t *a) {
    return a->tag == 0 && a->pair[0] == 0 && a->pair[1] == 0;
}

static inline bool lfs_gstate_hasorphans(const lfs_gstate_t *a) {
    return lfs_tag_size(a->tag);
}

static inline uint8_t lfs_gstate_getorphans(const lfs_gstate_t *a) {
    return static_cast<uint8_t>(lfs_tag_size(a->tag));
}

static inline bool lfs_gstate_hasmove(const lfs_gstate_t *a) {
    return lfs_tag_type1(a->tag);
}

static inline bool lfs_gstate_hasmovehere(const lfs_gstate_t *a, const lfs_block_t pair[2]) {
    return lfs_gstate_hasmove(a) && lfs_pair_cmp(a->pair, pair) == 0;
}

static inline void lfs_gstate_fromle32(lfs_gstate_t *a) {
    a->tag = lfs_fromle32(a->tag);
    a->pair[0] = lfs_fromle32(a->pair[0]);
    a->pair[1] = lfs_fromle32(a->pair[1]);
}

static inline void lfs_gstate_tole32(lfs_gstate_t *a) {
    lfs_gstate_fromle32(a);
}

// --- Records ---
static inline void lfs_ctz_fromle32(struct lfs_ctz *ctz) {
    ctz->head = lfs_fromle32(ctz->head);
    ctz->size = lfs_fromle32(ctz->size);
}

static inline void lfs_ctz_tole32(struct lfs_ctz *ctz) {
    lfs_ctz_fromle32(ctz);
}

static inline void lfs_superblock_fromle32(lfs_superblock_t *sb) {
    sb->version = lfs_fromle32(sb->version);
    sb->block_size = lfs_fromle32(sb->block_size);
    sb->block_count = lfs_fromle32(sb->block_count);
    sb->name_max = lfs_fromle32(sb->name_max);
    sb->file_max = lfs_fromle32(sb->file_max);
    sb->attr_max = lfs_fromle32(sb->attr_max);
}

static inline void lfs_superblock_tole32(lfs_superblock_t *sb) {
    lfs_superblock_fromle32(sb);
}

// --- Commits ---

// True for a commit's checksum entry: type 0x500 or 0x501 (the next-commit
// bit). Other types of the CRC class (a version 2.1 writer stores 0x5ff before
// a commit's checksum) are ordinary entries, covered by the checksum.
static inline bool lfs_tag_iscrc(lfs_tag_t tag) {
    return (lfs_tag_type3(tag) & ~1u) == LFS_TYPE_CRC;
}

// A tag as its 4 stored bytes (loaded as a host word): big-endian, XORed
// with the previous tag of the block.
static inline uint32_t lfs_tag_store(lfs_tag_t tag, lfs_tag_t ptag) {
    return lfs_tobe32(tag ^ ptag);
}

// The decoded tag of 4 stored bytes, given the previous tag of the block.
static inline lfs_tag_t lfs_tag_load(uint32_t stored, lfs_tag_t ptag) {
    return lfs_frombe32(stored) ^ ptag;
}

// The previous-tag value after a CRC entry: the CRC tag with its valid bit
// replaced by the next-commit bit (bit 0 of its chunk).
static inline lfs_tag_t lfs_crc_ptag(lfs_tag_t crctag) {
    return (crctag & 0x7fffffff) ^ (static_cast<lfs_tag_t>(lfs_tag_chunk(crctag) & 1) << 31);
}

// The next-commit bit a writer stores, given the big-endian word found where
// the next commit will start: 1 when that word's top bit is 0, so that the
// erased word keeps decoding as an invalid tag.
static inline uint32_t lfs_crc_nextbit(uint32_t next_word_be) {
    return (lfs_frombe32(next_word_be) >> 31) ^ 1;
}

// Extent of one CRC entry (bytes from the end of its tag to the next commit)
// at offset off in a commit that must end at end, a multiple of prog_size.
// One entry covers at most 0x3fe bytes; when more padding is needed the extent
// is cut so that another 8-byte CRC entry still fits before end.
static inline lfs_size_t lfs_crc_extent(lfs_off_t off, lfs_off_t end) {
    lfs_size_t extent = lfs_min(end - (off + 4), 0x3fe);
    if (off + 4 + extent < end) {
        extent = lfs_min(extent, end - 8 - (off + 4));
    }
    return extent;
}

#endif
