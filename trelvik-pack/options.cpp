// Command line of trelvik-pack.
#include "trelvik-pack/options.h"

#include "cli/args.h"
#include "cli/geometry.h"
#include "cli/image.h"
#include "cli/numbers.h"
#include "cli/text.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns argv into a checked pack_options. Parsing first only collects the arguments as text; the
// numbers are converted and range-checked afterwards, so a request for help or the version is
// answered before a missing option or bad number is reported. Without --like every check ends
// there. With --like, a second step must follow before block size, image size and limits are used:
// it reads the model's superblock and fills only what the command line left at 0 or null. Both
// steps share the size check and the table of limits.
enum {
    // Ids of long-only options start at 256, clear of the character codes that serve as ids for
    // the one-letter options, so one switch can tell them all apart.
    OPT_NO_TIMES = 0x100,
    OPT_HELP,
    OPT_VERSION,
    OPT_NAME_MAX,
    OPT_FILE_MAX,
    OPT_ATTR_MAX,
    OPT_LIKE,
    OPT_OFFSET,
};

// Each row holds the id handed to the callback, the letter or 0, the long name or null, and
// whether an argument follows. A new row also needs a case in the callback of parse_pack_options,
// whose default branch ignores ids it does not know.
constexpr cli_option OPTIONS[] = {
    {'c', 'c', nullptr, true},           {'b', 'b', nullptr, true},
    {'r', 'r', nullptr, true},           {'p', 'p', nullptr, true},
    {'s', 's', nullptr, true},           {'i', 'i', nullptr, true},
    {'q', 'q', "quiet", false},          {'v', 'v', "verbose", false},
    {OPT_NAME_MAX, 0, "name-max", true}, {OPT_FILE_MAX, 0, "file-max", true},
    {OPT_ATTR_MAX, 0, "attr-max", true}, {OPT_LIKE, 0, "like", true},
    {OPT_OFFSET, 0, "offset", true},     {OPT_NO_TIMES, 0, "no-times", false},
    {OPT_HELP, 0, "help", false},        {OPT_VERSION, 0, "version", false},
};

// Read and program sizes when the command line gives none, as trelvik takes
// them.
constexpr uint32_t DEFAULT_IO_SIZE = 16;

// The arguments of the options with one, as last given; null until given.
struct option_texts {
    const char *block_size;
    const char *read_size;
    const char *prog_size;
    const char *fs_size;
    const char *name_max;
    const char *file_max;
    const char *attr_max;
    const char *offset;
};

// One limit the superblock records: its option, its name in the superblock
// (as trelvik --info --json shows it), its largest value, and where it goes.
struct limit_option {
    const char *name;
    const char *field;
    // Inclusive. It bounds both the number typed by the user and the one recorded in a model's
    // superblock.
    lfs_size_t largest;
    // A pointer to member, so that one loop can fill three different fields of pack_options.
    uint32_t pack_options::*value;
};
// The order matters: check_numbers and pack_take_like each build a parallel array (name, file,
// attr) and index it together with this one. A row added or moved here must be matched in both.
constexpr limit_option LIMITS[] = {
    {"--name-max", "name_max", LFS_NAME_MAX, &pack_options::name_max},
    {"--file-max", "file_max", LFS_FILE_MAX, &pack_options::file_max},
    {"--attr-max", "attr_max", LFS_ATTR_MAX, &pack_options::attr_max},
};

// The number a -b, -r or -p argument gives, or 0 when it is not a number
// greater than 0.
uint32_t positive(const char *text) {
    // The signed 32-bit result caps what can be accepted at 2147483647. Zero can stand for failure
    // because callers refuse a size of 0 anyway, so "-b 0" and "-b -5" end in the same message.
    int32_t value = to_int(text);
    return value > 0 ? static_cast<uint32_t>(value) : 0;
}

// Checks the size given with -s against the block size. Returns 0, or 1
// after the usage error.
int check_size(const pack_options *opt) {
    // Needs a block size other than 0, since it divides by it, and a non-null fs_size_text, which
    // the message below prints; both callers test for these first. With -b 4096, 262144 bytes pass
    // as 64 blocks, while 6000 bytes leave 1904 over and are refused.
    if (opt->fs_size % opt->block_size != 0) {
        return cli_usage_error(&TRELVIK_PACK, "-s must be a whole number of %u-byte blocks",
                               opt->block_size);
    }
    // Kept in 64 bits so that the upper bound below can be tested before anything narrows the
    // count. A size of 0 divides evenly and is caught here as 0 blocks.
    uint64_t blocks = opt->fs_size / opt->block_size;
    if (blocks < 2) {
        return cli_usage_error(&TRELVIK_PACK, "the image needs at least two blocks; -s %s gives %u",
                               opt->fs_size_text, static_cast<unsigned>(blocks));
    }
    // For example, 1024G in 256-byte blocks makes 4294967296 blocks, one more than the largest
    // 32-bit value.
    if (blocks > UINT32_MAX) {
        return cli_usage_error(&TRELVIK_PACK,
                               "-s gives more blocks than 32-bit block numbers reach");
    }
    return 0;
}

// Reads the geometry, size and limits into `opt`; the block size and the
// size may be missing when --like gives them. Returns 0, or 1 after the
// usage error.
int check_numbers(const option_texts &text, pack_options *opt) {
    if (!text.block_size && !opt->like) {
        return cli_usage_error(&TRELVIK_PACK, "-b is required");
    }
    // Here 0 means "not given", left for the model to fill. The next test therefore looks at the
    // text as well, to tell a missing -b from a bad one.
    opt->block_size = text.block_size ? positive(text.block_size) : 0;
    if (text.block_size && !opt->block_size) {
        return cli_usage_error(&TRELVIK_PACK, "-b must be a number greater than 0");
    }
    // The default is not 0, so a 0 here can only come from a bad argument. Read and program sizes
    // are settled at this point even with --like, which does not take them from the model.
    opt->read_size = text.read_size ? positive(text.read_size) : DEFAULT_IO_SIZE;
    if (!opt->read_size) {
        return cli_usage_error(&TRELVIK_PACK, "-r must be a number greater than 0");
    }
    opt->prog_size = text.prog_size ? positive(text.prog_size) : DEFAULT_IO_SIZE;
    if (!opt->prog_size) {
        return cli_usage_error(&TRELVIK_PACK, "-p must be a number greater than 0");
    }
    if (!text.fs_size && !opt->like) {
        return cli_usage_error(&TRELVIK_PACK, "-s is required");
    }
    // The text is kept beside the number: it is quoted in a message of check_size, and being
    // non-null is how pack_take_like knows that -s was given.
    opt->fs_size_text = text.fs_size;
    if (text.fs_size && !parse_size(text.fs_size, &opt->fs_size)) {
        return cli_usage_error(&TRELVIK_PACK,
                               "-s must be a size in bytes, such as 262144, 0x40000 or 256K");
    }
    // A separate flag is needed because 0 is a valid offset: "--offset 0" packs into an existing
    // file at its start.
    opt->has_offset = text.offset != nullptr;
    if (text.offset && !parse_size(text.offset, &opt->offset)) {
        return cli_usage_error(&TRELVIK_PACK,
                               "--offset must be a size in bytes, such as 0x290000 or 2624K");
    }
    // Same order as LIMITS.
    const char *limit_texts[] = {text.name_max, text.file_max, text.attr_max};
    for (size_t i = 0; i < std::size(LIMITS); i++) {
        uint64_t value = 0;
        // An explicit 0 is refused because 0 in pack_options means the limit was not given. The
        // bound is tested after the suffix is applied: "--attr-max 1K" is 1024, above 1022, and
        // fails.
        if (limit_texts[i] &&
            (!parse_size(limit_texts[i], &value) || value == 0 || value > LIMITS[i].largest)) {
            return cli_usage_error(&TRELVIK_PACK, "%s must be a number from 1 to %u",
                                   LIMITS[i].name, LIMITS[i].largest);
        }
        // Nothing is lost in the cast, as the value is at most `largest`. A limit that was not
        // given is stored as 0, which pack_take_like may replace and which otherwise selects the
        // filesystem's default.
        opt->*LIMITS[i].value = static_cast<uint32_t>(value);
    }
    // Both known: checked now. Otherwise once the model gave the rest.
    return opt->block_size && opt->fs_size_text ? check_size(opt) : 0;
}

} // namespace

// Clearing `opt` first also sets the mode to pack, the enumerator with value 0, so only help and
// version have to set it.
int parse_pack_options(int argc, char **argv, pack_options *opt) {
    *opt = {};
    opt->times = true;
    option_texts text = {};
    bool want_help = false;
    bool want_version = false;
    // Records without judging. Since numbers are converted only after the whole line is read, "-b
    // x -b 4096" is accepted: the later text has replaced the bad one.
    auto seen = [&](int id, const char *arg) {
        switch (id) {
        case 'c':
            opt->pack_dir = arg;
            break;
        case 'i':
            opt->image = arg;
            break;
        case 'b':
            text.block_size = arg;
            break;
        case 'r':
            text.read_size = arg;
            break;
        case 'p':
            text.prog_size = arg;
            break;
        case 's':
            text.fs_size = arg;
            break;
        case OPT_NAME_MAX:
            text.name_max = arg;
            break;
        case OPT_FILE_MAX:
            text.file_max = arg;
            break;
        case OPT_ATTR_MAX:
            text.attr_max = arg;
            break;
        case OPT_LIKE:
            opt->like = arg;
            break;
        case OPT_OFFSET:
            text.offset = arg;
            break;
        case 'q':
            opt->quiet = true;
            break;
        case 'v':
            opt->verbose = true;
            break;
        case OPT_NO_TIMES:
            opt->times = false;
            break;
        case OPT_HELP:
            want_help = true;
            break;
        case OPT_VERSION:
            want_version = true;
            break;
        default:
            break;
        }
        return 0;
    };
    std::vector<const char *> operands;
    if (cli_parse(&TRELVIK_PACK, argc, argv, OPTIONS, seen, &operands) != 0) {
        return 1;
    }
    // Comes before the checks for operands and required options, so "--help" works alone. Help
    // wins when both are given. The numeric fields are still 0 on this return, so the caller has
    // to look at the mode before using them.
    if (want_help || want_version) {
        opt->mode = want_help ? pack_mode::help : pack_mode::version;
        return 0;
    }
    if (!operands.empty()) {
        return cli_usage_error(&TRELVIK_PACK, "unexpected argument '%s'",
                               printable(operands[0]).c_str());
    }
    if (!opt->pack_dir) {
        return cli_usage_error(&TRELVIK_PACK, "-c is required");
    }
    if (!opt->image) {
        return cli_usage_error(&TRELVIK_PACK, "-i is required");
    }
    // An image is built beside its target and renamed into place, which
    // standard output cannot be.
    if (strcmp(opt->image, "-") == 0) {
        return cli_usage_error(&TRELVIK_PACK,
                               "-i -: an image cannot be written to standard output; ./- "
                               "names a file called -");
    }
    if (check_numbers(text, opt) != 0) {
        return 1;
    }
    if (opt->quiet && opt->verbose) {
        return cli_usage_error(&TRELVIK_PACK, "-q and -v exclude each other");
    }
    return 0;
}

// Call it only after parse_pack_options has returned 0 with `like` set. Values from the command
// line win; the model fills the gaps. Usage errors give 1, problems with the model itself 255.
int pack_take_like(pack_options *opt) {
    image_map model;
    image_error error = image_open(opt->like, 0, &model);
    if (error != IMAGE_OK) {
        cli_file_error(&TRELVIK_PACK, opt->like, "%s", image_error_text(error, &model));
        return 255;
    }
    // Read through the memory device, which the image being built takes
    // over afterwards.
    data = model.bytes;
    lfs_config device = memory_device();
    // Begins the lines printed during detection with the tool and model names, as in
    // "trelvik-pack: model.img: ". `style` holds a pointer into this string, so the string must
    // outlive it.
    std::string prefix = std::string(TRELVIK_PACK.name) + ": " + printable(opt->like) + ": ";
    message_style style = {prefix.c_str(), TRELVIK_PACK.eol};
    // A -b whose superblock the model holds is taken at once; otherwise the
    // model's own is looked for, which is what an ambiguous model asks -b
    // for.
    superblock_probe probe = {};
    uint32_t model_block_size = 0;
    if (opt->block_size) {
        probe = probe_superblock(&device, opt->block_size, model.size);
        // Finding a superblock is not enough: it must record the same block size as -b, and its
        // blocks must fit in the model. With -b 4096 and a model of 1048576 bytes, a count up to
        // 256 is accepted.
        if (probe.found && probe.sb.block_size == opt->block_size &&
            probe.sb.block_count <= model.size / opt->block_size) {
            model_block_size = opt->block_size;
        }
    }
    // Reached without -b, and also when -b does not match the model. The second case is allowed:
    // -b then sets only the new image's block size.
    if (!model_block_size) {
        model_block_size = detect_block_size(&device, model.size, &style, &probe);
    }
    // Done before the failure return too, so that the shared pointer does not keep referring to
    // the model's bytes after this function. The superblock fields are held in `probe` and stay
    // usable.
    data = nullptr;
    if (!model_block_size) {
        return 255;
    }
    const lfs_superblock_t &sb = probe.sb;
    const uint32_t recorded[] = {sb.name_max, sb.file_max, sb.attr_max};
    for (size_t i = 0; i < std::size(LIMITS); i++) {
        if (opt->*LIMITS[i].value) {
            continue;
        }
        // Tested only for limits the command line left open, so giving the named option gets past
        // a model that records too large a value.
        if (recorded[i] > LIMITS[i].largest) {
            cli_file_error(&TRELVIK_PACK, opt->like,
                           "the superblock records %s %u, above the filesystem's %u: give %s",
                           LIMITS[i].field, recorded[i], LIMITS[i].largest, LIMITS[i].name);
            return 255;
        }
        // A recorded 0 stays 0 and so means the filesystem's default.
        opt->*LIMITS[i].value = recorded[i];
    }
    if (sb.block_count < 2) {
        cli_file_error(&TRELVIK_PACK, opt->like,
                       "the superblock records %u blocks, too few for an image", sb.block_count);
        return 255;
    }
    // A -b that differs from the model's is kept; the size below is still computed with the
    // model's own block size.
    if (!opt->block_size) {
        opt->block_size = model_block_size;
    }
    // check_numbers put this check off if -b was missing; if both were given, it merely repeats a
    // check that passed.
    if (opt->fs_size_text) {
        return check_size(opt);
    }
    // Widened before multiplying: 1048576 blocks of 4096 bytes are 4294967296 bytes, which would
    // wrap to 0 in 32 bits.
    opt->fs_size = uint64_t(sb.block_count) * sb.block_size;
    uint64_t blocks = opt->fs_size / opt->block_size;
    // Matters when -b differs from the model. A model of 64 blocks of 4096 bytes gives 262144
    // bytes: -b 8192 makes 32 blocks and passes, -b 262144 makes one and is refused. check_size is
    // not used because its messages speak of -s, which was not given.
    if (opt->fs_size % opt->block_size != 0 || blocks < 2 || blocks > UINT32_MAX) {
        return cli_usage_error(&TRELVIK_PACK,
                               "-b %u does not divide the %llu bytes that --like gives into "
                               "blocks (at least two): give -s too",
                               opt->block_size, static_cast<unsigned long long>(opt->fs_size));
    }
    return 0;
}

// The text is printed as it stands, with no formatting, so its numbers are copies: the default of
// 16 repeats DEFAULT_IO_SIZE and the ranges repeat LIMITS. Change them together.
void pack_help() {
    fputs(
        R"(usage: trelvik-pack -c <pack-dir> -b <block-size> -s <filesystem-size>
                    -i <image> [-r <read-size>] [-p <prog-size>] [--no-times]
                    [--name-max <n>] [--file-max <n>] [--attr-max <n>] [-q | -v]
       trelvik-pack -c <pack-dir> --like <model-image> -i <image> [options]
       trelvik-pack -c <pack-dir> -b <block-size> -s <filesystem-size>
                    -i <dump> --offset <n> [options]

Builds an image of a flash filesystem (on-disk version 2.0, as trelvik
extracts) from the tree under pack-dir: every directory and regular file,
with the modification time of each in its attribute 0x74 (a directory's
stored after its contents). Symbolic links, pipes, sockets and devices are
named on standard error and left out. The image is written to a temporary
file beside the target and renamed only when complete; when the run is
interrupted (SIGINT, SIGTERM, SIGHUP, SIGPIPE) the temporary file is
removed and a file already at the target keeps its bytes.

With --offset the image goes into an existing file, such as a dump of a
whole flash chip: the bytes from the offset to the offset plus the size
are erased and the filesystem is built there; every other byte of the
file stays as it was. The file is rewritten as above, through a copy.

Options:
  -c <pack-dir>          the host directory that becomes the image's root
                         (required)
  -b <block-size>        the device's block size (required); a multiple of
                         256
  -r <read-size>         the device's read size (default 16); must divide 256
  -p <prog-size>         the device's program size (default 16); must divide
                         256
  -s <filesystem-size>   the image size in bytes (required): a whole number
                         of blocks, at least two; a K, M or G suffix
                         multiplies by 1024, 1024^2 or 1024^3
  -i <image>             the image file to write (required); "-" is refused,
                         as an image cannot be written to standard output
                         (./- names a file called "-")
  --name-max <n>         the longest name the image takes, 1 to 255 bytes
                         (default 255); longer names are refused
  --file-max <n>         the largest file, 1 to 2147483647 bytes (default
                         2147483647); larger files are refused
  --attr-max <n>         the largest user attribute, 1 to 1022 bytes
                         (default 1022)
  --like <model-image>   take the block size, the size (its block count
                         times its block size) and the three limits from the
                         superblock of an image of the device, as trelvik
                         finds it; -b and -s may then be left out, and the
                         options given win over what the model says
  --offset <n>           pack into the existing file <image> (which keeps
                         its mode), n bytes into it; the filesystem must
                         end inside the file
  --no-times             store no modification times
  -q, --quiet            no progress lines on standard output
  -v, --verbose          a line at the end on standard error with the
                         directories, files and bytes stored and the time
                         taken
  --help                 print this help
  --version              print the version

Numbers are decimal or 0x followed by hexadecimal digits, greater than 0
(--offset may be 0); the limits, like -s and --offset, also take a K, M or
G suffix. The limits are written into the superblock: a device whose
filesystem was built with smaller ones refuses the image. A repeated
option overrides the earlier one. A wrong command line is reported in one
line on standard error, and nothing is written. The image being built is
locked as trelvik-mount -o rw locks an image, so that it is not mounted
meanwhile.

Exit status:
  0    every entry was stored and the image written
  1    a wrong command line; or the image was written but entries of other
       kinds were left out (the image holds everything else)
  255  no image was written: the tree does not fit, a name or a file is over
       the image's limits, a source or the --like image cannot be read, or
       the image cannot be created or written; with --offset, also when
       the file is missing or the filesystem would end past its end

Examples:
  trelvik-pack -c site -b 4096 -s 256K -i site.img
  trelvik -i site.img -x site-copy
  trelvik-pack -c site --like device-dump.img -i site.img
  trelvik-pack -c site -b 4096 -s 0x60000 -i flash.bin --offset 0x290000
)",
        stdout);
}
