// Command line of trelvik.
#include "trelvik/options.h"

#include "cli/args.h"
#include "cli/numbers.h"

#include <cstdio>
#include <vector>

namespace {

enum {
    OPT_INFO = 0x100,
    OPT_JSON,
    OPT_ACCEPT_V2_1,
    OPT_NO_TIMES,
    OPT_HELP,
    OPT_VERSION,
};

constexpr cli_option OPTIONS[] = {
    {'x', 'x', nullptr, true},
    {'i', 'i', nullptr, true},
    {'b', 'b', nullptr, true},
    {'p', 'p', nullptr, true},
    {'r', 'r', nullptr, true},
    {'s', 's', nullptr, true},
    {'l', 'l', "list", false},
    {'q', 'q', "quiet", false},
    {'v', 'v', "verbose", false},
    {OPT_INFO, 0, "info", false},
    {OPT_JSON, 0, "json", false},
    {OPT_ACCEPT_V2_1, 0, "accept-2.1", false},
    {OPT_NO_TIMES, 0, "no-times", false},
    {OPT_HELP, 0, "help", false},
    {OPT_VERSION, 0, "version", false},
};

// Options of the extraction that a listing or a summary has no use for.
const char *extraction_only(const trelvik_options *opt) {
    if (opt->out_dir) {
        return "-x";
    }
    if (opt->no_times) {
        return "--no-times";
    }
    if (opt->quiet) {
        return "-q";
    }
    if (opt->verbose) {
        return "-v";
    }
    return nullptr;
}

} // namespace

int parse_options(int argc, char **argv, trelvik_options *opt) {
    *opt = {};
    bool list = false;
    bool info = false;
    bool want_help = false;
    bool want_version = false;
    auto seen = [&](int id, const char *arg) {
        switch (id) {
        case 'x':
            opt->out_dir = arg;
            break;
        case 'i':
            opt->image = arg;
            break;
        case 'b':
            opt->block_size = to_int(arg);
            opt->has_block_size = true;
            break;
        case 'r':
            opt->read_size = to_int(arg);
            opt->has_read_size = true;
            break;
        case 'p':
            opt->prog_size = to_int(arg);
            opt->has_prog_size = true;
            break;
        case 'l':
            list = true;
            break;
        case 'q':
            opt->quiet = true;
            break;
        case 'v':
            opt->verbose = true;
            break;
        case OPT_INFO:
            info = true;
            break;
        case OPT_JSON:
            opt->json = true;
            break;
        case OPT_ACCEPT_V2_1:
            opt->accept_v2_1 = true;
            break;
        case OPT_NO_TIMES:
            opt->no_times = true;
            break;
        case OPT_HELP:
            want_help = true;
            break;
        case OPT_VERSION:
            want_version = true;
            break;
        default:
            // -s: the size always comes from the image file.
            break;
        }
        return 0;
    };
    // The system's parser reports wrong options in its own words, and the
    // rest of the line is read all the same; arguments that are not options
    // are ignored.
    std::vector<const char *> ignored;
    bool wrong_option =
        cli_parse(&TRELVIK, argc, argv, OPTIONS, seen, &ignored, cli_report::standard) != 0;
    if (want_help || want_version) {
        opt->mode = want_help ? trelvik_mode::help : trelvik_mode::version;
        return 0;
    }
    opt->mode = list ? trelvik_mode::list : info ? trelvik_mode::info : trelvik_mode::extract;
    // A size that is given must be a number greater than 0.
    bool sizes_ok = (!opt->has_block_size || opt->block_size > 0) &&
                    (!opt->has_read_size || opt->read_size > 0) &&
                    (!opt->has_prog_size || opt->prog_size > 0);
    if (wrong_option || !opt->image || !sizes_ok || (!list && !info && !opt->out_dir)) {
        usage();
        return 1;
    }
    // Options of the listing and the summary, which write nothing.
    if (list && info) {
        return cli_usage_error(&TRELVIK, "-l and --info exclude each other");
    }
    if (list || info) {
        if (const char *other = extraction_only(opt)) {
            return cli_usage_error(&TRELVIK, "%s and %s exclude each other", list ? "-l" : "--info",
                                   other);
        }
        return 0;
    }
    if (opt->json) {
        return cli_usage_error(&TRELVIK, "--json goes with -l or --info, not with -x");
    }
    if (opt->quiet && opt->verbose) {
        return cli_usage_error(&TRELVIK, "-q and -v exclude each other");
    }
    return 0;
}

void usage() {
    fputs("usage: trelvik -c <pack-dir> -b <block-size> -r <read-size> -p <prog-size> -s "
          "<filesystem-size> -i <image-file-path>\r\n",
          stdout);
}

void help() {
    fputs(
        R"(usage: trelvik -i <image> -x <out-dir> [-b <block-size>] [-r <read-size>] [-p <prog-size>]
                  [--accept-2.1] [--no-times] [-q | -v]
       trelvik -i <image> -l [--json]
       trelvik -i <image> --info [--json]

Extracts an image of a flash filesystem (on-disk version 2.0; 2.1 with
--accept-2.1) onto the host, lists it, or summarises it. The image is only
read; -l and --info write nothing.

Options:
  -i <image>       the image file (required)
  -x <out-dir>     extract every directory and file under out-dir (created
                   with its parents when missing)
  -l, --list       list every entry: type, size, modification and creation
                   times (UTC) and path
  --info           print the superblock, the blocks in use, the number of
                   directories and files, and a map of the blocks
  --json           with -l or --info: one JSON document instead of text
  -b <block-size>  the block size; found from the superblock when absent
  -r <read-size>   read size (default 16); must divide 256
  -p <prog-size>   program size (default 16); must divide 256
  -s <anything>    accepted and ignored
  --accept-2.1     extract on-disk version 2.1 images (-l and --info read
                   them without it, and say so on standard error)
  --no-times       do not set extracted files' and directories' modification
                   times from the image (attribute 0x74)
  -q, --quiet      with -x: no progress lines
  -v, --verbose    with -x: a line at the end on standard error with the
                   directories, files and bytes written and the time taken
  --help           print this help
  --version        print the version

Numbers are decimal or 0x followed by hexadecimal digits, greater than 0.
Without -b, block sizes that are powers of two from 128 to 1048576 are
tried; one is taken only when blocks 0 and 1 hold a valid superblock
recording that block size and a block count the image holds. A line on
standard error says what was found. With -b, a superblock that records
another block size, or more blocks than the image holds, stops the run.

Exit status:
  0    done
  1    a wrong command line, or something could not be read, listed or
       extracted (each reported on standard error; the rest goes on)
  255  the image cannot be opened, is empty, cannot be mapped, has no usable
       superblock for the geometry, or cannot be mounted

Examples:
  trelvik -i examples/sample.img -x out/sample
  trelvik -i examples/sample.img -l
  trelvik -i examples/sample.img --info --json
  trelvik -i dump.bin -x out -b 8192
)",
        stdout);
}
