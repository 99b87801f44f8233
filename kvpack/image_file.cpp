// Writing the partition file.
#include "kvpack/image_file.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Holds back the signals that would end the run while a temporary file
// exists; they arrive once it is gone or renamed.
struct signals_held {
    sigset_t old;
    signals_held() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
            sigaddset(&set, sig);
        sigprocmask(SIG_BLOCK, &set, &old);
    }
    signals_held(const signals_held &) = delete;
    signals_held &operator=(const signals_held &) = delete;
    ~signals_held() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

// Fills the temporary file open at fd and closes it. Returns 0 or an error
// number.
int fill(kv_store *store, int fd, const struct stat *like) {
    errno = 0;
    if (kv_image_save(store) != 0)
        return errno ? errno : EIO;
    mode_t mode;
    if (like) {
        mode = like->st_mode & 07777;
        // Only root may give a file away; anyone else keeps it.
        if (fchown(fd, like->st_uid, like->st_gid) != 0 && errno != EPERM)
            return errno;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    if (fchmod(fd, mode) != 0 || fsync(fd) != 0)
        return errno;
    return 0;
}

} // namespace

int kvpack_image_write(kv_store *store, const char *target, const struct stat *like) {
    const std::string pattern = std::string(target) + ".tmp-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    signals_held held;
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return errno;
    // The engine writes the file its store names.
    store->image_path = name.data();
    int err = fill(store, fd, like);
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && rename(name.data(), target) != 0)
        err = errno;
    if (err != 0)
        unlink(name.data());
    return err;
}
