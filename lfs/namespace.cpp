// Namespace operations: making directories, removing and renaming entries,
// and reading and changing user attributes. Operations that change more than
// one metadata pair record what they leave half done in the global state
// (orphan count, pending move) so that the repair before the next writing
// operation can finish it after a power loss.
#include "lfs/lfs_private.h"

#include <cstring>

namespace {

// A metadata pair held across commits to other pairs: while registered on
// the instance's list of open handles, commits and relocations keep its view
// current like that of an open directory.
struct lfs_held {
    lfs_t *lfs;
    struct lfs_mlist node {};
    bool registered = false;

    explicit lfs_held(lfs_t *lfs) : lfs(lfs) {}
    lfs_held(const lfs_held &) = delete;
    lfs_held &operator=(const lfs_held &) = delete;
    ~lfs_held() { release(); }

    void hold() {
        node.type = 0;
        node.id = 0;
        lfs_mlist_append(lfs, &node);
        registered = true;
    }
    void release() {
        if (registered) {
            lfs_mlist_remove(lfs, &node);
            registered = false;
        }
    }
};

// Reads the pair a directory entry names.
int lfs_dir_getpair(lfs_t *lfs, const lfs_mdir_t *dir, uint16_t id, lfs_block_t pair[2]) {
    lfs_stag_t res =
        lfs_dir_get(lfs, dir, LFS_MASK_TYPE1_ID, lfs_mktag(LFS_TYPE_DIRSTRUCT, id, 8), pair);
    if (res < 0) {
        return res;
    }
    lfs_pair_fromle32(pair);
    return 0;
}

// Commits one attribute whose payload is a pair, stored little-endian.
int lfs_dir_commitpair(lfs_t *lfs, lfs_mdir_t *dir, lfs_tag_t tag, const lfs_block_t pair[2]) {
    lfs_block_t stored[2] = {pair[0], pair[1]};
    lfs_pair_tole32(stored);
    const struct lfs_mattr attrs[] = {{tag, stored}};
    return lfs_dir_commit(lfs, dir, attrs, 1);
}

// Fetches an empty directory's first pair into dir: LFS_ERR_NOTEMPTY when it
// holds entries or continues into another pair.
int lfs_dir_fetchempty(lfs_t *lfs, const lfs_mdir_t *parent, uint16_t id, lfs_mdir_t *dir) {
    lfs_block_t pair[2];
    int err = lfs_dir_getpair(lfs, parent, id, pair);
    if (err) {
        return err;
    }
    err = lfs_dir_fetch(lfs, dir, pair);
    if (err) {
        return err;
    }
    return (dir->count > 0 || dir->split) ? LFS_ERR_NOTEMPTY : 0;
}

// The pair an entry's id addresses, or the root's superblock entry (id 0) for
// the root, which has no entry of its own.
int lfs_dir_findentry(lfs_t *lfs, const char *path, lfs_mdir_t *cwd, uint16_t *id) {
    lfs_stag_t tag = lfs_dir_find(lfs, cwd, &path, nullptr);
    if (tag < 0) {
        return tag;
    }
    *id = lfs_tag_id(tag);
    if (*id == 0x3ff) {
        *id = 0;
        return lfs_dir_fetch(lfs, cwd, lfs->root);
    }
    return 0;
}

// Whether `path` names an entry inside the directory `dir` names, at any
// depth, as the lookup resolves both.
bool lfs_path_isbelow(const char *dir, const char *path) {
    dir = lfs_path_next(dir);
    path = lfs_path_next(path);
    while (dir[0] != '\0') {
        lfs_size_t dirlen = strcspn(dir, "/");
        if (strcspn(path, "/") != dirlen || memcmp(dir, path, dirlen) != 0) {
            return false;
        }
        dir = lfs_path_next(dir + dirlen);
        path = lfs_path_next(path + dirlen);
    }
    return path[0] != '\0';
}

} // namespace

int lfs_mkdir(lfs_t *lfs, const char *path) {
    int err = lfs_fs_forceconsistency(lfs);
    if (err) {
        return err;
    }

    lfs_held cwd(lfs);
    uint16_t id;
    lfs_stag_t res = lfs_dir_find(lfs, &cwd.node.m, &path, &id);
    if (!(res == LFS_ERR_NOENT && id != 0x3ff)) {
        return (res < 0) ? res : LFS_ERR_EXIST;
    }

    lfs_size_t nlen = static_cast<lfs_size_t>(strlen(path));
    if (nlen > lfs->name_max) {
        return LFS_ERR_NAMETOOLONG;
    }

    lfs_alloc_ack(lfs);
    lfs_mdir_t dir;
    err = lfs_dir_alloc(lfs, &dir);
    if (err) {
        return err;
    }

    // The parent directory's last pair; the new directory goes on the list
    // of pairs right after it. A run longer than the device can hold loops.
    lfs_mdir_t pred = cwd.node.m;
    for (lfs_size_t cycle = 0; pred.split; cycle++) {
        if (cycle >= lfs->cfg->block_count / 2) {
            return LFS_ERR_CORRUPT;
        }
        lfs_block_t tail[2] = {pred.tail[0], pred.tail[1]};
        err = lfs_dir_fetch(lfs, &pred, tail);
        if (err) {
            return err;
        }
    }

    err = lfs_dir_commitpair(lfs, &dir, lfs_mktag(LFS_TYPE_SOFTTAIL, 0x3ff, 8), pred.tail);
    if (err) {
        return err;
    }

    if (cwd.node.m.split) {
        // Until the entry is committed the new pair is on the list with no
        // entry naming it.
        lfs_fs_preporphans(lfs, +1);
        cwd.hold();
        err = lfs_dir_commitpair(lfs, &pred, lfs_mktag(LFS_TYPE_SOFTTAIL, 0x3ff, 8), dir.pair);
        cwd.release();
        if (err) {
            return err;
        }
        lfs_fs_preporphans(lfs, -1);
    }

    lfs_block_t stored[2] = {dir.pair[0], dir.pair[1]};
    lfs_pair_tole32(stored);
    const struct lfs_mattr attrs[] = {
        {lfs_mktag(LFS_TYPE_CREATE, id, 0), nullptr},
        {lfs_mktag(LFS_TYPE_DIR, id, nlen), path},
        {lfs_mktag(LFS_TYPE_DIRSTRUCT, id, 8), stored},
        {cwd.node.m.split ? lfs_mktag(LFS_FROM_NOOP, 0, 0) : lfs_mktag(LFS_TYPE_SOFTTAIL, 0x3ff, 8),
         stored},
    };
    return lfs_dir_commit(lfs, &cwd.node.m, attrs, 4);
}

int lfs_remove(lfs_t *lfs, const char *path) {
    int err = lfs_fs_forceconsistency(lfs);
    if (err) {
        return err;
    }

    lfs_mdir_t cwd;
    lfs_stag_t tag = lfs_dir_find(lfs, &cwd, &path, nullptr);
    if (tag < 0) {
        return tag;
    }
    uint16_t id = lfs_tag_id(tag);
    if (id == 0x3ff) {
        return LFS_ERR_INVAL;
    }
    // A damaged log can name an entry at an id its pair does not count.
    if (id >= cwd.count) {
        return LFS_ERR_CORRUPT;
    }

    lfs_held dir(lfs);
    bool isdir = lfs_tag_type3(tag) == LFS_TYPE_DIR;
    if (isdir) {
        err = lfs_dir_fetchempty(lfs, &cwd, id, &dir.node.m);
        if (err) {
            return err;
        }
        // Until the pair is unlinked it is on the list with no entry
        // naming it.
        lfs_fs_preporphans(lfs, +1);
        dir.hold();
    }

    struct lfs_ctz ctz;
    lfs_stag_t tag2 =
        lfs_dir_get(lfs, &cwd, LFS_MASK_TYPE1_ID, lfs_mktag(LFS_TYPE_DIRSTRUCT, id, 8), &ctz);

    const struct lfs_mattr attrs[] = {{lfs_mktag(LFS_TYPE_DELETE, id, 0), nullptr}};
    err = lfs_dir_commit(lfs, &cwd, attrs, 1);
    dir.release();
    if (err) {
        return err;
    }

    if (isdir) {
        lfs_fs_preporphans(lfs, -1);
        err = lfs_fs_pred(lfs, dir.node.m.pair, &cwd);
        if (err) {
            return err;
        }
        err = lfs_dir_drop(lfs, &cwd, &dir.node.m);
        if (err) {
            return err;
        }
    }

    if (tag2 >= 0 && lfs_tag_type3(tag2) == LFS_TYPE_CTZSTRUCT) {
        lfs_ctz_fromle32(&ctz);
        lfs_ctz_unuse(lfs, &ctz);
    }
    return 0;
}

int lfs_rename(lfs_t *lfs, const char *oldpath, const char *newpath) {
    int err = lfs_fs_forceconsistency(lfs);
    if (err) {
        return err;
    }

    // The lookups leave each path at its last name.
    const char *oldpath_given = oldpath;
    const char *newpath_given = newpath;
    lfs_mdir_t oldcwd;
    lfs_stag_t oldtag = lfs_dir_find(lfs, &oldcwd, &oldpath, nullptr);
    if (oldtag < 0) {
        return oldtag;
    }
    uint16_t oldid = lfs_tag_id(oldtag);
    if (oldid == 0x3ff) {
        return LFS_ERR_INVAL;
    }
    if (oldid >= oldcwd.count) {
        return LFS_ERR_CORRUPT;
    }

    lfs_mdir_t newcwd;
    uint16_t newid;
    lfs_stag_t prevtag = lfs_dir_find(lfs, &newcwd, &newpath, &newid);
    bool exists = prevtag >= 0;
    if (exists) {
        // The lookup leaves the id unset when a '/' follows the name.
        newid = lfs_tag_id(prevtag);
        if (newid == 0x3ff) {
            return LFS_ERR_INVAL;
        }
        if (newid >= newcwd.count) {
            return LFS_ERR_CORRUPT;
        }
    } else if (!(prevtag == LFS_ERR_NOENT && newid != 0x3ff)) {
        return prevtag;
    }
    // A directory moved into its own subtree would be cut off from the root
    // with everything in it.
    if (lfs_tag_type3(oldtag) == LFS_TYPE_DIR && lfs_path_isbelow(oldpath_given, newpath_given)) {
        return LFS_ERR_INVAL;
    }

    bool samepair = lfs_pair_cmp(oldcwd.pair, newcwd.pair) == 0;
    uint16_t newoldid = oldid;
    lfs_held prevdir(lfs);
    // The entry's name ends before a trailing '/' of the path.
    lfs_size_t nlen = static_cast<lfs_size_t>(strcspn(newpath, "/"));

    if (!exists) {
        if (nlen > lfs->name_max) {
            return LFS_ERR_NAMETOOLONG;
        }
        // The new entry is created below the old one and shifts it up.
        if (samepair && newoldid >= newid) {
            newoldid += 1;
        }
    } else if (lfs_tag_type3(prevtag) != lfs_tag_type3(oldtag)) {
        return LFS_ERR_ISDIR;
    } else if (samepair && newid == newoldid) {
        return 0;
    } else if (lfs_tag_type3(prevtag) == LFS_TYPE_DIR) {
        err = lfs_dir_fetchempty(lfs, &newcwd, newid, &prevdir.node.m);
        if (err) {
            return err;
        }
        // The replaced directory's pair stays on the list until unlinked.
        lfs_fs_preporphans(lfs, +1);
        prevdir.hold();
    }

    if (!samepair) {
        lfs_fs_prepmove(lfs, newoldid, oldcwd.pair);
    }

    const struct lfs_mattr attrs[] = {
        {exists ? lfs_mktag(LFS_TYPE_DELETE, newid, 0) : lfs_mktag(LFS_FROM_NOOP, 0, 0), nullptr},
        {lfs_mktag(LFS_TYPE_CREATE, newid, 0), nullptr},
        {lfs_mktag(lfs_tag_type3(oldtag), newid, nlen), newpath},
        {lfs_mktag(LFS_FROM_MOVE, newid, oldid), &oldcwd},
        {samepair ? lfs_mktag(LFS_TYPE_DELETE, newoldid, 0) : lfs_mktag(LFS_FROM_NOOP, 0, 0),
         nullptr},
    };
    err = lfs_dir_commit(lfs, &newcwd, attrs, 5);
    if (err) {
        return err;
    }

    // A relocation during that commit may have completed the move already.
    if (!samepair && lfs_gstate_hasmove(&lfs->gstate)) {
        lfs_fs_prepmove(lfs, 0x3ff, nullptr);
        const struct lfs_mattr del[] = {{lfs_mktag(LFS_TYPE_DELETE, oldid, 0), nullptr}};
        err = lfs_dir_commit(lfs, &oldcwd, del, 1);
        if (err) {
            return err;
        }
    }

    prevdir.release();
    if (exists && lfs_tag_type3(prevtag) == LFS_TYPE_DIR) {
        lfs_fs_preporphans(lfs, -1);
        err = lfs_fs_pred(lfs, prevdir.node.m.pair, &newcwd);
        if (err) {
            return err;
        }
        return lfs_dir_drop(lfs, &newcwd, &prevdir.node.m);
    }
    return 0;
}

lfs_ssize_t lfs_dir_getattr(lfs_t *lfs, lfs_mdir_t *dir, uint16_t id, uint8_t type, void *buffer,
                            lfs_size_t size) {
    lfs_stag_t tag =
        lfs_dir_get(lfs, dir, LFS_MASK_TYPE_ID,
                    lfs_mktag(LFS_TYPE_USERATTR + type, id, lfs_min(size, lfs->attr_max)), buffer);
    if (tag < 0) {
        return (tag == LFS_ERR_NOENT) ? LFS_ERR_NOATTR : tag;
    }
    return static_cast<lfs_ssize_t>(lfs_tag_size(tag));
}

lfs_ssize_t lfs_getattr(lfs_t *lfs, const char *path, uint8_t type, void *buffer, lfs_size_t size) {
    lfs_mdir_t cwd;
    uint16_t id;
    int err = lfs_dir_findentry(lfs, path, &cwd, &id);
    if (err) {
        return err;
    }
    return lfs_dir_getattr(lfs, &cwd, id, type, buffer, size);
}

lfs_ssize_t lfs_getattrat(lfs_t *lfs, const lfs_dir_t *dir, const char *name, uint8_t type,
                          void *buffer, lfs_size_t size) {
    lfs_mdir_t cwd;
    uint16_t id;
    lfs_stag_t tag = lfs_dir_findat(lfs, dir, &cwd, name, &id);
    if (tag < 0) {
        return tag;
    }
    return lfs_dir_getattr(lfs, &cwd, id, type, buffer, size);
}

int lfs_commitattr(lfs_t *lfs, const char *path, uint8_t type, const void *buffer,
                   lfs_size_t size) {
    lfs_mdir_t cwd;
    uint16_t id;
    int err = lfs_dir_findentry(lfs, path, &cwd, &id);
    if (err) {
        return err;
    }
    const struct lfs_mattr attrs[] = {{lfs_mktag(LFS_TYPE_USERATTR + type, id, size), buffer}};
    return lfs_dir_commit(lfs, &cwd, attrs, 1);
}

int lfs_setattr(lfs_t *lfs, const char *path, uint8_t type, const void *buffer, lfs_size_t size) {
    if (size > lfs->attr_max) {
        return LFS_ERR_NOSPC;
    }
    return lfs_commitattr(lfs, path, type, buffer, size);
}

int lfs_removeattr(lfs_t *lfs, const char *path, uint8_t type) {
    return lfs_commitattr(lfs, path, type, nullptr, 0x3ff);
}
