// SSH data types: the writers byte for byte (mpints also against Python's
// integers), the readers with their limits, their messages and where they
// leave the position after a failure, and a mutation run over a message.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/bignum/ZavoraBignum.h"
#include "crypto/bignum/mp_int.h"
#include "encoding/codec/SshMessage.h"
#include "support/Hex.h"
#include "support/Mutate.h"
#include "support/RecordingLog.h"

using zavora::DataBuffer;
using zavora::mp_int;
using zavora::SshMessage;
using zavora::StringBuffer;
using zavora::XString;
using zavora::ZavoraBignum;
using zvtest::Bytes;
using zvtest::fromHex;
using zvtest::RecordingLog;
using zvtest::toHex;

namespace {

std::string hexOf(const DataBuffer& db) { return toHex(db.getData(), db.getSize()); }

// The caller owns the buffer, and the tests here wrap it in a unique_ptr at once. EXPECT is used
// rather than ASSERT because a fatal assertion returns without a value and so compiles only in a
// void function. Some cases put spaces in their hex, as in "0000000261 62", so their expected
// positions rely on fromHex passing over them.
DataBuffer* bufferOf(const std::string& hex) {
    auto* db = new DataBuffer();
    Bytes b = fromHex(hex);
    EXPECT_TRUE(db->append(b.data(), static_cast<uint32_t>(b.size())));
    return db;
}

std::string mpintOf(const std::string& magnitudeHex) {
    Bytes m = fromHex(magnitudeHex);
    DataBuffer out;
    EXPECT_TRUE(SshMessage::pack_mpintBytes(m.data(), static_cast<uint32_t>(m.size()), out));
    return hexOf(out);
}

// The text comes out in uppercase digits, so callers either expect "FF" or lower the result first.
// appendRadixText reports success as 0, unlike the bool results elsewhere in these tests. The
// returned std::string copies the characters before sb goes away.
std::string mpHex(const mp_int& v) {
    StringBuffer sb;
    EXPECT_EQ(v.appendRadixText(sb, 16), 0);
    return sb.getString();
}

}  // namespace

TEST(SshMessage, WritersAppendTheWireForms) {
    DataBuffer out;
    StringBuffer sb("ab");
    DataBuffer db;
    // The length is passed explicitly because the data starts with a zero byte, which would end a
    // C string at once. The pack_db result 0000000200ff shows that such bytes survive.
    ASSERT_TRUE(db.append("\x00\xff", 2));
    const uint8_t raw[3] = {1, 2, 3};
    ASSERT_TRUE(SshMessage::pack_uint32(0x01020304, out));
    ASSERT_TRUE(SshMessage::pack_byte(0xAB, out));
    ASSERT_TRUE(SshMessage::pack_string("ssh", out));
    // A null pointer is written like an empty string, as a bare zero length, so the reader of the
    // message cannot tell the two apart.
    ASSERT_TRUE(SshMessage::pack_string(nullptr, out));
    ASSERT_TRUE(SshMessage::pack_string("", out));
    ASSERT_TRUE(SshMessage::pack_sb(sb, out));
    ASSERT_TRUE(SshMessage::pack_db(db, out));
    ASSERT_TRUE(SshMessage::pack_binString(raw, 3, out));
    // All eight writers share one buffer, so this single comparison checks each encoding and also
    // that a writer adds after what is already there. A writer that cleared the buffer would lose
    // the earlier pieces.
    EXPECT_EQ(hexOf(out),
              "01020304"
              "ab"
              "00000003737368"
              "00000000"
              "00000000"
              "000000026162"
              "0000000200ff"
              "00000003010203");
}

TEST(SshMessage, MpintFromMagnitude) {
    struct Case {
        const char* magnitude;
        const char* wire;
    };
    // Leading zeros are dropped first, then one 00 is put back if the top bit is set. So 00008001
    // shrinks to 8001, and since 80 has the top bit it goes out as 008001 with length 3. Zeros at
    // the low end belong to the value: 0000ff00 keeps its last byte. A magnitude of nothing but
    // zeros becomes length 0, the same as an empty one.
    const Case cases[] = {
        {"00008001", "00000003008001"},
        {"0000", "00000000"},
        {"", "00000000"},
        {"7f", "000000017f"},
        {"80", "000000020080"},
        {"0000ff00", "0000000300ff00"},
        {"0123456789abcdef", "000000080123456789abcdef"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mpintOf(c.magnitude), c.wire) << c.magnitude;
    }
}

// RFC 4251's mpint is Python's signed big-endian form of a non-negative
// integer in the fewest bytes.
TEST(SshMessage, MpintMatchesPythonForRandomMagnitudes) {
    std::vector<Bytes> mags;
    for (size_t i = 0; i < 40; ++i) {
        // Lengths run from 1 to 64 bytes, with an empty magnitude at each multiple of 9. The seed
        // depends on i alone, so a failing index names the same input on the next run.
        Bytes b = zvtest::randomBytes(i % 9 == 0 ? 0 : 1 + (i * 7) % 70, 1000 + i);
        if (i % 3 == 0 && !b.empty()) {
            b[0] |= 0x80;  // top bit set: needs the 00 prefix
        }
        // The steps combine. At i = 9 the empty magnitude becomes 0000, which must encode as zero.
        // At i = 21 a value with its top bit set gets two zeros in front, so the writer has to
        // drop both and then add one back.
        if (i % 4 == 1) {
            b.insert(b.begin(), 2, 0);  // leading zero bytes to drop
        }
        mags.push_back(b);
    }
    std::ostringstream prog;
    prog << "for h in [\n";
    for (const Bytes& b : mags) {
        prog << "'" << toHex(b) << "',\n";
    }
    // int('', 16) raises an error in Python, hence the test for an empty h. The size (bits + 8) //
    // 8 leaves room for a sign bit: 0x7f has 7 bits and gives 15 // 8 = 1 byte, while 0x80 has 8
    // bits and gives 16 // 8 = 2 bytes. Zero is handled apart because the formula would give one
    // byte where an mpint has none.
    prog << "]:\n    n = int(h, 16) if h else 0\n"
         << "    body = n.to_bytes((n.bit_length() + 8) // 8, 'big', signed=True) if n else b''\n"
         << "    print((len(body).to_bytes(4, 'big') + body).hex())\n";
    bool ok = false;
    std::vector<std::string> want = zvtest::splitLines(zvtest::runPython(prog.str(), &ok));
    ASSERT_TRUE(ok);
    // This has to be fatal, since the loop below indexes want by the positions of mags.
    ASSERT_EQ(want.size(), mags.size());
    for (size_t i = 0; i < mags.size(); ++i) {
        EXPECT_EQ(mpintOf(toHex(mags[i])), want[i]) << i;
    }
}

TEST(SshMessage, PackBignumGivesAnMpintAndRefusesZero) {
    ZavoraBignum v;
    const uint8_t b[2] = {0x80, 0x01};
    ASSERT_TRUE(v.fromBigEndian(b, 2));
    DataBuffer out;
    EXPECT_TRUE(SshMessage::pack_bignum(v, out));
    EXPECT_EQ(hexOf(out), "00000003008001");

    ZavoraBignum zero;
    DataBuffer z;
    // False does not mean that nothing was written: the zero length is already in the buffer when
    // the call returns. A caller that gets false has to discard or rewind its output rather than
    // carry on appending.
    EXPECT_FALSE(SshMessage::pack_bignum(zero, z));
    EXPECT_EQ(hexOf(z), "00000000");
}

// Every reader against the ends of its buffer: the result, the position
// afterwards and the output.
TEST(SshMessage, ReadersStopAtTheEndAndLeaveThePositionAsDocumented) {
    // Streamed into a failure message, the enumerator prints as its number, from 0 for Byte to 5
    // for Str.
    enum Reader { Byte, Bool, U32, Bytes3, Bin, Str };
    struct Case {
        Reader reader;
        const char* hex;
        uint32_t pos;
        bool ok;
        uint32_t posAfter;
        const char* out;  // hex of what was read
    };
    // A failure does not leave the position in one fixed place. When the length cannot be read or
    // is over the limit, the position stays at the start of the field. When the length is accepted
    // but the data is short, as in 00000003aabb, it stays behind the length at 4. Callers that
    // want to retry or report an offset must keep their own copy of the start.
    const Case cases[] = {
        {Byte, "11", 0, true, 1, "11"},
        {Byte, "11", 1, false, 1, ""},
        {Bool, "02", 0, true, 1, "01"},
        {Bool, "00", 0, true, 1, "00"},
        {Bool, "", 0, false, 0, ""},
        {U32, "00000102", 0, true, 4, "00000102"},
        {U32, "000001", 0, false, 0, "00000000"},
        {U32, "aa00000102", 1, true, 5, "00000102"},
        {U32, "00000102", 4, false, 4, "00000000"},
        {Bytes3, "010203", 0, true, 3, "010203"},
        {Bytes3, "0102", 0, false, 0, ""},
        {Bytes3, "010203", 3, false, 3, ""},
        {Bin, "0000000261 62", 0, true, 6, "6162"},
        {Bin, "00000000", 0, true, 4, ""},
        {Bin, "ff00000000", 1, true, 5, ""},
        {Bin, "000000", 0, false, 0, ""},
        {Bin, "00000003aabb", 0, false, 4, ""},
        {Bin, "05e69ec1", 0, false, 0, ""},  // 99000001
        {Bin, "00000002aabb", 6, false, 6, ""},
        {Str, "000000026869", 0, true, 6, "6869"},
        {Str, "0000fde9", 0, false, 0, ""},  // 65001
        {Str, "00000005686869", 0, false, 4, ""},
        {Str, "0000", 0, false, 0, ""},
    };
    zavora::LogNull log;
    for (const Case& c : cases) {
        std::unique_ptr<DataBuffer> msg(bufferOf(c.hex));
        uint32_t pos = c.pos;
        bool ok = false;
        std::string out;
        switch (c.reader) {
            case Byte: {
                uint8_t v = 0;
                ok = SshMessage::parseByte(*msg, pos, v);
                // On failure the value is not compared here, so the table makes no promise about
                // what parseByte leaves in v. The same holds for parseBool below.
                out = ok ? toHex(&v, 1) : "";
                break;
            }
            case Bool: {
                bool v = false;
                ok = SshMessage::parseBool(*msg, pos, v);
                uint8_t b = v ? 1 : 0;
                out = ok ? toHex(&b, 1) : "";
                break;
            }
            case U32: {
                // The start value is neither zero nor one of the expected results, so the 00000000
                // in the failing cases proves that parseUint32 clears its output. That is why out
                // is built here whether or not the read succeeded.
                uint32_t v = 0xdeadbeef;
                ok = SshMessage::parseUint32(*msg, pos, v);
                uint8_t be[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
                out = toHex(be, 4);
                break;
            }
            case Bytes3: {
                DataBuffer v;
                // The buffer starts with two bytes so that the cases show parseBytes replacing its
                // output: 010203 comes back without them, and a failed read leaves the buffer
                // empty.
                ASSERT_TRUE(v.append("zz", 2));
                ok = SshMessage::parseBytes(*msg, pos, 3, v);
                out = hexOf(v);
                break;
            }
            case Bin: {
                DataBuffer v;
                ok = SshMessage::parseBinaryString(*msg, pos, v, log);
                out = hexOf(v);
                break;
            }
            case Str: {
                // The old text must be gone in each case: replaced on success, and cleared on
                // failure, even when the length was refused before any text was reached.
                StringBuffer v("old");
                ok = SshMessage::parseString(*msg, pos, v);
                out = toHex(v.getString(), v.getSize());
                break;
            }
        }
        // The three checks are not fatal, so one wrong case still lets the rest of the table run,
        // and the hex in the message tells which one it was.
        EXPECT_EQ(ok, c.ok) << c.reader << " " << c.hex;
        EXPECT_EQ(pos, c.posAfter) << c.reader << " " << c.hex;
        EXPECT_EQ(out, c.out) << c.reader << " " << c.hex;
    }
}

TEST(SshMessage, BinaryStringMessagesNameTheFailure) {
    struct Case {
        const char* hex;
        uint32_t pos;
        std::vector<std::string> lines;
    };
    // The numbers follow the order of the checks: 1 for a start at the end of the buffer, 2 for
    // fewer than four bytes of length, 3 for a length over the limit, 4 for data that runs past
    // the end. In the last case sz is the whole buffer of 10 bytes, and idx is counted from its
    // beginning: start 4 plus the 4 length bytes gives 8.
    const Case cases[] = {
        {"00000001", 4, {"error: Error 1 parsing binary string"}},
        {"000000", 0, {"error: Error 2 parsing binary string", "data: sz = 3"}},
        {"05e69ec1", 0, {"error: Error 3 parsing binary string"}},
        // 99000000 passes the limit test and then runs past the end.
        {"05e69ec0aa",
         0,
         {"error: Error 4 parsing binary string", "data: sz = 5", "data: sLen = 99000000",
          "data: idx = 4"}},
        {"0000000000000009aabb",
         4,
         {"error: Error 4 parsing binary string", "data: sz = 10", "data: sLen = 9",
          "data: idx = 8"}},
    };
    for (const Case& c : cases) {
        std::unique_ptr<DataBuffer> msg(bufferOf(c.hex));
        RecordingLog log;
        DataBuffer out;
        uint32_t pos = c.pos;
        EXPECT_FALSE(SshMessage::parseBinaryString(*msg, pos, out, log)) << c.hex;
        // The whole list is compared, so an extra line, a missing one or a different order fails
        // as well as a changed text.
        EXPECT_EQ(log.lines, c.lines) << c.hex;
        EXPECT_EQ(out.getSize(), 0u);
    }
}

TEST(SshMessage, TextStringLimitIs65000) {
    for (uint32_t n : {65000u, 65001u}) {
        DataBuffer msg;
        ASSERT_TRUE(SshMessage::pack_uint32(n, msg));
        // The buffer really holds n characters, so the 65001 case cannot fail for lack of data.
        // The limit alone refuses it, and the position then stays at 0, while 65000 moves it to
        // 65004.
        ASSERT_TRUE(msg.appendByteN('x', n));
        uint32_t pos = 0;
        StringBuffer out;
        EXPECT_EQ(SshMessage::parseString(msg, pos, out), n == 65000) << n;
        EXPECT_EQ(pos, n == 65000 ? n + 4 : 0u);
        EXPECT_EQ(out.getSize(), n == 65000 ? n : 0u);
    }
}

TEST(SshMessage, BinaryStringsAppendToTheOutput) {
    std::unique_ptr<DataBuffer> msg(bufferOf("00000002aabb00000001cc"));
    DataBuffer out;
    zavora::LogNull log;
    uint32_t pos = 0;
    ASSERT_TRUE(SshMessage::parseBinaryString(*msg, pos, out, log));
    // The second call adds cc behind aabb, unlike parseBytes and parseString, which replace what
    // was there. Code that reuses one buffer for several fields has to clear it in between. The
    // position ends at 4 + 2 + 4 + 1 = 11.
    ASSERT_TRUE(SshMessage::parseBinaryString(*msg, pos, out, log));
    EXPECT_EQ(hexOf(out), "aabbcc");
    EXPECT_EQ(pos, 11u);
}

TEST(SshMessage, TextStringsAsUtf8) {
    // "Grüße" in UTF-8
    std::unique_ptr<DataBuffer> msg(bufferOf("0000000747 72 c3bc c39f 65"));
    XString x;
    uint32_t pos = 0;
    ASSERT_TRUE(SshMessage::parseXString(*msg, pos, x));
    EXPECT_STREQ(x.getUtf8(),
                 "Gr\xc3\xbc\xc3\x9f"
                 "e");
    // From offset 5 the four bytes 72 c3 bc c3 are taken as a length of 1925430467, far over the
    // text limit. The failed read must also drop the text that x still holds from the call above.
    pos = 5;
    EXPECT_FALSE(SshMessage::parseXString(*msg, pos, x));
    EXPECT_TRUE(x.isEmpty());
}

TEST(SshMessage, BignumReadersTakeTheMagnitude) {
    struct Case {
        const char* hex;
        bool mpOk;
        const char* mpValue;
        // The two readers have separate results because zero divides them: mp_int accepts an empty
        // field as 0, while ZavoraBignum refuses it. When both succeed, they must agree on
        // mpValue.
        bool zbOk;
    };
    const Case cases[] = {
        {"00000003008001", true, "8001", true},
        {"0000000180", true, "80", true},  // a negative mpint read as unsigned
        {"00000000", true, "0", false},    // zero: no bytes for the word form
        {"00000004000000ff", true, "FF", true},
        {"00000004aabb", false, "", false},
    };
    zavora::LogNull log;
    for (const Case& c : cases) {
        std::unique_ptr<DataBuffer> msg(bufferOf(c.hex));
        mp_int v;
        uint32_t pos = 0;
        EXPECT_EQ(SshMessage::parseBignum(*msg, pos, v, log), c.mpOk) << c.hex;
        if (c.mpOk) {
            EXPECT_EQ(mpHex(v), c.mpValue) << c.hex;
            EXPECT_EQ(pos, msg->getSize());
        }
        ZavoraBignum z;
        // Both readers are tried on the same field, so the position goes back to its start.
        pos = 0;
        EXPECT_EQ(SshMessage::parseZavoraBignum(*msg, pos, z, log), c.zbOk) << c.hex;
        if (c.zbOk) {
            DataBuffer be;
            // The value goes out as big-endian bytes and into an mp_int, so that both types are
            // compared through the same hex text.
            ASSERT_TRUE(z.toBigEndian(be));
            mp_int m;
            ASSERT_TRUE(m.loadUnsignedBytes(be.getData(), static_cast<int>(be.getSize())));
            EXPECT_EQ(mpHex(m), c.mpValue) << c.hex;
        }
    }
}

TEST(SshMessage, DisconnectAndChannelNumber) {
    DataBuffer msg;
    ASSERT_TRUE(SshMessage::pack_byte(1, msg));
    ASSERT_TRUE(SshMessage::pack_uint32(11, msg));
    ASSERT_TRUE(SshMessage::pack_string("bye", msg));
    ASSERT_TRUE(SshMessage::pack_string("en", msg));
    uint32_t code = 0;
    StringBuffer text;
    RecordingLog log;
    ASSERT_TRUE(SshMessage::parseDisconnect(msg, code, text, log));
    EXPECT_EQ(code, 11u);
    EXPECT_STREQ(text.getString(), "bye");
    // The number is the uint32 behind the type byte. This message is a disconnect, so what comes
    // back is its reason code 11: the call does not check that the message type carries a channel,
    // and the caller has to know that.
    EXPECT_EQ(SshMessage::channelNumOf(msg), 11);

    struct Bad {
        const char* hex;
        const char* error;
    };
    // The number in the text tells which field stopped the parse: 1 for a missing or different
    // type byte, 2 for a reason code with only three bytes, 3 for a text whose length field is cut
    // short after the code 11.
    const Bad bad[] = {
        {"", "error: Error parsing disconnect (1)"},
        {"02", "error: Error parsing disconnect (1)"},
        {"01000000", "error: Error parsing disconnect (2)"},
        {"010000000b000000", "error: Error parsing disconnect (3)"},
    };
    for (const Bad& b : bad) {
        std::unique_ptr<DataBuffer> m(bufferOf(b.hex));
        RecordingLog l;
        EXPECT_FALSE(SshMessage::parseDisconnect(*m, code, text, l)) << b.hex;
        // Exactly one line is expected for each failure, and the check is fatal because the next
        // one reads the first element.
        ASSERT_EQ(l.lines.size(), 1u) << b.hex;
        EXPECT_EQ(l.lines[0], b.error);
    }
    std::unique_ptr<DataBuffer> shortMsg(bufferOf("5e000001"));
    // With the type byte and three more bytes the uint32 is incomplete, and -1 marks that. The
    // result is therefore signed, and callers must test for it before using it as a channel.
    EXPECT_EQ(SshMessage::channelNumOf(*shortMsg), -1);
}

// Each mutant of a message with every field type is parsed with the same
// sequence of readers: no crash or over-read (ASan), the position never
// passes the end, and a reader that fails leaves no output.
TEST(SshMessage, MutatedMessagesAreReadSafely) {
    DataBuffer base;
    ASSERT_TRUE(SshMessage::pack_byte(80, base));
    ASSERT_TRUE(SshMessage::pack_string("tcpip-forward", base));
    ASSERT_TRUE(SshMessage::pack_byte(1, base));
    const uint8_t mag[5] = {0x80, 1, 2, 3, 4};
    ASSERT_TRUE(SshMessage::pack_mpintBytes(mag, 5, base));
    ASSERT_TRUE(SshMessage::pack_uint32(22, base));
    ASSERT_TRUE(SshMessage::pack_binString(mag, 5, base));
    // The string is built with an explicit size because the message contains zero bytes. It holds
    // 42 bytes: 1 + 17 + 1 + 10 + 4 + 9, where the mpint takes 10 because 0x80 in front needs a 00
    // prefix.
    std::string text(reinterpret_cast<const char*>(base.getData()), base.getSize());

    uint32_t survivors = 0;
    // A fatal assertion in here leaves the lambda alone, so the run goes on with the next mutant.
    auto parseAll = [&](const std::string& m) {
        DataBuffer msg;
        ASSERT_TRUE(msg.append(m.data(), static_cast<uint32_t>(m.size())));
        zavora::LogNull log;
        uint32_t pos = 0;
        uint8_t type = 0;
        StringBuffer name;
        bool flag = false;
        mp_int big;
        uint32_t port = 0;
        DataBuffer bin;
        // The chain stops at the first reader that fails, so bin is either never reached or is the
        // output of the failing reader itself. In both cases it must be empty below.
        bool ok =
            SshMessage::parseByte(msg, pos, type) && SshMessage::parseString(msg, pos, name) &&
            SshMessage::parseBool(msg, pos, flag) && SshMessage::parseBignum(msg, pos, big, log) &&
            SshMessage::parseUint32(msg, pos, port) &&
            SshMessage::parseBinaryString(msg, pos, bin, log);
        EXPECT_LE(pos, msg.getSize());
        if (!ok) {
            EXPECT_EQ(bin.getSize(), 0u);
        } else {
            ++survivors;
        }
        ZavoraBignum z;
        uint32_t p2 = 0;
        (void)SshMessage::parseZavoraBignum(msg, p2, z, log);
        EXPECT_LE(p2, msg.getSize());
        uint32_t code = 0;
        StringBuffer why;
        (void)SshMessage::parseDisconnect(msg, code, why, log);
        (void)SshMessage::channelNumOf(msg);
    };
    zvtest::forEachBitFlip(text, parseAll);
    zvtest::forEachTruncation(text, parseAll);
    // A flip inside plain data, such as the port, leaves all lengths intact and must still parse.
    // Without this check the test would also pass if each mutant failed at its first field.
    EXPECT_GT(survivors, 0u);
}

// The bounded reader: a field that fits is taken and the position moves past
// it; one that does not fit fails the read with the position where it was
// and no output, as does every read after it.
TEST(SshReader, EachFieldFitsOrFailsWithoutMoving) {
    enum Reader { Byte, Bool, U32, View, Str, Text, Mp, ZMp, Skip2, Inner };
    struct Case {
        Reader reader;
        const char* hex;
        uint32_t pos;
        bool ok;
        uint32_t posAfter;
        const char* out;  // hex of what was read
    };
    // Unlike in the table for SshMessage, a field with too little data puts the position back
    // before its length: 00000003aabb gives 0, not 4. The length ffffffff is chosen for overflow:
    // 4 + 4294967295 wraps to 3 in 32 bits, which would seem to fit in five bytes. In the last
    // case the blob is 0000000261, and the 00 behind it must not serve as the missing second
    // character.
    const Case cases[] = {
        {Byte, "11", 0, true, 1, "11"},
        {Byte, "11", 1, false, 1, ""},
        {Bool, "02", 0, true, 1, "01"},
        {Bool, "", 0, false, 0, ""},
        {U32, "aa00000102", 1, true, 5, "00000102"},
        {U32, "000001", 0, false, 0, ""},
        {View, "0000000261 62", 0, true, 6, "6162"},
        {View, "00000000", 0, true, 4, ""},
        {View, "00000003aabb", 0, false, 0, ""},  // data past the end: nothing moves
        {View, "000000", 0, false, 0, ""},
        {View, "05e69ec1", 0, false, 0, ""},  // 99000001
        {Str, "ff00000001cc", 1, true, 6, "cc"},
        {Str, "ffffffff00", 0, false, 0, ""},
        {Text, "000000026869", 0, true, 6, "6869"},
        {Text, "0000fde9", 0, false, 0, ""},  // 65001
        {Text, "00000005686869", 0, false, 0, ""},
        {Mp, "0000000200ff", 0, true, 6, "ff"},
        {Mp, "00000000", 0, true, 4, ""},  // zero
        {Mp, "00000002ff", 0, false, 0, ""},
        {ZMp, "00000000", 0, false, 0, ""},  // empty: refused
        {ZMp, "000000017f", 0, true, 5, "7f"},
        {Skip2, "aabbcc", 1, true, 3, ""},
        {Skip2, "aabbcc", 2, false, 2, ""},
        {Inner, "00000005000000016100", 0, true, 9, "61"},
        {Inner, "00000005000000026100", 0, true, 9, ""},  // the inner reader fails, not the outer
    };
    for (const Case& c : cases) {
        // The trace adds the hex and the reader number to each failure in this scope, so the
        // checks at the end need no message of their own.
        SCOPED_TRACE(std::string(c.hex) + " reader " + std::to_string(c.reader));
        std::unique_ptr<DataBuffer> msg(bufferOf(c.hex));
        zavora::SshReader r(*msg, c.pos);
        bool ok = false;
        std::string out;
        switch (c.reader) {
            case Byte: {
                uint8_t v = 0;
                ok = r.byte(v);
                out = ok ? toHex(&v, 1) : "";
                break;
            }
            case Bool: {
                bool v = false;
                ok = r.boolean(v);
                const uint8_t b = v ? 1 : 0;
                out = ok ? toHex(&b, 1) : "";
                break;
            }
            case U32: {
                uint32_t v = 0;
                ok = r.u32(v);
                const uint8_t be[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8),
                                       uint8_t(v)};
                out = ok ? toHex(be, 4) : "";
                break;
            }
            case View: {
                const uint8_t* p = nullptr;
                uint32_t n = 0;
                ok = r.view(p, n);
                // An empty field is a success with n = 0, and the pointer is then not used.
                out = ok && n != 0 ? toHex(p, n) : "";
                break;
            }
            case Str: {
                DataBuffer v;
                // The two bytes must not show up in the result: the Str case expects cc alone, so
                // string replaces its output where parseBinaryString appends.
                ASSERT_TRUE(v.append("zz", 2));
                ok = r.string(v);
                out = ok ? hexOf(v) : "";
                break;
            }
            case Text: {
                StringBuffer v("old");
                ok = r.text(v);
                out = ok ? toHex(v.getString(), v.getSize()) : "";
                break;
            }
            case Mp: {
                mp_int v;
                ok = r.mpint(v);
                // A position of 4 after success means a length of zero, so the value is 0. mpHex
                // would print that as "0", while the table lists the bytes read, which are none.
                out = ok && c.posAfter > 4 ? mpHex(v) : "";
                // The radix text is uppercase and the table is lowercase.
                std::transform(out.begin(), out.end(), out.begin(), ::tolower);
                break;
            }
            case ZMp: {
                ZavoraBignum v;
                ok = r.mpint(v);
                DataBuffer be;
                out = ok && v.toBigEndian(be) ? hexOf(be) : "";
                break;
            }
            case Skip2:
                ok = r.skip(2);
                break;
            case Inner: {
                // The reader starts out over nothing, and a successful inner call points it at the
                // blob. From then on it has its own end and its own failure state.
                zavora::SshReader inner(nullptr, 0);
                ok = r.inner(inner);
                const uint8_t* p = nullptr;
                uint32_t n = 0;
                // A failure in here shows only as empty output. The checks after the switch look
                // at r, which has moved past the whole blob and must remain good.
                if (ok && inner.view(p, n) && n != 0) {
                    out = toHex(p, n);
                }
                break;
            }
        }
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(r.pos(), c.posAfter);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(r.malformed(), !c.ok);
    }
}

TEST(SshReader, AFailureStaysAndNamesItsField) {
    // The message has 12 bytes. Reading starts at 1, behind the type, and two uint32 fields bring
    // the position to 9, leaving three bytes where the third field needs four.
    std::unique_ptr<DataBuffer> msg(bufferOf("5b 00000064 00000007 000010"));
    zavora::SshReader r(*msg, 1);
    uint32_t a = 0;
    uint32_t b = 0;
    uint32_t c = 0;
    ASSERT_TRUE(r.u32(a));
    ASSERT_TRUE(r.u32(b));
    EXPECT_FALSE(r.u32(c));  // 3 bytes left
    // Failed reads are not counted, so the count is also the zero-based index of the field that
    // failed. It stays at 2 after the later attempt, so the first failure can still be named at
    // the end of a long chain.
    EXPECT_EQ(r.fieldsRead(), 2u);
    EXPECT_EQ(r.pos(), 9u);
    EXPECT_EQ(r.remaining(), 3u);
    // Later reads fail although the bytes would be enough.
    uint8_t byte = 0;
    EXPECT_FALSE(r.byte(byte));
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.malformed());
    // Bad input and a failed allocation are reported apart, so a caller can tell a broken message
    // from a local shortage.
    EXPECT_FALSE(r.outOfMemory());
    EXPECT_EQ(r.fieldsRead(), 2u);
    // A start past the end is a failed reader.
    zavora::SshReader past(*msg, msg->getSize() + 1);
    // With 12 bytes, a start of 13 is refused at construction, while a start of 12 is valid and
    // simply has nothing left to read.
    EXPECT_FALSE(past.ok());
    zavora::SshReader atEnd(*msg, msg->getSize());
    EXPECT_TRUE(atEnd.ok());
    EXPECT_TRUE(atEnd.atEnd());
}

// Every bit flip and truncation of a message read field by field (an inner
// blob included) keeps the reader inside the message.
TEST(SshReader, MutatedMessagesStayInBounds) {
    DataBuffer inner;
    ASSERT_TRUE(SshMessage::pack_string("ecdsa-sha2-nistp256", inner));
    const uint8_t r[3] = {0x00, 0x81, 0x02};
    ASSERT_TRUE(SshMessage::pack_binString(r, 3, inner));
    DataBuffer base;
    ASSERT_TRUE(SshMessage::pack_byte(98, base));
    ASSERT_TRUE(SshMessage::pack_uint32(100, base));
    ASSERT_TRUE(SshMessage::pack_string("exit-signal", base));
    ASSERT_TRUE(SshMessage::pack_byte(1, base));
    // The blob is 30 bytes long: 4 + 19 for the name and 4 + 3 for the second string. Its lengths
    // sit inside the outer length, so the flips also reach cases where the outer field is intact
    // and an inner length points beyond the blob.
    ASSERT_TRUE(SshMessage::pack_db(inner, base));
    ASSERT_TRUE(SshMessage::pack_mpintBytes(r, 3, base));
    const std::string text(reinterpret_cast<const char*>(base.getData()), base.getSize());
    uint32_t whole = 0;
    auto readAll = [&](const std::string& m) {
        DataBuffer msg;
        ASSERT_TRUE(msg.append(m.data(), static_cast<uint32_t>(m.size())));
        zavora::SshReader rd(msg);
        uint8_t type = 0;
        uint32_t channel = 0;
        StringBuffer name;
        bool flag = false;
        zavora::SshReader blob(nullptr, 0);
        StringBuffer blobName;
        const uint8_t* p = nullptr;
        uint32_t n = 0;
        mp_int big;
        // The blob is read before the mpint that follows it in the outer message. This works
        // because inner has already moved rd past the blob, so the two readers advance
        // independently.
        const bool ok = rd.byte(type) && rd.u32(channel) && rd.text(name) && rd.boolean(flag) &&
                        rd.inner(blob) && blob.text(blobName) && blob.view(p, n) && rd.mpint(big);
        EXPECT_LE(rd.pos(), msg.getSize());
        // The view is a pointer into the bytes of msg, not a copy, so it can be compared with the
        // ends of the buffer and is valid no longer than msg. It is checked even when the mpint
        // after it fails, because p was handed out by then.
        if (p != nullptr) {
            EXPECT_GE(p, msg.getData());
            EXPECT_LE(p + n, msg.getData() + msg.getSize());
        }
        whole += ok ? 1 : 0;
    };
    zvtest::forEachBitFlip(text, readAll);
    zvtest::forEachTruncation(text, readAll);
    // Some mutants, such as a flip in the channel number, must still read to the end, which shows
    // that the bounds checks above also ran on complete reads.
    EXPECT_GT(whole, 0u);
}
