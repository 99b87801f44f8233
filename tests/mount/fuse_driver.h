// Runs trelvik-mount in the foreground for end-to-end tests through the
// kernel, and always unmounts: at stop, at the end of the scope, and from a
// watchdog that ends the driver when a test runs past its time, so that a
// hung mount fails the test instead of hanging the run.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace fuse_driver {

// Why FUSE cannot be used here (no /dev/fuse, or it cannot be opened), or
// empty when it can.
std::string unavailable();

// Whether the error output of a driver that failed to mount says that
// mounting is not permitted here (as opposed to a fault of the driver).
bool not_permitted(const std::string &err);

class driver {
  public:
    driver() = default;
    driver(const driver &) = delete;
    driver &operator=(const driver &) = delete;
    ~driver();

    // Has the next start run the driver in `cwd` rather than in the test's
    // own directory: relative image and mountpoint names are taken from
    // there.
    void run_in(const std::string &cwd);

    // Starts `trelvik-mount -f <args> <image> <mountpoint>` and waits until
    // the mountpoint is mounted. Returns true; false when the driver ended
    // first or did not mount within 10 seconds (`err()` then tells why).
    bool start(const std::vector<std::string> &args, const std::string &image,
               const std::string &mountpoint, int watchdog_seconds = 120);

    // Unmounts with fusermount3 -u and returns the driver's exit status
    // (-1 when it had to be killed).
    int stop();

    // Ends the driver with SIGINT, as Ctrl-C does, and returns its exit
    // status; the driver unmounts by itself.
    int interrupt();

    // Kills the driver with SIGKILL and detaches the dead mount.
    void kill_now();

    // What the driver wrote on standard output and standard error so far.
    std::string out() const;
    std::string err() const;

    // The driver's process id while it runs, else -1.
    pid_t pid() const { return pid_; }

  private:
    int wait_exit(int seconds);
    void end_watchdog();

    pid_t pid_ = -1;
    std::string cwd_;
    std::string mountpoint_; // as seen from the test's directory
    std::string out_path_, err_path_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread watchdog_;
};

// Runs `script` with /bin/sh -c in `cwd`, with a timeout; returns the shell's
// exit status (-1 on a signal or timeout) and its error output in *err.
int shell(const std::string &script, const std::string &cwd, std::string *err = nullptr,
          int timeout_seconds = 60);

} // namespace fuse_driver

// Starts the driver `d` in a test, or skips the test, saying why, when FUSE
// cannot be used here or mounting is not permitted.
#define START_OR_SKIP(d, args, image, mountpoint)                                                  \
    do {                                                                                           \
        std::string why_ = fuse_driver::unavailable();                                             \
        if (!why_.empty()) {                                                                       \
            GTEST_SKIP() << "FUSE test skipped: " << why_;                                         \
        }                                                                                          \
        if (!(d).start((args), (image), (mountpoint))) {                                           \
            if (fuse_driver::not_permitted((d).err())) {                                           \
                GTEST_SKIP() << "FUSE test skipped: mounting is not permitted here: "              \
                             << (d).err();                                                         \
            }                                                                                      \
            FAIL() << "trelvik-mount did not mount: " << (d).err();                                \
        }                                                                                          \
    } while (0)
