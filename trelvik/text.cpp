// Entry names as terminal text and as JSON strings.
#include "trelvik/text.h"

#include <cstdint>
#include <cstdio>

// Turns raw name bytes into two escaped forms: printable yields pure ASCII, while json_string
// keeps valid UTF-8. For a byte of 0x80 or more, json_string asks utf8_length whether a whole
// sequence can be copied or that byte must be escaped alone. No state is kept between calls.
std::string printable(const char *bytes, size_t len) {
    std::string text;
    for (size_t i = 0; i < len; i++) {
        auto c = static_cast<unsigned char>(bytes[i]);
        // Escaping the backslash keeps the output unambiguous: a newline byte prints as \x0a, a
        // name spelling out those four characters as \x5cx0a.
        if (c < 0x20 || c > 0x7e || c == '\\') {
            char esc[5];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            text += esc;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i] (shortest form, no
// surrogates, at most U+10FFFF), or 0 when it is not one.
size_t utf8_length(const std::string &s, size_t i) {
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = at(i);
    size_t n;
    uint32_t cp;
    // Leads 0xc0 and 0xc1 could only begin overlong forms, so the overlong test below needs no
    // two-byte case.
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) {
        return 0;
    }
    for (size_t k = 1; k < n; k++) {
        if ((at(i + k) & 0xc0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20ac.
        cp = (cp << 6) | (at(i + k) & 0x3f);
    }
    bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    bool surrogate = cp >= 0xd800 && cp <= 0xdfff;
    if (overlong || surrogate || cp > 0x10ffff) {
        return 0;
    }
    return n;
}

} // namespace

std::string json_string(const std::string &bytes) {
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size();) {
        auto c = static_cast<unsigned char>(bytes[i]);
        char esc[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            i++;
        } else if (c < 0x20 || c == 0x7f) {
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            i++;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            i++;
        } else if (size_t n = utf8_length(bytes, i)) {
            out.append(bytes, i, n);
            i += n;
        } else {
            snprintf(esc, sizeof esc, "\\udc%02x", c);
            out += esc;
            i++;
        }
    }
    out += '"';
    return out;
}
