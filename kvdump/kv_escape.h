// Writing image bytes so that no image can break a reader's parser or drive a
// terminal: JSON strings, hex, and escaped text lines.
#pragma once

#include <cstdio>
#include <string_view>

// Whether the bytes are valid UTF-8 (shortest forms, no surrogates, at most U+10FFFF).
bool kv_utf8_valid(std::string_view s);
// Writes s, which must be valid UTF-8, as a JSON string in double quotes. The
// output is ASCII: quotes, backslashes, control characters and every
// character above U+007E are written as escapes.
void kv_json_string(std::string_view s, FILE *out);
// Writes the bytes as lower-case hex digits.
void kv_hex(std::string_view s, FILE *out);
// Writes the bytes for a text line: printable ASCII as it is, a backslash as
// "\\", line feed, carriage return and tab as "\n", "\r", "\t", every other
// byte (and '=' when escape_equals is set) as "\xHH".
void kv_escaped(std::string_view s, bool escape_equals, FILE *out);
