// The code-page converter: routing, byte-order marks, the Unicode forms against
// python's codecs, HZ against python's hz codec, the error actions, and bad
// input under mutation.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/os/CodePages.h"
#include "core/text/StringBuffer.h"
#include "encoding/PyRef.h"
#include "encoding/charset/CodePageTables.h"
#include "encoding/charset/EncodingConvert.h"
#include "encoding/charset/UnicodeRoutines.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"

using namespace zavora;
using zvtest::Bytes;
using zvtest::fromHex;
using zvtest::toHex;

namespace {

struct Result {
    bool ok;
    std::string hex;
    bool imperfect;
};

Result conv(uint32_t from, uint32_t to, const Bytes& in, uint32_t action = 0,
            const std::string& prefixHex = "") {
    LogNull log;
    EncodingConvert ec;
    ec.setErrorAction(action);
    DataBuffer out;
    Bytes prefix = fromHex(prefixHex);
    EXPECT_TRUE(out.append(prefix.data(), static_cast<uint32_t>(prefix.size())));
    bool ok = ec.EncConvert(from, to, in.empty() ? nullptr : in.data(),
                            static_cast<uint32_t>(in.size()), out, log);
    return {ok, toHex(out.getData(), out.getSize()), ec.wasImperfect()};
}

Result convHex(uint32_t from, uint32_t to, const std::string& hex, uint32_t action = 0) {
    return conv(from, to, fromHex(hex), action);
}

Bytes utf8Of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Mixed UTF-8 texts: ASCII, Latin, Greek, Cyrillic, CJK, Hangul, symbols,
// supplementary-plane characters, the BOM character and controls.
std::vector<Bytes> unicodeCorpus() {
    const char* texts[] = {
        "plain ASCII text, with punctuation: !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~",
        "caf\xc3\xa9 na\xc3\xafve \xc3\x85ngstr\xc3\xb6m \xe2\x82\xac 100",
        "\xce\x9a\xce\xb1\xce\xbb\xce\xb7\xce\xbc\xce\xad\xcf\x81\xce\xb1 "
        "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9"
        "\xe3\x83\x88 \xed\x95\x9c\xea\xb5\xad\xec\x96\xb4 \xe4\xb8\xad\xe6\x96\x87",
        "emoji \xf0\x9f\x98\x80 and \xf0\x9d\x84\x9e music \xf4\x8f\xbf\xbf end",
        "\xef\xbb\xbf"
        "starts with a BOM character",
        "tabs\tand\r\nline breaks\x01\x7f",
        "+plus-minus- and ~tilde~ \xe2\x80\x94 dash",
        "",
    };
    std::vector<Bytes> out;
    for (const char* t : texts) {
        out.push_back(utf8Of(t));
    }
    return out;
}

}  // namespace

// ---- Routing ----

TEST(EncodingConvert, RoutingEdgeCases) {
    struct Case {
        uint32_t from;
        uint32_t to;
        const char* in;
        bool ok;
        const char* out;
    };
    const Case cases[] = {
        {65001, 1252, "", true, ""},
        {65001, 1200, "efbbbf", true, ""},  // only a BOM of the source
        {1200, 65001, "fffe", true, ""},
        {1201, 65001, "feff", true, ""},
        {12000, 65001, "fffe0000", true, ""},
        {5, 65001, "255044462d312e", true, "255044462d312e"},  // "%PDF-1." copied
        {65001, 5, "255044462d31", false, ""},                 // "%PDF-1" alone is converted
        {0, 65001, "c3a9", true, "c3a9"},
        {1252, 0, "e9", true, "e9"},
        {5, 5, "ff00", true, "ff00"},
        {65001, 5, "41", false, ""},
        {5, 65001, "41", false, ""},
        {37, 65001, "c1c2", true, "4142"},  // EBCDIC is a table page
        {65001, 37, "4142", true, "c1c2"},
        {65001, 1200, "efbbbf41", true, "4100"},
        {65001, 12000, "efbbbf41", true, "fffe000041000000"},  // BOM as U+FEFF
        {1201, 1200, "00410042", true, "41004200"},
        {1200, 1201, "41004200", true, "00410042"},
        {1200, 1201, "fffe4100", true, "0041"},
        {1201, 1200, "fffe4100", true, "4100"},  // the mark decides the order
        {20000, 65001, "41", false, ""},         // no table: nothing, no message
        {65001, 20000, "41", false, ""},
        {20000, 1200, "41", false, ""},
        {20000, 1201, "41", false, ""},  // the real result, not true
        {1252, 1201, "41e9", true, "004100e9"},
        {1252, 1200, "8000", true, "ac200000"},
        {1253, 1200, "d2", true, ""},  // unmapped: dropped, still true
        {932, 1200, "82a0", true, "4230"},
        {932, 1200, "4182", true, "4100"},            // lone lead byte at the end
        {1200, 65001, "410000004200", true, "4142"},  // U+0000 vanishes in UTF-8
        {1200, 1252, "410000004200", true, "410042"},
        {1200, 65001, "3dd800de", true, "f09f9880"},
        {1200, 65001, "3dd84100", true, "eda0bd41"},  // lone high surrogate
        {1200, 65001, "00dc", true, "edb080"},        // lone low surrogate
        {1200, 65001, "410042", false, "41"},         // odd length
        {65001, 1200, "c080", true, ""},              // over-long NUL
        {65001, 1200, "c0af41", true, "4100"},        // over-long '/'
        {65001, 1200, "e282", true, ""},              // cut short
        {65001, 1200, "e28241", true, "4100"},        // bad continuation
        {1200, 1256, "6306", true, "33"},             // Arabic-Indic three
        {1200, 28596, "f906", true, "39"},
        {1200, 28591, "ac20", false, ""},      // no mapping in Latin-1
        {10004, 65001, "b1b2", true, "3231"},  // Mac Arabic run reversed
        {10004, 65001, "a8a9", true, "2928"},
        {10004, 65001, "b1", true, "31"},
        {1252, 65000, "e9", true, "2b414f6b2d"},  // "+AOk-"
        {65000, 1252, "2b414f6b2d", true, "e9"},
        {65001, 55000, "4041", true, "0041"},  // GSM '@' is septet 0
        {55000, 65001, "0041", true, "4041"},
        {55000, 1252, "0041", true, "4041"},
    };
    for (const Case& c : cases) {
        Result r = convHex(c.from, c.to, c.in);
        EXPECT_EQ(r.ok, c.ok) << c.from << "->" << c.to << " " << c.in;
        EXPECT_EQ(r.hex, c.out) << c.from << "->" << c.to << " " << c.in;
    }
}

TEST(EncodingConvert, ImperfectFlag) {
    EXPECT_TRUE(convHex(1253, 1200, "d2").imperfect);
    EXPECT_FALSE(convHex(1252, 1200, "41").imperfect);
    EXPECT_TRUE(convHex(65001, 1200, "c080").imperfect);
    EXPECT_TRUE(convHex(1200, 28591, "ac20").imperfect);
    EXPECT_TRUE(convHex(20000, 1201, "41").imperfect);
    // A converter reused: the flag tells about the last conversion only.
    LogNull log;
    EncodingConvert ec;
    DataBuffer out;
    const uint8_t bad = 0xD2;
    const uint8_t good = 0x41;
    ASSERT_TRUE(ec.EncConvert(1253, 1200, &bad, 1, out, log));
    EXPECT_TRUE(ec.wasImperfect());
    ASSERT_TRUE(ec.EncConvert(1253, 1200, &good, 1, out, log));
    EXPECT_FALSE(ec.wasImperfect());
}

TEST(EncodingConvert, UsAsciiFiltersOnlyWhatItAppended) {
    // The caller's bytes (UTF-8 of e-acute) stay; the appended non-ASCII go.
    Result r = conv(20127, 65001, fromHex("41804200ff43"), 0, "c3a9");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.hex, "c3a9414243");
    EXPECT_TRUE(r.imperfect);
    // To the Latin pages the bytes are copied unchanged.
    EXPECT_EQ(convHex(20127, 1252, "4180").hex, "4180");
}

TEST(EncodingConvert, ByNameEntryPoints) {
    os::setProcessCodePagesForTest(1252, 850);
    LogNull log;
    EncodingConvert ec;
    const uint8_t e9 = 0xE9;
    DataBuffer out;
    ASSERT_TRUE(ec.convertFromCharset(StringBuffer("Latin_1"), 65001, &e9, 1, out, log));
    EXPECT_EQ(toHex(out.getData(), out.getSize()), "c3a9");
    out.clear();
    // Unknown source name: taken as UTF-8 (the byte E9 alone is then invalid).
    ASSERT_TRUE(ec.convertFromCharset(StringBuffer("klingon"), 1200, &e9, 1, out, log));
    EXPECT_EQ(out.getSize(), 0u);
    out.clear();
    ASSERT_TRUE(ec.convertToCharset(1252, StringBuffer("klingon"), &e9, 1, out, log));
    EXPECT_EQ(toHex(out.getData(), out.getSize()), "c3a9");
    out.clear();
    ASSERT_TRUE(ec.convertToCharsetWithBom(1252, StringBuffer("utf-16be"), &e9, 1, out, log));
    EXPECT_EQ(toHex(out.getData(), out.getSize()), "feff00e9");
    out.clear();
    ASSERT_TRUE(ec.convertToCharsetWithBom(1252, StringBuffer("nothing"), &e9, 1, out, log));
    EXPECT_EQ(toHex(out.getData(), out.getSize()), "efbbbfc3a9");
    out.clear();
    ASSERT_TRUE(ec.convertWithBom(1252, 1200, &e9, 1, out, log));
    EXPECT_EQ(toHex(out.getData(), out.getSize()), "fffee900");
    out.clear();
    ASSERT_TRUE(ec.convertWithBom(1252, 0, &e9, 1, out, log));  // 0: the source page
    EXPECT_EQ(toHex(out.getData(), out.getSize()), "e9");
    out.clear();
    // The mark stays when the conversion fails.
    EXPECT_FALSE(ec.convertWithBom(20000, 1201, &e9, 1, out, log));
    EXPECT_EQ(toHex(out.getData(), out.getSize()), "feff");
    out.clear();
    ASSERT_TRUE(ec.convertFromAnsi(65001, &e9, 1, out, log));
    EXPECT_EQ(toHex(out.getData(), out.getSize()), "c3a9");
    out.clear();
    const uint8_t utf8[2] = {0xC3, 0xA9};
    ASSERT_TRUE(ec.convertToAnsi(65001, utf8, 2, out, log));
    EXPECT_EQ(toHex(out.getData(), out.getSize()), "e9");
}

TEST(EncodingConvert, Iso2022Routing) {
    // ISO-2022-JP for U+3042 is ESC $ B 24 22 ESC ( B.
    EXPECT_EQ(convHex(50220, 932, "1b2442242 21b2842").hex, "82a0");
    EXPECT_EQ(convHex(50220, 65001, "1b244224221b2842").hex, "e38182");
    Result back = convHex(65001, 50220, "e3818241");
    EXPECT_TRUE(back.ok);
    EXPECT_EQ(back.hex, "1b244224221b284241");
}

// ---- Unicode forms against python ----

TEST(EncodingConvert, UnicodeFormsMatchPython) {
    std::vector<Bytes> corpus = unicodeCorpus();
    struct Form {
        uint32_t page;
        const char* codec;
    };
    const Form forms[] = {{1200, "utf-16-le"},  {1201, "utf-16-be"},  {12000, "utf-32-le"},
                          {12001, "utf-32-be"}, {65005, "utf-32-le"}, {65006, "utf-32-be"}};
    for (const Form& f : forms) {
        bool ok = false;
        std::vector<std::string> want = zvtest::pyEach(
            corpus, "", std::string("b.decode('utf-8').encode('") + f.codec + "')", &ok);
        ASSERT_TRUE(ok) << "python3 is needed";
        for (size_t i = 0; i < corpus.size(); ++i) {
            Result r = conv(65001, f.page, corpus[i]);
            EXPECT_TRUE(r.ok) << f.page << " #" << i;
            // Only UTF-32 keeps a leading BOM character (UTF-16 drops it as
            // the source's byte-order mark).
            std::string expect = want[i];
            if ((f.page == 1200 || f.page == 1201) && i == 5) {
                expect = expect.substr(4);
            }
            EXPECT_EQ(r.hex, expect) << f.page << " #" << i;
            // And back.
            Result b = conv(f.page, 65001, fromHex(want[i]));
            EXPECT_TRUE(b.ok) << f.page << " #" << i;
            std::string text = toHex(corpus[i]);
            if (i == 5) {
                text = text.substr(6);  // a leading U+FEFF is read as the mark
            }
            EXPECT_EQ(b.hex, text) << f.page << " back #" << i;
        }
    }
}

TEST(EncodingConvert, Utf7InteroperatesWithPython) {
    std::vector<Bytes> corpus = unicodeCorpus();
    bool ok = false;
    std::vector<std::string> pyUtf7 =
        zvtest::pyEach(corpus, "", "b.decode('utf-8').encode('utf-7')", &ok);
    ASSERT_TRUE(ok);
    std::vector<Bytes> ours;
    for (size_t i = 0; i < corpus.size(); ++i) {
        Result r = conv(65001, 65000, corpus[i]);
        EXPECT_TRUE(r.ok) << i;
        ours.push_back(fromHex(r.hex));
        // Python's UTF-7 decodes to our text.
        // (A leading U+FEFF is text here: UTF-7 has no byte-order mark.)
        Result b = conv(65000, 65001, fromHex(pyUtf7[i]));
        EXPECT_EQ(b.hex, toHex(corpus[i])) << i;
    }
    // Our UTF-7 decodes in python to the same text.
    std::vector<std::string> decoded =
        zvtest::pyEach(ours, "", "b.decode('utf-7').encode('utf-8')", &ok);
    ASSERT_TRUE(ok);
    for (size_t i = 0; i < corpus.size(); ++i) {
        std::string text = toHex(corpus[i]);
        EXPECT_EQ(decoded[i], i == 5 ? text.substr(6) : text) << i;
    }
}

TEST(EncodingConvert, RandomUtf16MatchesPython) {
    // Even-length random UTF-16: lone surrogates become three-byte sequences
    // (python's surrogatepass) and U+0000 is not written.
    std::vector<Bytes> inputs = zvtest::seededBuffers(0xC0DE16, 80);
    for (Bytes& b : inputs) {
        b.resize(b.size() & ~size_t{1});
    }
    const struct {
        uint32_t page;
        const char* codec;
    } forms[] = {{1200, "utf-16-le"}, {1201, "utf-16-be"}};
    for (const auto& f : forms) {
        bool ok = false;
        std::vector<std::string> want = zvtest::pyEach(
            inputs, "",
            std::string("b.decode('") + f.codec +
                "', 'surrogatepass').replace('\\x00', '').encode('utf-8', 'surrogatepass')",
            &ok);
        ASSERT_TRUE(ok);
        for (size_t i = 0; i < inputs.size(); ++i) {
            Bytes in = inputs[i];
            // A leading mark of either order would be taken as the byte order.
            if (in.size() >= 2 &&
                ((in[0] == 0xFF && in[1] == 0xFE) || (in[0] == 0xFE && in[1] == 0xFF))) {
                continue;
            }
            Result r = conv(f.page, 65001, in);
            EXPECT_TRUE(r.ok) << i;
            EXPECT_EQ(r.hex, want[i]) << f.page << " #" << i << " " << toHex(in);
        }
    }
}

TEST(EncodingConvert, RandomUtf8MatchesPython) {
    // Ill-formed UTF-8 is dropped byte by byte, as python's 'ignore' drops it.
    // Encoded surrogates (ED A0-BF) are accepted here and so are left out.
    std::vector<Bytes> inputs = zvtest::seededBuffers(0xC0DE08, 80);
    for (Bytes& b : inputs) {
        for (uint8_t& x : b) {
            if (x == 0xED) {
                x = 0xEE;
            }
        }
        if (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
            b[0] = 0x41;
        }
    }
    bool ok = false;
    std::vector<std::string> want =
        zvtest::pyEach(inputs, "", "b.decode('utf-8', 'ignore').encode('utf-16-le')", &ok);
    ASSERT_TRUE(ok);
    for (size_t i = 0; i < inputs.size(); ++i) {
        Result r = conv(65001, 1200, inputs[i]);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.hex, want[i]) << i << " " << toHex(inputs[i]);
    }
}

// ---- HZ ----

TEST(EncodingConvert, HzMatchesPython) {
    std::vector<Bytes> corpus = {
        utf8Of("ASCII only ~ with a tilde"),
        utf8Of("\xe4\xb8\xad\xe6\x96\x87 mixed \xe4\xb8\xad\xe5\x9b\xbd\xe4\xba\xba"
               "\xe6\xb0\x91 text"),
        utf8Of("\xe4\xbd\xa0\xe5\xa5\xbd\xef\xbc\x8c\xe4\xb8\x96\xe7\x95\x8c\xe3\x80\x82"),
        utf8Of("line one \xe4\xb8\x80\nline two \xe4\xba\x8c~~"),
        utf8Of("\xe2\x80\x9c\xe5\xad\x97\xe2\x80\x9d \xc3\xa9 pinyin"),
    };
    bool ok = false;
    std::vector<std::string> want =
        zvtest::pyEach(corpus, "", "b.decode('utf-8').encode('hz')", &ok);
    ASSERT_TRUE(ok);
    for (size_t i = 0; i < corpus.size(); ++i) {
        Result r = conv(65001, 52936, corpus[i]);
        EXPECT_TRUE(r.ok) << i;
        EXPECT_EQ(r.hex, want[i]) << i;
        Result b = conv(52936, 65001, fromHex(want[i]));
        EXPECT_TRUE(b.ok) << i;
        EXPECT_EQ(b.hex, toHex(corpus[i])) << i;
    }
    // Python's line continuation and an empty two-byte run.
    EXPECT_EQ(convHex(52936, 65001, "417e0a427e7b7e7d43").hex, "414243");
    // To another table page through the 936 table.
    EXPECT_EQ(conv(52936, 936, fromHex("7e7b56507e7d")).hex, "d6d0");
}

TEST(EncodingConvert, HzRefusesWhatItCannotCarry) {
    // Not in GB2312: dropped, false, imperfect.
    Result r = conv(65001, 52936,
                    utf8Of("a\xe2\x82\xac\xed\x95\x9c"
                           "b"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.hex, "6162");
    EXPECT_TRUE(r.imperfect);
    // Ill-formed HZ: a byte from 0x80, an unknown escape, a cut-off pair.
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {{"41c142", "4142"},
                          {"417e7842", "417842"},
                          {"7e7b56507e", "e4b8ad"},
                          {"7e7b56", ""},
                          {"417e", "41"}};
    for (const Case& c : cases) {
        Result b = convHex(52936, 65001, c.in);
        EXPECT_EQ(b.hex, c.out) << c.in;
        EXPECT_TRUE(b.imperfect) << c.in;
    }
}

// ---- Error actions ----

TEST(EncodingConvert, ErrorActions) {
    LogNull log;
    struct Case {
        uint32_t from;
        uint32_t to;
        const char* in;
        uint32_t action;
        const char* out;
    };
    const Case cases[] = {
        // 1253 has no byte 0xD2; Latin-1 has no U+20AC.
        {1253, 1200, "41d242", 1, "41003f3f42 00"},
        {1253, 1200, "41d242", 2, "410026002300780044003200 3b004200"},
        {1253, 1200, "41d242", 7, "4100d242 00"},
        {1253, 1200, "41d242", 8, "4100d20042 00"},
        {1253, 1200, "41d242", 6, "4100 4200"},  // the alternate converts nothing
        {1253, 1200, "41d242", 4, "41004200"},
        {1200, 28591, "4100ac204200", 1, "413f3f42"},
        {1200, 28591, "4100ac204200", 2, "41262378414332303b42"},
        {1200, 28591, "4100ac204200", 7, "41ac2042"},
        {1200, 28591, "4100ac204200", 6, "418042"},  // alternate page 1252
        {65001, 1200, "41ff42", 2, "410026002300780046004600 3b004200"},
        {65001, 1200, "41ff42", 7, "4100ff4200"},
        // Through the pivot: the replacement reaches the final output as is.
        {1253, 28591, "41d242", 1, "413f3f42"},
        {1253, 28591, "41d242", 7, "41d242"},
        {1253, 65001, "41d242", 1, "413f3f42"},
        {65001, 28591, "41e282ac42", 1, "413f3f42"},
        {65001, 28591, "41e282ac42", 7, "41e282ac42"},
        {65001, 28591, "41e282ac42", 2, "41262378453238324143 3b42"},
        {932, 1200, "41859f42", 1, "41003f3f42 00"},  // a pair without mapping
    };
    for (const Case& c : cases) {
        EncodingConvert ec;
        ec.setErrorAction(c.action);
        ec.setSubstitution("??", 2);
        ec.setAlternateCodePage(c.from == 1200 ? 1252 : 0);
        DataBuffer out;
        Bytes in = fromHex(c.in);
        (void)ec.EncConvert(c.from, c.to, in.data(), static_cast<uint32_t>(in.size()), out, log);
        EXPECT_EQ(toHex(out.getData(), out.getSize()), toHex(fromHex(c.out)))
            << c.from << "->" << c.to << " action " << c.action;
        EXPECT_TRUE(ec.wasImperfect());
    }
}

TEST(EncodingConvert, LongSubstitutionCrossesThePivot) {
    // Twelve bytes travel in three escapes of at most five.
    LogNull log;
    EncodingConvert ec;
    ec.setErrorAction(EncodingConvert::kActionSubstitute);
    ec.setSubstitution("<unmappable>", 12);
    DataBuffer out;
    const uint8_t in[3] = {0x41, 0xD2, 0x42};
    EXPECT_TRUE(ec.EncConvert(1253, 65001, in, 3, out, log));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.getData()), out.getSize()),
              "A<unmappable>B");
    // U+EFFD in the text is not an escape when no escape was written.
    // (UTF-8 of U+EFFD, then 03 "ABC", to 1252: the unit has no code and is
    // dropped; read as an escape it would swallow the three bytes after it.)
    Result r = convHex(65001, 1252, "eebfbd03414243");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.hex, "03414243");
}

// ---- Bad input under mutation ----

TEST(EncodingConvert, MutatedInputStaysInBounds) {
    LogNull log;
    const std::vector<Bytes> seeds = {
        fromHex("e697a5e69cace8aa9e41f09f988042c3a9"),  // UTF-8
        fromHex("3dd800de41000000e9004230"),            // UTF-16LE
        fromHex("82a0418140e9a0fcfc8182"),              // Shift-JIS
        fromHex("1b244224221b284241"),                  // ISO-2022-JP
        fromHex("7e7b5650497a7e7d417e7e"),              // HZ
        fromHex("2b414f6b2d412b32443355652d"),          // UTF-7
        fromHex("fffe000041000000e9000000"),            // UTF-32LE
        fromHex("b1b2a8a9c1c2"),                        // Mac Arabic
    };
    const uint32_t pages[] = {65001, 1200, 1201, 12000, 12001, 65000, 932,   936,   949,   950,
                              1252,  1256, 37,   10004, 20127, 50220, 50225, 52936, 55000, 51932};
    const uint32_t actions[] = {0, 1, 2, 6, 7, 8};
    uint64_t seed = 1;
    for (const Bytes& base : seeds) {
        std::vector<Bytes> variants;
        for (size_t cut = 0; cut <= base.size(); ++cut) {
            variants.emplace_back(base.begin(), base.begin() + static_cast<long>(cut));
        }
        for (int k = 0; k < 12; ++k) {
            Bytes m = base;
            Bytes r = zvtest::randomBytes(3, seed++);
            m[r[0] % m.size()] ^= static_cast<uint8_t>(1u << (r[1] % 8));
            m[r[2] % m.size()] = r[1];
            variants.push_back(m);
        }
        for (const Bytes& v : variants) {
            // An exact-size heap copy, so that ASan sees any read past the end.
            std::vector<uint8_t>* heap = new std::vector<uint8_t>(v);
            heap->shrink_to_fit();
            for (uint32_t from : pages) {
                for (uint32_t to : {65001u, 1200u, 1201u, 932u, 1252u, 52936u, 50220u, 12001u}) {
                    for (uint32_t action : actions) {
                        EncodingConvert ec;
                        ec.setErrorAction(action);
                        ec.setSubstitution("[bad!]", 6);
                        DataBuffer out;
                        (void)ec.EncConvert(from, to, heap->empty() ? nullptr : heap->data(),
                                            static_cast<uint32_t>(heap->size()), out, log);
                        if (action == 0 && to == 65001 && (from == 1252 || from == 932)) {
                            EXPECT_TRUE(isValidUtf8(out.getData(), out.getSize(), 0));
                        }
                    }
                }
            }
            delete heap;
        }
    }
}

// ---- What reaches the log ----

TEST(EncodingConvert, LogMessages) {
    const uint8_t a = 0x41;
    {
        // A page without a table fails silently outside verbose mode.
        zvtest::RecordingLog log;
        EncodingConvert ec;
        DataBuffer out;
        EXPECT_FALSE(ec.EncConvert(20000, 65001, &a, 1, out, log));
        EXPECT_FALSE(ec.EncConvert(65001, 20000, &a, 1, out, log));
        EXPECT_EQ(log.text(), "");
    }
    {
        zvtest::RecordingLog log;
        log.m_verboseLogging = true;
        EncodingConvert ec;
        DataBuffer out;
        EXPECT_FALSE(ec.EncConvert(20000, 65001, &a, 1, out, log));
        EXPECT_EQ(log.text(),
                  "enter: EncConvert\ndata: fromCodePage = 20000\ndata: toCodePage = 65001\n"
                  "enter: convert_a\n"
                  "info: Converting to utf-8 using utf-16 as a pivot table...\n"
                  "enter: convertToUnicodeHC\ndata: fromCodePage = 20000\n"
                  "data: inDataLen = 1\nleave\n"
                  "error: convertToUnicodeHC failed.\nleave\nleave");
    }
    {
        zvtest::RecordingLog log;
        EncodingConvert ec;
        DataBuffer out;
        EXPECT_TRUE(ec.convertFromCharset(StringBuffer("klingon"), 1252, &a, 1, out, log));
        EXPECT_EQ(log.text(), "error: Unrecognized fromCharset\ndata: charsetName = klingon");
    }
}

TEST(EncodingConvert, TablePagesWithoutMappingAreRefused) {
    // Named table pages whose mapping the library does not carry fail both
    // ways with nothing appended.
    int seen = 0;
    for (uint32_t page : {10001u, 10005u, 10021u, 20105u, 20924u}) {
        if (!CodePageTables::isTablePage(page) || CodePageTables::hasStoredTable(page)) {
            continue;
        }
        ++seen;
        Result to = convHex(page, 65001, "41c1");
        EXPECT_FALSE(to.ok) << page;
        EXPECT_EQ(to.hex, "") << page;
        Result from = convHex(65001, page, "41c3a9");
        EXPECT_FALSE(from.ok) << page;
        EXPECT_EQ(from.hex, "") << page;
        EXPECT_FALSE(convHex(page, 1201, "41").ok) << page;
    }
    EXPECT_GT(seen, 0);
}
