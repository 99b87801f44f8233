// trelvik: extracts the directory tree of a flash filesystem image onto the
// host, lists it, or summarises it. Exit status 0 when everything was done,
// 1 for a usage error or anything that could not be read or extracted, 255
// when the image cannot be opened, mapped, measured or mounted.
#include "cli/geometry.h"
#include "cli/image.h"
#include "cli/scan.h"
#include "trelvik/check.h"
#include "trelvik/extract.h"
#include "trelvik/history.h"
#include "trelvik/listing.h"
#include "trelvik/options.h"
#include "trelvik/salvage.h"
#include "trelvik/scan.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <unistd.h>

namespace {

// Read and program sizes when the command line gives none: every block size
// the tool handles accepts them, and reading does not depend on them.
constexpr int32_t DEFAULT_IO_SIZE = 16;

// trelvik's messages end in CR LF.
constexpr message_style MESSAGES = {"", "\r\n"};

// The lines of the extraction when the image cannot be used, which scripts
// know; the listing and the summary name the file and the reason instead.
int image_failure(const trelvik_options &opt, image_error error, const image_map &img) {
    if (opt.mode != trelvik_mode::extract) {
        cli_file_error(&TRELVIK, opt.image, "%s", image_error_text(error, &img));
        return 255;
    }
    switch (error) {
    case IMAGE_OPEN_FAIL:
        fputs("open fail\r\n", stderr);
        break;
    case IMAGE_MMAP_FAIL:
        fputs("mmap fail\r\n", stderr);
        break;
    default:
        fputs("wrong file\r\n", stderr);
        break;
    }
    return 255;
}

// Extracts the tree under -x; with -v, a line of what was written at the end.
// With --salvage, `model` is what the image's bytes hold: pairs read from an
// older block are reported, and the directories damage cut off from the tree
// are extracted under lost+found; a summary line follows. `root` is false
// when no root directory could be found; `unmounted` is set when the image
// did not mount and is read past the damage.
int extract(const trelvik_options &opt, const image_model *model = nullptr, bool root = true,
            bool unmounted = false) {
    auto start = std::chrono::steady_clock::now();
    extract_settings settings;
    settings.set_times = !opt.no_times;
    settings.quiet = opt.quiet;
    settings.salvage = opt.salvage;
    settings.image = opt.image;
    extract_totals totals;
    std::vector<found_dir> found;
    size_t older = 0;
    if (model) {
        older = report_older(*model, opt.image);
        found = find_cut_off(*model);
    }
    int status = copy_tree(root ? "" : nullptr, opt.out_dir, settings, &totals, &found);
    if (opt.verbose) {
        fflush(stdout);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        cli_summary(&TRELVIK, "extracted", totals.dirs, totals.files, totals.bytes, took.count());
    }
    if (model) {
        fflush(stdout);
        uint64_t extracted = totals.dirs + totals.files;
        cli_file_error(&TRELVIK, opt.image,
                       "salvaged: %llu %s extracted (%llu cut short), %llu lost, %llu found "
                       "in lost+found",
                       static_cast<unsigned long long>(extracted),
                       extracted == 1 ? "entry" : "entries",
                       static_cast<unsigned long long>(totals.cut_short),
                       static_cast<unsigned long long>(totals.lost),
                       static_cast<unsigned long long>(totals.found));
        if (unmounted || older > 0 || totals.found > 0 || totals.lost > 0 || totals.cut_short > 0) {
            status = 1;
        }
    }
    return status;
}

} // namespace

int main(int argc, char **argv) {
    trelvik_options opt;
    if (parse_options(argc, argv, &opt) != 0) {
        return 1;
    }
    if (opt.mode == trelvik_mode::help) {
        help();
        return 0;
    }
    if (opt.mode == trelvik_mode::version) {
        cli_print_version(&TRELVIK);
        return 0;
    }

    image_map img;
    if (image_error error = image_open(opt.image, static_cast<uint32_t>(opt.block_size), &img)) {
        return image_failure(opt, error, img);
    }
    // A JSON document, and the report of the check or the history, have
    // standard output to themselves: the core's diagnostic lines go to
    // standard error instead.
    FILE *out = stdout;
    if (opt.json || opt.mode == trelvik_mode::check || opt.mode == trelvik_mode::history) {
        fflush(stdout);
        int fd = dup(STDOUT_FILENO);
        out = fd < 0 ? nullptr : fdopen(fd, "w");
        if (!out || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
            perror("trelvik: standard output");
            return 1;
        }
    }
    if (opt.mode == trelvik_mode::scan) {
        int status = print_scan(opt.json, out, opt.image, img.bytes, img.size);
        if (fflush(out) != 0) {
            perror("trelvik: standard output");
            return 1;
        }
        return status;
    }

    // Where the filesystem lies in the file: at --offset, at its start, or
    // where a scan finds the one filesystem of a whole-flash dump. The
    // command line of the extraction with every size given reads the file
    // from its start, as it always has.
    place_request req = {};
    req.image = opt.image;
    req.file_size = img.size;
    req.has_offset = opt.has_offset;
    req.offset = opt.offset;
    req.block_size = opt.has_block_size ? static_cast<uint32_t>(opt.block_size) : 0;
    req.may_scan = !(opt.mode == trelvik_mode::extract && !opt.salvage && !opt.recover &&
                     opt.has_block_size && opt.has_read_size && opt.has_prog_size);
    fs_place place;
    bool placed = place_filesystem(
        &TRELVIK, &MESSAGES, req,
        [&](uint64_t base) {
            data = img.bytes + base;
            return memory_device();
        },
        [&](found_fs *found) {
            return find_single_filesystem(img.bytes, img.size, &MESSAGES, found);
        },
        &place);
    if (!placed) {
        return 255;
    }
    const uint64_t base = place.offset;
    const uint32_t block_size = place.block_size;
    const lfs_size_t blocks = place.block_count;
    const superblock_probe &probe = place.probe;
    // Listing and summarising read version 2.1 images as they are; the
    // extraction only when asked to.
    bool accept_v2_1 = opt.accept_v2_1 || opt.mode != trelvik_mode::extract;
    config_fill(block_size,
                static_cast<lfs_size_t>(opt.has_read_size ? opt.read_size : DEFAULT_IO_SIZE),
                static_cast<lfs_size_t>(opt.has_prog_size ? opt.prog_size : DEFAULT_IO_SIZE),
                blocks, accept_v2_1);

    int err = lfs_mount(&lfs, &cfg);
    std::optional<image_model> model;
    if (opt.mode == trelvik_mode::check || opt.mode == trelvik_mode::history || opt.salvage ||
        opt.recover) {
        // Read from the image's bytes, mounted or not.
        model = read_model({data, static_cast<size_t>(blocks) * block_size}, block_size, blocks,
                           cfg.prog_size);
    }
    // These read the image's bytes alone: the mount's result is only
    // reported.
    if (opt.mode == trelvik_mode::check || opt.mode == trelvik_mode::history || opt.recover) {
        int status;
        if (opt.mode == trelvik_mode::check) {
            status = print_check(check_model(*model), opt.json, out, opt.image, err < 0 ? err : 0);
        } else if (opt.mode == trelvik_mode::history) {
            status = print_history(read_history(*model), opt.json, out, opt.image);
        } else {
            status = recover(*model, read_history(*model), opt.out_dir, opt.image, opt.quiet);
        }
        if (fflush(out) != 0) {
            perror("trelvik: standard output");
            return 1;
        }
        return status;
    }
    bool root = true;
    bool unmounted = err < 0;
    if (err == LFS_ERR_CORRUPT && opt.salvage) {
        // A pair that cannot be read stops the mount: the tree is read as far
        // as it goes, from the root the model found.
        root = model->has_root;
        if (!root && find_cut_off(*model).empty()) {
            fprintf(stderr, "mount error: error=%d\r\n", err);
            cli_file_error(&TRELVIK, opt.image,
                           "nothing to salvage: no superblock, and no metadata log found");
            return 255;
        }
        err = open_damaged(*model);
    }
    if (err < 0) {
        fprintf(stderr, "mount error: error=%d\r\n", err);
        hint_version_option(&probe, accept_v2_1, &MESSAGES);
        return 255;
    }
    if (opt.mode != trelvik_mode::extract && !opt.accept_v2_1 &&
        lfs.superblock.version == LFS_DISK_VERSION_2_1) {
        cli_file_error(&TRELVIK, opt.image, "an image of on-disk version 2.1");
    }
    int status;
    switch (opt.mode) {
    case trelvik_mode::list:
        status = list_tree(opt.json, out);
        break;
    case trelvik_mode::info:
        status = print_info(opt.json, out, opt.image, img.size, base);
        break;
    default:
        return extract(opt, opt.salvage ? &*model : nullptr, root, unmounted);
    }
    if (fflush(out) != 0) {
        perror("trelvik: standard output");
        return 1;
    }
    return status;
}
