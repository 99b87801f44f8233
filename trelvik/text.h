// Names of image entries as text for the terminal and for JSON: an image
// names its entries with any bytes.
#ifndef TRELVIK_TEXT_H
#define TRELVIK_TEXT_H

#include <cstddef>
#include <string>

// The bytes as printed in a line for the user: control bytes, DEL, bytes
// above 0x7e and the backslash as \xNN, so a hostile name cannot drive the
// terminal.
std::string printable(const char *bytes, size_t len);
inline std::string printable(const std::string &bytes) {
    return printable(bytes.data(), bytes.size());
}

// The bytes as a JSON string with its quotes. Valid UTF-8 is kept; quote,
// backslash and control characters are escaped; each byte that is not part
// of valid UTF-8 becomes \udcNN (NN the byte), the lone low surrogate that
// byte-preserving decoders map back to the byte. The result is always a
// valid JSON string.
std::string json_string(const std::string &bytes);

#endif
