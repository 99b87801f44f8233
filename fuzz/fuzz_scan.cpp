// Fuzz target: the scan for filesystems inside a larger file, over any bytes
// as a dump.
//
// Properties checked besides the sanitizers: every filesystem found starts at
// an aligned offset inside the file, records a block size of a power of two
// from 128 to 1 MiB and at least two blocks, is whole exactly when all its
// blocks lie in the file, counts no more blocks in use than it has, and
// comes once, in order of offset; the scan changes no byte of the file.
#include "cli/scan.h"
#include "fuzz_input.h"

#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    const std::vector<uint8_t> before(bytes, bytes + size);
    std::vector<found_fs> found = scan_filesystems(bytes, size);
    uint64_t last = 0;
    for (size_t i = 0; i < found.size(); i++) {
        const found_fs &fs = found[i];
        const uint64_t bs = fs.block_size;
        FUZZ_CHECK(bs >= 128 && bs <= (1u << 20) && (bs & (bs - 1)) == 0);
        FUZZ_CHECK(fs.offset % (bs < 512 ? 128 : 512) == 0 && fs.offset < size);
        FUZZ_CHECK(fs.block_count >= 2);
        FUZZ_CHECK(fs.whole == (fs.offset + uint64_t(fs.block_count) * bs <= size));
        FUZZ_CHECK(fs.blocks_used <= int64_t(fs.block_count));
        FUZZ_CHECK(fs.whole || fs.blocks_used == -1);
        FUZZ_CHECK(i == 0 || fs.offset > last || found[i - 1].block_size != fs.block_size);
        FUZZ_CHECK(i == 0 || fs.offset >= last);
        last = fs.offset;
    }
    FUZZ_CHECK(std::equal(before.begin(), before.end(), bytes));
    return 0;
}
