// The lock on the image file: any number of read-only mounts, or one
// read-write mount alone. In process on the volume's device, and end to end
// through the kernel: a second trelvik-mount is refused before mounting, with
// a line naming the holder's process, also when the first runs as a daemon;
// once the first was killed with SIGKILL the image mounts again. Kernel tests
// say that they were skipped where FUSE is missing or mounting is not
// permitted.
#include "fuse_driver.h"
#include "harness.h"
#include "mount/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using harness::temp_dir;

namespace {

const std::vector<std::string> rw = {"-b", "4096", "-o", "rw"};
const std::vector<std::string> ro = {"-b", "4096"};

// A small image at tmp/image.bin, with mountpoints m1 and m2 beside it.
void make_image(const temp_dir &tmp) {
    imgbuild::Node root = imgbuild::make_dir("", {imgbuild::make_text("a.txt", "alpha\n")});
    harness::write_image(tmp / "image.bin", harness::build(root).image);
    ASSERT_EQ(mkdir((tmp / "m1").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tmp / "m2").c_str(), 0755), 0);
}

// Runs trelvik-mount on image.bin at `mountpoint`, in tmp, without -f.
harness::run_result run_mount(const temp_dir &tmp, std::vector<std::string> args,
                              const std::string &mountpoint) {
    args.push_back("image.bin");
    args.push_back(mountpoint);
    return harness::run_program(TRELVIK_MOUNT_PATH, args, tmp.path);
}

std::string refused_by_writer(pid_t pid) {
    return "trelvik-mount: image.bin: already mounted read-write by another trelvik-mount (pid " +
           std::to_string(pid) + ")\n";
}

TEST(MountLock, OneWriterOrManyReaders) {
    temp_dir tmp;
    make_image(tmp);
    const std::string image = tmp / "image.bin";
    struct lock_case {
        bool first_writes;
        bool second_writes;
        int result;
        bool writer; // the holder reported
    };
    const lock_case cases[] = {
        {false, false, 0, false},
        {false, true, -EAGAIN, false},
        {true, false, -EAGAIN, true},
        {true, true, -EAGAIN, true},
    };
    for (const lock_case &c : cases) {
        SCOPED_TRACE(std::string(c.first_writes ? "rw" : "ro") + " then " +
                     (c.second_writes ? "rw" : "ro"));
        auto first = std::make_unique<image_device>();
        ASSERT_EQ(device_open(image.c_str(), c.first_writes, first.get()), 0);
        lock_holder holder;
        ASSERT_EQ(device_lock(first.get(), &holder), 0);
        image_device second;
        ASSERT_EQ(device_open(image.c_str(), c.second_writes, &second), 0);
        EXPECT_EQ(device_lock(&second, &holder), c.result);
        EXPECT_EQ(holder.writer, c.writer);
        // The holder is this process, which is never named.
        EXPECT_EQ(holder.program, "");
        EXPECT_TRUE(holder.pids.empty());
        // Closing the first image lets go of its lock.
        first.reset();
        EXPECT_EQ(device_lock(&second, &holder), 0);
    }
}

TEST(MountLock, SecondMountRefusedUntilTheFirstIsKilled) {
    temp_dir tmp;
    make_image(tmp);
    fuse_driver::driver first;
    first.run_in(tmp.path);
    START_OR_SKIP(first, rw, "image.bin", "m1");
    // Refused before anything is mounted, whatever the mode asked for.
    for (const auto &args : {rw, ro, std::vector<std::string>{}}) {
        SCOPED_TRACE(args.size());
        harness::expect_outcome(run_mount(tmp, args, "m2"),
                                {255, "", refused_by_writer(first.pid())});
    }
    first.kill_now();
    fuse_driver::driver second;
    second.run_in(tmp.path);
    START_OR_SKIP(second, rw, "image.bin", "m2");
    EXPECT_EQ(harness::read_file(tmp / "m2/a.txt"), "alpha\n");
    EXPECT_EQ(second.stop(), 0) << second.err();
}

TEST(MountLock, ReadOnlyMountsShareTheImageAWriterWaits) {
    temp_dir tmp;
    make_image(tmp);
    fuse_driver::driver one, two;
    one.run_in(tmp.path);
    two.run_in(tmp.path);
    START_OR_SKIP(one, ro, "image.bin", "m1");
    START_OR_SKIP(two, ro, "image.bin", "m2");
    pid_t low = std::min(one.pid(), two.pid());
    pid_t high = std::max(one.pid(), two.pid());
    harness::expect_outcome(run_mount(tmp, rw, "m1"),
                            {255, "",
                             "trelvik-mount: image.bin: already mounted read-only by another "
                             "trelvik-mount (pids " +
                                 std::to_string(low) + ", " + std::to_string(high) +
                                 "): a read-write mount needs the image alone\n"});
    EXPECT_EQ(one.stop(), 0) << one.err();
    EXPECT_EQ(two.stop(), 0) << two.err();
    fuse_driver::driver writer;
    writer.run_in(tmp.path);
    START_OR_SKIP(writer, rw, "image.bin", "m1");
    EXPECT_EQ(writer.stop(), 0) << writer.err();
}

// Whether process `pid` has ended (gone, or a zombie whose files are closed).
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    size_t close = line.rfind(')');
    return close != std::string::npos && line.substr(close + 2, 1) == "Z";
}

// The lock belongs to the open image, which the daemon FUSE forks keeps:
// the daemon holds it until it is killed.
TEST(MountLock, DaemonHoldsTheLockUntilKilled) {
    std::string why = fuse_driver::unavailable();
    if (!why.empty()) {
        GTEST_SKIP() << "FUSE test skipped: " << why;
    }
    temp_dir tmp;
    make_image(tmp);
    harness::run_result daemon = run_mount(tmp, rw, "m1");
    if (daemon.status != 0 && fuse_driver::not_permitted(daemon.err)) {
        GTEST_SKIP() << "FUSE test skipped: mounting is not permitted here: " << daemon.err;
    }
    ASSERT_EQ(daemon.status, 0) << daemon.err;
    // Detaches whatever is left mounted, however the test ends.
    struct detach {
        const temp_dir &tmp;
        ~detach() {
            fuse_driver::shell("for m in m1 m2; do fusermount3 -u -z $m 2>/dev/null; done; true",
                               tmp.path);
        }
    } detach_at_end{tmp};

    harness::run_result refused = run_mount(tmp, rw, "m2");
    // The line names the holder's pid: digits between these two.
    const std::string head =
        "trelvik-mount: image.bin: already mounted read-write by another trelvik-mount (pid ";
    const std::string tail = ")\n";
    const std::string &err = refused.err;
    std::string digits =
        err.size() > head.size() + tail.size() && err.starts_with(head) && err.ends_with(tail)
            ? err.substr(head.size(), err.size() - head.size() - tail.size())
            : "";
    ASSERT_TRUE(!digits.empty() && std::all_of(digits.begin(), digits.end(), ::isdigit)) << err;
    EXPECT_EQ(refused.status, 255);
    pid_t pid = std::stoi(digits);
    ASSERT_EQ(harness::read_file("/proc/" + std::to_string(pid) + "/comm"), "trelvik-mount\n");

    ASSERT_EQ(kill(pid, SIGKILL), 0);
    for (int i = 0; i < 500 && !ended(pid); i++) {
        usleep(10000);
    }
    ASSERT_TRUE(ended(pid));
    EXPECT_EQ(fuse_driver::shell("fusermount3 -u -z m1", tmp.path), 0);
    fuse_driver::driver after;
    after.run_in(tmp.path);
    START_OR_SKIP(after, rw, "image.bin", "m2");
    EXPECT_EQ(after.stop(), 0) << after.err();
}

} // namespace
