// Directory handles and stat: listing a directory across the pairs it spans,
// moving the cursor, and reporting one path.
#include "lfs/lfs_private.h"

#include <cstring>

void lfs_mlist_append(lfs_t *lfs, struct lfs_mlist *mlist) {
    mlist->next = lfs->mlist;
    lfs->mlist = mlist;
}

void lfs_mlist_remove(lfs_t *lfs, struct lfs_mlist *mlist) {
    for (struct lfs_mlist **p = &lfs->mlist; *p; p = &(*p)->next) {
        if (*p == mlist) {
            *p = (*p)->next;
            break;
        }
    }
}

namespace {

// Moves the cursor into the next pair of a directory that continues through
// a hard tail. Each call may follow at most as many pairs as the device can
// hold; a longer run of pairs must loop.
int lfs_dir_follow(lfs_t *lfs, lfs_dir_t *dir, lfs_size_t *followed) {
    if ((*followed)++ >= lfs->cfg->block_count / 2) {
        return LFS_ERR_CORRUPT;
    }
    lfs_block_t tail[2] = {dir->m.tail[0], dir->m.tail[1]};
    int err = lfs_dir_fetch(lfs, &dir->m, tail);
    if (err) {
        return err;
    }
    dir->id = 0;
    return 0;
}

} // namespace

namespace {

// Opens the directory whose entry the lookup found: `tag` is its name tag in
// dir->m, or the lookup's error.
int lfs_dir_open_found(lfs_t *lfs, lfs_dir_t *dir, lfs_stag_t tag) {
    if (tag < 0) {
        return tag;
    }
    if (lfs_tag_type3(tag) != LFS_TYPE_DIR) {
        return LFS_ERR_NOTDIR;
    }

    lfs_block_t pair[2];
    if (lfs_tag_id(tag) == 0x3ff) {
        pair[0] = lfs->root[0];
        pair[1] = lfs->root[1];
    } else {
        lfs_stag_t res = lfs_dir_get(lfs, &dir->m, LFS_MASK_TYPE1_ID,
                                     lfs_mktag(LFS_TYPE_STRUCT, lfs_tag_id(tag), 8), pair);
        if (res < 0) {
            return res;
        }
        lfs_pair_fromle32(pair);
    }

    int err = lfs_dir_fetch(lfs, &dir->m, pair);
    if (err) {
        return err;
    }

    dir->head[0] = dir->m.pair[0];
    dir->head[1] = dir->m.pair[1];
    dir->id = 0;
    dir->pos = 0;
    dir->type = LFS_TYPE_DIR;
    lfs_mlist_append(lfs, reinterpret_cast<struct lfs_mlist *>(dir));
    return 0;
}

} // namespace

int lfs_dir_open(lfs_t *lfs, lfs_dir_t *dir, const char *path) {
    return lfs_dir_open_found(lfs, dir, lfs_dir_find(lfs, &dir->m, &path, nullptr));
}

int lfs_dir_openat(lfs_t *lfs, lfs_dir_t *dir, const lfs_dir_t *parent, const char *name) {
    return lfs_dir_open_found(lfs, dir, lfs_dir_findat(lfs, parent, &dir->m, name, nullptr));
}

int lfs_dir_close(lfs_t *lfs, lfs_dir_t *dir) {
    lfs_mlist_remove(lfs, reinterpret_cast<struct lfs_mlist *>(dir));
    return 0;
}

int lfs_dir_read(lfs_t *lfs, lfs_dir_t *dir, struct lfs_info *info) {
    memset(info, 0, sizeof(*info));

    // The synthetic "." and ".." come first.
    if (dir->pos == 0) {
        info->type = LFS_TYPE_DIR;
        strcpy(info->name, ".");
        dir->pos += 1;
        return 1;
    }
    if (dir->pos == 1) {
        info->type = LFS_TYPE_DIR;
        strcpy(info->name, "..");
        dir->pos += 1;
        return 1;
    }

    lfs_size_t followed = 0;
    while (true) {
        if (dir->id >= dir->m.count) {
            if (!dir->m.split) {
                return 0;
            }
            int err = lfs_dir_follow(lfs, dir, &followed);
            if (err) {
                return err;
            }
            continue;
        }

        int err = lfs_dir_getinfo(lfs, &dir->m, dir->id, info);
        if (err && err != LFS_ERR_NOENT) {
            return err;
        }
        dir->id += 1;
        // An id without a file or directory name (the superblock entry).
        if (err == LFS_ERR_NOENT) {
            continue;
        }
        dir->pos += 1;
        return 1;
    }
}

int lfs_dir_seek(lfs_t *lfs, lfs_dir_t *dir, lfs_off_t off) {
    int err = lfs_dir_rewind(lfs, dir);
    if (err) {
        return err;
    }

    dir->pos = lfs_min(2, off);
    off -= dir->pos;

    // The superblock entry at id 0 of the root is not a position.
    dir->id = (off > 0 && lfs_pair_cmp(dir->head, lfs->root) == 0);

    lfs_size_t followed = 0;
    while (off > 0) {
        lfs_size_t left = (dir->m.count > dir->id) ? dir->m.count - dir->id : 0;
        lfs_size_t diff = lfs_min(left, off);
        dir->id += diff;
        dir->pos += diff;
        off -= diff;

        if (dir->id >= dir->m.count) {
            if (!dir->m.split) {
                return LFS_ERR_INVAL;
            }
            err = lfs_dir_follow(lfs, dir, &followed);
            if (err) {
                return err;
            }
        }
    }
    return 0;
}

lfs_soff_t lfs_dir_tell(lfs_t *lfs, lfs_dir_t *dir) {
    (void)lfs;
    return static_cast<lfs_soff_t>(dir->pos);
}

int lfs_dir_rewind(lfs_t *lfs, lfs_dir_t *dir) {
    int err = lfs_dir_fetch(lfs, &dir->m, dir->head);
    if (err) {
        return err;
    }
    dir->id = 0;
    dir->pos = 0;
    return 0;
}

int lfs_stat(lfs_t *lfs, const char *path, struct lfs_info *info) {
    lfs_mdir_t cwd;
    lfs_stag_t tag = lfs_dir_find(lfs, &cwd, &path, nullptr);
    if (tag < 0) {
        return tag;
    }
    return lfs_dir_getinfo(lfs, &cwd, lfs_tag_id(tag), info);
}
