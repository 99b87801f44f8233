// File writing: copy-on-write data blocks, growth from inline data into a
// skip list, flushing a writing phase, committing a file's entry, and
// truncation.
//
// Blocks a file's committed entry refers to are never changed: a write goes
// to newly allocated blocks, copying the part of the last block that stays,
// and the entry is switched to the new list only by the commit of a sync.
#include "lfs/lfs_private.h"

#include <cstring>

namespace {

// Longest file kept inline in its metadata entry.
lfs_size_t lfs_file_inline_max(lfs_t *lfs) {
    return lfs_min(lfs_min(LFS_ATTR_MAX, lfs->cfg->cache_size), lfs->cfg->block_size / 8);
}

// Whether the handle's cache holds the whole inline content from byte 0. It
// does not when the entry was written under a larger configuration (longer
// than the cache), or after a read of such an entry moved the cache window.
bool lfs_file_inline_cached(lfs_t *lfs, const lfs_file_t *file) {
    return file->cache.block == LFS_BLOCK_INLINE && file->cache.off == 0 &&
           file->ctz.size <= lfs->cfg->cache_size;
}

// Copies the previous contents behind the written range into the file.
int lfs_file_copyrest(lfs_t *lfs, lfs_file_t *file) {
    // Contents that were inline until this writing phase come from the
    // file's committed entry, a byte at a time.
    if (file->ctz.head == LFS_BLOCK_INLINE) {
        while (file->pos < file->ctz.size) {
            uint8_t data;
            lfs_stag_t res = lfs_dir_getslice(lfs, &file->m, LFS_MASK_TYPE_ID,
                                              lfs_mktag(LFS_TYPE_INLINESTRUCT, file->id, 0),
                                              file->pos, &data, 1);
            if (res < 0) {
                return res;
            }
            res = lfs_file_write(lfs, file, &data, 1);
            if (res < 0) {
                return res;
            }
        }
        return 0;
    }

    // A skip list is read through a read-only view that borrows the
    // instance's read cache buffer.
    lfs_file_t orig{};
    orig.ctz = file->ctz;
    orig.flags = LFS_O_RDONLY | LFS_F_OPENED;
    orig.pos = file->pos;
    orig.cache = lfs->rcache;
    orig.cfg = file->cfg;
    lfs_cache_drop(lfs, &lfs->rcache);

    while (file->pos < file->ctz.size) {
        uint8_t data;
        lfs_ssize_t res = lfs_file_read(lfs, &orig, &data, 1);
        if (res < 0) {
            return res;
        }
        res = lfs_file_write(lfs, file, &data, 1);
        if (res < 0) {
            return res;
        }
        // The shared buffer was reloaded for something else.
        if (lfs->rcache.block != LFS_BLOCK_NULL) {
            lfs_cache_drop(lfs, &orig.cache);
            lfs_cache_drop(lfs, &lfs->rcache);
        }
    }
    return 0;
}

} // namespace

int lfs_ctz_extend(lfs_t *lfs, lfs_cache_t *pcache, lfs_cache_t *rcache, lfs_block_t head,
                   lfs_size_t size, lfs_block_t *block, lfs_off_t *off) {
    const struct lfs_config *cfg = lfs->cfg;
    while (true) {
        lfs_block_t nblock;
        int err = lfs_alloc(lfs, &nblock);
        if (err) {
            return err;
        }

        err = lfs_bd_erase(lfs, nblock);
        if (err) {
            if (err == LFS_ERR_CORRUPT) {
                goto relocate;
            }
            return err;
        }

        if (size == 0) {
            *block = nblock;
            *off = 0;
            return 0;
        }

        {
            lfs_off_t noff = size - 1;
            lfs_off_t index = static_cast<lfs_off_t>(lfs_ctz_index(lfs, &noff));
            noff += 1;

            // A partly filled last block is copied and replaced.
            if (noff != cfg->block_size) {
                for (lfs_off_t i = 0; i < noff; i++) {
                    uint8_t data;
                    err = lfs_bd_read(lfs, nullptr, rcache, noff - i, head, i, &data, 1);
                    if (err) {
                        return err;
                    }
                    err = lfs_bd_prog(lfs, pcache, rcache, true, nblock, i, &data, 1);
                    if (err) {
                        if (err == LFS_ERR_CORRUPT) {
                            goto relocate;
                        }
                        return err;
                    }
                }
                *block = nblock;
                *off = noff;
                return 0;
            }

            // After a full last block comes a new one with its back pointers:
            // pointer k names the block 2^k before it.
            index += 1;
            lfs_size_t skips = lfs_ctz(index) + 1;
            lfs_block_t nhead = head;
            for (lfs_off_t i = 0; i < skips; i++) {
                uint32_t ptr = lfs_tole32(nhead);
                err = lfs_bd_prog(lfs, pcache, rcache, true, nblock, 4 * i, &ptr, 4);
                if (err) {
                    if (err == LFS_ERR_CORRUPT) {
                        goto relocate;
                    }
                    return err;
                }
                if (i != skips - 1) {
                    err = lfs_bd_read(lfs, nullptr, rcache, 4, nhead, 4 * i, &ptr, 4);
                    if (err) {
                        return err;
                    }
                    nhead = lfs_fromle32(ptr);
                }
            }
            *block = nblock;
            *off = 4 * skips;
            lfs->total_used_blk += 1;
            return 0;
        }

    relocate:
        LFS_DEBUG("Bad block at 0x%x", nblock);
        lfs_cache_drop(lfs, pcache);
    }
}

int lfs_file_relocate(lfs_t *lfs, lfs_file_t *file) {
    LFS_ASSERT(file->flags & LFS_F_OPENED);
    while (true) {
        lfs_block_t nblock;
        int err = lfs_alloc(lfs, &nblock);
        if (err) {
            return err;
        }

        err = lfs_bd_erase(lfs, nblock);
        if (err) {
            if (err == LFS_ERR_CORRUPT) {
                goto relocate;
            }
            return err;
        }

        // The data before the write position moves to the new block.
        for (lfs_off_t i = 0; i < file->off; i++) {
            uint8_t data;
            if (file->flags & LFS_F_INLINE) {
                err = lfs_dir_getread(lfs, &file->m, nullptr, &file->cache, file->off - i,
                                      LFS_MASK_TYPE_ID,
                                      lfs_mktag(LFS_TYPE_INLINESTRUCT, file->id, 0), i, &data, 1);
            } else {
                err = lfs_bd_read(lfs, &file->cache, &lfs->rcache, file->off - i, file->block, i,
                                  &data, 1);
            }
            if (err) {
                return err;
            }
            err = lfs_bd_prog(lfs, &lfs->pcache, &lfs->rcache, true, nblock, i, &data, 1);
            if (err) {
                if (err == LFS_ERR_CORRUPT) {
                    goto relocate;
                }
                return err;
            }
        }

        // What is still pending in the instance's program cache becomes the
        // file's.
        memcpy(file->cache.buffer, lfs->pcache.buffer, lfs->cfg->cache_size);
        file->cache.block = lfs->pcache.block;
        file->cache.off = lfs->pcache.off;
        file->cache.size = lfs->pcache.size;
        lfs_cache_zero(lfs, &lfs->pcache);

        file->block = nblock;
        file->flags |= LFS_F_WRITING;
        lfs->total_used_blk += 1;
        return 0;

    relocate:
        LFS_DEBUG("Bad block at 0x%x", nblock);
        lfs_cache_drop(lfs, &lfs->pcache);
    }
}

int lfs_file_outline(lfs_t *lfs, lfs_file_t *file) {
    // Reading ends here: once the file is in a block, the cache holds the
    // data being written, which a later end of reading must not drop.
    file->flags &= ~LFS_F_READING;
    file->off = file->pos;
    lfs_alloc_ack(lfs);
    int err = lfs_file_relocate(lfs, file);
    if (err) {
        return err;
    }
    file->flags &= ~LFS_F_INLINE;
    return 0;
}

int lfs_file_flush(lfs_t *lfs, lfs_file_t *file) {
    if (file->flags & LFS_F_READING) {
        if (!(file->flags & LFS_F_INLINE)) {
            lfs_cache_drop(lfs, &file->cache);
        }
        file->flags &= ~LFS_F_READING;
    }

    if (file->flags & LFS_F_WRITING) {
        lfs_off_t pos = file->pos;

        if (!(file->flags & LFS_F_INLINE)) {
            int err = lfs_file_copyrest(lfs, file);
            if (err) {
                return err;
            }

            while (true) {
                int err = lfs_bd_flush(lfs, &file->cache, &lfs->rcache, true);
                if (!err) {
                    break;
                }
                if (err != LFS_ERR_CORRUPT) {
                    return err;
                }
                LFS_DEBUG("Bad block at 0x%x", file->block);
                err = lfs_file_relocate(lfs, file);
                if (err) {
                    return err;
                }
            }
        } else {
            file->pos = lfs_max(file->pos, file->ctz.size);
        }

        file->ctz.head = file->block;
        file->ctz.size = file->pos;
        file->flags &= ~LFS_F_WRITING;
        file->flags |= LFS_F_DIRTY;
        file->pos = pos;
    }
    return 0;
}

int lfs_file_sync(lfs_t *lfs, lfs_file_t *file) {
    LFS_ASSERT(file->flags & LFS_F_OPENED);
    if (file->flags & LFS_F_ERRED) {
        return 0;
    }

    int err = lfs_file_flush(lfs, file);
    // An inline entry that the cache does not hold whole from byte 0 cannot
    // be committed from the cache: it moves into a block first, copied whole
    // from the entry.
    if (!err && (file->flags & LFS_F_INLINE) && (file->flags & LFS_F_DIRTY) &&
        !lfs_file_inline_cached(lfs, file)) {
        lfs_off_t pos = file->pos;
        file->pos = file->ctz.size;
        err = lfs_file_outline(lfs, file);
        if (!err) {
            err = lfs_file_flush(lfs, file);
        }
        file->pos = pos;
    }
    if (err) {
        file->flags |= LFS_F_ERRED;
        return err;
    }

    if ((file->flags & LFS_F_DIRTY) && !lfs_pair_isnull(file->m.pair)) {
        uint16_t type;
        const void *buffer;
        lfs_size_t size;
        struct lfs_ctz ctz;
        if (file->flags & LFS_F_INLINE) {
            type = LFS_TYPE_INLINESTRUCT;
            buffer = file->cache.buffer;
            size = file->ctz.size;
        } else {
            type = LFS_TYPE_CTZSTRUCT;
            ctz = file->ctz;
            lfs_ctz_tole32(&ctz);
            buffer = &ctz;
            size = sizeof(ctz);
        }

        const struct lfs_mattr attrs[] = {
            {lfs_mktag(type, file->id, size), buffer},
            {lfs_mktag(LFS_FROM_USERATTRS, file->id, file->cfg->attr_count), file->cfg->attrs},
        };
        err = lfs_dir_commit(lfs, &file->m, attrs, 2);
        if (err) {
            file->flags |= LFS_F_ERRED;
            return err;
        }
        file->flags &= ~LFS_F_DIRTY;
    }
    return 0;
}

lfs_ssize_t lfs_file_write(lfs_t *lfs, lfs_file_t *file, const void *buffer, lfs_size_t size) {
    LFS_ASSERT(file->flags & LFS_F_OPENED);
    LFS_ASSERT((file->flags & 3) != LFS_O_RDONLY);
    const auto *data = static_cast<const uint8_t *>(buffer);
    lfs_size_t nsize = size;

    if (file->flags & LFS_F_READING) {
        int err = lfs_file_flush(lfs, file);
        if (err) {
            return err;
        }
    }

    if ((file->flags & LFS_O_APPEND) && file->pos < file->ctz.size) {
        file->pos = file->ctz.size;
    }

    // Compared in 64 bits: a huge size must not wrap below the limit.
    if (static_cast<uint64_t>(file->pos) + size > lfs->file_max) {
        return LFS_ERR_FBIG;
    }

    // Writing past the end fills the gap with zeros first.
    if (!(file->flags & LFS_F_WRITING) && file->pos > file->ctz.size) {
        lfs_off_t pos = file->pos;
        file->pos = file->ctz.size;
        const uint8_t zero = 0;
        while (file->pos < pos) {
            lfs_ssize_t res = lfs_file_write(lfs, file, &zero, 1);
            if (res < 0) {
                return res;
            }
        }
    }

    if ((file->flags & LFS_F_INLINE) &&
        (lfs_max(file->pos + nsize, file->ctz.size) > lfs_file_inline_max(lfs) ||
         !lfs_file_inline_cached(lfs, file))) {
        int err = lfs_file_outline(lfs, file);
        if (err) {
            file->flags |= LFS_F_ERRED;
            return err;
        }
    }

    while (nsize > 0) {
        if (!(file->flags & LFS_F_WRITING) || file->off == lfs->cfg->block_size) {
            if (file->flags & LFS_F_INLINE) {
                file->block = LFS_BLOCK_INLINE;
                file->off = file->pos;
            } else {
                if (!(file->flags & LFS_F_WRITING) && file->pos > 0) {
                    // Continue from the block holding the byte before pos.
                    int err = lfs_ctz_find(lfs, nullptr, &file->cache, file->ctz.head,
                                           file->ctz.size, file->pos - 1, &file->block, &file->off);
                    if (err) {
                        file->flags |= LFS_F_ERRED;
                        return err;
                    }
                    lfs_cache_zero(lfs, &file->cache);
                }
                lfs_alloc_ack(lfs);
                int err = lfs_ctz_extend(lfs, &file->cache, &lfs->rcache, file->block, file->pos,
                                         &file->block, &file->off);
                if (err) {
                    file->flags |= LFS_F_ERRED;
                    return err;
                }
            }
            file->flags |= LFS_F_WRITING;
        }

        lfs_size_t diff = lfs_min(nsize, lfs->cfg->block_size - file->off);
        while (true) {
            int err = lfs_bd_prog(lfs, &file->cache, &lfs->rcache, true, file->block, file->off,
                                  data, diff);
            if (!err) {
                break;
            }
            if (err == LFS_ERR_CORRUPT) {
                err = lfs_file_relocate(lfs, file);
            }
            if (err) {
                file->flags |= LFS_F_ERRED;
                return err;
            }
        }

        file->pos += diff;
        file->off += diff;
        data += diff;
        nsize -= diff;
        lfs_alloc_ack(lfs);
    }

    file->flags &= ~LFS_F_ERRED;
    return static_cast<lfs_ssize_t>(size);
}

int lfs_file_truncate(lfs_t *lfs, lfs_file_t *file, lfs_off_t size) {
    LFS_ASSERT(file->flags & LFS_F_OPENED);
    LFS_ASSERT((file->flags & 3) != LFS_O_RDONLY);
    if (size > LFS_FILE_MAX) {
        return LFS_ERR_INVAL;
    }

    lfs_off_t pos = file->pos;
    lfs_off_t oldsize = static_cast<lfs_off_t>(lfs_file_size(lfs, file));
    if (size < oldsize) {
        int err = lfs_file_flush(lfs, file);
        if (err) {
            return err;
        }
        // The shorter list keeps the blocks up to the one holding its new
        // last byte; nothing is copied.
        err = lfs_ctz_find(lfs, nullptr, &file->cache, file->ctz.head, file->ctz.size,
                           size ? size - 1 : 0, &file->block, &file->off);
        if (err) {
            return err;
        }
        file->ctz.head = file->block;
        file->ctz.size = size;
        file->flags |= LFS_F_DIRTY | LFS_F_READING;
        // Blocks past the new end that were not committed yet are free.
        if (!(file->flags & LFS_F_INLINE)) {
            lfs_alloc_freed(lfs);
        }
    } else if (size > oldsize) {
        if (file->pos != oldsize) {
            lfs_soff_t res = lfs_file_seek(lfs, file, 0, LFS_SEEK_END);
            if (res < 0) {
                return res;
            }
        }
        const uint8_t zero = 0;
        while (file->pos < size) {
            lfs_ssize_t res = lfs_file_write(lfs, file, &zero, 1);
            if (res < 0) {
                return res;
            }
        }
    }

    lfs_soff_t res = lfs_file_seek(lfs, file, static_cast<lfs_soff_t>(pos), LFS_SEEK_SET);
    return (res < 0) ? res : 0;
}
