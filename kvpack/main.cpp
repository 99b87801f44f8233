// kvpack: builds and edits images of key-value flash partitions through the
// store engine. Exit status 0 when done; 1 for a wrong command line or a
// change the partition refuses (nothing written); 255 when an input or the
// image cannot be read or used, or the image cannot be written (nothing
// written).
#include "kvpack/changes.h"
#include "kvpack/image_file.h"
#include "kvpack/input.h"
#include "kvpack/options.h"

#include "kv_escape.h"
#include "kv_store.h"

#include "cli/text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

// Exit statuses besides 0.
constexpr int REFUSED = 1;
constexpr int UNUSABLE = 255;

int finish(int status) {
    if (fflush(stdout) != 0 || ferror(stdout)) {
        cli_file_error(&KVPACK, "standard output", "%s", strerror(errno));
        return UNUSABLE;
    }
    return status;
}

// Reads a whole input ("-" is standard input) into *bytes. Returns 0 or an
// error number.
int read_input(const char *name, std::string *bytes) {
    const bool stdin_input = strcmp(name, "-") == 0;
    FILE *f = stdin_input ? stdin : fopen(name, "rb");
    if (!f)
        return errno;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        bytes->append(buf, n);
    const int err = ferror(f) ? errno : 0;
    if (!stdin_input)
        fclose(f);
    return err;
}

// Appends the changes of every input to *changes. Returns 0 or UNUSABLE.
int read_inputs(const kvpack_options &opt, std::vector<kvpack_change> *changes) {
    for (const char *name : opt.inputs) {
        const char *shown = strcmp(name, "-") == 0 ? "standard input" : name;
        std::string doc;
        if (const int err = read_input(name, &doc)) {
            cli_file_error(&KVPACK, shown, "%s", strerror(err));
            return UNUSABLE;
        }
        kvpack_parse_error perr;
        if (!kvpack_parse(doc, opt.format, changes, &perr)) {
            cli_file_error(&KVPACK, shown, "line %zu: %s", perr.line, perr.reason.c_str());
            return UNUSABLE;
        }
    }
    return 0;
}

int refused(const kvpack_options &opt, const kvpack_change &c, const std::string &reason) {
    cli_file_error(&KVPACK, opt.image, "key \"%s\": %s", printable(c.key).c_str(), reason.c_str());
    return REFUSED;
}

// A new dictionary that does not fit: says how many blocks it needs.
int refused_full(const kvpack_options &opt, const std::vector<kvpack_change> &changes,
                 const kvpack_change &c) {
    const int max_blocks = int(std::min<int64_t>(KVPACK_IMAGE_MAX / opt.block_size, INT_MAX));
    const int needed = kvpack_blocks_needed(changes, opt.block_size, max_blocks);
    char why[160];
    const int n = snprintf(why, sizeof why, "partition full (%d block%s of %d bytes); ",
                           opt.block_count, opt.block_count == 1 ? "" : "s", opt.block_size);
    if (needed > 0)
        snprintf(why + n, sizeof why - size_t(n), "the changes need -n %d", needed);
    else
        snprintf(why + n, sizeof why - size_t(n), "no partition of up to 1 GiB takes the changes");
    return refused(opt, c, why);
}

// Loads the image of -e as kvdump does, with its file's status in *st.
// Returns 0 or UNUSABLE.
int load_image(const kvpack_options &opt, kv_store *store, struct stat *st) {
    const char *image = opt.image;
    if (stat(image, st) != 0) {
        cli_file_error(&KVPACK, image, "%s", strerror(errno));
        return UNUSABLE;
    }
    if (!S_ISREG(st->st_mode)) {
        cli_file_error(&KVPACK, image, "not a regular file");
        return UNUSABLE;
    }
    if (st->st_size > KVPACK_IMAGE_MAX) {
        cli_file_error(&KVPACK, image, "larger than 1 GiB, the largest partition kvpack edits");
        return UNUSABLE;
    }
    // Trailing bytes would be lost on writing: a wrong -b is the likely cause.
    if (st->st_size == 0 || st->st_size % opt.block_size != 0) {
        cli_file_error(&KVPACK, image,
                       "%lld bytes are not a whole number of %d-byte blocks (see -b)",
                       static_cast<long long>(st->st_size), opt.block_size);
        return UNUSABLE;
    }
    int err = 0;
    switch (kv_image_load(store, int(st->st_size / opt.block_size), opt.block_size, image, &err)) {
    case KV_IMAGE_READ:
        return 0;
    case KV_IMAGE_UNOPENED:
    case KV_IMAGE_SHORT:
        cli_file_error(&KVPACK, image, "%s", err ? strerror(err) : "file ended early");
        return UNUSABLE;
    default:
        cli_file_error(&KVPACK, image, "not enough memory for the partition");
        return UNUSABLE;
    }
}

// --dry-run: a line per change and the space left.
void print_plan(const std::vector<kvpack_change> &changes,
                const std::vector<kvpack_action> &actions, const kv_store *store) {
    static constexpr const char *WORDS[] = {"set", "changed", "unchanged", "deleted"};
    for (size_t i = 0; i < changes.size(); i++) {
        const kvpack_change &c = changes[i];
        printf("%s ", WORDS[int(actions[i])]);
        kv_escaped(c.key, true, stdout);
        if (c.op == kvpack_op::set) {
            fputc('=', stdout);
            kv_escaped(c.value, false, stdout);
        }
        fputc('\n', stdout);
    }
    const kvpack_space space = kvpack_space_left(store);
    printf("space left: %llu bytes free, %llu bytes in deleted records (%d blocks of %d bytes",
           static_cast<unsigned long long>(space.free),
           static_cast<unsigned long long>(space.dirty), store->block_count, store->block_size);
    if (store->gc_id >= 0)
        printf(", spare block %d)\n", store->gc_id);
    else
        printf(", no spare block)\n");
}

int run(const kvpack_options &opt) {
    std::vector<kvpack_change> changes;
    if (read_inputs(opt, &changes) != 0)
        return UNUSABLE;
    changes.insert(changes.end(), opt.changes.begin(), opt.changes.end());
    kvpack_refusal refusal;
    if (!kvpack_check(changes, opt.block_size, &refusal))
        return refused(opt, changes[refusal.index], refusal.reason);

    const bool create = opt.mode == kvpack_mode::create;
    kv_store store;
    struct stat st;
    if (create) {
        if (kvpack_store_create(&store, opt.block_count, opt.block_size) != 0) {
            cli_file_error(&KVPACK, opt.image, "not enough memory for the partition");
            return UNUSABLE;
        }
    } else if (load_image(opt, &store, &st) != 0) {
        return UNUSABLE;
    }

    std::vector<kvpack_action> actions;
    if (!kvpack_apply(&store, changes, &actions, &refusal)) {
        const kvpack_change &c = changes[refusal.index];
        return create && refusal.full ? refused_full(opt, changes, c)
                                      : refused(opt, c, refusal.reason);
    }
    if (opt.dry_run) {
        print_plan(changes, actions, &store);
        return 0;
    }
    // An edit that changes nothing leaves the file as it is.
    if (!create && std::all_of(actions.begin(), actions.end(),
                               [](kvpack_action a) { return a == kvpack_action::unchanged; }))
        return 0;

    // An edit goes through a symbolic link to the file it names.
    std::string target = opt.image;
    if (!create) {
        char *real = realpath(opt.image, nullptr);
        if (real)
            target = real;
        free(real);
    }
    if (const int err = kvpack_image_write(&store, target.c_str(), create ? nullptr : &st)) {
        cli_file_error(&KVPACK, opt.image, "cannot write the partition: %s", strerror(err));
        return UNUSABLE;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    kvpack_options opt;
    if (kvpack_parse_options(argc, argv, &opt) != 0)
        return REFUSED;
    if (opt.mode == kvpack_mode::help) {
        kvpack_help();
        return finish(0);
    }
    if (opt.mode == kvpack_mode::version) {
        cli_print_version(&KVPACK);
        return finish(0);
    }
    return finish(run(opt));
}
