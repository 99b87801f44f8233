// Bytes from images and host trees as text for the terminal and for JSON:
// names and values may hold any bytes.
#ifndef CLI_TEXT_H
#define CLI_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Decodes the UTF-8 sequence at s[i]: stores the code point and returns its
// length, or 0 when the bytes there are no valid sequence (overlong forms,
// surrogates and code points past U+10FFFF are not).
size_t utf8_decode(std::string_view s, size_t i, uint32_t *cp);

// The bytes as printed in a line for the user: valid UTF-8 as it is, but
// control characters (C0, DEL and C1), bytes that are not valid UTF-8 and
// the backslash as \xNN per byte, so a hostile name cannot drive the
// terminal and every byte can be told from the text.
std::string printable(std::string_view bytes);
inline std::string printable(const char *bytes, size_t len) {
    return printable(std::string_view(bytes, len));
}

// The bytes as a JSON string with its quotes. Valid UTF-8 is kept; quote,
// backslash and control characters are escaped; each byte that is not part
// of valid UTF-8 becomes \udcNN (NN the byte), the lone low surrogate that
// byte-preserving decoders map back to the byte. The result is always a
// valid JSON string.
std::string json_string(std::string_view bytes);

#endif
