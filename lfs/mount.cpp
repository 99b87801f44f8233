// Mount and unmount: walking the chain of metadata pairs from {0, 1}, finding
// the superblock, checking version and limits, and collecting the global
// state.
#include "lfs/lfs_private.h"

namespace {

// Adopts the limits recorded by the superblock where they are set; a limit
// above the instance's own is refused.
int lfs_mount_limits(lfs_t *lfs, const lfs_superblock_t *superblock) {
    // Zero means the superblock records no limit, so the instance keeps its own. With an instance
    // name_max of 255, a recorded 64 lowers it to 64, while 300 is refused. A refusal further down
    // leaves the earlier limits already lowered.
    if (superblock->name_max) {
        if (superblock->name_max > lfs->name_max) {
            LFS_ERROR("Unsupported name_max (%u > %u)", superblock->name_max, lfs->name_max);
            return LFS_ERR_INVAL;
        }
        lfs->name_max = superblock->name_max;
    }
    if (superblock->file_max) {
        if (superblock->file_max > lfs->file_max) {
            LFS_ERROR("Unsupported file_max (%u > %u)", superblock->file_max, lfs->file_max);
            return LFS_ERR_INVAL;
        }
        lfs->file_max = superblock->file_max;
    }
    if (superblock->attr_max) {
        if (superblock->attr_max > lfs->attr_max) {
            LFS_ERROR("Unsupported attr_max (%u > %u)", superblock->attr_max, lfs->attr_max);
            return LFS_ERR_INVAL;
        }
        lfs->attr_max = superblock->attr_max;
    }
    return 0;
}

// Matches the superblock entry of a pair: its type, id 0 and the magic.
struct lfs_dir_find_match lfs_superblock_match(lfs_t *lfs) {
    return {lfs, LFS_SUPERBLOCK_MAGIC, sizeof(LFS_SUPERBLOCK_MAGIC)};
}

// The walk of the chain; the caller releases the instance on failure.
int lfs_mount_chain(lfs_t *lfs) {
    lfs_mdir_t dir = {};
    // Starting with {0, 1} as the tail lets the loop treat the first pair like every later one.
    dir.tail[0] = 0;
    dir.tail[1] = 1;
    lfs_size_t cycle = 0;

    while (!lfs_pair_isnull(dir.tail)) {
        // A chain longer than the device can hold must loop.
        if (cycle >= lfs->cfg->block_count / 2) {
            return LFS_ERR_CORRUPT;
        }
        cycle += 1;

        struct lfs_dir_find_match match = lfs_superblock_match(lfs);
        // The fetch overwrites dir, including its tail, so the pair to read is copied out first.
        // The tail it leaves there drives the next round.
        lfs_block_t tail[2] = {dir.tail[0], dir.tail[1]};
        lfs_stag_t tag = lfs_dir_fetchmatch(lfs, &dir, tail, LFS_MASK_TYPE_ID,
                                            lfs_mktag(LFS_TYPE_SUPERBLOCK, 0, 8), nullptr,
                                            lfs_dir_find_match, &match);
        if (tag < 0) {
            return tag;
        }

        // Zero means the pair was read but holds no superblock entry, which is normal further
        // along the chain. If several pairs match, the last one decides the root.
        if (tag && !lfs_tag_isdelete(tag)) {
            lfs->root[0] = dir.pair[0];
            lfs->root[1] = dir.pair[1];

            lfs_superblock_t superblock;
            lfs_stag_t res =
                lfs_dir_get(lfs, &dir, LFS_MASK_TYPE_ID,
                            lfs_mktag(LFS_TYPE_INLINESTRUCT, 0, sizeof(superblock)), &superblock);
            if (res < 0) {
                return res;
            }
            // The fields are stored little-endian, so this has to come before any of them is used.
            lfs_superblock_fromle32(&superblock);

            // The halves serve only the error message: 0x00020001 would print as v2.1. Acceptance
            // compares the whole word.
            uint16_t major = (superblock.version >> 16) & 0xffff;
            uint16_t minor = (superblock.version >> 0) & 0xffff;
            bool accepted = superblock.version == LFS_DISK_VERSION ||
                            (superblock.version == LFS_DISK_VERSION_2_1 && lfs->cfg->accept_v2_1);
            if (!accepted) {
                LFS_ERROR("Invalid version v%u.%u", major, minor);
                return LFS_ERR_INVAL;
            }
            // lfs_fs_checkwritable later decides from this copy.
            lfs->superblock = superblock;

            int err = lfs_mount_limits(lfs, &superblock);
            if (err) {
                return err;
            }
        }

        // This runs for pairs without a superblock too, so the global state is complete only once
        // the chain ends.
        int err = lfs_dir_getgstate(lfs, &dir, &lfs->gstate);
        if (err) {
            return err;
        }
    }

    // The walk sets the root only on a superblock match, so a null root means none was found.
    if (lfs_pair_isnull(lfs->root)) {
        return LFS_ERR_INVAL;
    }
    return 0;
}

} // namespace

int lfs_mount(lfs_t *lfs, const struct lfs_config *cfg) {
    int err = lfs_init(lfs, cfg);
    if (err) {
        return err;
    }

    err = lfs_mount_chain(lfs);
    if (err) {
        // The result of the unmount is dropped so that the caller sees why the mount failed.
        lfs_unmount(lfs);
        return err;
    }

    if (!lfs_gstate_iszero(&lfs->gstate)) {
        LFS_DEBUG("Found pending gstate 0x%08x%08x%08x", lfs->gstate.tag, lfs->gstate.pair[0],
                  lfs->gstate.pair[1]);
    }
    // A set top bit counts as one more orphan.
    lfs->gstate.tag += !lfs_tag_isvalid(lfs->gstate.tag);
    // The copy follows the orphan adjustment so that both states start out equal.
    lfs->gdisk = lfs->gstate;

    lfs_alloc_reset(lfs);
    return 0;
}

int lfs_unmount(lfs_t *lfs) {
    return lfs_deinit(lfs);
}

// Reads the superblock from pair {0, 1} alone, without following the chain or checking version and
// limits. The caller's structure is meaningful only when 0 is returned.
int lfs_fs_probe(lfs_t *lfs, const struct lfs_config *cfg, lfs_superblock_t *superblock) {
    int err = lfs_init(lfs, cfg);
    if (err) {
        return err;
    }
    // Too small a device holds no pair; nothing is read.
    if (cfg->block_count < 2) {
        lfs_deinit(lfs);
        return LFS_ERR_CORRUPT;
    }

    lfs_mdir_t dir;
    const lfs_block_t pair[2] = {0, 1};
    struct lfs_dir_find_match match = lfs_superblock_match(lfs);
    lfs_stag_t tag = lfs_dir_fetchmatch_quiet(lfs, &dir, pair, LFS_MASK_TYPE_ID,
                                              lfs_mktag(LFS_TYPE_SUPERBLOCK, 0, 8), nullptr,
                                              lfs_dir_find_match, &match);
    // A missing or deleted superblock becomes LFS_ERR_NOENT, while errors from the fetch itself
    // pass through unchanged.
    if (tag >= 0 && (tag == 0 || lfs_tag_isdelete(tag))) {
        tag = LFS_ERR_NOENT;
    }
    if (tag >= 0) {
        tag = lfs_dir_get(lfs, &dir, LFS_MASK_TYPE_ID,
                          lfs_mktag(LFS_TYPE_INLINESTRUCT, 0, sizeof(*superblock)), superblock);
    }
    // Releasing before looking at the result covers success and failure alike; the superblock lies
    // in the caller's memory and outlives the instance.
    lfs_deinit(lfs);
    if (tag < 0) {
        return tag;
    }
    lfs_superblock_fromle32(superblock);
    return 0;
}

int lfs_fs_checkwritable(lfs_t *lfs) {
    // A volume of version 2.1, mounted through accept_v2_1, can thus be told apart before a write.
    return lfs->superblock.version == LFS_DISK_VERSION_2_1 ? LFS_ERR_INVAL : 0;
}
