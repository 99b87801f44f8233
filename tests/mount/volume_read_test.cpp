// The read side of trelvik-mount's operations, driven in process on images
// written by the image builder: listing, stat, reads at any offset, statfs,
// user attributes as extended attributes, EROFS on a read-only volume, and
// EIO for the operation that meets damage while the volume stays usable.
#include "harness.h"
#include "mount/volume.h"
#include "volume_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/xattr.h>

using namespace imgbuild;
using harness::temp_dir;

namespace {

// The i / 251 term breaks the 256-byte period of i * 7, so the same offset in two blocks holds
// different bytes: byte 0 is 0, while byte 4096 is 0 + 16 = 16. A read served from the wrong block
// therefore shows up in a comparison.
std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; i++) {
        data[i] = uint8_t(i * 7 + i / 251);
    }
    return data;
}

// Low byte first, as the attributes store their times: le(1700000000, 4), which is 0x6553f100,
// gives 00 f1 53 65. n must not exceed 8, the width of the shifted value.
std::vector<uint8_t> le(uint64_t value, int n) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < n; i++) {
        bytes.push_back(uint8_t(value >> (8 * i)));
    }
    return bytes;
}

// A tree with every kind of entry: inline and skip-list files, times of 4
// and 8 bytes and of an unreadable length, and a directory over three pairs.
Node sample_tree() {
    // The tests below read attribute 0x74 back as the modification time; 0x63 is there as a second
    // attribute to list and plays no part in stat.
    Node small = make_text("small.txt", "hello\n");
    small.attrs = {{0x74, le(1700000000, 4)}, {0x63, le(1690000000, 4)}};
    Node wide = make_text("wide.txt", "wide time\n");
    wide.attrs = {{0x74, le(4000000000ull, 8)}};
    Node odd = make_text("odd.txt", "odd time\n");
    // Three bytes are neither of the two time lengths, so stat is expected to fall back to the
    // image file's own time.
    odd.attrs = {{0x74, {1, 2, 3}}};
    Node many = make_dir("many");
    // Five children at two per pair make pairs of 2, 2 and 1 entries, so listing or looking up "e"
    // has to follow the directory through two hard tails.
    many.split_after = 2;
    for (char c = 'a'; c <= 'e'; c++) {
        many.children.push_back(make_text(std::string(1, c), std::string(3, c)));
    }
    return make_dir("", {small, wide, odd, make_file("big.bin", counting(20000)),
                         make_file("empty", {}), many, make_dir("sub", {make_text("x", "x")})});
}

// Members are in dependency order: path needs tmp, and v, declared last, is destroyed first,
// before the temporary directory that holds its image. The constructor uses EXPECT because the
// ASSERT macros return from the function and do not compile in a constructor; after a failed mount
// the test body still runs.
struct mounted_image {
    temp_dir tmp;
    std::string path = tmp / "image.bin";
    Built built;
    volume v;

    explicit mounted_image(const Node &root, bool writable = false) {
        built = harness::build(root);
        harness::write_image(path, built.image);
        EXPECT_EQ(volume_open_image(&v, path.c_str(), writable), 0);
        EXPECT_EQ(volume_mount(&v, built.image.geo.block_size, 16, 16), 0);
    }
};

// Gathers the names in the order volume_readdir reports them, with "d:" for a directory and "f:"
// for anything else. The result code goes to *err, which the caller has to check, since an error
// can look like an empty directory.
std::vector<std::string> listing(volume *v, const char *path, int *err) {
    std::vector<std::string> names;
    *err = volume_readdir(v, path, 0, [&](const char *name, const struct stat &st, off_t) {
        names.push_back(std::string(S_ISDIR(st.st_mode) ? "d:" : "f:") + name);
        return true;
    });
    return names;
}

std::string read_at(volume *v, open_file *f, off_t off, size_t size, int *res) {
    std::string buf(size, '\0');
    *res = volume_read(v, f, buf.data(), size, off);
    // A negative result gives an empty string. Cast to size_t without the test, it would become a
    // huge length, and substr would return the whole zero-filled buffer.
    return buf.substr(0, *res > 0 ? size_t(*res) : 0);
}

TEST(VolumeRead, ListsEveryDirectoryInImageOrder) {
    mounted_image m(sample_tree());
    int err;
    EXPECT_EQ(listing(&m.v, "/", &err),
              (std::vector<std::string>{"d:.", "d:..", "f:big.bin", "f:empty", "d:many",
                                        "f:odd.txt", "f:small.txt", "d:sub", "f:wide.txt"}));
    EXPECT_EQ(err, 0);
    EXPECT_EQ(listing(&m.v, "/many", &err),
              (std::vector<std::string>{"d:.", "d:..", "f:a", "f:b", "f:c", "f:d", "f:e"}));
    EXPECT_EQ(err, 0);
    listing(&m.v, "/missing", &err);
    EXPECT_EQ(err, -ENOENT);
    listing(&m.v, "/small.txt", &err);
    EXPECT_EQ(err, -ENOTDIR);
}

TEST(VolumeRead, StatGivesTypeModeSizeAndRecordedTime) {
    mounted_image m(sample_tree());
    struct stat image_st;
    // Taken from the finished image file, as the expected time of every entry without a readable
    // time of its own.
    ASSERT_EQ(stat(m.path.c_str(), &image_st), 0);
    struct row {
        const char *path;
        int err;
        mode_t mode;
        off_t size;
        time_t mtime; // -1: the image file's
    };
    // Sizes follow from the contents, such as 6 for "hello\n" and 3 for "eee". The time 4000000000
    // lies above 2147483647, so a reader that squeezed it into 32 signed bits would fail here. The
    // last two rows keep a missing name (ENOENT) apart from a path that goes through a regular
    // file (ENOTDIR).
    const row rows[] = {
        {"/", 0, S_IFDIR | 0755, 0, -1},
        {"/sub", 0, S_IFDIR | 0755, 0, -1},
        {"/small.txt", 0, S_IFREG | 0644, 6, 1700000000},
        {"/wide.txt", 0, S_IFREG | 0644, 10, time_t(4000000000ll)},
        {"/odd.txt", 0, S_IFREG | 0644, 9, -1},
        {"/big.bin", 0, S_IFREG | 0644, 20000, -1},
        {"/empty", 0, S_IFREG | 0644, 0, -1},
        {"/many/e", 0, S_IFREG | 0644, 3, -1},
        {"/nothing", -ENOENT, 0, 0, 0},
        {"/small.txt/x", -ENOTDIR, 0, 0, 0},
    };
    for (const row &r : rows) {
        struct stat st;
        ASSERT_EQ(volume_getattr(&m.v, r.path, nullptr, &st), r.err) << r.path;
        // A failed lookup has no attributes to compare.
        if (r.err) {
            continue;
        }
        EXPECT_EQ(st.st_mode, r.mode) << r.path;
        EXPECT_EQ(st.st_size, r.size) << r.path;
        EXPECT_EQ(st.st_mtime, r.mtime < 0 ? image_st.st_mtime : r.mtime) << r.path;
        EXPECT_EQ(st.st_uid, getuid());
        EXPECT_EQ(st.st_blksize, 4096);
    }
}

TEST(VolumeRead, ReadsAnyOffsetAndSize) {
    mounted_image m(sample_tree());
    std::vector<uint8_t> big = counting(20000);
    auto slice = [&](size_t off, size_t n) {
        // The offset is clamped before the length, so big.size() - off cannot wrap. Offset 30000
        // becomes 20000 and leaves 0 bytes; offset 19997 with size 100 leaves 3.
        off = std::min(off, big.size());
        n = std::min(n, big.size() - off);
        return std::string(big.begin() + long(off), big.begin() + long(off + n));
    };
    open_file *f;
    ASSERT_EQ(volume_open(&m.v, "/big.bin", O_RDONLY, &f), 0);
    // In this order: forwards across block boundaries, then backwards.
    const std::pair<off_t, size_t> reads[] = {
        {0, 20000},  {0, 1},     {4090, 20},          {8180, 9000}, {19997, 100},
        {20000, 10}, {30000, 5}, {off_t(1) << 40, 5}, {100, 50000}, {5, 3},
    };
    // With 4096-byte blocks and their leading pointers, the blocks of big.bin end at file offsets
    // 4096, 8188, 12276 and 16368, and the fifth holds the rest. The read of 20 bytes at 4090 thus
    // crosses one boundary, and 9000 bytes at 8180 start in the second block and end in the fifth.
    for (auto [off, size] : reads) {
        int res;
        std::string got = read_at(&m.v, f, off, size, &res);
        // The cap keeps an offset of 2^40 within a 32-bit size_t. It changes no expected result,
        // because 2^30 is also far past the end of the file.
        EXPECT_EQ(got, slice(size_t(std::min<off_t>(off, 1 << 30)), size)) << off << "+" << size;
    }
    int res;
    EXPECT_EQ(read_at(&m.v, f, -1, 5, &res), "");
    EXPECT_EQ(res, -EINVAL);
    EXPECT_EQ(volume_release(&m.v, f), 0);

    ASSERT_EQ(volume_open(&m.v, "/small.txt", O_RDONLY, &f), 0);
    // An inline file this time: its data stands in the metadata pair. Skipping 2 of 6 bytes leaves
    // 4, however many are asked for.
    EXPECT_EQ(read_at(&m.v, f, 2, 100, &res), "llo\n");
    EXPECT_EQ(volume_release(&m.v, f), 0);
    // Both releases must have taken their handle out of the volume's list.
    EXPECT_TRUE(m.v.files.empty());

    EXPECT_EQ(volume_open(&m.v, "/sub", O_RDONLY, &f), -EISDIR);
    EXPECT_EQ(volume_open(&m.v, "/nothing", O_RDONLY, &f), -ENOENT);
}

// A read-only mount opens files without the driver (see op_open): reads
// name the file by its path and go through the handles the volume keeps.
// More files than it keeps, read in turn in pieces of every size, and one
// longer than a read-ahead window, read from both ends inwards.
TEST(VolumeRead, ReadsByPathThroughKeptHandles) {
    std::vector<Node> files;
    std::vector<std::vector<uint8_t>> contents;
    // Three files more than the volume keeps handles for, so a round over all of them cannot be
    // served from kept handles alone.
    for (size_t i = 0; i < READERS_KEPT + 3; i++) {
        contents.push_back(counting(3 * 4096 + i * 611));
        // Shifting every byte by the file's index makes the files differ at equal offsets, so a
        // read through another file's handle is caught.
        for (uint8_t &b : contents.back()) {
            b = uint8_t(b + i);
        }
        files.push_back(make_file("f" + std::to_string(i), contents.back()));
    }
    std::vector<uint8_t> long_file = counting(DEVICE_AHEAD * 3 + 5000);
    files.push_back(make_file("long", long_file));
    files.push_back(make_dir("sub"));
    image_file image(make_dir("", files), 256);
    volume v;
    mount(&v, image.path, false);

    // The next offset to read in each file. One piece is taken from every file before any file
    // gets its second, which mixes the handles while each file still advances in sequence.
    std::vector<size_t> done(contents.size(), 0);
    for (size_t piece : {1000, 4096, 7000, 20000}) {
        for (size_t i = 0; i < contents.size(); i++) {
            std::string path = "/f" + std::to_string(i);
            std::string buf(piece, '\0');
            int n = volume_read_path(&v, path.c_str(), buf.data(), piece, off_t(done[i]));
            // The expected count is the piece or what is left of the file. File 0 has 12288 bytes
            // and stands at 1000 + 4096 + 7000 = 12096 before the last round, so asking for 20000
            // must return 192.
            size_t want =
                std::min(piece, contents[i].size() - std::min(done[i], contents[i].size()));
            ASSERT_EQ(n, int(want)) << path << " at " << done[i];
            EXPECT_EQ(buf.substr(0, want), std::string(contents[i].begin() + long(done[i]),
                                                       contents[i].begin() + long(done[i] + want)))
                << path << " at " << done[i];
            done[i] += want;
            EXPECT_LE(v.readers.size(), READERS_KEPT);
        }
    }
    size_t size = long_file.size();
    size_t front = 0, back = size;
    // The unread middle lies between front and back. Each turn takes up to 9000 bytes from one
    // side and recomputes n, so the reads never overlap: with 12000 bytes left, the front takes
    // 9000 and the back the last 3000.
    while (front < back) {
        for (bool from_front : {true, false}) {
            size_t n = std::min<size_t>(9000, back - front);
            size_t at = from_front ? front : back - n;
            std::string buf(n, '\0');
            ASSERT_EQ(volume_read_path(&v, "/long", buf.data(), n, off_t(at)), int(n)) << at;
            ASSERT_EQ(buf,
                      std::string(long_file.begin() + long(at), long_file.begin() + long(at + n)))
                << at;
            (from_front ? front : back) = from_front ? front + n : back - n;
            // The front read may have closed the gap; without this the back turn would ask for
            // zero bytes.
            if (front >= back) {
                break;
            }
        }
    }
    char c;
    EXPECT_EQ(volume_read_path(&v, "/nothing", &c, 1, 0), -ENOENT);
    EXPECT_EQ(volume_read_path(&v, "/sub", &c, 1, 0), -EISDIR);
    // Reads by path give the caller nothing to release, so unmounting has to drop the kept
    // handles.
    volume_unmount(&v);
    EXPECT_TRUE(v.readers.empty());
}

TEST(VolumeRead, StatfsGivesGeometryAndBlocksInUse) {
    mounted_image m(sample_tree());
    // Every metadata pair and every skip-list block, as the builder laid
    // them out.
    fsblkcnt_t used = 2 * m.built.layout.pairs.size();
    // Only skip-list files own blocks; inline data is already counted with its pair. Here big.bin
    // adds five, as the first four blocks hold just 16368 of its 20000 bytes.
    for (const FileLoc &f : m.built.layout.files) {
        used += f.ctz.blocks.size();
    }
    struct statvfs st;
    ASSERT_EQ(volume_statfs(&m.v, &st), 0);
    EXPECT_EQ(st.f_bsize, 4096u);
    EXPECT_EQ(st.f_frsize, 4096u);
    EXPECT_EQ(st.f_blocks, 32u);
    EXPECT_EQ(st.f_bfree, 32u - used);
    EXPECT_EQ(st.f_bavail, st.f_bfree);
    EXPECT_EQ(st.f_namemax, 255u);
}

TEST(VolumeRead, UserAttributesAreExtendedAttributes) {
    mounted_image m(sample_tree());
    char buf[64];
    int n = volume_listxattr(&m.v, "/small.txt", buf, sizeof buf);
    // The length is given explicitly because the names are separated by zero bytes, which would
    // end a plain C string after the first. Each name takes 9 characters and its terminator, hence
    // 20 in total.
    EXPECT_EQ(std::string(buf, size_t(std::max(n, 0))), std::string("user.0x63\0user.0x74\0", 20));
    // Size 0 asks for the length needed without copying; one byte less than that length must fail
    // rather than return a cut list.
    EXPECT_EQ(volume_listxattr(&m.v, "/small.txt", nullptr, 0), 20);
    EXPECT_EQ(volume_listxattr(&m.v, "/small.txt", buf, 19), -ERANGE);
    EXPECT_EQ(volume_listxattr(&m.v, "/empty", buf, sizeof buf), 0);

    struct row {
        const char *name;
        size_t size;
        int result;
        std::vector<uint8_t> value;
    };
    // The name must match exactly: "user.0X74" or "user.0x744" must not reach attribute 0x74,
    // which the file does have. Unknown names under "user." give ENODATA, other namespaces
    // EOPNOTSUPP. A buffer of 3 is one byte short of the 4-byte value.
    const row rows[] = {
        {"user.0x74", sizeof buf, 4, le(1700000000, 4)},
        {"user.0x74", 0, 4, {}},
        {"user.0x74", 3, -ERANGE, {}},
        {"user.0x01", sizeof buf, -ENODATA, {}},
        {"user.0x7", sizeof buf, -ENODATA, {}},
        {"user.0x744", sizeof buf, -ENODATA, {}},
        {"user.0X74", sizeof buf, -ENODATA, {}},
        {"user.0x7A", sizeof buf, -ENODATA, {}},
        {"user.other", sizeof buf, -ENODATA, {}},
        {"security.selinux", sizeof buf, -EOPNOTSUPP, {}},
        {"system.posix_acl_access", sizeof buf, -EOPNOTSUPP, {}},
    };
    for (const row &r : rows) {
        int res = volume_getxattr(&m.v, "/small.txt", r.name, buf, r.size);
        EXPECT_EQ(res, r.result) << r.name << " " << r.size;
        // The size query also returns 4 but delivers no value, so buf is compared only when it had
        // room.
        if (res > 0 && r.size > 0) {
            EXPECT_EQ(std::vector<uint8_t>(buf, buf + res), r.value) << r.name;
        }
    }
    EXPECT_EQ(volume_getxattr(&m.v, "/nothing", "user.0x74", buf, sizeof buf), -ENOENT);
}

TEST(VolumeRead, ReadOnlyVolumeRefusesEveryChangeAndLeavesTheImage) {
    mounted_image m(sample_tree());
    std::string before = harness::read_file(m.path);
    open_file *f;
    const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    // This handle serves the write, flush and release below, so the refused create and open calls,
    // which are also given &f, must leave f as it is.
    ASSERT_EQ(volume_open(&m.v, "/small.txt", O_RDONLY, &f), 0);
    const std::pair<const char *, int> results[] = {
        {"create", volume_create(&m.v, "/new", O_WRONLY | O_CREAT, &f)},
        {"open for writing", volume_open(&m.v, "/small.txt", O_WRONLY, &f)},
        {"open for both", volume_open(&m.v, "/small.txt", O_RDWR, &f)},
        {"open truncating", volume_open(&m.v, "/small.txt", O_RDONLY | O_TRUNC, &f)},
        {"write", volume_write(&m.v, f, "x", 1, 0)},
        {"truncate", volume_truncate(&m.v, "/small.txt", nullptr, 1)},
        {"mkdir", volume_mkdir(&m.v, "/newdir")},
        {"unlink", volume_unlink(&m.v, "/small.txt")},
        {"rmdir", volume_rmdir(&m.v, "/sub")},
        {"rename", volume_rename(&m.v, "/small.txt", "/other", 0)},
        {"utimens", volume_utimens(&m.v, "/small.txt", times)},
        {"setxattr", volume_setxattr(&m.v, "/small.txt", "user.0x74", "abcd", 4, 0)},
        {"removexattr", volume_removexattr(&m.v, "/small.txt", "user.0x74")},
    };
    // The braced list has already run every call, in the order written. /sub is not empty, so its
    // EROFS also shows that the read-only check comes before the one for contents.
    for (auto [what, res] : results) {
        EXPECT_EQ(res, -EROFS) << what;
    }
    EXPECT_EQ(volume_flush(&m.v, f), 0);
    EXPECT_EQ(volume_release(&m.v, f), 0);
    // Unmounting comes before the comparison so that anything written on the way out would be
    // noticed too.
    volume_unmount(&m.v);
    EXPECT_EQ(harness::read_file(m.path), before);
}

TEST(VolumeRead, DamageFailsTheOperationThatMeetsItWithEio) {
    Node root = sample_tree();
    Built built = harness::build(root);
    // The pointers of the last block of big.bin's skip list, and the pair
    // that the root's entry of /sub names, lie outside the device.
    const FileLoc *big = layout_file(built.layout, "/big.bin");
    ASSERT_NE(big, nullptr);
    std::span<uint8_t> head = image_block(built.image, big->ctz.head);
    // The head is block 4 of the list and starts with ctz(4) + 1 = 3 pointers, exactly these 12
    // bytes. Each becomes 0xeeeeeeee, far beyond the image's 32 blocks, while the file bytes after
    // them stay intact.
    std::fill(head.begin(), head.begin() + 12, 0xee);
    harness::patch_entry(&built, "/sub", TYPE_DIRSTRUCT, harness::le32_pair(1000, 1001));
    temp_dir tmp;
    std::string path = tmp / "image.bin";
    harness::write_image(path, built.image);
    volume v;
    ASSERT_EQ(volume_open_image(&v, path.c_str(), false), 0);
    // Mounting must succeed in spite of both damaged places; only the operations that follow them
    // may fail.
    ASSERT_EQ(volume_mount(&v, 4096, 16, 16), 0);

    open_file *f;
    ASSERT_EQ(volume_open(&v, "/big.bin", O_RDONLY, &f), 0);
    char buf[64];
    // Offset 100 lies in block 0 of the list, which can be reached from the head only through the
    // overwritten pointers.
    EXPECT_EQ(volume_read(&v, f, buf, sizeof buf, 100), -EIO);
    EXPECT_EQ(volume_release(&v, f), 0);
    int err;
    listing(&v, "/sub", &err);
    EXPECT_EQ(err, -EIO);
    struct stat st;
    EXPECT_EQ(volume_getattr(&v, "/sub/x", nullptr, &st), -EIO);
    // Everything else still reads.
    EXPECT_EQ(listing(&v, "/", &err).size(), 9u);
    EXPECT_EQ(err, 0);
    ASSERT_EQ(volume_open(&v, "/small.txt", O_RDONLY, &f), 0);
    EXPECT_EQ(volume_read(&v, f, buf, sizeof buf, 0), 6);
    EXPECT_EQ(volume_release(&v, f), 0);
}

// A version 2.1 image (appended commits, each closed by a CRC-class entry
// that is not its checksum, a file over several blocks) is mounted only
// read-only and only when accepted; the image file never changes.
TEST(VolumeRead, Version21MountedReadOnlyWhenAccepted) {
    BuildOptions opt;
    opt.version = VERSION_2_1;
    opt.crc_entries = true;
    opt.style = Style::appended;
    Built built = harness::build(
        make_dir("", {make_text("a.txt", "hello\n"), make_file("big.bin", counting(9000))}), opt);
    temp_dir tmp;
    std::string path = tmp / "image.bin";
    harness::write_image(path, built.image);
    const std::string bytes = harness::read_file(path);
    struct row {
        bool writable, accept;
        int err;
    };
    // Acceptance helps only a read-only mount; asking for write access is refused either way.
    for (const row &r : {row{false, false, -EINVAL}, row{true, false, -EINVAL},
                         row{true, true, -EINVAL}, row{false, true, 0}}) {
        SCOPED_TRACE(testing::Message() << "writable " << r.writable << ", accept " << r.accept);
        volume v;
        // Opening succeeds in all four cases, as the refusal comes from volume_mount, which reads
        // the version.
        ASSERT_EQ(volume_open_image(&v, path.c_str(), r.writable), 0);
        ASSERT_EQ(volume_mount(&v, 4096, 16, 16, r.accept), r.err);
        if (r.err) {
            continue;
        }
        int err;
        EXPECT_EQ(listing(&v, "/", &err),
                  (std::vector<std::string>{"d:.", "d:..", "f:a.txt", "f:big.bin"}));
        EXPECT_EQ(err, 0);
        open_file *f;
        ASSERT_EQ(volume_open(&v, "/big.bin", O_RDONLY, &f), 0);
        int res;
        std::vector<uint8_t> big = counting(9000);
        // The range runs from block 0 across the boundaries at 4096 and 8188 to the end of the
        // file in the third block.
        EXPECT_EQ(read_at(&v, f, 4000, 5000, &res), std::string(big.begin() + 4000, big.end()));
        EXPECT_EQ(volume_release(&v, f), 0);
    }
    EXPECT_EQ(harness::read_file(path), bytes);
}

} // namespace
