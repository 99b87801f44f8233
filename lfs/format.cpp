// Formatting: an empty filesystem, one metadata pair in blocks 0 and 1 that
// holds the superblock entry and is also the root directory.
#include "lfs/lfs_private.h"

#include <cstring>

namespace {

int lfs_format_pair(lfs_t *lfs) {
    // Every block counts as free and the search starts at block 0, without
    // walking the device.
    memset(lfs->free.buffer, 0, lfs->cfg->lookahead_size);
    lfs->free.off = 0;
    lfs->free.size = lfs_min(8 * lfs->cfg->lookahead_size, lfs->cfg->block_count);
    lfs->free.i = 0;
    lfs_alloc_ack(lfs);

    lfs_mdir_t root;
    int err = lfs_dir_alloc(lfs, &root);
    if (err) {
        return err;
    }

    lfs_superblock_t superblock = {LFS_DISK_VERSION, lfs->cfg->block_size, lfs->cfg->block_count,
                                   lfs->name_max,    lfs->file_max,        lfs->attr_max};
    lfs_superblock_tole32(&superblock);
    const struct lfs_mattr attrs[3] = {
        {lfs_mktag(LFS_TYPE_CREATE, 0, 0), nullptr},
        {lfs_mktag(LFS_TYPE_SUPERBLOCK, 0, sizeof(LFS_SUPERBLOCK_MAGIC)), LFS_SUPERBLOCK_MAGIC},
        {lfs_mktag(LFS_TYPE_INLINESTRUCT, 0, sizeof(superblock)), &superblock},
    };
    err = lfs_dir_commit(lfs, &root, attrs, 3);
    if (err) {
        return err;
    }

    // Read the pair back, then write it once more into its other block, so
    // that neither block keeps an older log.
    const lfs_block_t pair[2] = {0, 1};
    err = lfs_dir_fetch(lfs, &root, pair);
    if (err) {
        return err;
    }
    root.erased = false;
    return lfs_dir_commit(lfs, &root, nullptr, 0);
}

} // namespace

int lfs_format(lfs_t *lfs, const struct lfs_config *cfg) {
    int err = lfs_init(lfs, cfg);
    if (err) {
        return err;
    }
    err = lfs_format_pair(lfs);
    lfs_deinit(lfs);
    return err;
}
