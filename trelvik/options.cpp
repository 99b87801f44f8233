// Command line of trelvik.
#include "trelvik/options.h"

#include "cli/args.h"
#include "cli/numbers.h"

#include <cstdio>
#include <iterator>
#include <vector>

namespace {

// Ids for options that have no letter. They start at 0x100, above every character code, so that
// they can share one switch with letter ids such as 'x' and never clash with them.
enum {
    OPT_INFO = 0x100,
    OPT_CHECK,
    OPT_HISTORY,
    OPT_SALVAGE,
    OPT_RECOVER,
    OPT_SCAN,
    OPT_OFFSET,
    OPT_JSON,
    OPT_ACCEPT_V2_1,
    OPT_NO_TIMES,
    OPT_HELP,
    OPT_VERSION,
};

// Each row gives the id handed to the callback in parse_options, the letter or 0 for none, the
// long name or null for none, and whether a value follows. A new option needs a row here, a case
// in that callback and a line in the help text, which is written by hand.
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
    {OPT_CHECK, 0, "check", false},
    {OPT_HISTORY, 0, "history", false},
    {OPT_SALVAGE, 0, "salvage", false},
    {OPT_RECOVER, 0, "recover", false},
    {OPT_SCAN, 0, "scan", false},
    {OPT_OFFSET, 0, "offset", true},
    {OPT_JSON, 0, "json", false},
    {OPT_ACCEPT_V2_1, 0, "accept-2.1", false},
    {OPT_NO_TIMES, 0, "no-times", false},
    {OPT_HELP, 0, "help", false},
    {OPT_VERSION, 0, "version", false},
};

// The modes that only look at the image, with their option.
struct look_mode {
    // A mode together with its option as messages spell it, so that a conflict can be reported
    // from the table entry alone.
    trelvik_mode mode;
    const char *option;
};
// The order matters twice. parse_options sets its flags by fixed index (0 for -l, 1 for --info, up
// to 4 for --scan), so moving a row without changing those indices would select the wrong mode.
// The order also decides which of two conflicting modes is named first.
constexpr look_mode LOOK_MODES[] = {
    {trelvik_mode::list, "-l"},       {trelvik_mode::info, "--info"},
    {trelvik_mode::check, "--check"}, {trelvik_mode::history, "--history"},
    {trelvik_mode::scan, "--scan"},
};

// Options of the extraction that a listing or a summary has no use for.
const char *extraction_only(const trelvik_options *opt) {
    // The first match in this fixed order is returned, whatever the order on the command line:
    // with both -q and -x given, the answer is "-x". --json is not among them because the look
    // modes accept it.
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
    // These two count as extraction options because they change how -x works and are refused
    // without it.
    if (opt->salvage) {
        return "--salvage";
    }
    if (opt->recover) {
        return "--recover";
    }
    return nullptr;
}

} // namespace

// Fills `opt` in two stages: the callback records what was given, then the checks below judge the
// whole line, so the order of options doesn't matter. The checks run from general to specific and
// the first that fails decides the message. Returns 0 when the caller can go on with opt->mode,
// otherwise 1 or what cli_usage_error returns; `opt` may then be partly filled.
int parse_options(int argc, char **argv, trelvik_options *opt) {
    *opt = {};
    // The look modes asked for, in the order of LOOK_MODES.
    bool looks[std::size(LOOK_MODES)] = {};
    // Noted here and acted on after parsing, so that a request for help is honoured wherever it
    // stands on the line.
    bool want_help = false;
    bool want_version = false;
    bool bad_offset = false;
    // Returns 0 for every option, leaving bad values to the checks after parsing. When an option
    // is repeated, its last value stands.
    auto seen = [&](int id, const char *arg) {
        switch (id) {
        case 'x':
            opt->out_dir = arg;
            break;
        case 'i':
            opt->image = arg;
            break;
        case 'b':
            // The number is not judged here. has_block_size records that -b was given at all,
            // which lets the size check tell an absent size from a given 0, and lets --scan refuse
            // any -b.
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
            looks[0] = true;
            break;
        case 'q':
            opt->quiet = true;
            break;
        case 'v':
            opt->verbose = true;
            break;
        case OPT_INFO:
            looks[1] = true;
            break;
        case OPT_CHECK:
            looks[2] = true;
            break;
        case OPT_HISTORY:
            looks[3] = true;
            break;
        case OPT_SALVAGE:
            opt->salvage = true;
            break;
        case OPT_RECOVER:
            opt->recover = true;
            break;
        case OPT_SCAN:
            looks[4] = true;
            break;
        case OPT_OFFSET:
            opt->has_offset = true;
            // Assigned rather than accumulated, so a later well-formed --offset clears the mark
            // left by an earlier bad one.
            bad_offset = !parse_size(arg, &opt->offset);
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
    // The result is kept instead of returned at once, because --help and --version still succeed
    // on a line with a wrong option.
    bool wrong_option =
        cli_parse(&TRELVIK, argc, argv, OPTIONS, seen, &ignored, cli_report::standard) != 0;
    // Comes before every other check, so neither needs an image or an output directory. With both
    // given, help wins. The texts are not printed here; only the mode is set.
    if (want_help || want_version) {
        opt->mode = want_help ? trelvik_mode::help : trelvik_mode::version;
        return 0;
    }
    // The first look mode asked for, and another one, if any.
    const look_mode *look = nullptr;
    const look_mode *second = nullptr;
    // Walks the table, not the command line: "--scan -l" gives -l as `look` and --scan as
    // `second`. Giving the same mode twice sets one flag and is no conflict, and a third mode goes
    // unreported.
    for (size_t i = 0; i < std::size(LOOK_MODES); i++) {
        if (looks[i] && !look) {
            look = &LOOK_MODES[i];
        } else if (looks[i] && !second) {
            second = &LOOK_MODES[i];
        }
    }
    // --salvage and --recover are no modes of their own: they stay flags on an extraction.
    opt->mode = look ? look->mode : trelvik_mode::extract;
    // A size that is given must be a number greater than 0.
    bool sizes_ok = (!opt->has_block_size || opt->block_size > 0) &&
                    (!opt->has_read_size || opt->read_size > 0) &&
                    (!opt->has_prog_size || opt->prog_size > 0);
    // A line that names a mode but lacks -x is let past the general usage check. The look modes
    // need no output directory, and --salvage and --recover get a more exact message further down.
    bool named_mode = look || opt->salvage || opt->recover;
    if (wrong_option || !opt->image || !sizes_ok || (!named_mode && !opt->out_dir)) {
        usage();
        return 1;
    }
    if (bad_offset) {
        return cli_usage_error(&TRELVIK,
                               "--offset must be a size in bytes, such as 0x290000 or 2624K");
    }
    // The modes that write nothing: one per run.
    if (second) {
        // `look` can't be null here, since `second` is only set once `look` is.
        return cli_usage_error(&TRELVIK, "%s and %s exclude each other", look->option,
                               second->option);
    }
    // Each path in this branch returns, so everything after it deals with extraction only.
    if (look) {
        if (const char *other = extraction_only(opt)) {
            return cli_usage_error(&TRELVIK, "%s and %s exclude each other", look->option, other);
        }
        // The scan looks at the whole file, at every offset.
        if (look->mode == trelvik_mode::scan && (opt->has_offset || opt->has_block_size)) {
            // With both given, --offset is the one named.
            return cli_usage_error(&TRELVIK, "--scan and %s exclude each other",
                                   opt->has_offset ? "--offset" : "-b");
        }
        return 0;
    }
    if (opt->salvage && opt->recover) {
        return cli_usage_error(&TRELVIK, "--salvage and --recover exclude each other");
    }
    // Without -x, the usage check has let through only --salvage or --recover, and the check above
    // has ruled out both together, so exactly one is set and the message names the right one.
    if (!opt->out_dir) {
        return cli_usage_error(&TRELVIK, "%s needs -x <out-dir>",
                               opt->salvage ? "--salvage" : "--recover");
    }
    // A look mode has already returned by now, so --json has nothing to apply to.
    if (opt->json) {
        return cli_usage_error(
            &TRELVIK, "--json goes with -l, --info, --check, --history or --scan, not with -x");
    }
    // Reached for extractions only; beside a look mode, either one has already been refused by
    // extraction_only.
    if (opt->quiet && opt->verbose) {
        return cli_usage_error(&TRELVIK, "-q and -v exclude each other");
    }
    return 0;
}

// The short answer to a line too incomplete or malformed for a specific message. It goes to
// standard output and ends in a carriage return and line feed, unlike the help text.
void usage() {
    fputs("usage: trelvik -c <pack-dir> -b <block-size> -r <read-size> -p <prog-size> -s "
          "<filesystem-size> -i <image-file-path>\r\n",
          stdout);
}

// A raw string: its line breaks and indentation are printed as they stand here, so reindenting the
// source would change the output.
void help() {
    fputs(
        R"(usage: trelvik -i <image> -x <out-dir> [-b <block-size>] [-r <read-size>] [-p <prog-size>]
                  [--accept-2.1] [--no-times] [-q | -v] [--salvage | --recover]
       trelvik -i <image> -l [--json]
       trelvik -i <image> --info [--json]
       trelvik -i <image> --check [--json]
       trelvik -i <image> --history [--json]
       trelvik -i <file> --scan [--json]
Every mode but --scan takes --offset <n>.

Extracts an image of a flash filesystem (on-disk version 2.0; 2.1 with
--accept-2.1) onto the host, lists it, summarises it, checks it, or lists
and recovers what older commits still hold. The image is only read; -l,
--info, --check and --history write nothing.

Options:
  -i <image>       the image file (required)
  -x <out-dir>     extract every directory and file under out-dir (created
                   with its parents when missing)
  -l, --list       list every entry: type, size, modification and creation
                   times (UTC) and path
  --info           print the superblock, the blocks in use, the number of
                   directories and files, and a map of the blocks
  --check          check the image's consistency: one line per finding (what,
                   where, which paths) and a summary; status 0 sound, 1
                   findings in an image that mounts, 255 one that does not
  --history        list what older commits still record: deleted entries,
                   earlier versions and names, with their pair, revision and
                   whether their data can be trusted
  --salvage        with -x: go past damage: read a damaged pair from its
                   other block, report what is lost, and extract the
                   directories damage cut off under <out-dir>/lost+found;
                   status 1 when anything was salvaged
  --recover        with -x: write what --history lists with data that can be
                   trusted: deleted entries at their paths, earlier versions
                   as <name>.~<revision>~ beside them
  --scan           find every filesystem in a file such as a whole-flash dump:
                   one line each with its offset, block size, block count,
                   version, whether it lies whole in the file and its blocks
                   in use; status 1 when there is none
  --offset <n>     the filesystem starts n bytes into the file (decimal, 0x
                   and hexadecimal digits, or a K, M or G suffix); its block
                   count is the one its superblock records
  --json           with -l, --info, --check, --history or --scan: one JSON
                   document instead of text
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
Without --offset, when blocks 0 and 1 hold no superblock at any block size
(a whole-flash dump), the file is scanned: exactly one filesystem found is
read, with a line saying where; none or several stop the run (status 255).
The command line -i -x -b -r -p reads the file from its start, as always.

Exit status:
  0    done
  1    a wrong command line, or something could not be read, listed or
       extracted (each reported on standard error; the rest goes on);
       --check found something, --salvage salvaged something, or --recover
       could not write all it lists
  255  the image cannot be opened, is empty, cannot be mapped, has no usable
       superblock for the geometry, or cannot be mounted (--check still
       reports what it finds; --salvage goes on when a pair cannot be read)

Examples:
  trelvik -i examples/sample.img -x out/sample
  trelvik -i examples/sample.img -l
  trelvik -i examples/sample.img --info --json
  trelvik -i dump.bin -x out -b 8192
  trelvik -i damaged.img --check
  trelvik -i damaged.img -x out --salvage
)",
        stdout);
}
