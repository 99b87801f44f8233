// The image file trelvik-pack writes.
#include "trelvik-pack/output.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The signals that end a run before its image is complete: interruption from
// the terminal, a request to stop, a closed terminal, a closed pipe on
// standard output.
constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The temporary file the handler removes. The name is written and the flag
// changed only with the signals blocked, so the handler sees either no file
// or a whole name.
char g_temp_path[PATH_MAX];
volatile sig_atomic_t g_temp_set = 0;

// Removes the temporary file, then raises the signal again: the handler was
// reset to the default action on entry, so the process ends as the signal
// would have ended it, and its parent sees that signal.
void remove_temp_and_raise(int sig) {
    if (g_temp_set) {
        unlink(g_temp_path);
    }
    raise(sig);
}

sigset_t cleanup_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : CLEANUP_SIGNALS) {
        sigaddset(&set, sig);
    }
    return set;
}

// Installs the handler for every cleanup signal the program did not start
// with ignored (a run under nohup keeps ignoring SIGHUP).
void install_handler() {
    for (int sig : CLEANUP_SIGNALS) {
        struct sigaction old = {};
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action = {};
        action.sa_handler = remove_temp_and_raise;
        action.sa_mask = cleanup_set();
        action.sa_flags = SA_RESETHAND;
        sigaction(sig, &action, nullptr);
    }
}

// Holds the cleanup signals back while it lives; they arrive when it ends.
struct signals_blocked {
    sigset_t old;
    signals_blocked() {
        sigset_t set = cleanup_set();
        sigprocmask(SIG_BLOCK, &set, &old);
    }
    signals_blocked(const signals_blocked &) = delete;
    signals_blocked &operator=(const signals_blocked &) = delete;
    ~signals_blocked() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

} // namespace

output_image::~output_image() {
    if (bytes) {
        munmap(bytes, size);
    }
    if (fd >= 0) {
        close(fd);
    }
    if (!temp.empty()) {
        signals_blocked blocked;
        unlink(temp.c_str());
        g_temp_set = 0;
    }
}

int output_create(const char *target, uint64_t size, output_image *out) {
    out->target = target;
    std::string pattern = out->target + ".tmp-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (name.size() > sizeof g_temp_path) {
        return ENAMETOOLONG;
    }
    install_handler();
    {
        signals_blocked blocked;
        out->fd = mkostemp(name.data(), O_CLOEXEC);
        if (out->fd < 0) {
            return errno;
        }
        out->temp = name.data();
        memcpy(g_temp_path, name.data(), name.size());
        g_temp_set = 1;
    }
    struct stat st;
    if (fstat(out->fd, &st) != 0) {
        return errno;
    }
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    // The lock a read-write trelvik-mount takes, so that the image is not
    // mounted while it is built. It is held until the file is closed, also
    // when the process is killed. Where the filesystem keeps no locks the
    // image is built all the same: nothing else knows this new name yet.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    fcntl(out->fd, F_OFD_SETLK, &lock);
    // Reserved up front: a full disk is reported here, not met as a fault on
    // a page of the mapping.
    int err = posix_fallocate(out->fd, 0, static_cast<off_t>(size));
    if (err != 0) {
        return err;
    }
    void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, out->fd, 0);
    if (map == MAP_FAILED) {
        return errno;
    }
    out->bytes = static_cast<uint8_t *>(map);
    out->size = size;
    memset(out->bytes, 0xff, size);
    return 0;
}

int output_commit(output_image *out) {
    if (msync(out->bytes, out->size, MS_SYNC) != 0) {
        return errno;
    }
    munmap(out->bytes, out->size);
    out->bytes = nullptr;
    mode_t mode = out->mode;
    if (!mode) {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    if (fchmod(out->fd, mode) != 0 || fsync(out->fd) != 0) {
        return errno;
    }
    int fd = out->fd;
    out->fd = -1;
    if (close(fd) != 0) {
        return errno;
    }
    signals_blocked blocked;
    if (rename(out->temp.c_str(), out->target.c_str()) != 0) {
        return errno;
    }
    out->temp.clear();
    g_temp_set = 0;
    return 0;
}
