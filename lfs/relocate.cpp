// Relocation, orphans and moves: the global-state records of operations that
// change more than one pair, the walks that find a pair's predecessor on the
// list and its parent in the tree, and the rewriting of every reference to a
// pair that compaction moved to new blocks.
#include "lfs/lfs_private.h"

namespace {

// Commits to dir a pending move's deletion (when the move is in dir) and the
// attribute tag with pair as its payload. Clears the move it completes.
int lfs_fs_relocate_commit(lfs_t *lfs, lfs_mdir_t *dir, lfs_tag_t tag, const lfs_block_t pair[2]) {
    uint16_t moveid = 0x3ff;
    if (lfs_gstate_hasmovehere(&lfs->gstate, dir->pair)) {
        moveid = lfs_tag_id(lfs->gstate.tag);
        LFS_DEBUG("Fixing move while relocating {0x%x, 0x%x} 0x%x\n", dir->pair[0], dir->pair[1],
                  moveid);
        lfs_fs_prepmove(lfs, 0x3ff, nullptr);
        // The deletion committed ahead renumbers the entries above it.
        if (lfs_tag_id(tag) != 0x3ff && moveid < lfs_tag_id(tag)) {
            tag -= lfs_mktag(0, 1, 0);
        }
    }

    lfs_block_t payload[2] = {pair[0], pair[1]};
    lfs_pair_tole32(payload);
    const struct lfs_mattr attrs[2] = {
        {moveid != 0x3ff ? lfs_mktag(LFS_TYPE_DELETE, moveid, 0) : lfs_mktag(LFS_FROM_NOOP, 0, 0),
         nullptr},
        {tag, payload},
    };
    return lfs_dir_commit(lfs, dir, attrs, 2);
}

// Points the root and the open handles of pair `from` at the blocks `to`.
void lfs_fs_repoint(lfs_t *lfs, const lfs_block_t from[2], const lfs_block_t to[2]) {
    if (lfs_pair_cmp(from, lfs->root) == 0) {
        lfs->root[0] = to[0];
        lfs->root[1] = to[1];
    }
    for (struct lfs_mlist *m = lfs->mlist; m; m = m->next) {
        if (lfs_pair_cmp(m->m.pair, from) == 0) {
            m->m.pair[0] = to[0];
            m->m.pair[1] = to[1];
        }
        if (m->type == LFS_TYPE_DIR) {
            auto *d = reinterpret_cast<lfs_dir_t *>(m);
            if (lfs_pair_cmp(d->head, from) == 0) {
                d->head[0] = to[0];
                d->head[1] = to[1];
            }
        }
    }
}

// The blocks a search of the list reads for the pointer tail: the new blocks
// of a pair being relocated, else tail itself.
void lfs_fs_tailpair(const lfs_t *lfs, const lfs_block_t tail[2], lfs_block_t pair[2]) {
    const lfs_block_t *cur = tail;
    for (const struct lfs_relocation *r = lfs->relocating; r; r = r->next) {
        if (lfs_pair_sync(r->oldpair, tail)) {
            cur = r->dir->pair;
            break;
        }
    }
    pair[0] = cur[0];
    pair[1] = cur[1];
}

} // namespace

void lfs_fs_preporphans(lfs_t *lfs, int8_t orphans) {
    LFS_ASSERT(lfs_tag_size(lfs->gstate.tag) > 0 || orphans >= 0);
    lfs->gstate.tag += static_cast<lfs_tag_t>(static_cast<int32_t>(orphans));
    lfs->gstate.tag = (lfs->gstate.tag & 0x7fffffff) |
                      (static_cast<uint32_t>(lfs_gstate_hasorphans(&lfs->gstate)) << 31);
}

void lfs_fs_prepmove(lfs_t *lfs, uint16_t id, const lfs_block_t pair[2]) {
    lfs->gstate.tag =
        (lfs->gstate.tag & 0x800003ff) | (id != 0x3ff ? lfs_mktag(LFS_TYPE_DELETE, id, 0) : 0);
    lfs->gstate.pair[0] = id != 0x3ff ? pair[0] : 0;
    lfs->gstate.pair[1] = id != 0x3ff ? pair[1] : 0;
}

int lfs_fs_pred(lfs_t *lfs, const lfs_block_t pair[2], lfs_mdir_t *pdir) {
    pdir->tail[0] = 0;
    pdir->tail[1] = 1;
    lfs_block_t cycle = 0;
    while (!lfs_pair_isnull(pdir->tail)) {
        if (cycle >= lfs->cfg->block_count / 2) {
            return LFS_ERR_CORRUPT;
        }
        cycle += 1;
        if (lfs_pair_cmp(pdir->tail, pair) == 0) {
            return 0;
        }
        lfs_block_t tail[2];
        lfs_fs_tailpair(lfs, pdir->tail, tail);
        int err = lfs_dir_fetch(lfs, pdir, tail);
        if (err) {
            return err;
        }
    }
    return LFS_ERR_NOENT;
}

int lfs_fs_parent_match(void *data, lfs_tag_t tag, const void *buffer) {
    (void)tag;
    auto *find = static_cast<struct lfs_fs_parent_match *>(data);
    lfs_t *lfs = find->lfs;
    const auto *disk = static_cast<const struct lfs_diskoff *>(buffer);
    lfs_block_t child[2];
    int err = lfs_bd_read(lfs, &lfs->pcache, &lfs->rcache, lfs->cfg->block_size, disk->block,
                          disk->off, child, sizeof(child));
    if (err) {
        return err;
    }
    lfs_pair_fromle32(child);
    return lfs_pair_cmp(child, find->pair) == 0 ? LFS_CMP_EQ : LFS_CMP_LT;
}

lfs_stag_t lfs_fs_parent(lfs_t *lfs, const lfs_block_t pair[2], lfs_mdir_t *parent) {
    parent->tail[0] = 0;
    parent->tail[1] = 1;
    lfs_block_t cycle = 0;
    while (!lfs_pair_isnull(parent->tail)) {
        if (cycle >= lfs->cfg->block_count / 2) {
            return LFS_ERR_CORRUPT;
        }
        cycle += 1;
        struct lfs_fs_parent_match match = {lfs, {pair[0], pair[1]}};
        lfs_block_t tail[2];
        lfs_fs_tailpair(lfs, parent->tail, tail);
        lfs_stag_t tag =
            lfs_dir_fetchmatch(lfs, parent, tail, 0x7ff003ff, lfs_mktag(LFS_TYPE_DIRSTRUCT, 0, 8),
                               nullptr, lfs_fs_parent_match, &match);
        if (tag && tag != LFS_ERR_NOENT) {
            return tag;
        }
    }
    return LFS_ERR_NOENT;
}

int lfs_fs_relocate(lfs_t *lfs, const lfs_block_t oldpair[2], const lfs_block_t newpair[2]) {
    // Copies: oldpair may point into a record this rewrites.
    const lfs_block_t from[2] = {oldpair[0], oldpair[1]};
    const lfs_block_t to[2] = {newpair[0], newpair[1]};

    lfs_fs_repoint(lfs, from, to);

    // The parent's entry names the new pair first; until the predecessor's
    // tail follows, the list leads to the old one (a half-orphan, which the
    // repair links). Until something names the new pair, a failure sends the
    // handles back to the old one, which the device still leads to: a commit
    // through them would land in blocks nothing links, which the allocator
    // may hand out again.
    lfs_mdir_t parent{};
    lfs_stag_t tag = lfs_fs_parent(lfs, from, &parent);
    if (tag < 0 && tag != LFS_ERR_NOENT) {
        lfs_fs_repoint(lfs, to, from);
        return tag;
    }
    if (tag != LFS_ERR_NOENT) {
        lfs_fs_preporphans(lfs, +1);
        int err = lfs_fs_relocate_commit(lfs, &parent, static_cast<lfs_tag_t>(tag), to);
        if (err) {
            lfs_fs_repoint(lfs, to, from);
            return err;
        }
        lfs_fs_preporphans(lfs, -1);
    }

    lfs_mdir_t pred{};
    int err = lfs_fs_pred(lfs, from, &pred);
    if (err == LFS_ERR_NOENT) {
        return 0;
    }
    if (!err) {
        err = lfs_fs_relocate_commit(lfs, &pred,
                                     lfs_mktag(LFS_TYPE_SOFTTAIL + pred.split, 0x3ff, 8), to);
    }
    if (err && tag == LFS_ERR_NOENT) {
        lfs_fs_repoint(lfs, to, from);
    }
    return err;
}
