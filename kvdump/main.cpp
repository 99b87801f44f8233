// kvdump: loads an image of a key-value partition and prints the store's
// current and spare block, a line per block and a line per record.
#include "kv_dump.h"
#include "kv_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

constexpr int DEFAULT_BLOCK_SIZE = 4096;

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "Usage: %s <pathname> <blocksize>. attention: block size is 4k default\n",
                argc > 0 ? argv[0] : "kvdump");
        return 1;
    }
    const char *path = argv[1];
    // The size of the file a symbolic link points to, not of the link itself.
    struct stat st;
    if (stat(path, &st) != 0) {
        fprintf(stderr, "lstat: %s\n", strerror(errno));
        return 1;
    }

    int64_t block_size = DEFAULT_BLOCK_SIZE;
    if (argc > 2) {
        // An argument without digits reads as block size 0: nothing to dump.
        if (!kv_decimal(argv[2], &block_size))
            return 0;
        if (block_size < 4 || block_size > KV_BLOCK_SIZE_MAX || block_size % 4 != 0) {
            fprintf(stderr,
                    "kvdump: invalid block size %s: must be a multiple of 4 from 4 to 65532\n",
                    argv[2]);
            return 1;
        }
    }
    if (st.st_size == 0)
        return 0;
    // Trailing bytes that do not fill a block are ignored.
    const int64_t block_count = int64_t(st.st_size) / block_size;
    if (block_count > INT_MAX) {
        fprintf(stderr, "kvdump: %s: image too large\n", path);
        return 1;
    }

    kv_store store;
    int err = 0;
    switch (kv_image_load(&store, int(block_count), int(block_size), path, &err)) {
    case KV_IMAGE_READ:
        break;
    case KV_IMAGE_UNOPENED:
        fprintf(stderr, "kvdump: cannot open %s: %s\n", path, strerror(err));
        return 1;
    case KV_IMAGE_SHORT:
        fprintf(stderr, "kvdump: cannot read %s: %s\n", path,
                err ? strerror(err) : "file ended early");
        return 1;
    default:
        fprintf(stderr, "kvdump: %s: not enough memory for the image\n", path);
        return 1;
    }

    kv_store_dump(&store, stdout);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "kvdump: cannot write the dump: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}
