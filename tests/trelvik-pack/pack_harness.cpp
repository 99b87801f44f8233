// Helpers of the trelvik-pack tests.
#include "pack_harness.h"
#include "cli/image.h"
#include "image_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using namespace harness;

namespace pack_harness {

// Builds host trees, runs the packer on them and works out what its output and image should hold.
// A tree maps relative paths to "dir" or "file:" plus bytes; a test writes one by hand or takes it
// from random_tree, and make_tree puts it on disk. After a run, progress_lines gives the lines to
// expect and image_mtimes the times actually stored, while blocks_for sizes the image beforehand.
// image_mtimes mounts through the lfs, cfg and data shared by the whole process, so one image must
// be unmounted before the next is mounted.
run_result run_pack(const std::vector<std::string> &args, const std::string &cwd) {
    return run_program(TRELVIK_PACK_PATH, args, cwd);
}

// The argv pointers borrow the strings of `args` and `name`, and the array is complete before the
// fork, so the child only makes system calls before execv. The caller keeps both descriptors and
// has to wait for the child.
pid_t start_pack(const std::vector<std::string> &args, const std::string &cwd, int out_fd,
                 int err_fd) {
    std::vector<char *> argv;
    std::string name = "trelvik-pack";
    argv.push_back(name.data());
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Ignored signals stay ignored across exec, so whatever the test process ignores would
        // otherwise reach the packer. The call fails for SIGKILL and SIGSTOP, which cannot be
        // changed, and that result is dropped.
        for (int sig = 1; sig < NSIG; sig++) {
            signal(sig, SIG_DFL);
        }
        // The mask of blocked signals survives exec too.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (chdir(cwd.c_str()) != 0 || dup2(out_fd, STDOUT_FILENO) < 0 ||
            dup2(err_fd, STDERR_FILENO) < 0) {
            // _exit, not exit: the child must not flush its copy of the parent's buffered output
            // or run the parent's exit handlers.
            _exit(127);
        }
        execv(TRELVIK_PACK_PATH, argv.data());
        _exit(127);
    }
    return pid;
}

std::string read_all(int fd) {
    std::string bytes;
    char buf[4096];
    ssize_t n;
    // Zero is the end of the input. An interrupted read passes both tests below and is tried
    // again; another error ends the loop with the bytes read so far.
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno != EINTR) {
            break;
        }
        if (n > 0) {
            bytes.append(buf, size_t(n));
        }
    }
    return bytes;
}

// mkdir makes no missing parents, so `t` must list a directory before its contents. A failed
// ASSERT returns from this function only, and the calling test goes on.
void make_tree(const std::string &root, const tree &t, const std::map<std::string, int64_t> &mtimes,
               bool reverse) {
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0) << root;
    std::vector<std::pair<std::string, std::string>> entries(t.begin(), t.end());
    if (reverse) {
        // Directories still come before what they hold.
        std::stable_partition(entries.begin(), entries.end(),
                              [](const auto &e) { return e.second == "dir"; });
        auto files = std::find_if(entries.begin(), entries.end(),
                                  [](const auto &e) { return e.second != "dir"; });
        // Only the files are turned round. With a and b as directories, the order a, a/x, b, c
        // becomes a, b, c, a/x.
        std::reverse(files, entries.end());
    }
    for (const auto &[rel, what] : entries) {
        std::string path = root + "/" + rel;
        if (what == "dir") {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
        } else {
            // Skips the five characters of "file:".
            write_file(path, what.substr(5));
        }
    }
    // Creating an entry changes the time of its directory: times last.
    for (const auto &[rel, what] : entries) {
        std::string path = root + "/" + rel;
        auto m = mtimes.find(rel);
        timespec times[2] = {{0, UTIME_OMIT}, {m == mtimes.end() ? DEFAULT_MTIME : m->second, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    }
}

namespace {

// One name in eight has exactly `name_max` bytes, the rest 1 to 12. "." and ".." can come out of
// the alphabet but cannot be created, so they are drawn again.
std::string random_name(std::mt19937 &rng, uint32_t name_max) {
    // Bytes that sort around the path separator and outside ASCII.
    static const std::string alphabet = "abcxyzABC019 -._+~\x01\x7f\xc3\xa9\xff";
    for (;;) {
        size_t len = rng() % 8 == 0 ? name_max : 1 + rng() % 12;
        std::string name;
        for (size_t i = 0; i < len; i++) {
            name += alphabet[rng() % alphabet.size()];
        }
        if (name != "." && name != "..") {
            return name;
        }
    }
}

} // namespace

// Every choice comes from one generator in a fixed order, so a seed gives the same tree each time,
// and a draw added anywhere changes all that follows. Skipped tries are not made up for: the tree
// has at most 40 entries.
tree random_tree(uint32_t seed, uint32_t block_size, uint32_t name_max,
                 std::map<std::string, int64_t> *mtimes) {
    std::mt19937 rng(seed);
    tree t;
    std::vector<std::string> dirs = {""};
    for (int i = 0; i < 40; i++) {
        const std::string parent = dirs[rng() % dirs.size()];
        // Host paths stay well within the longest path trelvik extracts.
        if (std::count(parent.begin(), parent.end(), '/') >= 3) {
            // A path therefore has at most four names: with 255-byte names, 4 * 255 + 3 = 1023
            // bytes.
            continue;
        }
        std::string rel = (parent.empty() ? "" : parent + "/") + random_name(rng, name_max);
        if (t.count(rel)) {
            continue;
        }
        if (rng() % 4 == 0) {
            // Directories get no entry in `mtimes`, so make_tree gives them DEFAULT_MTIME.
            t[rel] = "dir";
            dirs.push_back(rel);
            continue;
        }
        // All five sizes are drawn although one is used. The last reaches 3 * block_size + 99
        // bytes, 12387 for 4096-byte blocks, which takes a file past three blocks.
        size_t sizes[] = {0, 1, rng() % 64, rng() % 1100, rng() % (3 * block_size + 100)};
        std::string bytes(sizes[rng() % 5], '\0');
        for (char &c : bytes) {
            c = static_cast<char>(rng());
        }
        t[rel] = "file:" + bytes;
        (*mtimes)[rel] = rng() % 0x100000000;
    }
    return t;
}

namespace {

// Picks the direct children of `dir` from the whole tree and sorts them by bare name before going
// down. Full path order would differ: a space sorts before the slash, so "a b" would come between
// "a" and "a/x", where a depth-first walk finishes "a" first.
void progress_into(const tree &t, const std::string &dir, std::string *out) {
    std::vector<std::string> names;
    for (const auto &[rel, what] : t) {
        size_t slash = rel.rfind('/');
        std::string parent = slash == std::string::npos ? "" : rel.substr(0, slash);
        if (parent == dir) {
            names.push_back(slash == std::string::npos ? rel : rel.substr(slash + 1));
        }
    }
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::string rel = dir.empty() ? name : dir + "/" + name;
        if (t.at(rel) == "dir") {
            *out += "==>>pack dir: path = /" + rel + "\n";
            progress_into(t, rel, out);
        } else {
            *out += "==>>pack file: path = /" + rel + "\n";
        }
    }
}

} // namespace

std::string progress_lines(const tree &t) {
    std::string out;
    progress_into(t, "", &out);
    return out;
}

// `block_size` must be above 64. A 5000-byte file in 4096-byte blocks counts 2 + 2 * (5000 / 4032
// + 1) = 6 blocks, an empty one 4.
uint32_t blocks_for(const tree &t, uint32_t block_size) {
    uint32_t blocks = 32;
    for (const auto &[rel, what] : t) {
        // A metadata pair per directory, two blocks per entry's worth of
        // metadata, and each file's data with its pointers.
        blocks += what == "dir" ? 4 : 2 + 2 * uint32_t((what.size() - 5) / (block_size - 64) + 1);
    }
    return blocks;
}

// An image that does not open or mount fails the test and gives an empty map. The core reads
// straight from the bytes of `img`, so `img` has to outlive the mount.
std::map<std::string, std::string> image_mtimes(const std::string &path, uint32_t block_size) {
    std::map<std::string, std::string> out;
    image_map img;
    EXPECT_EQ(image_open(path.c_str(), block_size, &img), IMAGE_OK) << path;
    if (!img.bytes) {
        return out;
    }
    data = img.bytes;
    config_fill(block_size, 16, 16, lfs_size_t(img.size / block_size));
    int err = lfs_mount(&lfs, &cfg);
    EXPECT_EQ(err, 0) << path;
    if (err != 0) {
        return out;
    }
    walk_image_tree("", [&](const std::string &child, const lfs_info &) {
        uint8_t b[4] = {};
        lfs_ssize_t n = lfs_getattr(&lfs, child.c_str(), 0x74, b, sizeof b);
        // The four bytes are little-endian. The top one is widened to unsigned before the shift,
        // since ff ff ff ff must give 4294967295 and not a negative number. Another length, or an
        // error other than a missing attribute, appears as "length n" and so fails the comparison.
        out[child.substr(1)] =
            n == LFS_ERR_NOATTR ? "none"
            : n == 4 ? std::to_string(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24)
                     : "length " + std::to_string(n);
    });
    lfs_unmount(&lfs);
    return out;
}

// A directory that cannot be opened gives an empty list. readdir promises no order, hence the
// sort.
std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace pack_harness
