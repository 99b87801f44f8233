// The image file of trelvik: opened read-only, mapped private, and presented
// to the filesystem core as a flash device through four block-device
// operations over the mapping.
#ifndef CLI_IMAGE_H
#define CLI_IMAGE_H

#include "lfs/lfs.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The one configuration and instance of the process, and the first byte of
// the mapped image that the block-device operations copy from and to.
extern lfs_config cfg;
extern lfs_t lfs;
extern uint8_t *data;

// Block-device operations over `data`. Each checks that the access lies in
// the device (block < block_count, off + size <= block_size) and returns
// LFS_ERR_IO otherwise; block offsets are taken in 64 bits, so images of
// 4 GiB and more are addressed whole. Programs and erases change only the
// process's private copy of the pages.
int lfs_read(const lfs_config *c, lfs_block_t block, lfs_off_t off, void *buffer, lfs_size_t size);
int lfs_prog(const lfs_config *c, lfs_block_t block, lfs_off_t off, const void *buffer,
             lfs_size_t size);
int lfs_erase(const lfs_config *c, lfs_block_t block);
int lfs_sync(const lfs_config *c);

// Bytes of the device that a read stood for: `size` bytes at `bytes` in the
// mapping belong at byte `at` of the capture's buffer.
struct device_span {
    size_t at;
    const uint8_t *bytes;
    size_t size;
};

// While `read_capture` points to one, a read whose destination starts inside
// its buffer copies nothing: lfs_read checks the access as always and appends
// where the bytes lie to `spans`, so that they can go from the mapping
// straight to where they are needed (one copy, by the kernel, instead of two).
// Bytes the core copies out of its own caches reach the buffer as usual. A
// reader fills its destination front to back, so the spans come in order of
// `at` and never overlap; the destination bytes they stand for are left as
// they were.
struct read_capture {
    uint8_t *buffer;
    size_t size;
    std::vector<device_span> spans;
};
extern read_capture *capture;

// A configuration holding only the four operations above: the device that
// the superblock probe reads (geometry.h).
lfs_config memory_device();

// Fills `cfg` for a device of block_count blocks with the given geometry:
// the four operations above, 1000 block cycles, 256-byte caches (the block
// size, for a block size that is a smaller divisor of 256), a 16-byte
// lookahead, buffers allocated by the core and its default limits, and
// version 2.1 images read when `accept_v2_1` is set.
void config_fill(lfs_size_t block_size, lfs_size_t read_size, lfs_size_t prog_size,
                 lfs_size_t block_count, bool accept_v2_1 = false);

// Why an image could not be mapped.
enum image_error {
    IMAGE_OK = 0,
    IMAGE_OPEN_FAIL,   // the file cannot be opened (the system's error in `err`)
    IMAGE_NOT_REGULAR, // not a regular file, or its size unavailable
    IMAGE_EMPTY,       // a regular file of no bytes
    IMAGE_TOO_LARGE,   // more blocks than 32-bit block numbers reach, or than memory can map
    IMAGE_MMAP_FAIL,   // the mapping was refused (the system's error in `err`)
};

// An open, mapped image; the descriptor is closed and the mapping released
// when it goes out of scope.
struct image_map {
    int fd = -1;
    uint8_t *bytes = nullptr;
    uint64_t size = 0;
    int err = 0; // the system's error number of a failed open or mapping

    image_map() = default;
    image_map(const image_map &) = delete;
    image_map &operator=(const image_map &) = delete;
    ~image_map();
};

// Opens `path` read-only and maps the whole file readable, writable and
// private. A file whose block count (size / block_size) does not fit in 32
// bits is too large; a block_size of 0 leaves that to the caller.
image_error image_open(const char *path, uint32_t block_size, image_map *img);

// Why the image could not be used, as the end of a message line: the
// system's description of the error, or what is wrong with the file.
const char *image_error_text(image_error error, const image_map *img);

#endif
