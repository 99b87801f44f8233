// Metadata pair fetch and lookup: picking the current block of a pair,
// validating its commits, finding the latest value of an attribute, reading
// payloads, and resolving paths.
#include "lfs/lfs_private.h"

#include <cstring>

namespace {

// Highest number of ids a pair can hold: ids are 10 bits, 0x3ff names no
// entry.
constexpr int32_t LFS_ID_LIMIT = 0x3ff;

// The fetch of lfs_dir_fetchmatch; a pair without any valid commit is
// reported with a line only when `report` is set.
lfs_stag_t lfs_dir_fetchpair(lfs_t *lfs, lfs_mdir_t *dir, const lfs_block_t pair[2],
                             lfs_tag_t fmask, lfs_tag_t ftag, uint16_t *id,
                             int (*cb)(void *data, lfs_tag_t tag, const void *buffer), void *data,
                             bool report) {
    const struct lfs_config *cfg = lfs->cfg;
    // Best match so far: -1 is invalid with id 0x3ff.
    lfs_stag_t besttag = -1;

    if (pair[0] >= cfg->block_count || pair[1] >= cfg->block_count) {
        return LFS_ERR_CORRUPT;
    }

    // The block with the later revision count is tried first; equal counts
    // favour block 0, and an unreadable count counts as 0.
    uint32_t revs[2] = {0, 0};
    int r = 0;
    for (int i = 0; i < 2; i++) {
        uint32_t rev = 0;
        int err =
            lfs_bd_read(lfs, nullptr, &lfs->rcache, sizeof(rev), pair[i], 0, &rev, sizeof(rev));
        if (err && err != LFS_ERR_CORRUPT) {
            return err;
        }
        revs[i] = err ? 0 : lfs_fromle32(rev);
        if (i == 1 && !err && lfs_scmp(revs[1], revs[0]) > 0) {
            r = 1;
        }
    }

    dir->pair[0] = pair[r];
    dir->pair[1] = pair[1 - r];
    dir->rev = revs[r];
    dir->off = 0;

    for (int i = 0; i < 2; i++) {
        lfs_off_t off = 0;
        lfs_tag_t ptag = 0xffffffff;
        int32_t tempcount = 0;
        lfs_block_t temptail[2] = {LFS_BLOCK_NULL, LFS_BLOCK_NULL};
        bool tempsplit = false;
        lfs_stag_t tempbesttag = besttag;

        uint32_t rev_le = lfs_tole32(dir->rev);
        uint32_t crc = lfs_crc(0xffffffff, &rev_le, sizeof(rev_le));

        while (true) {
            off += lfs_tag_dsize(ptag);
            uint32_t stored;
            int err = lfs_bd_read(lfs, nullptr, &lfs->rcache, cfg->block_size, dir->pair[0], off,
                                  &stored, sizeof(stored));
            if (err) {
                if (err == LFS_ERR_CORRUPT) {
                    dir->erased = false;
                    break;
                }
                return err;
            }

            crc = lfs_crc(crc, &stored, sizeof(stored));
            lfs_tag_t tag = lfs_tag_load(stored, ptag);

            // An invalid tag ends the log; the block takes another commit
            // only when it ends right after a checksum at a program boundary.
            if (!lfs_tag_isvalid(tag)) {
                dir->erased = (lfs_tag_iscrc(ptag) && dir->off % cfg->prog_size == 0);
                break;
            }
            if (static_cast<uint64_t>(off) + lfs_tag_dsize(tag) > cfg->block_size) {
                dir->erased = false;
                break;
            }

            ptag = tag;

            if (lfs_tag_iscrc(tag)) {
                uint32_t dcrc;
                err = lfs_bd_read(lfs, nullptr, &lfs->rcache, cfg->block_size, dir->pair[0],
                                  off + sizeof(tag), &dcrc, sizeof(dcrc));
                if (err) {
                    if (err == LFS_ERR_CORRUPT) {
                        dir->erased = false;
                        break;
                    }
                    return err;
                }
                if (crc != lfs_fromle32(dcrc)) {
                    dir->erased = false;
                    break;
                }

                // The commit is valid: keep what it established.
                ptag = lfs_crc_ptag(tag);
                lfs->seed ^= crc;
                besttag = tempbesttag;
                dir->off = off + lfs_tag_dsize(tag);
                dir->etag = ptag;
                dir->count = static_cast<uint16_t>(tempcount);
                dir->tail[0] = temptail[0];
                dir->tail[1] = temptail[1];
                dir->split = tempsplit;
                crc = 0xffffffff;
                continue;
            }

            // The payload is covered by the checksum.
            bool ended = false;
            for (lfs_off_t j = sizeof(tag); j < lfs_tag_dsize(tag);) {
                uint8_t chunk[LFS_SCAN_CHUNK];
                lfs_size_t n = lfs_min(LFS_SCAN_CHUNK, lfs_tag_dsize(tag) - j);
                err = lfs_bd_read(lfs, nullptr, &lfs->rcache, cfg->block_size, dir->pair[0],
                                  off + j, chunk, n);
                if (err) {
                    if (err == LFS_ERR_CORRUPT) {
                        ended = true;
                        break;
                    }
                    return err;
                }
                crc = lfs_crc(crc, chunk, n);
                j += n;
            }
            if (ended) {
                dir->erased = false;
                break;
            }

            if (lfs_tag_type1(tag) == LFS_TYPE_NAME) {
                if (lfs_tag_id(tag) >= tempcount) {
                    tempcount = lfs_tag_id(tag) + 1;
                }
            } else if (lfs_tag_type1(tag) == LFS_TYPE_SPLICE) {
                tempcount += lfs_tag_splice(tag);
                if (tag == (lfs_mktag(LFS_TYPE_DELETE, 0, 0) | (tempbesttag & 0xffc00))) {
                    // The match is gone; its id remains as an insertion point.
                    tempbesttag |= 0x80000000;
                } else if (tempbesttag != -1 && lfs_tag_id(tag) <= lfs_tag_id(tempbesttag)) {
                    tempbesttag = static_cast<lfs_stag_t>(
                        static_cast<lfs_tag_t>(tempbesttag) +
                        static_cast<lfs_tag_t>(lfs_tag_splice(tag) * (1 << 10)));
                }
            } else if (lfs_tag_type1(tag) == LFS_TYPE_TAIL) {
                tempsplit = (lfs_tag_chunk(tag) & 1);
                err = lfs_bd_read(lfs, nullptr, &lfs->rcache, cfg->block_size, dir->pair[0],
                                  off + sizeof(tag), temptail, 8);
                if (err) {
                    if (err == LFS_ERR_CORRUPT) {
                        dir->erased = false;
                        break;
                    }
                    return err;
                }
                lfs_pair_fromle32(temptail);
            }

            // No valid writer makes a pair of more ids than a tag can name,
            // or fewer than none: such a commit is not trusted.
            if (tempcount < 0 || tempcount > LFS_ID_LIMIT) {
                dir->erased = false;
                break;
            }

            if (((tag ^ ftag) & fmask) == 0) {
                const lfs_diskoff where = {dir->pair[0], off + static_cast<lfs_off_t>(sizeof(tag))};
                int res = cb(data, tag, &where);
                if (res < 0) {
                    if (res == LFS_ERR_CORRUPT) {
                        dir->erased = false;
                        break;
                    }
                    return res;
                }
                if (res == LFS_CMP_EQ) {
                    tempbesttag = tag;
                } else if (((static_cast<lfs_tag_t>(tempbesttag) ^ tag) & 0x7ffffc00) == 0) {
                    // The earlier match was overwritten with other contents.
                    tempbesttag = -1;
                } else if (res == LFS_CMP_GT && lfs_tag_id(tag) <= lfs_tag_id(tempbesttag)) {
                    // A name sorting after the searched one: the insertion
                    // point.
                    tempbesttag = tag | 0x80000000;
                }
            }
        }

        if (dir->off > 0) {
            return lfs_dir_fetch_result(lfs, dir, besttag, id);
        }

        // No valid commit in this block: try the other one.
        lfs_pair_swap(dir->pair);
        dir->rev = revs[(r + 1 + i) % 2];
    }

    if (report) {
        LFS_ERROR("Corrupted dir pair at {0x%x, 0x%x}", dir->pair[0], dir->pair[1]);
    }
    return LFS_ERR_CORRUPT;
}

} // namespace

lfs_stag_t lfs_dir_fetch_result(lfs_t *lfs, const lfs_mdir_t *dir, lfs_stag_t besttag,
                                uint16_t *id) {
    // The source of a pending move counts as deleted: the ids above it, and
    // the number of entries the pair shows, are one lower. (An insertion
    // point left at the count by a deleted name must not fall inside the
    // pair, or a name held by a later pair of the directory would be
    // reported absent.)
    lfs_size_t count = dir->count;
    if (lfs_gstate_hasmovehere(&lfs->gdisk, dir->pair)) {
        if (lfs_tag_id(lfs->gdisk.tag) == lfs_tag_id(besttag)) {
            besttag |= 0x80000000;
        } else if (besttag != -1 && lfs_tag_id(lfs->gdisk.tag) < lfs_tag_id(besttag)) {
            besttag -= lfs_mktag(0, 1, 0);
        }
        if (lfs_tag_id(lfs->gdisk.tag) < count) {
            count -= 1;
        }
    }
    if (id) {
        *id = lfs_min(lfs_tag_id(besttag), count);
    }
    if (lfs_tag_isvalid(besttag)) {
        return besttag;
    }
    if (lfs_tag_id(besttag) < count) {
        return LFS_ERR_NOENT;
    }
    return 0;
}

lfs_stag_t lfs_dir_fetchmatch(lfs_t *lfs, lfs_mdir_t *dir, const lfs_block_t pair[2],
                              lfs_tag_t fmask, lfs_tag_t ftag, uint16_t *id,
                              int (*cb)(void *data, lfs_tag_t tag, const void *buffer),
                              void *data) {
    return lfs_dir_fetchpair(lfs, dir, pair, fmask, ftag, id, cb, data, true);
}

lfs_stag_t lfs_dir_fetchmatch_quiet(lfs_t *lfs, lfs_mdir_t *dir, const lfs_block_t pair[2],
                                    lfs_tag_t fmask, lfs_tag_t ftag, uint16_t *id,
                                    int (*cb)(void *data, lfs_tag_t tag, const void *buffer),
                                    void *data) {
    return lfs_dir_fetchpair(lfs, dir, pair, fmask, ftag, id, cb, data, false);
}

int lfs_dir_fetch(lfs_t *lfs, lfs_mdir_t *dir, const lfs_block_t pair[2]) {
    if (lfs->ncache) {
        return lfs_ncache_fetch(lfs, dir, pair, nullptr, 0, nullptr);
    }
    // A mask no valid tag matches: nothing is searched for.
    return lfs_dir_fetchmatch(lfs, dir, pair, 0xffffffff, 0xffffffff, nullptr, nullptr, nullptr);
}

lfs_stag_t lfs_dir_getslice(lfs_t *lfs, const lfs_mdir_t *dir, lfs_tag_t gmask, lfs_tag_t gtag,
                            lfs_off_t goff, void *gbuffer, lfs_size_t gsize) {
    lfs_off_t off = dir->off;
    lfs_tag_t ntag = dir->etag;
    lfs_stag_t gdiff = 0;

    // Ids at or above a moved-away entry are looked up one higher.
    if (lfs_gstate_hasmovehere(&lfs->gdisk, dir->pair) && lfs_tag_id(gmask) != 0 &&
        lfs_tag_id(lfs->gdisk.tag) <= lfs_tag_id(gtag)) {
        gdiff -= lfs_mktag(0, 1, 0);
    }

    // Walk the log backwards: each stored tag is its decoded value XOR the
    // one before, so the tag after gives the tag before.
    while (off >= sizeof(lfs_tag_t) + lfs_tag_dsize(ntag)) {
        off -= lfs_tag_dsize(ntag);
        lfs_tag_t tag = ntag;
        uint32_t stored;
        int err = lfs_bd_read(lfs, nullptr, &lfs->rcache, sizeof(stored), dir->pair[0], off,
                              &stored, sizeof(stored));
        if (err) {
            return err;
        }
        ntag = lfs_tag_load(stored, tag) & 0x7fffffff;

        lfs_tag_t want = gtag - gdiff;
        if (lfs_tag_id(gmask) != 0 && lfs_tag_type1(tag) == LFS_TYPE_SPLICE &&
            lfs_tag_id(tag) <= lfs_tag_id(want)) {
            if (tag == (lfs_mktag(LFS_TYPE_CREATE, 0, 0) | (want & lfs_mktag(0, 0x3ff, 0)))) {
                // Created here: nothing older belongs to this entry.
                return LFS_ERR_NOENT;
            }
            gdiff += lfs_tag_splice(tag) * (1 << 10);
            want = gtag - gdiff;
        }

        if (((tag ^ want) & gmask) == 0) {
            if (lfs_tag_isdelete(tag)) {
                return LFS_ERR_NOENT;
            }
            lfs_size_t diff = 0;
            if (goff < lfs_tag_size(tag)) {
                diff = lfs_min(lfs_tag_size(tag) - goff, gsize);
            }
            err = lfs_bd_read(lfs, nullptr, &lfs->rcache, diff, dir->pair[0],
                              off + sizeof(tag) + goff, gbuffer, diff);
            if (err) {
                return err;
            }
            // A caller asking only for the length may pass no buffer at all.
            if (gsize > diff) {
                memset(static_cast<uint8_t *>(gbuffer) + diff, 0, gsize - diff);
            }
            return tag + gdiff;
        }
    }
    return LFS_ERR_NOENT;
}

lfs_stag_t lfs_dir_get(lfs_t *lfs, const lfs_mdir_t *dir, lfs_tag_t gmask, lfs_tag_t gtag,
                       void *buffer) {
    return lfs_dir_getslice(lfs, dir, gmask, gtag, 0, buffer, lfs_tag_size(gtag));
}

int lfs_dir_getread(lfs_t *lfs, const lfs_mdir_t *dir, const lfs_cache_t *pcache,
                    lfs_cache_t *rcache, lfs_size_t hint, lfs_tag_t gmask, lfs_tag_t gtag,
                    lfs_off_t off, void *buffer, lfs_size_t size) {
    const struct lfs_config *cfg = lfs->cfg;
    auto *data = static_cast<uint8_t *>(buffer);
    if (static_cast<uint64_t>(off) + size > cfg->block_size) {
        return LFS_ERR_CORRUPT;
    }
    hint = lfs_max(hint, 1);

    while (size > 0) {
        lfs_size_t diff = size;
        if (lfs_cache_serve(pcache, LFS_BLOCK_INLINE, &off, &data, &size, &diff) ||
            lfs_cache_serve(rcache, LFS_BLOCK_INLINE, &off, &data, &size, &diff)) {
            continue;
        }

        // Load the window of the payload around off into the cache.
        rcache->block = LFS_BLOCK_INLINE;
        rcache->off = lfs_aligndown(off, cfg->read_size);
        uint64_t end = (static_cast<uint64_t>(off) + hint + cfg->read_size - 1) / cfg->read_size *
                       cfg->read_size;
        rcache->size = static_cast<lfs_size_t>(lfs_min64(end, cfg->cache_size));
        lfs_stag_t res =
            lfs_dir_getslice(lfs, dir, gmask, gtag, rcache->off, rcache->buffer, rcache->size);
        if (res < 0) {
            lfs_cache_drop(lfs, rcache);
            return res;
        }
    }
    return 0;
}

int lfs_dir_getgstate(lfs_t *lfs, const lfs_mdir_t *dir, lfs_gstate_t *gstate) {
    lfs_gstate_t temp;
    lfs_stag_t res = lfs_dir_get(lfs, dir, LFS_MASK_TYPE_ANYID,
                                 lfs_mktag(LFS_TYPE_MOVESTATE, 0, sizeof(temp)), &temp);
    if (res < 0 && res != LFS_ERR_NOENT) {
        return res;
    }
    if (res != LFS_ERR_NOENT) {
        lfs_gstate_fromle32(&temp);
        lfs_gstate_xor(gstate, &temp);
    }
    return 0;
}

int lfs_dir_getinfo(lfs_t *lfs, lfs_mdir_t *dir, uint16_t id, struct lfs_info *info) {
    if (id == 0x3ff) {
        strcpy(info->name, "/");
        info->type = LFS_TYPE_DIR;
        return 0;
    }

    lfs_stag_t tag = lfs_dir_get(lfs, dir, LFS_MASK_NAME_ID,
                                 lfs_mktag(LFS_TYPE_NAME, id, lfs->name_max + 1), info->name);
    if (tag < 0) {
        return tag;
    }
    // A name that does not fit the record with its terminator cannot be
    // reported; no writer stores one.
    if (lfs_tag_size(tag) > lfs->name_max) {
        return LFS_ERR_NAMETOOLONG;
    }
    info->type = lfs_tag_type3(tag);

    struct lfs_ctz ctz;
    tag =
        lfs_dir_get(lfs, dir, LFS_MASK_TYPE1_ID, lfs_mktag(LFS_TYPE_STRUCT, id, sizeof(ctz)), &ctz);
    if (tag < 0) {
        return tag;
    }
    lfs_ctz_fromle32(&ctz);
    if (lfs_tag_type3(tag) == LFS_TYPE_CTZSTRUCT) {
        info->size = ctz.size;
    } else if (lfs_tag_type3(tag) == LFS_TYPE_INLINESTRUCT) {
        info->size = lfs_tag_size(tag);
    }
    return 0;
}

int lfs_dir_find_match(void *data, lfs_tag_t tag, const void *buffer) {
    const auto *name = static_cast<const struct lfs_dir_find_match *>(data);
    const auto *disk = static_cast<const struct lfs_diskoff *>(buffer);
    lfs_t *lfs = name->lfs;

    lfs_size_t diff = lfs_min(name->size, lfs_tag_size(tag));
    int res =
        lfs_bd_cmp(lfs, nullptr, &lfs->rcache, diff, disk->block, disk->off, name->name, diff);
    if (res != LFS_CMP_EQ) {
        return res;
    }
    // Of two names where one begins with the other, the longer sorts first.
    if (name->size != lfs_tag_size(tag)) {
        return (name->size < lfs_tag_size(tag)) ? LFS_CMP_LT : LFS_CMP_GT;
    }
    return LFS_CMP_EQ;
}

const char *lfs_path_next(const char *name) {
    while (true) {
        name += strspn(name, "/");
        lfs_size_t namelen = strcspn(name, "/");

        if ((namelen == 1 && memcmp(name, ".", 1) == 0) ||
            (namelen == 2 && memcmp(name, "..", 2) == 0)) {
            name += namelen;
            continue;
        }

        // A later ".." that comes back to this level cancels this name and
        // everything up to it.
        const char *suffix = name + namelen;
        int depth = 1;
        bool cancelled = false;
        while (!cancelled) {
            suffix += strspn(suffix, "/");
            lfs_size_t sufflen = strcspn(suffix, "/");
            if (sufflen == 0) {
                break;
            }
            if (sufflen == 2 && memcmp(suffix, "..", 2) == 0) {
                depth -= 1;
                if (depth == 0) {
                    name = suffix + sufflen;
                    cancelled = true;
                }
            } else {
                depth += 1;
            }
            suffix += sufflen;
        }
        if (!cancelled) {
            return name;
        }
    }
}

lfs_stag_t lfs_dir_find(lfs_t *lfs, lfs_mdir_t *dir, const char **path, uint16_t *id) {
    const char *name = *path;
    if (id) {
        *id = 0x3ff;
    }

    // The root has no entry of its own: a directory name with id 0x3ff.
    lfs_stag_t tag = lfs_mktag(LFS_TYPE_DIR, 0x3ff, 0);
    dir->tail[0] = lfs->root[0];
    dir->tail[1] = lfs->root[1];

    while (true) {
        name = lfs_path_next(name);
        lfs_size_t namelen = strcspn(name, "/");
        if (name[0] == '\0') {
            return tag;
        }

        *path = name;

        if (lfs_tag_type3(tag) != LFS_TYPE_DIR) {
            return LFS_ERR_NOTDIR;
        }

        if (lfs_tag_id(tag) != 0x3ff) {
            lfs_stag_t res = lfs_dir_get(lfs, dir, LFS_MASK_TYPE1_ID,
                                         lfs_mktag(LFS_TYPE_STRUCT, lfs_tag_id(tag), 8), dir->tail);
            if (res < 0) {
                return res;
            }
            lfs_pair_fromle32(dir->tail);
        }

        tag =
            lfs_dir_find_name(lfs, dir, name, namelen, strchr(name, '/') == nullptr ? id : nullptr);
        if (tag < 0) {
            return tag;
        }

        name += namelen;
    }
}

lfs_stag_t lfs_dir_find_name(lfs_t *lfs, lfs_mdir_t *dir, const char *name, lfs_size_t namelen,
                             uint16_t *id) {
    // Search the pairs of the directory; a chain of hard tails longer than
    // the device can hold must loop.
    struct lfs_dir_find_match match = {lfs, name, namelen};
    lfs_size_t pairs = 0;
    while (true) {
        if (pairs++ >= lfs->cfg->block_count / 2) {
            return LFS_ERR_CORRUPT;
        }
        lfs_stag_t tag = lfs->ncache
                             ? lfs_ncache_fetch(lfs, dir, dir->tail, name, namelen, id)
                             : lfs_dir_fetchmatch(lfs, dir, dir->tail, lfs_mktag(0x780, 0, 0),
                                                  lfs_mktag(LFS_TYPE_NAME, 0, namelen), id,
                                                  lfs_dir_find_match, &match);
        if (tag != 0) {
            return tag;
        }
        if (!dir->split) {
            return LFS_ERR_NOENT;
        }
    }
}

lfs_stag_t lfs_dir_findat(lfs_t *lfs, const lfs_dir_t *parent, lfs_mdir_t *dir, const char *name,
                          uint16_t *id) {
    if (id) {
        *id = 0x3ff;
    }
    lfs_size_t namelen = strlen(name);
    if (namelen == 0 || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        return LFS_ERR_INVAL;
    }

    // The entry the listing returned last is read in the pair the listing
    // is on: no pair is fetched.
    if (parent->id > 0 && parent->id - 1 < parent->m.count && namelen <= lfs->name_max) {
        uint16_t last = parent->id - 1;
        uint8_t stored[LFS_NAME_MAX];
        lfs_stag_t tag = lfs_dir_get(lfs, &parent->m, LFS_MASK_NAME_ID,
                                     lfs_mktag(LFS_TYPE_NAME, last, namelen), stored);
        if (tag < 0 && tag != LFS_ERR_NOENT) {
            return tag;
        }
        if (tag >= 0 && lfs_tag_size(tag) == namelen && memcmp(stored, name, namelen) == 0) {
            *dir = parent->m;
            if (id) {
                *id = last;
            }
            return tag;
        }
    }

    dir->tail[0] = parent->head[0];
    dir->tail[1] = parent->head[1];
    return lfs_dir_find_name(lfs, dir, name, namelen, id);
}
