// Numbers on the command lines of the tools.
#include "cli/numbers.h"

#include <cstring>

namespace {

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

constexpr int hex_value(char c) {
    if (is_digit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Accumulates the digits of `base` in [text, end) into a value, giving up
// (false) at a character that is not such a digit or as soon as the value
// passes `max`, so no length of text can overflow.
bool parse_digits(const char *text, const char *end, int base, uint64_t max, uint64_t *value) {
    uint64_t v = 0;
    for (; text < end; text++) {
        int d = hex_value(*text);
        if (d < 0 || d >= base || v > (max - static_cast<uint64_t>(d)) / base) {
            return false;
        }
        v = v * base + static_cast<uint64_t>(d);
    }
    *value = v;
    return true;
}

} // namespace

bool is_number(const char *text) {
    for (; *text; text++) {
        if (!is_digit(*text)) {
            return false;
        }
    }
    return true;
}

bool is_hex(const char *text) {
    if (text[0] != '0' || text[1] != 'x') {
        return false;
    }
    for (text += 2; *text; text++) {
        if (hex_value(*text) < 0) {
            return false;
        }
    }
    return true;
}

int32_t to_int(const char *text) {
    uint64_t value = 0;
    const char *end = text + strlen(text);
    if (is_number(text)) {
        return parse_digits(text, end, 10, INT32_MAX, &value) ? static_cast<int32_t>(value) : -1;
    }
    if (is_hex(text)) {
        return parse_digits(text + 2, end, 16, INT32_MAX, &value) ? static_cast<int32_t>(value)
                                                                  : -1;
    }
    return -1;
}

bool parse_size(const char *text, uint64_t *value) {
    const char *end = text + strlen(text);
    unsigned shift = 0;
    if (end > text) {
        switch (end[-1]) {
        case 'K':
            shift = 10;
            break;
        case 'M':
            shift = 20;
            break;
        case 'G':
            shift = 30;
            break;
        default:
            break;
        }
    }
    if (shift) {
        end--;
    }
    int base = 10;
    if (end - text > 2 && text[0] == '0' && text[1] == 'x') {
        base = 16;
        text += 2;
    }
    uint64_t v;
    if (end == text || !parse_digits(text, end, base, UINT64_MAX >> shift, &v)) {
        return false;
    }
    *value = v << shift;
    return true;
}
