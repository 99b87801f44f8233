// trelvik-mount of a whole-flash dump: a filesystem inside random bytes,
// found by a scan or given with --offset, mounted as trelvik extracts the
// bare image, and written read-write without touching a byte of the dump
// outside the filesystem. Dumps that cannot be mounted are refused with a
// line saying why. Tests that mount say that they were skipped where FUSE is
// missing or mounting is not permitted.
#include "fuse_driver.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <random>
#include <sys/stat.h>
#include <sys/statvfs.h>

using namespace imgbuild;
using harness::read_tree;
using harness::temp_dir;

namespace {

// 4 MiB, or 0x400000 bytes: 1024 blocks of 4096 bytes, against the 96 the filesystem takes.
constexpr size_t DUMP_SIZE = 4 << 20;
// Block aligned (656 * 4096) and equal to 2624K, so the tests can give the same place in either
// spelling. The filesystem ends at 0x290000 + 0x60000 = 0x2f0000, leaving random bytes on both
// sides of it.
constexpr size_t OFFSET = 0x290000;
constexpr uint32_t BLOCKS = 96;
constexpr size_t FS_SIZE = BLOCKS * 4096;

// The bare filesystem image the dumps hold.
std::string bare_image() {
    std::vector<uint8_t> big(10000);
    for (size_t i = 0; i < big.size(); i++) {
        // i * 7 alone repeats every 256 bytes, which would make whole blocks alike. The i / 251
        // term shifts the pattern from block to block, so blocks read in the wrong order show up
        // as a difference.
        big[i] = static_cast<uint8_t>(i * 7 + i / 251);
    }
    BuildOptions opt;
    opt.geo = {4096, BLOCKS, 16};
    Image img = harness::build(make_dir("", {make_text("hello.txt", "hello\n"),
                                             make_dir("docs", {make_file("big.bin", big)}),
                                             make_dir("empty")}),
                               opt)
                    .image;
    return harness::as_text(img.bytes);
}

// A dump of `size` random bytes holding `bare` at each of `offsets` (cut
// off by the end of the dump where it reaches past it).
std::string dump_with(const std::string &bare, const std::vector<size_t> &offsets,
                      size_t size = DUMP_SIZE) {
    // The fixed seed makes equal arguments give equal dumps, so a test can build a dump again to
    // compare with instead of keeping a copy.
    std::mt19937 gen(20);
    std::string dump(size, '\0');
    for (char &c : dump) {
        c = static_cast<char>(gen());
    }
    for (size_t at : offsets) {
        // Both counts are limited to what is left of the dump, so its length never changes. At
        // 0x3c0000 in a 4 MiB dump, 0x40000 bytes are replaced by the first 0x40000 of the image's
        // 0x60000. An offset must not exceed `size`, or the subtraction wraps around.
        dump.replace(at, std::min(bare.size(), size - at), bare, 0, size - at);
    }
    return dump;
}

// What trelvik extracts from the bare image at `image`.
harness::tree extracted(const temp_dir &tmp, const std::string &image, const std::string &dir) {
    harness::run_result r = harness::run_trelvik(
        {"-i", image, "-x", dir, "-b", "4096", "-r", "16", "-p", "16"}, tmp.path);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(r.status, 0) << r.err;
    return read_tree(tmp / dir);
}

TEST(MountDump, FoundByAScanOrAtTheOffsetGiven) {
    temp_dir tmp;
    const std::string bare = bare_image();
    harness::write_file(tmp / "bare.img", bare);
    const harness::tree want = extracted(tmp, "bare.img", "want");
    // hello.txt, docs, docs/big.bin and empty. Without this check, an extraction that yielded
    // nothing could be matched by a mount that shows nothing.
    ASSERT_EQ(want.size(), 4u);
    const std::string dump = dump_with(bare, {OFFSET});
    harness::write_file(tmp / "dump.bin", dump);
    const std::string mnt = tmp / "mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);

    // Printed when the offset is given but the block size is not. With -b as well, nothing had to
    // be found and the driver stays silent.
    const std::string found_at_offset =
        "trelvik-mount: block size 4096 found in the superblock (96 blocks)\n";
    struct mount_case {
        std::vector<std::string> args;
        std::string err;
    };
    const mount_case cases[] = {
        {{}, "trelvik-mount: filesystem found at offset 0x290000: block size 4096, 96 blocks\n"},
        {{"--offset", "0x290000"}, found_at_offset},
        {{"--offset", "2624K", "-b", "4096"}, ""},
    };
    for (const mount_case &c : cases) {
        // The scan case has no arguments, so args[1] may be read only after the check for empty.
        SCOPED_TRACE(c.args.empty() ? "scan" : c.args[1]);
        fuse_driver::driver d;
        START_OR_SKIP(d, c.args, tmp / "dump.bin", mnt);
        EXPECT_EQ(d.err(), c.err);
        EXPECT_EQ(read_tree(mnt), want);
        // The filesystem's own blocks, not the dump's.
        struct statvfs vfs;
        ASSERT_EQ(statvfs(mnt.c_str(), &vfs), 0);
        // Counting the dump's blocks would give 1024 here instead of 96.
        EXPECT_EQ(vfs.f_blocks, BLOCKS);
        // Stopped before the next case, which mounts on the same directory.
        EXPECT_EQ(d.stop(), 0) << d.err();
    }
    // Compared inside EXPECT_TRUE so that a failure does not print 4 MiB of binary data.
    EXPECT_TRUE(harness::read_file(tmp / "dump.bin") == dump);
}

TEST(MountDump, ReadWriteAtTheOffsetChangesOnlyTheFilesystem) {
    temp_dir tmp;
    const std::string bare = bare_image();
    harness::write_file(tmp / "bare.img", bare);
    // Taken before the mount, then edited below to mirror the changes made through it.
    harness::tree want = extracted(tmp, "bare.img", "old");
    const std::string dump = dump_with(bare, {OFFSET});
    harness::write_file(tmp / "dump.bin", dump);
    const std::string mnt = tmp / "mnt";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);

    {
        fuse_driver::driver d;
        START_OR_SKIP(d, std::vector<std::string>({"-o", "rw", "--offset", "0x290000"}),
                      tmp / "dump.bin", mnt);
        harness::write_file(mnt + "/new.txt", "written through the mount\n");
        ASSERT_EQ(mkdir((mnt + "/newdir").c_str(), 0755), 0);
        // Shorter than the 10000 bytes it replaces, so the old tail must disappear too.
        harness::write_file(mnt + "/docs/big.bin", std::string(9000, 'z'));
        EXPECT_EQ(d.stop(), 0) << d.err();
    }
    want["new.txt"] = "file:written through the mount\n";
    want["newdir"] = "dir";
    want["docs/big.bin"] = "file:" + std::string(9000, 'z');

    const std::string after = harness::read_file(tmp / "dump.bin");
    // Fatal, because compare() below throws if its start lies past the end of a shortened file.
    ASSERT_EQ(after.size(), DUMP_SIZE);
    EXPECT_TRUE(after.compare(0, OFFSET, dump, 0, OFFSET) == 0);
    EXPECT_TRUE(after.compare(OFFSET + FS_SIZE, std::string::npos, dump, OFFSET + FS_SIZE) == 0);
    // The filesystem's own range must differ, or the two checks above would also pass if no write
    // had reached the dump.
    EXPECT_FALSE(after.compare(OFFSET, FS_SIZE, dump, OFFSET, FS_SIZE) == 0);
    // Cut out and extracted as a bare image, the changed filesystem must stand on its own, with
    // nothing in it depending on its place in the dump.
    harness::write_file(tmp / "cut.img", after.substr(OFFSET, FS_SIZE));
    EXPECT_EQ(extracted(tmp, "cut.img", "new"), want);
}

TEST(MountDump, DumpsThatMountNothing) {
    temp_dir tmp;
    const std::string bare = bare_image();
    // The first copy ends at 0x160000, well before the second starts, so both are whole and the
    // scan has no single choice.
    harness::write_file(tmp / "two.bin", dump_with(bare, {0x100000, OFFSET}));
    harness::write_file(tmp / "none.bin", dump_with(bare, {}));
    // The last 64 of its 96 blocks.
    harness::write_file(tmp / "short.bin", dump_with(bare, {0x3c0000}));
    harness::write_file(tmp / "dump.bin", dump_with(bare, {OFFSET}));
    ASSERT_EQ(mkdir((tmp / "mnt").c_str(), 0755), 0);
    struct row {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // A malformed offset is a usage error with status 1; the other refusals exit with 255. 4M is
    // exactly the dump's size, so the first offset past the last byte is already refused. 3M and
    // 0x300000 are the same place, beyond the filesystem's end at 0x2f0000: without -b no block
    // size fits there, and with -b the block count stays unknown.
    const row rows[] = {
        {{"--offset", "0x29000g", "dump.bin", "mnt"},
         1,
         "trelvik-mount: --offset must be a size in bytes, such as 0x290000 or 2624K (see "
         "trelvik-mount --help)\n"},
        {{"--offset", "4M", "dump.bin", "mnt"},
         255,
         "trelvik-mount: dump.bin: offset 4194304 is past the end of the file (4194304 bytes)\n"},
        {{"two.bin", "mnt"},
         255,
         "trelvik-mount: 2 filesystems found in the file: choose one with --offset\n"
         "trelvik-mount:   --offset 0x100000: block size 4096, 96 blocks\n"
         "trelvik-mount:   --offset 0x290000: block size 4096, 96 blocks\n"},
        {{"none.bin", "mnt"},
         255,
         "trelvik-mount: no filesystem in the file, neither in blocks 0 and 1 nor at any offset: "
         "give its offset with --offset and its block size with -b\n"},
        {{"-o", "rw", "short.bin", "mnt"},
         255,
         "trelvik-mount: filesystem found at offset 0x3c0000: block size 4096, 96 blocks\n"
         "trelvik-mount: the superblock records 96 blocks of 4096 bytes, but the image holds "
         "only 64\n"},
        {{"--offset", "0x3c0000", "short.bin", "mnt"},
         255,
         "trelvik-mount: the superblock records block size 4096 and 96 blocks, but the image "
         "holds only 64 blocks of that size\n"},
        {{"--offset", "3M", "dump.bin", "mnt"},
         255,
         "trelvik-mount: no superblock in blocks 0 and 1 for any block size from 128 to "
         "1048576: give the block size with -b\n"},
        {{"-b", "4096", "--offset", "0x300000", "-o", "rw", "dump.bin", "mnt"},
         255,
         "trelvik-mount: dump.bin: no superblock at offset 3145728 for block size 4096: its "
         "block count is unknown\n"},
    };
    for (const row &r : rows) {
        std::string shown;
        for (const std::string &a : r.args) {
            shown += a + " ";
        }
        // Run in the temporary directory, so the bare file names in the rows resolve and appear
        // unchanged in the expected messages.
        harness::run_result res = harness::run_program(TRELVIK_MOUNT_PATH, r.args, tmp.path);
        EXPECT_EQ(res.status, r.status) << shown;
        EXPECT_EQ(res.out, "") << shown;
        EXPECT_EQ(res.err, r.err) << shown;
    }
    // These two files were also named with -o rw, and a refused read-write mount must not have
    // written to them.
    EXPECT_TRUE(harness::read_file(tmp / "short.bin") == dump_with(bare, {0x3c0000}));
    EXPECT_TRUE(harness::read_file(tmp / "dump.bin") == dump_with(bare, {OFFSET}));
}

} // namespace
