// The image file as a flash device, through pread, pwrite and fsync.
#include "mount/device.h"

#include "cli/geometry.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

image_device *device_of(const lfs_config *c) {
    return static_cast<image_device *>(c->context);
}

// The core's caching layer keeps every access inside the device; checked
// again here because a slip would read or write the wrong bytes of the file.
bool in_device(const lfs_config *c, lfs_block_t block, lfs_off_t off, lfs_size_t size) {
    return block < c->block_count && off <= c->block_size && size <= c->block_size - off;
}

uint64_t file_offset(const lfs_config *c, lfs_block_t block, lfs_off_t off) {
    return device_of(c)->base + static_cast<uint64_t>(block) * c->block_size + off;
}

// Reads `size` bytes at `at` of the file whole. Returns 0 or LFS_ERR_IO.
int read_at(int fd, uint8_t *dst, uint64_t size, uint64_t at) {
    while (size > 0) {
        ssize_t n = pread(fd, dst, size, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return LFS_ERR_IO;
        }
        dst += n;
        at += static_cast<uint64_t>(n);
        size -= static_cast<uint64_t>(n);
    }
    return 0;
}

// Whether window `w` holds bytes of the `size` bytes at `at`.
bool overlaps(const image_device::window &w, uint64_t at, uint64_t size) {
    return w.at != UINT64_MAX && w.at < at + size && at < w.at + w.bytes.size();
}

// Drops the windows that overlap `size` bytes at `at`, which a write that
// failed may have changed in part.
void drop_windows(image_device *dev, uint64_t at, uint64_t size) {
    for (image_device::window &w : dev->windows) {
        if (overlaps(w, at, size)) {
            w.at = UINT64_MAX;
        }
    }
}

// Writes the programs held back. Returns 0, or LFS_ERR_IO when the file
// could not be written (the windows of those bytes are then dropped).
int write_pending(image_device *dev) {
    size_t size = dev->pending.size();
    for (size_t done = 0; done < size;) {
        ssize_t n = pwrite(dev->fd, dev->pending.data() + done, size - done,
                           static_cast<off_t>(dev->pending_at + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            drop_windows(dev, dev->pending_at, size);
            dev->pending.clear();
            return LFS_ERR_IO;
        }
        done += static_cast<size_t>(n);
    }
    dev->pending.clear();
    return 0;
}

// Copies `size` bytes written at `at` into the windows they overlap, so
// that what the core reads back after a program needs no pread.
void patch_windows(image_device *dev, const uint8_t *bytes, uint64_t at, uint64_t size) {
    for (image_device::window &w : dev->windows) {
        if (overlaps(w, at, size)) {
            uint64_t from = std::max(at, w.at);
            uint64_t to = std::min(at + size, w.at + w.bytes.size());
            memcpy(w.bytes.data() + (from - w.at), bytes + (from - at), to - from);
        }
    }
}

// A window holding the DEVICE_WINDOW bytes of the file at `at` (a multiple
// of DEVICE_WINDOW; fewer at the end of the file), read now unless kept;
// null when it cannot be read. A window read where a kept one ends runs on
// for DEVICE_AHEAD bytes: a file's blocks mostly follow each other, and a
// file read through is then read in few preads, whatever else is read in
// between (the core looks up each block from the file's last one).
const image_device::window *window_at(image_device *dev, uint64_t at) {
    uint64_t size = std::min(DEVICE_WINDOW, dev->size - at);
    bool goes_on = false;
    for (const image_device::window &w : dev->windows) {
        if (w.at != UINT64_MAX && w.at <= at && at + size <= w.at + w.bytes.size()) {
            return &w;
        }
        goes_on = goes_on || (w.at != UINT64_MAX && w.at + w.bytes.size() == at);
    }
    if (write_pending(dev) != 0) {
        return nullptr;
    }
    if (goes_on) {
        size = std::min(DEVICE_AHEAD, dev->size - at);
    }
    image_device::window &w = dev->windows[dev->next_window];
    dev->next_window = (dev->next_window + 1) % DEVICE_WINDOWS;
    w.at = UINT64_MAX;
    w.bytes.resize(size);
    if (read_at(dev->fd, w.bytes.data(), w.bytes.size(), at) != 0) {
        return nullptr;
    }
    w.at = at;
    return &w;
}

// A lock over the whole file, whatever its size.
struct flock whole_file(short type) {
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

// The name of process `pid` as the kernel keeps it, or "" when gone.
std::string process_name(const std::string &pid) {
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Whether process `pid` holds a descriptor of the file `image`.
bool holds_open(const std::string &pid, const struct stat &image) {
    std::string fds = "/proc/" + pid + "/fd";
    DIR *dir = opendir(fds.c_str());
    if (!dir) {
        return false;
    }
    bool found = false;
    while (dirent *e = readdir(dir)) {
        struct stat st;
        if (e->d_name[0] != '.' && stat((fds + "/" + e->d_name).c_str(), &st) == 0 &&
            st.st_dev == image.st_dev && st.st_ino == image.st_ino) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

// Fills in the processes of the two programs that take this lock, other
// than this one, that hold the image open. A lock on an open file
// description records no process (the one that took it may have forked and
// ended), so they are looked for in /proc, as far as this user may look.
void find_holders(int fd, lock_holder *holder) {
    struct stat image;
    DIR *proc = opendir("/proc");
    if (fstat(fd, &image) != 0 || !proc) {
        if (proc) {
            closedir(proc);
        }
        return;
    }
    pid_t self = getpid();
    while (dirent *e = readdir(proc)) {
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self) {
            continue;
        }
        std::string name = process_name(e->d_name);
        if ((name != "trelvik-mount" && name != "trelvik-pack") ||
            (!holder->program.empty() && name != holder->program) ||
            !holds_open(e->d_name, image)) {
            continue;
        }
        holder->program = name;
        holder->pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    std::sort(holder->pids.begin(), holder->pids.end());
}

} // namespace

image_device::~image_device() {
    if (fd >= 0) {
        // Nothing the core programmed is lost, also after a commit that
        // failed before its sync.
        write_pending(this);
        close(fd);
    }
}

int device_open(const char *path, bool writable, image_device *dev) {
    dev->fd = open(path, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (dev->fd < 0) {
        return -errno;
    }
    struct stat st = {};
    if (fstat(dev->fd, &st) != 0) {
        return -errno;
    }
    if (!S_ISREG(st.st_mode)) {
        return -EINVAL;
    }
    if (st.st_size <= 0) {
        return -ENODATA;
    }
    dev->writable = writable;
    dev->size = static_cast<uint64_t>(st.st_size);
    dev->length = dev->size;
    return 0;
}

int device_lock(image_device *dev, lock_holder *holder) {
    short type = dev->writable ? F_WRLCK : F_RDLCK;
    // Asked again when the holder let go between the refusal and the
    // question who it is.
    for (int attempt = 0; attempt < 3; attempt++) {
        struct flock lock = whole_file(type);
        if (fcntl(dev->fd, F_OFD_SETLK, &lock) == 0) {
            return 0;
        }
        if (errno != EAGAIN && errno != EACCES) {
            return -errno;
        }
        struct flock held = whole_file(type);
        if (fcntl(dev->fd, F_OFD_GETLK, &held) != 0) {
            return -errno;
        }
        if (held.l_type != F_UNLCK) {
            holder->writer = held.l_type == F_WRLCK;
            find_holders(dev->fd, holder);
            return -EAGAIN;
        }
    }
    return -EAGAIN;
}

lfs_config device_operations(image_device *dev) {
    lfs_config device = {};
    device.context = dev;
    device.read = device_read;
    device.prog = device_prog;
    device.erase = device_erase;
    device.sync = device_sync;
    return device;
}

int device_config(image_device *dev, lfs_size_t block_size, lfs_size_t read_size,
                  lfs_size_t prog_size, lfs_config *cfg) {
    uint64_t blocks = dev->length / block_size;
    if (blocks > UINT32_MAX) {
        return -EFBIG;
    }
    dev->erased.assign(block_size, 0xff);
    *cfg = device_operations(dev);
    cfg->read_size = read_size;
    cfg->prog_size = prog_size;
    cfg->block_size = block_size;
    cfg->block_count = static_cast<lfs_size_t>(blocks);
    cfg->block_cycles = 1000;
    cfg->cache_size = std::max({cache_size_for(block_size), read_size, prog_size});
    cfg->lookahead_size = 16;
    // Opening, creating and looking names up in a large directory read its
    // pairs once, not at every request: nothing else writes the image while
    // it is mounted (it is locked).
    cfg->name_cache_size = NAME_CACHE_BYTES;
    return 0;
}

int device_read(const lfs_config *c, lfs_block_t block, lfs_off_t off, void *buffer,
                lfs_size_t size) {
    if (!in_device(c, block, off, size)) {
        return LFS_ERR_IO;
    }
    image_device *dev = device_of(c);
    auto *dst = static_cast<uint8_t *>(buffer);
    uint64_t at = file_offset(c, block, off);
    if (size == 0) {
        return 0;
    }
    // A read across windows is a large one: read directly.
    uint64_t first = at / DEVICE_WINDOW * DEVICE_WINDOW;
    if ((at + size - 1) / DEVICE_WINDOW * DEVICE_WINDOW != first || at + size > dev->size) {
        int err = write_pending(dev);
        return err ? err : read_at(dev->fd, dst, size, at);
    }
    const image_device::window *w = window_at(dev, first);
    if (!w) {
        return LFS_ERR_IO;
    }
    memcpy(dst, w->bytes.data() + (at - w->at), size);
    return 0;
}

int device_prog(const lfs_config *c, lfs_block_t block, lfs_off_t off, const void *buffer,
                lfs_size_t size) {
    if (!device_of(c)->writable || !in_device(c, block, off, size)) {
        return LFS_ERR_IO;
    }
    image_device *dev = device_of(c);
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    uint64_t at = file_offset(c, block, off);
    dev->unsynced = true;
    dev->programs++;
    if (!dev->pending.empty() && (at != dev->pending_at + dev->pending.size() ||
                                  dev->pending.size() + size > DEVICE_RUN_MAX)) {
        if (int err = write_pending(dev)) {
            return err;
        }
    }
    if (dev->pending.empty()) {
        dev->pending_at = at;
    }
    dev->pending.insert(dev->pending.end(), bytes, bytes + size);
    patch_windows(dev, bytes, at, size);
    return 0;
}

int device_erase(const lfs_config *c, lfs_block_t block) {
    return device_prog(c, block, 0, device_of(c)->erased.data(), c->block_size);
}

int device_sync(const lfs_config *c) {
    image_device *dev = device_of(c);
    if (!dev->writable) {
        return LFS_ERR_IO;
    }
    if (int err = write_pending(dev)) {
        return err;
    }
    if (dev->sync != sync_policy::commit) {
        return 0;
    }
    return device_flush(dev) == 0 ? 0 : LFS_ERR_IO;
}

int device_flush(image_device *dev) {
    if (!dev->writable || !dev->unsynced) {
        return 0;
    }
    if (write_pending(dev) != 0) {
        return -EIO;
    }
    if (fsync(dev->fd) != 0) {
        return -errno;
    }
    dev->unsynced = false;
    dev->syncs++;
    return 0;
}
