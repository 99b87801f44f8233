// Space on a read-write mount, end to end through the kernel: df counts the
// blocks in use as trelvik --info counts them in the unmounted image, right
// after mounting, after writes, on an image filled until "No space left on
// device" and after removals; on the full image every request for a block
// fails with ENOSPC, each once. Skipped, saying so, where FUSE is missing or
// mounting is not permitted.
#include "fuse_driver.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>

using harness::temp_dir;

namespace {

constexpr uint32_t BLOCKS = 4096;

// Blocks in use that trelvik --info --json counts in the image.
uint64_t info_blocks_used(const temp_dir &tmp) {
    harness::run_result r = harness::run_trelvik({"-i", "image.bin", "--info", "--json"}, tmp.path);
    EXPECT_EQ(r.status, 0) << r.err;
    jsoncheck::json doc = harness::json_document(r.out);
    const jsoncheck::json *used = doc.get("blocks_used");
    return used ? uint64_t(used->num) : UINT64_MAX;
}

TEST(MountSpace, DfCountsTheBlocksTrelvikInfoCounts) {
    temp_dir tmp;
    imgbuild::BuildOptions opt;
    opt.geo.block_count = BLOCKS;
    imgbuild::Node root = imgbuild::make_dir(
        "",
        {imgbuild::make_text("a.txt", "alpha\n"),
         imgbuild::make_dir("d", {imgbuild::make_file("d.bin", std::vector<uint8_t>(9000, 7))})});
    harness::write_image(tmp / "image.bin", harness::build(root, opt).image);
    ASSERT_EQ(mkdir((tmp / "mnt").c_str(), 0755), 0);

    struct stage {
        const char *name;
        const char *script; // run in tmp with the image mounted
        std::string out;    // its standard output
    };
    const stage stages[] = {
        {"right after mounting", "", ""},
        {"after writes",
         "set -e\n"
         "mkdir -p mnt/new/deeper\n"
         "head -c 300000 /dev/zero > mnt/new/big\n"
         "echo small > mnt/new/deeper/small\n"
         "head -c 20000 /dev/zero >> mnt/d/d.bin\n"
         "truncate -s 5000 mnt/new/big\n"
         "rm mnt/a.txt\n",
         ""},
        // Large files, then smaller ones, until not even one block is left.
        // The last file of each size is cut short by ENOSPC; what it could
        // not hold goes back to being free. Then no request finds a block.
        {"filled",
         "i=0; while head -c 1048576 /dev/zero > mnt/fill$i 2>/dev/null; do i=$((i+1)); done\n"
         "i=0; while head -c 16384 /dev/zero > mnt/part$i 2>/dev/null; do i=$((i+1)); done\n"
         "i=0; while head -c 1000 /dev/zero > mnt/last$i 2>/dev/null; do i=$((i+1)); done\n"
         "mkdir mnt/more 2>&1 | grep -c 'No space left on device'\n"
         "n=0; for i in $(seq 200); do\n"
         "  head -c 1000 /dev/zero > mnt/try$i 2>/dev/null || n=$((n+1))\n"
         "done; echo $n\n"
         "df -B 4096 --output=avail mnt | tail -n 1 | tr -d ' '\n",
         "1\n200\n0\n"},
        {"after removals", "rm -r mnt/fill1 mnt/part* mnt/new\n", ""},
    };
    for (const stage &s : stages) {
        SCOPED_TRACE(s.name);
        struct statvfs st = {};
        {
            fuse_driver::driver d;
            d.run_in(tmp.path);
            START_OR_SKIP(d, std::vector<std::string>({"-b", "4096", "-o", "rw"}), "image.bin",
                          "mnt");
            // Counted before the changes too: the count is not kept past them.
            ASSERT_EQ(statvfs((tmp / "mnt").c_str(), &st), 0);
            harness::run_limits limits;
            limits.timeout_seconds = 120;
            harness::run_result r =
                harness::run_program("/bin/sh", {"-c", s.script}, tmp.path, limits);
            EXPECT_EQ(r.out, s.out) << r.err;
            ASSERT_EQ(statvfs((tmp / "mnt").c_str(), &st), 0);
            EXPECT_EQ(d.stop(), 0) << d.err();
        }
        EXPECT_EQ(st.f_blocks, BLOCKS);
        EXPECT_EQ(st.f_blocks - st.f_bfree, info_blocks_used(tmp));
    }
}

} // namespace
