// The floor of the mount benchmark's copy: a FUSE driver that answers as
// trelvik-mount does (the same requests reach it, with the same options)
// but stores nothing; it keeps names and sizes in memory only. `cp -r` into
// it costs what FUSE itself costs per file on this machine: the kernel's
// requests, each a round trip to the driver, without any work of the
// filesystem behind them.
//
//   floor_driver [-f] <mountpoint>
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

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

int op_create(const char *path, mode_t, fuse_file_info *) {
    files[path] = 0;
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

void *op_init(fuse_conn_info *conn, fuse_config *cfg) {
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    cfg->hard_remove = 0;
    return nullptr;
}

} // namespace

int main(int argc, char **argv) {
    fuse_operations ops = {};
    ops.init = op_init;
    ops.getattr = op_getattr;
    ops.mkdir = op_mkdir;
    ops.create = op_create;
    ops.write = op_write;
    ops.flush = op_nothing;
    ops.release = op_nothing;
    ops.getxattr = op_getxattr;
    ops.utimens = op_utimens;
    // One thread, as trelvik-mount serves its requests.
    std::vector<char *> args(argv, argv + argc);
    std::string single = "-s";
    args.push_back(single.data());
    return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
