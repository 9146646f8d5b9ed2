// The raw-text functions beside MimeHeader: the body after a header and one
// field's raw value, read without building fields.

#include <gtest/gtest.h>

#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/RawHeaderText.h"

namespace zavora {
namespace {

TEST(MimeRawText, BodyAfterHeader) {
    struct Case {
        std::string text;
        bool found;
        std::string body;
    } cases[] = {
        // The separator needs a byte after it.
        {"ab\r\n\r\n", false, ""},
        {"a\r\n\r\nx", true, "x"},
        {"HTTP/1.1 200 OK\r\nA: 1\r\n\r\nbody\r\n\r\nmore", true, "body\r\n\r\nmore"},
        {"\r\n\r\nxy", true, "xy"},
        {std::string("a\0b\r\n\r\nxyz", 10), false, ""},
        // A NUL after the separator is body.
        {std::string("a\r\n\r\n\0z", 7), true, std::string("\0z", 2)},
        {"a\n\nbody", false, ""},
        {"abcd", false, ""},
    };
    for (const auto& c : cases) {
        DataBuffer out;
        ASSERT_TRUE(out.append("old", 3));
        EXPECT_EQ(getBodyAfterHeader(c.text.data(), static_cast<uint32_t>(c.text.size()), out),
                  c.found)
            << c.text;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.getData()), out.getSize()),
                  "old" + c.body)
            << c.text;
    }
    DataBuffer out;
    EXPECT_FALSE(getBodyAfterHeader(nullptr, 10, out));
}

TEST(MimeRawText, HeaderFieldValue) {
    const char* header =
        "Proxy-Authenticate: Basic realm=\"x\"\r\n"
        "X-Proxy-Authenticate: other\r\n"
        "content-length:12\r\n"
        "Folded: one\r\n two\r\n\tthree\r\n"
        "Tabbed:\tv\r\n"
        "Last: end";
    struct Case {
        const char* name;
        bool found;
        const char* value;
    } cases[] = {
        {"Proxy-Authenticate", true, "Basic realm=\"x\"\r\n"},
        {"proxy-authenticate", true, "Basic realm=\"x\"\r\n"},
        {"Content-Length", true, "12\r\n"},
        {"Folded", true, "one\r\n two\r\n\tthree\r\n"},
        {"Tabbed", true, "\tv\r\n"},  // only a blank is skipped
        {"Last", true, "end"},
        {"Authenticate", false, ""},
        {"Missing", false, ""},
    };
    for (const auto& c : cases) {
        StringBuffer out("pre:");
        EXPECT_EQ(getHeaderFieldValue(header, c.name, out), c.found) << c.name;
        EXPECT_EQ(std::string(out.getString()), std::string("pre:") + c.value) << c.name;
    }
    // A field later in the text is found only at a line start.
    StringBuffer out;
    EXPECT_TRUE(getHeaderFieldValue("A: 1\nDEK-Info: AES-128-CBC,00FF\n\nbody", "DEK-Info", out));
    EXPECT_STREQ(out.getString(), "AES-128-CBC,00FF\n");
    EXPECT_FALSE(getHeaderFieldValue(nullptr, "A", out));
    EXPECT_FALSE(getHeaderFieldValue("A: 1", nullptr, out));

    out.clear();
    EXPECT_TRUE(copyHeaderFieldValue("X:  two blanks\r\n", out));
    EXPECT_STREQ(out.getString(), " two blanks\r\n");
    EXPECT_FALSE(copyHeaderFieldValue("no colon", out));
}

}  // namespace
}  // namespace zavora
