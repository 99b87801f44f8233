// Independent builder of flash filesystem images for tests.
//
// Writes version 2.0 images byte by byte from the on-disk format alone: metadata pairs with
// their tag-chained logs and commit checksums, skip lists of file data blocks, and whole trees
// threaded on the pair list. It shares no code with the filesystem core, so the core's reader is
// checked against bytes it did not produce. It can also write the malformed things hostile tests
// need (raw tags, wrong checksums, entries past the block end, commits without a checksum), and
// returns a layout map so that tests find offsets by name rather than by magic numbers.
//
// Errors are negative values (negated errno numbers, like the core's); programming errors in a
// test (a block index outside the image) are assertions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace imgbuild {

constexpr int ERR_INVAL = -22; // a tree or argument the format cannot express
constexpr int ERR_NOSPC = -28; // the image or a metadata block is too small

// ---- format constants ----------------------------------------------------------------------

// Tag types (11 bits).
enum : uint16_t {
    TYPE_REG = 0x001,
    TYPE_DIR = 0x002,
    TYPE_SUPERBLOCK = 0x0ff,
    TYPE_DIRSTRUCT = 0x200,
    TYPE_INLINESTRUCT = 0x201,
    TYPE_CTZSTRUCT = 0x202,
    TYPE_USERATTR = 0x300, // plus the attribute type 0..255
    TYPE_CREATE = 0x401,
    TYPE_DELETE = 0x4ff,
    TYPE_CRC = 0x500, // chunk bit 0 is the next-commit bit
    // Of the CRC class but no checksum: version 2.1 writers store one (id 0x3ff, 8 bytes) as the
    // last entry of a commit, covered by the commit's checksum like any entry.
    TYPE_CRC_ENTRY = 0x5ff,
    TYPE_SOFTTAIL = 0x600,
    TYPE_HARDTAIL = 0x601,
    TYPE_MOVESTATE = 0x7ff,
};

constexpr uint32_t ID_NONE = 0x3ff;      // id of tags that belong to no entry
constexpr uint32_t SIZE_DELETED = 0x3ff; // size field of a removed attribute (no payload)
constexpr uint32_t PAYLOAD_MAX = 0x3fe;  // largest payload of one entry
constexpr uint32_t BLOCK_NULL = 0xffffffff;
constexpr uint32_t VERSION = 0x00020000;
constexpr uint32_t VERSION_2_1 = 0x00020001;
constexpr std::array<uint8_t, 8> MAGIC = {0x6c, 0x69, 0x74, 0x74, 0x6c, 0x65, 0x66, 0x73};

// A decoded tag: type in bits 30-20, id in 19-10, size in 9-0.
constexpr uint32_t tag_make(uint32_t type, uint32_t id, uint32_t size) {
    return type << 20 | id << 10 | size;
}
constexpr uint32_t tag_type(uint32_t tag) {
    return (tag >> 20) & 0x7ff;
}
constexpr uint32_t tag_id(uint32_t tag) {
    return (tag >> 10) & 0x3ff;
}
constexpr uint32_t tag_size(uint32_t tag) {
    return tag & 0x3ff;
}
// Bytes the entry occupies: the tag plus its payload (none for a removal).
constexpr uint32_t tag_dsize(uint32_t tag) {
    return 4 + (tag_size(tag) == SIZE_DELETED ? 0 : tag_size(tag));
}

// The metadata checksum: reflected CRC-32 (polynomial 0xedb88320) updated a nibble at a time,
// without initial or final inversion; callers start at 0xffffffff.
uint32_t crc32(uint32_t crc, std::span<const uint8_t> data);

// ---- image ---------------------------------------------------------------------------------

struct Geometry {
    uint32_t block_size = 4096;
    uint32_t block_count = 32;
    uint32_t prog_size = 16; // commits end on a multiple of it
};

// A whole device image, erased (0xff) where nothing was written.
struct Image {
    Geometry geo;
    std::vector<uint8_t> bytes;
};

Image image_new(const Geometry &geo);
// The bytes of one block (asserts the index is inside the image).
std::span<uint8_t> image_block(Image &img, uint32_t block);
std::span<const uint8_t> image_block(const Image &img, uint32_t block);
// Word at `off` of `block`, little-endian / big-endian (asserts it lies in the block).
uint32_t image_le32(const Image &img, uint32_t block, uint32_t off);
uint32_t image_be32(const Image &img, uint32_t block, uint32_t off);

// The superblock record, stored as six little-endian words.
struct Superblock {
    uint32_t version = VERSION;
    uint32_t block_size = 0;
    uint32_t block_count = 0;
    uint32_t name_max = 255;
    uint32_t file_max = 0x7fffffff;
    uint32_t attr_max = 1022;
};
std::array<uint8_t, 24> superblock_bytes(const Superblock &sb);

// ---- metadata block writer -----------------------------------------------------------------

// One tag written by a MetaWriter.
struct Written {
    uint32_t off;    // offset of the stored tag in the block; the payload follows it
    uint32_t tag;    // the decoded tag
    uint32_t commit; // index of the commit in the block, from 0
};

// Appends commits to one metadata block of an image.
struct MetaWriter {
    Image *img = nullptr;
    uint32_t block = 0;
    uint32_t off = 0;    // where the next tag goes
    uint32_t ptag = 0;   // previous decoded tag: the XOR key of the next stored tag
    uint32_t crc = 0;    // checksum of the open commit so far
    uint32_t commit = 0; // index of the open commit
    std::vector<Written> written;
};

// Erases `block` and writes the revision count; the first commit opens at offset 4.
MetaWriter meta_start(Image *img, uint32_t block, uint32_t rev);
// Appends one entry to the open commit. Returns the tag's offset, or ERR_NOSPC when the entry
// would pass block_size - 8 (the room kept for the checksum entry), or ERR_INVAL for a payload
// larger than 0x3fe. A removal (size 0x3ff, no payload) is meta_append_raw.
int meta_append(MetaWriter *w, uint32_t type, uint32_t id, std::span<const uint8_t> payload);
// Appends `tag` as given (valid bit and size field untouched) followed by `payload`, with no
// check; bytes past the block end are dropped. The next tag goes tag_dsize(tag) further on,
// wherever the payload ends. Returns the tag's offset. For hostile images.
uint32_t meta_append_raw(MetaWriter *w, uint32_t tag, std::span<const uint8_t> payload);
// Closes the open commit with its checksum entries (more than one when the padding to the next
// prog_size boundary exceeds 0x3fe) and opens the next one. The stored checksum is XORed with
// `crc_xor` (non-zero: a wrong checksum). Returns the offset of the first checksum tag, or
// ERR_NOSPC when the commit would end beyond the block. A commit left without this call simply
// has no checksum entry.
int meta_commit(MetaWriter *w, uint32_t crc_xor = 0);

// Editing written blocks, for hostile images patched at offsets found in a Layout. Both walk the
// block's log from its start, as far as tags decode (valid, inside the block).
//
// Rewrites the checksum value of every commit of `block` to match its bytes as they are now.
// Returns the number of commits sealed.
int meta_reseal(Image *img, uint32_t block);
// Stores `tag` (as given, like meta_append_raw) at `off`, which must hold a tag of the log
// (else ERR_INVAL). When the entry keeps its length, the tag after it is re-stored so that it
// decodes as before. Checksums are not touched: call meta_reseal for a sound commit.
int meta_retag(Image *img, uint32_t block, uint32_t off, uint32_t tag);

// ---- file data skip list -------------------------------------------------------------------

// Index of the data block holding file position `*off`; `*off` becomes the offset in that block
// (counted from the block start, so past its pointers).
uint32_t ctz_index(uint32_t block_size, uint32_t *off);
// Number of data blocks of a file of `size` bytes.
uint32_t ctz_block_count(uint32_t block_size, uint32_t size);

struct CtzFile {
    uint32_t head = BLOCK_NULL; // block with the highest index; BLOCK_NULL for an empty file
    uint32_t size = 0;
    std::vector<uint32_t> blocks; // index 0 (first bytes) .. n - 1 (head)
};

// Writes `data` as a skip list into `blocks` (taken in order, index 0 first; extra entries are
// not used). Returns 0, or ERR_NOSPC when the list is too short, ERR_INVAL for a block outside
// the image. The unused tail of the last block stays erased.
int ctz_write(Image *img, std::span<const uint8_t> data, std::span<const uint32_t> blocks,
              CtzFile *out);

// ---- trees ---------------------------------------------------------------------------------

enum class Form {
    automatic, // inline up to the inline limit, else a skip list
    inline_data,
    ctz,
};

// How a directory's pairs are logged.
enum class Style {
    inherit,   // from BuildOptions
    compacted, // one commit holding every entry, without CREATE tags (as compaction writes)
    appended,  // a first commit (superblock, tail), then one commit per entry: CREATE, name, ...
};

struct Attr {
    uint8_t type; // stored as tag type 0x300 + type
    std::vector<uint8_t> data;
};

// A directory or regular file. The root is a directory whose name is ignored.
struct Node {
    std::string name;
    bool is_dir = false;
    std::vector<Attr> attrs;
    // Files.
    std::vector<uint8_t> data;
    Form form = Form::automatic;
    // Written first with these contents; a later commit of the pair stores `data`.
    std::optional<std::vector<uint8_t>> previous;
    // Created, then deleted by a later commit of the pair: absent from the final tree.
    bool removed = false;
    // Directories.
    std::vector<Node> children;
    uint32_t split_after = 0; // entries per pair; 0: from BuildOptions
    Style style = Style::inherit;
};

std::vector<uint8_t> bytes_of(std::string_view text);
Node make_dir(std::string name, std::vector<Node> children = {});
Node make_file(std::string name, std::vector<uint8_t> data, Form form = Form::automatic);
Node make_text(std::string name, std::string_view text);

struct BuildOptions {
    Geometry geo;
    uint32_t rev = 2;        // revision of the current block of every pair
    bool both_blocks = true; // also write the older block (rev - 1, the first commit only)
    Style style = Style::compacted;
    uint32_t split_after = 0; // entries per pair before a hard tail; 0: only when a block is full
    uint32_t cache_size = 256;
    uint32_t inline_max = 0; // 0: min(1022, cache_size, block_size / 8)
    bool sort_names = true;  // false keeps the given order (for hostile images)
    uint32_t name_max = 255;
    uint32_t file_max = 0x7fffffff;
    uint32_t attr_max = 1022;
    uint32_t version = VERSION; // recorded in the superblock
    bool crc_entries = false; // close every commit with a TYPE_CRC_ENTRY entry before its checksum
};

// Where a written tag stands.
struct EntryLoc {
    std::string path; // the entry's path; for tail, checksum and superblock tags the directory's
    uint32_t block;
    uint32_t off; // offset of the stored tag; its payload starts at off + 4
    uint32_t tag; // decoded
    uint32_t commit;
};

// One metadata pair. Both blocks were written when `older` is not BLOCK_NULL; the older block
// holds the first commit of `current` at the same offsets.
struct PairLoc {
    std::string dir;              // "/" for the root
    uint32_t part;                // 0 for the directory's first pair, then one more per hard tail
    std::array<uint32_t, 2> pair; // as referenced by the directory struct or tail
    uint32_t current;
    uint32_t older;
    std::vector<EntryLoc> entries; // every tag of the current block, in log order
};

struct FileLoc {
    std::string path;
    CtzFile ctz;
};

// The layout of a built image. Pairs stand in list order (the superblock pair first).
struct Layout {
    std::vector<PairLoc> pairs;
    std::vector<FileLoc> files; // files stored as skip lists (final contents)
    uint32_t blocks_used = 0;   // blocks 0 .. blocks_used - 1 are taken
};

struct Built {
    Image image;
    Layout layout;
};

// Builds a whole image of `root`. Returns 0, ERR_INVAL for a tree the format cannot hold (bad
// or duplicate name, oversized attribute or inline file, a removed directory), ERR_NOSPC when
// the blocks run out or an entry does not fit a metadata block.
int build_image(const Node &root, const BuildOptions &opt, Built *out);

// The last tag of `type` stored for `path` in a current block, or null.
const EntryLoc *layout_entry(const Layout &lay, std::string_view path, uint32_t type);
// Pair `part` of directory `dir`, or null.
const PairLoc *layout_pair(const Layout &lay, std::string_view dir, uint32_t part = 0);
// The skip list of file `path`, or null.
const FileLoc *layout_file(const Layout &lay, std::string_view path);

// Order of names in a directory: byte-wise, and of two names where one begins with the other,
// the longer first. Negative, 0 or positive.
int name_compare(std::string_view a, std::string_view b);

} // namespace imgbuild
