// kvdump: loads an image of a key-value partition and prints the store's
// current and spare block, a line per block and a line per record.
#include "kv_dump.h"
#include "kv_escape.h"
#include "kv_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr int DEFAULT_BLOCK_SIZE = 4096;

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
    "  --help        print this help and exit\n"
    "  --version     print the version and exit\n"
    "  --            end of options\n"
    "\n"
    "The image is never changed. Exit status: 0 done, 1 a usage error, an image that cannot\n"
    "be read, or (with --live and -k) a key without a value.\n";

struct options {
    const char *path = nullptr;
    const char *block_size = nullptr;
    bool json = false;
    bool live = false;
    const char *key = nullptr;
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
            fputs("kvdump: no value for the key ", stderr);
            kv_escaped(key, false, stderr);
            fputc('\n', stderr);
            return 1;
        }
    } else if (opt.json) {
        kv_store_dump_json(store, opt.key ? &key : nullptr, stdout);
    } else if (opt.key) {
        kv_store_dump_key(store, key, stdout);
    } else {
        kv_store_dump(store, stdout);
    }
    return 0;
}

int finish(int status) {
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "kvdump: cannot write the dump: %s\n", strerror(errno));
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
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        const std::string_view arg = argv[i];
        if (!options_done && arg == "--") {
            options_done = true;
        } else if (!options_done && arg == "--help") {
            fputs(HELP, stdout);
            return finish(0);
        } else if (!options_done && arg == "--version") {
            puts("kvdump " KVDUMP_VERSION);
            return finish(0);
        } else if (!options_done && arg == "--json") {
            opt.json = true;
        } else if (!options_done && arg == "--live") {
            opt.live = true;
        } else if (!options_done && arg == "-k") {
            if (i + 1 >= argc) {
                fputs("kvdump: option -k needs a key (see kvdump --help)\n", stderr);
                return 1;
            }
            opt.key = argv[++i];
        } else if (!options_done && arg.size() > 2 && arg.substr(0, 2) == "--") {
            fputs("kvdump: unknown option ", stderr);
            kv_escaped(arg, false, stderr);
            fputs(" (see kvdump --help)\n", stderr);
            return 1;
        } else if (!opt.path) {
            opt.path = argv[i];
        } else if (!opt.block_size) {
            opt.block_size = argv[i]; // later arguments are ignored
        }
    }
    if (!opt.path) {
        fprintf(stderr, "Usage: %s <pathname> <blocksize>. attention: block size is 4k default\n",
                argc > 0 ? argv[0] : "kvdump");
        return 1;
    }
    const char *path = opt.path;
    // The size of the file a symbolic link points to, not of the link itself.
    struct stat st;
    if (stat(path, &st) != 0) {
        fprintf(stderr, "lstat: %s\n", strerror(errno));
        return 1;
    }

    int64_t block_size = DEFAULT_BLOCK_SIZE;
    if (opt.block_size) {
        // An argument without digits reads as block size 0: nothing to dump.
        if (!kv_decimal(opt.block_size, &block_size))
            return print_nothing(0, opt);
        if (block_size < 4 || block_size > KV_BLOCK_SIZE_MAX || block_size % 4 != 0) {
            fprintf(stderr,
                    "kvdump: invalid block size %s: must be a multiple of 4 from 4 to 65532\n",
                    opt.block_size);
            return 1;
        }
    }
    if (st.st_size == 0)
        return print_nothing(int(block_size), opt);
    // Trailing bytes that do not fill a block are ignored.
    const int64_t block_count = int64_t(st.st_size) / block_size;
    if (block_count > INT_MAX) {
        fprintf(stderr, "kvdump: %s: image too large\n", path);
        return 1;
    }

    kv_store store;
    int err = 0;
    switch (kv_image_load(&store, int(block_count), int(block_size), path, &err)) {
    case KV_IMAGE_READ:
        break;
    case KV_IMAGE_UNOPENED:
        fprintf(stderr, "kvdump: cannot open %s: %s\n", path, strerror(err));
        return 1;
    case KV_IMAGE_SHORT:
        fprintf(stderr, "kvdump: cannot read %s: %s\n", path,
                err ? strerror(err) : "file ended early");
        return 1;
    default:
        fprintf(stderr, "kvdump: %s: not enough memory for the image\n", path);
        return 1;
    }

    return finish(print(&store, opt));
}
