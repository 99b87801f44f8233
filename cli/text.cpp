// Bytes as terminal text and as JSON strings.
#include "cli/text.h"

#include <cstdio>

// Turns arbitrary bytes into text for a terminal or a JSON reader, one UTF-8 sequence at a time.
// Both writers step through their input with this decoder: a non-zero result is the length of a
// valid sequence, and 0 makes them escape one byte and resume at the next, so bad input never
// stops the walk. The index must lie below the size, as the first byte is read unchecked.
size_t utf8_decode(std::string_view s, size_t i, uint32_t *cp) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t b0 = byte(i);
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    size_t len;
    uint32_t min;
    // 0xc0 and 0xc1 are left out: they could only start overlong forms of code points below 0x80.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2;
        min = 0x80;
        *cp = b0 & 0x1f;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3;
        min = 0x800;
        *cp = b0 & 0x0f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4;
        min = 0x10000;
        *cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (s.size() - i < len) {
        return 0;
    }
    for (size_t k = 1; k < len; k++) {
        if ((byte(i + k) & 0xc0) != 0x80) {
            return 0;
        }
        *cp = *cp << 6 | (byte(i + k) & 0x3f);
    }
    // The bytes e0 80 80 give 0, below the 0x800 that three bytes must reach; f4 90 80 80 give
    // 0x110000, past the last code point.
    if (*cp < min || (*cp >= 0xd800 && *cp <= 0xdfff) || *cp > 0x10ffff) {
        return 0;
    }
    return len;
}

namespace {

void append_byte_escape(std::string *text, uint8_t c, const char *format) {
    char esc[8];
    snprintf(esc, sizeof esc, format, c);
    *text += esc;
}

} // namespace

std::string printable(std::string_view bytes) {
    std::string text;
    for (size_t i = 0; i < bytes.size();) {
        uint32_t cp;
        size_t n = utf8_decode(bytes, i, &cp);
        bool control = cp < 0x20 || (cp >= 0x7f && cp < 0xa0);
        if (n == 0 || control || cp == '\\') {
            // Each byte of the sequence, or the one byte that starts none.
            size_t end = n ? i + n : i + 1;
            for (; i < end; i++) {
                append_byte_escape(&text, static_cast<uint8_t>(bytes[i]), "\\x%02x");
            }
        } else {
            text.append(bytes, i, n);
            i += n;
        }
    }
    return text;
}

std::string json_string(std::string_view bytes) {
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size();) {
        uint32_t cp;
        size_t n = utf8_decode(bytes, i, &cp);
        auto c = static_cast<uint8_t>(bytes[i]);
        if (n == 0) {
            append_byte_escape(&out, c, "\\udc%02x");
            i++;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            i++;
        } else if (c < 0x20 || c == 0x7f) {
            append_byte_escape(&out, c, "\\u%04x");
            i++;
        } else {
            out.append(bytes, i, n);
            i += n;
        }
    }
    out += '"';
    return out;
}
