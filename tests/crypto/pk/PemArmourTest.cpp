// PEM armour: CR LF lines of 64 base64 characters between BEGIN and END lines,
// blocks that concatenate.

#include "crypto/pk/PemArmour.h"

#include <gtest/gtest.h>

#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "encoding/codec/ContentCoding.h"

using zavora::DataBuffer;
using zavora::StringBuffer;

namespace {

std::string strOf(const StringBuffer& sb) { return std::string(sb.getString(), sb.getSize()); }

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
    b64.clear();
    ASSERT_TRUE(zavora::ContentCoding::encodeBase64(der.getData(), der.getSize(), b64));
    out.clear();
    ASSERT_TRUE(zavora::pemEncodeDer("X", der, out));
    EXPECT_EQ(strOf(out), "-----BEGIN X-----\r\n" + strOf(b64).substr(0, 64) + "\r\n" +
                              strOf(b64).substr(64) + "\r\n-----END X-----\r\n");
}

}  // namespace
