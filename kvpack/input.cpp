// Telling the two input forms apart, and hex digits.
#include "kvpack/input.h"

namespace {

bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

bool kvpack_parse(std::string_view doc, kvpack_format format, std::vector<kvpack_change> *out,
                  kvpack_parse_error *err) {
    if (format == kvpack_format::detect) {
        // A text line cannot begin with '{' unless its key does: such a
        // dictionary is read with --text.
        size_t i = 0;
        while (i < doc.size() && blank(doc[i]))
            i++;
        format = i < doc.size() && doc[i] == '{' ? kvpack_format::json : kvpack_format::text;
    }
    return format == kvpack_format::json ? kvpack_parse_json(doc, out, err)
                                         : kvpack_parse_text(doc, out, err);
}

int kvpack_hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool kvpack_hex_decode(std::string_view hex, std::string *bytes) {
    if (hex.size() % 2 != 0)
        return false;
    bytes->clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = kvpack_hex_digit(hex[i]);
        const int lo = kvpack_hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes->push_back(char(hi << 4 | lo));
    }
    return true;
}
