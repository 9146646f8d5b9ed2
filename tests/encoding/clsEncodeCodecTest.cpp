/*
 * Drives the encoder class by numeric encoding id in both directions, with the bytes written as
 * hex so that table rows can be compared as text. The two helpers build a new encoder for each
 * call, so no setting carries over from one row to the next. Fixed vectors pin the exact output,
 * round trips cover random data, and python's integers check the decimal form. The uu test works
 * on the encoder objects directly because it needs their file name field.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/text/XString.h"
#include "encoding/codec/clsEncode.h"
#include "support/Hex.h"

namespace zavora {
namespace {

using zvtest::fromHex;
using zvtest::runPython;
using zvtest::toHex;

// The result flag goes out through ok when a pointer is given. A caller without one compares the
// text alone.
std::string encode(int id, const std::string& hexBytes, bool* ok = nullptr) {
    _clsEncode enc;
    enc.setEncodingId(id);
    DataBuffer db;
    auto b = fromHex(hexBytes);
    EXPECT_TRUE(db.append(b.data(), static_cast<uint32_t>(b.size())));
    XString out;
    LogBase log;
    bool r = enc.encodeBytes(db, out, false, log);
    if (ok != nullptr) {
        *ok = r;
    }
    return out.getUtf8();
}

std::string decode(int id, const std::string& text, bool* ok = nullptr) {
    _clsEncode enc;
    enc.setEncodingId(id);
    XString x(text.c_str());
    DataBuffer out;
    LogBase log;
    bool r = enc.decodeText(x, out, false, log);
    if (ok != nullptr) {
        *ok = r;
    }
    // Whatever is in the buffer is returned even after a failure, so the failing rows also show
    // that no bytes were left behind.
    return toHex(out.getData(), out.getSize());
}

TEST(ClsEncodeCodec, EncodeVectors) {
    struct Row {
        int id;
        const char* hex;
        const char* text;
    };
    // The bytes 01 ab are 1 and 171 as a list, but 1 * 256 + 171 = 427 as one number, and no bytes
    // at all give "0". The bytes fb ff split into 62, 63 and 60, so they reach both characters in
    // which the URL-friendly alphabet differs. In the last row the UTF-8 byte order mark is
    // dropped.
    const Row rows[] = {
        {18, "01ab", "01:ab"},
        {25, "01ab", "01ab"},
        {3, "01ab", "01AB"},
        {23, "01ab", "1,171"},
        {19, "01ab", "427"},
        {19, "", "0"},
        {20, "6162", "YWI"},
        {1, "6162", "YWI="},
        {10, "fbff", "-_8="},
        {22, "0922415c", "\\t\\\"A\\\\"},
        {4, "6120622f", "a%20b%2F"},
        {15, "612c62", "=?utf-8?Q?a=2Cb?="},
        {16, "6162", "=?utf-8?B?YWI=?="},
        {6, "efbbbf41", "A"},
    };
    for (const Row& r : rows) {
        bool ok = false;
        EXPECT_EQ(encode(r.id, r.hex, &ok), r.text) << "id " << r.id;
        EXPECT_TRUE(ok) << "id " << r.id;
    }
    bool ok = true;
    // Id 5 has no encoder: the call fails and the text stays empty.
    EXPECT_EQ(encode(5, "01"), "");
    encode(5, "01", &ok);
    EXPECT_FALSE(ok);
}

TEST(ClsEncodeCodec, DecodeVectors) {
    struct Row {
        int id;
        const char* text;
        const char* hex;
        bool ok;
    };
    // Decimal decoding skips the sign and stops at the letters, so "-427xyz" still gives 01ab, and
    // "0" gives no bytes, mirroring the encoder. The list form accepts commas, spaces and tabs,
    // but 300 does not fit a byte and fails the call.
    const Row rows[] = {
        {20, "YWI", "6162", true},
        {10, "YWI", "6162", true},
        {1, "  YWI=\r\n", "6162", true},
        {18, "01:ab", "01ab", true},
        {19, "0", "", true},
        {19, "427", "01ab", true},
        {19, "-427xyz", "01ab", true},
        {23, "1, 171\t2", "01ab02", true},
        {23, "300", "", false},
        {3, " 0aBc ", "0abc", true},
        {22, "\\u00e9\\n", "c3a90a", true},
        {15, "=?utf-8?Q?a_b?=", "612062", true},
        {16, "=?utf-8?B?YWI=?=", "6162", true},
        {4, "a%20b+", "61206220", true},
        {5, "x", "", false},
    };
    for (const Row& r : rows) {
        // Starting from the opposite of the expected value means that a flag left unset fails the
        // row.
        bool ok = !r.ok;
        EXPECT_EQ(decode(r.id, r.text, &ok), r.hex) << "id " << r.id << " " << r.text;
        EXPECT_EQ(ok, r.ok) << "id " << r.id << " " << r.text;
    }
}

// Every encoding with a decoder gives the bytes back.
TEST(ClsEncodeCodec, RoundTrips) {
    // 11 is left out: it keeps '+', which URL decoding reads as a space.
    const int ids[] = {1, 2, 3, 4, 7, 10, 12, 13, 14, 17, 18, 20, 21, 24, 25, 26};
    // The sizes 13, 26, up to 104 leave every remainder modulo 3, 4 and 5, so each padding case of
    // the block encodings comes up.
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        auto bytes = zvtest::randomBytes(seed * 13, seed);
        if (bytes[0] == 0) {
            bytes[0] = 1;  // leading zeros are not kept by number encodings
        }
        std::string hex = toHex(bytes);
        for (int id : ids) {
            std::string text = encode(id, hex);
            EXPECT_EQ(decode(id, text), hex) << "id " << id << " text " << text;
        }
    }
}

// The decimal encoding against python's integers, both directions.
TEST(ClsEncodeCodec, DecimalMatchesPython) {
    std::vector<std::string> hexes;
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        auto b = zvtest::randomBytes(seed * 9, 100 + seed);
        // A leading zero byte would vanish in the number: 00ab and ab both print as 171, and
        // decoding could not tell them apart.
        if (b[0] == 0) {
            b[0] = 0x80;
        }
        hexes.push_back(toHex(b));
    }
    std::string program = "for h in [";
    for (const auto& h : hexes) {
        program += "'" + h + "',";
    }
    program += "]:\n    print(int(h, 16))\n";
    bool ok = false;
    std::string out = runPython(program, &ok);
    // Without python this test fails; it does not skip.
    ASSERT_TRUE(ok);
    size_t pos = 0;
    for (const auto& h : hexes) {
        // The script prints one line per number in the order of hexes, so this loop walks both in
        // step and stops at a missing line.
        size_t nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        std::string dec = out.substr(pos, nl - pos);
        pos = nl + 1;
        EXPECT_EQ(encode(19, h), dec);
        EXPECT_EQ(decode(19, dec), h);
    }
}

TEST(ClsEncodeCodec, UuKeepsModeAndName) {
    _clsEncode enc;
    enc.setEncodingId(8);
    ASSERT_TRUE(enc.m_uuFileName.setFromUtf8("report.bin"));
    DataBuffer db;
    ASSERT_TRUE(db.append("hello uu", 8));
    XString text;
    LogBase log;
    ASSERT_TRUE(enc.encodeBytes(db, text, false, log));
    EXPECT_NE(std::string(text.getUtf8()).find("begin 644 report.bin"), std::string::npos);
    // A second object decodes, so its file name can have come only from the begin line.
    _clsEncode dec;
    dec.setEncodingId(8);
    DataBuffer out;
    ASSERT_TRUE(dec.decodeText(text, out, false, log));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.getData()), out.getSize()), "hello uu");
    EXPECT_STREQ(dec.m_uuFileName.getUtf8(), "report.bin");
}

}  // namespace
}  // namespace zavora
