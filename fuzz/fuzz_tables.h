// Choices that the first bytes of an input make, shared by the targets and the
// seed writer so that seeds decode as intended.
#ifndef FUZZ_FUZZ_TABLES_H
#define FUZZ_FUZZ_TABLES_H

#include <cstdint>

// Filesystem geometries: small blocks give many blocks per input; 4096 is
// what images in the field use.
struct fuzz_geometry {
    uint32_t block_size, read_size, prog_size, cache_size, lookahead_size;
};
inline constexpr fuzz_geometry fuzz_geometries[] = {
    {128, 16, 16, 64, 8},  {256, 16, 16, 256, 16},  {512, 1, 1, 128, 8},
    {1024, 4, 4, 256, 16}, {4096, 16, 16, 256, 16}, {512, 64, 64, 512, 32},
};

// Block sizes of the extraction target: those the tool takes with its 256-byte caches.
inline constexpr uint32_t fuzz_extract_block_sizes[] = {256, 512, 1024, 4096};

// What the extraction target plants in the output directory before the walk.
enum : uint8_t { FUZZ_PLANT_NONE, FUZZ_PLANT_OUT_DIR, FUZZ_PLANT_LINK, FUZZ_PLANTS };

// Sizes of the reads that copy files.
inline constexpr uint32_t fuzz_read_chunks[] = {1, 7, 64, 256, 1000, 4096};

// Key-value block sizes: multiples of 4 the engine takes, and sizes it must refuse.
inline constexpr int fuzz_kv_block_sizes[] = {64, 128, 256, 512, 1024, 4096, 100, 30};
// Mode bit of a partition input: the partition starts erased and a model is kept.
inline constexpr uint8_t FUZZ_KV_CLEAN = 0x80;

// Devices of the write target: a few dozen small blocks, so that files span
// blocks, pairs compact and split, and the device fills.
struct fuzz_write_geometry {
    uint32_t block_size, block_count, read_size, prog_size, cache_size, lookahead_size;
};
inline constexpr fuzz_write_geometry fuzz_write_geometries[] = {
    {128, 32, 16, 16, 64, 8},  {256, 24, 16, 16, 128, 8}, {512, 16, 1, 1, 128, 16},
    {512, 24, 64, 64, 512, 8}, {1024, 12, 4, 4, 256, 16}, {128, 96, 16, 16, 128, 8},
};
// Erase cycles before a pair moves: never, after every few compactions, rarely.
inline constexpr int32_t fuzz_write_block_cycles[] = {-1, 1, 4, 100};

// Second byte of a write-target input: the erase cycles (low two bits) and
// these options.
enum : uint8_t {
    FUZZ_WRITE_NAME_MAX = 0x04,  // name_max 16 instead of the default
    FUZZ_WRITE_ATTR_MAX = 0x08,  // attr_max 8
    FUZZ_WRITE_FILE_MAX = 0x10,  // file_max 3000
    FUZZ_WRITE_BAD_BLOCK = 0x20, // one block (named by a later byte) does not take programs
};

// Names the write target builds paths from: short ones that collide, and
// lengths at and above the smaller name limit.
inline constexpr const char *fuzz_write_names[] = {
    "a",
    "b",
    "c",
    "dir",
    "file.txt",
    "sixteen-chars-xy",
    "seventeen-chars-x",
    "a-name-of-forty-bytes-for-the-small-blks",
};
// User attribute types the write target sets and reads.
inline constexpr uint8_t fuzz_write_attr_types[] = {0x00, 0x01, 0x74, 0xff};

// Operations of the write target, one byte each, followed by their arguments
// (slot: one byte; path: one byte of depth (low two bits) and form (next three
// bits), then one byte per name; len: two bytes).
enum fuzz_write_op : uint8_t {
    FW_FORMAT,     //
    FW_MKDIR,      // path
    FW_OPEN,       // slot, path, flags byte (fuzz_write_open_flags)
    FW_WRITE,      // slot, len, pattern byte
    FW_READ,       // slot, len
    FW_SEEK,       // slot, offset (two bytes, signed), whence byte
    FW_TRUNCATE,   // slot, len (0xffff: 2^31)
    FW_TELL,       // slot
    FW_SYNC,       // slot
    FW_CLOSE,      // slot
    FW_RENAME,     // path, path
    FW_REMOVE,     // path
    FW_SETATTR,    // path, type byte, length byte, pattern byte
    FW_REMOVEATTR, // path, type byte
    FW_GETATTR,    // path, type byte, buffer length byte
    FW_STAT,       // path
    FW_LIST,       // path
    FW_DIR_OPEN,   // directory slot, path
    FW_DIR_READ,   // directory slot, count byte
    FW_DIR_SEEK,   // directory slot, offset byte (0xff: rewind)
    FW_DIR_CLOSE,  // directory slot
    FW_REMOUNT,    //
    FW_CLEANUP,    //
    FW_FS_SIZE,    //
    FW_OPS
};
// Flags byte of FW_OPEN: access mode 1 + (low two bits) % 3, then these.
enum : uint8_t {
    FUZZ_OPEN_CREAT = 0x04,
    FUZZ_OPEN_EXCL = 0x08,
    FUZZ_OPEN_TRUNC = 0x10,
    FUZZ_OPEN_APPEND = 0x20,
    FUZZ_OPEN_BUFFER = 0x40, // the handle's cache buffer is the caller's
};
// Path forms (bits 2-4 of the path byte); 0-3 are plain "a/b".
enum : uint8_t {
    FUZZ_PATH_LEADING_SLASH = 4, // "/a/b"
    FUZZ_PATH_DOT = 5,           // "a/./b"
    FUZZ_PATH_DOTDOT = 6,        // "a/zz/../b"
    FUZZ_PATH_TRAILING = 7,      // "a/b/"
};

// First byte of a listing-target input.
enum : uint8_t {
    FUZZ_LISTING_GIVEN = 0x01,      // the block size is given (next byte) and checked, not detected
    FUZZ_LISTING_INFO = 0x02,       // the summary instead of the listing
    FUZZ_LISTING_JSON = 0x04,       // as JSON
    FUZZ_LISTING_ACCEPT_2_1 = 0x08, // version 2.1 images are read
};
// Block sizes a listing input may give: powers of two the detection tries,
// and one it never would.
inline constexpr uint32_t fuzz_listing_block_sizes[] = {128, 256, 512, 1024, 2048, 4096, 100};

#endif
