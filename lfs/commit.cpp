// Metadata commits: entries appended to a pair's log and closed by checksum
// entries that are read back, the traversal that replays a log with the
// attributes of a commit, new and dropped pairs, and the refresh of open
// handles after every commit.
#include "lfs/lfs_private.h"

namespace {

constexpr lfs_block_t LFS_PAIR_NULL[2] = {LFS_BLOCK_NULL, LFS_BLOCK_NULL};

// Brings the open handles on the pair that was olddir up to date with dir,
// renumbering them through the creates and deletes of the commit, then moves
// handles whose entries went to a tail pair in a split.
int lfs_dir_commit_handles(lfs_t *lfs, const lfs_mdir_t *olddir, const lfs_mdir_t *dir,
                           const struct lfs_mattr *attrs, int attrcount) {
    for (struct lfs_mlist *m = lfs->mlist; m; m = m->next) {
        if (&m->m == dir || lfs_pair_cmp(m->m.pair, olddir->pair) != 0) {
            continue;
        }
        m->m = *dir;
        for (int i = 0; i < attrcount; i++) {
            uint16_t type = lfs_tag_type3(attrs[i].tag);
            uint16_t id = lfs_tag_id(attrs[i].tag);
            int move = 0;
            if (type == LFS_TYPE_DELETE && m->id == id) {
                m->m.pair[0] = LFS_PAIR_NULL[0];
                m->m.pair[1] = LFS_PAIR_NULL[1];
            } else if (type == LFS_TYPE_DELETE && m->id > id) {
                move = -1;
            } else if (type == LFS_TYPE_CREATE && m->id >= id) {
                move = 1;
            }
            if (move) {
                m->id = static_cast<uint16_t>(m->id + move);
                if (m->type == LFS_TYPE_DIR) {
                    reinterpret_cast<lfs_dir_t *>(m)->pos += static_cast<lfs_off_t>(move);
                }
            }
        }
    }

    // A commit made while rewriting what names a moved pair, to that pair
    // itself: the compaction that moved it goes on from this state.
    for (struct lfs_relocation *r = lfs->relocating; r; r = r->next) {
        if (r->dir != dir && lfs_pair_sync(r->dir->pair, olddir->pair)) {
            *r->dir = *dir;
        }
    }

    for (struct lfs_mlist *m = lfs->mlist; m; m = m->next) {
        if (lfs_pair_cmp(m->m.pair, olddir->pair) != 0) {
            continue;
        }
        while (m->id >= m->m.count && m->m.split) {
            m->id = static_cast<uint16_t>(m->id - m->m.count);
            lfs_block_t tail[2] = {m->m.tail[0], m->m.tail[1]};
            int err = lfs_dir_fetch(lfs, &m->m, tail);
            if (err) {
                return err;
            }
        }
    }
    return 0;
}

// Ends a failed commit: *dir as before the call, and no half-written bytes
// left in the program cache for the next writer to flush.
int lfs_dir_commit_failed(lfs_t *lfs, lfs_mdir_t *dir, const lfs_mdir_t *olddir, int err) {
    *dir = *olddir;
    lfs_cache_zero(lfs, &lfs->pcache);
    return err;
}

// Appends attrs to the pair's current block as one commit. Sets *compact when
// writing failed in a way that compacting the pair mends (no room, or bytes
// that did not program right).
int lfs_dir_append(lfs_t *lfs, lfs_mdir_t *dir, const struct lfs_mattr *attrs, int attrcount,
                   bool *compact) {
    struct lfs_commit commit = {dir->pair[0], dir->off, dir->etag,
                                0xffffffff,   dir->off, lfs->cfg->block_size - 8};
    struct lfs_dir_commit_commit ctx = {lfs, &commit};

    lfs_pair_tole32(dir->tail);
    int err = lfs_dir_traverse(lfs, dir, dir->off, dir->etag, attrs, attrcount, 0, 0, 0, 0, 0,
                               lfs_dir_commit_commit, &ctx);
    lfs_pair_fromle32(dir->tail);
    if (err) {
        *compact = err == LFS_ERR_NOSPC || err == LFS_ERR_CORRUPT;
        return err;
    }

    lfs_gstate_t delta = lfs->gstate;
    lfs_gstate_xor(&delta, &lfs->gdisk);
    lfs_gstate_xor(&delta, &lfs->gdelta);
    delta.tag &= ~lfs_mktag(0, 0, 0x3ff);
    if (!lfs_gstate_iszero(&delta)) {
        err = lfs_dir_getgstate(lfs, dir, &delta);
        if (err) {
            return err;
        }
        lfs_gstate_tole32(&delta);
        err = lfs_dir_commitattr(lfs, &commit, lfs_mktag(LFS_TYPE_MOVESTATE, 0x3ff, sizeof(delta)),
                                 &delta);
        if (err) {
            *compact = err == LFS_ERR_NOSPC || err == LFS_ERR_CORRUPT;
            return err;
        }
    }

    err = lfs_dir_commitcrc(lfs, &commit);
    if (err) {
        *compact = err == LFS_ERR_NOSPC || err == LFS_ERR_CORRUPT;
        return err;
    }
    LFS_ASSERT(commit.off % lfs->cfg->prog_size == 0);
    dir->off = commit.off;
    dir->etag = commit.ptag;
    lfs->gdisk = lfs->gstate;
    lfs->gdelta = lfs_gstate_t{};
    return 0;
}

} // namespace

int lfs_dir_commitprog(lfs_t *lfs, struct lfs_commit *commit, const void *buffer, lfs_size_t size) {
    int err = lfs_bd_prog(lfs, &lfs->pcache, &lfs->rcache, false, commit->block, commit->off,
                          buffer, size);
    if (err) {
        return err;
    }
    commit->crc = lfs_crc(commit->crc, buffer, size);
    commit->off += size;
    return 0;
}

int lfs_dir_commitattr(lfs_t *lfs, struct lfs_commit *commit, lfs_tag_t tag, const void *buffer) {
    lfs_size_t dsize = lfs_tag_dsize(tag);
    if (commit->off + dsize > commit->end) {
        return LFS_ERR_NOSPC;
    }

    uint32_t stored = lfs_tag_store(tag & 0x7fffffff, commit->ptag);
    int err = lfs_dir_commitprog(lfs, commit, &stored, sizeof(stored));
    if (err) {
        return err;
    }

    lfs_size_t size = dsize - sizeof(tag);
    if (!(tag & 0x80000000)) {
        if (size) {
            err = lfs_dir_commitprog(lfs, commit, buffer, size);
            if (err) {
                return err;
            }
        }
    } else {
        // The payload is copied from the device, a stretch at a time.
        const auto *disk = static_cast<const struct lfs_diskoff *>(buffer);
        for (lfs_off_t i = 0; i < size;) {
            uint8_t chunk[LFS_SCAN_CHUNK];
            lfs_size_t n = lfs_min(size - i, LFS_SCAN_CHUNK);
            err = lfs_bd_read(lfs, &lfs->pcache, &lfs->rcache, size - i, disk->block, disk->off + i,
                              chunk, n);
            if (err) {
                return err;
            }
            err = lfs_dir_commitprog(lfs, commit, chunk, n);
            if (err) {
                return err;
            }
            i += n;
        }
    }

    commit->ptag = tag & 0x7fffffff;
    return 0;
}

int lfs_dir_commitcrc(lfs_t *lfs, struct lfs_commit *commit) {
    const lfs_off_t off1 = commit->off;
    const uint32_t crc1 = commit->crc;
    const lfs_off_t end = lfs_alignup(off1 + 8, lfs->cfg->prog_size);

    // Pad to the end of a program unit with CRC entries, each closing what
    // comes before it; its next-commit bit keeps the word after it invalid.
    while (commit->off < end) {
        lfs_off_t noff = commit->off + 4 + lfs_crc_extent(commit->off, end);
        uint32_t next = 0xffffffff;
        int err = lfs_bd_read(lfs, nullptr, &lfs->rcache, sizeof(next), commit->block, noff, &next,
                              sizeof(next));
        if (err && err != LFS_ERR_CORRUPT) {
            return err;
        }
        uint32_t reset = lfs_crc_nextbit(next);
        lfs_tag_t tag = lfs_mktag(LFS_TYPE_CRC + reset, 0x3ff, noff - (commit->off + 4));

        uint32_t footer[2];
        footer[0] = lfs_tag_store(tag, commit->ptag);
        commit->crc = lfs_crc(commit->crc, &footer[0], sizeof(footer[0]));
        footer[1] = lfs_tole32(commit->crc);
        err = lfs_bd_prog(lfs, &lfs->pcache, &lfs->rcache, false, commit->block, commit->off,
                          footer, sizeof(footer));
        if (err) {
            return err;
        }
        commit->off = noff;
        commit->ptag = lfs_crc_ptag(tag);
        commit->crc = 0xffffffff;
    }

    int err = lfs_bd_sync(lfs, &lfs->pcache, &lfs->rcache, false);
    if (err) {
        return err;
    }

    // Read back: the entries still give the checksum computed while writing
    // them, and every CRC entry closes its segment with a zero residue.
    lfs_off_t off = commit->begin;
    lfs_off_t noff = off1 + 4;
    while (off < end) {
        uint32_t crc = 0xffffffff;
        for (lfs_off_t i = off; i < noff + 4;) {
            if (i == off1 && crc != crc1) {
                return LFS_ERR_CORRUPT;
            }
            // Stretches end where the first checksum is to be checked.
            lfs_off_t stop = i < off1 ? lfs_min(off1, noff + 4) : noff + 4;
            uint8_t chunk[LFS_SCAN_CHUNK];
            lfs_size_t n = lfs_min(stop - i, LFS_SCAN_CHUNK);
            err = lfs_bd_read(lfs, nullptr, &lfs->rcache, noff + 4 - i, commit->block, i, chunk, n);
            if (err) {
                return err;
            }
            crc = lfs_crc(crc, chunk, n);
            i += n;
        }
        if (crc != 0) {
            return LFS_ERR_CORRUPT;
        }
        off = noff + lfs_min(end - noff, 0x3fe);
        if (off < end) {
            off = lfs_min(off, end - 8);
        }
        noff = off + 4;
    }
    return 0;
}

int lfs_dir_commit_commit(void *p, lfs_tag_t tag, const void *buffer) {
    auto *ctx = static_cast<struct lfs_dir_commit_commit *>(p);
    return lfs_dir_commitattr(ctx->lfs, ctx->commit, tag, buffer);
}

int lfs_dir_traverse_filter(void *p, lfs_tag_t tag, const void *buffer) {
    (void)buffer;
    auto *filtertag = static_cast<lfs_tag_t *>(p);
    lfs_tag_t mask = (tag & lfs_mktag(0x100, 0, 0)) ? LFS_MASK_TYPE_ID : LFS_MASK_TYPE1_ID;

    if (((tag ^ *filtertag) & mask) == 0 || lfs_tag_isdelete(*filtertag) ||
        (tag & LFS_MASK_TYPE_ID) ==
            (lfs_mktag(LFS_TYPE_DELETE, 0, 0) | (*filtertag & lfs_mktag(0, 0x3ff, 0)))) {
        return 1;
    }

    // A later create or delete below this entry renumbers it.
    if (lfs_tag_type1(tag) == LFS_TYPE_SPLICE && lfs_tag_id(tag) <= lfs_tag_id(*filtertag)) {
        *filtertag += static_cast<lfs_tag_t>(static_cast<int32_t>(lfs_tag_splice(tag))) << 10;
    }
    return 0;
}

namespace {

// The tags of dir's log after (off, ptag), decoded as lfs_dir_traverse
// produces them, for filtering in memory instead of reading the rest of the
// log again for every tag. Null (and the slow way taken) when the name
// cache is off, memory or a read fails, or a tag would be taken for a
// commit-time instruction.
lfs_tag_t *lfs_dir_traverse_table(lfs_t *lfs, const lfs_mdir_t *dir, lfs_off_t off, lfs_tag_t ptag,
                                  uint32_t *count) {
    if (!lfs->ncache) {
        return nullptr;
    }
    // Every tag takes at least 4 bytes of the block.
    auto *table = static_cast<lfs_tag_t *>(lfs_malloc(lfs->cfg->block_size));
    *count = 0;
    while (table && off + lfs_tag_dsize(ptag) < dir->off) {
        off += lfs_tag_dsize(ptag);
        uint32_t stored;
        int err = lfs_bd_read(lfs, nullptr, &lfs->rcache, sizeof(stored), dir->pair[0], off,
                              &stored, sizeof(stored));
        ptag = lfs_tag_load(stored, ptag) | 0x80000000;
        uint16_t type = lfs_tag_type3(ptag);
        if (err || type == LFS_FROM_NOOP || type == LFS_FROM_MOVE || type == LFS_FROM_USERATTRS) {
            lfs_free(table);
            return nullptr;
        }
        table[(*count)++] = ptag;
    }
    return table;
}

int lfs_dir_traverse_run(lfs_t *lfs, const lfs_mdir_t *dir, lfs_off_t off, lfs_tag_t ptag,
                         const struct lfs_mattr *attrs, int attrcount, lfs_tag_t tmask,
                         lfs_tag_t ttag, uint16_t begin, uint16_t end, int16_t diff,
                         lfs_dir_traverse_cb cb, void *data, const lfs_tag_t *table,
                         uint32_t count) {
    // Log tags produced so far.
    uint32_t read = 0;
    while (true) {
        bool fromlog = false;
        lfs_tag_t tag;
        const void *buffer;
        struct lfs_diskoff disk;
        if (off + lfs_tag_dsize(ptag) < dir->off) {
            off += lfs_tag_dsize(ptag);
            uint32_t stored;
            int err = lfs_bd_read(lfs, nullptr, &lfs->rcache, sizeof(stored), dir->pair[0], off,
                                  &stored, sizeof(stored));
            if (err) {
                return err;
            }
            tag = lfs_tag_load(stored, ptag) | 0x80000000;
            disk.block = dir->pair[0];
            disk.off = off + sizeof(tag);
            buffer = &disk;
            ptag = tag;
            read += 1;
            fromlog = true;
        } else if (attrcount > 0) {
            tag = attrs[0].tag;
            buffer = attrs[0].buffer;
            attrs += 1;
            attrcount -= 1;
        } else {
            return 0;
        }

        if ((tmask & LFS_MASK_TYPE_ANYID) & (tag ^ ttag)) {
            continue;
        }

        if (lfs_tag_id(tmask) != 0) {
            // Drop the tag when a later one makes it redundant; the filter
            // also renumbers it to its id at the end of the log.
            int res = 0;
            if (table && fromlog) {
                for (uint32_t j = read; j < count && !res; j++) {
                    res = lfs_dir_traverse_filter(&tag, table[j], nullptr);
                }
                if (!res) {
                    res = lfs_dir_traverse(lfs, dir, dir->off, 0xffffffff, attrs, attrcount, 0, 0,
                                           0, 0, 0, lfs_dir_traverse_filter, &tag);
                }
            } else {
                res = lfs_dir_traverse(lfs, dir, off, ptag, attrs, attrcount, 0, 0, 0, 0, 0,
                                       lfs_dir_traverse_filter, &tag);
            }
            if (res < 0) {
                return res;
            }
            if (res) {
                continue;
            }
            if (!(lfs_tag_id(tag) >= begin && lfs_tag_id(tag) < end)) {
                continue;
            }
        }

        int res = 0;
        uint16_t type = lfs_tag_type3(tag);
        if (type == LFS_FROM_NOOP) {
            continue;
        } else if (type == LFS_FROM_MOVE) {
            uint16_t fromid = static_cast<uint16_t>(lfs_tag_size(tag));
            uint16_t toid = lfs_tag_id(tag);
            res = lfs_dir_traverse(lfs, static_cast<const lfs_mdir_t *>(buffer), 0, 0xffffffff,
                                   nullptr, 0, lfs_mktag(0x600, 0x3ff, 0),
                                   lfs_mktag(LFS_TYPE_STRUCT, 0, 0), fromid,
                                   static_cast<uint16_t>(fromid + 1),
                                   static_cast<int16_t>(toid - fromid + diff), cb, data);
        } else if (type == LFS_FROM_USERATTRS) {
            const auto *a = static_cast<const struct lfs_attr *>(buffer);
            for (lfs_size_t i = 0; i < lfs_tag_size(tag) && !res; i++) {
                res = cb(data,
                         lfs_mktag(LFS_TYPE_USERATTR + a[i].type,
                                   static_cast<uint16_t>(lfs_tag_id(tag) + diff), a[i].size),
                         a[i].buffer);
            }
        } else {
            res =
                cb(data, tag + (static_cast<lfs_tag_t>(static_cast<int32_t>(diff)) << 10), buffer);
        }
        if (res) {
            return res;
        }
    }
}

} // namespace

int lfs_dir_traverse(lfs_t *lfs, const lfs_mdir_t *dir, lfs_off_t off, lfs_tag_t ptag,
                     const struct lfs_mattr *attrs, int attrcount, lfs_tag_t tmask, lfs_tag_t ttag,
                     uint16_t begin, uint16_t end, int16_t diff, lfs_dir_traverse_cb cb,
                     void *data) {
    uint32_t count = 0;
    lfs_tag_t *table =
        lfs_tag_id(tmask) != 0 ? lfs_dir_traverse_table(lfs, dir, off, ptag, &count) : nullptr;
    int res = lfs_dir_traverse_run(lfs, dir, off, ptag, attrs, attrcount, tmask, ttag, begin, end,
                                   diff, cb, data, table, count);
    lfs_free(table);
    return res;
}

int lfs_dir_alloc(lfs_t *lfs, lfs_mdir_t *dir) {
    // The second position first, so the block in the first position is the
    // one the first compaction does not write.
    for (int i = 0; i < 2; i++) {
        int err = lfs_alloc(lfs, &dir->pair[(i + 1) % 2]);
        if (err) {
            LFS_ERROR("%s failed to alloc block, err - %d", "lfs_dir_alloc", err);
            return err;
        }
        lfs->total_used_blk += 1;
    }

    // Start above whatever revision the block held, rounded up to even.
    uint32_t rev = 0;
    int err =
        lfs_bd_read(lfs, nullptr, &lfs->rcache, sizeof(rev), dir->pair[0], 0, &rev, sizeof(rev));
    if (err && err != LFS_ERR_CORRUPT) {
        return err;
    }
    dir->rev = (lfs_fromle32(err ? 0 : rev) + 1) & ~1U;

    // Nothing is written: the first commit compacts into the new pair.
    dir->off = sizeof(dir->rev);
    dir->etag = 0xffffffff;
    dir->count = 0;
    dir->tail[0] = LFS_BLOCK_NULL;
    dir->tail[1] = LFS_BLOCK_NULL;
    dir->erased = false;
    dir->split = false;
    return 0;
}

int lfs_dir_drop(lfs_t *lfs, lfs_mdir_t *dir, lfs_mdir_t *tail) {
    // The pair's part of the global state leaves the list with it and is
    // written again with the commit that unlinks it.
    const lfs_gstate_t gdelta = lfs->gdelta;
    int err = lfs_dir_getgstate(lfs, tail, &lfs->gdelta);
    if (err) {
        lfs->gdelta = gdelta;
        return err;
    }

    lfs_block_t next[2] = {tail->tail[0], tail->tail[1]};
    lfs_pair_tole32(next);
    const struct lfs_mattr attr = {lfs_mktag(LFS_TYPE_TAIL + tail->split, 0x3ff, sizeof(next)),
                                   next};
    err = lfs_dir_commit(lfs, dir, &attr, 1);
    if (err) {
        // Still on the list, the pair still counts its part.
        lfs->gdelta = gdelta;
        return err;
    }
    lfs_fs_used_sub(lfs, 2);
    return 0;
}

namespace {

int lfs_dir_commit_once(lfs_t *lfs, lfs_mdir_t *dir, const struct lfs_mattr *attrs, int attrcount) {
    // The single writer of metadata: an instance that must not be written
    // stops here.
    int werr = lfs_fs_checkwritable(lfs);
    if (werr) {
        return werr;
    }
    // Inline files too large for this configuration's cache leave the pair
    // first, unless the commit comes through the file's own handle.
    for (lfs_file_t *f = reinterpret_cast<lfs_file_t *>(lfs->mlist); f; f = f->next) {
        if (dir != &f->m && f->type == LFS_TYPE_REG && lfs_pair_cmp(f->m.pair, dir->pair) == 0 &&
            (f->flags & LFS_F_INLINE) && f->ctz.size > lfs->cfg->cache_size) {
            int err = lfs_file_outline(lfs, f);
            if (err) {
                return err;
            }
            err = lfs_file_flush(lfs, f);
            if (err) {
                return err;
            }
        }
    }

    const lfs_mdir_t olddir = *dir;
    bool deleted = false;
    for (int i = 0; i < attrcount; i++) {
        lfs_tag_t tag = attrs[i].tag;
        if (lfs_tag_type3(tag) == LFS_TYPE_CREATE) {
            dir->count += 1;
        } else if (lfs_tag_type3(tag) == LFS_TYPE_DELETE) {
            if (dir->count == 0) {
                // The pair's entries do not add up (a damaged image).
                *dir = olddir;
                return LFS_ERR_CORRUPT;
            }
            dir->count -= 1;
            deleted = true;
        } else if (lfs_tag_type1(tag) == LFS_TYPE_TAIL) {
            const auto *tail = static_cast<const lfs_block_t *>(attrs[i].buffer);
            dir->tail[0] = lfs_fromle32(tail[0]);
            dir->tail[1] = lfs_fromle32(tail[1]);
            dir->split = lfs_tag_chunk(tag) & 1;
        }
    }

    // An emptied pair that continues a directory leaves the list.
    if (deleted && dir->count == 0) {
        lfs_mdir_t pdir{};
        int err = lfs_fs_pred(lfs, dir->pair, &pdir);
        if (err && err != LFS_ERR_NOENT) {
            return lfs_dir_commit_failed(lfs, dir, &olddir, err);
        }
        if (err != LFS_ERR_NOENT && pdir.split) {
            err = lfs_dir_drop(lfs, &pdir, dir);
            if (err) {
                return lfs_dir_commit_failed(lfs, dir, &olddir, err);
            }
        }
    }

    bool compact = true;
    if (dir->erased || dir->count >= 0xff) {
        compact = false;
        int err = lfs_dir_append(lfs, dir, attrs, attrcount, &compact);
        if (err && !compact) {
            return lfs_dir_commit_failed(lfs, dir, &olddir, err);
        }
    }
    if (compact) {
        lfs_cache_drop(lfs, &lfs->pcache);
        int err = lfs_dir_compact(lfs, dir, attrs, attrcount, dir, 0, dir->count);
        if (err) {
            return lfs_dir_commit_failed(lfs, dir, &olddir, err);
        }
    }

    return lfs_dir_commit_handles(lfs, &olddir, dir, attrs, attrcount);
}

} // namespace

namespace {

// Whether committing `attrs` to `dir` can leave blocks that nothing refers to
// any more: a removed entry, a changed tail (a pair dropped or moved), a
// struct that replaces one pointing at blocks (a rewritten file, a moved
// subdirectory), or a pending move that this pair finishes. Read before the
// commit, from the pair as it stands.
bool lfs_dir_commit_mayfree(lfs_t *lfs, const lfs_mdir_t *dir, const struct lfs_mattr *attrs,
                            int attrcount) {
    if (lfs_gstate_hasmovehere(&lfs->gstate, dir->pair) ||
        lfs_gstate_hasmovehere(&lfs->gdisk, dir->pair)) {
        return true;
    }
    uint16_t created = 0x3ff;
    for (int i = 0; i < attrcount; i++) {
        lfs_tag_t tag = attrs[i].tag;
        uint16_t id = lfs_tag_id(tag);
        if (lfs_tag_type3(tag) == LFS_TYPE_CREATE) {
            created = id;
        } else if (lfs_tag_type3(tag) == LFS_TYPE_DELETE || lfs_tag_type1(tag) == LFS_TYPE_TAIL) {
            return true;
        } else if (lfs_tag_type1(tag) == LFS_TYPE_STRUCT && id != created) {
            lfs_stag_t old = lfs_dir_get(lfs, dir, LFS_MASK_TYPE1_ID,
                                         lfs_mktag(LFS_TYPE_STRUCT, id, 0), nullptr);
            // What cannot be read may well have pointed at blocks.
            if (old != LFS_ERR_NOENT &&
                (old < 0 || lfs_tag_type3(static_cast<lfs_tag_t>(old)) != LFS_TYPE_INLINESTRUCT)) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

int lfs_dir_commit(lfs_t *lfs, lfs_mdir_t *dir, const struct lfs_mattr *attrs, int attrcount) {
    // Asked only when the answer can change something; it may cost a read.
    bool mayfree =
        (lfs->free.full || !lfs->free.stale) && lfs_dir_commit_mayfree(lfs, dir, attrs, attrcount);
    int err = lfs_dir_commit_once(lfs, dir, attrs, attrcount);
    if (!err && mayfree) {
        lfs_alloc_freed(lfs);
    }
    if (err) {
        // The move pending is the one the device records: a failed commit
        // recorded no new one (else the next commit would, and the repair
        // would delete an entry that was never copied) and finished none
        // (else the next commit would cancel it, and the entry would stay
        // in two directories).
        if (lfs_gstate_hasmove(&lfs->gdisk)) {
            lfs_fs_prepmove(lfs, lfs_tag_id(lfs->gdisk.tag), lfs->gdisk.pair);
        } else {
            lfs_fs_prepmove(lfs, 0x3ff, nullptr);
        }
    }
    return err;
}
