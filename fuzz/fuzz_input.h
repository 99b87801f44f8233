// Decoding a fuzzer's input: a cursor over the bytes that hands out small
// numbers, choices and byte strings, and reads zeros once the input is used up,
// so every input decodes to something.
#ifndef FUZZ_FUZZ_INPUT_H
#define FUZZ_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

struct fuzz_input {
    std::span<const uint8_t> bytes;
    size_t pos = 0;

    bool empty() const { return pos >= bytes.size(); }
    size_t remaining() const { return empty() ? 0 : bytes.size() - pos; }

    uint8_t u8() { return empty() ? 0 : bytes[pos++]; }
    uint16_t u16() { return uint16_t(u8() | u8() << 8); }
    uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
    // A value in [0, n); n > 0.
    uint32_t below(uint32_t n) { return (n <= 256 ? u8() : n <= 65536 ? u16() : u32()) % n; }
    // Up to n of the next bytes; fewer at the end of the input.
    std::span<const uint8_t> take(size_t n) {
        const size_t k = n < remaining() ? n : remaining();
        std::span<const uint8_t> out = bytes.subspan(empty() ? bytes.size() : pos, k);
        pos += k;
        return out;
    }
};

// A property of the code under test that does not hold: names it on standard
// error and aborts, so the fuzzer keeps the input as a crash.
[[noreturn]] inline void fuzz_fail(const char *file, int line, const char *what) {
    std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
    std::abort();
}
#define FUZZ_CHECK(test)                                                                           \
    do {                                                                                           \
        if (!(test))                                                                               \
            fuzz_fail(__FILE__, __LINE__, #test);                                                  \
    } while (0)

// The core and the tools print a line per event on standard output; a target
// sends them to /dev/null so that runs stay quiet and fast.
inline void fuzz_quiet_stdout() {
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
}

#endif
