#include "support/Wycheproof.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zvtest {

namespace {

class Reader {
public:
    explicit Reader(const std::string& t) : m_t(t) {}

    bool document(JsonValue& out) {
        skipBlank();
        if (!value(out, 0)) {
            return false;
        }
        skipBlank();
        return m_pos == m_t.size() || fail("text after the document");
    }
    const std::string& error() const { return m_error; }

private:
    bool fail(const char* what) {
        if (m_error.empty()) {
            m_error = std::string(what) + " at offset " + std::to_string(m_pos);
        }
        return false;
    }
    void skipBlank() {
        while (m_pos < m_t.size() &&
               (m_t[m_pos] == ' ' || m_t[m_pos] == '\t' || m_t[m_pos] == '\n' ||
                m_t[m_pos] == '\r')) {
            ++m_pos;
        }
    }
    bool literal(const char* word) {
        size_t n = std::char_traits<char>::length(word);
        if (m_t.compare(m_pos, n, word) != 0) {
            return fail("unknown literal");
        }
        m_pos += n;
        return true;
    }
    bool value(JsonValue& v, int depth) {
        if (depth > 64) {
            return fail("nesting too deep");
        }
        if (m_pos >= m_t.size()) {
            return fail("end of text");
        }
        char c = m_t[m_pos];
        if (c == '{') {
            return object(v, depth);
        }
        if (c == '[') {
            return array(v, depth);
        }
        if (c == '"') {
            v.kind = JsonValue::Kind::String;
            return string(v.text);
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
        return number(v);
    }
    bool number(JsonValue& v) {
        size_t start = m_pos;
        if (m_pos < m_t.size() && m_t[m_pos] == '-') {
            ++m_pos;
        }
        size_t digits = m_pos;
        while (m_pos < m_t.size() && ((m_t[m_pos] >= '0' && m_t[m_pos] <= '9') ||
                                      m_t[m_pos] == '.' || m_t[m_pos] == 'e' ||
                                      m_t[m_pos] == 'E' || m_t[m_pos] == '+' ||
                                      m_t[m_pos] == '-')) {
            ++m_pos;
        }
        if (m_pos == digits) {
            return fail("not a value");
        }
        v.kind = JsonValue::Kind::Number;
        v.text = m_t.substr(start, m_pos - start);
        return true;
    }
    bool hex4(uint32_t& v) {
        if (m_pos + 4 > m_t.size()) {
            return fail("short \\u escape");
        }
        v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = m_t[m_pos++];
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
    bool string(std::string& out) {
        ++m_pos;  // opening quote
        out.clear();
        while (m_pos < m_t.size()) {
            char c = m_t[m_pos++];
            if (c == '"') {
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                return fail("control character in a string");
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_pos >= m_t.size()) {
                break;
            }
            char e = m_t[m_pos++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    uint32_t cp = 0;
                    if (!hex4(cp)) {
                        return false;
                    }
                    if (cp >= 0xD800 && cp <= 0xDBFF && m_t.compare(m_pos, 2, "\\u") == 0) {
                        m_pos += 2;
                        uint32_t low = 0;
                        if (!hex4(low)) {
                            return false;
                        }
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            appendUtf8(out, 0xFFFD);
                            cp = low;
                        }
                    }
                    appendUtf8(out, cp);
                    break;
                }
                default:
                    return fail("unknown escape");
            }
        }
        return fail("unterminated string");
    }
    bool array(JsonValue& v, int depth) {
        v.kind = JsonValue::Kind::Array;
        ++m_pos;
        skipBlank();
        if (m_pos < m_t.size() && m_t[m_pos] == ']') {
            ++m_pos;
            return true;
        }
        for (;;) {
            v.items.emplace_back();
            skipBlank();
            if (!value(v.items.back(), depth + 1)) {
                return false;
            }
            skipBlank();
            if (m_pos < m_t.size() && m_t[m_pos] == ',') {
                ++m_pos;
                continue;
            }
            if (m_pos < m_t.size() && m_t[m_pos] == ']') {
                ++m_pos;
                return true;
            }
            return fail("expected , or ]");
        }
    }
    bool object(JsonValue& v, int depth) {
        v.kind = JsonValue::Kind::Object;
        ++m_pos;
        skipBlank();
        if (m_pos < m_t.size() && m_t[m_pos] == '}') {
            ++m_pos;
            return true;
        }
        for (;;) {
            skipBlank();
            if (m_pos >= m_t.size() || m_t[m_pos] != '"') {
                return fail("expected a member name");
            }
            v.members.emplace_back();
            if (!string(v.members.back().first)) {
                return false;
            }
            skipBlank();
            if (m_pos >= m_t.size() || m_t[m_pos] != ':') {
                return fail("expected :");
            }
            ++m_pos;
            skipBlank();
            if (!value(v.members.back().second, depth + 1)) {
                return false;
            }
            skipBlank();
            if (m_pos < m_t.size() && m_t[m_pos] == ',') {
                ++m_pos;
                continue;
            }
            if (m_pos < m_t.size() && m_t[m_pos] == '}') {
                ++m_pos;
                return true;
            }
            return fail("expected , or }");
        }
    }

    const std::string& m_t;
    size_t m_pos = 0;
    std::string m_error;
};

std::string strOf(const JsonValue* v) {
    return v != nullptr && v->kind == JsonValue::Kind::String ? v->text : std::string();
}

Bytes hexOf(const JsonValue* v) {
    std::string s = strOf(v);
    return s.empty() ? Bytes() : fromHex(s);
}

}  // namespace

const JsonValue* JsonValue::find(const std::string& name) const {
    for (const auto& m : members) {
        if (m.first == name) {
            return &m.second;
        }
    }
    return nullptr;
}

int64_t JsonValue::asInt() const {
    return kind == Kind::Number ? std::strtoll(text.c_str(), nullptr, 10) : 0;
}

bool parseJson(const std::string& text, JsonValue& out, std::string* error) {
    Reader r(text);
    out = JsonValue();
    bool ok = r.document(out);
    if (!ok && error != nullptr) {
        *error = r.error();
    }
    return ok;
}

bool WycheproofTest::hasFlag(const std::string& flag) const {
    for (const auto& f : flags) {
        if (f == flag) {
            return true;
        }
    }
    return false;
}

std::string WycheproofTest::str(const std::string& name) const { return strOf(fields.find(name)); }

Bytes WycheproofTest::hex(const std::string& name) const { return hexOf(fields.find(name)); }

std::string WycheproofTest::describe() const {
    std::string s = "tcId " + std::to_string(tcId) + " (" + comment + ") " + result + " [";
    for (size_t i = 0; i < flags.size(); ++i) {
        s += (i == 0 ? "" : ",") + flags[i];
    }
    return s + "]";
}

std::string WycheproofGroup::str(const std::string& name) const { return strOf(attrs.find(name)); }

int64_t WycheproofGroup::num(const std::string& name) const {
    const JsonValue* v = attrs.find(name);
    return v == nullptr ? 0 : v->asInt();
}

Bytes WycheproofGroup::hex(const std::string& name) const { return hexOf(attrs.find(name)); }

size_t WycheproofFile::testCount() const {
    size_t n = 0;
    for (const auto& g : groups) {
        n += g.tests.size();
    }
    return n;
}

WycheproofFile loadWycheproof(const std::string& path) {
    WycheproofFile f;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        f.error = "Wycheproof file not found: " + path;
        return f;
    }
    f.found = true;
    std::stringstream ss;
    ss << in.rdbuf();
    JsonValue root;
    if (!parseJson(ss.str(), root, &f.error)) {
        f.error = path + ": " + f.error;
        return f;
    }
    f.algorithm = strOf(root.find("algorithm"));
    if (const JsonValue* n = root.find("numberOfTests")) {
        f.numberOfTests = n->asInt();
    }
    if (const JsonValue* notes = root.find("notes")) {
        f.notes = *notes;
    }
    JsonValue* groups = nullptr;
    for (auto& m : root.members) {
        if (m.first == "testGroups") {
            groups = &m.second;
        }
    }
    if (groups == nullptr || groups->kind != JsonValue::Kind::Array) {
        f.error = path + ": no testGroups";
        return f;
    }
    // The parsed document is taken apart (moved, not copied).
    for (JsonValue& g : groups->items) {
        WycheproofGroup group;
        group.attrs.kind = JsonValue::Kind::Object;
        JsonValue tests;
        for (auto& m : g.members) {
            if (m.first == "tests") {
                tests = std::move(m.second);
            } else {
                group.attrs.members.push_back(std::move(m));
            }
        }
        for (JsonValue& t : tests.items) {
            WycheproofTest test;
            if (const JsonValue* id = t.find("tcId")) {
                test.tcId = id->asInt();
            }
            test.comment = strOf(t.find("comment"));
            test.result = strOf(t.find("result"));
            if (const JsonValue* flags = t.find("flags")) {
                for (const JsonValue& fl : flags->items) {
                    test.flags.push_back(fl.text);
                }
            }
            test.fields = std::move(t);
            group.tests.push_back(std::move(test));
        }
        f.groups.push_back(std::move(group));
    }
    if (static_cast<int64_t>(f.testCount()) != f.numberOfTests) {
        f.error = path + ": read " + std::to_string(f.testCount()) + " tests, the file says " +
                  std::to_string(f.numberOfTests);
        return f;
    }
    f.ok = true;
    return f;
}

}  // namespace zvtest
