// Public interface of the flash filesystem core: configuration, instance,
// error codes, and the directory and file operations an embedding program
// calls. Plain records and free functions; every operation returns 0 (or a
// non-negative count, position or tag) on success and a negative lfs_error on
// failure.
#ifndef LFS_H
#define LFS_H

#include <cstdint>

// --- Scalar types ---
typedef uint32_t lfs_size_t;
typedef uint32_t lfs_off_t;
typedef int32_t lfs_ssize_t;
typedef int32_t lfs_soff_t;
typedef uint32_t lfs_block_t;

// Block value meaning "no block", and the marker of a cache holding data of a
// file stored inline in its metadata entry.
constexpr lfs_block_t LFS_BLOCK_NULL = 0xffffffff;
constexpr lfs_block_t LFS_BLOCK_INLINE = 0xfffffffe;

// Limits that apply when the configuration leaves them at 0.
constexpr lfs_size_t LFS_NAME_MAX = 255;
constexpr lfs_size_t LFS_FILE_MAX = 2147483647;
constexpr lfs_size_t LFS_ATTR_MAX = 1022;

// On-disk format version written and accepted: major in the upper 16 bits.
constexpr uint32_t LFS_DISK_VERSION = 0x00020000;
// The later minor version, read when the configuration allows it.
constexpr uint32_t LFS_DISK_VERSION_2_1 = 0x00020001;

// --- Error codes: negated Linux error numbers of the like-named conditions ---
enum lfs_error {
    LFS_ERR_OK = 0,
    LFS_ERR_IO = -5,
    LFS_ERR_BROKEN_CTZ = -83,
    LFS_ERR_CORRUPT = -84,
    LFS_ERR_NOENT = -2,
    LFS_ERR_EXIST = -17,
    LFS_ERR_NOTDIR = -20,
    LFS_ERR_ISDIR = -21,
    LFS_ERR_NOTEMPTY = -39,
    LFS_ERR_BADF = -9,
    LFS_ERR_FBIG = -27,
    LFS_ERR_INVAL = -22,
    LFS_ERR_NOSPC = -28,
    LFS_ERR_NOMEM = -12,
    LFS_ERR_NOATTR = -61,
    LFS_ERR_NAMETOOLONG = -36,
};

// --- Tag types (the type field of a metadata tag) ---
enum lfs_type {
    LFS_TYPE_REG = 0x001,
    LFS_TYPE_DIR = 0x002,

    LFS_TYPE_NAME = 0x000,
    LFS_TYPE_SUPERBLOCK = 0x0ff,

    LFS_TYPE_STRUCT = 0x200,
    LFS_TYPE_DIRSTRUCT = 0x200,
    LFS_TYPE_INLINESTRUCT = 0x201,
    LFS_TYPE_CTZSTRUCT = 0x202,

    LFS_TYPE_USERATTR = 0x300,

    LFS_TYPE_SPLICE = 0x400,
    LFS_TYPE_CREATE = 0x401,
    LFS_TYPE_DELETE = 0x4ff,

    LFS_TYPE_CRC = 0x500,

    LFS_TYPE_TAIL = 0x600,
    LFS_TYPE_SOFTTAIL = 0x600,
    LFS_TYPE_HARDTAIL = 0x601,

    LFS_TYPE_GLOBALS = 0x700,
    LFS_TYPE_MOVESTATE = 0x7ff,

    LFS_TYPE_FROM = 0x100,
    LFS_FROM_NOOP = 0x000,
    LFS_FROM_MOVE = 0x101,
    LFS_FROM_USERATTRS = 0x102,
};

// --- Open flags and the state bits kept in a file handle ---
enum lfs_open_flags {
    LFS_O_RDONLY = 0x1,
    LFS_O_WRONLY = 0x2,
    LFS_O_RDWR = 0x3,
    LFS_O_CREAT = 0x100,
    LFS_O_EXCL = 0x200,
    LFS_O_TRUNC = 0x400,
    LFS_O_APPEND = 0x800,

    LFS_F_DIRTY = 0x10000,
    LFS_F_WRITING = 0x20000,
    LFS_F_READING = 0x40000,
    LFS_F_ERRED = 0x80000,
    LFS_F_INLINE = 0x100000,
    LFS_F_OPENED = 0x200000,
};

// --- Origins of a file seek ---
enum lfs_whence_flags {
    LFS_SEEK_SET = 0,
    LFS_SEEK_CUR = 1,
    LFS_SEEK_END = 2,
};

// --- Configuration, filled by the embedding program and referenced by the
// instance for its whole life ---
struct lfs_config {
    void *context;

    int (*read)(const struct lfs_config *c, lfs_block_t block, lfs_off_t off, void *buffer,
                lfs_size_t size);
    int (*prog)(const struct lfs_config *c, lfs_block_t block, lfs_off_t off, const void *buffer,
                lfs_size_t size);
    int (*erase)(const struct lfs_config *c, lfs_block_t block);
    int (*sync)(const struct lfs_config *c);

    lfs_size_t read_size;
    lfs_size_t prog_size;
    lfs_size_t block_size;
    lfs_size_t block_count;
    int32_t block_cycles;
    lfs_size_t cache_size;
    lfs_size_t lookahead_size;
    void *read_buffer;
    void *prog_buffer;
    void *lookahead_buffer;
    lfs_size_t name_max;
    lfs_size_t file_max;
    lfs_size_t attr_max;
    // Mount also images of on-disk version 2.1 (off: only 2.0). An instance
    // mounted from a 2.1 image is read-only: writing operations refuse it.
    bool accept_v2_1;
    // Bytes of heap the instance may keep for its name cache; 0 (the
    // default) turns the cache off. With it on, each metadata pair the
    // instance fetches is remembered (the pair's state after its last
    // commit, its names and the checksums the fetch read) until a block of
    // the pair is programmed or erased, so looking a name up in a large
    // directory reads nothing already read, and a compaction keeps the tags
    // of the log it rewrites in a table of at most block_size bytes while
    // it runs. The pairs used least recently are let go to stay within the
    // bound; besides it, a fetch or compaction holds at most 6 * block_size
    // bytes while it runs. Results and every byte written are the same with
    // it on or off; only the device reads differ. It assumes that nothing
    // else writes the device while the instance is mounted.
    lfs_size_t name_cache_size;
};

// --- One entry as reported by directory listing and stat ---
struct lfs_info {
    uint8_t type;
    lfs_size_t size;
    char name[LFS_NAME_MAX + 1];
};

// --- A user attribute of a file, given at open ---
struct lfs_attr {
    uint8_t type;
    void *buffer;
    lfs_size_t size;
};

// --- Per-file configuration ---
struct lfs_file_config {
    void *buffer;
    struct lfs_attr *attrs;
    lfs_size_t attr_count;
};

// --- A cache window over one block ---
typedef struct lfs_cache {
    lfs_block_t block;
    lfs_off_t off;
    lfs_size_t size;
    uint8_t *buffer;
} lfs_cache_t;

// --- In-memory view of one fetched metadata pair ---
typedef struct lfs_mdir {
    lfs_block_t pair[2];
    uint32_t rev;
    lfs_off_t off;
    uint32_t etag;
    uint16_t count;
    bool erased;
    bool split;
    lfs_block_t tail[2];
} lfs_mdir_t;

// --- Common prefix of every handle registered in an instance's mlist ---
struct lfs_mlist {
    struct lfs_mlist *next;
    uint16_t id;
    uint8_t type;
    lfs_mdir_t m;
};

// --- Directory handle ---
typedef struct lfs_dir {
    struct lfs_dir *next;
    uint16_t id;
    uint8_t type;
    lfs_mdir_t m;

    lfs_off_t pos;
    lfs_block_t head[2];
} lfs_dir_t;

// --- Reference to a file's skip list of data blocks ---
struct lfs_ctz {
    lfs_block_t head;
    lfs_size_t size;
};

// --- File handle ---
typedef struct lfs_file {
    struct lfs_file *next;
    uint16_t id;
    uint8_t type;
    lfs_mdir_t m;

    struct lfs_ctz ctz;
    uint32_t flags;
    lfs_off_t pos;
    lfs_block_t block;
    lfs_off_t off;
    lfs_cache_t cache;

    const struct lfs_file_config *cfg;
} lfs_file_t;

// --- The superblock record, stored as the inline struct of entry 0 ---
typedef struct lfs_superblock {
    uint32_t version;
    lfs_size_t block_size;
    lfs_size_t block_count;
    lfs_size_t name_max;
    lfs_size_t file_max;
    lfs_size_t attr_max;
} lfs_superblock_t;

// --- Global state: orphan count and pending move, held as XOR of deltas ---
typedef struct lfs_gstate {
    uint32_t tag;
    lfs_block_t pair[2];
} lfs_gstate_t;

// --- One filesystem instance ---
typedef struct lfs {
    lfs_cache_t rcache;
    lfs_cache_t pcache;

    lfs_block_t root[2];
    struct lfs_mlist *mlist;
    // The pairs whose references are being rewritten after they moved to
    // new blocks, innermost first; empty between operations.
    struct lfs_relocation *relocating;
    uint32_t seed;

    lfs_gstate_t gstate;
    lfs_gstate_t gdisk;
    lfs_gstate_t gdelta;

    struct lfs_free {
        lfs_block_t off;
        lfs_block_t size;
        lfs_block_t i;
        lfs_block_t ack;
        uint32_t *buffer;
        // Blocks were handed out or freed since the window was laid: its
        // bitmap may show some free block in use.
        bool stale;
        // Nothing was handed out or freed since the last acknowledgement,
        // and the window was not stale then.
        bool unchanged;
        // A whole round of windows found no free block, and nothing was
        // freed since: requests for a block fail at once instead of walking
        // the filesystem again.
        bool full;
    } free;

    const struct lfs_config *cfg;
    lfs_size_t name_max;
    lfs_size_t file_max;
    lfs_size_t attr_max;
    lfs_size_t total_used_blk;
    // The superblock record as the mount read it; zero until mounted.
    lfs_superblock_t superblock;
    // The name cache (lfs_config.name_cache_size); null when off.
    struct lfs_ncache *ncache;
} lfs_t;

// --- Per-instance default file configurations (process-wide list) ---
struct lfs_cfg_list_s {
    struct lfs_cfg_list_s *next;
    lfs_t *lfs;
    struct lfs_file_config *cfg;
};

extern struct lfs_cfg_list_s *g_cfg_list;

// --- Mounting ---

// Attaches lfs to the device of cfg: checks the configuration, walks the chain
// of metadata pairs from blocks {0, 1}, finds the superblock, checks version
// and limits, and collects the global state. Reads only.
int lfs_mount(lfs_t *lfs, const struct lfs_config *cfg);

// Releases the buffers the instance allocated. Always 0.
int lfs_unmount(lfs_t *lfs);

// Writes an empty filesystem onto the device of cfg: one metadata pair in
// blocks 0 and 1 holding the superblock entry, which is also the root. The
// instance is released again before returning; mount it to use it.
int lfs_format(lfs_t *lfs, const struct lfs_config *cfg);

// Reads the superblock record stored in the pair {0, 1} of the device of cfg,
// without mounting and without printing anything: for learning the geometry
// an image was made with. The record is converted to host order and not
// checked. Returns 0; LFS_ERR_NOENT when the pair holds valid commits but no
// superblock entry (it may have moved further along the chain);
// LFS_ERR_CORRUPT when neither block holds a valid commit; or another
// negative code (a configuration that breaks a rule, a device error). lfs is
// released again before the call returns.
int lfs_fs_probe(lfs_t *lfs, const struct lfs_config *cfg, lfs_superblock_t *superblock);

// --- Directories ---
int lfs_dir_open(lfs_t *lfs, lfs_dir_t *dir, const char *path);

// Opens, like lfs_dir_open, the directory `name` (one path component, not
// "", "." or "..") of the directory open in `parent`. When `name` is the
// entry the last lfs_dir_read of `parent` returned, its entry is read in the
// pair that listing is on: no path is resolved and no pair is fetched but
// the new directory's own, so walking a tree costs the same per entry
// however big its directories or deep its tree. Any other name is looked up
// in the pairs of `parent` from its first. `parent` stays open and
// unchanged; `dir` must be another handle. Errors as lfs_dir_open, and
// LFS_ERR_INVAL for a name that is not one component.
int lfs_dir_openat(lfs_t *lfs, lfs_dir_t *dir, const lfs_dir_t *parent, const char *name);
int lfs_dir_close(lfs_t *lfs, lfs_dir_t *dir);
int lfs_dir_read(lfs_t *lfs, lfs_dir_t *dir, struct lfs_info *info);
int lfs_dir_seek(lfs_t *lfs, lfs_dir_t *dir, lfs_off_t off);
lfs_soff_t lfs_dir_tell(lfs_t *lfs, lfs_dir_t *dir);
int lfs_dir_rewind(lfs_t *lfs, lfs_dir_t *dir);
int lfs_stat(lfs_t *lfs, const char *path, struct lfs_info *info);

// --- Files ---
int lfs_file_open(lfs_t *lfs, lfs_file_t *file, const char *path, int flags);
int lfs_file_opencfg(lfs_t *lfs, lfs_file_t *file, const char *path, int flags,
                     const struct lfs_file_config *cfg);

// Opens, like lfs_file_opencfg with `flags` and `cfg`, the file `name` (one
// path component, not "", "." or "..") of the directory open in `dir`. When
// `name` is the entry the last lfs_dir_read of `dir` returned, its entry is
// read in the pair that listing is on, without resolving a path or fetching
// a pair; any other name is looked up in the pairs of `dir` from its first.
// `dir` stays open and unchanged. Errors as lfs_file_opencfg, and
// LFS_ERR_INVAL for a name that is not one component.
int lfs_file_opencfgat(lfs_t *lfs, lfs_file_t *file, const lfs_dir_t *dir, const char *name,
                       int flags, const struct lfs_file_config *cfg);
int lfs_file_close(lfs_t *lfs, lfs_file_t *file);
lfs_ssize_t lfs_file_read(lfs_t *lfs, lfs_file_t *file, void *buffer, lfs_size_t size);
lfs_soff_t lfs_file_seek(lfs_t *lfs, lfs_file_t *file, lfs_soff_t off, int whence);
lfs_soff_t lfs_file_tell(lfs_t *lfs, lfs_file_t *file);
int lfs_file_rewind(lfs_t *lfs, lfs_file_t *file);
lfs_soff_t lfs_file_size(lfs_t *lfs, lfs_file_t *file);
int lfs_fstat(lfs_t *lfs, lfs_file_t *file, struct lfs_info *info);
// Like lfs_getattr, for the entry of the open file `file`, read where the
// handle holds it (no path is resolved): the attribute as last committed,
// not one pending in the handle's own attribute list.
lfs_ssize_t lfs_file_getattr(lfs_t *lfs, lfs_file_t *file, uint8_t type, void *buffer,
                             lfs_size_t size);
lfs_ssize_t lfs_file_write(lfs_t *lfs, lfs_file_t *file, const void *buffer, lfs_size_t size);
int lfs_file_sync(lfs_t *lfs, lfs_file_t *file);
int lfs_file_truncate(lfs_t *lfs, lfs_file_t *file, lfs_off_t size);

// --- Namespace and attributes ---
int lfs_mkdir(lfs_t *lfs, const char *path);
int lfs_remove(lfs_t *lfs, const char *path);
int lfs_rename(lfs_t *lfs, const char *oldpath, const char *newpath);
lfs_ssize_t lfs_getattr(lfs_t *lfs, const char *path, uint8_t type, void *buffer, lfs_size_t size);

// Like lfs_getattr, for the entry `name` (one path component, not "", "." or
// "..") of the directory open in `dir`. When `name` is the entry the last
// lfs_dir_read of `dir` returned, the attribute is read in the pair that
// listing is on, without resolving a path or fetching a pair, so that a
// listing that reads its entries' attributes costs the same per entry however
// big the directory; any other name is looked up in the pairs of `dir` from
// its first. `dir` stays open and unchanged. Errors as lfs_getattr, and
// LFS_ERR_INVAL for a name that is not one component.
lfs_ssize_t lfs_getattrat(lfs_t *lfs, const lfs_dir_t *dir, const char *name, uint8_t type,
                          void *buffer, lfs_size_t size);
int lfs_setattr(lfs_t *lfs, const char *path, uint8_t type, const void *buffer, lfs_size_t size);
int lfs_removeattr(lfs_t *lfs, const char *path, uint8_t type);

// --- The whole filesystem ---

// Calls cb(data, block) for every block reachable from the superblock chain,
// from skip-list entries and from open files; a nonzero result stops the walk
// and is returned.
int lfs_fs_traverse(lfs_t *lfs, int (*cb)(void *data, lfs_block_t block), void *data);

// Number of blocks in use: the running count when it is known, else a walk.
lfs_ssize_t lfs_fs_size(lfs_t *lfs);

// Erases every block that no walk of the filesystem reaches. 0, -1 for a
// missing instance or a failed allocation, or a negative error.
int lfs_fs_cleanup(lfs_t *lfs);

#endif
