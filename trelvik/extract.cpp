// Tree extraction of trelvik: lists each image directory, recreates it on the
// host and copies every regular file, its bulk straight from the image mapping.
#include "trelvik/extract.h"

#include "cli/geometry.h"
#include "cli/image.h"
#include "cli/text.h"
#include "lfs/lfs_private.h"
#include "trelvik/options.h"
#include "trelvik/times.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

// Buffer of the stream that writes a host file.
constexpr size_t STREAM_BUFFER = 4096;

// Progress lines at a terminal: written together, at most every 0.1 s,
// instead of one system call per line.
struct terminal_pace {
    bool on = false;
    std::chrono::steady_clock::time_point flushed;

    // Writes the lines waiting in standard output when the last write is
    // 0.1 s old.
    void tick() {
        if (on) {
            auto now = std::chrono::steady_clock::now();
            if (now - flushed >= std::chrono::milliseconds(100)) {
                fflush(stdout);
                flushed = now;
            }
        }
    }
};
terminal_pace pace;

// A line on standard error, after every line before it on standard output:
// at a terminal the two streams show in the order they were written.
[[gnu::format(printf, 1, 2)]] void report(const char *format, ...) {
    fflush(stdout);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

struct host_dir;

// Descriptors of the host directories on the current path. Only the output
// root and the `kept` deepest directories opened stay open, so a tree of any
// depth needs a small fixed number of descriptors; a directory whose
// descriptor was closed is opened again, relative to its nearest open
// ancestor, when an entry is made in it.
struct dir_window {
    static constexpr size_t kept = 16;
    // The host directory of each level below the output root on the current
    // path: index 0 is level 1.
    std::vector<host_dir *> levels;
    size_t open = 0;   // descriptors open among `levels`
    size_t lowest = 0; // no descriptor is open in `levels` below this index
};

// A host directory of the walk. The output root is created by path (it may be
// reached through links); every directory below it is created and opened
// relative to its parent's descriptor without following links.
struct host_dir {
    std::string path; // as printed: the output root, then "/" and a name per level
    host_dir *parent; // null for the output root
    std::string name; // component below the parent
    dir_window *window;
    size_t level;          // 0 for the output root
    int fd = -1;           // open while it exists and is in the window
    int err = 0;           // why it could not be made or opened, while fd is -1
    bool made = false;     // it exists: a closed descriptor is only reopened
    bool reported = false; // its failure has been reported

    host_dir(std::string p, host_dir *up, std::string n, dir_window *win)
        : path(std::move(p)), parent(up), name(std::move(n)), window(win),
          level(up ? up->level + 1 : 0) {
        if (parent) {
            window->levels.push_back(this);
        }
    }
    host_dir(const host_dir &) = delete;
    host_dir &operator=(const host_dir &) = delete;
    ~host_dir() {
        if (fd >= 0) {
            close(fd);
            if (parent) {
                window->open--;
            }
        }
        if (parent) {
            window->levels.pop_back();
        }
    }
};

// Keeps `fd` as the descriptor of `dir`, closing the shallowest descriptor
// below the output root when more than `kept` are open. Those are the
// ancestors farthest from where the walk goes on.
void keep_fd(host_dir *dir, int fd) {
    dir->fd = fd;
    dir->made = true;
    if (!dir->parent) {
        return;
    }
    dir_window *win = dir->window;
    win->open++;
    win->lowest = std::min(win->lowest, dir->level - 1);
    while (win->open > dir_window::kept) {
        while (win->levels[win->lowest]->fd < 0) {
            win->lowest++;
        }
        host_dir *far = win->levels[win->lowest];
        close(far->fd);
        far->fd = -1;
        win->open--;
    }
}

// Whether the walk goes on after an entry. It stops at a host file that cannot
// be created or written and at an image file that cannot be opened or closed;
// every other failure is reported and skipped.
enum class step { go_on, stop };

struct walk {
    // Bytes of the device; no file can hold more.
    uint64_t capacity;
    // Blocks of every metadata pair listed so far. A directory whose first
    // pair shares a block with one of them leads back into the tree (a cycle,
    // or two entries naming one directory) and is not walked; a listing that
    // moves into such a pair loops and is ended.
    std::unordered_set<lfs_block_t> walked;
    // 1 once anything was skipped or copied short.
    int status = 0;
    dir_window window;
    extract_settings settings;
    extract_totals totals;
    // Writing below a found directory: entries count as found.
    bool in_found = false;
};

// Counts an entry written whole.
void count_written(walk *w, bool is_dir) {
    if (w->in_found) {
        w->totals.found++;
    } else if (is_dir) {
        w->totals.dirs++;
    } else {
        w->totals.files++;
    }
}

// Reports a directory or file of the image that cannot be read at all
// (salvage), and counts it lost.
void report_lost(walk *w, const char *what, const std::string &path, int err) {
    fflush(stdout);
    cli_file_error(&TRELVIK, w->settings.image, "%s: %s cannot be read (error=%d): lost",
                   printable(path.empty() ? "/" : path).c_str(), what, err);
    w->totals.lost++;
    w->status = 1;
}

// An image path as printed: the root is "/".
const char *shown(const std::string &path) {
    return path.empty() ? "/" : path.c_str();
}

// Records why `dir` could not be made (`what` "create") or opened ("open"),
// reporting it once and marking the walk failed.
void dir_failed(walk *w, host_dir *dir, const char *what, int err) {
    dir->err = err;
    if (!dir->reported) {
        report("can't %s destination directory %s: error=%d (%s)\r\n", what, dir->path.c_str(), err,
               strerror(err));
        dir->reported = true;
        w->status = 1;
    }
}

// Makes sure `dir` exists and is open, creating it (and, for the output root,
// its missing parents) when missing, and opening again one whose descriptor
// left the window. A directory that cannot be made prints "mkdir   error";
// one that cannot be made or opened (a file, a link, a parent that failed) is
// reported on standard error and makes every file below it fail to be
// created. Retried at every call while it fails, as each call may be the
// first to find it.
void ensure_dir(walk *w, host_dir *dir) {
    if (dir->fd >= 0) {
        return;
    }
    int fd;
    if (!dir->parent) {
        if (!dir->made && create_dir(dir->path.c_str()) != 0) {
            dir_failed(w, dir, "create", errno);
            return;
        }
        fd = open(dir->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
        ensure_dir(w, dir->parent);
        if (dir->parent->fd < 0) {
            dir_failed(w, dir, "create", dir->parent->err);
            return;
        }
        if (!dir->made && mkdirat(dir->parent->fd, dir->name.c_str(), 0755) != 0 &&
            errno != EEXIST) {
            int e = errno;
            puts("mkdir   error");
            dir_failed(w, dir, "create", e);
            return;
        }
        fd = openat(dir->parent->fd, dir->name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        dir_failed(w, dir, "open", errno);
        return;
    }
    keep_fd(dir, fd);
}

// Gives the open host file or directory `fd` (printed as `dst`) the
// modification time `mtime`; a time the host refuses is reported and marks
// the walk failed.
void set_time(walk *w, int fd, uint64_t mtime, const std::string &dst) {
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime), 0}};
    if (mtime > INT64_MAX || futimens(fd, times) != 0) {
        int e = mtime > INT64_MAX ? EOVERFLOW : errno;
        report("can't set the modification time of %s to %s: error=%d (%s)\r\n", dst.c_str(),
               time_text(mtime).c_str(), e, strerror(e));
        w->status = 1;
    }
}

// Writes all `count` buffers of `v` to `fd`, going on after a short write.
bool write_all(int fd, iovec *v, size_t count) {
    while (count > 0) {
        ssize_t done = writev(fd, v, static_cast<int>(std::min<size_t>(count, IOV_MAX)));
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return false;
        }
        auto left = static_cast<size_t>(done);
        while (count > 0 && left >= v->iov_len) {
            left -= v->iov_len;
            v++;
            count--;
        }
        if (count > 0) {
            v->iov_base = static_cast<uint8_t *>(v->iov_base) + left;
            v->iov_len -= left;
        }
    }
    return true;
}

// Writes the first `n` bytes that a read through `grab` delivered to `fd`:
// the stretches the core copied into the buffer from there, every span from
// the mapping. Returns false when a write fails.
bool write_captured(int fd, const read_capture &grab, size_t n) {
    static std::vector<iovec> pieces;
    pieces.clear();
    auto add = [](const uint8_t *bytes, size_t len) {
        if (len > 0) {
            pieces.push_back({const_cast<uint8_t *>(bytes), len});
        }
    };
    size_t at = 0;
    for (const device_span &span : grab.spans) {
        if (span.at >= n) {
            break;
        }
        add(grab.buffer + at, span.at - at);
        size_t len = std::min(span.size, n - span.at);
        add(span.bytes, len);
        at = span.at + len;
    }
    add(grab.buffer + at, n - at);
    return write_all(fd, pieces.data(), pieces.size());
}

// Copies the image file `name` of the listing `from` (`src` is its image
// path, for messages) into the file `name` of the host directory `dir`
// (printed as `dst`). A read error or a recorded size larger than the
// device ends the copy short with a line and marks the walk failed; failures
// to create or write the host file or to open or close the image file stop
// the walk.
step create_file(walk *w, const lfs_dir_t *from, const std::string &src, host_dir *dir,
                 const std::string &name, const std::string &dst) {
    if (!w->settings.quiet) {
        printf("%s\r\n", dst.c_str());
        pace.tick();
    }

    // Not following a link; not waiting on a FIFO without a reader.
    int fd = -1;
    if (dir->fd < 0) {
        errno = dir->err;
    } else {
        fd = openat(dir->fd, name.c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    }
    FILE *out = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (!out) {
        int e = errno;
        report("can't open destination file %s: error=%d (%s)\r\n", dst.c_str(), e, strerror(e));
        if (fd >= 0) {
            close(fd);
        }
        return step::stop;
    }

    // The entry is opened in the pair the listing is on, so that the cost of
    // an open does not grow with the size or depth of the tree; one cache
    // buffer serves every file, as one file is open at a time.
    static uint8_t cache[CACHE_SIZE];
    static const lfs_file_config file_cfg = {cache, nullptr, 0};
    lfs_file_t file = {};
    int err = lfs_file_opencfgat(&lfs, &file, from, name.c_str(), LFS_O_RDONLY, &file_cfg);
    if (err < 0) {
        fclose(out);
        if (w->settings.salvage) {
            report_lost(w, "the file", src, err);
            return step::go_on;
        }
        report("can't open source file %s for %s: error=%d\r\n", src.c_str(), dst.c_str(), err);
        return step::stop;
    }

    // The size as recorded (lfs_file_size reports it as a signed value).
    auto size = static_cast<lfs_size_t>(lfs_file_size(&lfs, &file));
    uint64_t limit = std::min<uint64_t>(size, w->capacity);
    // The stream writes every whole multiple of its buffer to the file at
    // once and keeps the rest until it is flushed. The bytes up to the last
    // whole multiple therefore go to the file straight from the image
    // mapping, and the rest through the stream: a failing write is met, and
    // reported, where it always was.
    static char stream_buffer[STREAM_BUFFER];
    setvbuf(out, stream_buffer, _IOFBF, sizeof stream_buffer);
    uint64_t straight = limit - limit % STREAM_BUFFER;
    uint64_t copied = 0;
    lfs_ssize_t res = 0;
    // Copied a window at a time. When a read fails, the file position still
    // counts the bytes read before the failure: exactly the bytes a reader
    // going one byte at a time would have got, and they are written too.
    static uint8_t buf[1 << 20];
    static read_capture grab = {buf, 0, {}};
    while (copied < limit) {
        bool direct = copied < straight;
        auto want = static_cast<lfs_size_t>(
            std::min<uint64_t>(sizeof buf, (direct ? straight : limit) - copied));
        lfs_soff_t before = lfs_file_tell(&lfs, &file);
        grab.size = want;
        grab.spans.clear();
        capture = direct ? &grab : nullptr;
        res = lfs_file_read(&lfs, &file, buf, want);
        capture = nullptr;
        size_t got = res >= 0 ? static_cast<size_t>(res)
                              : static_cast<size_t>(lfs_file_tell(&lfs, &file) - before);
        if (got > 0 &&
            !(direct ? write_captured(fileno(out), grab, got) : fwrite(buf, got, 1, out) == 1)) {
            report("can't write to destination file %s: error=%d\r\n", dst.c_str(), 0);
            lfs_file_close(&lfs, &file);
            fclose(out);
            return step::stop;
        }
        copied += got;
        w->totals.bytes += got;
        pace.tick();
        if (res != static_cast<lfs_ssize_t>(want)) {
            break;
        }
    }
    if (copied < size) {
        w->status = 1;
        w->totals.cut_short++;
        if (size > w->capacity) {
            report("can't read source file %s: its size %u is larger than the image (%llu "
                   "bytes), %llu bytes copied\r\n",
                   src.c_str(), size, static_cast<unsigned long long>(w->capacity),
                   static_cast<unsigned long long>(copied));
        } else {
            report("can't read source file %s: error=%d, %llu of %u bytes copied\r\n", src.c_str(),
                   res, static_cast<unsigned long long>(copied), size);
        }
    }

    // The recorded time is read from the pair the open file is on, and set
    // once the last bytes are written, so that no later write changes it.
    std::optional<uint64_t> mtime =
        w->settings.set_times ? file_time(&file, ATTR_MTIME) : std::optional<uint64_t>();
    err = lfs_file_close(&lfs, &file);
    if (err < 0) {
        report("can't close source file %s for %s: error=%d\r\n", src.c_str(), dst.c_str(), err);
        fclose(out);
        return step::stop;
    }
    if (mtime && fflush(out) == 0) {
        set_time(w, fileno(out), *mtime, dst);
    }
    // Buffered bytes reach the file here: a failure is a failed write.
    if (fclose(out) != 0) {
        int e = errno;
        report("can't close destination file %s: error=%d (%s)\r\n", dst.c_str(), e, strerror(e));
        return step::stop;
    }
    count_written(w, false);
    return step::go_on;
}

step walk_dir(walk *w, std::string *path, host_dir *out, const lfs_dir_t *parent, const char *name);

// Recreates the entry `info` of the image directory `path`, just listed in
// `from`, in the host directory `out`.
step extract_entry(walk *w, std::string *path, host_dir *out, const lfs_dir_t *from,
                   const lfs_info &info) {
    const char *name = info.name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        return step::go_on;
    }
    // The name's bytes up to the zero fill: a zero byte inside them is part
    // of the name.
    size_t stored = sizeof info.name;
    while (stored > 0 && info.name[stored - 1] == '\0') {
        stored--;
    }
    size_t len = strlen(name);
    if (len == 0 || len != stored || strchr(name, '/')) {
        // Used as a path component it would name another entry (an empty
        // name the directory itself) or reach outside the directory.
        report("can't extract entry \"%s\" of %s: not a usable name\r\n",
               printable(info.name, stored).c_str(), shown(*path));
        w->status = 1;
        return step::go_on;
    }
    if (path->size() + 1 + len > PATH_CHARS_MAX || out->path.size() + 1 + len > PATH_CHARS_MAX) {
        report("can't extract entry \"%s\" of %s: path longer than %u characters\r\n",
               printable(name, len).c_str(), shown(*path), PATH_CHARS_MAX);
        w->status = 1;
        return step::go_on;
    }

    std::string dst = out->path + "/" + name;
    size_t parent_len = path->size();
    step s = step::go_on;
    if (info.type == LFS_TYPE_DIR) {
        if (!w->settings.quiet) {
            printf("==>>create dir: name = %s\n", name);
            pace.tick();
        }
        // Read while the listing is on the entry; set once everything below
        // is written, since each entry made in it changes it.
        std::optional<uint64_t> mtime =
            w->settings.set_times ? entry_time(from, name, ATTR_MTIME) : std::optional<uint64_t>();
        host_dir sub(dst, out, name, &w->window);
        ensure_dir(w, &sub);
        if (sub.fd >= 0) {
            count_written(w, true);
        }
        *path += "/";
        *path += name;
        s = walk_dir(w, path, &sub, from, name);
        if (s == step::go_on && mtime) {
            ensure_dir(w, &sub);
            if (sub.fd >= 0) {
                set_time(w, sub.fd, *mtime, dst);
            }
        }
    } else if (info.type == LFS_TYPE_REG) {
        ensure_dir(w, out);
        if (!w->settings.quiet) {
            printf("==>>create file: name = %s\n", name);
            pace.tick();
        }
        s = create_file(w, from, *path + "/" + name, out, name, dst);
    }
    path->resize(parent_len);
    return s;
}

step walk_open(walk *w, std::string *path, host_dir *out, lfs_dir_t *dir);

// Lists the image directory `path` into the host directory `out`, depth
// first. The root is opened by path; any other directory as the entry `name`
// of the listing `parent` of its parent. The recursion is bounded: each level adds at least two
// characters to a path of at most PATH_CHARS_MAX, and a directory is walked at most once.
step walk_dir(walk *w, std::string *path, host_dir *out, const lfs_dir_t *parent,
              const char *name) {
    lfs_dir_t dir = {};
    int err =
        parent ? lfs_dir_openat(&lfs, &dir, parent, name) : lfs_dir_open(&lfs, &dir, path->c_str());
    if (err) {
        if (w->settings.salvage) {
            report_lost(w, "the directory", *path, err);
            return step::go_on;
        }
        report("can't open source directory %s: error=%d\r\n", shown(*path), err);
        w->status = 1;
        return step::go_on;
    }
    return walk_open(w, path, out, &dir);
}

// Lists the directory open in `dir` (image path `path`) into the host
// directory `out`, and closes it.
step walk_open(walk *w, std::string *path, host_dir *out, lfs_dir_t *dir) {
    if (w->walked.contains(dir->head[0]) || w->walked.contains(dir->head[1])) {
        report("can't walk source directory %s: its pair is that of a directory already "
               "walked\r\n",
               shown(*path));
        lfs_dir_close(&lfs, dir);
        w->status = 1;
        return step::go_on;
    }
    w->walked.insert(dir->head[0]);
    w->walked.insert(dir->head[1]);

    step s = step::go_on;
    lfs_info info;
    int res = 0;
    uint16_t last_id = 0;
    while (s == step::go_on && (res = lfs_dir_read(&lfs, dir, &info)) == 1) {
        // Within a pair each entry has a higher id: a lower or equal one means
        // the listing moved on into the next pair of the directory, and a pair
        // met before means the chain of pairs loops.
        if (last_id > 0 && dir->id <= last_id) {
            if (w->walked.contains(dir->m.pair[0]) || w->walked.contains(dir->m.pair[1])) {
                report("can't read source directory %s: its pairs lead back to a pair already "
                       "walked\r\n",
                       shown(*path));
                w->status = 1;
                break;
            }
            w->walked.insert(dir->m.pair[0]);
            w->walked.insert(dir->m.pair[1]);
        }
        last_id = dir->id;
        s = extract_entry(w, path, out, dir, info);
    }
    if (s == step::go_on && res < 0) {
        if (w->settings.salvage) {
            report_lost(w, "the rest of the directory", *path, res);
        } else {
            report("can't read source directory %s: error=%d\r\n", shown(*path), res);
            w->status = 1;
        }
    }
    lfs_dir_close(&lfs, dir);
    return s;
}

// Extracts the found directory `f` below the output directory `root`.
step walk_found(walk *w, host_dir *root, const found_dir &f) {
    lfs_dir_t dir = {};
    int err = lfs_dir_fetch(&lfs, &dir.m, f.pair);
    if (err) {
        report_lost(w, "the found directory", f.shown, err);
        return step::go_on;
    }
    dir.head[0] = dir.m.pair[0];
    dir.head[1] = dir.m.pair[1];
    dir.type = LFS_TYPE_DIR;
    lfs_mlist_append(&lfs, reinterpret_cast<struct lfs_mlist *>(&dir));

    // One host directory per component of the relative host path.
    std::vector<std::unique_ptr<host_dir>> levels;
    host_dir *out = root;
    size_t from = 0;
    while (from <= f.host.size()) {
        size_t slash = std::min(f.host.find('/', from), f.host.size());
        std::string name = f.host.substr(from, slash - from);
        levels.push_back(std::make_unique<host_dir>(out->path + "/" + name, out, name, &w->window));
        out = levels.back().get();
        from = slash + 1;
    }
    ensure_dir(w, out);
    std::string path = f.shown;
    w->in_found = true;
    step s = walk_open(w, &path, out, &dir);
    w->in_found = false;
    // Host directories close deepest first.
    while (!levels.empty()) {
        levels.pop_back();
    }
    return s;
}

} // namespace

int create_dir(const char *path) {
    std::string copy = path;
    // Each prefix ending before a slash, then the whole path; the first
    // character is never a separator, so "/x" does not try the empty prefix.
    for (size_t i = 1; i <= copy.size(); i++) {
        if (i < copy.size() && copy[i] != '/') {
            continue;
        }
        std::string prefix = copy.substr(0, i);
        struct stat st;
        if (stat(prefix.c_str(), &st) != 0 && mkdir(prefix.c_str(), 0755) != 0) {
            int e = errno;
            puts("mkdir   error");
            errno = e;
            return -1;
        }
    }
    return 0;
}

int copy_tree(const char *path, const char *out_dir, const extract_settings &settings,
              extract_totals *totals, const std::vector<found_dir> *found) {
    walk w = {static_cast<uint64_t>(lfs.cfg->block_count) * lfs.cfg->block_size,
              {},
              0,
              {},
              settings,
              {},
              false};
    // Standard output goes to a terminal line by line; the progress lines of
    // a large tree are written together instead (the core's lines too, in
    // order), and line by line again once the walk is over.
    if (!settings.quiet && isatty(STDOUT_FILENO)) {
        fflush(stdout);
        setvbuf(stdout, nullptr, _IOFBF, BUFSIZ);
        pace = {true, std::chrono::steady_clock::now()};
    }
    step s = step::go_on;
    {
        host_dir root(out_dir, nullptr, "", &w.window);
        if (path) {
            std::string image_path = path;
            s = walk_dir(&w, &image_path, &root, nullptr, nullptr);
        }
        for (size_t i = 0; found && i < found->size() && s == step::go_on; i++) {
            s = walk_found(&w, &root, (*found)[i]);
        }
    }
    if (pace.on) {
        fflush(stdout);
        setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
        pace.on = false;
    }
    if (totals) {
        *totals = w.totals;
    }
    return s == step::stop ? 1 : w.status;
}
