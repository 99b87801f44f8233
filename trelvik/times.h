// Times that image tools record with an entry: user attributes holding
// little-endian seconds.
#ifndef TRELVIK_TIMES_H
#define TRELVIK_TIMES_H

#include "lfs/lfs.h"

#include <cstdint>
#include <optional>
#include <string>

// Attribute types of the modification and creation times.
constexpr uint8_t ATTR_MTIME = 0x74;
constexpr uint8_t ATTR_CTIME = 0x63;

// The time attribute `type` of the entry `name` of the image directory open
// in `dir` (read where the listing is, for the entry it just returned), in
// seconds: 4 or 8 little-endian bytes. Absent, unreadable or of another
// length: nothing.
std::optional<uint64_t> entry_time(const lfs_dir_t *dir, const char *name, uint8_t type);

// The same for the entry of the open image file `file`.
std::optional<uint64_t> file_time(lfs_file_t *file, uint8_t type);

// Seconds as "YYYY-MM-DD HH:MM:SS" (UTC), or as the plain number when no
// date with a four-digit year has them; "-" when absent.
std::string time_text(std::optional<uint64_t> secs);

#endif
