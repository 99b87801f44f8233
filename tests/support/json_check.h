// A strict JSON reader for the tests of the tools' JSON documents: parses one
// document as the JSON grammar defines it and rejects everything else
// (trailing commas, raw control characters, invalid UTF-8, lone surrogates,
// leading zeros, trailing text, a member name repeated in one object).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jsoncheck {

struct json {
    enum kind_t { null_value, boolean, number, string, array, object } kind = null_value;
    bool truth = false;
    double num = 0;
    std::string str; // decoded to UTF-8
    std::vector<json> items;
    std::vector<std::pair<std::string, json>> members; // in document order

    // The member with that name, or null when there is none.
    const json *get(std::string_view name) const;
};

// What a document may hold besides strict JSON.
struct json_rules {
    // The escapes \udc80 to \udcff, lone low surrogates, stand for the bytes
    // 0x80 to 0xff of a string that is not UTF-8 (a convention that keeps
    // every byte; the grammar admits any \u escape) and decode to those
    // bytes. Every other lone surrogate is still refused.
    bool escaped_bytes = false;
};

// Parses text as one JSON document; on failure returns false and says where.
bool json_parse(std::string_view text, json *out, std::string *error, const json_rules &rules = {});

} // namespace jsoncheck
