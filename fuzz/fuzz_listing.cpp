// Fuzz target: trelvik's geometry detection, listing and summary, in process,
// over any bytes as an image. The first byte picks how the block size is
// found (detected from the superblock, or given and checked: the second byte
// then picks it), the mode (list or info), JSON or text, and whether version
// 2.1 images are accepted; the rest is the image.
//
// Properties checked besides the sanitizers: a detected block size is one
// whose superblock records that size and a block count the image holds;
// listing and summarising change no byte of the image.
#include "cli/geometry.h"
#include "cli/image.h"
#include "fuzz_input.h"
#include "fuzz_tables.h"
#include "lfs/lfs.h"
#include "trelvik/listing.h"

#include <cstring>
#include <vector>

namespace {

FILE *devnull;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_stdout();
    devnull = std::fopen("/dev/null", "w");
    if (!devnull)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    fuzz_input in{{bytes, size}};
    const uint8_t mode = in.u8();
    uint32_t given = 0;
    if (mode & FUZZ_LISTING_GIVEN)
        given = fuzz_listing_block_sizes[in.below(std::size(fuzz_listing_block_sizes))];
    const auto rest = in.take(in.remaining());
    // A writable copy, as the tool maps the image private and writable.
    std::vector<uint8_t> image(rest.begin(), rest.end());
    data = image.data();

    // Messages as the tool writes them.
    static constexpr message_style style = {"", "\r\n"};
    lfs_config device = memory_device();
    superblock_probe probe = {};
    uint32_t block_size = given;
    if (!given) {
        block_size = detect_block_size(&device, image.size(), &style, &probe);
        if (block_size)
            FUZZ_CHECK(probe.found && probe.sb.block_size == block_size &&
                       probe.sb.block_count <= image.size() / block_size);
    } else if (!check_block_size(&device, given, image.size(), &style, &probe)) {
        block_size = 0;
    }
    if (block_size && image.size() / block_size > 0) {
        config_fill(block_size, 16, 16, lfs_size_t(image.size() / block_size),
                    mode & FUZZ_LISTING_ACCEPT_2_1);
        lfs = lfs_t{};
        if (lfs_mount(&lfs, &cfg) == 0) {
            const bool json = mode & FUZZ_LISTING_JSON;
            if (mode & FUZZ_LISTING_INFO)
                print_info(json, devnull, "fuzz.img", image.size());
            else
                list_tree(json, devnull);
            lfs_unmount(&lfs);
        }
    }
    data = nullptr;
    FUZZ_CHECK(std::equal(image.begin(), image.end(), rest.begin()));
    return 0;
}
