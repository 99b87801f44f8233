// Command line of kvpack.
#include "kvpack/options.h"

#include "cli/args.h"
#include "cli/numbers.h"
#include "cli/text.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Turns argv into a checked kvpack_options in two stages: while cli_parse walks the line, a
// callback only stores what it is given, and the stored texts are judged afterwards. Because of
// that delay, --help and --version still work beside a bad value or a missing -o. check() settles
// mode, image and geometry in that order, then hands each stored change to read_change(), which
// appends it to opt->changes. A failure at any stage prints a usage error and comes back as
// nonzero.
enum {
    // Starts above every single-byte character, so these ids cannot collide with 'o', 'e', 'n' and
    // 'b', which share the same switch as ids.
    OPT_SET = 0x100,
    OPT_SET_HEX,
    OPT_DEL,
    OPT_JSON,
    OPT_TEXT,
    OPT_DRY_RUN,
    OPT_HELP,
    OPT_VERSION,
};

// Each id needs its own case in the callback of kvpack_parse_options, whose default branch takes
// whatever is left for --version.
constexpr cli_option OPTIONS[] = {
    {'o', 'o', nullptr, true},    {'e', 'e', nullptr, true},
    {'n', 'n', nullptr, true},    {'b', 'b', nullptr, true},
    {OPT_SET, 0, "set", true},    {OPT_SET_HEX, 0, "set-hex", true},
    {OPT_DEL, 0, "del", true},    {OPT_JSON, 0, "json", false},
    {OPT_TEXT, 0, "text", false}, {OPT_DRY_RUN, 0, "dry-run", false},
    {OPT_HELP, 0, "help", false}, {OPT_VERSION, 0, "version", false},
};

// One change option as given, read once the whole line is known to be
// neither --help nor --version.
struct change_text {
    int id;
    const char *arg;
};

// The arguments of the options with one, as last given; null until given.
struct option_texts {
    // Kept apart from edit, so that -o and -e on one line show up as a conflict instead of the
    // later one winning.
    const char *create;
    const char *edit;
    const char *blocks;
    const char *block_size;
    // Unlike the four above, repeats add up here, in command-line order, which is the order they
    // are applied in.
    std::vector<change_text> changes;
};

// Appends one change to opt->changes, or nothing on a usage error. The key starts out as the whole
// argument, which is already right for --del: "--del a=b" names the key "a=b".
int read_change(const change_text &t, kvpack_options *opt) {
    kvpack_change c{t.id == OPT_DEL ? kvpack_op::del : kvpack_op::set, t.arg, {}};
    if (t.id == OPT_DEL) {
        opt->changes.push_back(std::move(c));
        return 0;
    }
    // The first '=' splits, so "a=b=c" sets key "a" to "b=c". A value can hold '=', but a key
    // given this way cannot.
    const char *eq = strchr(t.arg, '=');
    if (!eq)
        return cli_usage_error(&KVPACK, "%s needs key=%s, not '%s'",
                               t.id == OPT_SET ? "--set" : "--set-hex",
                               t.id == OPT_SET ? "value" : "HEX", printable(t.arg).c_str());
    c.key.assign(t.arg, size_t(eq - t.arg));
    if (t.id == OPT_SET)
        c.value = eq + 1;
    else if (!kvpack_hex_decode(eq + 1, &c.value))
        return cli_usage_error(&KVPACK,
                               "--set-hex needs pairs of hex digits after the '=', not '%s'",
                               printable(eq + 1).c_str());
    opt->changes.push_back(std::move(c));
    return 0;
}

// Reads the image, geometry and changes into opt. Returns 0, or 1 after the
// usage error.
int check(const option_texts &text, kvpack_options *opt) {
    // From here on, exactly one of the two pointers is set, which the choices of mode and image
    // below depend on.
    if (text.create && text.edit)
        return cli_usage_error(&KVPACK, "-o and -e exclude each other");
    if (!text.create && !text.edit)
        return cli_usage_error(&KVPACK, "-o <image> (create) or -e <image> (edit) is required");
    opt->mode = text.create ? kvpack_mode::create : kvpack_mode::edit;
    opt->image = text.create ? text.create : text.edit;
    // The partition is written beside its target and renamed into place,
    // which standard output cannot be.
    if (strcmp(opt->image, "-") == 0)
        return cli_usage_error(&KVPACK,
                               "%s -: a partition is a file, not standard output; ./- "
                               "names a file called -",
                               text.create ? "-o" : "-e");
    // Must come before -n, whose size limit multiplies by opt->block_size. Without -b that field
    // still holds its default of 4096.
    if (text.block_size) {
        uint64_t size = 0;
        // The range is tested on the 64-bit number, before the cast to int, so a huge value cannot
        // wrap into a valid one. 4096 passes; 4098 leaves a remainder of 2 and is refused.
        if (!parse_size(text.block_size, &size) || size < 4 || size > KV_BLOCK_SIZE_MAX ||
            size % 4 != 0)
            return cli_usage_error(&KVPACK,
                                   "invalid block size '%s': must be a multiple of 4 from 4 to "
                                   "65532",
                                   printable(text.block_size).c_str());
        opt->block_size = int(size);
    }
    // For an edit block_count stays 0; the number of blocks comes from the size of the image file.
    if (opt->mode == kvpack_mode::edit && text.blocks)
        return cli_usage_error(&KVPACK, "-n goes with -o: an edited partition keeps its blocks");
    if (opt->mode == kvpack_mode::create) {
        if (!text.blocks)
            return cli_usage_error(&KVPACK, "-o needs -n <blocks>");
        const int32_t n = to_int(text.blocks);
        if (n <= 0)
            return cli_usage_error(&KVPACK,
                                   "-n must be a number of blocks greater than 0, not '%s'",
                                   printable(text.blocks).c_str());
        // Multiplied in 64 bits because the product can pass the range of int: 1000000 blocks of
        // 4096 bytes are 4096000000. At that block size 262144 blocks make exactly 1 GiB and pass,
        // and 262145 do not.
        if (int64_t(n) * opt->block_size > KVPACK_IMAGE_MAX)
            return cli_usage_error(&KVPACK,
                                   "-n %d blocks of %d bytes make more than 1 GiB, the largest "
                                   "partition kvpack builds",
                                   int(n), opt->block_size);
        opt->block_count = n;
    }
    // Stops at the first bad change, leaving the earlier ones in opt, so the options must not be
    // used after a return of 1.
    for (const change_text &t : text.changes)
        if (read_change(t, opt) != 0)
            return 1;
    return 0;
}

} // namespace

int kvpack_parse_options(int argc, char **argv, kvpack_options *opt) {
    *opt = {};
    // Clears every pointer to null, which check() reads as "not given".
    option_texts text = {};
    bool want_help = false;
    bool want_version = false;
    bool json = false;
    bool plain = false;
    // Judges nothing and returns 0 for every option, so a conflict or bad value never ends the
    // walk before a later --help is seen.
    auto seen = [&](int id, const char *arg) {
        switch (id) {
        case 'o':
            text.create = arg;
            break;
        case 'e':
            text.edit = arg;
            break;
        case 'n':
            text.blocks = arg;
            break;
        case 'b':
            text.block_size = arg;
            break;
        case OPT_SET:
        case OPT_SET_HEX:
        case OPT_DEL:
            text.changes.push_back({id, arg});
            break;
        case OPT_JSON:
            json = true;
            break;
        case OPT_TEXT:
            plain = true;
            break;
        case OPT_DRY_RUN:
            opt->dry_run = true;
            break;
        case OPT_HELP:
            want_help = true;
            break;
        default:
            want_version = true;
            break;
        }
        return 0;
    };
    // Comes before the test for help, so a line that cli_parse rejects fails even when it holds
    // --help.
    if (cli_parse(&KVPACK, argc, argv, OPTIONS, seen, &opt->inputs) != 0)
        return 1;
    // Help wins when both are given. The image is still null and no change has been read, so the
    // caller must act on these modes before using anything else in opt.
    if (want_help || want_version) {
        opt->mode = want_help ? kvpack_mode::help : kvpack_mode::version;
        return 0;
    }
    if (json && plain)
        return cli_usage_error(&KVPACK, "--json and --text exclude each other");
    opt->format = json ? kvpack_format::json : plain ? kvpack_format::text : kvpack_format::detect;
    return check(text, opt);
}

void kvpack_help() {
    // A raw literal, so sequences such as \n and \xHH print as written; a ')' followed directly by
    // a double quote would end it early. The limits and defaults quoted in it are plain text and
    // must be kept in step with the checks by hand. A failed write is not noticed here but in
    // finish(), when standard output is flushed.
    fputs(
        R"(usage: kvpack -o <image> -n <blocks> [-b <block-size>] [changes] [<input>...]
       kvpack -e <image> [-b <block-size>] [changes] [<input>...]

Builds (-o) or edits (-e) an image of a key-value flash partition through the
store engine that kvdump loads it with: every key is set with the engine's own
set operation (its deletes and garbage collection included), so the bytes are
those a device would have written. Inputs are dictionaries as kvdump prints
them, their keys set in order, then the changes given as options, in order.
The image is written to a temporary file beside it and renamed over it only
once every change succeeded; otherwise it keeps every byte.

  -o <image>          create a partition of -n erased blocks
  -n <blocks>         number of blocks of the new partition (with -o)
  -e <image>          edit a partition: load it as kvdump does, change it and
                      write it back (its size must be a whole number of blocks)
  -b <block-size>     bytes per block, a multiple of 4 from 4 to 65532
                      (default 4096)
  --set key=value     set a key; key and value are taken as written (no
                      escapes), the key up to the first '='
  --set-hex key=HEX   set a key to the bytes of pairs of hex digits
  --del key           delete a key (the whole argument is the key)
  --json, --text      read every input as JSON or as text lines (without
                      them, an input whose first non-blank byte is '{' is JSON)
  --dry-run           print what each change would do (set, changed,
                      unchanged, deleted) and the space left; write nothing
  --help              print this help
  --version           print the version

Inputs ("-" is standard input):
  JSON   the object of `kvdump --live --json`: "key":"value" members, a value
         {"hex":"..."} for bytes, and a name of \u0000 and hex digits for a key
         that is not UTF-8
  text   the lines of `kvdump --live`: key=value, escaped with \\, \n, \r, \t
         and \xHH ('=' in a key as \x3d); empty lines are skipped

A key is 1 to 63 bytes without a zero byte or line feed; a value at least one
byte, at most 497 with its key; the record must fit a block. A key set to the
value it has already is left as it is.

Exit status:
    0  done
    1  a usage error, or a change refused (a key the engine cannot store, a
       full partition, a key to delete that is not there): nothing written
  255  an input or image that cannot be read or used, or the image cannot be
       written: nothing written

Examples:
  kvdump --live --json old.bin | kvpack -o new.bin -n 4 -
  kvpack -o board-17.bin -n 4 common.json board-17.json
  kvpack -e nvs.bin --set wifi.ssid=office-5g --del net.tmp
)",
        stdout);
}
