// Listing and summarising an image: a depth-first walk of the tree through
// the core's directory and file operations, reporting what it cannot read
// and going on.
#include "trelvik/listing.h"

#include "cli/geometry.h"
#include "cli/image.h"
#include "cli/text.h"
#include "trelvik/extract.h"
#include "trelvik/times.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace {

// A depth-first walk of the image tree. Directories whose pair was met
// before (a cycle, or two entries naming one directory) are not walked again,
// and a listing that moves into a pair met before is ended. Every entry is
// read and opened from the listing that returned it, never by path, so that
// an entry costs the same however big its directory or deep its tree.
struct tree_walk {
    std::unordered_set<lfs_block_t> walked;
    int status = 0;
    // Called for each entry, at image path `path`, just after the listing
    // `from` returned it as `info` (before a directory's own entries).
    std::function<void(const std::string &path, const lfs_dir_t *from, const lfs_info &info)>
        on_entry;
    // Called for each metadata pair the walk lists.
    std::function<void(const lfs_block_t pair[2])> on_pair;
};

const char *shown(const std::string &path) {
    return path.empty() ? "/" : path.c_str();
}

// Notes a pair of the walk; false when it was walked before.
bool walk_pair(tree_walk *w, const lfs_block_t pair[2]) {
    if (w->walked.contains(pair[0]) || w->walked.contains(pair[1])) {
        return false;
    }
    w->walked.insert(pair[0]);
    w->walked.insert(pair[1]);
    if (w->on_pair) {
        w->on_pair(pair);
    }
    return true;
}

// Walks the image directory `path`: the root ("", opened by path) or the
// entry `name` just listed in `parent`. The recursion is bounded: each level
// adds at least two characters to a path of at most PATH_CHARS_MAX, and a
// directory is walked at most once.
void walk_dir(tree_walk *w, std::string *path, const lfs_dir_t *parent, const char *name) {
    lfs_dir_t dir = {};
    int err =
        parent ? lfs_dir_openat(&lfs, &dir, parent, name) : lfs_dir_open(&lfs, &dir, path->c_str());
    if (err) {
        fprintf(stderr, "can't open source directory %s: error=%d\r\n", shown(*path), err);
        w->status = 1;
        return;
    }
    if (!walk_pair(w, dir.head)) {
        fprintf(stderr,
                "can't walk source directory %s: its pair is that of a directory already "
                "walked\r\n",
                shown(*path));
        lfs_dir_close(&lfs, &dir);
        w->status = 1;
        return;
    }

    lfs_info info;
    int res = 0;
    uint16_t last_id = 0;
    while ((res = lfs_dir_read(&lfs, &dir, &info)) == 1) {
        // Within a pair each entry has a higher id: a lower or equal one means
        // the listing moved on into the next pair of the directory.
        if (last_id > 0 && dir.id <= last_id && !walk_pair(w, dir.m.pair)) {
            fprintf(stderr,
                    "can't read source directory %s: its pairs lead back to a pair already "
                    "walked\r\n",
                    shown(*path));
            w->status = 1;
            break;
        }
        last_id = dir.id;
        if (strcmp(info.name, ".") == 0 || strcmp(info.name, "..") == 0) {
            continue;
        }
        // The name's bytes up to the zero fill.
        size_t stored = sizeof info.name;
        while (stored > 0 && info.name[stored - 1] == '\0') {
            stored--;
        }
        size_t len = strlen(info.name);
        if (len == 0 || len != stored || strchr(info.name, '/')) {
            // As a path component it would name another entry.
            fprintf(stderr, "can't list entry \"%s\" of %s: not a usable name\r\n",
                    printable(info.name, stored).c_str(), shown(*path));
            w->status = 1;
            continue;
        }
        if (path->size() + 1 + len > PATH_CHARS_MAX) {
            fprintf(stderr, "can't list entry \"%s\" of %s: path longer than %u characters\r\n",
                    printable(info.name, len).c_str(), shown(*path), PATH_CHARS_MAX);
            w->status = 1;
            continue;
        }
        size_t parent_len = path->size();
        *path += "/";
        *path += info.name;
        if (info.type == LFS_TYPE_DIR || info.type == LFS_TYPE_REG) {
            w->on_entry(*path, &dir, info);
        }
        if (info.type == LFS_TYPE_DIR) {
            walk_dir(w, path, &dir, info.name);
        }
        path->resize(parent_len);
    }
    if (res < 0) {
        fprintf(stderr, "can't read source directory %s: error=%d\r\n", shown(*path), res);
        w->status = 1;
    }
    lfs_dir_close(&lfs, &dir);
}

// Walks the whole tree; returns the walk's status.
int walk_tree(tree_walk *w) {
    std::string root;
    walk_dir(w, &root, nullptr, nullptr);
    return w->status;
}

// Columns of the terminal `out` writes to, or 80 when it is not one.
unsigned terminal_width(FILE *out) {
    struct winsize ws = {};
    int fd = fileno(out);
    if (isatty(fd) && ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        return ws.ws_col;
    }
    return 80;
}

// Marks the blocks of an image's tree in a map of one character per block.
struct block_map {
    std::vector<char> map;
    unsigned directories = 0;
    unsigned files = 0;

    void mark(lfs_block_t block, char kind) {
        char &c = map[block];
        if (c == '.' || c == kind) {
            c = kind;
        } else if (c != 'S' || kind != 'M') {
            c = '!';
        }
    }
};

// Marks the data blocks of the file `name` just listed in `from` (at image
// path `path`): the block holding the first byte of each block's data, found
// by reading that byte through the core.
void mark_file(tree_walk *w, block_map *m, const std::string &path, const lfs_dir_t *from,
               const char *name) {
    // One file is open at a time: one cache buffer serves them all.
    static uint8_t cache[CACHE_SIZE];
    static const lfs_file_config file_cfg = {cache, nullptr, 0};
    lfs_file_t file = {};
    int err = lfs_file_opencfgat(&lfs, &file, from, name, LFS_O_RDONLY, &file_cfg);
    if (err < 0) {
        fprintf(stderr, "can't open source file %s: error=%d\r\n", path.c_str(), err);
        w->status = 1;
        return;
    }
    auto size = static_cast<lfs_size_t>(lfs_file_size(&lfs, &file));
    uint64_t capacity = static_cast<uint64_t>(cfg.block_count) * cfg.block_size;
    if (!(file.flags & LFS_F_INLINE) && size > capacity) {
        fprintf(stderr,
                "can't read source file %s: its size %u is larger than the image (%llu bytes)\r\n",
                path.c_str(), size, static_cast<unsigned long long>(capacity));
        w->status = 1;
    } else if (!(file.flags & LFS_F_INLINE)) {
        for (uint64_t pos = 0; pos < size;) {
            uint8_t byte;
            lfs_soff_t at = lfs_file_seek(&lfs, &file, static_cast<lfs_soff_t>(pos), LFS_SEEK_SET);
            lfs_ssize_t res = at < 0 ? at : lfs_file_read(&lfs, &file, &byte, 1);
            if (res != 1) {
                fprintf(stderr, "can't read source file %s: error=%d\r\n", path.c_str(), res);
                w->status = 1;
                break;
            }
            m->mark(file.block, 'F');
            // On to the first byte of the next block.
            pos += cfg.block_size - (file.off - 1);
        }
    }
    lfs_file_close(&lfs, &file);
}

} // namespace

int list_tree(bool json, FILE *out) {
    tree_walk w;
    bool first = true;
    if (json) {
        fputs("{\"entries\":[", out);
    }
    w.on_entry = [&](const std::string &path, const lfs_dir_t *from, const lfs_info &info) {
        bool is_dir = info.type == LFS_TYPE_DIR;
        std::optional<uint64_t> mtime = entry_time(from, info.name, ATTR_MTIME);
        std::optional<uint64_t> ctime = entry_time(from, info.name, ATTR_CTIME);
        if (!json) {
            std::string size = is_dir ? "-" : std::to_string(info.size);
            fprintf(out, "%c %10s  %-19s  %-19s  %s\n", is_dir ? 'd' : 'f', size.c_str(),
                    time_text(mtime).c_str(), time_text(ctime).c_str(), printable(path).c_str());
            return;
        }
        fprintf(out, "%s{\"path\":%s,\"type\":\"%s\"", first ? "" : ",", json_string(path).c_str(),
                is_dir ? "dir" : "file");
        if (!is_dir) {
            fprintf(out, ",\"size\":%u", info.size);
        }
        if (mtime) {
            fprintf(out, ",\"mtime\":%" PRIu64, *mtime);
        }
        if (ctime) {
            fprintf(out, ",\"ctime\":%" PRIu64, *ctime);
        }
        fputs("}", out);
        first = false;
    };
    int status = walk_tree(&w);
    if (json) {
        fputs("]}\n", out);
    }
    return status;
}

int print_info(bool json, FILE *out, const char *image_path, uint64_t image_size, uint64_t offset) {
    block_map m;
    m.map.assign(cfg.block_count, '.');
    m.mark(0, 'S');
    m.mark(1, 'S');
    tree_walk w;
    w.on_pair = [&](const lfs_block_t pair[2]) {
        m.mark(pair[0], 'M');
        m.mark(pair[1], 'M');
    };
    w.on_entry = [&](const std::string &path, const lfs_dir_t *from, const lfs_info &info) {
        if (info.type == LFS_TYPE_DIR) {
            m.directories++;
        } else {
            m.files++;
            mark_file(&w, &m, path, from, info.name);
        }
    };
    int status = walk_tree(&w);

    size_t used =
        cfg.block_count - static_cast<size_t>(std::count(m.map.begin(), m.map.end(), '.'));
    const lfs_superblock_t &sb = lfs.superblock;
    std::string version =
        std::to_string(sb.version >> 16) + "." + std::to_string(sb.version & 0xffff);
    std::string map(m.map.begin(), m.map.end());
    // Where in the file the filesystem lies, when not at its start.
    const uint64_t end = offset + static_cast<uint64_t>(sb.block_count) * sb.block_size;
    if (json) {
        fprintf(out, "{\"image\":%s,\"image_bytes\":%" PRIu64 ",", json_string(image_path).c_str(),
                image_size);
        if (offset) {
            fprintf(out, "\"offset\":%" PRIu64 ",\"end\":%" PRIu64 ",", offset, end);
        }
        fprintf(out,
                "\"version\":\"%s\",\"block_size\":%u,"
                "\"block_count\":%u,\"name_max\":%u,\"file_max\":%u,\"attr_max\":%u,"
                "\"blocks_used\":%zu,\"directories\":%u,\"files\":%u,\"map\":\"%s\"}\n",
                version.c_str(), sb.block_size, sb.block_count, sb.name_max, sb.file_max,
                sb.attr_max, used, m.directories, m.files, map.c_str());
        return status;
    }
    fprintf(out, "image        %s, %" PRIu64 " bytes\n", image_path, image_size);
    if (offset) {
        fprintf(out, "offset       0x%" PRIx64 " to 0x%" PRIx64 " of the file\n", offset, end);
    }
    fprintf(out, "version      %s\n", version.c_str());
    fprintf(out, "block size   %u\n", sb.block_size);
    fprintf(out, "block count  %u\n", sb.block_count);
    fprintf(out, "name max     %u\n", sb.name_max);
    fprintf(out, "file max     %u\n", sb.file_max);
    fprintf(out, "attr max     %u\n", sb.attr_max);
    fprintf(out, "blocks used  %zu of %u\n", used, cfg.block_count);
    fprintf(out, "directories  %u\n", m.directories);
    fprintf(out, "files        %u\n", m.files);
    fprintf(out, "map          S superblock pair, M metadata pair, F file data, ! both, . free\n");
    int digits = snprintf(nullptr, 0, "%u", cfg.block_count > 0 ? cfg.block_count - 1 : 0);
    unsigned prefix = static_cast<unsigned>(std::max(digits, 6)) + 2;
    unsigned width = terminal_width(out);
    size_t row = width > prefix + 16 ? (width - prefix) / 16 * 16 : 16;
    for (size_t b = 0; b < map.size(); b += row) {
        fprintf(out, "%*zu  %s\n", static_cast<int>(prefix - 2), b, map.substr(b, row).c_str());
    }
    return status;
}
