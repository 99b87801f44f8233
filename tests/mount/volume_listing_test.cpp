// What a listing gives with each name, and the extended-attribute lists:
// the attributes of every listed entry are those volume_getattr gives (an
// open writer's size included), and an entry's attribute list, read from its
// tags whether its directory was listed or not, holds exactly the types a
// lookup of each finds, after attributes were set and removed and entries
// before it in the same pair were removed and made. Driven in process.
#include "harness.h"
#include "mount/volume.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <map>
#include <set>
#include <sys/xattr.h>

using namespace imgbuild;
using harness::temp_dir;

namespace {

// The attribute names of `path` found by asking for each of the 256 types.
std::string names_by_lookup(volume *v, const std::string &path) {
    std::string names;
    for (unsigned type = 0; type <= 0xff; type++) {
        char name[16];
        snprintf(name, sizeof name, "user.0x%02x", type);
        char value[1024];
        if (volume_getxattr(v, path.c_str(), name, value, sizeof value) >= 0) {
            names.append(name, strlen(name) + 1);
        }
    }
    return names;
}

std::string names_listed(volume *v, const std::string &path) {
    char buf[4096];
    int n = volume_listxattr(v, path.c_str(), buf, sizeof buf);
    EXPECT_GE(n, 0) << path;
    return std::string(buf, size_t(std::max(n, 0)));
}

// Lists `dir` of `v` from position `off`, `chunk` names a call, through
// the open directory `d` (each call through a handle of its own when null),
// calling `between` once when `first` names are listed, if ever.
std::vector<std::string> list_in_parts(volume *v, const char *dir, size_t chunk, open_dir *d,
                                       size_t first = SIZE_MAX,
                                       const std::function<void()> &between = {}, off_t off = 0) {
    std::vector<std::string> names;
    bool changed = false;
    for (size_t calls = 0; calls < 10000; calls++) {
        size_t before = names.size();
        EXPECT_EQ(volume_readdir(
                      v, dir, off,
                      [&](const char *name, const struct stat &, off_t next) {
                          if (names.size() - before == chunk ||
                              (!changed && names.size() == first)) {
                              return false;
                          }
                          names.push_back(name);
                          off = next;
                          return true;
                      },
                      d),
                  0);
        if (!changed && names.size() == first) {
            between();
            changed = true;
        } else if (names.size() == before) {
            break;
        }
    }
    return names;
}

// The same through an open directory of its own, two names a call.
std::vector<std::string> list_in_parts(volume *v, const char *dir, size_t first,
                                       const std::function<void()> &between, off_t off = 0) {
    open_dir *d = volume_opendir(v);
    std::vector<std::string> names = list_in_parts(v, dir, 2, d, first, between, off);
    volume_releasedir(v, d);
    return names;
}

// Lists `dir` and checks every entry against volume_getattr and its
// attribute list against the lookups, from the listing's cache and again
// after another directory was listed.
void check_listing(volume *v, const std::string &dir) {
    std::vector<std::pair<std::string, struct stat>> entries;
    ASSERT_EQ(volume_readdir(v, dir.c_str(), 0,
                             [&](const char *name, const struct stat &st, off_t) {
                                 entries.emplace_back(name, st);
                                 return true;
                             }),
              0);
    // Listed a few entries at a time, each call going on from the position
    // the last entry given said: the same names.
    std::vector<std::string> whole;
    for (const auto &e : entries) {
        whole.push_back(e.first);
    }
    // Also through an open directory, whose handle goes on from one call to
    // the next.
    for (bool opened : {false, true}) {
        for (size_t chunk : {1u, 2u, 5u}) {
            open_dir *d = opened ? volume_opendir(v) : nullptr;
            EXPECT_EQ(list_in_parts(v, dir.c_str(), chunk, d), whole)
                << "listed " << chunk << " at a time, opened " << opened;
            if (d) {
                volume_releasedir(v, d);
            }
        }
    }
    std::string prefix = dir == "/" ? "/" : dir + "/";
    std::vector<std::string> paths;
    for (const auto &[name, listed] : entries) {
        std::string path = name == "." || name == ".." ? dir : prefix + name;
        SCOPED_TRACE(path + " listed as " + name);
        struct stat st;
        ASSERT_EQ(volume_getattr(v, path.c_str(), nullptr, &st), 0);
        EXPECT_EQ(listed.st_mode, st.st_mode);
        EXPECT_EQ(listed.st_size, st.st_size);
        EXPECT_EQ(listed.st_blocks, st.st_blocks);
        EXPECT_EQ(listed.st_mtime, st.st_mtime);
        EXPECT_EQ(listed.st_nlink, st.st_nlink);
        EXPECT_EQ(listed.st_uid, st.st_uid);
        EXPECT_EQ(listed.st_blksize, st.st_blksize);
        paths.push_back(path);
    }
    for (const std::string &path : paths) {
        EXPECT_EQ(names_listed(v, path), names_by_lookup(v, path)) << path;
    }
    ASSERT_EQ(
        volume_readdir(v, "/", 0, [](const char *, const struct stat &, off_t) { return true; }),
        0);
    for (const std::string &path : paths) {
        EXPECT_EQ(names_listed(v, path), names_by_lookup(v, path)) << path << " not listed";
    }
}

TEST(VolumeListing, AttributesAndAttributeListsAsLookupsGiveThem) {
    Node tagged = make_text("tagged", "t\n");
    tagged.attrs = {{0x74, {1, 0, 0, 0}}, {0x00, {9}}, {0xff, {7}}, {0x63, {1, 2}}};
    Node many = make_dir("many");
    many.split_after = 3; // a directory over several pairs
    for (char c = 'a'; c <= 'h'; c++) {
        Node n = make_text(std::string(1, c), std::string(size_t(c - 'a') * 900, c));
        n.attrs = {{uint8_t(c), {uint8_t(c)}}, {0x74, {2, 0, 0, 0, 0, 0, 0, 0}}};
        many.children.push_back(n);
    }
    Node root = make_dir("", {tagged, many, make_dir("empty"), make_file("plain", {})});
    temp_dir tmp;
    std::string image = tmp / "image.bin";
    BuildOptions opt;
    opt.geo.block_count = 128;
    harness::write_image(image, harness::build(root, opt).image);
    // Entries with no time of their own show the image file's: an old one,
    // so that a time not yet stored differs from it.
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, image.c_str(), old_times, 0), 0);

    volume v;
    ASSERT_EQ(volume_open_image(&v, image.c_str(), true), 0);
    ASSERT_EQ(volume_mount(&v, 4096, 16, 16), 0);
    for (const char *dir : {"/", "/many", "/empty"}) {
        SCOPED_TRACE(std::string("as built: ") + dir);
        check_listing(&v, dir);
    }

    // Attributes set and removed, entries removed before others of the
    // same pair and made again, a file renamed into the directory, and a
    // file being written.
    EXPECT_EQ(volume_setxattr(&v, "/many/c", "user.0x01", "x", 1, 0), 0);
    EXPECT_EQ(volume_removexattr(&v, "/many/c", "user.0x63"), 0);
    EXPECT_EQ(volume_removexattr(&v, "/many/d", "user.0x64"), 0);
    EXPECT_EQ(volume_unlink(&v, "/many/a"), 0);
    EXPECT_EQ(volume_unlink(&v, "/many/e"), 0);
    EXPECT_EQ(volume_rename(&v, "/tagged", "/many/b2", 0), 0);
    open_file *f;
    ASSERT_EQ(volume_create(&v, "/many/a", O_WRONLY | O_CREAT, &f), 0);
    EXPECT_EQ(volume_setxattr(&v, "/many/a", "user.0x42", "y", 1, 0), 0);
    std::string data(6000, 'w');
    EXPECT_EQ(volume_write(&v, f, data.data(), data.size(), 0), 6000);
    EXPECT_EQ(volume_setxattr(&v, "/", "user.0x10", "r", 1, 0), 0);
    EXPECT_EQ(volume_setxattr(&v, "/empty", "user.0x20", "z", 1, 0), 0);
    for (const char *dir : {"/", "/many", "/empty"}) {
        SCOPED_TRACE(std::string("changed, a file open: ") + dir);
        check_listing(&v, dir);
    }
    // A change after a listing is seen by the next attribute list.
    ASSERT_EQ(volume_readdir(&v, "/many", 0,
                             [](const char *, const struct stat &, off_t) { return true; }),
              0);
    EXPECT_EQ(volume_setxattr(&v, "/many/b", "user.0x05", "v", 1, 0), 0);
    EXPECT_EQ(names_listed(&v, "/many/b"), names_by_lookup(&v, "/many/b"));
    EXPECT_NE(names_listed(&v, "/many/b").find("user.0x05"), std::string::npos);
    EXPECT_EQ(volume_release(&v, f), 0);
    check_listing(&v, "/many");
}

// A listing read in parts while the directory changes between two parts:
// each entry that was there all along is listed exactly once, a removed one
// at most before its removal, an added one at most once. Entries removed
// before the listing's position, at it and after it, and added, in a
// directory over several pairs.
TEST(VolumeListing, PartsOfAListingChangedBetweenThemListEveryOtherEntryOnce) {
    Node many = make_dir("many");
    many.split_after = 3;
    std::vector<std::string> whole = {".", ".."};
    for (char c = 'a'; c <= 'h'; c++) {
        many.children.push_back(make_text(std::string(1, c), std::string(1, c)));
        whole.push_back(std::string(1, c));
    }
    Node root = make_dir("", {many});
    temp_dir tmp;
    std::string image = tmp / "image.bin";
    BuildOptions opt;
    opt.geo.block_count = 128;
    Image bytes = harness::build(root, opt).image;

    struct change {
        const char *what;
        std::vector<std::string> removed; // by name, counted from `first`
        std::vector<std::string> added;
    };
    const change changes[] = {
        {"nothing", {}, {}},
        {"the first entry removed", {"a"}, {}},
        {"the next entry removed", {"+0"}, {}},
        {"the entry after the next removed", {"+1"}, {}},
        {"the last entry removed", {"h"}, {}},
        {"an entry added", {}, {"new"}},
        {"two removed, three added", {"a", "+1"}, {"x", "y", "z"}},
    };
    for (size_t first = 3; first <= 8; first++) {
        for (const change &c : changes) {
            SCOPED_TRACE(std::string(c.what) + " after " + std::to_string(first) + " names");
            harness::write_image(image, bytes);
            volume v;
            ASSERT_EQ(volume_open_image(&v, image.c_str(), true), 0);
            ASSERT_EQ(volume_mount(&v, 4096, 16, 16), 0);
            std::set<std::string> gone;
            std::vector<std::string> names = list_in_parts(&v, "/many", first, [&] {
                for (std::string name : c.removed) {
                    if (name[0] == '+') {
                        name = whole[first + size_t(name[1] - '0')];
                    }
                    gone.insert(name);
                    EXPECT_EQ(volume_unlink(&v, ("/many/" + name).c_str()), 0) << name;
                }
                for (const std::string &name : c.added) {
                    open_file *f;
                    ASSERT_EQ(volume_create(&v, ("/many/" + name).c_str(), O_WRONLY | O_CREAT, &f),
                              0);
                    EXPECT_EQ(volume_release(&v, f), 0);
                }
            });
            std::map<std::string, int> count;
            for (size_t i = 0; i < names.size(); i++) {
                count[names[i]]++;
                // Nothing removed is listed after its removal.
                if (i >= first) {
                    EXPECT_FALSE(gone.contains(names[i])) << names[i];
                }
            }
            for (const std::string &name : whole) {
                if (gone.contains(name)) {
                    EXPECT_LE(count[name], 1) << name;
                } else {
                    EXPECT_EQ(count[name], 1) << name;
                }
            }
            for (const std::string &name : c.added) {
                EXPECT_LE(count[name], 1) << name;
            }
        }
    }
}

// A directory replaced by another of the same name between two parts: the
// listing goes on in the new one, from the position reached, with none of
// the old names; a position other than the one reached lists from there.
TEST(VolumeListing, PartsOfAListingFollowTheDirectoryNowAtThePath) {
    Node old_dir = make_dir("d", {make_text("a", "a"), make_text("b", "b"), make_text("c", "c")});
    temp_dir tmp;
    std::string image = tmp / "image.bin";
    BuildOptions opt;
    opt.geo.block_count = 128;
    harness::write_image(image, harness::build(make_dir("", {old_dir}), opt).image);
    volume v;
    ASSERT_EQ(volume_open_image(&v, image.c_str(), true), 0);
    ASSERT_EQ(volume_mount(&v, 4096, 16, 16), 0);
    std::vector<std::string> names = list_in_parts(&v, "/d", 3, [&] {
        ASSERT_EQ(volume_rename(&v, "/d", "/old", 0), 0);
        ASSERT_EQ(volume_mkdir(&v, "/d"), 0);
        for (const char *name : {"/d/p", "/d/q", "/d/r", "/d/s"}) {
            open_file *f;
            ASSERT_EQ(volume_create(&v, name, O_WRONLY | O_CREAT, &f), 0);
            EXPECT_EQ(volume_release(&v, f), 0);
        }
    });
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "q", "r", "s"}));

    // An open directory asked for another position than the one its last
    // part ended at lists from there, ahead or back.
    open_dir *d = volume_opendir(&v);
    auto part = [&](off_t off, size_t n) {
        std::vector<std::string> got;
        EXPECT_EQ(volume_readdir(
                      &v, "/d", off,
                      [&](const char *name, const struct stat &, off_t) {
                          if (got.size() == n) {
                              return false;
                          }
                          got.push_back(name);
                          return true;
                      },
                      d),
                  0);
        return got;
    };
    using names_t = std::vector<std::string>;
    EXPECT_EQ(part(0, 2), (names_t{".", ".."}));
    EXPECT_EQ(part(4, 9), (names_t{"r", "s"}));
    EXPECT_EQ(part(1, 2), (names_t{"..", "p"}));
    EXPECT_EQ(part(3, 9), (names_t{"q", "r", "s"}));
    EXPECT_EQ(part(9, 9), names_t{});
    volume_releasedir(&v, d);
}

} // namespace
