// The name cache (lfs_config.name_cache_size): two devices run the same
// operations, one instance with the cache and one without; every result,
// every listing, the allocator's seed and every byte of the devices must
// stay equal. Directories grow over many pairs (splits), pairs move (few
// erase cycles, blocks that do not take programs), names are removed and
// renamed (logs with deletions), names that begin with one another meet,
// and the instances are mounted again on the way.
#include "mounted.h"
#include "writing.h"

#include <random>

namespace {

constexpr lfs_size_t BLOCK_SIZE = 512;
constexpr lfs_size_t BLOCK_COUNT = 400;

struct Twin {
    Fresh off;
    Fresh on;

    explicit Twin(lfs_size_t cache)
        : off(BLOCK_COUNT, BLOCK_SIZE, 10, 16, 64), on(BLOCK_COUNT, BLOCK_SIZE, 10, 16, 64, cache) {
    }

    // Runs op on both instances: the results, what the core printed, the
    // seed and the device bytes must agree.
    template <typename Op> int both(const char *what, Op op) {
        int a = 0;
        int b = 0;
        std::string pa = printed([&] { a = op(&off.lfs); });
        std::string pb = printed([&] { b = op(&on.lfs); });
        EXPECT_EQ(a, b) << what;
        EXPECT_EQ(pa, pb) << what;
        EXPECT_EQ(off.lfs.seed, on.lfs.seed) << what;
        EXPECT_TRUE(off.bd->bytes == on.bd->bytes) << what;
        return a;
    }
};

int write_file(lfs_t *lfs, const std::string &path, size_t size) {
    lfs_file_t file{};
    int err = lfs_file_open(lfs, &file, path.c_str(), LFS_O_WRONLY | LFS_O_CREAT | LFS_O_EXCL);
    if (err) {
        return err;
    }
    std::vector<uint8_t> data(size, static_cast<uint8_t>(size));
    lfs_ssize_t n = lfs_file_write(lfs, &file, data.data(), static_cast<lfs_size_t>(size));
    int cerr = lfs_file_close(lfs, &file);
    return n < 0 ? static_cast<int>(n) : cerr;
}

// What a lookup of path gives: its result and the entry's type and size.
std::string stat_of(lfs_t *lfs, const std::string &path) {
    struct lfs_info info {};
    int err = lfs_stat(lfs, path.c_str(), &info);
    return std::to_string(err) + " " + std::to_string(info.type) + " " +
           std::to_string(err ? 0 : info.size) + " " + info.name;
}

// Names from a small alphabet and of many lengths, so that names that begin
// with one another ("ab", "abb") are common.
std::string random_name(std::mt19937 &rng) {
    std::string name;
    size_t len = 1 + rng() % 9;
    for (size_t i = 0; i < len; i++) {
        name += "abz"[rng() % 3];
    }
    return name;
}

void workload(lfs_size_t cache, unsigned seed, int steps) {
    Twin t(cache);
    // Two blocks that erase but take no program: the pairs that meet them
    // are moved elsewhere.
    for (lfs_block_t bad : {40u, 97u}) {
        t.off.bd->bad_blocks.insert(bad);
        t.on.bd->bad_blocks.insert(bad);
    }
    std::mt19937 rng(seed);
    ASSERT_EQ(t.both("mkdir", [](lfs_t *l) { return lfs_mkdir(l, "big"); }), 0);
    ASSERT_EQ(t.both("mkdir", [](lfs_t *l) { return lfs_mkdir(l, "other"); }), 0);
    for (int step = 0; step < steps && !testing::Test::HasFailure(); step++) {
        std::string name = "big/" + random_name(rng);
        std::string other = "other/" + random_name(rng);
        unsigned k = rng() % 100;
        SCOPED_TRACE(step);
        if (k < 45) {
            size_t size = rng() % 8 == 0 ? 600 + rng() % 900 : rng() % 40;
            t.both("create", [&](lfs_t *l) { return write_file(l, name, size); });
        } else if (k < 52) {
            t.both("mkdir", [&](lfs_t *l) { return lfs_mkdir(l, name.c_str()); });
        } else if (k < 64) {
            t.both("remove", [&](lfs_t *l) { return lfs_remove(l, name.c_str()); });
        } else if (k < 72) {
            std::string to = "big/" + random_name(rng);
            t.both("rename", [&](lfs_t *l) { return lfs_rename(l, name.c_str(), to.c_str()); });
        } else if (k < 78) {
            t.both("rename out",
                   [&](lfs_t *l) { return lfs_rename(l, name.c_str(), other.c_str()); });
        } else if (k < 82) {
            t.both("rename in",
                   [&](lfs_t *l) { return lfs_rename(l, other.c_str(), name.c_str()); });
        } else if (k < 98) {
            EXPECT_EQ(stat_of(&t.off.lfs, name), stat_of(&t.on.lfs, name));
        } else {
            t.off.remount();
            t.on.remount();
        }
    }
    Tree a;
    Tree b;
    EXPECT_EQ(read_tree(&t.off.lfs, "", &a), 0);
    EXPECT_EQ(read_tree(&t.on.lfs, "", &b), 0);
    EXPECT_TRUE(a == b);
    // Enough happened for the test to mean something: the big directory
    // spans many pairs.
    EXPECT_GT(a.size(), 60u);
    EXPECT_GT(pair_list(&t.on.lfs).size(), 12u);
}

} // namespace

TEST(name_cache, results_and_bytes_written_are_those_without_it) {
    // A cache with room for every pair, and one so small that pairs are let
    // go all the time.
    for (lfs_size_t cache : {lfs_size_t{1} << 20, lfs_size_t{1500}}) {
        for (unsigned seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message() << "cache " << cache << " seed " << seed);
            workload(cache, seed, 700);
        }
    }
}

TEST(name_cache, a_cache_too_small_for_any_pair_changes_nothing) {
    workload(64, 4, 300);
}

TEST(name_cache, sorted_creates_in_one_directory_match_without_it) {
    // The packer's pattern: names in byte order, each looked up before it
    // is created, in a directory of many pairs.
    Twin t(1 << 20);
    for (int i = 0; i < 400 && !testing::Test::HasFailure(); i++) {
        char name[16];
        snprintf(name, sizeof name, "f%05d", i);
        t.both("create", [&](lfs_t *l) { return write_file(l, name, 20); });
    }
    for (int i = 0; i < 400; i += 37) {
        char name[16];
        snprintf(name, sizeof name, "f%05d", i);
        EXPECT_EQ(stat_of(&t.on.lfs, name), stat_of(&t.off.lfs, name));
        EXPECT_EQ(stat_of(&t.on.lfs, std::string(name) + "x"), "-2 0 0 ");
    }
}
