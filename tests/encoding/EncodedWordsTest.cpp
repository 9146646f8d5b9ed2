/*
 * Checks the encoding and decoding of non-ASCII mail header text, both as Q and B encoded words
 * and as charset-tagged percent-encoded values. Sample texts are encoded in four ways, then
 * decoded by python's email package and by ContentCoding itself, and both results must equal the
 * original bytes. Text goes to python and comes back as hex, one line per item, so results are
 * matched to inputs purely by position. Further tests pin exact output, fold points and the
 * treatment of malformed words with literal strings.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "core/text/ZvStr.h"
#include "encoding/codec/ContentCoding.h"
#include "support/Hex.h"

namespace zavora {
namespace {

using zvtest::fromHex;
using zvtest::runPython;
using zvtest::toHex;

// Building from pointer and size keeps zero bytes that a C-string copy would cut off.
std::string textOf(const StringBuffer& sb) { return std::string(sb.getString(), sb.getSize()); }
std::string hexOf(const std::string& s) { return toHex(s.data(), s.size()); }

std::vector<std::string> linesOf(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    // getline drops the newline and adds no extra entry after the last one, while an empty line in
    // the middle still counts, so positions stay aligned with the inputs.
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// Header values: ASCII, accented Latin, Cyrillic, CJK and emoji, short and
// long enough to be folded.
std::vector<std::string> sampleValues() {
    std::vector<std::string> v = {
        "caf\xC3\xA9 cr\xC3\xA8me",
        "plain ascii = ? _ , value",
        "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80",
        "\xF0\x9F\x98\x80 emoji \xF0\x9F\x8E\x89",
    };
    std::string longText;
    // Each round adds 18 bytes (11 characters), 216 bytes in total, well past the fold limits
    // checked in WordShapes.
    for (int i = 0; i < 12; ++i) {
        longText += "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E text \xC3\xA9 ";
    }
    v.push_back(longText);
    std::string longAscii;
    for (int i = 0; i < 10; ++i) {
        longAscii += "subject line words " + std::to_string(i) + " ";
    }
    // The accented letter at the end matters: encodeBWordsFolded leaves pure ASCII unencoded, so
    // without it this long value would never be folded into B words.
    v.push_back(longAscii + "\xC3\xA9");
    return v;
}

// python's email.header.decode_header recovers the text of our words.
std::string pythonDecodeHeader(const std::vector<std::string>& headers) {
    std::string program =
        "from email.header import decode_header, make_header\n"
        "for h in [";
    for (const auto& h : headers) {
        // Folded headers contain CR LF, which would break a quoted python literal; hex digits need
        // no escaping.
        program += "'" + hexOf(h) + "',";
    }
    program +=
        "]:\n"
        "    s = bytes.fromhex(h).decode('ascii')\n"
        "    print(str(make_header(decode_header(s))).encode('utf-8').hex())\n";
    bool ok = false;
    std::string out = runPython(program, &ok);
    EXPECT_TRUE(ok) << out;
    return out;
}

TEST(EncodedWords, QAndBWordsDecodedByPython) {
    auto values = sampleValues();
    std::vector<std::string> headers;
    // Each value adds exactly four headers, in the order Q, B, folded Q, folded B. The comparison
    // below finds the value again as i / 4, so adding or removing a form means changing that
    // divisor.
    for (const auto& v : values) {
        ContentCoding cc;
        StringBuffer q;
        ASSERT_TRUE(cc.encodeQWord(v.data(), static_cast<uint32_t>(v.size()), "utf-8", q));
        headers.push_back(textOf(q));
        StringBuffer b;
        ASSERT_TRUE(
            ContentCoding::encodeBWord(v.data(), static_cast<uint32_t>(v.size()), "UTF-8", b));
        headers.push_back(textOf(b));
        StringBuffer qf;
        ASSERT_TRUE(cc.encodeQWordsFolded(v.data(), static_cast<uint32_t>(v.size()), true, 65001,
                                          "utf-8", qf));
        headers.push_back(textOf(qf));
        StringBuffer bf;
        LogBase log;
        ASSERT_TRUE(ContentCoding::encodeBWordsFolded(v.data(), static_cast<uint32_t>(v.size()),
                                                      true, 65001, "utf-8", bf, log));
        headers.push_back(textOf(bf));
    }
    auto lines = linesOf(pythonDecodeHeader(headers));
    // This must stop the test on a mismatch, because the loop below indexes lines by header
    // number.
    ASSERT_EQ(lines.size(), headers.size());
    for (size_t i = 0; i < headers.size(); ++i) {
        // Header 5, for example, is the plain B word of values[1].
        EXPECT_EQ(lines[i], hexOf(values[i / 4])) << headers[i];
        // Our own decoder too.
        StringBuffer back(headers[i].c_str());
        LogBase log;
        // The buffer is decoded in place: back holds the header before the call and the UTF-8 text
        // after it.
        ASSERT_TRUE(ContentCoding::QB_DecodeToUtf8(back, log));
        EXPECT_EQ(textOf(back), values[i / 4]) << headers[i];
    }
}

TEST(EncodedWords, WordShapes) {
    ContentCoding cc;
    StringBuffer q;
    // A null charset name yields the label utf-8. A space is written as an underscore, which is
    // why a real underscore has to be escaped as =5F in the next case.
    ASSERT_TRUE(cc.encodeQWord("a b=c", 5, nullptr, q));
    EXPECT_EQ(textOf(q), "=?utf-8?Q?a_b=3Dc?=");
    q.clear();
    // The flag stays set on cc for the rest of this test; the later inputs contain no commas, so
    // it does not affect them.
    cc.m_escapeCommas = true;
    ASSERT_TRUE(cc.encodeQWord("a,b?_", 5, "x", q));
    EXPECT_EQ(textOf(q), "=?x?Q?a=2Cb=3F=5F?=");

    LogBase log;
    StringBuffer b;
    ASSERT_TRUE(ContentCoding::encodeBWordsFolded("plain text", 10, true, 65001, "utf-8", b, log));
    EXPECT_EQ(textOf(b), "plain text");
    b.clear();
    // The input is already in the named code page and its bytes are encoded as they are: E9 stays
    // one byte in the base64 data instead of becoming the UTF-8 pair C3 A9.
    ASSERT_TRUE(
        ContentCoding::encodeBWordsFolded("caf\xE9 abcde", 10, true, 1252, "windows-1252", b, log));
    EXPECT_EQ(textOf(b), "=?windows-1252?B?Y2Fm6SBhYmNkZQ==?=");

    // A long value is cut into words of at most 18 characters.
    std::string v;
    for (int i = 0; i < 50; ++i) {
        v += "\xC3\xA9";
    }
    b.clear();
    // The length is in bytes: 50 characters of two bytes each. Cuts are counted in characters, so
    // no pair is split between words.
    ASSERT_TRUE(ContentCoding::encodeBWordsFolded(v.data(), 100, true, 65001, "utf-8", b, log));
    std::string s = textOf(b);
    size_t words = 0;
    // The increment steps past the start of the last match; without it find would return the same
    // position forever.
    for (size_t pos = 0; (pos = s.find("=?utf-8?B?", pos)) != std::string::npos; ++pos) {
        ++words;
    }
    EXPECT_EQ(words, 3u);  // 18 + 18 + 14 characters
    EXPECT_NE(s.find("?=\r\n =?utf-8?B?"), std::string::npos);

    // Q folding: 60 bytes give one word, 61 bytes several of 50 units.
    std::string a60(60, 'a');
    StringBuffer q60;
    ASSERT_TRUE(cc.encodeQWordsFolded(a60.data(), 60, true, 65001, "utf-8", q60));
    EXPECT_EQ(textOf(q60), "=?utf-8?Q?" + a60 + "?=");
    std::string a61(61, 'a');
    StringBuffer q61;
    ASSERT_TRUE(cc.encodeQWordsFolded(a61.data(), 61, true, 65001, "utf-8", q61));
    EXPECT_EQ(textOf(q61), "=?utf-8?Q?" + std::string(50, 'a') + "?=\r\n =?utf-8?Q?" +
                               std::string(11, 'a') + "?=");
}

TEST(EncodedWords, DecodeEdgeCases) {
    struct Row {
        const char* in;
        const char* out;
    };
    const Row rows[] = {
        {"=?utf-8?Q?a?= =?utf-8?Q?b?=", "ab"},
        {"Re: =?utf-8?Q?caf=C3=A9?=", "Re: caf\xC3\xA9"},
        {"=?8BIT?Q?=C3=A9?=", "\xC3\xA9"},
        // A word that never closes stays as it is.
        {"x =?utf-8?Q?a?= tail =?utf-8?Q?b", "x a tail =?utf-8?Q?b"},
        {"a =?x?Q?b c", "a =?x?Q?b c"},
        {"=?utf-8?", "=?utf-8?"},
        {"=?utf-8?Q", "=?utf-8?Q"},
        {"v =?utf-8?Qx?= w", "v =?utf-8?Qx?= w"},
        {"=?iso-8859-1?q?caf=E9?=", "caf\xC3\xA9"},
        {"=?iso-8859-1?B?Y2Fm6Q==?=", "caf\xC3\xA9"},
        {"=?unknown-cs?Q?raw?=", "raw"},
        {"=?utf-8?Q?"
         "?= after",
         " after"},
        {"no words at all", "no words at all"},
        {"=?utf-8?Q?a=?=", "a="},
        {"=?utf-8?Q?a=09b?=", "a\tb"},
    };
    for (const Row& r : rows) {
        StringBuffer sb(r.in);
        LogBase log;
        ASSERT_TRUE(ContentCoding::QB_DecodeToUtf8(sb, log));
        EXPECT_EQ(textOf(sb), r.out) << r.in;
    }
    uint32_t n = 0;
    // A raw tab is dropped here, whereas the escaped =09 in the table above yields one; a lone =
    // at the end is kept. The caller owns the result and takes its length from n.
    uint8_t* d = ContentCoding::decodeQAlloc("a\tb=", 0, n);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d), n), "ab=");
    deleteBytes(d);
    // Empty input gives a null pointer, so there is nothing to release.
    EXPECT_EQ(ContentCoding::decodeQAlloc("", 0, n), nullptr);
}

// decodeStarEncoded equals python's collapse_rfc2231_value of the value.
TEST(EncodedWords, StarValuesMatchPython) {
    const std::vector<std::string> values = {
        "utf-8''%E2%82%AC",         "iso-8859-1''%E9t%E9", "UTF-8''na%C3%AFve%20file.txt",
        "windows-1252''%80%20sign", "utf-8''plain",        "''%41%42",
    };
    std::string program =
        "from email.utils import collapse_rfc2231_value, decode_rfc2231\n"
        "from urllib.parse import unquote\n"
        "for h in [";
    for (const auto& v : values) {
        program += "'" + hexOf(v) + "',";
    }
    // Unquoting as latin-1 turns each percent escape into one character of the same value, which
    // collapse_rfc2231_value converts back to bytes and decodes with the charset: %E2%82%AC
    // becomes three characters, then the euro sign, printed as e282ac. An empty charset falls back
    // to cp1252, which gives the same letters for the ASCII bytes of ''%41%42.
    program +=
        "]:\n"
        "    s = bytes.fromhex(h).decode('ascii')\n"
        "    t = decode_rfc2231(s)\n"
        "    t = (t[0] or 'cp1252', t[1], unquote(t[2], encoding='latin-1'))\n"
        "    print(collapse_rfc2231_value(t).encode('utf-8').hex())\n";
    bool ok = false;
    auto lines = linesOf(runPython(program, &ok));
    ASSERT_TRUE(ok);
    ASSERT_EQ(lines.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        StringBuffer in(values[i].c_str());
        StringBuffer out;
        StringBuffer cs;
        LogBase log;
        ASSERT_TRUE(ContentCoding::decodeStarEncoded(in, "utf-8", out, cs, log));
        EXPECT_EQ(hexOf(textOf(out)), lines[i]) << values[i];
    }
    StringBuffer in("utf-8''%E2%82%AC");
    StringBuffer out;
    StringBuffer cs;
    LogBase log;
    // With no default charset passed, the name comes from the value itself and is reported in cs.
    ASSERT_TRUE(ContentCoding::decodeStarEncoded(in, nullptr, out, cs, log));
    EXPECT_EQ(textOf(cs), "utf-8");
    StringBuffer plain("no quotes here");
    out.clear();
    // Without quotes the value is copied unchanged. Only out was cleared beforehand, so cs still
    // holds utf-8 from the previous call, and the last check proves that the call empties it.
    ASSERT_TRUE(ContentCoding::decodeStarEncoded(plain, "utf-8", out, cs, log));
    EXPECT_EQ(textOf(out), "no quotes here");
    EXPECT_EQ(textOf(cs), "");
}

}  // namespace
}  // namespace zavora
