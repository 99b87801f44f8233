// Fuzz target: trelvik's modes for damaged images and their history, in
// process, over any bytes as an image: the consistency check (--check, as
// text or JSON), the history (--history, as text or JSON), the extraction
// past damage (--salvage) and the recovery (--recover). The first byte picks
// the mode, the second the block size; the rest is the device.
//
// Properties checked besides the sanitizers: the image is never changed;
// the output of the check and of the history is bounded (a number of
// findings or records no larger than the image allows, each line bounded by
// the longest path the tool walks); salvage and recovery write nothing but
// directories and regular files, and only below their output directory.
#include "cli/image.h"
#include "fuzz_input.h"
#include "trelvik/check.h"
#include "trelvik/extract.h"
#include "trelvik/history.h"
#include "trelvik/image_model.h"
#include "trelvik/salvage.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

enum : uint8_t {
    MODE_CHECK,
    MODE_CHECK_JSON,
    MODE_HISTORY,
    MODE_HISTORY_JSON,
    MODE_SALVAGE,
    MODE_RECOVER,
    MODES,
};

constexpr uint32_t block_sizes[] = {128, 256, 512, 1024, 4096};

// Longest line a finding or a record can make: two paths of the longest
// length walked, and the words around them.
constexpr size_t LINE_MAX = 2 * PATH_CHARS_MAX + 1024;

fs::path scratch;

// Whether everything below `dir` is a directory or a regular file.
bool only_dirs_and_files(const fs::path &dir) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        const fs::file_status st = it->symlink_status(ec);
        if (!fs::is_directory(st) && !fs::is_regular_file(st))
            return false;
    }
    return !ec;
}

// The bytes a mode writes on a stream.
struct captured {
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    ~captured() {
        if (out)
            fclose(out);
        free(text);
    }
    size_t done() {
        fflush(out);
        return size;
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_stdout();
    const char *base = fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/fuzz-damage-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        std::abort();
    scratch = tmpl;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(scratch, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    fuzz_input in{{bytes, size}};
    const uint8_t mode = uint8_t(in.below(MODES));
    const uint32_t block_size = block_sizes[in.below(std::size(block_sizes))];
    const auto rest = in.take(in.remaining());
    // A writable copy, as the tool maps the image private and writable.
    std::vector<uint8_t> image(rest.begin(), rest.end());
    const lfs_size_t blocks = lfs_size_t(image.size() / block_size);
    if (blocks == 0)
        return 0;
    data = image.data();
    config_fill(block_size, 16, 16, blocks);
    image_model model =
        read_model({image.data(), size_t(blocks) * block_size}, block_size, blocks, 16);

    const fs::path out = scratch / "out";
    std::error_code ec;
    if (mode == MODE_CHECK || mode == MODE_CHECK_JSON) {
        check_report report = check_model(model);
        captured c;
        print_check(report, mode == MODE_CHECK_JSON, c.out, "fuzz.img", 0);
        FUZZ_CHECK(report.findings.size() <= image.size() / 2 + 64);
        FUZZ_CHECK(c.done() <= (report.findings.size() + 1) * LINE_MAX);
    } else if (mode == MODE_HISTORY || mode == MODE_HISTORY_JSON) {
        std::vector<history_record> records = read_history(model);
        captured c;
        print_history(records, mode == MODE_HISTORY_JSON, c.out, "fuzz.img");
        FUZZ_CHECK(records.size() <= image.size() / 4 + 1);
        FUZZ_CHECK(c.done() <= (records.size() + 1) * LINE_MAX);
    } else if (mode == MODE_RECOVER) {
        recover(model, read_history(model), out.c_str(), "fuzz.img", false);
    } else {
        lfs = lfs_t{};
        int err = lfs_mount(&lfs, &cfg);
        if (err == LFS_ERR_CORRUPT)
            err = open_damaged(model);
        if (err == 0) {
            extract_settings settings;
            settings.salvage = true;
            settings.image = "fuzz.img";
            std::vector<found_dir> found = find_cut_off(model);
            copy_tree(model.has_root ? "" : nullptr, out.c_str(), settings, nullptr, &found);
            lfs_unmount(&lfs);
        }
    }
    data = nullptr;

    for (const auto &e : fs::directory_iterator(scratch, ec))
        FUZZ_CHECK(e.path() == out);
    if (fs::exists(out, ec))
        FUZZ_CHECK(only_dirs_and_files(out));
    fs::remove_all(out, ec);
    FUZZ_CHECK(!ec);
    FUZZ_CHECK(std::equal(image.begin(), image.end(), rest.begin()));
    return 0;
}
