// The text form of a dictionary: escaped key=value lines.
#include "kvpack/input.h"

namespace {

// Decodes the escape at s[*i] (a backslash) into out and moves *i past it.
// Returns null, or why the escape is not one.
const char *unescape(std::string_view s, size_t *i, std::string *out) {
    if (*i + 1 >= s.size())
        return "a backslash at the end of the line";
    const char e = s[*i + 1];
    *i += 2;
    switch (e) {
    case '\\':
        out->push_back('\\');
        return nullptr;
    case 'n':
        out->push_back('\n');
        return nullptr;
    case 'r':
        out->push_back('\r');
        return nullptr;
    case 't':
        out->push_back('\t');
        return nullptr;
    case 'x': {
        const int hi = *i < s.size() ? kvpack_hex_digit(s[*i]) : -1;
        const int lo = *i + 1 < s.size() ? kvpack_hex_digit(s[*i + 1]) : -1;
        if (hi < 0 || lo < 0)
            return "\\x needs two hex digits";
        out->push_back(char(hi << 4 | lo));
        *i += 2;
        return nullptr;
    }
    default:
        return "an unknown escape (\\\\, \\n, \\r, \\t and \\xHH are known)";
    }
}

// Decodes one line into a change. Returns null, or why it is not a key=value line.
const char *parse_line(std::string_view line, kvpack_change *c) {
    c->op = kvpack_op::set;
    std::string *part = &c->key;
    for (size_t i = 0; i < line.size();) {
        if (line[i] == '\\') {
            if (const char *why = unescape(line, &i, part))
                return why;
        } else if (line[i] == '=' && part == &c->key) {
            part = &c->value;
            i++;
        } else {
            part->push_back(line[i++]);
        }
    }
    return part == &c->key ? "no '=' after the key" : nullptr;
}

} // namespace

bool kvpack_parse_text(std::string_view doc, std::vector<kvpack_change> *out,
                       kvpack_parse_error *err) {
    size_t line_no = 0;
    for (size_t pos = 0; pos < doc.size();) {
        line_no++;
        size_t end = doc.find('\n', pos);
        if (end == std::string_view::npos)
            end = doc.size();
        std::string_view line = doc.substr(pos, end - pos);
        pos = end + 1;
        // Lines written on systems that end them with CR LF.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            continue;
        kvpack_change c;
        if (const char *why = parse_line(line, &c)) {
            *err = {line_no, why};
            return false;
        }
        out->push_back(std::move(c));
    }
    return true;
}
