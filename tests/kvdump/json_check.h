// A strict JSON reader for tests: parses one document as the JSON grammar
// defines it and rejects everything else (trailing commas, raw control
// characters, invalid UTF-8, lone surrogates, leading zeros, trailing text,
// a member name repeated in one object).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvtest {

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

// Parses text as one JSON document; on failure returns false and says where.
bool json_parse(std::string_view text, json *out, std::string *error);

} // namespace kvtest
