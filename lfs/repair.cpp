// Relocation, orphans and moves.

#include "lfs/lfs_private.h"

// --- Repair before writing: finishing a move and freeing orphans ---

int lfs_fs_demove(lfs_t *lfs) {
    if (!lfs_gstate_hasmove(&lfs->gdisk)) {
        return 0;
    }

    LFS_DEBUG("Fixing move {0x%x, 0x%x} 0x%x", lfs->gdisk.pair[0], lfs->gdisk.pair[1],
              lfs_tag_id(lfs->gdisk.tag));

    lfs_mdir_t movedir;
    int err = lfs_dir_fetch(lfs, &movedir, lfs->gdisk.pair);
    if (err) {
        return err;
    }

    // A recorded move names an entry its pair holds; anything else comes
    // from a damaged image.
    uint16_t moveid = lfs_tag_id(lfs->gdisk.tag);
    if (moveid >= movedir.count) {
        return LFS_ERR_CORRUPT;
    }

    lfs_fs_prepmove(lfs, 0x3ff, nullptr);
    const struct lfs_mattr attrs[] = {{lfs_mktag(LFS_TYPE_DELETE, moveid, 0), nullptr}};
    return lfs_dir_commit(lfs, &movedir, attrs, 1);
}

namespace {

// One walk of the list of pairs that unlinks orphans and links half-orphans
// to the pair their parent names, counting the pairs fixed in *fixed.
int lfs_fs_deorphan_walk(lfs_t *lfs, lfs_size_t *fixed) {
    // The superblock pair is never looked up for a parent: the walk starts
    // as if it continued a directory.
    lfs_mdir_t pdir{};
    pdir.split = true;
    pdir.tail[0] = 0;
    pdir.tail[1] = 1;

    // Each step visits a pair or fixes one; the list holds at most
    // block_count / 2 pairs, so more steps than block_count mean a loop.
    for (lfs_size_t steps = 0; !lfs_pair_isnull(pdir.tail); steps++) {
        if (steps >= lfs->cfg->block_count) {
            return LFS_ERR_CORRUPT;
        }

        lfs_mdir_t dir;
        int err = lfs_dir_fetch(lfs, &dir, pdir.tail);
        if (err) {
            return err;
        }

        // The first pair of a directory, reached through a soft tail.
        if (!pdir.split) {
            lfs_mdir_t parent;
            lfs_stag_t tag = lfs_fs_parent(lfs, pdir.tail, &parent);
            if (tag < 0 && tag != LFS_ERR_NOENT) {
                return tag;
            }

            if (tag == LFS_ERR_NOENT) {
                LFS_DEBUG("Fixing orphan {0x%x, 0x%x}", pdir.tail[0], pdir.tail[1]);
                err = lfs_dir_drop(lfs, &pdir, &dir);
                if (err) {
                    return err;
                }
                *fixed += 1;
                continue;
            }

            lfs_block_t pair[2];
            lfs_stag_t res = lfs_dir_get(lfs, &parent, LFS_MASK_TYPE_ID, tag, pair);
            if (res < 0) {
                return res;
            }
            lfs_pair_fromle32(pair);

            if (!lfs_pair_sync(pair, pdir.tail)) {
                // The parent names the pair's replacement, which the list
                // does not lead to yet.
                LFS_DEBUG("Fixing half-orphan {0x%x, 0x%x} -> {0x%x, 0x%x}", pdir.tail[0],
                          pdir.tail[1], pair[0], pair[1]);
                lfs_pair_tole32(pair);
                const struct lfs_mattr attrs[] = {{lfs_mktag(LFS_TYPE_SOFTTAIL, 0x3ff, 8), pair}};
                err = lfs_dir_commit(lfs, &pdir, attrs, 1);
                lfs_pair_fromle32(pair);
                if (err) {
                    return err;
                }
                *fixed += 1;
                continue;
            }
        }

        pdir = dir;
    }
    return 0;
}

} // namespace

int lfs_fs_deorphan(lfs_t *lfs) {
    if (!lfs_gstate_hasorphans(&lfs->gstate)) {
        return 0;
    }

    // A half-orphan's stale pair can still hold the entry of a directory
    // removed since, which then looks as if it had a parent until the list
    // is relinked past it: walk again until a walk fixes nothing. Each fix
    // unlinks or relinks a pair; more fixes than blocks mean the links of a
    // damaged image chase each other.
    lfs_size_t fixes = 0;
    while (true) {
        lfs_size_t fixed = 0;
        int err = lfs_fs_deorphan_walk(lfs, &fixed);
        if (err) {
            return err;
        }
        if (fixed == 0) {
            break;
        }
        fixes += fixed;
        if (fixes > lfs->cfg->block_count) {
            return LFS_ERR_CORRUPT;
        }
    }

    // The count is cleared in steps the adjustment can express: a damaged
    // image can hold a count above what one step takes.
    while (lfs_gstate_hasorphans(&lfs->gstate)) {
        int n = static_cast<int>(lfs_min(lfs_tag_size(lfs->gstate.tag), 128));
        lfs_fs_preporphans(lfs, static_cast<int8_t>(-n));
    }
    return 0;
}

int lfs_fs_forceconsistency(lfs_t *lfs) {
    int err = lfs_fs_demove(lfs);
    if (err) {
        return err;
    }
    return lfs_fs_deorphan(lfs);
}
