// The image file trelvik-pack writes: built in memory (or in a temporary
// file mapped shared, when large), written to a temporary file beside the
// target and renamed over the target only once complete, so that a failed
// run never leaves a file at the target that looks finished.
#ifndef TRELVIK_PACK_OUTPUT_H
#define TRELVIK_PACK_OUTPUT_H

#include <cstdint>
#include <string>
#include <sys/types.h>

// Half the machine's memory: the largest image built in memory by default.
uint64_t output_memory_limit();

// An image under construction. Until output_commit succeeds, the temporary
// file is removed when this goes out of scope, and also when SIGINT, SIGTERM,
// SIGHUP or SIGPIPE arrives (a signal ignored when the program started stays
// ignored): the process then ends as that signal ends it. One image is under
// construction at a time.
struct output_image {
    std::string target;
    std::string temp; // empty once renamed to target
    int fd = -1;
    uint8_t *bytes = nullptr;
    uint64_t size = 0;
    // Largest image built in memory; a larger one is built in the mapped file.
    uint64_t memory_limit = output_memory_limit();
    bool in_memory = false; // bytes are anonymous memory, written to fd at commit
    dev_t dev = 0;          // identity of the temporary file, which a walk must not store
    ino_t ino = 0;
    // The permission bits the file gets when committed; 0 for those of a
    // newly created file. Set to keep those of a file rewritten in place.
    mode_t mode = 0;

    output_image() = default;
    output_image(const output_image &) = delete;
    output_image &operator=(const output_image &) = delete;
    ~output_image();
};

// Creates the temporary file "<target>.tmp-XXXXXX" of `size` bytes, its space
// reserved, locked as trelvik-mount locks an image it writes, and `bytes`
// of `size` bytes, every one 0xff (the erased state of flash): memory that
// output_commit writes to the file, or for an image larger than
// `memory_limit` a shared mapping of the file; the signals above remove it
// from the moment it exists. Returns 0, or the system error number.
int output_create(const char *target, uint64_t size, output_image *out);

// Writes the bytes to the file's device, gives the file `mode`, or that of a
// newly created file (0666 less the file-creation mask), and renames it to the
// target. Returns 0, or the system error number (the temporary file is then
// removed).
int output_commit(output_image *out);

#endif
