/*
 * Checks StringBuffer's escaping and decoding for URLs, JSON, hex, XML and template markers. Edge
 * cases sit in tables with literal results, while generated texts are compared with Python's own
 * libraries. For those, a test writes its inputs as hex into one Python program, runs it once and
 * matches output line i with input i, so the line count is asserted before any line is used. Hex
 * keeps control bytes and broken UTF-8 from disturbing the program's quoting. The generators start
 * from fixed numbers, so an index in a failure message names the same input on every run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/containers/zvHashMap.h"
#include "core/text/StringBuffer.h"
#include "support/Hex.h"

namespace zavora {
namespace {

using zvtest::fromHex;
using zvtest::runPython;
using zvtest::toHex;

std::string textOf(const StringBuffer& sb) { return std::string(sb.getString(), sb.getSize()); }

// Deterministic random Unicode text in UTF-8: ASCII (all printable marks and
// some controls), Latin-1, other BMP characters and supplementary ones.
std::string randomUtf8(uint32_t seed, size_t chars) {
    // The xorshift steps below would give zero for ever from a zero state. A 32-bit seed cannot
    // cancel the upper half of this constant, so the state never starts at zero.
    uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
    // The state is captured by reference, so each call moves it on; a captured copy would not
    // carry over to the code outside.
    auto next = [&x]() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    std::string out;
    for (size_t i = 0; i < chars; ++i) {
        // Of ten equally likely values, five give ASCII, two give two-byte, two give three-byte
        // and one gives four-byte characters.
        uint32_t kind = next() % 10;
        uint32_t cp;
        if (kind < 5) {
            // Gives 0x01 to 0x7F. Zero is left out, which lets tests pass these texts as C strings
            // without losing their tail.
            cp = 0x01 + static_cast<uint32_t>(next() % 0x7F);
        } else if (kind < 7) {
            // Gives 0x80 to 0x7FF, the whole range that UTF-8 writes in two bytes.
            cp = 0x80 + static_cast<uint32_t>(next() % 0x780);
        } else if (kind < 9) {
            cp = 0x800 + static_cast<uint32_t>(next() % 0xF7FF);
            // Surrogates have no valid UTF-8 form, and Python's strict decoding would raise an
            // error on them, so one fixed character takes their place.
            if (cp >= 0xD800 && cp <= 0xDFFF) {
                cp = 0x4E2D;
            }
        } else {
            // The remainder is at most 0xFFFFE, so the highest value is 0x10FFFE, still within
            // Unicode.
            cp = 0x10000 + static_cast<uint32_t>(next() % 0xFFFFF);
        }
        zvtest::appendUtf8(out, cp);
    }
    return out;
}

std::string hexOf(const std::string& s) { return toHex(s.data(), s.size()); }

std::string fromHexStr(const std::string& h) {
    auto b = fromHex(h);
    return std::string(b.begin(), b.end());
}

// Python prints one hex line per input line.
std::vector<std::string> pythonLines(const std::string& program) {
    bool ok = false;
    std::string out = runPython(program, &ok);
    // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void.
    // After a failed run the callers' check of the line count stops the test.
    EXPECT_TRUE(ok) << out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    // An empty output line is stored as an empty string, so a blank answer does not shift the ones
    // after it.
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

TEST(StringBufferEscape, PercentEncodersEdgeCases) {
    struct Row {
        const char* in;
        const char* queryStrict;
        const char* pathStrict;
        const char* queryLenient;
        const char* pathLenient;
    };
    // For "a b&c=d/e" both query encoders keep '&' and '=', the strict path encoder escapes both,
    // and the lenient path encoder escapes only '&'. The lenient query encoder alone writes a
    // blank as '+', which is why it must turn a real '+' into %2B.
    const Row rows[] = {
        {"a b&c=d/e", "a%20b&c=d/e", "a%20b%26c%3Dd/e", "a+b&c=d/e", "a%20b%26c=d/e"},
        {"/a b/c:d", "/a%20b/c%3Ad", "/a%20b/c:d", "/a+b/c:d", "/a%20b/c:d"},
        {"x=1?y", "x=1?y", "x%3D1%3Fy", "x=1?y", "x=1%3Fy"},
        {"+*", "%2B%2A", "%2B%2A", "%2B%2A", "+*"},
        {"\xC3\xA9", "%C3%A9", "%C3%A9", "%C3%A9", "%C3%A9"},
        {"%20already", "%20already", "%20already", "%20already", "%20already"},
        // A '%' that starts no escape is encoded; a broken lead byte is
        // escaped alone and the separator after it stays one.
        {"100%", "100%25", "100%25", "100%25", "100%25"},
        {"%zz%4", "%25zz%254", "%25zz%254", "%25zz%254", "%25zz%254"},
        {"\xC3/\xFF&", "%C3/%FF&", "%C3/%FF%26", "%C3/%FF&", "%C3/%FF%26"},
        {"", "", "", "", ""},
    };
    for (const Row& r : rows) {
        // The order here must match the order of the expected strings below, since the index k
        // ties the two together.
        const std::function<bool(StringBuffer&)> ops[] = {
            [](StringBuffer& s) { return s.urlEncodeQueryStrict(); },
            [](StringBuffer& s) { return s.urlEncodePathStrict(); },
            [](StringBuffer& s) { return s.urlEncodeQueryLenient(); },
            [](StringBuffer& s) { return s.urlEncodePathLenient(); },
        };
        const char* expected[] = {r.queryStrict, r.pathStrict, r.queryLenient, r.pathLenient};
        for (int k = 0; k < 4; ++k) {
            // The encoders rewrite the buffer in place, so each one needs its own copy of the
            // input; a second pass would start from encoded text.
            StringBuffer sb(r.in);
            ASSERT_TRUE(ops[k](sb));
            EXPECT_EQ(textOf(sb), expected[k]) << "input '" << r.in << "' encoder " << k;
        }
    }
}

// All four encoders against urllib.parse.quote with their kept sets; the
// lenient query encoder against quote_plus. '%' is left out of the input
// because our encoders keep it on purpose (no double encoding) while quote
// does not.
TEST(StringBufferEscape, PercentEncodersMatchPythonQuote) {
    std::vector<std::string> inputs;
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        std::string s = randomUtf8(seed, 1 + seed % 40);
        // '%' is never part of a multi-byte UTF-8 sequence, so exchanging single bytes leaves the
        // text well formed.
        for (char& c : s) {
            if (c == '%') {
                c = ' ';
            }
        }
        inputs.push_back(s);
    }
    std::string program =
        "import sys, urllib.parse as u\n"
        "data = [";
    for (const auto& s : inputs) {
        program += "'" + hexOf(s) + "',";
    }
    // Each line carries four results in the order strict query, strict path, lenient query,
    // lenient path. They are separated by blanks, which hex never contains. Letters, digits and
    // the marks _ . - ~ are kept by quote whatever the safe argument says.
    program +=
        "]\n"
        "for h in data:\n"
        "    b = bytes.fromhex(h)\n"
        "    r = [u.quote(b, safe=\"&./=?_~-\"), u.quote(b, safe=\"./:_~-\"),\n"
        "         u.quote_plus(b, safe=\"!$&'()./:<=>?@_~-\"),\n"
        "         u.quote(b, safe=\"!$'()*+./:<=>@_~-\")]\n"
        "    print(' '.join(x.encode().hex() for x in r))\n";
    auto lines = pythonLines(program);
    ASSERT_EQ(lines.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::istringstream parts(lines[i]);
        // If a line has too few fields, the rest stay empty and the comparisons below fail.
        std::string want[4];
        for (auto& w : want) {
            parts >> w;
        }
        StringBuffer a(inputs[i].c_str());
        StringBuffer b(inputs[i].c_str());
        StringBuffer c(inputs[i].c_str());
        StringBuffer d(inputs[i].c_str());
        ASSERT_TRUE(a.urlEncodeQueryStrict() && b.urlEncodePathStrict() &&
                    c.urlEncodeQueryLenient() && d.urlEncodePathLenient());
        EXPECT_EQ(hexOf(textOf(a)), want[0]) << i;
        EXPECT_EQ(hexOf(textOf(b)), want[1]) << i;
        EXPECT_EQ(hexOf(textOf(c)), want[2]) << i;
        EXPECT_EQ(hexOf(textOf(d)), want[3]) << i;
    }
}

// A UTF-8 sequence cut by the end of the text: only the bytes present are
// encoded, nothing past the end is read (checked under ASan with a heap block
// of the exact size); in JSON each ill-formed part becomes U+FFFD.
TEST(StringBufferEscape, TruncatedUtf8AtEndIsNotOverread) {
    // 0xF0 announces four bytes but two are there, and 0xE2 announces three but stands alone. 0xFC
    // never begins a valid sequence.
    const std::string cut[] = {"ab\xF0\x9F", "\xE2", "x\xFC\x80"};
    const std::string pct[] = {"ab%F0%9F", "%E2", "x%FC%80"};
    // F0 9F is a valid beginning and counts as one ill-formed part, so it gives one U+FFFD. FC and
    // 80 cannot belong together and give one each.
    const std::string json[] = {"ab\xEF\xBF\xBD", "\xEF\xBF\xBD", "x\xEF\xBF\xBD\xEF\xBF\xBD"};
    for (size_t i = 0; i < 3; ++i) {
        StringBuffer* sb =
            StringBuffer::createNewSbN(cut[i].data(), static_cast<uint32_t>(cut[i].size()));
        ASSERT_NE(sb, nullptr);
        // Has to come before the encoding: with spare capacity behind the text, a read past the
        // cut sequence would stay inside the block and go unnoticed.
        sb->minimizeMemory();
        ASSERT_TRUE(sb->urlEncodePathStrict());
        EXPECT_EQ(textOf(*sb), pct[i]);
        // createNewSbN hands over a heap object, which the test must give back through deleteSb.
        StringBuffer::deleteSb(sb);

        // 100 bytes of quotes force a heap text; the cut unit is at its end.
        std::string s = std::string(100, '"') + cut[i];
        StringBuffer j;
        ASSERT_TRUE(j.appendN(s.data(), static_cast<uint32_t>(s.size())));
        j.minimizeMemory();
        ASSERT_TRUE(j.jsonEscape());
        std::string want;
        for (int k = 0; k < 100; ++k) {
            // Each quote doubles in size to backslash and quote, so 200 bytes of output come
            // before the repaired end.
            want += "\\\"";
        }
        EXPECT_EQ(textOf(j), want + json[i]);
    }
}

// Byte strings built to break UTF-8 in every way (lone lead and continuation
// bytes, a quote or backslash right after a lead byte, overlong forms,
// surrogates, values above U+10FFFF, cut sequences) mixed with ASCII
// controls, quotes and well-formed characters; then plain random bytes.
std::vector<std::string> hostileByteStrings() {
    // Joining pieces makes further cases: "%4" followed by "a" forms a complete escape with a
    // lowercase digit, and a cut sequence may be completed by a lone continuation byte. The last
    // piece is built with a length, since its second byte is zero.
    const std::vector<std::string> pieces = {"a",
                                             "Z",
                                             "/",
                                             "%",
                                             "%4",
                                             "%41",
                                             "%zz",
                                             "+",
                                             " ",
                                             "&",
                                             "=",
                                             "?",
                                             "\"",
                                             "\\",
                                             "\x01",
                                             "\x1f",
                                             "\x7f",
                                             "\n",
                                             "\xC3\xA9",
                                             "\xE2\x82\xAC",
                                             "\xF0\x9F\x98\x80",
                                             "\xC3",
                                             "\xC3\"",
                                             "\xE2\x82",
                                             "\xE2\x82\"",
                                             "\xF0\x9F\x98",
                                             "\x80",
                                             "\xBF",
                                             "\xC0\x80",
                                             "\xC1\xBF",
                                             "\xE0\x80\x80",
                                             "\xED\xA0\x80",
                                             "\xF4\x90\x80\x80",
                                             "\xF5",
                                             "\xFF",
                                             "\xFE\\",
                                             "\xF8\x88\x80\x80\x80",
                                             std::string("\xC2\x00", 2)};
    std::vector<std::string> out;
    uint64_t x = 0x5DEECE66Dull;
    auto next = [&x]() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (int i = 0; i < 150; ++i) {
        std::string s;
        // From 1 to 12 pieces, so no string is empty.
        const int count = 1 + static_cast<int>(next() % 12);
        for (int k = 0; k < count; ++k) {
            s += pieces[next() % pieces.size()];
        }
        out.push_back(s);
    }
    for (uint32_t seed = 1; seed <= 50; ++seed) {
        // The lengths jump about below 97: seed 1 gives 7 bytes and seed 14 gives 98 % 97 = 1. As
        // 97 is prime, none of these seeds gives 0.
        zvtest::Bytes b = zvtest::randomBytes(seed * 7 % 97, seed);
        out.emplace_back(b.begin(), b.end());
    }
    return out;
}

// Every escaped result is the body of a JSON string python reads, and reads
// as python's own repair of the bytes (each ill-formed part one U+FFFD).
TEST(StringBufferEscape, JsonEscapeOfAnyBytesIsValidJson) {
    const std::vector<std::string> inputs = hostileByteStrings();
    std::string program = "import json\nfor raw, esc in [";
    for (const auto& s : inputs) {
        StringBuffer sb;
        ASSERT_TRUE(sb.appendN(s.data(), static_cast<uint32_t>(s.size())));
        const std::string before = textOf(sb);  // appendN drops zero bytes at the end
        ASSERT_TRUE(sb.jsonEscape());
        // The raw bytes are taken from the buffer before escaping, not from s, because Python must
        // repair exactly the bytes that jsonEscape was given.
        program += "('" + hexOf(before) + "','" + hexOf(textOf(sb)) + "'),";
    }
    // json.loads refuses raw control characters below 0x20, so one left unescaped is reported as
    // invalid. Wrong UTF-8 in the result raises a UnicodeDecodeError, which is also a ValueError,
    // so a bad input still prints its own line instead of ending the program. ascii() keeps that
    // line free of line breaks.
    program +=
        "]:\n"
        "    try:\n"
        "        got = json.loads('\"' + bytes.fromhex(esc).decode('utf-8') + '\"')\n"
        "        want = bytes.fromhex(raw).decode('utf-8', 'replace')\n"
        "        print('ok' if got == want else 'differs ' + ascii(got) + ' ' + ascii(want))\n"
        "    except ValueError as e:\n"
        "        print('invalid ' + str(e))\n";
    auto lines = pythonLines(program);
    ASSERT_EQ(lines.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(lines[i], "ok") << i;
    }
}

// Every result of the four percent-encoders is valid percent-encoding: only
// the encoder's kept characters and %XX escapes, and it decodes to what the
// input means (an escape already in the input stays one; any other byte comes
// back as itself).
TEST(StringBufferEscape, PercentEncodersOfAnyBytesAreValid) {
    const std::vector<std::string> inputs = hostileByteStrings();
    using Encoder = std::function<bool(StringBuffer&)>;
    // The string beside each encoder lists the marks it may leave as they are. '%' is taken out
    // again in Python, where the pattern accepts it only as part of an escape. The '+' in the
    // third entry stands for an encoded blank.
    const std::vector<std::pair<std::string, Encoder>> encoders = {
        {"%&-./=?_~", [](StringBuffer& b) { return b.urlEncodeQueryStrict(); }},
        {"%-./:_~", [](StringBuffer& b) { return b.urlEncodePathStrict(); }},
        {"!$%&'()-./:<=>?@_~+", [](StringBuffer& b) { return b.urlEncodeQueryLenient(); }},
        {"!$%'()*+-./:<=>@_~", [](StringBuffer& b) { return b.urlEncodePathLenient(); }},
    };
    std::string program =
        "import re, urllib.parse\n"
        "for marks, plus, raw, enc in [";
    for (size_t e = 0; e < encoders.size(); ++e) {
        for (const auto& s : inputs) {
            StringBuffer sb;
            ASSERT_TRUE(sb.appendN(s.data(), static_cast<uint32_t>(s.size())));
            const std::string before = textOf(sb);
            ASSERT_TRUE(encoders[e].second(sb));
            // Index 2 is the lenient query encoder, the one whose '+' must be read back as a
            // blank. Changing the order of the encoders means changing this test too.
            program += "('" + hexOf(encoders[e].first) + "'," + (e == 2 ? "True" : "False") + ",'" +
                       hexOf(before) + "','" + hexOf(textOf(sb)) + "'),";
        }
    }
    // New escapes have uppercase digits, but lowercase ones are accepted because an escape already
    // in the input is kept as written. Both sides are decoded before comparing, so "%41" in the
    // input and in the result both mean 'A', and a '%' that began no escape must come back from
    // %25.
    program +=
        "]:\n"
        "    marks = bytes.fromhex(marks).decode().replace('%', '')\n"
        "    enc = bytes.fromhex(enc)\n"
        "    ok = re.fullmatch(rb'(?:[A-Za-z0-9' + re.escape(marks).encode() +"
        " rb']|%[0-9A-F]{2}|%[0-9A-Fa-f]{2})*', enc) is not None\n"
        "    dec = enc.replace(b'+', b' ') if plus else enc\n"
        "    same = urllib.parse.unquote_to_bytes(dec) == "
        "urllib.parse.unquote_to_bytes(bytes.fromhex(raw))\n"
        "    print('ok' if ok and same else 'bad ' + enc.decode('latin-1'))\n";
    auto lines = pythonLines(program);
    ASSERT_EQ(lines.size(), inputs.size() * encoders.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i], "ok") << "encoder " << i / inputs.size() << " input "
                                  << i % inputs.size();
    }
}

TEST(StringBufferEscape, JsonEscapeEdgeCases) {
    StringBuffer sb;
    const char in[] = "\t\"\\/\x01\x7f\x1f\b\f\r\n";
    // The size of the array includes the terminator, hence the minus one.
    ASSERT_TRUE(sb.appendN(in, sizeof(in) - 1));
    ASSERT_TRUE(sb.jsonEscape());
    EXPECT_EQ(textOf(sb), "\\t\\\"\\\\/\\u0001\x7f\\u001F\\b\\f\\r\\n");
    StringBuffer plain("nothing to do \xC3\xA9");
    ASSERT_TRUE(plain.jsonEscape());
    EXPECT_EQ(textOf(plain), "nothing to do \xC3\xA9");
    // Ill-formed UTF-8 becomes U+FFFD (one per maximal ill-formed part), and
    // a quote after a broken lead byte is escaped like any other; a text that
    // needs only the repair is still rewritten.
    const std::pair<const char*, const char*> repairs[] = {
        {"evil\xC3\",\"admin\":\"true", "evil\xEF\xBF\xBD\\\",\\\"admin\\\":\\\"true"},
        {"\xE2\x82\\", "\xEF\xBF\xBD\\\\"},
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    // E2 82 is the beginning of a valid sequence, so both bytes share one U+FFFD before the
    // backslash is doubled. ED A0 80 would encode a surrogate and is already wrong at its second
    // byte, so each of its three bytes gets a replacement of its own.
    for (const auto& r : repairs) {
        StringBuffer repaired(r.first);
        ASSERT_TRUE(repaired.jsonEscape());
        EXPECT_EQ(textOf(repaired), r.second) << hexOf(r.first);
    }
}

// python's json.loads of "..." around our escaped text gives back the text.
TEST(StringBufferEscape, JsonEscapeReadByPython) {
    std::vector<std::string> inputs;
    // Gives 40 texts of 1 to 40 characters. They are well formed, so no repair takes place and the
    // text must come back byte for byte.
    for (uint32_t seed = 100; seed < 140; ++seed) {
        inputs.push_back(randomUtf8(seed, 1 + seed % 50));
    }
    std::string program = "import json\nfor h in [";
    std::vector<std::string> escaped;
    for (const auto& s : inputs) {
        StringBuffer sb;
        ASSERT_TRUE(sb.appendN(s.data(), static_cast<uint32_t>(s.size())));
        ASSERT_TRUE(sb.jsonEscape());
        program += "'" + hexOf(textOf(sb)) + "',";
    }
    // The quotes are added here because jsonEscape produces only the body of the string, not a
    // complete JSON value.
    program +=
        "]:\n"
        "    print(json.loads('\"' + bytes.fromhex(h).decode('utf-8') + '\"')"
        ".encode('utf-8').hex())\n";
    auto lines = pythonLines(program);
    ASSERT_EQ(lines.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(lines[i], hexOf(inputs[i])) << i;
    }
}

// json.dumps with ensure_ascii writes every non-ASCII character as \uXXXX,
// characters outside the BMP as a surrogate pair: decoding must give the
// UTF-8 of the original text, emoji included.
TEST(StringBufferEscape, JsonUnescapeOfPythonDumps) {
    std::vector<std::string> inputs;
    for (uint32_t seed = 200; seed < 240; ++seed) {
        inputs.push_back(randomUtf8(seed, 1 + seed % 60));
    }
    // Makes sure that surrogate pairs occur whatever characters the generator happens to pick.
    inputs.push_back("\xF0\x9F\x98\x80 smile \xF0\x9F\x8E\x89");
    std::string program = "import json\nfor h in [";
    for (const auto& s : inputs) {
        program += "'" + hexOf(s) + "',";
    }
    // The slice [1:-1] cuts off the quotes that dumps puts around the text, since the decoder
    // takes the body alone.
    program +=
        "]:\n"
        "    print(json.dumps(bytes.fromhex(h).decode('utf-8'), ensure_ascii=True)[1:-1]"
        ".encode().hex())\n";
    auto lines = pythonLines(program);
    ASSERT_EQ(lines.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::string body = fromHexStr(lines[i]);
        StringBuffer out;
        ASSERT_TRUE(
            StringBuffer::jsonUnescapeAppend(body.data(), static_cast<uint32_t>(body.size()), out));
        EXPECT_EQ(hexOf(textOf(out)), hexOf(inputs[i])) << body;
    }
}

TEST(StringBufferEscape, JsonUnescapeEdgeCases) {
    struct Row {
        std::string in;
        std::string out;
    };
    const Row rows[] = {
        {"\\u00e9", "\xC3\xA9"},
        {"\\x", ""},
        {"\\u12", "12"},
        {"a\\", "a"},
        {"\\\"\\\\\\/\\b\\f\\n\\r\\t", "\"\\/\b\f\n\r\t"},
        {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
        // Lone surrogates (high at the end, high before a non-surrogate,
        // low alone) become U+FFFD.
        {"\\ud83d", "\xEF\xBF\xBD"},
        {"\\ud83dx", "\xEF\xBF\xBDx"},
        {"\\ud83d\\u0041",
         "\xEF\xBF\xBD"
         "A"},
        {"\\ude00z", "\xEF\xBF\xBDz"},
    };
    for (const Row& r : rows) {
        StringBuffer out;
        ASSERT_TRUE(
            StringBuffer::jsonUnescapeAppend(r.in.data(), static_cast<uint32_t>(r.in.size()), out));
        EXPECT_EQ(hexOf(textOf(out)), hexOf(r.out)) << r.in;
    }
    // Long input crosses the 200-byte chunks.
    std::string longIn;
    std::string longOut;
    // Each unit has seven bytes before and three after decoding. Neither divides 200, so chunk
    // borders fall inside units and an escape cut there must still be decoded whole.
    for (int i = 0; i < 300; ++i) {
        longIn += "\\u00e9x";
        longOut += "\xC3\xA9x";
    }
    // The prefix shows that decoded text is added behind what the target already holds.
    StringBuffer out("pre");
    ASSERT_TRUE(
        StringBuffer::jsonUnescapeAppend(longIn.data(), static_cast<uint32_t>(longIn.size()), out));
    EXPECT_EQ(textOf(out), "pre" + longOut);
}

TEST(StringBufferEscape, HexDecode) {
    struct Row {
        const char* in;
        const char* hex;
    };
    // An odd number of digits is read as if a zero stood in front: "ABC" gives 0a bc, not ab 0c. A
    // character that is no hex digit does not make the call fail, as "0g" still yields one byte.
    const Row rows[] = {{"ABC", "0abc"},      {"A", "0a"}, {"0g", "30"},
                        {"00ff10", "00ff10"}, {"", ""},    {"deadBEEF", "deadbeef"}};
    for (const Row& r : rows) {
        DataBuffer db;
        ASSERT_TRUE(StringBuffer::hexDecode(r.in, static_cast<uint32_t>(std::strlen(r.in)), db));
        EXPECT_EQ(toHex(db.getData(), db.getSize()), r.hex) << r.in;
    }
    // Longer than one 500-byte chunk.
    auto bytes = zvtest::randomBytes(1234, 7);
    // 1234 bytes make 2468 digits, so the decoder has to join several chunks without losing or
    // repeating a byte.
    std::string hex = toHex(bytes);
    StringBuffer sb(hex.c_str());
    DataBuffer db;
    ASSERT_TRUE(sb.hexDecodeTo(db));
    EXPECT_EQ(toHex(db.getData(), db.getSize()), hex);
}

TEST(StringBufferEscape, XmlEntities) {
    StringBuffer a("a<b>&\"c'");
    // The apostrophe is left alone here, although the decoder further down does understand &apos;.
    ASSERT_TRUE(a.encodeXmlEntities());
    EXPECT_EQ(textOf(a), "a&lt;b&gt;&amp;&quot;c'");

    StringBuffer b("<keep>&<x>\"'");
    // Offset 6 is the length of "<keep>", so that markup is not touched. Unlike the call above,
    // this one leaves double quotes as they are.
    ASSERT_TRUE(b.encodeXmlEntitiesFrom(6));
    EXPECT_EQ(textOf(b), "<keep>&amp;&lt;x&gt;\"'");
    StringBuffer c("abc");
    // An offset past the end counts as success with nothing to do.
    ASSERT_TRUE(c.encodeXmlEntitiesFrom(10));
    EXPECT_EQ(textOf(c), "abc");

    StringBuffer d("a&amp;lt;b");
    // Decoding is a single pass: the '&' that comes out of &amp; is not read again with the "lt;"
    // behind it. Otherwise text that was escaped twice would lose both levels at once.
    EXPECT_EQ(d.decodeXmlEntitiesFrom(0), 1u);
    EXPECT_EQ(textOf(d), "a&lt;b");
    StringBuffer e("&lt;&amp;&apos;&quot;&gt;&#65;&x");
    // The five named entities count. The numeric &#65; and the unfinished &x stay in the text and
    // are not counted.
    EXPECT_EQ(e.decodeXmlEntitiesFrom(0), 5u);
    EXPECT_EQ(textOf(e), "<&'\">&#65;&x");
    StringBuffer f("&lt;&lt;");
    // Offset 4 is where the second entity starts, so the first stays encoded.
    EXPECT_EQ(f.decodeXmlEntitiesFrom(4), 1u);
    EXPECT_EQ(textOf(f), "&lt;<");
    EXPECT_EQ(f.decodeXmlEntitiesFrom(99), 0u);
}

TEST(StringBufferEscape, TemplateVars) {
    _zvHashMap vars;
    ASSERT_TRUE(vars.insertString("x", "5"));
    ASSERT_TRUE(vars.insertString("count", "7"));
    ASSERT_TRUE(vars.insertString("q", "say \"hi\" a&b"));
    struct Row {
        const char* in;
        int kind;
        const char* out;
    };
    // A name without a value is replaced by nothing, while a marker without its closing brace
    // stays as text. In {$i.count} only the part behind the dot is looked up. A second brace in
    // front keeps the whole marker unreplaced. The two rows with q show that the number decides
    // how an inserted value is escaped: with 22 its quotes get backslashes, with 0 it goes in
    // unchanged.
    const Row rows[] = {
        {"a{$x}b", 0, "a5b"},
        {"a{$y}b", 0, "ab"},
        {"a{$x", 0, "a{$x"},
        {"{$i.count}/{$b.x}", 0, "7/5"},
        {"{{$x}", 0, "{{$x}"},
        {"end{", 0, "end{"},
        {"v={$q}", 22, "v=say \\\"hi\\\" a&b"},
        {"v={$q}", 0, "v=say \"hi\" a&b"},
    };
    for (const Row& r : rows) {
        StringBuffer sb(r.in);
        sb.applyTemplateVars(vars, r.kind);
        EXPECT_EQ(textOf(sb), r.out) << r.in;
    }
    StringBuffer u("q={$q}");
    // With 4 the value must lose its raw quotes and blanks. Only their absence is checked, not the
    // exact form of the escapes.
    u.applyTemplateVars(vars, 4);
    EXPECT_EQ(u.containsChar('"'), false);
    EXPECT_EQ(u.containsChar(' '), false);
}

}  // namespace
}  // namespace zavora
