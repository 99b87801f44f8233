// Internal interface of the filesystem core, grouped by the source file that
// implements each part: an index of the core.
#ifndef LFS_PRIVATE_H
#define LFS_PRIVATE_H

#include "lfs/format.h"
#include "lfs/lfs.h"
#include "lfs/lfs_util.h"

// --- init.cpp: configuration checks and the instance's buffers ---
int lfs_init(lfs_t *lfs, const struct lfs_config *cfg);
int lfs_deinit(lfs_t *lfs);

// --- bd.cpp: block device caching layer ---

// Bytes taken per read of the caching layer when a stretch of a block is
// checksummed, compared or copied.
inline constexpr lfs_size_t LFS_SCAN_CHUNK = 64;

// Serves a read at *off of block from a cache window: when the window holds
// *off, copies as many of the *size bytes as it holds, advances *data, *off
// and *size, and returns true. When the window starts after *off, limits
// *diff to the bytes before it. A null cache serves nothing.
bool lfs_cache_serve(const lfs_cache_t *cache, lfs_block_t block, lfs_off_t *off, uint8_t **data,
                     lfs_size_t *size, lfs_size_t *diff);
void lfs_cache_drop(lfs_t *lfs, lfs_cache_t *rcache);
void lfs_cache_zero(lfs_t *lfs, lfs_cache_t *pcache);
int lfs_bd_read(lfs_t *lfs, const lfs_cache_t *pcache, lfs_cache_t *rcache, lfs_size_t hint,
                lfs_block_t block, lfs_off_t off, void *buffer, lfs_size_t size);
int lfs_bd_cmp(lfs_t *lfs, const lfs_cache_t *pcache, lfs_cache_t *rcache, lfs_size_t hint,
               lfs_block_t block, lfs_off_t off, const void *buffer, lfs_size_t size);
int lfs_bd_flush(lfs_t *lfs, lfs_cache_t *pcache, lfs_cache_t *rcache, bool validate);
int lfs_bd_sync(lfs_t *lfs, lfs_cache_t *pcache, lfs_cache_t *rcache, bool validate);
int lfs_bd_prog(lfs_t *lfs, lfs_cache_t *pcache, lfs_cache_t *rcache, bool validate,
                lfs_block_t block, lfs_off_t off, const void *buffer, lfs_size_t size);
int lfs_bd_erase(lfs_t *lfs, lfs_block_t block);

// --- fetch.cpp: metadata pair fetch and lookup ---

// Where a payload lies on the device.
struct lfs_diskoff {
    lfs_block_t block;
    lfs_off_t off;
};

// Context of a name lookup's match callback.
struct lfs_dir_find_match {
    lfs_t *lfs;
    const void *name;
    lfs_size_t size;
};

lfs_stag_t lfs_dir_fetchmatch(lfs_t *lfs, lfs_mdir_t *dir, const lfs_block_t pair[2],
                              lfs_tag_t fmask, lfs_tag_t ftag, uint16_t *id,
                              int (*cb)(void *data, lfs_tag_t tag, const void *buffer), void *data);
// As lfs_dir_fetchmatch, without the line reporting a pair that holds no
// valid commit: for probing a device whose geometry is not yet known.
lfs_stag_t lfs_dir_fetchmatch_quiet(lfs_t *lfs, lfs_mdir_t *dir, const lfs_block_t pair[2],
                                    lfs_tag_t fmask, lfs_tag_t ftag, uint16_t *id,
                                    int (*cb)(void *data, lfs_tag_t tag, const void *buffer),
                                    void *data);
int lfs_dir_fetch(lfs_t *lfs, lfs_mdir_t *dir, const lfs_block_t pair[2]);
// The result of a fetch that accepted a commit, from the match `besttag`
// the log gave: the pending move of the global state applied, *id (when
// given) set, and the match, LFS_ERR_NOENT or 0 returned.
lfs_stag_t lfs_dir_fetch_result(lfs_t *lfs, const lfs_mdir_t *dir, lfs_stag_t besttag,
                                uint16_t *id);
lfs_stag_t lfs_dir_getslice(lfs_t *lfs, const lfs_mdir_t *dir, lfs_tag_t gmask, lfs_tag_t gtag,
                            lfs_off_t goff, void *gbuffer, lfs_size_t gsize);
lfs_stag_t lfs_dir_get(lfs_t *lfs, const lfs_mdir_t *dir, lfs_tag_t gmask, lfs_tag_t gtag,
                       void *buffer);
int lfs_dir_getread(lfs_t *lfs, const lfs_mdir_t *dir, const lfs_cache_t *pcache,
                    lfs_cache_t *rcache, lfs_size_t hint, lfs_tag_t gmask, lfs_tag_t gtag,
                    lfs_off_t off, void *buffer, lfs_size_t size);
int lfs_dir_getgstate(lfs_t *lfs, const lfs_mdir_t *dir, lfs_gstate_t *gstate);
int lfs_dir_getinfo(lfs_t *lfs, lfs_mdir_t *dir, uint16_t id, struct lfs_info *info);
// Reads user attribute `type` of entry `id` of `dir` into `buffer` (at most
// `size` bytes); returns its stored size, LFS_ERR_NOATTR when absent.
lfs_ssize_t lfs_dir_getattr(lfs_t *lfs, lfs_mdir_t *dir, uint16_t id, uint8_t type, void *buffer,
                            lfs_size_t size);
int lfs_dir_find_match(void *data, lfs_tag_t tag, const void *buffer);
// The next name of a path that its lookup enters, at or after `name`:
// separators, "." and ".." skipped, and a name dropped when a later ".."
// comes back to its level. Points at the end of the path when none is left.
const char *lfs_path_next(const char *name);
lfs_stag_t lfs_dir_find(lfs_t *lfs, lfs_mdir_t *dir, const char **path, uint16_t *id);
// Looks the name (namelen bytes) up in the directory whose first pair is
// dir->tail, pair by pair: the name tag found, with dir the pair holding it
// and *id its id, or LFS_ERR_NOENT with dir the last pair and *id the
// insertion point, or another error.
lfs_stag_t lfs_dir_find_name(lfs_t *lfs, lfs_mdir_t *dir, const char *name, lfs_size_t namelen,
                             uint16_t *id);
// Looks up `name`, one path component, in the directory open in `parent`,
// with the results of lfs_dir_find for a last component; the entry the
// listing returned last is read without a fetch.
lfs_stag_t lfs_dir_findat(lfs_t *lfs, const lfs_dir_t *parent, lfs_mdir_t *dir, const char *name,
                          uint16_t *id);

// --- ncache.cpp: the name cache (lfs_config.name_cache_size) ---

// Sets up the instance's cache when the configuration asks for one; an
// instance that cannot have it runs without. lfs_ncache_destroy frees it.
void lfs_ncache_create(lfs_t *lfs);
void lfs_ncache_destroy(lfs_t *lfs);
// Forgets every pair that holds `block`: called before the block is
// programmed or erased.
void lfs_ncache_drop(lfs_t *lfs, lfs_block_t block);
// lfs_dir_fetchmatch of `pair` looking for the name (namelen bytes) as
// lfs_dir_find_name does, or lfs_dir_fetch when name is null, answered from
// the cache (filled on a miss): the same results, *dir and seed.
lfs_stag_t lfs_ncache_fetch(lfs_t *lfs, lfs_mdir_t *dir, const lfs_block_t pair[2],
                            const char *name, lfs_size_t namelen, uint16_t *id);
// lfs_dir_get of the struct of entry `id` of `dir` (mask type1 and id, 8
// bytes into `buffer`), answered from the cache when it holds the pair as
// `dir` shows it.
lfs_stag_t lfs_ncache_getstruct(lfs_t *lfs, const lfs_mdir_t *dir, uint16_t id, void *buffer);
// The order of names in a pair, as lfs_dir_find_match compares a stored
// name with a searched one: LFS_CMP_LT, LFS_CMP_EQ or LFS_CMP_GT for the
// stored name sorting before, equal to or after the searched one.
int lfs_name_cmp(const void *stored, lfs_size_t storedlen, const void *searched,
                 lfs_size_t searchedlen);

// --- mount.cpp: mount and unmount ---

// Writing operations call this before changing anything: 0, or
// LFS_ERR_INVAL for an instance mounted from a version 2.1 image, which this
// core reads but does not write.
int lfs_fs_checkwritable(lfs_t *lfs);

// --- alloc.cpp: block allocator and filesystem traversal ---

// A traversal callback: 0 continues the walk, anything else stops it and is
// returned by the walk.
typedef int (*lfs_traverse_cb)(void *data, lfs_block_t block);

int lfs_alloc(lfs_t *lfs, lfs_block_t *block);
void lfs_alloc_ack(lfs_t *lfs);
void lfs_alloc_reset(lfs_t *lfs);
// Tells the allocator that blocks may have become free (an entry removed or
// its blocks replaced, a pair dropped or moved, a file handle's blocks let
// go): a device found full is searched again at the next request.
void lfs_alloc_freed(lfs_t *lfs);
int lfs_alloc_lookahead(void *data, lfs_block_t block);
int lfs_ctz_traverse(lfs_t *lfs, const lfs_cache_t *pcache, lfs_cache_t *rcache, lfs_block_t head,
                     lfs_size_t size, lfs_traverse_cb cb, void *data, lfs_size_t *cnt);
int lfs_fs_traverseraw(lfs_t *lfs, lfs_traverse_cb cb, void *data, bool includeorphans);
int lfs_fs_size_count(void *data, lfs_block_t block);
// The cleanup bitmap: one bit per block, least significant bit first. Block
// numbers past the device (damaged pointers) mark nothing.
struct lfs_cleanup_bitmap {
    uint8_t *bits;
    lfs_size_t block_count;
};
int lfs_fs_set_bitmap(void *data, lfs_block_t block);
// Lowers the count of blocks in use; a count that would go below zero becomes
// 0 (unknown), so the next size query walks the device again.
void lfs_fs_used_sub(lfs_t *lfs, lfs_size_t blocks);

// --- commit.cpp: metadata commits ---

// One attribute of a commit. Bit 31 of tag set: buffer is an lfs_diskoff and
// the payload is copied from the device; clear: buffer holds the payload.
struct lfs_mattr {
    lfs_tag_t tag;
    const void *buffer;
};

// State of a commit being written into one block.
struct lfs_commit {
    lfs_block_t block;
    lfs_off_t off;
    lfs_tag_t ptag;
    uint32_t crc;
    lfs_off_t begin;
    lfs_off_t end;
};

// Context of the traversal callback that writes entries into a commit.
struct lfs_dir_commit_commit {
    lfs_t *lfs;
    struct lfs_commit *commit;
};

typedef int (*lfs_dir_traverse_cb)(void *data, lfs_tag_t tag, const void *buffer);

int lfs_dir_commit(lfs_t *lfs, lfs_mdir_t *dir, const struct lfs_mattr *attrs, int attrcount);
int lfs_dir_alloc(lfs_t *lfs, lfs_mdir_t *dir);
int lfs_dir_drop(lfs_t *lfs, lfs_mdir_t *dir, lfs_mdir_t *tail);
int lfs_dir_traverse(lfs_t *lfs, const lfs_mdir_t *dir, lfs_off_t off, lfs_tag_t ptag,
                     const struct lfs_mattr *attrs, int attrcount, lfs_tag_t tmask, lfs_tag_t ttag,
                     uint16_t begin, uint16_t end, int16_t diff, lfs_dir_traverse_cb cb,
                     void *data);
int lfs_dir_traverse_filter(void *p, lfs_tag_t tag, const void *buffer);
int lfs_dir_commitprog(lfs_t *lfs, struct lfs_commit *commit, const void *buffer, lfs_size_t size);
int lfs_dir_commitattr(lfs_t *lfs, struct lfs_commit *commit, lfs_tag_t tag, const void *buffer);
int lfs_dir_commitcrc(lfs_t *lfs, struct lfs_commit *commit);
int lfs_dir_commit_commit(void *p, lfs_tag_t tag, const void *buffer);

// --- compact.cpp: compaction and splitting ---
int lfs_dir_compact(lfs_t *lfs, lfs_mdir_t *dir, const struct lfs_mattr *attrs, int attrcount,
                    lfs_mdir_t *source, uint16_t begin, uint16_t end);
int lfs_dir_split(lfs_t *lfs, lfs_mdir_t *dir, const struct lfs_mattr *attrs, int attrcount,
                  lfs_mdir_t *source, uint16_t split, uint16_t end);
int lfs_dir_commit_size(void *p, lfs_tag_t tag, const void *buffer);

// --- relocate.cpp (global-state records, list walks, relocation) and
// repair.cpp (repair before writing): relocation, orphans and moves ---

// A pair that compaction moved to new blocks, from the move until its parent
// and predecessor name the new blocks. Meanwhile the list still leads to the
// old blocks, whose log lacks the commit that moved the pair: the searches for
// a predecessor or a parent (which commit to what they find) read the pair in
// its new blocks, and commits to the pair keep `dir` (the compacted record)
// current. The allocator's walk still counts the old blocks, which the list
// keeps naming if the rewrite fails. Lives on the compaction's stack.
struct lfs_relocation {
    struct lfs_relocation *next;
    lfs_block_t oldpair[2];
    lfs_mdir_t *dir;
};

// Context of the parent search's match callback.
struct lfs_fs_parent_match {
    lfs_t *lfs;
    lfs_block_t pair[2];
};

int lfs_fs_pred(lfs_t *lfs, const lfs_block_t pair[2], lfs_mdir_t *pdir);
lfs_stag_t lfs_fs_parent(lfs_t *lfs, const lfs_block_t pair[2], lfs_mdir_t *parent);
int lfs_fs_parent_match(void *data, lfs_tag_t tag, const void *buffer);
int lfs_fs_relocate(lfs_t *lfs, const lfs_block_t oldpair[2], const lfs_block_t newpair[2]);
void lfs_fs_preporphans(lfs_t *lfs, int8_t orphans);
void lfs_fs_prepmove(lfs_t *lfs, uint16_t id, const lfs_block_t pair[2]);
int lfs_fs_demove(lfs_t *lfs);
int lfs_fs_deorphan(lfs_t *lfs);
int lfs_fs_forceconsistency(lfs_t *lfs);

// --- dir.cpp: open handles ---

// Adds a handle at the head of the instance's list of open handles.
void lfs_mlist_append(lfs_t *lfs, struct lfs_mlist *mlist);
// Unlinks the first element that is this handle; absent handles are ignored.
void lfs_mlist_remove(lfs_t *lfs, struct lfs_mlist *mlist);

// --- file.cpp: file handles and reading ---
int lfs_ctz_index(lfs_t *lfs, lfs_off_t *off);
int lfs_ctz_find(lfs_t *lfs, const lfs_cache_t *pcache, lfs_cache_t *rcache, lfs_block_t head,
                 lfs_size_t size, lfs_size_t pos, lfs_block_t *block, lfs_off_t *off);
struct lfs_file_config *find_cfg(lfs_t *lfs);
int insert_into_cfg_list(lfs_t *lfs, struct lfs_file_config **cfg);
// Lowers the count of blocks in use by the blocks of a dropped skip list (a
// list of size 0 has none).
void lfs_ctz_unuse(lfs_t *lfs, const struct lfs_ctz *ctz);

// --- write.cpp: file writing ---
int lfs_file_flush(lfs_t *lfs, lfs_file_t *file);
int lfs_file_outline(lfs_t *lfs, lfs_file_t *file);
int lfs_file_relocate(lfs_t *lfs, lfs_file_t *file);
int lfs_ctz_extend(lfs_t *lfs, lfs_cache_t *pcache, lfs_cache_t *rcache, lfs_block_t head,
                   lfs_size_t size, lfs_block_t *block, lfs_off_t *off);

// --- namespace.cpp: namespace operations ---
int lfs_commitattr(lfs_t *lfs, const char *path, uint8_t type, const void *buffer, lfs_size_t size);

#endif
