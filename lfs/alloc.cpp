// Block allocator and filesystem traversal: the lookahead window over the
// device, the walk of every reachable block that fills it, the running count
// of blocks in use, and the erasure of every unreachable block.
#include "lfs/lfs_private.h"

#include <cstring>

namespace {

// While a walk fills the window's bitmap, the window's index lies past its
// end: by 1 for a fill, by 2 for a fill made by an allocation that a commit
// of another fill's walk asked for. A window in use never shows either.
constexpr lfs_block_t LFS_ALLOC_FILLING = 1;
constexpr lfs_block_t LFS_ALLOC_FILLING_NESTED = 2;

// Whether bit j of the window's bitmap is set.
bool lfs_alloc_isused(const lfs_t *lfs, lfs_block_t j) {
    return lfs->free.buffer[j / 32] & (1U << (j % 32));
}

} // namespace

void lfs_fs_used_sub(lfs_t *lfs, lfs_size_t blocks) {
    lfs->total_used_blk = lfs->total_used_blk > blocks ? lfs->total_used_blk - blocks : 0;
}

void lfs_alloc_ack(lfs_t *lfs) {
    lfs->free.ack = lfs->cfg->block_count;
    lfs->free.unchanged = !lfs->free.stale;
}

void lfs_alloc_freed(lfs_t *lfs) {
    lfs->free.stale = true;
    lfs->free.unchanged = false;
    lfs->free.full = false;
}

// Empties the window and restarts the budget; the first window after a reset
// starts at a place picked by the checksums read so far.
void lfs_alloc_reset(lfs_t *lfs) {
    lfs->free.off = lfs->seed % lfs->cfg->block_size;
    lfs->free.size = 0;
    lfs->free.i = 0;
    lfs->free.stale = false;
    lfs->free.full = false;
    lfs_alloc_ack(lfs);
}

int lfs_alloc_lookahead(void *data, lfs_block_t block) {
    lfs_t *lfs = static_cast<lfs_t *>(data);
    lfs_block_t j = ((block - lfs->free.off) + lfs->cfg->block_count) % lfs->cfg->block_count;
    if (j < lfs->free.size) {
        lfs->free.buffer[j / 32] |= 1U << (j % 32);
    }
    return 0;
}

int lfs_alloc(lfs_t *lfs, lfs_block_t *block) {
    // Every block was found in use, and none has been let go since: a new
    // round of walks would find the same.
    if (lfs->free.full) {
        LFS_ERROR("No more free space %u", lfs->free.off + lfs->free.i);
        return LFS_ERR_NOSPC;
    }
    // Called while a walk fills the window: a commit of that walk (deleting
    // a broken entry) needs a block. The half-filled bitmap is no guide; this
    // allocation abandons that fill and lays and fills a window of its own,
    // which then stays in use, with its position past the blocks handed out.
    lfs_block_t filling = LFS_ALLOC_FILLING;
    if (lfs->free.i > lfs->free.size) {
        if (lfs->free.i - lfs->free.size == LFS_ALLOC_FILLING_NESTED) {
            // The walk of an allocation made from a walk's commit wants to
            // commit and allocate again: it met the same damage, and going on
            // would repeat this without end.
            return LFS_ERR_CORRUPT;
        }
        lfs->free.i = lfs->free.size;
        filling = LFS_ALLOC_FILLING_NESTED;
    }

    while (true) {
        while (lfs->free.i != lfs->free.size) {
            lfs_block_t j = lfs->free.i;
            lfs->free.i += 1;
            lfs->free.ack -= 1;
            if (!lfs_alloc_isused(lfs, j)) {
                *block = (lfs->free.off + j) % lfs->cfg->block_count;
                // A block handed out may be let go again (an operation that
                // fails, a list that replaces its last block) while the
                // window still shows it in use.
                lfs->free.stale = true;
                lfs->free.unchanged = false;
                while (lfs->free.i != lfs->free.size && lfs_alloc_isused(lfs, lfs->free.i)) {
                    lfs->free.i += 1;
                    lfs->free.ack -= 1;
                }
                return 0;
            }
        }

        if (lfs->free.ack == 0) {
            LFS_ERROR("No more free space %u", lfs->free.off + lfs->free.i);
            // Blocks handed out in this round go back to being free when
            // the operation that took them fails; only a round that took
            // none, saw none freed and started from a window laid after
            // the last freeing proves the device full.
            lfs->free.full = lfs->free.unchanged;
            return LFS_ERR_NOSPC;
        }

        lfs->free.off = (lfs->free.off + lfs->free.size) % lfs->cfg->block_count;
        lfs->free.size = lfs_min(8 * lfs->cfg->lookahead_size, lfs->free.ack);
        memset(lfs->free.buffer, 0, lfs->cfg->lookahead_size);
        lfs->free.i = lfs->free.size + filling;
        // A freeing during the walk (a broken entry deleted) makes the new
        // window stale again.
        lfs->free.stale = false;
        int err = lfs_fs_traverseraw(lfs, lfs_alloc_lookahead, lfs, true);
        if (err) {
            lfs_alloc_reset(lfs);
            return err;
        }
        // Unless an allocation during the walk replaced this window, scan
        // it from its start.
        if (lfs->free.i == lfs->free.size + filling) {
            lfs->free.i = 0;
        }
    }
}

int lfs_ctz_traverse(lfs_t *lfs, const lfs_cache_t *pcache, lfs_cache_t *rcache, lfs_block_t head,
                     lfs_size_t size, lfs_traverse_cb cb, void *data, lfs_size_t *cnt) {
    if (size == 0) {
        return 0;
    }

    lfs_off_t last = size - 1;
    lfs_off_t index = static_cast<lfs_off_t>(lfs_ctz_index(lfs, &last));
    lfs_size_t count = 0;
    while (true) {
        int err = cb(data, head);
        if (err) {
            return err;
        }
        count += 1;
        if (index == 0) {
            if (cnt) {
                *cnt = count;
            }
            return 0;
        }

        // An odd block holds one pointer, an even block two: the first is the
        // block before it, the last the one the walk jumps to.
        lfs_size_t n = 2 - (index & 1);
        lfs_block_t heads[2] = {0, 0};
        err = lfs_bd_read(lfs, pcache, rcache, n * sizeof(head), head, 0, heads, n * sizeof(head));
        if (err) {
            return err;
        }
        heads[0] = lfs_fromle32(heads[0]);
        heads[1] = lfs_fromle32(heads[1]);
        for (lfs_size_t k = 0; k + 1 < n; k++) {
            err = cb(data, heads[k]);
            if (err) {
                return err;
            }
            count += 1;
        }
        head = heads[n - 1];
        index -= n;
    }
}

int lfs_fs_traverseraw(lfs_t *lfs, lfs_traverse_cb cb, void *data, bool includeorphans) {
    lfs_mdir_t dir{};
    dir.tail[0] = 0;
    dir.tail[1] = 1;
    lfs_size_t count = 0;
    lfs_block_t cycle = 0;

    while (!lfs_pair_isnull(dir.tail)) {
        if (cycle >= lfs->cfg->block_count / 2) {
            return LFS_ERR_CORRUPT;
        }
        cycle += 1;

        for (int i = 0; i < 2; i++) {
            int err = cb(data, dir.tail[i]);
            if (err) {
                return err;
            }
            count += 1;
        }

        lfs_block_t tail[2] = {dir.tail[0], dir.tail[1]};
        int err = lfs_dir_fetch(lfs, &dir, tail);
        if (err) {
            return err;
        }

        for (uint16_t id = 0; id < dir.count;) {
            struct lfs_ctz ctz;
            lfs_stag_t tag = lfs->ncache
                                 ? lfs_ncache_getstruct(lfs, &dir, id, &ctz)
                                 : lfs_dir_get(lfs, &dir, LFS_MASK_TYPE1_ID,
                                               lfs_mktag(LFS_TYPE_STRUCT, id, sizeof(ctz)), &ctz);
            if (tag < 0) {
                if (tag == LFS_ERR_NOENT) {
                    id += 1;
                    continue;
                }
                return tag;
            }
            lfs_ctz_fromle32(&ctz);

            if (lfs_tag_type3(tag) == LFS_TYPE_CTZSTRUCT) {
                lfs_size_t blocks = 0;
                err = lfs_ctz_traverse(lfs, nullptr, &lfs->rcache, ctz.head, ctz.size, cb, data,
                                       &blocks);
                if (err) {
                    LFS_DEBUG("%s lfs_ctz_traverse failed, err: %d, ctz.head: %d, ctz.size: %d",
                              "lfs_fs_traverseraw", err, static_cast<int>(ctz.head),
                              static_cast<int>(ctz.size));
                    if (err != LFS_ERR_BROKEN_CTZ) {
                        return err;
                    }
                    // The entry's list is broken: delete the entry. Later
                    // entries move down by one id, so the same id is walked
                    // again.
                    const struct lfs_mattr del = {lfs_mktag(LFS_TYPE_DELETE, id, 0), nullptr};
                    err = lfs_dir_commit(lfs, &dir, &del, 1);
                    if (err) {
                        return err;
                    }
                    LFS_DEBUG("%s DELETE tag commit for tag id %d, err: %d", "lfs_fs_traverseraw",
                              id, err);
                    continue;
                }
                count += blocks;
            } else if (includeorphans && lfs_tag_type3(tag) == LFS_TYPE_DIRSTRUCT) {
                // The payload is the child's pair, read into the same 8 bytes.
                const lfs_block_t child[2] = {ctz.head, ctz.size};
                for (int i = 0; i < 2; i++) {
                    err = cb(data, child[i]);
                    if (err) {
                        return err;
                    }
                    count += 1;
                }
            }
            id += 1;
        }
    }

    for (lfs_file_t *f = reinterpret_cast<lfs_file_t *>(lfs->mlist); f; f = f->next) {
        if (f->type != LFS_TYPE_REG || (f->flags & LFS_F_INLINE)) {
            continue;
        }
        if (f->flags & LFS_F_DIRTY) {
            lfs_size_t blocks = 0;
            int err = lfs_ctz_traverse(lfs, &f->cache, &lfs->rcache, f->ctz.head, f->ctz.size, cb,
                                       data, &blocks);
            if (err) {
                return err;
            }
            count += blocks;
        }
        if (f->flags & LFS_F_WRITING) {
            // The list being written ends at the block the next byte goes
            // to. Right after the list grew by a block, no byte of it is
            // written yet: pos is at the block's start, and a list of pos
            // bytes would end one block earlier, so its pointers would be
            // read as those of the block before. Counting the byte at pos
            // names the right block unless the block is full, when the next
            // byte needs a block not yet allocated.
            lfs_size_t size = f->off < lfs->cfg->block_size ? f->pos + 1 : f->pos;
            lfs_size_t blocks = 0;
            int err =
                lfs_ctz_traverse(lfs, &f->cache, &lfs->rcache, f->block, size, cb, data, &blocks);
            if (err) {
                return err;
            }
            count += blocks;
        }
    }

    lfs->total_used_blk = count;
    return 0;
}

int lfs_fs_traverse(lfs_t *lfs, int (*cb)(void *data, lfs_block_t block), void *data) {
    return lfs_fs_traverseraw(lfs, cb, data, true);
}

int lfs_fs_size_count(void *data, lfs_block_t block) {
    (void)block;
    *static_cast<lfs_size_t *>(data) += 1;
    return 0;
}

lfs_ssize_t lfs_fs_size(lfs_t *lfs) {
    if (lfs->total_used_blk) {
        return static_cast<lfs_ssize_t>(lfs->total_used_blk);
    }
    lfs_size_t size = 0;
    int err = lfs_fs_traverseraw(lfs, lfs_fs_size_count, &size, false);
    if (err) {
        return err;
    }
    return static_cast<lfs_ssize_t>(size);
}

int lfs_fs_set_bitmap(void *data, lfs_block_t block) {
    auto *map = static_cast<lfs_cleanup_bitmap *>(data);
    if (map && map->bits && block < map->block_count) {
        map->bits[block / 8] |= static_cast<uint8_t>(1U << (block % 8));
    }
    return 0;
}

int lfs_fs_cleanup(lfs_t *lfs) {
    if (!lfs || !lfs->cfg) {
        return -1;
    }
    // Erasing is writing.
    int werr = lfs_fs_checkwritable(lfs);
    if (werr) {
        return werr;
    }
    const struct lfs_config *cfg = lfs->cfg;
    lfs_size_t bytes = (cfg->block_count + 7) / 8;
    lfs_cleanup_bitmap map = {static_cast<uint8_t *>(lfs_malloc(bytes)), cfg->block_count};
    if (!map.bits) {
        LFS_ERROR("%d failed to malloc", __LINE__);
        return -1;
    }
    memset(map.bits, 0, bytes);

    int err = lfs_fs_traverseraw(lfs, lfs_fs_set_bitmap, &map, false);
    if (err) {
        lfs_free(map.bits);
        return err;
    }

    for (lfs_block_t block = 0; block < cfg->block_count; block++) {
        if (map.bits[block / 8] & (1U << (block % 8))) {
            continue;
        }
        err = cfg->erase(cfg, block);
        if (err) {
            LFS_ERROR("failed to erase block %d", static_cast<int>(block));
            lfs_free(map.bits);
            return err;
        }
    }
    lfs_free(map.bits);
    return 0;
}
