// Numbers on the command lines of the tools.
#ifndef CLI_NUMBERS_H
#define CLI_NUMBERS_H

#include <cstdint>

// True when every character is an ASCII decimal digit (the empty text too).
bool is_number(const char *text);

// True when the text is "0x" followed only by hexadecimal digits (possibly
// none). An upper-case X is not accepted.
bool is_hex(const char *text);

// The value of a decimal or 0x-prefixed hexadecimal text, or -1 when the text
// is neither or its value does not fit a signed 32-bit integer.
int32_t to_int(const char *text);

// A size in bytes: decimal or 0x-prefixed hexadecimal digits (at least one),
// optionally followed by K, M or G (powers of 1024). Returns false when the
// text is none of these or the value does not fit 64 bits.
bool parse_size(const char *text, uint64_t *value);

#endif
