// Fuzz target: the extraction walk of trelvik, in process, over any bytes as
// an image. The first byte picks the geometry; the second plants something in
// the output directory before the walk: nothing, the output directory alone,
// or a symbolic link (named by the next bytes) that leads out of it. The rest
// is the device.
//
// Each run extracts into a fresh directory `out` beside an empty directory
// `outside`, in a scratch directory of its own. Properties checked besides the
// sanitizers: nothing appears in the scratch directory but those two, nothing
// appears in `outside`, the planted link is left as it was, and below `out`
// there are only directories and regular files.
#include "cli/image.h"
#include "fuzz_input.h"
#include "fuzz_tables.h"
#include "lfs/lfs.h"
#include "trelvik/extract.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path scratch;

// Whether everything below `dir` is a directory or a regular file, the entry
// `link` (when not empty) excepted.
bool only_dirs_and_files(const fs::path &dir, const fs::path &link) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (it->path() == link)
            continue;
        const fs::file_status st = it->symlink_status(ec);
        if (!fs::is_directory(st) && !fs::is_regular_file(st))
            return false;
    }
    return !ec;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_stdout();
    const char *base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/fuzz-extract-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        std::abort();
    scratch = tmpl;
    // Removed at exit unless a fault ended the process first.
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(scratch, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    fuzz_input in{{bytes, size}};
    const uint32_t block_size =
        fuzz_extract_block_sizes[in.below(std::size(fuzz_extract_block_sizes))];
    const uint32_t plant = in.below(FUZZ_PLANTS);
    std::string link_name;
    if (plant == FUZZ_PLANT_LINK) {
        for (uint32_t n = 1 + in.below(8); n > 0; n--)
            link_name += char('a' + in.below(26));
    }
    std::vector<uint8_t> image(in.remaining());
    auto rest = in.take(in.remaining());
    std::copy(rest.begin(), rest.end(), image.begin());

    const fs::path out = scratch / "out", outside = scratch / "outside";
    std::error_code ec;
    fs::create_directory(outside, ec);
    fs::path link;
    if (plant != FUZZ_PLANT_NONE)
        fs::create_directory(out, ec);
    if (!link_name.empty()) {
        link = out / link_name;
        fs::create_directory_symlink("../outside", link, ec);
    }

    data = image.data();
    config_fill(block_size, 16, 16, lfs_size_t(image.size() / block_size));
    lfs = lfs_t{};
    if (lfs_mount(&lfs, &cfg) == 0) {
        copy_tree("", out.c_str());
        lfs_unmount(&lfs);
    }
    data = nullptr;

    for (const auto &e : fs::directory_iterator(scratch, ec))
        FUZZ_CHECK(e.path() == out || e.path() == outside);
    FUZZ_CHECK(fs::is_empty(outside, ec) && !ec);
    if (!link.empty())
        FUZZ_CHECK(fs::is_symlink(link) && fs::read_symlink(link, ec) == "../outside");
    if (fs::exists(out, ec))
        FUZZ_CHECK(only_dirs_and_files(out, link));
    fs::remove_all(out, ec);
    FUZZ_CHECK(!ec);
    return 0;
}
