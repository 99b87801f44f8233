// File handles and reading: the per-instance default file configuration,
// opening, the skip-list layout of file data, reading, seeking and closing.
//
// Skip list of a file's data blocks, with B the block size: block 0 holds B
// bytes of data; block n >= 1 starts with ctz(n) + 1 little-endian block
// numbers, pointer k naming block n - 2^k, and holds data after them. The
// file's reference names its last block.
#include "lfs/lfs_private.h"

#include <cstring>

struct lfs_cfg_list_s *g_cfg_list = nullptr;

int lfs_ctz_index(lfs_t *lfs, lfs_off_t *off) {
    lfs_off_t size = *off;
    lfs_off_t b = lfs->cfg->block_size - 2 * 4;
    lfs_off_t i = size / b;
    if (i == 0) {
        return 0;
    }
    i = (size - 4 * (lfs_popc(i - 1) + 2)) / b;
    *off = size - b * i - 4 * lfs_popc(i);
    return static_cast<int>(i);
}

int lfs_ctz_find(lfs_t *lfs, const lfs_cache_t *pcache, lfs_cache_t *rcache, lfs_block_t head,
                 lfs_size_t size, lfs_size_t pos, lfs_block_t *block, lfs_off_t *off) {
    if (size == 0) {
        *block = LFS_BLOCK_NULL;
        *off = 0;
        return 0;
    }

    lfs_off_t last = size - 1;
    lfs_off_t current = static_cast<lfs_off_t>(lfs_ctz_index(lfs, &last));
    lfs_off_t target = static_cast<lfs_off_t>(lfs_ctz_index(lfs, &pos));

    // Jump back by the largest power of two the current block offers without
    // passing the target.
    while (current > target) {
        lfs_size_t skip = lfs_min(lfs_npw2(current - target + 1) - 1, lfs_ctz(current));
        uint32_t next;
        int err =
            lfs_bd_read(lfs, pcache, rcache, sizeof(next), head, 4 * skip, &next, sizeof(next));
        if (err) {
            return err;
        }
        head = lfs_fromle32(next);
        current -= 1u << skip;
    }

    *block = head;
    *off = pos;
    return 0;
}

struct lfs_file_config *find_cfg(lfs_t *lfs) {
    if (!lfs) {
        return nullptr;
    }
    for (struct lfs_cfg_list_s *node = g_cfg_list; node; node = node->next) {
        if (node->lfs == lfs) {
            return node->cfg;
        }
    }
    return nullptr;
}

int insert_into_cfg_list(lfs_t *lfs, struct lfs_file_config **cfg) {
    if (!lfs) {
        return -1;
    }
    auto *node = static_cast<struct lfs_cfg_list_s *>(lfs_malloc(sizeof(struct lfs_cfg_list_s)));
    if (!node) {
        return LFS_ERR_NOMEM;
    }
    auto *fcfg = static_cast<struct lfs_file_config *>(lfs_malloc(sizeof(struct lfs_file_config)));
    if (!fcfg) {
        lfs_free(node);
        return LFS_ERR_NOMEM;
    }
    memset(node, 0, sizeof(*node));
    memset(fcfg, 0, sizeof(*fcfg));
    node->lfs = lfs;
    node->cfg = fcfg;
    node->next = g_cfg_list;
    g_cfg_list = node;
    *cfg = fcfg;
    return 0;
}

int lfs_file_open(lfs_t *lfs, lfs_file_t *file, const char *path, int flags) {
    struct lfs_file_config *cfg = find_cfg(lfs);
    if (!cfg) {
        int err = insert_into_cfg_list(lfs, &cfg);
        if (err) {
            return err;
        }
    }
    return lfs_file_opencfg(lfs, file, path, flags, cfg);
}

void lfs_ctz_unuse(lfs_t *lfs, const struct lfs_ctz *ctz) {
    if (ctz->size == 0) {
        return;
    }
    lfs_off_t last = ctz->size - 1;
    lfs_fs_used_sub(lfs, static_cast<lfs_size_t>(lfs_ctz_index(lfs, &last)) + 1);
}

namespace {

// Reads the file's user attributes named by its configuration, unless the
// file is opened write-only; a writable handle commits them at the next sync.
int lfs_file_getattrs(lfs_t *lfs, lfs_file_t *file) {
    for (lfs_size_t i = 0; i < file->cfg->attr_count; i++) {
        const struct lfs_attr *attr = &file->cfg->attrs[i];
        if ((file->flags & 3) != LFS_O_WRONLY) {
            // A payload holds at most 0x3fe bytes; the rest of a larger
            // buffer is zero.
            lfs_size_t size = lfs_min(attr->size, LFS_ATTR_MAX);
            lfs_stag_t res = lfs_dir_get(lfs, &file->m, LFS_MASK_TYPE_ID,
                                         lfs_mktag(LFS_TYPE_USERATTR + attr->type, file->id, size),
                                         attr->buffer);
            if (res < 0 && res != LFS_ERR_NOENT) {
                return res;
            }
            if (res >= 0) {
                memset(static_cast<uint8_t *>(attr->buffer) + size, 0, attr->size - size);
            }
        }
        if ((file->flags & 3) != LFS_O_RDONLY) {
            if (attr->size > lfs->attr_max) {
                return LFS_ERR_NOSPC;
            }
            file->flags |= LFS_F_DIRTY;
        }
    }
    return 0;
}

// Creates the missing entry of a new file: an empty inline file.
int lfs_file_create(lfs_t *lfs, lfs_file_t *file, const char *name) {
    lfs_size_t nlen = static_cast<lfs_size_t>(strlen(name));
    if (nlen > lfs->name_max) {
        return LFS_ERR_NAMETOOLONG;
    }
    const struct lfs_mattr attrs[] = {
        {lfs_mktag(LFS_TYPE_CREATE, file->id, 0), nullptr},
        {lfs_mktag(LFS_TYPE_REG, file->id, nlen), name},
        {lfs_mktag(LFS_TYPE_INLINESTRUCT, file->id, 0), nullptr},
    };
    return lfs_dir_commit(lfs, &file->m, attrs, 3);
}

// Opens the file whose lookup gave `tag`: its name tag in file->m at
// file->id, or the lookup's error (for a missing `name`, the place to create
// it). The caller closes the handle on error.
int lfs_file_open_entry(lfs_t *lfs, lfs_file_t *file, lfs_stag_t tag, const char *name) {
    if (tag < 0 && !(tag == LFS_ERR_NOENT && file->id != 0x3ff)) {
        return tag;
    }
    // The lookup leaves the id unset when a '/' follows the name it found.
    if (tag >= 0) {
        file->id = lfs_tag_id(tag);
    }

    file->type = LFS_TYPE_REG;
    lfs_mlist_append(lfs, reinterpret_cast<struct lfs_mlist *>(file));

    if (tag == LFS_ERR_NOENT) {
        if (!(file->flags & LFS_O_CREAT)) {
            return LFS_ERR_NOENT;
        }
        int err = lfs_file_create(lfs, file, name);
        if (err) {
            return err;
        }
        tag = lfs_mktag(LFS_TYPE_INLINESTRUCT, 0, 0);
    } else if (file->flags & LFS_O_EXCL) {
        return LFS_ERR_EXIST;
    } else if (lfs_tag_type3(tag) != LFS_TYPE_REG) {
        return LFS_ERR_ISDIR;
    } else if (file->flags & LFS_O_TRUNC) {
        // The old blocks leave the count; the empty entry is committed at
        // the next sync, whatever the access mode.
        struct lfs_ctz old;
        lfs_stag_t res = lfs_dir_get(lfs, &file->m, LFS_MASK_TYPE1_ID,
                                     lfs_mktag(LFS_TYPE_STRUCT, file->id, 8), &old);
        if (res >= 0 && lfs_tag_type3(res) == LFS_TYPE_CTZSTRUCT) {
            lfs_ctz_fromle32(&old);
            lfs_ctz_unuse(lfs, &old);
        }
        tag = lfs_mktag(LFS_TYPE_INLINESTRUCT, file->id, 0);
        file->flags |= LFS_F_DIRTY;
    } else {
        tag = lfs_dir_get(lfs, &file->m, LFS_MASK_TYPE1_ID, lfs_mktag(LFS_TYPE_STRUCT, file->id, 8),
                          &file->ctz);
        if (tag < 0) {
            return tag;
        }
        lfs_ctz_fromle32(&file->ctz);
    }

    int err = lfs_file_getattrs(lfs, file);
    if (err) {
        return err;
    }

    if (file->cfg->buffer) {
        file->cache.buffer = static_cast<uint8_t *>(file->cfg->buffer);
    } else {
        file->cache.buffer = static_cast<uint8_t *>(lfs_malloc(lfs->cfg->cache_size));
        if (!file->cache.buffer) {
            return LFS_ERR_NOMEM;
        }
    }
    lfs_cache_zero(lfs, &file->cache);

    if (lfs_tag_type3(tag) == LFS_TYPE_INLINESTRUCT) {
        // The whole inline content is held in the handle's cache.
        file->ctz.head = LFS_BLOCK_INLINE;
        file->ctz.size = lfs_tag_size(tag);
        file->flags |= LFS_F_INLINE;
        file->cache.block = file->ctz.head;
        file->cache.off = 0;
        file->cache.size = lfs->cfg->cache_size;
        if (file->ctz.size > 0) {
            lfs_stag_t res = lfs_dir_get(
                lfs, &file->m, LFS_MASK_TYPE_ID,
                lfs_mktag(LFS_TYPE_INLINESTRUCT, file->id, lfs_min(file->cache.size, 0x3fe)),
                file->cache.buffer);
            if (res < 0) {
                return res;
            }
        }
    }
    return 0;
}

// Opens the file at `path` from the root, or, when `parent` is given, the
// entry `path` of that open directory.
int lfs_file_open_with(lfs_t *lfs, lfs_file_t *file, const lfs_dir_t *parent, const char *path,
                       int flags, const struct lfs_file_config *cfg) {
    // Operations cut short by a power loss are finished before anything is
    // written; an instance that must not be written refuses first.
    if ((flags & 3) != LFS_O_RDONLY) {
        int err = lfs_fs_checkwritable(lfs);
        if (err) {
            return err;
        }
        err = lfs_fs_forceconsistency(lfs);
        if (err) {
            return err;
        }
    }

    file->cfg = cfg;
    file->flags = static_cast<uint32_t>(flags) | LFS_F_OPENED;
    file->pos = 0;
    file->off = 0;
    file->cache.buffer = nullptr;

    // A path lookup leaves `path` at its last component.
    lfs_stag_t tag = parent ? lfs_dir_findat(lfs, parent, &file->m, path, &file->id)
                            : lfs_dir_find(lfs, &file->m, &path, &file->id);
    int err = lfs_file_open_entry(lfs, file, tag, path);
    if (err) {
        file->flags |= LFS_F_ERRED;
        lfs_file_close(lfs, file);
        return err;
    }
    return 0;
}

} // namespace

int lfs_file_opencfg(lfs_t *lfs, lfs_file_t *file, const char *path, int flags,
                     const struct lfs_file_config *cfg) {
    return lfs_file_open_with(lfs, file, nullptr, path, flags, cfg);
}

int lfs_file_opencfgat(lfs_t *lfs, lfs_file_t *file, const lfs_dir_t *dir, const char *name,
                       int flags, const struct lfs_file_config *cfg) {
    return lfs_file_open_with(lfs, file, dir, name, flags, cfg);
}

int lfs_file_close(lfs_t *lfs, lfs_file_t *file) {
    LFS_ASSERT(file->flags & LFS_F_OPENED);
    int err = lfs_file_sync(lfs, file);
    // Blocks the handle wrote but did not get committed are free once it
    // is gone.
    if ((file->flags & (LFS_F_DIRTY | LFS_F_WRITING)) && !(file->flags & LFS_F_INLINE)) {
        lfs_alloc_freed(lfs);
    }
    lfs_mlist_remove(lfs, reinterpret_cast<struct lfs_mlist *>(file));
    if (!file->cfg->buffer) {
        lfs_free(file->cache.buffer);
    }
    file->flags &= ~LFS_F_OPENED;
    return err;
}

lfs_ssize_t lfs_file_read(lfs_t *lfs, lfs_file_t *file, void *buffer, lfs_size_t size) {
    LFS_ASSERT(file->flags & LFS_F_OPENED);
    LFS_ASSERT((file->flags & 3) != LFS_O_WRONLY);
    const struct lfs_config *cfg = lfs->cfg;
    auto *data = static_cast<uint8_t *>(buffer);

    if (file->flags & LFS_F_WRITING) {
        int err = lfs_file_flush(lfs, file);
        if (err) {
            return err;
        }
    }

    if (file->pos >= file->ctz.size) {
        return 0;
    }
    size = lfs_min(size, file->ctz.size - file->pos);
    lfs_size_t nsize = size;

    while (nsize > 0) {
        if (!(file->flags & LFS_F_READING) || file->off == cfg->block_size) {
            if (file->flags & LFS_F_INLINE) {
                file->block = LFS_BLOCK_INLINE;
                file->off = file->pos;
            } else {
                int err = lfs_ctz_find(lfs, nullptr, &file->cache, file->ctz.head, file->ctz.size,
                                       file->pos, &file->block, &file->off);
                if (err) {
                    return err;
                }
            }
            file->flags |= LFS_F_READING;
        }

        lfs_size_t diff = lfs_min(nsize, cfg->block_size - file->off);
        // A read of a cache window or more goes straight from the device to
        // the caller's buffer: the bytes up to the next multiple of read_size
        // through the cache, then the rest in one read, with the cache
        // dropped so that it does not serve them piecemeal. A smaller read
        // fills the cache as far ahead as the block goes.
        lfs_size_t hint = cfg->block_size;
        if (!(file->flags & LFS_F_INLINE) && diff >= cfg->cache_size) {
            lfs_size_t misalign = file->off % cfg->read_size;
            if (misalign) {
                diff = cfg->read_size - misalign;
            } else {
                lfs_cache_drop(lfs, &file->cache);
            }
            hint = diff;
        }
        int err;
        if (file->flags & LFS_F_INLINE) {
            err = lfs_dir_getread(lfs, &file->m, nullptr, &file->cache, cfg->block_size,
                                  LFS_MASK_TYPE_ID, lfs_mktag(LFS_TYPE_INLINESTRUCT, file->id, 0),
                                  file->off, data, diff);
        } else {
            err = lfs_bd_read(lfs, nullptr, &file->cache, hint, file->block, file->off, data, diff);
        }
        if (err) {
            return err;
        }

        file->pos += diff;
        file->off += diff;
        data += diff;
        nsize -= diff;
    }
    return static_cast<lfs_ssize_t>(size);
}

lfs_soff_t lfs_file_seek(lfs_t *lfs, lfs_file_t *file, lfs_soff_t off, int whence) {
    LFS_ASSERT(file->flags & LFS_F_OPENED);
    int err = lfs_file_flush(lfs, file);
    if (err) {
        return err;
    }

    lfs_off_t npos = file->pos;
    if (whence == LFS_SEEK_SET) {
        npos = static_cast<lfs_off_t>(off);
    } else if (whence == LFS_SEEK_CUR) {
        npos = file->pos + static_cast<lfs_off_t>(off);
    } else if (whence == LFS_SEEK_END) {
        npos = file->ctz.size + static_cast<lfs_off_t>(off);
    }

    // Compared unsigned: a position below 0 is caught here too.
    if (npos > lfs->file_max) {
        return LFS_ERR_INVAL;
    }
    file->pos = npos;
    return static_cast<lfs_soff_t>(npos);
}

lfs_soff_t lfs_file_tell(lfs_t *lfs, lfs_file_t *file) {
    (void)lfs;
    LFS_ASSERT(file->flags & LFS_F_OPENED);
    return static_cast<lfs_soff_t>(file->pos);
}

int lfs_file_rewind(lfs_t *lfs, lfs_file_t *file) {
    lfs_soff_t res = lfs_file_seek(lfs, file, 0, LFS_SEEK_SET);
    return (res < 0) ? res : 0;
}

lfs_soff_t lfs_file_size(lfs_t *lfs, lfs_file_t *file) {
    (void)lfs;
    LFS_ASSERT(file->flags & LFS_F_OPENED);
    if (file->flags & LFS_F_WRITING) {
        return static_cast<lfs_soff_t>(lfs_max(file->pos, file->ctz.size));
    }
    return static_cast<lfs_soff_t>(file->ctz.size);
}

int lfs_fstat(lfs_t *lfs, lfs_file_t *file, struct lfs_info *info) {
    return lfs_dir_getinfo(lfs, &file->m, file->id, info);
}

lfs_ssize_t lfs_file_getattr(lfs_t *lfs, lfs_file_t *file, uint8_t type, void *buffer,
                             lfs_size_t size) {
    LFS_ASSERT(file->flags & LFS_F_OPENED);
    return lfs_dir_getattr(lfs, &file->m, file->id, type, buffer, size);
}
