// The floors of the mount benchmarks: FUSE drivers that answer as
// trelvik-mount does (the same requests reach them, with the same options)
// with no filesystem behind them, so that a benchmark through them costs
// what FUSE itself costs on this machine: the kernel's requests, each a
// round trip to the driver.
//
//   floor_driver [-f] <mountpoint>
//       read-write, stores nothing: names and sizes are kept in memory only
//       (the floor of copying files into a read-write mount);
//   floor_driver --tree <dir> [-f] <mountpoint>
//       read-only, shows the host tree <dir>, reading its files with pread
//       (the floor of reading a read-only mount).
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// As trelvik-mount's read-only mounts: the tree does not change meanwhile.
constexpr double CACHE_SECONDS = 86400;

// --- Read-write, storing nothing ---

std::set<std::string> dirs = {"/"};
std::map<std::string, off_t> files;

int op_getattr(const char *path, struct stat *st, fuse_file_info *) {
    memset(st, 0, sizeof *st);
    if (dirs.count(path)) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    auto f = files.find(path);
    if (f == files.end()) {
        return -ENOENT;
    }
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    st->st_size = f->second;
    return 0;
}

int op_mkdir(const char *path, mode_t) {
    dirs.insert(path);
    return 0;
}

// As trelvik-mount: a write-only descriptor writes past the page cache.
int op_create(const char *path, mode_t, fuse_file_info *fi) {
    files[path] = 0;
    fi->direct_io = (fi->flags & O_ACCMODE) == O_WRONLY;
    return 0;
}

int op_write(const char *path, const char *, size_t size, off_t off, fuse_file_info *) {
    off_t &end = files[path];
    end = std::max(end, off + static_cast<off_t>(size));
    return static_cast<int>(size);
}

int op_nothing(const char *, fuse_file_info *) {
    return 0;
}

// As trelvik-mount: attributes outside user.* are not supported.
int op_getxattr(const char *, const char *, char *, size_t) {
    return -ENOTSUP;
}

int op_utimens(const char *, const timespec *, fuse_file_info *) {
    return 0;
}

void *op_init_rw(fuse_conn_info *conn, fuse_config *cfg) {
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    cfg->hard_remove = 0;
    return nullptr;
}

// --- Read-only, a host tree ---

std::string tree;

std::string host(const char *path) {
    return tree + path;
}

int op_tree_getattr(const char *path, struct stat *st, fuse_file_info *) {
    return lstat(host(path).c_str(), st) == 0 ? 0 : -errno;
}

int op_tree_readdir(const char *path, void *buf, fuse_fill_dir_t filler, off_t, fuse_file_info *,
                    fuse_readdir_flags) {
    DIR *d = opendir(host(path).c_str());
    if (!d) {
        return -errno;
    }
    std::string dir = host(path) + "/";
    while (dirent *e = readdir(d)) {
        struct stat st;
        if (lstat((dir + e->d_name).c_str(), &st) == 0) {
            filler(buf, e->d_name, &st, 0, FUSE_FILL_DIR_PLUS);
        }
    }
    closedir(d);
    return 0;
}

// As trelvik-mount's read-only mounts: files are opened without a request,
// and read by path through descriptors kept open.
int op_tree_open(const char *, fuse_file_info *) {
    return -ENOSYS;
}

std::map<std::string, int> kept;

int op_tree_read(const char *path, char *buf, size_t size, off_t off, fuse_file_info *) {
    auto k = kept.find(path);
    if (k == kept.end()) {
        int fd = open(host(path).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return -errno;
        }
        if (kept.size() == 16) {
            close(kept.begin()->second);
            kept.erase(kept.begin());
        }
        k = kept.emplace(path, fd).first;
    }
    ssize_t n = pread(k->second, buf, size, off);
    return n < 0 ? -errno : static_cast<int>(n);
}

void *op_init_tree(fuse_conn_info *conn, fuse_config *cfg) {
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    cfg->kernel_cache = 1;
    cfg->entry_timeout = cfg->attr_timeout = cfg->negative_timeout = CACHE_SECONDS;
    return nullptr;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<char *> args(argv, argv + argc);
    fuse_operations ops = {};
    std::string ro = "-oro";
    if (args.size() > 2 && strcmp(args[1], "--tree") == 0) {
        tree = args[2];
        args.erase(args.begin() + 1, args.begin() + 3);
        args.push_back(ro.data());
        ops.init = op_init_tree;
        ops.getattr = op_tree_getattr;
        ops.readdir = op_tree_readdir;
        ops.open = op_tree_open;
        ops.read = op_tree_read;
        ops.getxattr = op_getxattr;
    } else {
        ops.init = op_init_rw;
        ops.getattr = op_getattr;
        ops.mkdir = op_mkdir;
        ops.create = op_create;
        ops.write = op_write;
        ops.flush = op_nothing;
        ops.release = op_nothing;
        ops.getxattr = op_getxattr;
        ops.utimens = op_utimens;
    }
    // One thread, as trelvik-mount serves its requests.
    std::string single = "-s";
    args.push_back(single.data());
    return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
