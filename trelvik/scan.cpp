// trelvik --scan.
#include "trelvik/scan.h"

#include "cli/messages.h"
#include "cli/scan.h"
#include "cli/text.h"
#include "trelvik/options.h"

#include <cinttypes>

// Runs scan_filesystems once over the bytes and writes the result to `out`, either as a single
// JSON object or as one text line per filesystem. Both forms take a negative blocks_used as
// unknown. The empty check follows the output, so with `json` a file without filesystems still
// gets a complete document with an empty array before the error line and status 1.
int print_scan(bool json, FILE *out, const char *image_path, const uint8_t *bytes, uint64_t size) {
    std::vector<found_fs> found = scan_filesystems(bytes, size);
    if (json) {
        fprintf(out, "{\"image\":%s,\"image_bytes\":%" PRIu64 ",\"filesystems\":[",
                json_string(image_path).c_str(), size);
        for (size_t i = 0; i < found.size(); i++) {
            const found_fs &fs = found[i];
            fprintf(out,
                    "%s{\"offset\":%" PRIu64 ",\"block_size\":%u,\"block_count\":%u,"
                    "\"version\":\"%s\",\"whole\":%s,\"blocks_used\":",
                    i ? "," : "", fs.offset, fs.block_size, fs.block_count,
                    version_text(fs.version).c_str(), fs.whole ? "true" : "false");
            // The object is still open after its last key, so both branches must write the value
            // and the closing brace.
            if (fs.blocks_used < 0) {
                fputs("null}", out);
            } else {
                fprintf(out, "%" PRId64 "}", fs.blocks_used);
            }
        }
        fputs("]}\n", out);
    } else {
        for (const found_fs &fs : found) {
            fprintf(out, "offset 0x%" PRIx64 ": block size %u, %u blocks, version %s, ", fs.offset,
                    fs.block_size, fs.block_count, version_text(fs.version).c_str());
            // Tested before blocks_used, so a filesystem that is not whole gets this line whatever
            // its count.
            if (!fs.whole) {
                fputs("cut short by the end of the file\n", out);
            } else if (fs.blocks_used < 0) {
                fputs("whole, blocks in use unknown (it does not mount)\n", out);
            } else {
                fprintf(out, "whole, %" PRId64 " blocks in use\n", fs.blocks_used);
            }
        }
    }
    if (found.empty()) {
        cli_file_error(&TRELVIK, image_path, "no filesystem found");
        return 1;
    }
    return 0;
}
