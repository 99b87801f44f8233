// Block device caching layer: aligned device calls, a read cache with
// read-ahead by hint, a write-behind program cache and read-back validation.
#include "lfs/lfs_private.h"

#include <cstring>

void lfs_cache_drop(lfs_t *lfs, lfs_cache_t *rcache) {
    (void)lfs;
    rcache->block = LFS_BLOCK_NULL;
}

void lfs_cache_zero(lfs_t *lfs, lfs_cache_t *pcache) {
    memset(pcache->buffer, 0xff, lfs->cfg->cache_size);
    pcache->block = LFS_BLOCK_NULL;
}

bool lfs_cache_serve(const lfs_cache_t *cache, lfs_block_t block, lfs_off_t *off, uint8_t **data,
                     lfs_size_t *size, lfs_size_t *diff) {
    if (!cache || cache->block != block || *off >= cache->off + cache->size) {
        return false;
    }
    if (*off < cache->off) {
        *diff = lfs_min(*diff, cache->off - *off);
        return false;
    }
    lfs_size_t n = lfs_min(*diff, cache->size - (*off - cache->off));
    memcpy(*data, &cache->buffer[*off - cache->off], n);
    *data += n;
    *off += n;
    *size -= n;
    return true;
}

int lfs_bd_read(lfs_t *lfs, const lfs_cache_t *pcache, lfs_cache_t *rcache, lfs_size_t hint,
                lfs_block_t block, lfs_off_t off, void *buffer, lfs_size_t size) {
    const struct lfs_config *cfg = lfs->cfg;
    auto *data = static_cast<uint8_t *>(buffer);
    if (block >= cfg->block_count) {
        LFS_ERROR("invalid block %x", block);
        return LFS_ERR_CORRUPT;
    }
    // Compared in 64 bits so that a huge offset or size cannot wrap back
    // inside the block.
    if (static_cast<uint64_t>(off) + size > cfg->block_size) {
        return LFS_ERR_CORRUPT;
    }
    // A window is always filled far enough to serve the request.
    hint = lfs_max(hint, size);

    while (size > 0) {
        lfs_size_t diff = size;

        // Programmed but not yet written out: the program cache has the
        // newest bytes, then the read cache.
        if (lfs_cache_serve(pcache, block, &off, &data, &size, &diff) ||
            lfs_cache_serve(rcache, block, &off, &data, &size, &diff)) {
            continue;
        }

        // Large aligned reads bypass the cache. When the stretch before a
        // pending cache is shorter than read_size there is nothing aligned to
        // move, so fall through to the cache fill.
        if (size >= hint && off % cfg->read_size == 0 && size >= cfg->read_size &&
            lfs_aligndown(diff, cfg->read_size) > 0) {
            diff = lfs_aligndown(diff, cfg->read_size);
            int err = cfg->read(cfg, block, off, data, diff);
            if (err) {
                return err;
            }
            data += diff;
            off += diff;
            size -= diff;
            continue;
        }

        // Fill the read cache with the window around off, as far ahead as
        // the hint asks.
        LFS_ASSERT(block < cfg->block_count);
        rcache->block = block;
        rcache->off = lfs_aligndown(off, cfg->read_size);
        uint64_t end = (static_cast<uint64_t>(off) + hint + cfg->read_size - 1) / cfg->read_size *
                       cfg->read_size;
        rcache->size =
            lfs_min(static_cast<lfs_size_t>(lfs_min64(end, cfg->block_size)) - rcache->off,
                    cfg->cache_size);
        int err = cfg->read(cfg, rcache->block, rcache->off, rcache->buffer, rcache->size);
        LFS_ASSERT(err <= 0);
        if (err) {
            // The window's contents are undefined after a failed read.
            lfs_cache_drop(lfs, rcache);
            return err;
        }
    }
    return 0;
}

int lfs_bd_cmp(lfs_t *lfs, const lfs_cache_t *pcache, lfs_cache_t *rcache, lfs_size_t hint,
               lfs_block_t block, lfs_off_t off, const void *buffer, lfs_size_t size) {
    const auto *data = static_cast<const uint8_t *>(buffer);
    lfs_off_t i = 0;
    while (i < size) {
        // A stretch at a time, never across the block's end: a compare that
        // runs past it fails at the first byte outside, after every byte
        // inside has been compared.
        uint8_t dat[LFS_SCAN_CHUNK];
        lfs_size_t n = lfs_min(size - i, LFS_SCAN_CHUNK);
        if (off + i < lfs->cfg->block_size) {
            n = lfs_min(n, lfs->cfg->block_size - (off + i));
        } else {
            n = 1;
        }
        int err = lfs_bd_read(lfs, pcache, rcache, hint - i, block, off + i, dat, n);
        if (err) {
            return err;
        }
        for (lfs_size_t k = 0; k < n; k++, i++) {
            if (dat[k] != data[i]) {
                return (dat[k] < data[i]) ? LFS_CMP_LT : LFS_CMP_GT;
            }
        }
    }
    return LFS_CMP_EQ;
}

int lfs_bd_flush(lfs_t *lfs, lfs_cache_t *pcache, lfs_cache_t *rcache, bool validate) {
    if (pcache->block == LFS_BLOCK_NULL || pcache->block == LFS_BLOCK_INLINE) {
        return 0;
    }
    const struct lfs_config *cfg = lfs->cfg;
    LFS_ASSERT(pcache->block < cfg->block_count);
    lfs_size_t diff = lfs_alignup(pcache->size, cfg->prog_size);
    lfs_ncache_drop(lfs, pcache->block);
    int err = cfg->prog(cfg, pcache->block, pcache->off, pcache->buffer, diff);
    LFS_ASSERT(err <= 0);
    if (err) {
        return err;
    }

    if (validate) {
        lfs_cache_drop(lfs, rcache);
        int res = lfs_bd_cmp(lfs, nullptr, rcache, diff, pcache->block, pcache->off, pcache->buffer,
                             diff);
        if (res < 0) {
            return res;
        }
        if (res != LFS_CMP_EQ) {
            return LFS_ERR_CORRUPT;
        }
    }

    lfs_cache_zero(lfs, pcache);
    return 0;
}

int lfs_bd_sync(lfs_t *lfs, lfs_cache_t *pcache, lfs_cache_t *rcache, bool validate) {
    lfs_cache_drop(lfs, rcache);
    int err = lfs_bd_flush(lfs, pcache, rcache, validate);
    if (err) {
        return err;
    }
    err = lfs->cfg->sync(lfs->cfg);
    LFS_ASSERT(err <= 0);
    return err;
}

int lfs_bd_prog(lfs_t *lfs, lfs_cache_t *pcache, lfs_cache_t *rcache, bool validate,
                lfs_block_t block, lfs_off_t off, const void *buffer, lfs_size_t size) {
    const struct lfs_config *cfg = lfs->cfg;
    const auto *data = static_cast<const uint8_t *>(buffer);
    LFS_ASSERT(block == LFS_BLOCK_INLINE || block < cfg->block_count);
    LFS_ASSERT(off + size <= cfg->block_size);
    if (block != LFS_BLOCK_INLINE) {
        lfs_ncache_drop(lfs, block);
    }

    while (size > 0) {
        if (block == pcache->block && off >= pcache->off && off < pcache->off + cfg->cache_size) {
            lfs_size_t diff = lfs_min(size, cfg->cache_size - (off - pcache->off));
            memcpy(&pcache->buffer[off - pcache->off], data, diff);
            data += diff;
            off += diff;
            size -= diff;
            pcache->size = lfs_max(pcache->size, off - pcache->off);
            if (pcache->size == cfg->cache_size) {
                int err = lfs_bd_flush(lfs, pcache, rcache, validate);
                if (err) {
                    return err;
                }
            }
            continue;
        }

        // A caller moving to another block or window flushes first.
        LFS_ASSERT(pcache->block == LFS_BLOCK_NULL);
        pcache->block = block;
        pcache->off = lfs_aligndown(off, cfg->prog_size);
        pcache->size = 0;
    }
    return 0;
}

int lfs_bd_erase(lfs_t *lfs, lfs_block_t block) {
    LFS_ASSERT(block < lfs->cfg->block_count);
    lfs_ncache_drop(lfs, block);
    int err = lfs->cfg->erase(lfs->cfg, block);
    LFS_ASSERT(err <= 0);
    return err;
}
