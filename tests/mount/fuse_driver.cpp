// Foreground trelvik-mount processes for end-to-end tests.
#include "fuse_driver.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fuse_driver {

namespace {

// The first `name` on the search path, or `name` itself.
std::string find_program(const std::string &name) {
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // The `<=` and the `end + 1` step handle the last entry, which has no colon after it: for
    // "/usr/bin:/bin" (13 characters) start goes 0, 9, then 14, which ends the loop.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    // A result without a slash means not found; unavailable() relies on this.
    return name;
}

// A mounted filesystem has its own device number, so the directory differs from its parent. A
// failing stat counts as not mounted.
bool is_mounted(const std::string &mountpoint) {
    struct stat here, parent;
    return stat(mountpoint.c_str(), &here) == 0 &&
           stat((mountpoint + "/..").c_str(), &parent) == 0 && here.st_dev != parent.st_dev;
}

// The outcome is dropped, so callers may try this when nothing is mounted. A lazy unmount detaches
// even a busy mount, where the plain one fails.
void unmount(const std::string &mountpoint, bool lazy) {
    harness::run_limits limits;
    limits.timeout_seconds = 20;
    harness::run_program(find_program("fusermount3"), {lazy ? "-uz" : "-u", mountpoint}, "/",
                         limits);
}

} // namespace

std::string unavailable() {
    int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return std::string("/dev/fuse cannot be opened: ") + strerror(errno);
    }
    close(fd);
    if (find_program("fusermount3").find('/') == std::string::npos) {
        return "fusermount3 is not installed";
    }
    return "";
}

// Requiring "fuse" as well as a reason keeps an unrelated "Permission denied" from turning a
// failure into a skip.
bool not_permitted(const std::string &err) {
    return err.find("fuse") != std::string::npos &&
           (err.find("not permitted") != std::string::npos ||
            err.find("Permission denied") != std::string::npos ||
            err.find("device not found") != std::string::npos);
}

driver::~driver() {
    if (pid_ > 0) {
        stop();
    }
    // Destroying a joinable std::thread would terminate the test program; a repeated call finds
    // nothing to join.
    end_watchdog();
    if (!out_path_.empty()) {
        unlink(out_path_.c_str());
        unlink(err_path_.c_str());
    }
}

void driver::run_in(const std::string &cwd) {
    cwd_ = cwd;
}

bool driver::start(const std::vector<std::string> &args, const std::string &image,
                   const std::string &mountpoint, int watchdog_seconds) {
    // The child changes directory but this process does not, so the checks here need the joined
    // path: "rel/mnt" under "/tmp/w" becomes "/tmp/w/rel/mnt". The child still receives the name
    // as given.
    mountpoint_ =
        cwd_.empty() || mountpoint.starts_with('/') ? mountpoint : cwd_ + "/" + mountpoint;
    char out_name[] = "/tmp/trelvik-mount-out-XXXXXX";
    char err_name[] = "/tmp/trelvik-mount-err-XXXXXX";
    int out_fd = mkstemp(out_name);
    int err_fd = mkstemp(err_name);
    out_path_ = out_name;
    err_path_ = err_name;
    std::vector<std::string> all = {"trelvik-mount", "-f"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(image);
    all.push_back(mountpoint);
    pid_ = fork();
    if (pid_ == 0) {
        // Files rather than pipes let out() and err() be read while the child runs, and the child
        // can't block on a full pipe.
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        if (!cwd_.empty() && chdir(cwd_.c_str()) != 0) {
            _exit(127);
        }
        std::vector<char *> argv;
        for (std::string &a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        execv(TRELVIK_MOUNT_PATH, argv.data());
        // _exit skips the exit handlers and stdio buffers inherited from the test process.
        _exit(127);
    }
    close(out_fd);
    close(err_fd);
    if (pid_ < 0) {
        return false;
    }
    // The watchdog ends only this child; it is stopped before the child is
    // reaped anywhere else, so its process id cannot have been reused.
    watchdog_ = std::thread([this, watchdog_seconds, pid = pid_] {
        // The predicate catches a done_ set before this thread begins to wait. The pid is captured
        // by value because pid_ changes on the other thread.
        std::unique_lock<std::mutex> hold(lock_);
        if (!wake_.wait_for(hold, std::chrono::seconds(watchdog_seconds),
                            [this] { return done_; })) {
            ADD_FAILURE() << "trelvik-mount still mounted after " << watchdog_seconds
                          << " s: killed";
            kill(pid, SIGKILL);
            unmount(mountpoint_, true);
        }
    });
    for (int i = 0; i < 1000; i++) {
        if (is_mounted(mountpoint_)) {
            return true;
        }
        siginfo_t info = {};
        // WNOWAIT leaves the ended child unreaped, so its pid stays reserved until the watchdog
        // has stopped. With WNOHANG, waitid also returns 0 while the child still runs; only si_pid
        // tells the two apart.
        if (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid_) {
            // Ended without mounting.
            end_watchdog();
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return false;
        }
        usleep(10000);
    }
    kill_now();
    return false;
}

int driver::wait_exit(int seconds) {
    // Each poll sleeps 10 ms, so 20 seconds makes 2000 polls.
    for (int i = 0; i < seconds * 100; i++) {
        siginfo_t info = {};
        if (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid_) {
            end_watchdog();
            int status;
            waitpid(pid_, &status, 0);
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        usleep(10000);
    }
    ADD_FAILURE() << "trelvik-mount did not end within " << seconds << " s: killed";
    end_watchdog();
    kill_now();
    return -1;
}

int driver::stop() {
    if (pid_ <= 0) {
        return -1;
    }
    // If the mount is busy this fails and the driver keeps running; wait_exit then reports a
    // failure and kills it.
    unmount(mountpoint_, false);
    return wait_exit(20);
}

int driver::interrupt() {
    if (pid_ <= 0) {
        return -1;
    }
    kill(pid_, SIGINT);
    return wait_exit(20);
}

// SIGKILL gives the driver no chance to unmount, so the mount is detached afterwards. That happens
// even when pid_ is already -1, which lets a test clear a mount left by a driver that has ended.
void driver::kill_now() {
    end_watchdog();
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    unmount(mountpoint_, true);
}

void driver::end_watchdog() {
    {
        // Setting done_ under the lock keeps the wakeup from falling between the watchdog's check
        // and its sleep. The lock must be released before the join, since the watchdog needs it to
        // wake and return.
        std::lock_guard<std::mutex> hold(lock_);
        done_ = true;
    }
    wake_.notify_all();
    if (watchdog_.joinable()) {
        watchdog_.join();
    }
}

std::string driver::out() const {
    return harness::read_file(out_path_);
}

std::string driver::err() const {
    return harness::read_file(err_path_);
}

int shell(const std::string &script, const std::string &cwd, std::string *err,
          int timeout_seconds) {
    harness::run_limits limits;
    limits.timeout_seconds = timeout_seconds;
    harness::run_result r = harness::run_program("/bin/sh", {"-c", script}, cwd, limits);
    // The error output is handed over even after a timeout.
    if (err) {
        *err = r.err;
    }
    return r.timed_out ? -1 : r.status;
}

} // namespace fuse_driver
