// JSON strings, hex and escaped text for bytes taken from an image.
#include "kv_escape.h"

#include <cstdint>

namespace {

// Decodes the UTF-8 sequence at s[i]: stores the code point and returns its
// length, or 0 when the bytes there are no valid sequence.
size_t utf8_decode(std::string_view s, size_t i, uint32_t *cp) {
    const auto byte = [&](size_t k) { return uint8_t(s[k]); };
    const uint8_t b0 = byte(i);
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    size_t len;
    uint32_t min;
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
    if (s.size() - i < len)
        return 0;
    for (size_t k = 1; k < len; k++) {
        if ((byte(i + k) & 0xc0) != 0x80)
            return 0;
        *cp = *cp << 6 | (byte(i + k) & 0x3f);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not text.
    if (*cp < min || (*cp >= 0xd800 && *cp <= 0xdfff) || *cp > 0x10ffff)
        return 0;
    return len;
}

} // namespace

bool kv_utf8_valid(std::string_view s) {
    uint32_t cp;
    for (size_t i = 0; i < s.size();) {
        const size_t len = utf8_decode(s, i, &cp);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

void kv_json_string(std::string_view s, FILE *out) {
    fputc('"', out);
    uint32_t cp;
    for (size_t i = 0; i < s.size();) {
        const size_t len = utf8_decode(s, i, &cp);
        if (len == 0) { // callers pass valid text; never emit a broken string
            fputs("\\ufffd", out);
            i++;
            continue;
        }
        i += len;
        if (cp == '"' || cp == '\\') {
            fputc('\\', out);
            fputc(int(cp), out);
        } else if (cp == '\n') {
            fputs("\\n", out);
        } else if (cp == '\r') {
            fputs("\\r", out);
        } else if (cp == '\t') {
            fputs("\\t", out);
        } else if (cp >= 0x20 && cp < 0x7f) {
            fputc(int(cp), out);
        } else if (cp < 0x10000) {
            fprintf(out, "\\u%04x", unsigned(cp));
        } else {
            const uint32_t v = cp - 0x10000;
            fprintf(out, "\\u%04x\\u%04x", unsigned(0xd800 | v >> 10),
                    unsigned(0xdc00 | (v & 0x3ff)));
        }
    }
    fputc('"', out);
}

void kv_hex(std::string_view s, FILE *out) {
    static constexpr char digits[] = "0123456789abcdef";
    for (const char c : s) {
        fputc(digits[uint8_t(c) >> 4], out);
        fputc(digits[uint8_t(c) & 15], out);
    }
}

void kv_escaped(std::string_view s, bool escape_equals, FILE *out) {
    for (const char ch : s) {
        const uint8_t c = uint8_t(ch);
        if (c == '\\')
            fputs("\\\\", out);
        else if (c == '\n')
            fputs("\\n", out);
        else if (c == '\r')
            fputs("\\r", out);
        else if (c == '\t')
            fputs("\\t", out);
        else if (c < 0x20 || c > 0x7e || (c == '=' && escape_equals))
            fprintf(out, "\\x%02x", unsigned(c));
        else
            fputc(c, out);
    }
}
