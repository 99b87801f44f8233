// Proof against power loss. Random sequences of operations run on the test
// device; each operation is then run again from the bytes it started from,
// with the power cut at one of its programs or erases, for every such call
// in turn (the long sequence takes an even spread of them). A fresh instance
// then mounts what survived: the tree, file contents and attributes must be
// exactly as before the interrupted operation or as after it, and the next
// writing operation must leave no orphan and no pending move. The short
// sequences run again with instances that keep a name cache.
//
// LFS_POWERLOSS_SCALE=n (default 1) runs n times as many seeds and cut points
// of the long sequence, for longer runs by hand.
#include "writing.h"

#include <gmock/gmock.h>

#include <chrono>
#include <cstdlib>
#include <random>

namespace {

// Small blocks, so that files span several blocks and directories split, and
// few erase cycles, so that pairs are moved to other blocks often.
constexpr lfs_size_t BLOCK_SIZE = 512;
constexpr lfs_size_t BLOCK_COUNT = 160;
constexpr lfs_size_t CACHE_SIZE = 64;
constexpr int32_t BLOCK_CYCLES = 10;

constexpr uint8_t STAMP = 0x74;

struct State {
    Tree tree;
    std::map<std::string, std::vector<uint8_t>> stamps; // attribute STAMP of files
    bool operator==(const State &) const = default;
};

enum class Kind {
    create,
    write,
    append,
    overwrite,
    truncate,
    mkdir,
    rename,
    remove,
    setattr,
};

struct Op {
    Kind kind;
    std::string path, to;
    std::vector<uint8_t> data;
    lfs_off_t off = 0;

    // Runs the operation through the public interface: the first error.
    int run(lfs_t *lfs) const {
        switch (kind) {
        case Kind::mkdir:
            return lfs_mkdir(lfs, path.c_str());
        case Kind::rename:
            return lfs_rename(lfs, path.c_str(), to.c_str());
        case Kind::remove:
            return lfs_remove(lfs, path.c_str());
        case Kind::setattr:
            return lfs_setattr(lfs, path.c_str(), STAMP, data.data(),
                               static_cast<lfs_size_t>(data.size()));
        default:
            break;
        }
        static constexpr int flags[] = {LFS_O_WRONLY | LFS_O_CREAT | LFS_O_EXCL,
                                        LFS_O_WRONLY | LFS_O_TRUNC, LFS_O_WRONLY | LFS_O_APPEND,
                                        LFS_O_RDWR, LFS_O_RDWR};
        lfs_file_t file{};
        int err = lfs_file_open(lfs, &file, path.c_str(), flags[static_cast<int>(kind)]);
        if (err) {
            return err;
        }
        if (kind == Kind::overwrite) {
            lfs_soff_t res = lfs_file_seek(lfs, &file, static_cast<lfs_soff_t>(off), LFS_SEEK_SET);
            err = res < 0 ? res : 0;
        }
        if (!err && kind == Kind::truncate) {
            err = lfs_file_truncate(lfs, &file, off);
        } else if (!err && !data.empty()) {
            lfs_ssize_t res =
                lfs_file_write(lfs, &file, data.data(), static_cast<lfs_size_t>(data.size()));
            err = res < 0 ? res : 0;
        }
        int cerr = lfs_file_close(lfs, &file);
        return err ? err : cerr;
    }

    // The same change to the model.
    void apply(State *s) const {
        auto &tree = s->tree;
        switch (kind) {
        case Kind::create:
            tree[path] = TreeEntry{};
            break;
        case Kind::write:
            tree[path].data = data;
            break;
        case Kind::append:
            tree[path].data.insert(tree[path].data.end(), data.begin(), data.end());
            break;
        case Kind::overwrite: {
            auto &d = tree[path].data;
            d.resize(std::max<size_t>(d.size(), off + data.size()), 0);
            std::copy(data.begin(), data.end(), d.begin() + off);
            break;
        }
        case Kind::truncate:
            tree[path].data.resize(off, 0);
            break;
        case Kind::mkdir:
            tree[path] = TreeEntry{true, {}};
            break;
        case Kind::rename: {
            Tree moved;
            std::map<std::string, std::vector<uint8_t>> stamps;
            for (auto &[p, e] : tree) {
                bool under = p == path || p.rfind(path + "/", 0) == 0;
                if (p == to || (!under && p.rfind(to + "/", 0) == 0)) {
                    continue;
                }
                std::string np = under ? to + p.substr(path.size()) : p;
                moved[np] = e;
                if (s->stamps.count(p)) {
                    stamps[np] = s->stamps[p];
                }
            }
            tree = std::move(moved);
            s->stamps = std::move(stamps);
            break;
        }
        case Kind::remove:
            tree.erase(path);
            s->stamps.erase(path);
            break;
        case Kind::setattr:
            s->stamps[path] = data;
            break;
        }
    }
};

// Reads the whole state through the core; the first error, else 0.
int read_state(lfs_t *lfs, State *s) {
    int err = read_tree(lfs, "", &s->tree);
    if (err) {
        return err;
    }
    for (const auto &[path, entry] : s->tree) {
        if (entry.dir) {
            continue;
        }
        std::vector<uint8_t> stamp(4);
        lfs_ssize_t res = lfs_getattr(lfs, path.c_str(), STAMP, stamp.data(), 4);
        if (res >= 0) {
            s->stamps[path] = stamp;
        } else if (res != LFS_ERR_NOATTR) {
            return res;
        }
    }
    return 0;
}

// Picks operations that are valid in the current state.
struct Generator {
    std::mt19937 rng;
    unsigned names = 0;

    explicit Generator(unsigned seed) : rng(seed) {}

    unsigned pick(unsigned n) { return static_cast<unsigned>(rng() % n); }

    std::vector<uint8_t> bytes(size_t n) {
        std::vector<uint8_t> d(n);
        for (auto &b : d) {
            b = static_cast<uint8_t>(rng());
        }
        return d;
    }

    // Lengths from empty and inline through several blocks.
    size_t length() {
        switch (pick(3)) {
        case 0:
            return pick(60);
        case 1:
            return 60 + pick(700);
        default:
            return 1000 + pick(1600);
        }
    }

    // A new name under dir, of varying length.
    std::string name_in(const std::string &dir, char kind) {
        std::string name = std::string(1, kind) + std::to_string(names++) +
                           std::string(pick(24), static_cast<char>('a' + pick(26)));
        return dir.empty() ? name : dir + "/" + name;
    }

    Op next(const State &s) {
        std::vector<std::string> files, dirs = {""}, empty_dirs;
        for (const auto &[p, e] : s.tree) {
            if (!e.dir) {
                files.push_back(p);
                continue;
            }
            dirs.push_back(p);
            auto it = s.tree.upper_bound(p);
            if (it == s.tree.end() || it->first.rfind(p + "/", 0) != 0) {
                empty_dirs.push_back(p);
            }
        }
        auto any = [&](const std::vector<std::string> &v) { return v[pick(v.size())]; };

        while (true) {
            unsigned k = pick(100);
            Op op;
            if (k < 12 || files.empty()) {
                if (files.size() >= 14) {
                    continue;
                }
                op.kind = Kind::create;
                op.path = name_in(any(dirs), 'f');
            } else if (k < 24) {
                op.kind = Kind::write;
                op.path = any(files);
                op.data = bytes(length());
            } else if (k < 34) {
                op.kind = Kind::append;
                op.path = any(files);
                op.data = bytes(1 + pick(700));
            } else if (k < 44) {
                op.kind = Kind::overwrite;
                op.path = any(files);
                size_t size = s.tree.at(op.path).data.size();
                op.off = static_cast<lfs_off_t>(pick(static_cast<unsigned>(size) + 1));
                op.data = bytes(1 + pick(600));
            } else if (k < 52) {
                op.kind = Kind::truncate;
                op.path = any(files);
                size_t size = s.tree.at(op.path).data.size();
                op.off = static_cast<lfs_off_t>(pick(2) ? pick(static_cast<unsigned>(size) + 1)
                                                        : size + pick(1200));
            } else if (k < 60) {
                if (dirs.size() >= 8) {
                    continue;
                }
                op.kind = Kind::mkdir;
                op.path = name_in(pick(2) ? "" : any(dirs), 'd');
            } else if (k < 72) {
                // A file within its directory or into another one.
                op.kind = Kind::rename;
                op.path = any(files);
                std::string dir = op.path.substr(0, op.path.rfind('/') + 1);
                op.to = name_in(
                    pick(2) ? (dir.empty() ? "" : dir.substr(0, dir.size() - 1)) : any(dirs), 'f');
            } else if (k < 78) {
                // Over another file.
                if (files.size() < 2) {
                    continue;
                }
                op.kind = Kind::rename;
                op.path = any(files);
                op.to = any(files);
                if (op.to == op.path) {
                    continue;
                }
            } else if (k < 82) {
                // A directory, with what it holds, to a place outside itself.
                if (dirs.size() < 2) {
                    continue;
                }
                op.kind = Kind::rename;
                op.path = dirs[1 + pick(dirs.size() - 1)];
                std::string to = any(dirs);
                if (to == op.path || to.rfind(op.path + "/", 0) == 0) {
                    continue;
                }
                op.to = name_in(to, 'd');
            } else if (k < 92) {
                op.kind = Kind::remove;
                if (!empty_dirs.empty() && pick(3) == 0) {
                    op.path = any(empty_dirs);
                } else {
                    op.path = any(files);
                }
            } else {
                op.kind = Kind::setattr;
                op.path = any(files);
                op.data = bytes(4);
            }
            return op;
        }
    }
};

struct Scale {
    int factor = 1;
    Scale() {
        if (const char *s = getenv("LFS_POWERLOSS_SCALE")) {
            factor = std::max(1, atoi(s));
        }
    }
};

// Runs a sequence of operations from a freshly formatted device and cuts the
// power inside each one. `every` picks the cut points: every n-th program or
// erase of the whole sequence.
struct CutRun {
    unsigned cuts = 0;
    unsigned operations = 0;
    // The instances' name cache in bytes (0: none). With one, each
    // operation starts on a cache warmed by reading the whole state.
    lfs_size_t cache = 0;

    void configure(TestBd *bd) const {
        bd->cfg.block_cycles = BLOCK_CYCLES;
        bd->cfg.name_cache_size = cache;
    }

    void warm(lfs_t *lfs) const {
        State scratch;
        if (cache) {
            ASSERT_EQ(read_state(lfs, &scratch), 0);
        }
    }

    void sequence(unsigned seed, int length, unsigned every) {
        TestBd bd(BLOCK_SIZE, BLOCK_COUNT, 16, 16, CACHE_SIZE);
        configure(&bd);
        lfs_t lfs{};
        printed([&] { ASSERT_EQ(lfs_format(&lfs, &bd.cfg), 0); });

        Generator gen(seed);
        State state;
        unsigned seen = 0;
        for (int i = 0; i < length; i++) {
            Op op = gen.next(state);
            State after = state;
            op.apply(&after);
            const std::vector<uint8_t> before = bd.bytes;

            // The operation in full, on a fresh instance, logging its calls.
            std::vector<TestBd::Call> calls;
            printed([&] {
                ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
                warm(&lfs);
                bd.reset_counts();
                ASSERT_EQ(op.run(&lfs), 0) << "operation " << i;
                calls = bd.calls;
                lfs_unmount(&lfs);
            });
            if (testing::Test::HasFatalFailure()) {
                return;
            }
            operations++;

            for (size_t c = 0; c < calls.size(); c++) {
                if (calls[c].op != 'p' && calls[c].op != 'e') {
                    continue;
                }
                if (seen++ % every != 0) {
                    continue;
                }
                cut(before, op, c, calls[c], state, after);
                if (testing::Test::HasFatalFailure()) {
                    ADD_FAILURE() << "seed " << seed << " operation " << i << " cut at call " << c;
                    return;
                }
            }
            state = std::move(after);
        }
    }

    // Replays op from the bytes it started from with the power cut at call c,
    // then checks what a fresh instance finds.
    void cut(const std::vector<uint8_t> &before, const Op &op, size_t c, const TestBd::Call &call,
             const State &old, const State &now) {
        cuts++;
        TestBd bd(before, BLOCK_SIZE, 16, 16, CACHE_SIZE);
        configure(&bd);
        lfs_t lfs{};
        printed([&] {
            ASSERT_EQ(lfs_mount(&lfs, &bd.cfg), 0);
            warm(&lfs);
            bd.reset_counts();
            bd.power_cut_after = static_cast<long>(c);
            // Every other cut program leaves half of its bytes written.
            bd.cut_prefix = (cuts % 2) ? call.size / 2 : 0;
            op.run(&lfs);
            lfs_unmount(&lfs);
        });
        ASSERT_TRUE(bd.powered_off);

        TestBd fresh(bd.bytes, BLOCK_SIZE, 16, 16, CACHE_SIZE);
        configure(&fresh);
        std::string out;
        State found;
        int err = 0;
        out = printed([&] {
            err = lfs_mount(&lfs, &fresh.cfg);
            if (!err) {
                err = read_state(&lfs, &found);
            }
        });
        ASSERT_EQ(err, 0) << out;
        ASSERT_TRUE(found == old || found == now) << "neither before nor after";

        // The next writing operation repairs whatever was left half done.
        out = printed([&] {
            err = lfs_mkdir(&lfs, "zprobe");
            if (!err && (lfs_gstate_hasorphans(&lfs.gstate) || lfs_gstate_hasmove(&lfs.gstate))) {
                err = 1;
            }
        });
        ASSERT_EQ(err, 0) << out;
        // A forced search for orphans finds nothing left to fix.
        lfs_fs_preporphans(&lfs, +1);
        out = printed([&] { err = lfs_fs_deorphan(&lfs); });
        ASSERT_EQ(err, 0);
        ASSERT_THAT(out, testing::Not(testing::HasSubstr("Fixing")));
        State repaired;
        out = printed([&] { err = read_state(&lfs, &repaired); });
        ASSERT_EQ(err, 0) << out;
        repaired.tree.erase("zprobe");
        ASSERT_TRUE(repaired == found);
        lfs_unmount(&lfs);
    }
};

} // namespace

// Cuts power at every program and erase of 36-operation sequences with
// `count` seeds from `first`, stopping at the first failure.
void cut_short_sequences(CutRun &run, unsigned first, unsigned count) {
    auto start = std::chrono::steady_clock::now();
    for (unsigned seed = first; seed < first + count; seed++) {
        SCOPED_TRACE(seed);
        run.sequence(seed, 36, 1);
        if (::testing::Test::HasFailure()) {
            return;
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("power loss: %u cut points in %u operations, %.1f s\n", run.cuts, run.operations, secs);
}

TEST(power_loss, every_cut_of_short_sequences_leaves_before_or_after) {
    Scale scale;
    CutRun run;
    cut_short_sequences(run, 1, 20u * static_cast<unsigned>(scale.factor));
}

TEST(power_loss, an_even_spread_of_cuts_over_a_long_sequence) {
    Scale scale;
    CutRun run;
    auto start = std::chrono::steady_clock::now();
    // Every second program or erase; every one from a scale of 2 on.
    unsigned every = static_cast<unsigned>(std::max(1, 2 / scale.factor));
    run.sequence(1000, 2000 * scale.factor, every);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("power loss: %u cut points in %u operations, %.1f s\n", run.cuts, run.operations, secs);
}

TEST(power_loss, every_cut_with_the_name_cache_leaves_before_or_after) {
    Scale scale;
    CutRun run;
    run.cache = 1 << 16;
    cut_short_sequences(run, 101, 10u * static_cast<unsigned>(scale.factor));
}
