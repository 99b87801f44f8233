// kvdump: loads an image of a key-value partition and prints the store's
// current and spare block, a line per block and a line per record.
#include "kv_dump.h"
#include "kv_store.h"

#include "cli/args.h"
#include "cli/messages.h"
#include "cli/numbers.h"
#include "cli/text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr cli_tool KVDUMP = {"kvdump", "\n"};

constexpr int DEFAULT_BLOCK_SIZE = 4096;

enum {
    OPT_JSON = 0x100,
    OPT_LIVE,
    OPT_OFFSET,
    OPT_LENGTH,
    OPT_HELP,
    OPT_VERSION,
};

constexpr cli_option OPTIONS[] = {
    {OPT_JSON, 0, "json", false},       // the store as one JSON document
    {OPT_LIVE, 0, "live", false},       // the current dictionary
    {'k', 'k', nullptr, true},          // the records of one key
    {OPT_OFFSET, 0, "offset", true},    // where the partition starts in a larger dump
    {OPT_LENGTH, 0, "length", true},    // how long it is
    {OPT_HELP, 0, "help", false},       // HELP below
    {OPT_VERSION, 0, "version", false}, // the project's version
};

const char HELP[] =
    "Usage: kvdump [options] <pathname> [blocksize]\n"
    "Load an image of a key-value flash partition and print its store, blocks and records.\n"
    "\n"
    "  blocksize     bytes per block, a multiple of 4 from 4 to 65532 (default 4096)\n"
    "  --json        one JSON document: the store, every block and every record, with\n"
    "                each record's kind and state (live, superseded, deleted, text)\n"
    "  --live        the current dictionary only: one key=value line per key, in byte\n"
    "                order of the keys, escaped; with --json, an object of key to value\n"
    "  -k <key>      only the records of that key; with --live its current value, and\n"
    "                status 1 when the key has no live record\n"
    "  --offset <n>  the partition starts n bytes into the file (a whole-flash dump);\n"
    "                decimal, 0x and hexadecimal digits, or with a K, M or G suffix\n"
    "  --length <n>  the partition is n bytes long (default: to the end of the file)\n"
    "  --help        print this help and exit\n"
    "  --version     print the version and exit\n"
    "  --            end of options: a pathname that begins with '-' goes after it\n"
    "                (or is written as ./-name)\n"
    "\n"
    "Any other argument that begins with '-' is refused. On a terminal, the keys and\n"
    "values of the record lines show control bytes, bytes that are not UTF-8 and\n"
    "backslashes as \\xNN; into a pipe or a file they are written as they are.\n"
    "The image is never changed.\n"
    "\n"
    "Exit status:\n"
    "  0  the dump was printed (nothing, for an empty file or a blocksize without\n"
    "     digits)\n"
    "  1  a usage error, an image that cannot be read, or (with --live and -k) a key\n"
    "     without a value\n";

struct options {
    const char *path = nullptr;
    const char *block_size = nullptr;
    bool json = false;
    bool live = false;
    const char *key = nullptr;
    const char *offset = nullptr;
    const char *length = nullptr;

    // The plain dump keeps the usage and lstat lines that scripts know; the
    // other outputs report in the shared style.
    bool plain() const { return !json && !live && !key && !offset && !length; }
};

// Prints what the options ask for about the store. Returns 1 when --live and
// -k ask for a key without a value, else 0.
int print(kv_store *store, const options &opt) {
    std::string_view key;
    if (opt.key)
        key = opt.key;
    if (opt.live) {
        // One key's value is its entry in the dictionary, so that -k agrees
        // with the listing.
        auto live = kv_store_live(store);
        if (opt.key)
            std::erase_if(live, [&](const kv_live_entry &e) { return e.key != key; });
        kv_live_print(live, opt.json, stdout);
        if (opt.key && live.empty()) {
            cli_error(&KVDUMP, "no value for the key '%s'", printable(key).c_str());
            return 1;
        }
        return 0;
    }
    if (opt.json) {
        kv_store_dump_json(store, opt.key ? &key : nullptr, stdout);
        return 0;
    }
    const bool terminal = isatty(STDOUT_FILENO) != 0;
    if (opt.key)
        kv_store_dump_key(store, key, stdout, terminal);
    else
        kv_store_dump(store, stdout, terminal);
    return 0;
}

int finish(int status) {
    if (fflush(stdout) != 0 || ferror(stdout)) {
        cli_file_error(&KVDUMP, "standard output", "%s", strerror(errno));
        return 1;
    }
    return status;
}

// An empty image, or a block size without digits: nothing to dump. Only the
// structured outputs print something, so that they stay valid documents.
int print_nothing(int block_size, const options &opt) {
    kv_store none;
    none.block_size = block_size;
    return finish(opt.json || opt.live ? print(&none, opt) : 0);
}

} // namespace

int main(int argc, char **argv) {
    options opt;
    bool want_help = false;
    bool want_version = false;
    auto seen = [&](int id, const char *arg) {
        switch (id) {
        case OPT_JSON:
            opt.json = true;
            break;
        case OPT_LIVE:
            opt.live = true;
            break;
        case 'k':
            opt.key = arg;
            break;
        case OPT_OFFSET:
            opt.offset = arg;
            break;
        case OPT_LENGTH:
            opt.length = arg;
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
    std::vector<const char *> operands;
    if (cli_parse(&KVDUMP, argc, argv, OPTIONS, seen, &operands) != 0)
        return 1;
    if (want_help) {
        fputs(HELP, stdout);
        return finish(0);
    }
    if (want_version) {
        cli_print_version(&KVDUMP);
        return finish(0);
    }
    // Operands after the block size are ignored.
    if (!operands.empty())
        opt.path = operands[0];
    if (operands.size() > 1)
        opt.block_size = operands[1];

    if (!opt.path) {
        if (!opt.plain())
            return cli_usage_error(&KVDUMP, "no pathname given");
        fprintf(stderr, "Usage: %s <pathname> <blocksize>. attention: block size is 4k default\n",
                argc > 0 ? argv[0] : "kvdump");
        return 1;
    }
    const char *path = opt.path;
    // The size of the file a symbolic link points to, not of the link itself.
    struct stat st;
    if (stat(path, &st) != 0) {
        if (opt.plain())
            fprintf(stderr, "lstat: %s\n", strerror(errno));
        else
            cli_file_error(&KVDUMP, path, "%s", strerror(errno));
        return 1;
    }

    int64_t block_size = DEFAULT_BLOCK_SIZE;
    if (opt.block_size) {
        // An argument without digits reads as block size 0: nothing to dump.
        if (!kv_decimal(opt.block_size, &block_size))
            return print_nothing(0, opt);
        if (block_size < 4 || block_size > KV_BLOCK_SIZE_MAX || block_size % 4 != 0) {
            return cli_usage_error(&KVDUMP,
                                   "invalid block size '%s': must be a multiple of 4 from 4 to "
                                   "65532",
                                   printable(opt.block_size).c_str());
        }
    }
    // The partition: from --offset, for --length bytes or to the end.
    uint64_t offset = 0;
    uint64_t size = uint64_t(st.st_size);
    if (opt.offset && !parse_size(opt.offset, &offset))
        return cli_usage_error(&KVDUMP, "--offset must be a size in bytes, such as 0x9000 or 36K");
    if (opt.length && !parse_size(opt.length, &size))
        return cli_usage_error(&KVDUMP, "--length must be a size in bytes, such as 0x6000 or 24K");
    if (offset > uint64_t(st.st_size)) {
        cli_file_error(&KVDUMP, path, "offset %s is past the end of the file (%llu bytes)",
                       printable(opt.offset).c_str(), static_cast<unsigned long long>(st.st_size));
        return 1;
    }
    if (!opt.length)
        size = uint64_t(st.st_size) - offset;
    else if (size > uint64_t(st.st_size) - offset) {
        cli_file_error(&KVDUMP, path,
                       "the partition of %s bytes at offset %llu ends past the end of the file "
                       "(%llu bytes)",
                       printable(opt.length).c_str(), static_cast<unsigned long long>(offset),
                       static_cast<unsigned long long>(st.st_size));
        return 1;
    }
    if (size == 0)
        return print_nothing(int(block_size), opt);
    // Trailing bytes that do not fill a block are ignored.
    const int64_t block_count = int64_t(size / uint64_t(block_size));
    if (block_count > INT_MAX) {
        cli_file_error(&KVDUMP, path, "image too large");
        return 1;
    }

    kv_store store;
    int err = 0;
    switch (kv_image_load(&store, int(block_count), int(block_size), path, &err, offset)) {
    case KV_IMAGE_READ:
        break;
    case KV_IMAGE_UNOPENED:
        cli_file_error(&KVDUMP, path, "%s", strerror(err));
        return 1;
    case KV_IMAGE_SHORT:
        cli_file_error(&KVDUMP, path, "%s", err ? strerror(err) : "file ended early");
        return 1;
    default:
        cli_file_error(&KVDUMP, path, "not enough memory for the image");
        return 1;
    }

    return finish(print(&store, opt));
}
