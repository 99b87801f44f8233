// The JSON form of a dictionary: one object of key to value, as
// `kvdump --live --json` prints it.
#include "kvpack/input.h"

#include "cli/text.h"

#include <cstdint>

namespace {

// A cursor over the document; every read checks the end first.
struct json_reader {
    std::string_view doc;
    // Byte offset of the next unread character. It may equal the document's size, so it is
    // compared with that before doc is indexed.
    size_t pos;
    kvpack_parse_error *err;

    bool fail(std::string reason) {
        size_t line = 1;
        for (size_t i = 0; i < pos && i < doc.size(); i++)
            line += doc[i] == '\n';
        *err = {line, std::move(reason)};
        return false;
    }
    bool at(char c) const { return pos < doc.size() && doc[pos] == c; }
    void skip_space() {
        while (pos < doc.size() &&
               (doc[pos] == ' ' || doc[pos] == '\t' || doc[pos] == '\n' || doc[pos] == '\r'))
            pos++;
    }
    // Skips white space, then takes c or fails with reason.
    bool expect(char c, const char *reason) {
        skip_space();
        if (!at(c))
            return fail(reason);
        pos++;
        return true;
    }
    bool hex4(uint32_t *u);
    bool escape(std::string *out);
    bool string(std::string *out);
};

// Encodes one code point in one to four bytes: 0x20ac takes the three-byte branch and becomes e2
// 82 ac. Surrogates are not tested here; escape has refused or paired them before the call.
void put_utf8(uint32_t cp, std::string *out) {
    if (cp < 0x80) {
        out->push_back(char(cp));
    } else if (cp < 0x800) {
        out->push_back(char(0xc0 | cp >> 6));
        out->push_back(char(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out->push_back(char(0xe0 | cp >> 12));
        out->push_back(char(0x80 | (cp >> 6 & 0x3f)));
        out->push_back(char(0x80 | (cp & 0x3f)));
    } else {
        out->push_back(char(0xf0 | cp >> 18));
        out->push_back(char(0x80 | (cp >> 12 & 0x3f)));
        out->push_back(char(0x80 | (cp >> 6 & 0x3f)));
        out->push_back(char(0x80 | (cp & 0x3f)));
    }
}

// The four hex digits of a \u escape.
bool json_reader::hex4(uint32_t *u) {
    *u = 0;
    // pos moves with each digit taken, so on failure it rests on the character that is not a
    // digit.
    for (int k = 0; k < 4; k++, pos++) {
        const int d = pos < doc.size() ? kvpack_hex_digit(doc[pos]) : -1;
        if (d < 0)
            return fail("\\u needs four hex digits");
        *u = *u << 4 | uint32_t(d);
    }
    return true;
}

// The escape at pos (a backslash), decoded into out.
bool json_reader::escape(std::string *out) {
    pos++;
    if (pos >= doc.size())
        return fail("a string without its closing '\"'");
    const char e = doc[pos++];
    // The two tables run in parallel: 'n' is at index 5 of the first, and index 5 of the second is
    // a line feed.
    static constexpr std::string_view from = "\"\\/bfnrt";
    static constexpr std::string_view to = "\"\\/\b\f\n\r\t";
    if (const size_t k = from.find(e); k != std::string_view::npos) {
        out->push_back(to[k]);
        return true;
    }
    if (e != 'u')
        return fail("an unknown escape in a string");
    uint32_t cp;
    if (!hex4(&cp))
        return false;
    // A low half is valid just as the second of a pair, and the branch below consumes it there.
    if (cp >= 0xdc00 && cp <= 0xdfff)
        return fail("a lone surrogate escape in a string");
    if (cp >= 0xd800 && cp <= 0xdbff) {
        // A high surrogate must be followed by the escape of a low one.
        uint32_t low = 0;
        if (!(at('\\') && pos + 1 < doc.size() && doc[pos + 1] == 'u'))
            return fail("a lone surrogate escape in a string");
        pos += 2;
        if (!hex4(&low))
            return false;
        if (low < 0xdc00 || low > 0xdfff)
            return fail("a lone surrogate escape in a string");
        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
    }
    put_utf8(cp, out);
    return true;
}

// The string at pos, decoded into out: escapes resolved, raw bytes kept when
// they are UTF-8.
bool json_reader::string(std::string *out) {
    out->clear();
    if (!at('"'))
        return fail("expected a string in double quotes");
    pos++;
    for (;;) {
        if (pos >= doc.size())
            return fail("a string without its closing '\"'");
        // Unsigned, because where char is signed a byte from 0x80 up would be negative and fall
        // under the control character test below.
        const uint8_t c = uint8_t(doc[pos]);
        if (c == '"') {
            pos++;
            return true;
        }
        if (c == '\\') {
            if (!escape(out))
                return false;
        } else if (c < 0x20) {
            return fail("a control character in a string (JSON writes it as an escape)");
        } else {
            uint32_t cp;
            // The decoded code point is not used: the call checks the sequence and gives its
            // length, and the original bytes are copied.
            const size_t n = utf8_decode(doc, pos, &cp);
            if (n == 0)
                return fail("bytes that are not UTF-8 in a string");
            out->append(doc.substr(pos, n));
            pos += n;
        }
    }
}

} // namespace

// A key that occurs twice gives two changes, in document order; nothing here looks for duplicates.
// Each change is appended once its value has been read in full.
bool kvpack_parse_json(std::string_view doc, std::vector<kvpack_change> *out,
                       kvpack_parse_error *err) {
    json_reader r{doc, 0, err};
    if (!r.expect('{', "expected '{' to begin the document"))
        return false;
    r.skip_space();
    // An empty object skips the loop. After a comma the loop asks for another string, so a comma
    // before the closing brace is refused.
    bool more = !r.at('}');
    if (!more)
        r.pos++;
    while (more) {
        kvpack_change c{kvpack_op::set, {}, {}};
        r.skip_space();
        if (!r.string(&c.key) || !r.expect(':', "expected ':' after a key"))
            return false;
        // A name made of a zero character and hex digits gives a key by its
        // bytes: no key holds a zero byte.
        if (!c.key.empty() && c.key[0] == '\0') {
            const std::string hex = c.key.substr(1);
            if (hex.empty() || !kvpack_hex_decode(hex, &c.key))
                return r.fail("a name that begins with \\u0000 must go on with the key's bytes "
                              "as pairs of hex digits");
        }
        r.skip_space();
        if (r.at('"')) {
            if (!r.string(&c.value))
                return false;
        } else if (r.at('{')) {
            r.pos++;
            std::string field, hex;
            r.skip_space();
            // When the string itself is malformed, this message replaces the one string() has just
            // stored.
            if (!r.string(&field) || field != "hex")
                return r.fail("expected {\"hex\":\"...\"} for a value given as bytes");
            if (!r.expect(':', "expected ':' after \"hex\""))
                return false;
            r.skip_space();
            if (!r.string(&hex))
                return false;
            // An empty string of digits passes and gives an empty value, which kvpack_check
            // refuses later.
            if (!kvpack_hex_decode(hex, &c.value))
                return r.fail("a hex value must be pairs of hex digits");
            if (!r.expect('}', "expected '}' after the hex digits"))
                return false;
        } else {
            return r.fail("expected a value: a string or {\"hex\":\"...\"}");
        }
        out->push_back(std::move(c));
        r.skip_space();
        if (r.at(',')) {
            r.pos++;
        } else if (r.at('}')) {
            r.pos++;
            more = false;
        } else {
            return r.fail("expected ',' or '}' after a value");
        }
    }
    // White space may follow the object, but a second value may not. By this point every member is
    // already in *out, even when the result is false.
    r.skip_space();
    if (r.pos != doc.size())
        return r.fail("more after the closing '}'");
    return true;
}
