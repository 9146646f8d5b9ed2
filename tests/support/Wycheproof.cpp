/*
 * Reads Wycheproof test vector files into groups and tests. loadWycheproof reads the whole file,
 * has the small JSON parser build a tree under `out.root`, and then walks testGroups and their
 * tests, copying the common fields and keeping a pointer to each JSON node. The str() and hex()
 * accessors later look up further fields through those pointers by dotted path, so the tree must
 * live, unchanged, as long as the groups and tests are used. Errors in the file's structure come
 * back as false with a text, while a missing hex field fails the running test.
 */
#include "support/Wycheproof.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/TestPaths.h"

namespace zvtest {

namespace {

// A recursive-descent parser with one cursor, `m_pos`, that all methods advance. A method returns
// false once fail() has noted a reason, and its callers pass that straight up, so the cursor stays
// near the fault for the offset in the message. It keeps a reference to the text, which must
// outlive it.
class JsonParser {
public:
    explicit JsonParser(const std::string& text) : m_text(text) {}

    bool parseDocument(JsonValue& out, std::string* error) {
        bool ok = parseValue(out, 0);
        skipSpace();
        // Only white space may follow the top-level value; `{} x` is refused.
        if (ok && m_pos != m_text.size()) {
            ok = fail("text after the value");
        }
        if (!ok && error != nullptr) {
            *error = m_error + " at offset " + std::to_string(m_pos);
        }
        return ok;
    }

private:
    // Bounds the recursion of parseValue, and with it the stack. The top-level value has depth 0,
    // so depth 64 is still accepted and 65 is refused.
    static constexpr int kMaxDepth = 64;

    bool fail(const char* why) {
        // The first reason is kept. The constant false result lets callers write `return
        // fail(...)`.
        if (m_error.empty()) {
            m_error = why;
        }
        return false;
    }

    void skipSpace() {
        while (m_pos < m_text.size() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' ||
                                         m_text[m_pos] == '\n' || m_text[m_pos] == '\r')) {
            ++m_pos;
        }
    }

    bool literal(const char* word) {
        const std::string w(word);
        // Near the end of the text compare sees a shorter piece, which is simply unequal, so "tru"
        // fails without reading past the end.
        if (m_text.compare(m_pos, w.size(), w) != 0) {
            return fail("unknown literal");
        }
        m_pos += w.size();
        return true;
    }

    bool hex4(uint32_t& v) {
        // Checked once for all four digits, so the loop can read without testing the end.
        if (m_pos + 4 > m_text.size()) {
            return fail("short \\u escape");
        }
        v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_pos++];
            // Each digit shifts the earlier ones up by four bits: "00e9" ends as 0xE9.
            v <<= 4;
            if (c >= '0' && c <= '9') {
                v |= static_cast<uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                v |= static_cast<uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                v |= static_cast<uint32_t>(c - 'A' + 10);
            } else {
                return fail("bad \\u escape");
            }
        }
        return true;
    }

    // Expects the cursor on the opening quote and leaves it after the closing one. Characters are
    // appended, so `s` must come in empty; bytes outside escapes are copied as they are.
    bool parseString(std::string& s) {
        ++m_pos;  // opening quote
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos++];
            if (c == '"') {
                return true;
            }
            if (c != '\\') {
                s.push_back(c);
                continue;
            }
            if (m_pos >= m_text.size()) {
                // A backslash as the last character leaves the loop and is reported as an
                // unterminated string.
                break;
            }
            const char esc = m_text[m_pos++];
            switch (esc) {
                case '"':
                    s.push_back('"');
                    break;
                case '\\':
                    s.push_back('\\');
                    break;
                case '/':
                    s.push_back('/');
                    break;
                case 'b':
                    s.push_back('\b');
                    break;
                case 'f':
                    s.push_back('\f');
                    break;
                case 'n':
                    s.push_back('\n');
                    break;
                case 'r':
                    s.push_back('\r');
                    break;
                case 't':
                    s.push_back('\t');
                    break;
                case 'u': {
                    uint32_t cp;
                    if (!hex4(cp)) {
                        return false;
                    }
                    if (cp >= 0xD800 && cp < 0xDC00 && m_text.compare(m_pos, 2, "\\u") == 0) {
                        m_pos += 2;
                        uint32_t lo;
                        if (!hex4(lo)) {
                            return false;
                        }
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    appendUtf8(s, cp);
                    break;
                }
                default:
                    return fail("bad escape");
            }
        }
        return fail("unterminated string");
    }

    // The first character after white space decides the kind. Containers append to `v` and recurse
    // with depth + 1, so `v` must be a fresh value.
    bool parseValue(JsonValue& v, int depth) {
        if (depth > kMaxDepth) {
            return fail("nested too deeply");
        }
        skipSpace();
        if (m_pos >= m_text.size()) {
            return fail("value expected");
        }
        const char c = m_text[m_pos];
        if (c == '{') {
            v.kind = JsonValue::Kind::Object;
            ++m_pos;
            skipSpace();
            if (m_pos < m_text.size() && m_text[m_pos] == '}') {
                ++m_pos;
                return true;
            }
            for (;;) {
                // Also reached after a comma, where a name is required again; `{"a":1,}` therefore
                // fails here.
                skipSpace();
                if (m_pos >= m_text.size() || m_text[m_pos] != '"') {
                    return fail("member name expected");
                }
                std::string key;
                if (!parseString(key)) {
                    return false;
                }
                skipSpace();
                if (m_pos >= m_text.size() || m_text[m_pos] != ':') {
                    return fail("':' expected");
                }
                ++m_pos;
                // The member is added first and its value parsed in place, which avoids copying
                // subtrees. Repeated names are all kept, in file order.
                v.members.emplace_back(std::move(key), JsonValue());
                if (!parseValue(v.members.back().second, depth + 1)) {
                    return false;
                }
                skipSpace();
                if (m_pos < m_text.size() && m_text[m_pos] == ',') {
                    ++m_pos;
                    continue;
                }
                if (m_pos < m_text.size() && m_text[m_pos] == '}') {
                    ++m_pos;
                    return true;
                }
                return fail("',' or '}' expected");
            }
        }
        if (c == '[') {
            v.kind = JsonValue::Kind::Array;
            ++m_pos;
            skipSpace();
            if (m_pos < m_text.size() && m_text[m_pos] == ']') {
                ++m_pos;
                return true;
            }
            for (;;) {
                v.items.emplace_back();
                // After a comma another value is required: `[1,]` fails because ']' starts no
                // value.
                if (!parseValue(v.items.back(), depth + 1)) {
                    return false;
                }
                skipSpace();
                if (m_pos < m_text.size() && m_text[m_pos] == ',') {
                    ++m_pos;
                    continue;
                }
                if (m_pos < m_text.size() && m_text[m_pos] == ']') {
                    ++m_pos;
                    return true;
                }
                return fail("',' or ']' expected");
            }
        }
        if (c == '"') {
            v.kind = JsonValue::Kind::String;
            return parseString(v.text);
        }
        if (c == 't' || c == 'f') {
            v.kind = JsonValue::Kind::Bool;
            v.boolean = c == 't';
            return literal(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            v.kind = JsonValue::Kind::Null;
            return literal("null");
        }
        // A number is kept as its text and not converted, so long integers lose no digits and the
        // user of the value picks the conversion.
        const size_t start = m_pos;
        while (m_pos < m_text.size() &&
               std::string("+-0123456789.eE").find(m_text[m_pos]) != std::string::npos) {
            ++m_pos;
        }
        if (m_pos == start) {
            return fail("unexpected character");
        }
        v.kind = JsonValue::Kind::Number;
        v.text = m_text.substr(start, m_pos - start);
        return true;
    }

    const std::string& m_text;
    size_t m_pos = 0;
    std::string m_error;
};

// A missing field reads as empty text, not as an error. The parser fills `text` only for strings
// and numbers, so null, objects and arrays give it no text to return either.
std::string valueText(const JsonValue* v) {
    if (v == nullptr) {
        return std::string();
    }
    if (v->kind == JsonValue::Kind::Bool) {
        return v->boolean ? "true" : "false";
    }
    return v->text;
}

Bytes hexField(const JsonValue* v, const std::string& path) {
    if (v == nullptr || v->kind != JsonValue::Kind::String) {
        // Unlike valueText, this reports a missing field. ADD_FAILURE does not stop the test, so
        // the caller goes on with empty bytes.
        ADD_FAILURE() << "no hex field " << path;
        return Bytes();
    }
    return fromHex(v->text);
}

}  // namespace

// Walks one object level per dot. For "a.b" the first round takes "a" and moves `start` to 2, and
// the second takes "b" and returns its value. A step through something that is not an object, or a
// name not found, gives null. A name that itself contains a dot cannot be reached, and of repeated
// names the first is returned.
const JsonValue* JsonValue::find(const std::string& path) const {
    const JsonValue* cur = this;
    size_t start = 0;
    for (;;) {
        const size_t dot = path.find('.', start);
        const std::string key = path.substr(start, dot == std::string::npos ? dot : dot - start);
        if (cur->kind != Kind::Object) {
            return nullptr;
        }
        const JsonValue* next = nullptr;
        for (const auto& m : cur->members) {
            if (m.first == key) {
                next = &m.second;
                break;
            }
        }
        if (next == nullptr || dot == std::string::npos) {
            return next;
        }
        cur = next;
        start = dot + 1;
    }
}

bool parseJson(const std::string& text, JsonValue& out, std::string* error) {
    // Clears what an earlier parse left, since the parser appends to members and items. After a
    // failure `out` holds the part parsed so far.
    out = JsonValue();
    JsonParser parser(text);
    return parser.parseDocument(out, error);
}

bool WycheproofTest::hasFlag(const std::string& flag) const {
    for (const auto& f : flags) {
        if (f == flag) {
            return true;
        }
    }
    return false;
}

std::string WycheproofTest::str(const std::string& path) const {
    return valueText(json->find(path));
}

Bytes WycheproofTest::hex(const std::string& path) const {
    return hexField(json->find(path), path);
}

std::string WycheproofTest::describe() const {
    std::string s = "tcId " + std::to_string(tcId) + " (" + comment + ") [";
    // Flags are joined with ", ", giving for instance `tcId 7 (short) [A, B] expected valid`.
    for (size_t i = 0; i < flags.size(); ++i) {
        s += (i ? ", " : "") + flags[i];
    }
    return s + "] expected " + result;
}

std::string WycheproofGroup::str(const std::string& path) const {
    return valueText(json->find(path));
}

Bytes WycheproofGroup::hex(const std::string& path) const {
    return hexField(json->find(path), path);
}

size_t WycheproofFile::testCount() const {
    size_t n = 0;
    // Counts the tests actually loaded; numberOfTests is what the file declares, and the loader
    // does not compare the two.
    for (const auto& g : groups) {
        n += g.tests.size();
    }
    return n;
}

bool loadWycheproof(const std::string& path, WycheproofFile& out, std::string* error) {
    out = WycheproofFile();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error != nullptr) {
            *error = "cannot read " + path;
        }
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    // The tree has its own heap allocation, so the node pointers kept in groups and tests do not
    // depend on where the WycheproofFile object itself lies.
    out.root = std::make_unique<JsonValue>();
    if (!parseJson(ss.str(), *out.root, error)) {
        return false;
    }
    auto bad = [&](const std::string& why) {
        if (error != nullptr) {
            *error = path + ": " + why;
        }
        return false;
    };
    out.algorithm = valueText(out.root->find("algorithm"));
    // A missing count becomes empty text, which atoi turns into 0.
    out.numberOfTests = std::atoi(valueText(out.root->find("numberOfTests")).c_str());
    const JsonValue* groups = out.root->find("testGroups");
    if (groups == nullptr || groups->kind != JsonValue::Kind::Array) {
        return bad("no testGroups");
    }
    // This loop and the one over tests must bind by reference: the addresses of `g` and `t` are
    // stored, and those of loop copies would dangle.
    for (const JsonValue& g : groups->items) {
        WycheproofGroup group;
        group.json = &g;
        const JsonValue* tests = g.find("tests");
        if (tests == nullptr || tests->kind != JsonValue::Kind::Array) {
            return bad("a group without tests");
        }
        for (const JsonValue& t : tests->items) {
            WycheproofTest test;
            test.json = &t;
            const JsonValue* id = t.find("tcId");
            const JsonValue* result = t.find("result");
            // tcId must be a number because it is converted below; for the result only its
            // presence is required.
            if (id == nullptr || id->kind != JsonValue::Kind::Number || result == nullptr) {
                return bad("a test without tcId or result");
            }
            test.tcId = std::atoi(id->text.c_str());
            test.result = result->text;
            test.comment = valueText(t.find("comment"));
            // Flags are optional; a test without them keeps an empty list.
            if (const JsonValue* flags = t.find("flags")) {
                for (const JsonValue& f : flags->items) {
                    test.flags.push_back(f.text);
                }
            }
            group.tests.push_back(std::move(test));
        }
        // Groups are added one by one, so after a false return `out` may hold the groups before
        // the bad one.
        out.groups.push_back(std::move(group));
    }
    return true;
}

std::string wycheproofPath(const std::string& name) {
    return zvtest::vectorsDir() + "/wycheproof/" + name;
}

}  // namespace zvtest
