// When trelvik-mount syncs the image file: under sync=commit at every commit
// of the core, two per small file written (its creation, then its data with
// its time); under sync=fsync only when asked (device_flush), once for
// everything written since the last sync; under both, the image file holds
// every commit once it ends. Driven in process.
#include "harness.h"
#include "mount/volume.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>

using namespace imgbuild;
using harness::temp_dir;

namespace {

TEST(VolumeSync, SmallFilesCostTwoSyncsUnderCommitAndNoneUntilAskedUnderFsync) {
    struct row {
        sync_policy policy;
        uint64_t per_file; // syncs for each file written and closed
    };
    const row rows[] = {{sync_policy::commit, 2}, {sync_policy::fsync, 0}};
    for (const row &r : rows) {
        bool commit = r.policy == sync_policy::commit;
        SCOPED_TRACE(commit ? "sync=commit" : "sync=fsync");
        temp_dir tmp;
        std::string image = tmp / "image.bin";
        BuildOptions opt;
        opt.geo.block_count = 128;
        harness::write_image(image, harness::build(make_dir(""), opt).image);
        time_t start = time(nullptr);
        {
            volume v;
            ASSERT_EQ(volume_open_image(&v, image.c_str(), true), 0);
            v.dev.sync = r.policy;
            ASSERT_EQ(volume_mount(&v, 4096, 16, 16), 0);
            // Inline files and files of their own blocks, closed as cp
            // closes them: flush, then release.
            for (size_t size : {1u, 200u, 1500u, 5000u, 9000u}) {
                std::string name = "/f" + std::to_string(size);
                uint64_t before = v.dev.syncs;
                open_file *f;
                ASSERT_EQ(volume_create(&v, name.c_str(), O_WRONLY | O_CREAT, &f), 0);
                std::string data(size, char('a' + size % 26));
                EXPECT_EQ(volume_write(&v, f, data.data(), size, 0), int(size));
                EXPECT_EQ(volume_flush(&v, f), 0);
                EXPECT_EQ(volume_release(&v, f), 0);
                EXPECT_EQ(v.dev.syncs - before, r.per_file) << name;
            }
            // Asked: one sync for all that was written, none when nothing
            // was.
            uint64_t before = v.dev.syncs;
            EXPECT_EQ(device_flush(&v.dev), 0);
            EXPECT_EQ(v.dev.syncs - before, commit ? 0u : 1u);
            EXPECT_EQ(device_flush(&v.dev), 0);
            EXPECT_EQ(v.dev.syncs - before, commit ? 0u : 1u);
        }
        // Every file is whole, with the time of its writing.
        volume v;
        ASSERT_EQ(volume_open_image(&v, image.c_str(), false), 0);
        ASSERT_EQ(volume_mount(&v, 4096, 16, 16), 0);
        for (size_t size : {1u, 200u, 1500u, 5000u, 9000u}) {
            std::string name = "/f" + std::to_string(size);
            struct stat st;
            ASSERT_EQ(volume_getattr(&v, name.c_str(), nullptr, &st), 0) << name;
            EXPECT_EQ(st.st_size, off_t(size)) << name;
            EXPECT_GE(st.st_mtime, start) << name;
            char value[8];
            EXPECT_EQ(volume_getxattr(&v, name.c_str(), "user.0x74", value, sizeof value), 4);
        }
    }
}

// The driver joins consecutive programs into one write, and holds them back
// no further than the end of the commit: after each file is closed, a copy
// of the image file as it stands mounts with every file closed so far whole,
// under either policy.
TEST(VolumeSync, TheImageFileHoldsEveryCommitWhenItEnds) {
    for (sync_policy policy : {sync_policy::commit, sync_policy::fsync}) {
        SCOPED_TRACE(policy == sync_policy::commit ? "sync=commit" : "sync=fsync");
        temp_dir tmp;
        std::string image = tmp / "image.bin";
        std::string copy = tmp / "copy.bin";
        BuildOptions opt;
        opt.geo.block_count = 128;
        harness::write_image(image, harness::build(make_dir(""), opt).image);
        volume v;
        ASSERT_EQ(volume_open_image(&v, image.c_str(), true), 0);
        v.dev.sync = policy;
        ASSERT_EQ(volume_mount(&v, 4096, 16, 16), 0);
        std::map<std::string, std::string> written;
        for (size_t size : {1u, 1500u, 5000u, 20000u, 70000u}) {
            std::string name = "/f" + std::to_string(size);
            open_file *f;
            ASSERT_EQ(volume_create(&v, name.c_str(), O_WRONLY | O_CREAT, &f), 0);
            std::string data(size, '\0');
            for (size_t i = 0; i < size; i++) {
                data[i] = char('a' + (i * 7 + size) % 26);
            }
            EXPECT_EQ(volume_write(&v, f, data.data(), size, 0), int(size));
            EXPECT_EQ(volume_release(&v, f), 0);
            written[name] = data;

            harness::write_file(copy, harness::read_file(image));
            volume c;
            ASSERT_EQ(volume_open_image(&c, copy.c_str(), false), 0);
            ASSERT_EQ(volume_mount(&c, 4096, 16, 16), 0) << "after " << name;
            for (const auto &[path, bytes] : written) {
                open_file *r;
                ASSERT_EQ(volume_open(&c, path.c_str(), O_RDONLY, &r), 0) << path;
                std::string back(bytes.size() + 1, '\0');
                EXPECT_EQ(volume_read(&c, r, back.data(), back.size(), 0), int(bytes.size()))
                    << path;
                back.resize(bytes.size());
                EXPECT_EQ(back, bytes) << path << " after " << name;
                EXPECT_EQ(volume_release(&c, r), 0);
            }
        }
    }
}

} // namespace
