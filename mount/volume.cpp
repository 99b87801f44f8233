// The filesystem operations of trelvik-mount over the core's public
// interface.
#include "mount/volume.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <unordered_set>

namespace {

// The modification time a file records, or the image file's when it
// records none in a form this tool reads (4 or 8 bytes). The attribute is
// read by opening the file with it; it is zero-filled past its stored
// length and left as it was when absent.
int entry_mtime(volume *v, const char *path, const lfs_info &info, timespec *out) {
    *out = v->image_mtime;
    if (info.type != LFS_TYPE_REG) {
        return 0;
    }
    uint8_t buf[9];
    memset(buf, 0xff, sizeof buf);
    lfs_attr attr = {MTIME_ATTR, buf, sizeof buf};
    lfs_file_config fcfg = {nullptr, &attr, 1};
    lfs_file_t file = {};
    int err = lfs_file_opencfg(&v->lfs, &file, path, LFS_O_RDONLY, &fcfg);
    if (err) {
        return volume_errno(err);
    }
    lfs_file_close(&v->lfs, &file);
    // Absent: untouched. Stored with 4 or 8 bytes: zero from there on.
    bool four = buf[4] == 0 && buf[5] == 0 && buf[6] == 0 && buf[7] == 0 && buf[8] == 0;
    bool eight = buf[8] == 0;
    if (!four && !eight) {
        return 0;
    }
    uint64_t value = 0;
    for (int i = 7; i >= 0; i--) {
        value = value << 8 | buf[i];
    }
    out->tv_sec = four ? static_cast<time_t>(value) : static_cast<time_t>(int64_t(value));
    out->tv_nsec = 0;
    return 0;
}

open_file *new_open_file(volume *v, const char *path) {
    v->files.push_back(std::make_unique<open_file>());
    v->files.back()->path = path;
    return v->files.back().get();
}

void forget_open_file(volume *v, open_file *f) {
    std::erase_if(v->files, [f](const std::unique_ptr<open_file> &p) { return p.get() == f; });
}

} // namespace

void volume_unmount(volume *v) {
    if (!v->mounted) {
        return;
    }
    for (auto &f : v->files) {
        lfs_file_close(&v->lfs, &f->file);
    }
    v->files.clear();
    lfs_unmount(&v->lfs);
    v->mounted = false;
}

int volume_errno(int code) {
    if (code >= 0) {
        return code;
    }
    if (code == LFS_ERR_CORRUPT || code == LFS_ERR_BROKEN_CTZ || code < -4095) {
        return -EIO;
    }
    return code;
}

int volume_open_image(volume *v, const char *image, bool writable) {
    int err = device_open(image, writable, &v->dev);
    if (err) {
        return err;
    }
    struct stat st = {};
    if (fstat(v->dev.fd, &st) == 0) {
        v->image_mtime = st.st_mtim;
    }
    return 0;
}

int volume_mount(volume *v, lfs_size_t block_size, lfs_size_t read_size, lfs_size_t prog_size) {
    int err = device_config(&v->dev, block_size, read_size, prog_size, &v->cfg);
    if (err) {
        return err;
    }
    err = lfs_mount(&v->lfs, &v->cfg);
    if (err) {
        return err;
    }
    v->mounted = true;
    return 0;
}

int volume_getattr(volume *v, const char *path, open_file *f, struct stat *st) {
    *st = {};
    if (f) {
        path = f->path.c_str();
    }
    lfs_info info = {};
    int err = lfs_stat(&v->lfs, path, &info);
    if (err) {
        return volume_errno(err);
    }
    timespec mtime;
    err = entry_mtime(v, path, info, &mtime);
    if (err) {
        return err;
    }
    st->st_mtim = st->st_atim = st->st_ctim = mtime;
    if (info.type == LFS_TYPE_DIR) {
        st->st_mode = S_IFDIR | 0755;
    } else {
        st->st_mode = S_IFREG | 0644;
        st->st_size = info.size;
        st->st_blocks = (off_t(info.size) + 511) / 512;
    }
    // A directory's link count is not known without listing it; 1 tells
    // tree walkers not to rely on it.
    st->st_nlink = 1;
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_blksize = v->cfg.block_size;
    return 0;
}

int volume_readdir(volume *v, const char *path,
                   const std::function<void(const char *name, uint8_t type)> &fill) {
    lfs_dir_t dir = {};
    int err = lfs_dir_open(&v->lfs, &dir, path);
    if (err) {
        return volume_errno(err);
    }
    // Blocks of the pairs listed so far: a listing that moves into one of
    // them again loops.
    std::unordered_set<lfs_block_t> seen = {dir.m.pair[0], dir.m.pair[1]};
    lfs_block_t current = dir.m.pair[0];
    lfs_info info;
    int res;
    while ((res = lfs_dir_read(&v->lfs, &dir, &info)) == 1) {
        if (dir.m.pair[0] != current) {
            if (seen.contains(dir.m.pair[0]) || seen.contains(dir.m.pair[1])) {
                res = LFS_ERR_CORRUPT;
                break;
            }
            seen.insert(dir.m.pair[0]);
            seen.insert(dir.m.pair[1]);
            current = dir.m.pair[0];
        }
        // "." and ".." come first from the core; an entry whose name cannot
        // be a path component cannot be reached and is left out.
        bool synthetic = dir.pos <= 2;
        if (!synthetic && (info.name[0] == '\0' || strcmp(info.name, ".") == 0 ||
                           strcmp(info.name, "..") == 0 || strchr(info.name, '/'))) {
            continue;
        }
        fill(info.name, info.type);
    }
    lfs_dir_close(&v->lfs, &dir);
    return res < 0 ? volume_errno(res) : 0;
}

int volume_statfs(volume *v, struct statvfs *st) {
    *st = {};
    lfs_ssize_t used = lfs_fs_size(&v->lfs);
    if (used < 0) {
        return volume_errno(used);
    }
    fsblkcnt_t blocks = v->cfg.block_count;
    st->f_bsize = v->cfg.block_size;
    st->f_frsize = v->cfg.block_size;
    st->f_blocks = blocks;
    st->f_bfree = blocks - std::min(blocks, static_cast<fsblkcnt_t>(used));
    st->f_bavail = st->f_bfree;
    st->f_namemax = v->lfs.name_max;
    return 0;
}

int volume_open(volume *v, const char *path, int flags, open_file **out) {
    if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC)) {
        return -EROFS;
    }
    open_file *f = new_open_file(v, path);
    int err = lfs_file_open(&v->lfs, &f->file, path, LFS_O_RDONLY);
    if (err) {
        forget_open_file(v, f);
        return volume_errno(err);
    }
    *out = f;
    return 0;
}

int volume_read(volume *v, open_file *f, char *buf, size_t size, off_t off) {
    if (off < 0) {
        return -EINVAL;
    }
    if (off >= static_cast<off_t>(v->lfs.file_max) || size == 0) {
        return 0;
    }
    if (lfs_file_tell(&v->lfs, &f->file) != off) {
        lfs_soff_t pos =
            lfs_file_seek(&v->lfs, &f->file, static_cast<lfs_soff_t>(off), LFS_SEEK_SET);
        if (pos < 0) {
            return volume_errno(pos);
        }
    }
    size = std::min<size_t>(size, INT32_MAX);
    size_t done = 0;
    while (done < size) {
        lfs_ssize_t n =
            lfs_file_read(&v->lfs, &f->file, buf + done, static_cast<lfs_size_t>(size - done));
        if (n < 0) {
            return volume_errno(n);
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

int volume_release(volume *v, open_file *f) {
    int err = lfs_file_close(&v->lfs, &f->file);
    forget_open_file(v, f);
    return volume_errno(err);
}
