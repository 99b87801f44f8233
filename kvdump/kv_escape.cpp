// JSON strings, hex and escaped text for bytes taken from an image.
#include "kv_escape.h"

#include "cli/text.h"

#include <cstdint>

// Turns raw bytes into ASCII output: JSON strings, hex digits or escaped text lines. The validity
// check and the JSON writer step through the bytes with the same utf8_decode, where length 0 marks
// a malformed sequence, so text that passes the check never reaches the writer's replacement
// branch. The other two writers work byte by byte and accept any input.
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
            // JSON writes characters above U+FFFF as a surrogate pair: U+1F600 gives v = 0xf600,
            // so the halves are d83d and de00.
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
        // The cast keeps a byte such as 0xe9 from becoming a negative index where char is signed.
        fputc(digits[uint8_t(c) >> 4], out);
        fputc(digits[uint8_t(c) & 15], out);
    }
}

// Doubling the backslash keeps a literal \x41 in the data distinct from an escaped byte.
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
