/*
 * Runs the uuencoder and its decoder over fixed texts and then against python's binascii. The
 * fixed cases pin the exact layout of the encoded text and the points where decoding stops or
 * fails. The python test crosses both directions, since the two writers spell a zero value
 * differently and each reader has to accept the other's form. The fixed decode cases and the
 * python text go through one helper, which returns the flag, the data, the mode and the name
 * together.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "encoding/PyRef.h"
#include "encoding/codec/Uu.h"
#include "support/Hex.h"

using namespace zavora;
using zvtest::Bytes;
using zvtest::toHex;

namespace {

std::string str(const StringBuffer& sb) { return std::string(sb.getString(), sb.getSize()); }

Bytes bytes(const DataBuffer& db) {
    // An empty buffer becomes an empty vector without a look at its data pointer.
    return db.getSize() ? Bytes(db.getData(), db.getData() + db.getSize()) : Bytes();
}

struct Decoded {
    bool ok;
    Bytes data;
    std::string mode;
    std::string name;
};

// Decodes from an exact-size heap copy (with its terminator).
Decoded decode(const std::string& text) {
    // The block ends right after the terminator, so a memory checker can catch a decoder that
    // reads one byte too far.
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    Uu uu;
    DataBuffer out;
    // Both strings start as "old", so the failing rows that expect empty text show that uu_decode
    // replaces them even when it returns false.
    StringBuffer mode("old");
    StringBuffer name("old");
    bool ok = uu.uu_decode(copy.get(), out, mode, name);
    return {ok, bytes(out), str(mode), str(name)};
}

}  // namespace

TEST(Uu, EncodeCat) {
    Uu uu;
    DataBuffer data;
    ASSERT_TRUE(data.append("Cat", 3));
    StringBuffer out;
    // An empty mode and a null name fall back to 644 and file.dat. The length 3 plus 32 gives '#',
    // and Cat (43 61 74) splits into the six-bit values 16, 54, 5, 52, which plus 32 give 0V%T.
    ASSERT_TRUE(uu.uu_encode(data, "", nullptr, out));
    EXPECT_EQ(str(out), "begin 644 file.dat\r\n#0V%T\r\n`\r\nend\r\n");

    StringBuffer named;
    // Blanks around the mode and the name are trimmed, but the space inside the name stays. The 24
    // characters span the begin line, its line end and the first length character.
    ASSERT_TRUE(uu.uu_encode(data, " 600 ", " my file.txt\t", named));
    EXPECT_EQ(str(named).substr(0, 24), "begin 600 my file.txt\r\n#");

    DataBuffer empty;
    StringBuffer none;
    // Empty input succeeds with no text at all, not even a begin line.
    ASSERT_TRUE(uu.uu_encode(empty, "644", "x", none));
    EXPECT_EQ(none.getSize(), 0u);
}

TEST(Uu, DecodeCases) {
    struct Case {
        std::string text;
        bool ok;
        std::string data;
        std::string mode;
        std::string name;
    } cases[] = {
        {"begin 644 file.dat\r\n#0V%T\r\n`\r\nend\r\n", true, "Cat", "644", "file.dat"},
        {"junk\nbegin 0644 a b.txt\n#0V%T\n`\nend\n", true, "Cat", "644", "a b.txt"},
        {"BEGIN 755 x\n#0V%T\nend\n", true, "Cat", "755", "x"},  // no grave line: stops at end
        {"begin 644 x\n#0V%T", true, "Cat", "644", "x"},         // stops at the end of the text
        {"begin 644 x\n#0V", true, std::string("C`\0", 3), "644", "x"},  // short line: zeros
        {"no block here\n", false, "", "", ""},
        {"begin abc x\n#0V%T\n", false, "", "", ""},
        {"begin 644\n#0V%T\n", false, "", "644", ""},
        {"", false, "", "", ""},
    };
    // In the short line "#0V" the two missing characters count as zero: 16, 54, 0, 0 pack to 43 60
    // 00. A bad mode leaves both strings empty, while a missing name keeps the mode already read.
    for (const auto& c : cases) {
        Decoded d = decode(c.text);
        EXPECT_EQ(d.ok, c.ok) << c.text;
        EXPECT_EQ(toHex(d.data), toHex(zvtest::bytesOf(c.data))) << c.text;
        EXPECT_EQ(d.mode, c.mode) << c.text;
        EXPECT_EQ(d.name, c.name) << c.text;
    }
}

// python's binascii.a2b_uu reads each of our data lines, and we read the
// lines python's b2a_uu writes (which use spaces, not grave accents, for 0).
TEST(Uu, InteroperatesWithPython) {
    auto inputs = zvtest::seededBuffers(707, 40);
    // All-zero data makes every data character the one that the two writers spell differently. In
    // python's writer 45 bytes fill one line exactly, and 100 take three (45, 45, 10).
    inputs.push_back(Bytes(45, 0));
    inputs.push_back(Bytes(100, 0));
    std::vector<Bytes> encoded;
    Uu uu;
    for (const Bytes& in : inputs) {
        DataBuffer data;
        ASSERT_TRUE(data.append(in.data(), static_cast<uint32_t>(in.size())));
        StringBuffer out;
        ASSERT_TRUE(uu.uu_encode(data, nullptr, "f.bin", out));
        std::string text = str(out);
        encoded.push_back(Bytes(text.begin(), text.end()));
    }
    // The reader insists on CRLF line ends and on a grave accent line before the end line. Empty
    // text stands for empty input and returns early.
    const char* reader =
        "import binascii\n"
        "def unuu(b):\n"
        "    if not b: return b''\n"
        "    lines = b.split(b'\\r\\n')\n"
        "    assert lines[0] == b'begin 644 f.bin', lines[0]\n"
        "    out = b''\n"
        "    for l in lines[1:]:\n"
        "        if l == b'`': break\n"
        "        out += binascii.a2b_uu(l)\n"
        "    assert lines[-3:] == [b'`', b'end', b''], lines[-3:]\n"
        "    return out\n";
    bool ok1 = false;
    auto back = zvtest::pyEach(encoded, reader, "unuu(b)", &ok1);
    // This text also differs from ours in its bare newlines and its four-digit mode, which must
    // come back as 600.
    const char* writer =
        "import binascii\n"
        "def uu(b):\n"
        "    s = b'begin 0600 with space.bin\\n'\n"
        "    for i in range(0, len(b), 45): s += binascii.b2a_uu(b[i:i + 45])\n"
        "    return s + b' \\nend\\n'\n";
    bool ok2 = false;
    auto pyText = zvtest::pyEach(inputs, writer, "uu(b)", &ok2);
    if (!ok1 || !ok2) {
        GTEST_SKIP() << "python3 not available";
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(back[i], toHex(inputs[i])) << i;
        Bytes t = zvtest::fromHex(pyText[i]);
        Decoded d = decode(std::string(t.begin(), t.end()));
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(toHex(d.data), toHex(inputs[i])) << i;
        EXPECT_EQ(d.mode, "600");
        EXPECT_EQ(d.name, "with space.bin");
    }
}
