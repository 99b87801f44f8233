// The image file trelvik-pack writes.
#include "trelvik-pack/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

output_image::~output_image() {
    if (bytes) {
        munmap(bytes, size);
    }
    if (fd >= 0) {
        close(fd);
    }
    if (!temp.empty()) {
        unlink(temp.c_str());
    }
}

int output_create(const char *target, uint64_t size, output_image *out) {
    out->target = target;
    std::string pattern = out->target + ".tmp-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    out->fd = mkostemp(name.data(), O_CLOEXEC);
    if (out->fd < 0) {
        return errno;
    }
    out->temp = name.data();
    struct stat st;
    if (fstat(out->fd, &st) != 0) {
        return errno;
    }
    out->dev = st.st_dev;
    out->ino = st.st_ino;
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
    mode_t mask = umask(0);
    umask(mask);
    if (fchmod(out->fd, 0666 & ~mask) != 0 || fsync(out->fd) != 0) {
        return errno;
    }
    int fd = out->fd;
    out->fd = -1;
    if (close(fd) != 0) {
        return errno;
    }
    if (rename(out->temp.c_str(), out->target.c_str()) != 0) {
        return errno;
    }
    out->temp.clear();
    return 0;
}
