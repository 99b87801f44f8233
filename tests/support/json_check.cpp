/*
 * Parses JSON text strictly into a tree of json values by recursive descent. json_parse clears the
 * caller's tree and runs a reader over the text; value chooses a method by the next character, and
 * object and array call value again for their contents. The parsing methods share one position,
 * at_, which only moves forward, and on success leave it just after what they accepted. A failure
 * returns false up through the callers, while the message of the first one is kept.
 */
#include "json_check.h"

#include <cstdint>
#include <cstdlib>

namespace jsoncheck {

// Searches in document order and returns null for an absent name. The pointer leads into
// `members`, so it doesn't outlast a change to them.
const json *json::get(std::string_view name) const {
    for (const auto &m : members)
        if (m.first == name)
            return &m.second;
    return nullptr;
}

namespace {

class reader {
  public:
    reader(std::string_view t, const json_rules &rules) : t_(t), rules_(rules) {}

    bool document(json *out) {
        space();
        if (!value(out, 0))
            return false;
        space();
        // Anything but whitespace after the value is an error, so "1 2" is refused.
        return at_ == t_.size() || fail("text after the document");
    }
    std::string error;

  private:
    // Returns false in all cases, so callers can write `return fail(...)`.
    bool fail(const char *why) {
        if (error.empty())
            error = std::string(why) + " at byte " + std::to_string(at_);
        return false;
    }
    void space() {
        while (at_ < t_.size() &&
               (t_[at_] == ' ' || t_[at_] == '\t' || t_[at_] == '\n' || t_[at_] == '\r'))
            at_++;
    }
    bool eat(char c) {
        if (at_ < t_.size() && t_[at_] == c) {
            at_++;
            return true;
        }
        return false;
    }
    bool literal(std::string_view word) {
        // substr shortens at the end of the text, so a cut-off "tru" compares unequal instead of
        // reading past the end.
        if (t_.substr(at_, word.size()) != word)
            return fail("unknown literal");
        at_ += word.size();
        return true;
    }

    bool value(json *out, int depth) {
        // Bounds the recursion, and so the stack. The outermost value has depth 0, so a value
        // inside 64 containers passes and one inside 65 is refused.
        if (depth > 64)
            return fail("nested too deep");
        if (at_ >= t_.size())
            return fail("missing value");
        switch (t_[at_]) {
        case '{':
            return object(out, depth);
        case '[':
            return array(out, depth);
        case '"':
            out->kind = json::string;
            return string(&out->str);
        case 't':
            out->kind = json::boolean;
            out->truth = true;
            return literal("true");
        case 'f':
            out->kind = json::boolean;
            return literal("false");
        case 'n':
            out->kind = json::null_value;
            return literal("null");
        default:
            return number(out);
        }
    }

    bool object(json *out, int depth) {
        out->kind = json::object;
        at_++;
        space();
        // The empty object is handled before the loop. Inside it a name must follow each comma, so
        // `{"a":1,}` fails.
        if (eat('}'))
            return true;
        for (;;) {
            space();
            std::string name;
            if (at_ >= t_.size() || t_[at_] != '"')
                return fail("member name expected");
            if (!string(&name))
                return false;
            space();
            if (!eat(':'))
                return fail("':' expected");
            space();
            json v;
            if (!value(&v, depth + 1))
                return false;
            // Parsers differ on a repeated name (first, last, error): refuse it.
            if (out->get(name))
                return fail("repeated member name");
            out->members.emplace_back(std::move(name), std::move(v));
            space();
            if (eat('}'))
                return true;
            if (!eat(','))
                return fail("',' or '}' expected");
        }
    }

    bool array(json *out, int depth) {
        out->kind = json::array;
        at_++;
        space();
        if (eat(']'))
            return true;
        // A trailing comma as in `[1,]` fails, because value finds ']' and tries it as a number.
        for (;;) {
            space();
            json v;
            if (!value(&v, depth + 1))
                return false;
            out->items.push_back(std::move(v));
            space();
            if (eat(']'))
                return true;
            if (!eat(','))
                return fail("',' or ']' expected");
        }
    }

    bool number(json *out) {
        const size_t start = at_;
        eat('-');
        // A leading zero ends the integer part. In "01" the 1 is left over, and the caller refuses
        // it as unexpected text.
        if (eat('0')) {
        } else if (at_ < t_.size() && t_[at_] >= '1' && t_[at_] <= '9') {
            while (at_ < t_.size() && t_[at_] >= '0' && t_[at_] <= '9')
                at_++;
        } else {
            return fail("bad number");
        }
        if (eat('.')) {
            // At least one digit must follow the point, which strtod alone would not demand.
            if (at_ >= t_.size() || t_[at_] < '0' || t_[at_] > '9')
                return fail("bad fraction");
            while (at_ < t_.size() && t_[at_] >= '0' && t_[at_] <= '9')
                at_++;
        }
        if (eat('e') || eat('E')) {
            if (!eat('+'))
                eat('-');
            if (at_ >= t_.size() || t_[at_] < '0' || t_[at_] > '9')
                return fail("bad exponent");
            while (at_ < t_.size() && t_[at_] >= '0' && t_[at_] <= '9')
                at_++;
        }
        out->kind = json::number;
        // The copy supplies the terminating null that strtod needs and a string_view lacks.
        out->num = std::strtod(std::string(t_.substr(start, at_ - start)).c_str(), nullptr);
        return true;
    }

    // Callers pass code points up to 0x10ffff that are not surrogates. U+20AC, for example,
    // becomes e2 82 ac.
    static void put_utf8(uint32_t cp, std::string *s) {
        if (cp < 0x80) {
            *s += char(cp);
        } else if (cp < 0x800) {
            *s += char(0xc0 | cp >> 6);
            *s += char(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            *s += char(0xe0 | cp >> 12);
            *s += char(0x80 | (cp >> 6 & 0x3f));
            *s += char(0x80 | (cp & 0x3f));
        } else {
            *s += char(0xf0 | cp >> 18);
            *s += char(0x80 | (cp >> 12 & 0x3f));
            *s += char(0x80 | (cp >> 6 & 0x3f));
            *s += char(0x80 | (cp & 0x3f));
        }
    }

    bool hex4(uint32_t *v) {
        // at_ doesn't exceed the text's size, so the subtraction cannot wrap.
        if (t_.size() - at_ < 4)
            return fail("short \\u escape");
        *v = 0;
        for (int i = 0; i < 4; i++) {
            const char c = t_[at_++];
            int d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return fail("bad \\u escape");
            *v = *v << 4 | uint32_t(d);
        }
        return true;
    }

    // Raw UTF-8 inside a string: one valid sequence.
    bool raw_utf8(std::string *s) {
        const auto b = [&](size_t k) { return uint8_t(t_[k]); };
        const uint8_t b0 = b(at_);
        size_t len;
        uint32_t cp, min;
        // The lead bytes c0 and c1 could only start overlong forms, and f5 and above only values
        // past 0x10ffff, so they fail at once, as do stray continuation bytes.
        if (b0 >= 0xc2 && b0 <= 0xdf)
            len = 2, cp = b0 & 0x1f, min = 0x80;
        else if (b0 >= 0xe0 && b0 <= 0xef)
            len = 3, cp = b0 & 0x0f, min = 0x800;
        else if (b0 >= 0xf0 && b0 <= 0xf4)
            len = 4, cp = b0 & 0x07, min = 0x10000;
        else
            return fail("invalid UTF-8");
        // Must come before the loop, which reads the following bytes without a check of its own.
        if (t_.size() - at_ < len)
            return fail("invalid UTF-8");
        for (size_t k = 1; k < len; k++) {
            if ((b(at_ + k) & 0xc0) != 0x80)
                return fail("invalid UTF-8");
            cp = cp << 6 | (b(at_ + k) & 0x3f);
        }
        // Catches what the lead byte doesn't show: e0 80 80 is overlong, ed a0 80 is the surrogate
        // 0xd800, and f4 90 80 80 is 0x110000.
        if (cp < min || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
            return fail("invalid UTF-8");
        s->append(t_.substr(at_, len));
        at_ += len;
        return true;
    }

    bool string(std::string *s) {
        at_++; // the opening quote
        for (;;) {
            if (at_ >= t_.size())
                return fail("unterminated string");
            // Unsigned, so that bytes from 0x80 on don't compare as negative, below 0x20.
            const uint8_t c = uint8_t(t_[at_]);
            if (c == '"') {
                at_++;
                return true;
            }
            if (c < 0x20)
                return fail("raw control character in a string");
            // at_ still points at the lead byte here, where raw_utf8 begins.
            if (c >= 0x80) {
                if (!raw_utf8(s))
                    return false;
                continue;
            }
            at_++;
            if (c != '\\') {
                *s += char(c);
                continue;
            }
            if (at_ >= t_.size())
                return fail("unterminated escape");
            const char e = t_[at_++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                *s += e;
                break;
            case 'b':
                *s += '\b';
                break;
            case 'f':
                *s += '\f';
                break;
            case 'n':
                *s += '\n';
                break;
            case 'r':
                *s += '\r';
                break;
            case 't':
                *s += '\t';
                break;
            case 'u': {
                uint32_t cp = 0;
                if (!hex4(&cp))
                    return false;
                if (rules_.escaped_bytes && cp >= 0xdc80 && cp <= 0xdcff) {
                    *s += char(cp - 0xdc00);
                    break;
                }
                if (cp >= 0xdc00 && cp <= 0xdfff)
                    return fail("lone low surrogate");
                if (cp >= 0xd800 && cp <= 0xdbff) {
                    uint32_t lo = 0;
                    if (!eat('\\') || !eat('u') || !hex4(&lo) || lo < 0xdc00 || lo > 0xdfff)
                        return fail("lone high surrogate");
                    cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                }
                put_utf8(cp, s);
                break;
            }
            default:
                return fail("unknown escape");
            }
        }
    }

    // A view, not a copy: the text must outlive the reader.
    std::string_view t_;
    json_rules rules_;
    size_t at_ = 0;
};

} // namespace

// `error` may be null and is written only on failure. `out` then holds whatever was parsed before
// the failure, so check the result before using it.
bool json_parse(std::string_view text, json *out, std::string *error, const json_rules &rules) {
    reader r(text, rules);
    *out = json{};
    const bool ok = r.document(out);
    if (!ok && error)
        *error = r.error;
    return ok;
}

} // namespace jsoncheck
