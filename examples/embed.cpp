// Embedding the filesystem core: a device in memory, formatted, a file
// written and read back. Ends with status 0 when the bytes come back.
#include "lfs/lfs.h"

#include <cstring>

// Runs the filesystem on a static array that stands in for flash, 64 blocks of 4096 bytes. The
// four callbacks turn a block number and offset into an index in that array, and main hands them
// to the core through the configuration. The order matters: format, mount, write and close, then
// reopen to read. The array size must match the block size and count set in main.
static uint8_t ram[64 * 4096];

static int ram_read(const lfs_config *c, lfs_block_t block, lfs_off_t off, void *buffer,
                    lfs_size_t size) {
    memcpy(buffer, &ram[block * c->block_size + off], size);
    return 0;
}

static int ram_prog(const lfs_config *c, lfs_block_t block, lfs_off_t off, const void *buffer,
                    lfs_size_t size) {
    memcpy(&ram[block * c->block_size + off], buffer, size);
    return 0;
}

static int ram_erase(const lfs_config *c, lfs_block_t block) {
    // Erased flash reads as all ones, hence 0xff.
    memset(&ram[block * c->block_size], 0xff, c->block_size);
    return 0;
}

static int ram_sync(const lfs_config *) {
    return 0;
}

int main() {
    lfs_config cfg{};
    cfg.read = ram_read;
    cfg.prog = ram_prog;
    cfg.erase = ram_erase;
    cfg.sync = ram_sync;
    cfg.read_size = 16;
    cfg.prog_size = 16;
    cfg.block_size = 4096;
    cfg.block_count = 64;
    cfg.block_cycles = 500;
    cfg.cache_size = 256;
    // Counted in bytes, with one bit per block: 16 bytes track 128 blocks, enough for the 64 here.
    cfg.lookahead_size = 16;

    lfs_t lfs;
    if (lfs_format(&lfs, &cfg) || lfs_mount(&lfs, &cfg)) {
        return 1;
    }

    lfs_file_t file;
    if (lfs_file_open(&lfs, &file, "hello.txt", LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC)) {
        return 1;
    }
    lfs_ssize_t written = lfs_file_write(&lfs, &file, "hello, flash", 12);
    // Closing syncs: the file's entry is committed here.
    if (lfs_file_close(&lfs, &file) || written != 12) {
        return 1;
    }

    char buf[32] = {};
    if (lfs_file_open(&lfs, &file, "hello.txt", LFS_O_RDONLY)) {
        return 1;
    }
    // Asks for 32 bytes, but the read stops at the end of the file, so 12 is the full length.
    lfs_ssize_t n = lfs_file_read(&lfs, &file, buf, sizeof(buf));
    lfs_file_close(&lfs, &file);
    lfs_unmount(&lfs);
    return (n == 12 && memcmp(buf, "hello, flash", 12) == 0) ? 0 : 1;
}
