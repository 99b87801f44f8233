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
int lfs_dir_fetch(lfs_t *lfs, lfs_mdir_t *dir, const lfs_block_t pair[2]);
lfs_stag_t lfs_dir_getslice(lfs_t *lfs, const lfs_mdir_t *dir, lfs_tag_t gmask, lfs_tag_t gtag,
                            lfs_off_t goff, void *gbuffer, lfs_size_t gsize);
lfs_stag_t lfs_dir_get(lfs_t *lfs, const lfs_mdir_t *dir, lfs_tag_t gmask, lfs_tag_t gtag,
                       void *buffer);
int lfs_dir_getread(lfs_t *lfs, const lfs_mdir_t *dir, const lfs_cache_t *pcache,
                    lfs_cache_t *rcache, lfs_size_t hint, lfs_tag_t gmask, lfs_tag_t gtag,
                    lfs_off_t off, void *buffer, lfs_size_t size);
int lfs_dir_getgstate(lfs_t *lfs, const lfs_mdir_t *dir, lfs_gstate_t *gstate);
int lfs_dir_getinfo(lfs_t *lfs, lfs_mdir_t *dir, uint16_t id, struct lfs_info *info);
int lfs_dir_find_match(void *data, lfs_tag_t tag, const void *buffer);
lfs_stag_t lfs_dir_find(lfs_t *lfs, lfs_mdir_t *dir, const char **path, uint16_t *id);

// --- alloc.cpp: block allocator ---
void lfs_alloc_reset(lfs_t *lfs);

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
int lfs_file_flush(lfs_t *lfs, lfs_file_t *file);
int lfs_file_sync(lfs_t *lfs, lfs_file_t *file);

#endif
