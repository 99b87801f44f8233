// The dictionaries kvpack reads: the two forms of `kvdump --live` turned
// back into keys and values.
//
// JSON, as `kvdump --live --json` prints it: one object; each member a key and
// its value, the value a string (its UTF-8 bytes) or {"hex":"<digits>"} (any
// bytes); a member name made of a zero character (\u0000) and hex digits names
// a key that is not UTF-8 text by its bytes.
//
// Text, as `kvdump --live` prints it: one key=value line per key, the first
// '=' ending the key, both escaped: \\, \n, \r, \t and \xHH (any byte; '=' in
// a key is \x3d). Other bytes stand for themselves; empty lines are skipped and
// a carriage return before a line's end is part of that end.
#pragma once

#include "kvpack/changes.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

enum class kvpack_format {
    detect, // JSON when the first byte that is not white space is '{', else text
    json,
    text,
};

// Where and why an input cannot be read as a dictionary.
struct kvpack_parse_error {
    size_t line; // 1 for the first line
    std::string reason;
};

// Appends a set of each key of the document, in document order, to *out.
// Returns true, or false with *err filled (out then holds the keys before the
// fault).
bool kvpack_parse(std::string_view doc, kvpack_format format, std::vector<kvpack_change> *out,
                  kvpack_parse_error *err);
bool kvpack_parse_json(std::string_view doc, std::vector<kvpack_change> *out,
                       kvpack_parse_error *err);
bool kvpack_parse_text(std::string_view doc, std::vector<kvpack_change> *out,
                       kvpack_parse_error *err);

// The value of one hex digit, or -1.
int kvpack_hex_digit(char c);
// Decodes an even number of hex digits (either case) into bytes; false for
// anything else.
bool kvpack_hex_decode(std::string_view hex, std::string *bytes);
