// The image file as a flash device, through pread, pwrite and fsync.
#include "mount/device.h"

#include "cli/geometry.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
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

off_t file_offset(const lfs_config *c, lfs_block_t block, lfs_off_t off) {
    return static_cast<off_t>(static_cast<uint64_t>(block) * c->block_size + off);
}

} // namespace

image_device::~image_device() {
    if (fd >= 0) {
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
    return 0;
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
    uint64_t blocks = dev->size / block_size;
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
    return 0;
}

int device_read(const lfs_config *c, lfs_block_t block, lfs_off_t off, void *buffer,
                lfs_size_t size) {
    if (!in_device(c, block, off, size)) {
        return LFS_ERR_IO;
    }
    auto *dst = static_cast<uint8_t *>(buffer);
    off_t at = file_offset(c, block, off);
    while (size > 0) {
        ssize_t n = pread(device_of(c)->fd, dst, size, at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return LFS_ERR_IO;
        }
        dst += n;
        at += n;
        size -= static_cast<lfs_size_t>(n);
    }
    return 0;
}

int device_prog(const lfs_config *c, lfs_block_t block, lfs_off_t off, const void *buffer,
                lfs_size_t size) {
    if (!device_of(c)->writable || !in_device(c, block, off, size)) {
        return LFS_ERR_IO;
    }
    const auto *src = static_cast<const uint8_t *>(buffer);
    off_t at = file_offset(c, block, off);
    while (size > 0) {
        ssize_t n = pwrite(device_of(c)->fd, src, size, at);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return LFS_ERR_IO;
        }
        src += n;
        at += n;
        size -= static_cast<lfs_size_t>(n);
    }
    return 0;
}

int device_erase(const lfs_config *c, lfs_block_t block) {
    return device_prog(c, block, 0, device_of(c)->erased.data(), c->block_size);
}

int device_sync(const lfs_config *c) {
    if (!device_of(c)->writable) {
        return LFS_ERR_IO;
    }
    return fsync(device_of(c)->fd) == 0 ? 0 : LFS_ERR_IO;
}
