// The image file trelvik-pack writes.
#include "trelvik-pack/output.h"

#include <algorithm>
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

// Writes `size` bytes from `bytes` to the start of the file. Returns 0, or
// the system error number.
int write_all(int fd, const uint8_t *bytes, uint64_t size) {
    uint64_t done = 0;
    while (done < size) {
        // At most 1 GiB per call: Linux moves at most about 2 GiB at once.
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(size - done, 1 << 30));
        ssize_t n = pwrite(fd, bytes + done, chunk, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        done += static_cast<uint64_t>(n);
    }
    return 0;
}

} // namespace

uint64_t output_memory_limit() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) {
        return 0;
    }
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) / 2;
}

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
    // An image that fits comfortably in memory is built in anonymous memory
    // (in large pages where the system offers them) and written to the file
    // in one pass at the end: a shared mapping of the file costs a page
    // fault per 4 KiB while it is built and a write-protection of every page
    // when it is written back, together more than the whole copy. A larger
    // image is built in the mapped file, which the kernel may write out and
    // drop as it goes.
    out->in_memory = size <= out->memory_limit;
    void *map =
        out->in_memory
            ? mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
            : mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, out->fd, 0);
    if (map == MAP_FAILED) {
        return errno;
    }
    if (out->in_memory) {
        madvise(map, size, MADV_HUGEPAGE);
    }
    out->bytes = static_cast<uint8_t *>(map);
    out->size = size;
    memset(out->bytes, 0xff, size);
    return 0;
}

int output_commit(output_image *out) {
    int err = out->in_memory ? write_all(out->fd, out->bytes, out->size)
                             : (msync(out->bytes, out->size, MS_SYNC) != 0 ? errno : 0);
    if (err != 0) {
        return err;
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
