// Test harness for trelvik.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace harness {

namespace {

// The monotonic clock keeps running forward when the system time is set, so a deadline built on it
// neither fires early nor slips. Only differences between two results mean anything.
double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Child side of run_program: never returns.
[[noreturn]] void exec_child(const std::string &path, const std::vector<std::string> &args,
                             const std::string &cwd, const run_limits &limits, int out_fd,
                             int err_fd) {
    // Changing directory first makes relative arguments such as "img" resolve inside the test's
    // own directory. Failure here exits with 127, the same status as a failed execv.
    if (chdir(cwd.c_str()) != 0) {
        _exit(127);
    }
    // dup2 leaves the copies without close-on-exec, so descriptors 1 and 2 survive execv while the
    // original pipe ends close by themselves.
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    if (limits.file_size_max >= 0) {
        // A write past the limit then fails with EFBIG instead of a signal.
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim = {rlim_t(limits.file_size_max), rlim_t(limits.file_size_max)};
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    if (limits.open_files_max >= 0) {
        rlimit lim = {rlim_t(limits.open_files_max), rlim_t(limits.open_files_max)};
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    // With no slash in the path, rfind gives npos, and npos + 1 wraps to 0, so the whole path
    // becomes argv[0].
    std::string name = path.substr(path.rfind('/') + 1);
    std::vector<char *> argv;
    // argv only borrows the characters of `name` and `args`; both must stay alive and unchanged
    // until execv has copied them.
    argv.push_back(name.data());
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
    // from the test process, which would otherwise run or be flushed twice.
    _exit(127);
}

} // namespace

run_result run_trelvik(const std::vector<std::string> &args, const std::string &cwd,
                       const run_limits &limits) {
    run_result r = run_program(TRELVIK_PATH, args, cwd, limits);
    // A listing or summary asked for as JSON writes one document on standard
    // output whenever the image was mounted (status 0 or 1; a wrong command
    // line prints the usage line instead): every such run is read back.
    auto has = [&](const char *word) {
        return std::find(args.begin(), args.end(), word) != args.end();
    };
    // rfind with position 0 can match only at the start, so this tests for a prefix. The parsed
    // document is dropped: the call is made for the test failures it records.
    if (has("--json") && (has("-l") || has("--list") || has("--info")) &&
        (r.status == 0 || r.status == 1) && r.out.rfind("usage: ", 0) != 0) {
        json_document(r.out);
    }
    return r;
}

jsoncheck::json json_document(const std::string &out) {
    jsoncheck::json doc;
    std::string error;
    if (!jsoncheck::json_parse(out, &doc, &error, {.escaped_bytes = true})) {
        ADD_FAILURE() << "not one JSON document: " << error << "\n" << out;
    } else if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1) {
        // The first newline must also be the last character: "{}\n" passes with its newline at 2
        // of 3 characters, while "{}\n\n" fails because the first newline is not at position 3.
        ADD_FAILURE() << "not one line: " << out;
    }
    return doc;
}

// Runs the program to its end or to the timeout, collecting both output streams as they arrive. A
// normal exit sets only `status` and death by a signal sets only `signal`; failing to start the
// child records a test failure and returns the default result.
run_result run_program(const std::string &path, const std::vector<std::string> &args,
                       const std::string &cwd, const run_limits &limits) {
    run_result r;
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return r;
    }
    pid_t pid = fork();
    if (pid == 0) {
        exec_child(path, args, cwd, limits, out_pipe[1], err_pipe[1]);
    }
    // The parent must drop its write ends, or read would never report end of file after the child
    // exits.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        close(out_pipe[0]);
        close(err_pipe[0]);
        return r;
    }

    // One deadline covers the whole run; output arriving in between does not extend it.
    double deadline = now_seconds() + limits.timeout_seconds;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open_fds = 2;
    while (open_fds > 0) {
        int wait_ms = int((deadline - now_seconds()) * 1000);
        if (wait_ms <= 0) {
            r.timed_out = true;
            // The loop ends here, but waitpid below still reaps the child, so a timed-out run
            // normally also reports SIGKILL in `signal`.
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, wait_ms) < 0 && errno != EINTR) {
            break;
        }
        // Both pipes are drained in the same loop, so a child that fills one of them cannot block
        // while the parent waits on the other.
        for (int i = 0; i < 2; i++) {
            // A hang-up also leads to read, since buffered bytes may remain and only a read
            // returning 0 marks the end.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll ignores negative descriptors, so the slot can stay in the array while the
                // other stream goes on.
                fds[i].fd = -1;
                open_fds--;
            }
        }
    }
    for (pollfd &p : fds) {
        if (p.fd >= 0) {
            close(p.fd);
        }
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    if (WIFEXITED(wstatus)) {
        r.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        r.signal = WTERMSIG(wstatus);
    }
    return r;
}

// An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, hence the writable,
// null-terminated buffer. On failure `path` stays empty, which tells the destructor to remove
// nothing.
temp_dir::temp_dir() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/trelvik-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        ADD_FAILURE() << "mkdtemp: " << strerror(errno);
        return;
    }
    path = buf.data();
}

temp_dir::~temp_dir() {
    if (path.empty()) {
        return;
    }
    // Directories made without write or search permission are opened up
    // first so that their contents can go.
    nftw(
        path.c_str(),
        [](const char *p, const struct stat *st, int type, FTW *) {
            // Without FTW_DEPTH a directory is visited before its contents. The owner bits are
            // added to the existing mode, so 0555 becomes 0755.
            if (type == FTW_D) {
                chmod(p, st->st_mode | 0700);
            }
            return 0;
        },
        16, FTW_PHYS);
    // FTW_DEPTH visits contents before their directory, as remove needs an empty one. FTW_PHYS
    // keeps the walk from following symbolic links out of the tree.
    nftw(
        path.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

namespace {

// Keys are paths relative to `root`, which itself gets no entry. A directory that cannot be opened
// adds nothing below its own "dir" entry.
void read_tree_into(const std::string &root, const std::string &rel, tree *t) {
    std::string here = rel.empty() ? root : root + "/" + rel;
    DIR *d = opendir(here.c_str());
    if (!d) {
        return;
    }
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string r = rel.empty() ? name : rel + "/" + name;
        std::string full = root + "/" + r;
        struct stat st;
        // lstat describes a symbolic link itself, so links are recorded as links and never
        // descended into.
        if (lstat(full.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            (*t)[r] = "dir";
            read_tree_into(root, r, t);
        } else if (S_ISREG(st.st_mode)) {
            (*t)[r] = "file:" + read_file(full);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            // readlink adds no terminator, so the string is built from the returned length; a
            // failure yields a bare "link:".
            ssize_t n = readlink(full.c_str(), target, sizeof target);
            (*t)[r] = "link:" + std::string(target, n > 0 ? size_t(n) : 0);
        } else {
            (*t)[r] = "other";
        }
    }
    closedir(d);
}

} // namespace

tree read_tree(const std::string &root) {
    tree t;
    read_tree_into(root, "", &t);
    return t;
}

// This and file() build entries in the same form that read_tree_into stores, so an expected tree
// compares directly with one read from disk.
std::pair<const std::string, std::string> dir(const std::string &path) {
    return {path, "dir"};
}

std::pair<const std::string, std::string> file(const std::string &path, const std::string &bytes) {
    return {path, "file:" + bytes};
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // A failed ASSERT returns from this function only; the calling test carries on.
    ASSERT_TRUE(out.good()) << path;
}

void write_image(const std::string &path, const imgbuild::Image &img) {
    write_file(path, std::string(img.bytes.begin(), img.bytes.end()));
}

std::string as_text(const std::vector<uint8_t> &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

namespace {

// Length of the core source position ("lfs/<file>.cpp:<line>") that starts
// `text`, or 0.
size_t core_position(std::string_view text) {
    static const std::string_view dir = "lfs/", ext = ".cpp:";
    // substr clamps its length, so a text shorter than the prefix simply compares unequal. For
    // "lfs/ab.cpp:12:" the name ends at 6, the digits start at 11, and the result is 13.
    if (text.substr(0, dir.size()) != dir) {
        return 0;
    }
    size_t i = dir.size();
    while (i < text.size() && (islower(uint8_t(text[i])) || text[i] == '_')) {
        i++;
    }
    if (i == dir.size() || text.substr(i, ext.size()) != ext) {
        return 0;
    }
    size_t digits = i + ext.size();
    size_t end = digits;
    while (end < text.size() && isdigit(uint8_t(text[end]))) {
        end++;
    }
    return end > digits ? end : 0;
}

// Whether `text` matches `want`, whose @CORE@ stands for a core source
// position and @ANY@ for any text within a line.
bool matches(std::string_view text, std::string_view want) {
    static const std::string_view core = "@CORE@", any = "@ANY@";
    if (want.substr(0, core.size()) == core) {
        size_t n = core_position(text);
        return n > 0 && matches(text.substr(n), want.substr(core.size()));
    }
    if (want.substr(0, any.size()) == any) {
        // Tries the shortest stretch first and backtracks until the rest matches. The rest is
        // tested before the newline check, so @ANY@ may be empty or stop just before a newline but
        // never crosses one.
        for (size_t n = 0; n <= text.size(); n++) {
            if (matches(text.substr(n), want.substr(any.size()))) {
                return true;
            }
            if (n < text.size() && text[n] == '\n') {
                break;
            }
        }
        return false;
    }
    if (want.empty()) {
        return text.empty();
    }
    return !text.empty() && text[0] == want[0] && matches(text.substr(1), want.substr(1));
}

void expect_text(const std::string &what, const std::string &got, const std::string &want) {
    // Plain text uses EXPECT_EQ for its clearer difference report. An '@' outside the two
    // placeholders still matches literally.
    if (want.find('@') == std::string::npos) {
        EXPECT_EQ(got, want) << what;
    } else {
        EXPECT_TRUE(matches(got, want)) << what << ":\n" << got << "\nshould match:\n" << want;
    }
}

} // namespace

void expect_outcome(const run_result &r, const expected &want) {
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, want.status);
    expect_text("standard output", r.out, want.out);
    expect_text("standard error", r.err, want.err);
}

imgbuild::Built build(const imgbuild::Node &root, const imgbuild::BuildOptions &opt) {
    imgbuild::Built built;
    int err = imgbuild::build_image(root, opt, &built);
    EXPECT_EQ(err, 0) << "the image builder refused the tree";
    return built;
}

// Rewrites the pair's current block entry by entry. `edit` returns a replacement or nullopt to
// keep the entry. Returns 0 or the negative error of a commit. The layout in `built` is not
// updated, so its offsets may no longer fit afterwards.
int relog(imgbuild::Built *built, const imgbuild::PairLoc &pair, const editor &edit,
          const std::vector<entry_edit> &appended) {
    using namespace imgbuild;
    Image &img = built->image;
    std::span<const uint8_t> block = image_block(img, pair.current);
    // A copy is needed because the writer works on this same block while old payloads are still
    // being read.
    const std::vector<uint8_t> old(block.begin(), block.end());
    uint32_t rev = image_le32(img, pair.current, 0);

    MetaWriter w = meta_start(&img, pair.current, rev);
    std::optional<uint32_t> commit;
    for (const EntryLoc &e : pair.entries) {
        // Masking the low bit skips both types of the pair; meta_commit closes each commit anew.
        if ((tag_type(e.tag) & ~1u) == TYPE_CRC) {
            continue;
        }
        // Keeps the old commit boundaries: entries from commits 0, 0, 1 cause one commit before
        // the third entry and one at the end. The unset optional prevents an empty commit at the
        // start.
        if (commit && *commit != e.commit) {
            int err = meta_commit(&w);
            if (err < 0) {
                return err;
            }
        }
        commit = e.commit;
        // SIZE_DELETED is a marker, not a length, so such an entry has no payload. The 4 added to
        // the offset steps over the tag.
        uint32_t size = tag_size(e.tag) == SIZE_DELETED ? 0 : tag_size(e.tag);
        std::vector<uint8_t> payload(old.begin() + e.off + 4, old.begin() + e.off + 4 + size);
        std::optional<entry_edit> changed = edit(e, payload);
        if (changed) {
            meta_append_raw(&w, changed->tag, changed->payload);
        } else {
            meta_append_raw(&w, e.tag, payload);
        }
    }
    if (!appended.empty()) {
        // Appended entries get a commit of their own, after all the old ones.
        int err = meta_commit(&w);
        if (err < 0) {
            return err;
        }
        for (const entry_edit &e : appended) {
            meta_append_raw(&w, e.tag, e.payload);
        }
    }
    int err = meta_commit(&w);
    return err < 0 ? err : 0;
}

void patch_entry(imgbuild::Built *built, const std::string &path, uint32_t type,
                 const std::vector<uint8_t> &payload) {
    using namespace imgbuild;
    const EntryLoc *target = layout_entry(built->layout, path, type);
    ASSERT_NE(target, nullptr) << path;
    // The payload is overwritten in place, so its size must equal the old one or it would run into
    // the next entry. Resealing comes last, once the bytes are final.
    ASSERT_EQ(tag_size(target->tag), payload.size()) << path;
    std::span<uint8_t> block = image_block(built->image, target->block);
    std::copy(payload.begin(), payload.end(), block.begin() + target->off + 4);
    ASSERT_GT(meta_reseal(&built->image, target->block), 0) << path;
}

// Unlike patch_entry, this allows names of another length, since relog lays the entries out again.
// Names not found in the root's first pair are ignored.
void rename_in_root(imgbuild::Built *built, const std::map<std::string, std::string> &names) {
    using namespace imgbuild;
    int err = relog(
        built, built->layout.pairs.front(),
        [&](const EntryLoc &e, const std::vector<uint8_t> &payload) -> std::optional<entry_edit> {
            uint32_t type = tag_type(e.tag);
            if (type != TYPE_REG && type != TYPE_DIR) {
                return std::nullopt;
            }
            auto it = names.find(as_text(payload));
            if (it == names.end()) {
                return std::nullopt;
            }
            // Type and id stay and only the size follows the new name: "a.txt" to "longer.txt"
            // goes from 5 to 10.
            return entry_edit{tag_make(type, tag_id(e.tag), uint32_t(it->second.size())),
                              bytes_of(it->second)};
        });
    ASSERT_EQ(err, 0);
}

// Eight bytes, each value least significant byte first: (1, 0x1234) gives 01 00 00 00 34 12 00 00.
std::vector<uint8_t> le32_pair(uint32_t a, uint32_t b) {
    std::vector<uint8_t> out;
    for (uint32_t v : {a, b}) {
        for (int i = 0; i < 4; i++) {
            out.push_back(uint8_t(v >> (8 * i)));
        }
    }
    return out;
}

} // namespace harness
