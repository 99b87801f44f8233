// The packing walk of trelvik-pack.
#include "trelvik-pack/pack.h"

#include "trelvik-pack/options.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Host bytes copied per read.
constexpr size_t COPY_CHUNK = 64 * 1024;

// Closes a host descriptor when it goes out of scope.
struct host_fd {
    int fd;
    explicit host_fd(int f) : fd(f) {}
    host_fd(const host_fd &) = delete;
    host_fd &operator=(const host_fd &) = delete;
    ~host_fd() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

int host_failure(const std::string &host, int err) {
    cli_file_error(&TRELVIK_PACK, host.c_str(), "%s", strerror(err));
    return -1;
}

// The line for a refusal of the core of the entry being stored: over one of
// the image's limits, which it names, or another reason and the core's code.
int core_failure(const pack_walk *walk, const std::string &host, int err) {
    switch (err) {
    case LFS_ERR_NAMETOOLONG:
        cli_file_error(&TRELVIK_PACK, host.c_str(),
                       "name longer than the image's limit of %u bytes", walk->lfs->name_max);
        break;
    case LFS_ERR_FBIG:
        cli_file_error(&TRELVIK_PACK, host.c_str(),
                       "file larger than the image's limit of %u bytes", walk->lfs->file_max);
        break;
    case LFS_ERR_NOSPC:
        cli_file_error(&TRELVIK_PACK, host.c_str(), "no space left in the image (error=%d)", err);
        break;
    default:
        cli_file_error(&TRELVIK_PACK, host.c_str(), "the filesystem refused it (error=%d)", err);
        break;
    }
    return -1;
}

const char *kind_of(mode_t mode) {
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISFIFO(mode)) {
        return "a named pipe";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    return "not a regular file or directory";
}

// The names in the host directory open at `dirfd`, "." and ".." left out, in
// byte order. Returns 0 or the system error number.
int list_names(int dirfd, std::vector<std::string> *names) {
    int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    DIR *dir = fdopendir(fd);
    if (!dir) {
        int err = errno;
        close(fd);
        return err;
    }
    errno = 0;
    while (dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            names->push_back(e->d_name);
        }
        errno = 0;
    }
    int err = errno;
    closedir(dir);
    // std::string compares as unsigned bytes, so this is byte order.
    std::sort(names->begin(), names->end());
    return err;
}

// Seconds since 1970 as the attribute stores them; times outside its range
// are held at its ends.
void mtime_bytes(const struct stat &st, uint8_t out[4]) {
    int64_t s = std::clamp<int64_t>(st.st_mtim.tv_sec, 0, UINT32_MAX);
    for (int i = 0; i < 4; i++) {
        out[i] = static_cast<uint8_t>(s >> (8 * i));
    }
}

// Copies the regular file `name` of the host directory `dirfd` to the image
// file `path`, created with its modification time attribute when the walk
// stores times.
int pack_file(pack_walk *walk, int dirfd, const char *name, const std::string &host,
              const std::string &path) {
    lfs_t *lfs = walk->lfs;
    // Not blocking and not following a link, should the entry have been
    // replaced since it was listed.
    host_fd in(openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (in.fd < 0 || fstat(in.fd, &st) != 0) {
        return host_failure(host, errno);
    }
    if (!S_ISREG(st.st_mode)) {
        cli_file_error(&TRELVIK_PACK, host.c_str(), "became %s while being packed",
                       kind_of(st.st_mode));
        return -1;
    }
    // Refused before anything is written; one that grows past the limit
    // meanwhile is refused by the core the same way.
    if (static_cast<uint64_t>(st.st_size) > lfs->file_max) {
        return core_failure(walk, host, LFS_ERR_FBIG);
    }

    uint8_t mtime[4];
    mtime_bytes(st, mtime);
    lfs_attr attr = {PACK_ATTR_MTIME, mtime, sizeof mtime};
    lfs_file_config fcfg = {nullptr, &attr, walk->times ? 1u : 0u};
    lfs_file_t file = {};
    int err =
        lfs_file_opencfg(lfs, &file, path.c_str(), LFS_O_WRONLY | LFS_O_CREAT | LFS_O_EXCL, &fcfg);
    if (err < 0) {
        return core_failure(walk, host, err);
    }
    std::vector<uint8_t> &buf = walk->buffer;
    buf.resize(COPY_CHUNK);
    for (;;) {
        ssize_t n = read(in.fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            int e = errno;
            lfs_file_close(lfs, &file);
            return host_failure(host, e);
        }
        if (n == 0) {
            break;
        }
        lfs_ssize_t w = lfs_file_write(lfs, &file, buf.data(), static_cast<lfs_size_t>(n));
        if (w < 0) {
            lfs_file_close(lfs, &file);
            return core_failure(walk, host, w);
        }
        walk->bytes += static_cast<uint64_t>(n);
    }
    err = lfs_file_close(lfs, &file);
    if (err < 0) {
        return core_failure(walk, host, err);
    }
    walk->files++;
    return 0;
}

} // namespace

int pack_tree(pack_walk *walk, int dirfd, const std::string &host, const std::string &path) {
    std::vector<std::string> names;
    int err = list_names(dirfd, &names);
    if (err != 0) {
        return host_failure(host, err);
    }
    for (const std::string &name : names) {
        std::string child_host = host + "/" + name;
        std::string child_path = path + "/" + name;
        struct stat st;
        if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return host_failure(child_host, errno);
        }
        if (st.st_dev == walk->skip_dev && st.st_ino == walk->skip_ino) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!walk->quiet) {
                printf("==>>pack dir: path = %s\n", child_path.c_str());
            }
            err = lfs_mkdir(walk->lfs, child_path.c_str());
            if (err < 0) {
                return core_failure(walk, child_host, err);
            }
            walk->dirs++;
            host_fd sub(
                openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.fd < 0) {
                return host_failure(child_host, errno);
            }
            if (pack_tree(walk, sub.fd, child_host, child_path) != 0) {
                return -1;
            }
            // Set last, so that it is the time the host gave, whatever
            // storing the contents did to the entry.
            if (walk->times) {
                uint8_t mtime[4];
                mtime_bytes(st, mtime);
                err = lfs_setattr(walk->lfs, child_path.c_str(), PACK_ATTR_MTIME, mtime,
                                  sizeof mtime);
                if (err < 0) {
                    return core_failure(walk, child_host, err);
                }
            }
        } else if (S_ISREG(st.st_mode)) {
            if (!walk->quiet) {
                printf("==>>pack file: path = %s\n", child_path.c_str());
            }
            if (pack_file(walk, dirfd, name.c_str(), child_host, child_path) != 0) {
                return -1;
            }
        } else {
            cli_file_error(&TRELVIK_PACK, child_host.c_str(), "%s, left out", kind_of(st.st_mode));
            walk->left_out = true;
        }
    }
    return 0;
}
