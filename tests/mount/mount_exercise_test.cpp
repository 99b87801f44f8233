// An exerciser of trelvik-mount through the kernel: random sequences of
// open (several descriptors of one file among them, some write-only),
// create, read and write at any offset, truncation, memory-mapped reads and
// writes, close, removal of open and closed files and renames, on a
// read-write mount of a fresh image packed by trelvik-pack, each checked
// against a model of the files kept in memory. After each sequence the image
// is unmounted and extracted by trelvik: the files' bytes and names must be
// the model's, and the times of files and directories those the mount
// showed. The seeds are fixed; TRELVIK_EXERCISE_SCALE=<n> runs n times as
// many operations per sequence. Skipped, saying so, where FUSE is missing or
// mounting is not permitted.
#include "fuse_driver.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <random>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using harness::temp_dir;

namespace {

constexpr int OPERATIONS = 400;
// Files stay below this size, so that the image never fills.
constexpr size_t FILE_MAX = 120000;

using contents = std::shared_ptr<std::string>;

struct open_fd {
    int fd = -1;
    contents data;
    std::string name; // relative to the mount; empty once removed
    bool write_only = false;
};

int scale() {
    const char *text = getenv("TRELVIK_EXERCISE_SCALE");
    int n = text ? atoi(text) : 1;
    return n > 0 ? n : 1;
}

class exerciser {
  public:
    exerciser(std::string mount, uint64_t seed) : m_(std::move(mount)), rng_(seed) {}

    // Directories, relative to the mount: the ones packed.
    static inline const std::vector<std::string> DIRS = {"a", "a/b", "c"};

    void add_file(const std::string &name, const std::string &data) {
        files_[name] = std::make_shared<std::string>(data);
    }

    // One random operation, checked against the model; a failure ends the
    // sequence.
    void step() {
        switch (below(12)) {
        case 0:
        case 1:
            return open_one();
        case 2:
        case 3:
            return write_one();
        case 4:
            return read_one();
        case 5:
            return truncate_one();
        case 6:
            return map_one(below(2) == 0);
        case 7:
            return close_one();
        case 8:
            return unlink_one();
        case 9:
            return rename_one();
        case 10:
            return stat_one();
        default:
            return write_one();
        }
    }

    void close_all() {
        for (open_fd &o : fds_) {
            EXPECT_EQ(close(o.fd), 0);
        }
        fds_.clear();
    }

    // The tree the model holds, as harness::read_tree reads it.
    harness::tree tree() const {
        harness::tree t;
        for (const std::string &d : DIRS) {
            t[d] = "dir";
        }
        for (auto &[name, data] : files_) {
            t[name] = "file:" + *data;
        }
        return t;
    }

  private:
    uint64_t below(uint64_t n) { return rng_() % n; }

    std::string path(const std::string &name) const { return m_ + "/" + name; }

    std::string random_name() {
        static const char *const where[] = {"", "a/", "a/b/", "c/"};
        return where[below(4)] + std::string("f") + char('0' + below(6));
    }

    std::string random_bytes(size_t n) {
        std::string s(n, '\0');
        for (char &c : s) {
            c = char(rng_());
        }
        return s;
    }

    open_fd *random_fd() { return fds_.empty() ? nullptr : &fds_[below(fds_.size())]; }

    void open_one() {
        std::string name = random_name();
        if (fds_.size() >= 5) {
            return;
        }
        // One descriptor in three is write-only, which writes past the
        // page cache while the others read and map through it.
        bool write_only = below(3) == 0;
        int fd = open(path(name).c_str(), (write_only ? O_WRONLY : O_RDWR) | O_CREAT, 0644);
        ASSERT_GE(fd, 0) << "open " << name << ": " << strerror(errno);
        if (!files_.count(name)) {
            add_file(name, "");
        }
        fds_.push_back({fd, files_[name], name, write_only});
    }

    void write_one() {
        open_fd *o = random_fd();
        if (!o) {
            return;
        }
        std::string &data = *o->data;
        size_t off = below(std::min(data.size() + 5000, FILE_MAX));
        size_t len = 1 + below(below(3) ? 300 : 20000);
        len = std::min(len, FILE_MAX - off);
        std::string bytes = random_bytes(len);
        ASSERT_EQ(pwrite(o->fd, bytes.data(), len, off_t(off)), ssize_t(len))
            << "pwrite " << o->name << " at " << off << ": " << strerror(errno);
        if (data.size() < off + len) {
            data.resize(off + len, '\0');
        }
        data.replace(off, len, bytes);
    }

    void read_one() {
        open_fd *o = random_fd();
        if (!o || o->write_only) {
            return;
        }
        const std::string &data = *o->data;
        size_t off = below(data.size() + 100);
        size_t len = 1 + below(30000);
        std::string got(len, '\0');
        ssize_t n = pread(o->fd, got.data(), len, off_t(off));
        ASSERT_GE(n, 0) << "pread " << o->name << ": " << strerror(errno);
        std::string want = off < data.size() ? data.substr(off, len) : "";
        ASSERT_EQ(got.substr(0, size_t(n)), want) << "pread " << o->name << " at " << off;
    }

    void truncate_one() {
        open_fd *o = random_fd();
        if (!o) {
            return;
        }
        size_t size = below(std::min(2 * o->data->size() + 3000, FILE_MAX));
        ASSERT_EQ(ftruncate(o->fd, off_t(size)), 0)
            << "ftruncate " << o->name << ": " << strerror(errno);
        o->data->resize(size, '\0');
    }

    void map_one(bool writing) {
        open_fd *o = random_fd();
        if (!o || o->write_only || o->data->empty()) {
            return;
        }
        std::string &data = *o->data;
        int prot = writing ? PROT_READ | PROT_WRITE : PROT_READ;
        void *map = mmap(nullptr, data.size(), prot, MAP_SHARED, o->fd, 0);
        ASSERT_NE(map, MAP_FAILED) << "mmap " << o->name << ": " << strerror(errno);
        auto *bytes = static_cast<char *>(map);
        if (writing) {
            size_t off = below(data.size());
            size_t len = 1 + below(std::min<size_t>(data.size() - off, 9000));
            std::string put = random_bytes(len);
            memcpy(bytes + off, put.data(), len);
            data.replace(off, len, put);
            EXPECT_EQ(msync(map, data.size(), MS_SYNC), 0) << strerror(errno);
        } else {
            EXPECT_TRUE(std::string(bytes, data.size()) == data) << "mapped " << o->name;
        }
        munmap(map, data.size());
    }

    void close_one() {
        if (fds_.empty()) {
            return;
        }
        size_t i = below(fds_.size());
        ASSERT_EQ(close(fds_[i].fd), 0) << "close " << fds_[i].name << ": " << strerror(errno);
        fds_.erase(fds_.begin() + ptrdiff_t(i));
    }

    // Descriptors of a removed file are separate views of it: writes through
    // one are not seen through another. Names open more than once are not
    // removed or replaced.
    bool open_twice(const std::string &name) const {
        return std::count_if(fds_.begin(), fds_.end(),
                             [&](const open_fd &o) { return o.name == name; }) > 1;
    }

    void forget_name(const std::string &name) {
        for (open_fd &o : fds_) {
            if (o.name == name) {
                o.name.clear();
            }
        }
        files_.erase(name);
    }

    void unlink_one() {
        std::string name = random_name();
        if (open_twice(name)) {
            return;
        }
        int res = unlink(path(name).c_str());
        if (!files_.count(name)) {
            ASSERT_EQ(res, -1) << "unlink of missing " << name;
            ASSERT_EQ(errno, ENOENT);
            return;
        }
        ASSERT_EQ(res, 0) << "unlink " << name << ": " << strerror(errno);
        forget_name(name);
    }

    void rename_one() {
        std::string from = random_name();
        std::string to = random_name();
        if (!files_.count(from) || from == to || open_twice(to)) {
            return;
        }
        ASSERT_EQ(rename(path(from).c_str(), path(to).c_str()), 0)
            << "rename " << from << " " << to << ": " << strerror(errno);
        contents moving = files_[from];
        forget_name(to);
        files_.erase(from);
        files_[to] = moving;
        for (open_fd &o : fds_) {
            if (o.name == from) {
                o.name = to;
            }
        }
    }

    void stat_one() {
        open_fd *o = random_fd();
        if (!o) {
            return;
        }
        struct stat st = {};
        ASSERT_EQ(fstat(o->fd, &st), 0) << "fstat " << o->name << ": " << strerror(errno);
        EXPECT_EQ(st.st_size, off_t(o->data->size())) << o->name;
        EXPECT_EQ(st.st_nlink, o->name.empty() ? 0u : 1u) << o->name;
        if (!o->name.empty()) {
            ASSERT_EQ(stat(path(o->name).c_str(), &st), 0) << o->name;
            EXPECT_EQ(st.st_size, off_t(o->data->size())) << o->name;
        }
    }

    std::string m_;
    std::mt19937_64 rng_;
    std::map<std::string, contents> files_;
    std::vector<open_fd> fds_;
};

// The modification time of every entry below `root`, by relative path.
std::map<std::string, time_t> times_below(const std::string &root) {
    std::map<std::string, time_t> times;
    for (auto &[name, what] : harness::read_tree(root)) {
        struct stat st = {};
        EXPECT_EQ(stat((root + "/" + name).c_str(), &st), 0) << name;
        times[name] = st.st_mtime;
    }
    return times;
}

class MountExercise : public ::testing::TestWithParam<uint64_t> {};

TEST_P(MountExercise, RandomOperationsMatchTheModelAndTheExtractedImage) {
    temp_dir tmp;
    for (const char *d : {"src", "src/a", "src/a/b", "src/c", "mnt"}) {
        ASSERT_EQ(mkdir((tmp / d).c_str(), 0755), 0);
    }
    std::string packed_a(10000, 'p');
    harness::write_file(tmp / "src/a/f0", packed_a);
    harness::write_file(tmp / "src/c/f1", "packed\n");
    harness::run_result packed = harness::run_program(
        TRELVIK_PACK_PATH, {"-c", "src", "-b", "4096", "-s", "8M", "-i", "image.bin", "-q"},
        tmp.path);
    ASSERT_EQ(packed.status, 0) << packed.err;

    fuse_driver::driver d;
    START_OR_SKIP(d, (std::vector<std::string>{"-o", "rw"}), tmp / "image.bin", tmp / "mnt");
    exerciser ex(tmp / "mnt", GetParam());
    ex.add_file("a/f0", packed_a);
    ex.add_file("c/f1", "packed\n");
    int operations = OPERATIONS * scale();
    for (int i = 0; i < operations && !HasFatalFailure(); i++) {
        SCOPED_TRACE("operation " + std::to_string(i) + " of seed " + std::to_string(GetParam()));
        ex.step();
    }
    ex.close_all();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(harness::read_tree(tmp / "mnt"), ex.tree());
    std::map<std::string, time_t> shown = times_below(tmp / "mnt");
    EXPECT_EQ(d.stop(), 0) << d.err();

    harness::run_result r = harness::run_trelvik(
        {"-i", "image.bin", "-x", "out", "-b", "4096", "-r", "16", "-p", "16"}, tmp.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(harness::read_tree(tmp / "out"), ex.tree());
    EXPECT_EQ(times_below(tmp / "out"), shown);
}

INSTANTIATE_TEST_SUITE_P(Seeds, MountExercise, ::testing::Values(1, 2, 3));

} // namespace
