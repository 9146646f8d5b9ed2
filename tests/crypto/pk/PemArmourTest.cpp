// PEM armour: CR LF lines of 64 base64 characters between BEGIN and END lines,
// blocks that concatenate.

#include "crypto/pk/PemArmour.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "encoding/codec/ContentCoding.h"
#include "support/Hex.h"

using zavora::DataBuffer;
using zavora::StringBuffer;

namespace {

std::string strOf(const StringBuffer& sb) { return std::string(sb.getString(), sb.getSize()); }

std::string lfOnly(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) {
            out += s[i];
        }
    }
    return out;
}

TEST(PemArmour, BlocksAreCrLfLinesOf64Characters) {
    DataBuffer der;
    for (int i = 0; i < 48; ++i) {
        (void)der.appendByte(static_cast<uint8_t>(i * 7));
    }
    StringBuffer out;
    ASSERT_TRUE(zavora::pemEncodeDer("TEST", der, out));
    StringBuffer b64;
    ASSERT_TRUE(zavora::ContentCoding::encodeBase64(der.getData(), der.getSize(), b64));
    ASSERT_EQ(b64.getSize(), 64u);
    const std::string one = "-----BEGIN TEST-----\r\n" + strOf(b64) + "\r\n-----END TEST-----\r\n";
    EXPECT_EQ(strOf(out), one);

    // A second block after text without a line end starts on its own line.
    StringBuffer two;
    (void)two.append("text");
    ASSERT_TRUE(zavora::pemEncodeDer("TEST", der, two));
    ASSERT_TRUE(zavora::pemEncodeDer("TEST", der, two));
    EXPECT_EQ(strOf(two), "text\r\n" + one + one);

    // 49 bytes: a second line of 4 characters.
    (void)der.appendByte(1);
    out.clear();
    ASSERT_TRUE(zavora::pemEncodeDer("X", der, out));
    const std::vector<std::string> lines = zvtest::splitLines(lfOnly(strOf(out)));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1].size(), 64u);
    EXPECT_EQ(lines[2].size(), 4u);
    EXPECT_EQ(lines[3], "-----END X-----");
}

}  // namespace
