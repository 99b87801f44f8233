// Image mapping and the memory-backed block device of trelvik.
#include "cli/image.h"

#include "cli/geometry.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Serves the mapped bytes of an image file to the core as if they were flash. image_open makes the
// mapping, config_fill describes its geometry in `cfg`, and the operations turn block and offset
// into an address from `data`, which must point at the mapping before the first access. Reads copy
// the bytes out, or record a span when the destination lies in the buffer of `capture`.
lfs_config cfg;
lfs_t lfs;
uint8_t *data;
read_capture *capture;

namespace {

// The core's caching layer keeps every access inside the device; checked
// again here because the mapping is the one thing a slip would overrun.
bool in_device(const lfs_config *c, lfs_block_t block, lfs_off_t off, lfs_size_t size) {
    // Subtracting instead of adding keeps the test from wrapping, and relies on the offset check
    // before it. In a 4096-byte block, 100 bytes at 4000 fail, as only 96 are left.
    return block < c->block_count && off <= c->block_size && size <= c->block_size - off;
}

uint8_t *device_at(const lfs_config *c, lfs_block_t block, lfs_off_t off) {
    return data + static_cast<uint64_t>(block) * c->block_size + off;
}

// Whether `size` bytes at `to` lie in the buffer of `c` (compared as
// addresses: `to` may point anywhere).
bool within(const read_capture *c, const uint8_t *to, size_t size) {
    auto at = reinterpret_cast<uintptr_t>(to);
    auto start = reinterpret_cast<uintptr_t>(c->buffer);
    return at >= start && at - start <= c->size && size <= c->size - (at - start);
}

} // namespace

int lfs_read(const lfs_config *c, lfs_block_t block, lfs_off_t off, void *buffer, lfs_size_t size) {
    if (!in_device(c, block, off, size)) {
        return LFS_ERR_IO;
    }
    auto *to = static_cast<uint8_t *>(buffer);
    if (capture && within(capture, to, size)) {
        // The span points into the mapping, which must outlive it; a later program or erase there
        // would show through.
        capture->spans.push_back(
            {static_cast<size_t>(to - capture->buffer), device_at(c, block, off), size});
        return 0;
    }
    memcpy(buffer, device_at(c, block, off), size);
    return 0;
}

int lfs_prog(const lfs_config *c, lfs_block_t block, lfs_off_t off, const void *buffer,
             lfs_size_t size) {
    if (!in_device(c, block, off, size)) {
        return LFS_ERR_IO;
    }
    // Bits are replaced outright, where NOR flash could only clear them, so a program without an
    // erase before it goes unnoticed.
    memcpy(device_at(c, block, off), buffer, size);
    return 0;
}

int lfs_erase(const lfs_config *c, lfs_block_t block) {
    if (!in_device(c, block, 0, c->block_size)) {
        return LFS_ERR_IO;
    }
    memset(device_at(c, block, 0), 0xff, c->block_size);
    return 0;
}

int lfs_sync(const lfs_config *c) {
    (void)c;
    return 0;
}

// Block count and size stay zero, so in_device refuses every access until a geometry is filled in.
lfs_config memory_device() {
    lfs_config device = {};
    device.read = lfs_read;
    device.prog = lfs_prog;
    device.erase = lfs_erase;
    device.sync = lfs_sync;
    return device;
}

void config_fill(lfs_size_t block_size, lfs_size_t read_size, lfs_size_t prog_size,
                 lfs_size_t block_count, bool accept_v2_1) {
    cfg = memory_device();
    cfg.read_size = read_size;
    cfg.prog_size = prog_size;
    cfg.block_size = block_size;
    cfg.block_count = block_count;
    cfg.block_cycles = 1000;
    cfg.cache_size = cache_size_for(block_size);
    cfg.lookahead_size = 16;
    cfg.accept_v2_1 = accept_v2_1;
}

image_map::~image_map() {
    if (bytes) {
        munmap(bytes, size);
    }
    if (fd >= 0) {
        close(fd);
    }
}

// Failure leaves an open descriptor in `img` for its destructor. `img` must be fresh, because a
// second open would overwrite the descriptor of the first.
image_error image_open(const char *path, uint32_t block_size, image_map *img) {
    img->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (img->fd < 0) {
        img->err = errno;
        return IMAGE_OPEN_FAIL;
    }
    struct stat st = {};
    if (fstat(img->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return IMAGE_NOT_REGULAR;
    }
    if (st.st_size <= 0) {
        return IMAGE_EMPTY;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // A block size of 0 skips the division. At 512, a file of 2 TiB has 4294967296 blocks, one
    // more than the limit.
    if ((block_size && size / block_size > UINT32_MAX) || size > SIZE_MAX) {
        return IMAGE_TOO_LARGE;
    }
    // A private mapping may be writable over a read-only descriptor, since its writes never reach
    // the file.
    void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, img->fd, 0);
    if (map == MAP_FAILED) {
        img->err = errno;
        return IMAGE_MMAP_FAIL;
    }
    img->bytes = static_cast<uint8_t *>(map);
    img->size = size;
    return IMAGE_OK;
}

const char *image_error_text(image_error error, const image_map *img) {
    switch (error) {
    case IMAGE_OK:
        break;
    case IMAGE_OPEN_FAIL:
    case IMAGE_MMAP_FAIL:
        // Taken from `err`, as errno may have changed since the failure.
        return strerror(img->err);
    case IMAGE_NOT_REGULAR:
        return "not a regular file";
    case IMAGE_EMPTY:
        return "empty file";
    case IMAGE_TOO_LARGE:
        return "too large for 32-bit block numbers";
    }
    return "";
}
