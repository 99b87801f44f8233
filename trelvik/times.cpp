// Times recorded as user attributes of image entries.
#include "trelvik/times.h"

#include "cli/image.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace {

// Seconds from an attribute of `size` bytes read into `buf`.
std::optional<uint64_t> time_value(const uint8_t (&buf)[8], lfs_ssize_t size) {
    // Negative error codes fail this test too, and the loop below stays within the 8 bytes of buf.
    if (size != 4 && size != 8) {
        return std::nullopt;
    }
    uint64_t secs = 0;
    // Starts at the last byte, the most significant: 00 e1 0b 5e gives 0x5e0be100.
    for (lfs_ssize_t i = size - 1; i >= 0; i--) {
        secs = (secs << 8) | buf[i];
    }
    return secs;
}

} // namespace

std::optional<uint64_t> entry_time(const lfs_dir_t *dir, const char *name, uint8_t type) {
    uint8_t buf[8] = {};
    return time_value(buf, lfs_getattrat(&lfs, dir, name, type, buf, sizeof buf));
}

std::optional<uint64_t> file_time(lfs_file_t *file, uint8_t type) {
    uint8_t buf[8] = {};
    return time_value(buf, lfs_file_getattr(&lfs, file, type, buf, sizeof buf));
}

std::string time_text(std::optional<uint64_t> secs) {
    if (!secs) {
        return "-";
    }
    struct tm tm = {};
    auto t = static_cast<time_t>(*secs);
    char text[32];
    // Values above INT64_MAX would turn negative in a signed 64-bit time_t and show a date before
    // 1970, so they go to the plain number. tm_year counts from 1900, hence the shifted limits.
    if (*secs <= INT64_MAX && gmtime_r(&t, &tm) && tm.tm_year <= 9999 - 1900 &&
        tm.tm_year >= -1900 && strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) > 0) {
        return text;
    }
    snprintf(text, sizeof text, "%" PRIu64, *secs);
    return text;
}
