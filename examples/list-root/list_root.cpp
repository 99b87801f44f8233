// Lists the root directory of a flash filesystem image through the installed
// core: the image file is read into memory and handed to the core as a flash
// device through the four block-device operations of lfs_config.
//
//     list_root <image> <block-size>
#include <lfs/lfs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// The device: the image's bytes, reached through cfg.context.
std::vector<unsigned char> &device(const lfs_config *c) {
    return *static_cast<std::vector<unsigned char> *>(c->context);
}

unsigned char *at(const lfs_config *c, lfs_block_t block, lfs_off_t off) {
    // Widened before multiplying: block 1048576 of 4096 bytes starts at 2^32, which would wrap to
    // 0 in 32 bits. The position is not checked against the image here.
    return device(c).data() + static_cast<size_t>(block) * c->block_size + off;
}

int dev_read(const lfs_config *c, lfs_block_t block, lfs_off_t off, void *buffer, lfs_size_t size) {
    memcpy(buffer, at(c, block, off), size);
    return 0;
}

int dev_prog(const lfs_config *c, lfs_block_t block, lfs_off_t off, const void *buffer,
             lfs_size_t size) {
    // Changes only the copy in memory; the image file is opened for input and never written.
    memcpy(at(c, block, off), buffer, size);
    return 0;
}

int dev_erase(const lfs_config *c, lfs_block_t block) {
    memset(at(c, block, 0), 0xff, c->block_size);
    return 0;
}

int dev_sync(const lfs_config *) {
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: list_root <image> <block-size>\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        fprintf(stderr, "list_root: cannot open %s\n", argv[1]);
        return 1;
    }
    // Stream buffer iterators take every byte as it is, where formatted input would skip
    // whitespace.
    std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
    // Base 0 accepts 4096, 0x1000 and the octal 010000 alike. Text that starts with no number
    // gives 0, which is refused below, before it can become a divisor.
    lfs_size_t block_size = static_cast<lfs_size_t>(strtoul(argv[2], nullptr, 0));
    if (block_size == 0) {
        fprintf(stderr, "list_root: bad block size %s\n", argv[2]);
        return 2;
    }

    lfs_config cfg{};
    // The core keeps only this pointer, so the vector must stay alive and unmoved until the
    // unmount.
    cfg.context = &bytes;
    cfg.read = dev_read;
    cfg.prog = dev_prog;
    cfg.erase = dev_erase;
    cfg.sync = dev_sync;
    cfg.read_size = 16;
    cfg.prog_size = 16;
    cfg.block_size = block_size;
    // Rounds down: an image of 10000 bytes with 4096-byte blocks counts 2 blocks, and the last
    // 1808 bytes are left out.
    cfg.block_count = static_cast<lfs_size_t>(bytes.size() / block_size);
    cfg.block_cycles = 1000;
    cfg.cache_size = 256;
    cfg.lookahead_size = 16;

    lfs_t fs{};
    int err = lfs_mount(&fs, &cfg);
    if (err < 0) {
        fprintf(stderr, "list_root: mount failed: %d\n", err);
        return 1;
    }
    lfs_dir_t dir{};
    // The empty path names the root directory.
    err = lfs_dir_open(&fs, &dir, "");
    if (err < 0) {
        fprintf(stderr, "list_root: cannot open the root: %d\n", err);
        lfs_unmount(&fs);
        return 1;
    }
    lfs_info info;
    // A positive result means an entry was read, 0 the end of the directory and a negative value
    // an error. The last result is kept in err, so a listing that breaks off midway still ends
    // with status 1.
    while ((err = lfs_dir_read(&fs, &dir, &info)) > 0) {
        if (strcmp(info.name, ".") == 0 || strcmp(info.name, "..") == 0) {
            continue;
        }
        if (info.type == LFS_TYPE_DIR) {
            printf("dir  %s\n", info.name);
        } else {
            printf("file %s (%u bytes)\n", info.name, static_cast<unsigned>(info.size));
        }
    }
    lfs_dir_close(&fs, &dir);
    lfs_unmount(&fs);
    return err < 0 ? 1 : 0;
}
