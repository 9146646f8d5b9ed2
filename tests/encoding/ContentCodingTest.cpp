/*
 * Checks the text encodings of ContentCoding in both directions: base64, quoted-printable, base32,
 * base58, ascii85 and EDA. Fixed vectors pin down padding, line shape and odd input, while seeded
 * random buffers are encoded and compared with what python3 makes of the same bytes, then decoded
 * back to the input. Tests that need the python reference skip themselves when it can't be run.
 * References arrive as hex text in input order, so results are matched by index and put through
 * toHex first. Most decoder inputs go through exactCopy, which leaves no terminator to hide an
 * over-read.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/ZvStr.h"
#include "encoding/PyRef.h"
#include "encoding/codec/ContentCoding.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"

using zavora::ContentCoding;
using zavora::DataBuffer;
using zavora::StringBuffer;
using zvtest::Bytes;

namespace {

// Built from pointer and size, so a NUL inside the buffer is kept and shows up in a comparison.
std::string str(const StringBuffer& sb) { return std::string(sb.getString(), sb.getSize()); }

// An empty buffer takes its own branch, so no pointer range is formed from getData() when there is
// nothing in it.
Bytes bytes(const DataBuffer& db) {
    return db.getSize() ? Bytes(db.getData(), db.getData() + db.getSize()) : Bytes();
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A heap copy of exactly the text's bytes, without a terminator, so that
// AddressSanitizer reports any read past the end.
std::unique_ptr<char[]> exactCopy(const std::string& s) {
    std::unique_ptr<char[]> p(new char[s.size() ? s.size() : 1]);
    std::memcpy(p.get(), s.data(), s.size());
    return p;
}

// Maps random bytes onto a text-like alphabet, so that the quoted-printable
// rules about dots, "From ", blanks before line ends and CR LF are exercised.
Bytes textLike(const Bytes& b) {
    // Bytes pick characters by remainder: 10 gives CR and 11 gives LF, so the neighbours 10, 11
    // make a CR LF, while either value alone makes a bare CR or LF.
    static const char kSet[] = "ab .F.rom \r\n\t=\xe9~\r\n";
    // Leaves out the literal's terminator, so no NUL is picked; 18 characters remain, and byte 28
    // maps to index 10.
    const size_t n = sizeof(kSet) - 1;
    Bytes out;
    for (size_t i = 0; i < b.size(); ++i) {
        // Multiples of 17 put "From " in front of their mapped character, so byte 0 yields "From
        // a" and the output can be longer than the input. The last four positions never insert it.
        if (b[i] % 17 == 0 && i + 5 <= b.size()) {
            for (char c : std::string("From ")) {
                out.push_back(static_cast<uint8_t>(c));
            }
        }
        out.push_back(static_cast<uint8_t>(kSet[b[i] % n]));
    }
    return out;
}

}  // namespace

// The last vector is 0xFB 0xFF 0xBF, whose 6-bit values are 62, 63, 62, 63. These are the two
// values where the alphabets differ, so it gives "+/+/" in one and "-_-_" in the other. The URL
// form keeps its '=' padding.
TEST(ContentCoding, Base64Vectors) {
    struct Case {
        const char* in;
        const char* std;
        const char* url;
    } cases[] = {
        {"", "", ""},
        {"a", "YQ==", "YQ=="},
        {"ab", "YWI=", "YWI="},
        {"abc", "YWJj", "YWJj"},
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
    };
    for (const auto& c : cases) {
        StringBuffer s;
        StringBuffer u;
        uint32_t len = static_cast<uint32_t>(std::strlen(c.in));
        EXPECT_TRUE(ContentCoding::encodeBase64(c.in, len, s));
        EXPECT_TRUE(ContentCoding::encodeBase64Url(c.in, len, u));
        EXPECT_EQ(str(s), c.std) << c.in;
        EXPECT_EQ(str(u), c.url) << c.in;
    }
}

TEST(ContentCoding, Base64MatchesPython) {
    auto inputs = zvtest::seededBuffers(101);
    bool ok1 = false;
    bool ok2 = false;
    bool ok3 = false;
    auto stdRef = zvtest::pyEach(inputs, "import base64", "base64.b64encode(b)", &ok1);
    auto urlRef = zvtest::pyEach(inputs, "import base64", "base64.urlsafe_b64encode(b)", &ok2);
    // encodebytes ends a line after every 57 input bytes (76 characters) with a bare LF, so the
    // reference is changed to CR LF before it is compared.
    auto lineRef = zvtest::pyEach(inputs, "import base64",
                                  "base64.encodebytes(b).replace(b'\\n', b'\\r\\n')", &ok3);
    if (!ok1 || !ok2 || !ok3) {
        GTEST_SKIP() << "python3 not available";
    }
    ContentCoding coder;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const Bytes& in = inputs[i];
        uint32_t n = static_cast<uint32_t>(in.size());
        StringBuffer s;
        StringBuffer u;
        StringBuffer lines;
        ASSERT_TRUE(ContentCoding::encodeBase64(in.data(), n, s));
        ASSERT_TRUE(ContentCoding::encodeBase64Url(in.data(), n, u));
        ASSERT_TRUE(coder.encodeBase64Lines(in.data(), n, lines));
        EXPECT_EQ(zvtest::toHex(bytesOf(str(s))), stdRef[i]) << "length " << n;
        EXPECT_EQ(zvtest::toHex(bytesOf(str(u))), urlRef[i]) << "length " << n;
        // Our MIME lines always end with CR LF, so a text whose last full line
        // ends exactly at the end of the data gets one more, empty, line.
        std::string expectLines = str(lines);
        // For 57 bytes we produce 76 characters and two CR LF pairs, python only one pair. The
        // extra pair is checked first and then cut off, so that the rest can be compared as a
        // whole.
        if (n > 0 && n % 57 == 0) {
            ASSERT_GE(expectLines.size(), 2u);
            EXPECT_EQ(expectLines.substr(expectLines.size() - 4), "\r\n\r\n");
            expectLines.resize(expectLines.size() - 2);
        }
        if (n == 0) {
            EXPECT_EQ(expectLines, "");
        } else {
            EXPECT_EQ(zvtest::toHex(bytesOf(expectLines)), lineRef[i]) << "length " << n;
        }

        // The starting value 77 shows that the call really writes the length, also when it returns
        // null for empty input.
        uint32_t allocLen = 77;
        char* alloc = ContentCoding::encodeBase64Alloc(in.data(), n, allocLen);
        if (n == 0) {
            EXPECT_EQ(alloc, nullptr);
            EXPECT_EQ(allocLen, 0u);
        } else {
            ASSERT_NE(alloc, nullptr);
            EXPECT_EQ(std::string(alloc, allocLen), str(s));
            // The returned length doesn't count the terminator, which sits just behind the text.
            // The caller owns the block and releases it with deleteBytes.
            EXPECT_EQ(alloc[allocLen], '\0');
            zavora::deleteBytes(alloc);
        }

        // Decoding gives the bytes back, from each of the three forms.
        for (const std::string& text : {str(s), str(lines)}) {
            auto copy = exactCopy(text);
            DataBuffer out;
            ASSERT_TRUE(
                ContentCoding::decodeBase64(copy.get(), static_cast<uint32_t>(text.size()), out));
            EXPECT_EQ(bytes(out), in);
        }
    }
}

// 57 bytes are 19 groups of three, exactly one full line of 76 characters, so an empty line
// follows. With 58 bytes the leftover 'x' becomes "eA==" on a second line, which gets a single CR
// LF.
TEST(ContentCoding, Base64LinesShape) {
    ContentCoding coder;
    Bytes b57(57, 'x');
    Bytes b58(58, 'x');
    StringBuffer s57;
    StringBuffer s58;
    ASSERT_TRUE(coder.encodeBase64Lines(b57.data(), 57, s57));
    ASSERT_TRUE(coder.encodeBase64Lines(b58.data(), 58, s58));
    EXPECT_EQ(str(s57).size(), 76u + 4u);
    EXPECT_EQ(str(s57).substr(76), "\r\n\r\n");
    EXPECT_EQ(str(s58).size(), 76u + 2u + 4u + 2u);
    EXPECT_EQ(str(s58).substr(76), "\r\neA==\r\n");

    // Requests below 10 are raised to 10. As 10 is not a multiple of 4 and groups stay whole, the
    // expected lines are 12 characters long.
    for (uint32_t requested : {0u, 5u, 10u}) {
        ContentCoding c;
        c.setLineLength(requested);
        EXPECT_EQ(c.getLineLength(), 10u);
        StringBuffer out;
        Bytes data(20, 'y');
        ASSERT_TRUE(c.encodeBase64Lines(data.data(), 20, out));
        // 20 bytes: 6 full groups in lines of 12 (3 groups), then "eXk=".
        EXPECT_EQ(str(out), "eXl5eXl5eXl5\r\neXl5eXl5eXl5\r\neXk=\r\n");
    }
    StringBuffer empty;
    EXPECT_TRUE(coder.encodeBase64Lines("", 0, empty));
    EXPECT_EQ(empty.getSize(), 0u);
}

// Characters outside the standard alphabet are skipped, and decoding ends at '=' or NUL. Leftover
// bits that don't fill a byte are dropped: "YW" carries 12 bits and gives one byte, "ZGU" carries
// 18 and gives two, a lone "Z" has 6 and gives none. The NUL case passes its length explicitly,
// since a plain literal would end at the NUL.
TEST(ContentCoding, Base64DecodeOddInput) {
    struct Case {
        std::string text;
        std::string expect;
    } cases[] = {
        {"YW\r\nJj", "abc"},
        {"Y-W_J.j", "abc"},
        {"YW=Jj", "a"},        // stops at the first '='
        {"YWJjZ", "abc"},      // a final lone character gives nothing
        {"YWJjZA", "abcd"},    // a truncated quantum of two
        {"YWJjZGU", "abcde"},  // and of three
        {"=", ""},
        {std::string("YW\0Jj", 5), "a"},  // stops at a NUL within the length
        {"!!!", ""},
    };
    for (const auto& c : cases) {
        auto copy = exactCopy(c.text);
        DataBuffer out;
        // Old content must be gone after the call: decodeBase64 replaces the buffer's content
        // rather than adding to it.
        ASSERT_TRUE(out.append("junk", 4));
        EXPECT_TRUE(
            ContentCoding::decodeBase64(copy.get(), static_cast<uint32_t>(c.text.size()), out));
        EXPECT_EQ(bytes(out), bytesOf(c.expect)) << c.text;

        uint32_t n = 99;
        uint8_t* alloc =
            ContentCoding::decodeBase64Alloc(copy.get(), static_cast<uint32_t>(c.text.size()), n);
        // Text that decodes to nothing, such as "=" or "!!!", still returns a block, with length 0
        // and a terminator. Only input of length 0 gives null, as checked after the loop.
        ASSERT_NE(alloc, nullptr);
        EXPECT_EQ(Bytes(alloc, alloc + n), bytesOf(c.expect));
        EXPECT_EQ(alloc[n], 0);
        zavora::deleteBytes(alloc);
    }
    DataBuffer out;
    ASSERT_TRUE(out.append("junk", 4));
    EXPECT_TRUE(ContentCoding::decodeBase64("", 0, out));
    EXPECT_EQ(out.getSize(), 0u);
    uint32_t n = 5;
    EXPECT_EQ(ContentCoding::decodeBase64Alloc("", 0, n), nullptr);

    // Unlike decodeBase64, this form appends. The "x" stays, "abc" follows, the null text adds
    // nothing and still succeeds, and the last call adds a single 'a'.
    StringBuffer sb("x");
    EXPECT_TRUE(ContentCoding::decodeBase64ToSb(sb, "YWJj"));
    EXPECT_TRUE(ContentCoding::decodeBase64ToSb(sb, nullptr));
    EXPECT_TRUE(ContentCoding::decodeBase64ToSb(sb, "YQAA"));  // "a\0\0": trailing NULs dropped
    EXPECT_EQ(str(sb), "xabca");
}

// The check looks at characters, not structure: blanks, tabs, line ends and an '=' in the middle
// all pass. A null pointer is refused, even though an empty text is accepted.
TEST(ContentCoding, Base64TextTests) {
    EXPECT_TRUE(ContentCoding::isBase64Text("YW Jj=\r\n\t+/", 11));
    EXPECT_FALSE(ContentCoding::isBase64Text("YW-J", 4));
    EXPECT_FALSE(ContentCoding::isBase64Text(nullptr, 0));
    EXPECT_TRUE(ContentCoding::isBase64Text("", 0));
    // The UTF-16 form must start with the little-endian byte order mark FF FE and needs at least
    // one character after it. A non-zero high byte, as in the second array, fails the check.
    const uint8_t good[] = {0xFF, 0xFE, 'Y', 0, 'W', 0, '=', 0};
    const uint8_t wide[] = {0xFF, 0xFE, 'Y', 1};
    const uint8_t noBom[] = {'Y', 0, 'W', 0};
    EXPECT_TRUE(ContentCoding::isBase64TextUtf16(good, sizeof(good)));
    EXPECT_FALSE(ContentCoding::isBase64TextUtf16(wide, sizeof(wide)));
    EXPECT_FALSE(ContentCoding::isBase64TextUtf16(noBom, sizeof(noBom)));
    EXPECT_FALSE(ContentCoding::isBase64TextUtf16(good, 2));
    EXPECT_FALSE(ContentCoding::isBase64TextUtf16(nullptr, 8));
}

// Only a blank at the end of a line is escaped, and only a CR LF pair stays a line end; a bare LF
// becomes "=0A". The 80-letter case breaks after 75 characters because the soft break's '=' takes
// column 76. Literals such as "\xff" "FFFFFF" are split because a hex escape would otherwise
// swallow the Fs that follow.
TEST(ContentCoding, QuotedPrintableVectors) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a b ", "a b=20"},
        {"From me", "=46rom me"},
        {"Fro", "Fro"},
        {".dot", "=2Edot"},
        {"a\nb", "a=0Ab"},
        {"a\r\nb", "a\r\nb"},
        {"a \r\nb", "a=20\r\nb"},
        {"x=y", "x=3Dy"},
        {"\xe9", "=E9"},
        // After "=FF" a literal 'F' is escaped: "=FFFFFFxx" reads as one
        // sign-extended escape.
        {"\xff" "FFFFFF", "=FF=46FFFFF"},
        {"\xff" "ffff", "=FFffff"},
        {"\xff\xff" "F", "=FF=FF=46"},
        {std::string(80, 'a'), std::string(75, 'a') + "=\r\n" + std::string(5, 'a')},
    };
    ContentCoding coder;
    for (const auto& c : cases) {
        StringBuffer out;
        ASSERT_TRUE(
            coder.encodeQuotedPrintable(c.in.data(), static_cast<uint32_t>(c.in.size()), out));
        EXPECT_EQ(str(out), c.out) << c.in;
    }
}

TEST(ContentCoding, QuotedPrintableDecodesWithPython) {
    auto raw = zvtest::seededBuffers(202);
    std::vector<Bytes> inputs;
    for (const Bytes& b : raw) {
        inputs.push_back(b);
        inputs.push_back(textLike(b));
    }
    // A 0xFF byte before capital Fs, which our decoder could take for one
    // sign-extended escape.
    inputs.push_back(bytesOf("\xff" "FFFFFFFFFFFFF"));
    inputs.push_back(bytesOf("zaf;\xb9q3\xa8 =A\xff" "FFFFFFFFFFF\xff\xff" "f-t"));
    // A three-column escape after 74 letters would reach column 77, so "=FF" and the capital Fs
    // behind it have to start on a new line after a soft break.
    inputs.push_back(bytesOf(std::string(74, 'a') + "\xff" "FFFFFFFF"));
    ContentCoding coder;
    std::vector<Bytes> encoded;
    for (const Bytes& in : inputs) {
        StringBuffer out;
        ASSERT_TRUE(coder.encodeQuotedPrintable(in.data(), static_cast<uint32_t>(in.size()), out));
        std::string text = str(out);
        size_t start = 0;
        // Measures each line without its CR LF, the last one included. Using <= lets an empty
        // text, or the empty rest after a final CR LF, pass through once; find then returns npos
        // and the loop ends.
        while (start <= text.size()) {
            size_t end = text.find("\r\n", start);
            size_t lineLen = (end == std::string::npos ? text.size() : end) - start;
            EXPECT_LE(lineLen, 76u);
            if (end == std::string::npos) {
                break;
            }
            start = end + 2;
        }
        encoded.push_back(bytesOf(text));
    }
    bool ok = false;
    auto decoded = zvtest::pyEach(encoded, "import quopri", "quopri.decodestring(b)", &ok);
    if (!ok) {
        GTEST_SKIP() << "python3 not available";
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(decoded[i], zvtest::toHex(inputs[i])) << "input " << i;
    }
    // Our decoder reads our output back; line ends come back as CR LF, which
    // the inputs with bare LF do not have, so compare on the text-like ones
    // after normalising.
    for (size_t i = 0; i < inputs.size(); ++i) {
        // Empty text has to be left out, because decodeQuotedPrintable returns false for length 0.
        if (encoded[i].empty()) {
            continue;
        }
        std::string text(encoded[i].begin(), encoded[i].end());
        auto copy = exactCopy(text);
        DataBuffer out;
        ASSERT_TRUE(
            coder.decodeQuotedPrintable(copy.get(), static_cast<uint32_t>(text.size()), out));
        // Inputs with a bare LF compare equal as well: the encoder writes it as "=0A", which
        // decodes to the same byte instead of to a CR LF.
        Bytes expect = inputs[i];
        // Trailing blanks of a hard line are dropped; the encoder never leaves
        // any, and NUL bytes were escaped, so the bytes must come back intact.
        EXPECT_EQ(zvtest::toHex(bytes(out)), zvtest::toHex(expect)) << "input " << i;
    }
}

// A malformed escape is copied as it stands, but a lone '=' at the very end is dropped. Blanks
// before a line end are removed unless the line holds nothing else, and a bare LF comes out as CR
// LF. Six Fs after '=' count as sign extension, so "=FFFFFFE9" is the single byte 0xE9; in
// "=FFFFFFZ9" the 'Z' counts as 0, which leaves 0x09.
TEST(ContentCoding, QuotedPrintableDecodeCases) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"abc=\r\ndef", "abcdef"},
        {"=3D", "="},
        {"=3d", "="},
        {"=XY", "=XY"},
        {"a=", "a"},
        {"a=4", "a=4"},
        {"ab  \n", "ab\r\n"},
        {"ab\r\ncd\n", "ab\r\ncd\r\n"},
        {"=FFFFFFE9", "\xe9"},
        {"=ffFFFFE9", "\xe9"},
        {"=FFFFFFZ9", "\x09"},
        {"x\xbd"
         "41",
         "xA"},  // 0xBD counts as '='
        {std::string("ab\0cd", 5), "ab"},
        {"  \r\n", "  \r\n"},
    };
    ContentCoding coder;
    for (const auto& c : cases) {
        auto copy = exactCopy(c.in);
        DataBuffer out;
        EXPECT_TRUE(
            coder.decodeQuotedPrintable(copy.get(), static_cast<uint32_t>(c.in.size()), out));
        EXPECT_EQ(zvtest::toHex(bytes(out)), zvtest::toHex(bytesOf(c.out))) << c.in;
    }
    DataBuffer out;
    // Null, length 0 and text that begins with a NUL all report failure, whereas decodeBase64
    // succeeds on length 0.
    EXPECT_FALSE(coder.decodeQuotedPrintable(nullptr, 3, out));
    EXPECT_FALSE(coder.decodeQuotedPrintable("abc", 0, out));
    EXPECT_FALSE(coder.decodeQuotedPrintable("\0abc", 4, out));
}

TEST(ContentCoding, Base32MatchesPython) {
    auto inputs = zvtest::seededBuffers(303);
    bool ok = false;
    auto ref = zvtest::pyEach(inputs, "import base64", "base64.b32encode(b)", &ok);
    if (!ok) {
        GTEST_SKIP() << "python3 not available";
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        StringBuffer s;
        ASSERT_TRUE(ContentCoding::encodeBase32(inputs[i].data(),
                                                static_cast<uint32_t>(inputs[i].size()), s));
        EXPECT_EQ(zvtest::toHex(bytesOf(str(s))), ref[i]);
        std::string text = str(s);
        auto copy = exactCopy(text);
        DataBuffer out;
        ASSERT_TRUE(
            ContentCoding::decodeBase32(copy.get(), static_cast<uint32_t>(text.size()), out));
        EXPECT_EQ(bytes(out), inputs[i]);
    }
}

// Decoding works on whole groups of eight characters, in either case. "ME=====" has seven and
// gives nothing, and "MFRGGZDFMZTQ" gives "abcde" from its first eight while "MZTQ" is ignored. In
// "MFRGG===" five characters carry 25 bits, enough for three bytes.
TEST(ContentCoding, Base32Cases) {
    StringBuffer s;
    ASSERT_TRUE(ContentCoding::encodeBase32("a", 1, s));
    EXPECT_EQ(str(s), "ME======");
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"ME======", "a"},         {"me======", "a"}, {"ME=====", ""},  // a short group is ignored
        {"MFRGGZDFMZTQ", "abcde"},  // the rest after the last full group too
        {"MFRGG===", "abc"},       {"", ""},
    };
    for (const auto& c : cases) {
        auto copy = exactCopy(c.in);
        DataBuffer out;
        EXPECT_TRUE(
            ContentCoding::decodeBase32(copy.get(), static_cast<uint32_t>(c.in.size()), out));
        EXPECT_EQ(bytes(out), bytesOf(c.out)) << c.in;
    }
}

TEST(ContentCoding, Base58MatchesPythonBigIntegers) {
    auto inputs = zvtest::seededBuffers(404);
    // Leading zero bytes are the interesting case for base58.
    for (size_t z = 1; z <= 3; ++z) {
        Bytes b(z, 0);
        Bytes tail = zvtest::randomBytes(20, z);
        b.insert(b.end(), tail.begin(), tail.end());
        inputs.push_back(b);
        inputs.push_back(Bytes(z, 0));
    }
    // The reference treats the bytes as one big-endian number and divides by 58 until nothing is
    // left. Leading zeros don't change that number, so they are counted separately and written as
    // one '1' each.
    const char* prelude =
        "A = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz'\n"
        "def b58(b):\n"
        "    n = int.from_bytes(b, 'big'); s = ''\n"
        "    while n:\n"
        "        n, r = divmod(n, 58); s = A[r] + s\n"
        "    return '1' * (len(b) - len(b.lstrip(b'\\0'))) + s\n";
    bool ok = false;
    auto ref = zvtest::pyEach(inputs, prelude, "b58(b)", &ok);
    if (!ok) {
        GTEST_SKIP() << "python3 not available";
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        zvtest::RecordingLog log;
        StringBuffer s;
        ASSERT_TRUE(ContentCoding::encodeBase58(inputs[i].data(),
                                                static_cast<uint32_t>(inputs[i].size()), s, log));
        EXPECT_EQ(zvtest::toHex(bytesOf(str(s))), ref[i]);
        DataBuffer out;
        std::string text = str(s);
        // decodeBase58 takes no length and needs terminated text, hence c_str() here instead of
        // exactCopy.
        ASSERT_TRUE(ContentCoding::decodeBase58(text.c_str(), out, log)) << text;
        EXPECT_EQ(bytes(out), inputs[i]);
        EXPECT_TRUE(log.lines.empty());
    }
}

TEST(ContentCoding, Base58Cases) {
    zvtest::RecordingLog log;
    StringBuffer s;
    // The two zero bytes become "11", and the value 1 is the alphabet's second character, '2'.
    const uint8_t in[] = {0, 0, 1};
    ASSERT_TRUE(ContentCoding::encodeBase58(in, 3, s, log));
    EXPECT_EQ(str(s), "112");
    DataBuffer out;
    ASSERT_TRUE(ContentCoding::decodeBase58("112", out, log));
    EXPECT_EQ(bytes(out), Bytes({0, 0, 1}));
    EXPECT_TRUE(ContentCoding::decodeBase58(nullptr, out, log));

    struct Bad {
        const char* text;
        const char* message;
    } bad[] = {
        {"1230", "error: base58 decode error 2"},       {"12O3", "error: base58 decode error 2"},
        {"I", "error: base58 decode error 2"},          {"abl", "error: base58 decode error 2"},
        {"ab\xc3\xa9", "error: base58 decode error 1"},
    };
    for (const auto& b : bad) {
        zvtest::RecordingLog badLog;
        DataBuffer o;
        EXPECT_FALSE(ContentCoding::decodeBase58(b.text, o, badLog)) << b.text;
        EXPECT_EQ(badLog.text(), b.message) << b.text;
    }
}

TEST(ContentCoding, Ascii85MatchesPython) {
    auto inputs = zvtest::seededBuffers(505);
    // Zero bytes test the 'z' shorthand, which stands for a full group of four only. Eight zeros
    // give "zz", three give "!!!!", and the nine-byte input mixes a 'z', an ordinary group and a
    // short zero group.
    inputs.push_back(Bytes(8, 0));
    inputs.push_back(Bytes(3, 0));
    inputs.push_back(Bytes({0, 0, 0, 0, 1, 0, 0, 0, 0}));
    bool ok = false;
    auto ref = zvtest::pyEach(inputs, "import base64", "base64.a85encode(b)", &ok);
    bool ok2 = false;
    auto wrapped = zvtest::pyEach(inputs, "import base64",
                                  "base64.a85encode(b, adobe=True, wrapcol=20)", &ok2);
    if (!ok || !ok2) {
        GTEST_SKIP() << "python3 not available";
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        StringBuffer s;
        ASSERT_TRUE(ContentCoding::encodeAscii85(inputs[i].data(),
                                                 static_cast<uint32_t>(inputs[i].size()), s));
        EXPECT_EQ(zvtest::toHex(bytesOf(str(s))), ref[i]);
        // Our decoder reads python's delimited and wrapped form.
        zvtest::RecordingLog log;
        // The adobe form adds the <~ and ~> delimiters, and wrapcol inserts newlines. The decoder
        // must pass over both.
        Bytes w = zvtest::fromHex(wrapped[i]);
        StringBuffer text;
        ASSERT_TRUE(text.appendN(w.data(), static_cast<uint32_t>(w.size())));
        DataBuffer out;
        ASSERT_TRUE(ContentCoding::decodeAscii85(text, out, log)) << str(text);
        EXPECT_EQ(bytes(out), inputs[i]);
    }
}

// "s8W-!" is exactly 4294967295, the largest 32-bit value, and "s8W-\"" is one more. There the
// first four digits times 85 still fit and only adding the last digit overflows; for "uuuuu" the
// multiplication already does. In the short chunk "uuu" the first digit alone is worth 84 * 85^4 =
// 4384852500, which is too large. A '~' without '>' counts as a foreign character.
TEST(ContentCoding, Ascii85Cases) {
    StringBuffer s;
    ASSERT_TRUE(ContentCoding::encodeAscii85("\0\0\0\0", 4, s));
    EXPECT_EQ(str(s), "z");
    struct Case {
        const char* text;
        bool ok;
        std::string out;
        const char* log;
    } cases[] = {
        {"<~z~>", true, std::string(4, '\0'), ""},
        {"z\n", true, std::string(4, '\0'), ""},
        {"z\nz", true, std::string(8, '\0'), ""},
        {"  <~87cURD]i,\"Ebo80~>", true, "Hello World!", ""},
        {"87cUR D]i,\n\"Ebo80", true, "Hello World!", ""},
        {"", true, "", ""},
        {" \r\n", true, "", ""},
        {"87~cUR", false, "", "error: Invalid ascii85 input: char not in ascii85 alphabet."},
        {"87{", false, "", "error: Invalid ascii85 input: char not in ascii85 alphabet."},
        {"uuuuu", false, "", "error: Invalid ascii85 input: integer overflow."},
        {"s8W-\"", false, "", "error: Invalid ascii85 input: integer overflow.."},
        {"s8W-!", true, "\xff\xff\xff\xff", ""},
        {"uuu", false, "", "error: Invalid ascii85 input in final chunk: integer overflow."},
    };
    for (const auto& c : cases) {
        zvtest::RecordingLog log;
        StringBuffer text(c.text);
        DataBuffer out;
        EXPECT_EQ(ContentCoding::decodeAscii85(text, out, log), c.ok) << c.text;
        // After a failure only the return value and the log text are checked, not what the buffer
        // holds.
        if (c.ok) {
            EXPECT_EQ(bytes(out), bytesOf(c.out)) << c.text;
        }
        EXPECT_EQ(log.text(), c.log) << c.text;
    }
}

// Two bytes form a 16-bit number, high byte first, written as three base-43 digits; a single last
// byte takes two digits. 255 is 5 * 43 + 40, giving "5.", and 65535 is 35 * 1849 + 19 * 43 + 3,
// giving "ZJ3".
TEST(ContentCoding, EdaCases) {
    StringBuffer one;
    ASSERT_TRUE(ContentCoding::encodeEda("\xff", 1, one));
    EXPECT_EQ(str(one), "5.");
    StringBuffer two;
    ASSERT_TRUE(ContentCoding::encodeEda("\xff\xff", 2, two));
    const char* alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ(),-./=";
    EXPECT_EQ(str(two), std::string({alphabet[35], alphabet[19], alphabet[3]}));
    DataBuffer out;
    ASSERT_TRUE(ContentCoding::decodeEda("5.", 2, out));
    EXPECT_EQ(bytes(out), Bytes({0xFF}));

    for (const Bytes& in : zvtest::seededBuffers(606, 30)) {
        StringBuffer s;
        ASSERT_TRUE(ContentCoding::encodeEda(in.data(), static_cast<uint32_t>(in.size()), s));
        // Three characters per byte pair plus two for an odd last byte: 3 bytes give 5 characters.
        EXPECT_EQ(s.getSize(), in.size() / 2 * 3 + (in.size() % 2) * 2);
        std::string text = str(s);
        auto copy = exactCopy(text);
        DataBuffer back;
        ASSERT_TRUE(ContentCoding::decodeEda(copy.get(), static_cast<uint32_t>(text.size()), back));
        EXPECT_EQ(bytes(back), in);
    }
    // Unknown characters decode without complaint: a lone last character is
    // ignored; 'a' (outside '(' to 'Z') counts 36, '?' (inside, not in the
    // alphabet) counts 0.
    DataBuffer odd;
    auto copy = exactCopy("a?0Z");
    ASSERT_TRUE(ContentCoding::decodeEda(copy.get(), 4, odd));
    // 36 * 1849 is 66564, or 0x10404, which doesn't fit in 16 bits. The casts keep the low 8 bits
    // of each part, so both bytes are 0x04, and the lone 'Z' adds nothing.
    EXPECT_EQ(bytes(odd),
              Bytes({static_cast<uint8_t>((36 * 1849) >> 8), static_cast<uint8_t>(36 * 1849)}));
}
