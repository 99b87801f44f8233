// Compaction and splitting: a pair rewritten into its other block with only
// the latest value of every attribute, split into a chain while too big,
// moved to fresh blocks for wear levelling or off a block that fails.
#include "lfs/lfs_private.h"

namespace {

constexpr lfs_block_t LFS_SUPERBLOCK_PAIR[2] = {0, 1};

// Tags a compaction keeps: names, structs, user attributes and commit-time
// instructions, for every id; splices, CRCs, tails and global state go.
constexpr lfs_tag_t LFS_COMPACT_MASK = lfs_mktag(0x400, 0x3ff, 0);

// Room one pair leaves besides its entries: a tail entry, a CRC entry with
// its checksum and a global-state entry.
constexpr lfs_size_t LFS_COMPACT_OVERHEAD = 36;

// Writes the compacted log into dir->pair[1]. Sets *bad when the block did
// not take it (LFS_ERR_CORRUPT from erasing, writing or checking).
int lfs_dir_compact_write(lfs_t *lfs, lfs_mdir_t *dir, const struct lfs_mattr *attrs, int attrcount,
                          lfs_mdir_t *source, uint16_t begin, uint16_t end, bool relocated,
                          struct lfs_commit *commit, bool *bad) {
    *commit = {dir->pair[1], 0, 0xffffffff, 0xffffffff, 0, lfs->cfg->block_size - 8};
    *bad = false;
    int err = lfs_bd_erase(lfs, dir->pair[1]);
    if (err) {
        *bad = err == LFS_ERR_CORRUPT;
        return err;
    }
    // Whatever the read cache held of the erased block is stale now.
    if (lfs->rcache.block == dir->pair[1]) {
        lfs_cache_drop(lfs, &lfs->rcache);
    }

    uint32_t rev = lfs_tole32(dir->rev);
    err = lfs_dir_commitprog(lfs, commit, &rev, sizeof(rev));
    if (err) {
        *bad = err == LFS_ERR_CORRUPT;
        return err;
    }

    struct lfs_dir_commit_commit ctx = {lfs, commit};
    err = lfs_dir_traverse(lfs, source, 0, 0xffffffff, attrs, attrcount, LFS_COMPACT_MASK, 0, begin,
                           end, static_cast<int16_t>(-begin), lfs_dir_commit_commit, &ctx);
    if (err) {
        *bad = err == LFS_ERR_CORRUPT;
        return err;
    }

    if (!lfs_pair_isnull(dir->tail)) {
        lfs_block_t tail[2] = {dir->tail[0], dir->tail[1]};
        lfs_pair_tole32(tail);
        err = lfs_dir_commitattr(lfs, commit,
                                 lfs_mktag(LFS_TYPE_TAIL + dir->split, 0x3ff, sizeof(tail)), tail);
        if (err) {
            *bad = err == LFS_ERR_CORRUPT;
            return err;
        }
    }

    // A relocating compaction leaves the global-state change to the commits
    // of the relocation.
    lfs_gstate_t delta{};
    if (!relocated) {
        lfs_gstate_xor(&delta, &lfs->gdisk);
        lfs_gstate_xor(&delta, &lfs->gstate);
    }
    lfs_gstate_xor(&delta, &lfs->gdelta);
    delta.tag &= ~lfs_mktag(0, 0, 0x3ff);
    err = lfs_dir_getgstate(lfs, dir, &delta);
    if (err) {
        return err;
    }
    if (!lfs_gstate_iszero(&delta)) {
        lfs_gstate_tole32(&delta);
        err = lfs_dir_commitattr(lfs, commit, lfs_mktag(LFS_TYPE_MOVESTATE, 0x3ff, sizeof(delta)),
                                 &delta);
        if (err) {
            *bad = err == LFS_ERR_CORRUPT;
            return err;
        }
    }

    err = lfs_dir_commitcrc(lfs, commit);
    if (err) {
        *bad = err == LFS_ERR_CORRUPT;
        return err;
    }
    LFS_ASSERT(commit->off % lfs->cfg->prog_size == 0);
    return 0;
}

} // namespace

int lfs_dir_commit_size(void *p, lfs_tag_t tag, const void *buffer) {
    (void)buffer;
    *static_cast<lfs_size_t *>(p) += lfs_tag_dsize(tag);
    return 0;
}

int lfs_dir_split(lfs_t *lfs, lfs_mdir_t *dir, const struct lfs_mattr *attrs, int attrcount,
                  lfs_mdir_t *source, uint16_t split, uint16_t end) {
    // No acknowledgement of the allocator here: the operation that commits
    // may hold blocks no walk reaches yet (a new directory's pair before the
    // commit that links it), which only the allocator's budget since the
    // operation's own acknowledgement keeps from being handed out again.
    lfs_mdir_t tail;
    int err = lfs_dir_alloc(lfs, &tail);
    if (err) {
        return err;
    }

    // The new pair goes between dir and dir's old tail.
    tail.split = dir->split;
    tail.tail[0] = dir->tail[0];
    tail.tail[1] = dir->tail[1];
    err = lfs_dir_compact(lfs, &tail, attrs, attrcount, source, split, end);
    if (err) {
        // The program cache may still hold part of the new pair's log. The
        // caller can go on compacting dir without the split; those bytes
        // belong to a pair that nothing refers to and must not reach the
        // device with the caller's.
        lfs_cache_drop(lfs, &lfs->pcache);
        return err;
    }

    dir->tail[0] = tail.pair[0];
    dir->tail[1] = tail.pair[1];
    dir->split = true;
    if (lfs_pair_cmp(dir->pair, lfs->root) == 0 && split == 0) {
        lfs->root[0] = tail.pair[0];
        lfs->root[1] = tail.pair[1];
    }
    return 0;
}

int lfs_dir_compact(lfs_t *lfs, lfs_mdir_t *dir, const struct lfs_mattr *attrs, int attrcount,
                    lfs_mdir_t *source, uint16_t begin, uint16_t end) {
    const struct lfs_config *cfg = lfs->cfg;
    const lfs_block_t oldpair[2] = {dir->pair[0], dir->pair[1]};
    bool relocated = false;
    bool tired = false;

    // Split off the upper half while the kept entries fill more than half a
    // block (leaving room to append) or are too many to number.
    while (end - begin > 1) {
        lfs_size_t size = 0;
        int err =
            lfs_dir_traverse(lfs, source, 0, 0xffffffff, attrs, attrcount, LFS_COMPACT_MASK, 0,
                             begin, end, static_cast<int16_t>(-begin), lfs_dir_commit_size, &size);
        if (err) {
            return err;
        }
        if (end - begin < 0xff &&
            size <= lfs_min(cfg->block_size - LFS_COMPACT_OVERHEAD,
                            lfs_alignup(cfg->block_size / 2, cfg->prog_size))) {
            break;
        }

        uint16_t split = static_cast<uint16_t>((end - begin) / 2);
        err = lfs_dir_split(lfs, dir, attrs, attrcount, source,
                            static_cast<uint16_t>(begin + split), end);
        if (err) {
            if (err == LFS_ERR_NOSPC && size <= cfg->block_size - LFS_COMPACT_OVERHEAD) {
                break;
            }
            return err;
        }
        end = static_cast<uint16_t>(begin + split);
    }

    // Wear levelling: every so many compactions the pair moves to a fresh
    // block; the superblock pair instead hands its entries to a new pair
    // while the device is less than half full. A format (no root yet) writes
    // the superblock pair in place: the device still holds whatever it held
    // before, and the walks that link a new pair in would take that for the
    // filesystem.
    dir->rev += 1;
    if (cfg->block_cycles > 0 &&
        dir->rev % ((static_cast<uint32_t>(cfg->block_cycles) + 1) | 1) == 0) {
        const bool superblock = lfs_pair_cmp(dir->pair, LFS_SUPERBLOCK_PAIR) == 0;
        if (superblock && !lfs_pair_isnull(lfs->root)) {
            lfs_ssize_t used = lfs_fs_size(lfs);
            if (used < 0) {
                return used;
            }
            if (static_cast<lfs_size_t>(used) < cfg->block_count / 2) {
                LFS_DEBUG("Expanding superblock at rev %u", dir->rev);
                int err = lfs_dir_split(lfs, dir, attrs, attrcount, source, begin, end);
                if (err && err != LFS_ERR_NOSPC) {
                    return err;
                }
                if (!err) {
                    end = begin;
                }
            }
        } else if (!superblock) {
            tired = true;
        }
    }

    struct lfs_commit commit;
    while (true) {
        if (!tired) {
            bool bad;
            int err = lfs_dir_compact_write(lfs, dir, attrs, attrcount, source, begin, end,
                                            relocated, &commit, &bad);
            if (!err) {
                break;
            }
            if (!bad) {
                return err;
            }
        }

        // Move to another block: the one written failed, or wear levelling.
        relocated = true;
        lfs_cache_drop(lfs, &lfs->pcache);
        if (!tired) {
            LFS_DEBUG("Bad block at 0x%x", dir->pair[1]);
        }
        if (lfs_pair_cmp(dir->pair, LFS_SUPERBLOCK_PAIR) == 0) {
            LFS_WARN("Superblock 0x%x has become unwritable", dir->pair[1]);
            return LFS_ERR_NOSPC;
        }
        int err = lfs_alloc(lfs, &dir->pair[1]);
        if (err && (err != LFS_ERR_NOSPC || !tired)) {
            return err;
        }
        if (err) {
            // No block for the wear levelling: the pair is compacted in
            // its own blocks after all, which moves nothing.
            relocated = false;
        }
        tired = false;
    }

    lfs_pair_swap(dir->pair);
    dir->count = static_cast<uint16_t>(end - begin);
    dir->off = commit.off;
    dir->etag = commit.ptag;
    lfs->gdelta = lfs_gstate_t{};
    if (!relocated) {
        lfs->gdisk = lfs->gstate;
    }

    if (relocated) {
        LFS_DEBUG("Relocating {0x%x, 0x%x} -> {0x%x, 0x%x}", oldpair[0], oldpair[1], dir->pair[0],
                  dir->pair[1]);
        struct lfs_relocation node = {lfs->relocating, {oldpair[0], oldpair[1]}, dir};
        lfs->relocating = &node;
        int err = lfs_fs_relocate(lfs, oldpair, dir->pair);
        lfs->relocating = node.next;
        if (err) {
            return err;
        }
    }
    return 0;
}
