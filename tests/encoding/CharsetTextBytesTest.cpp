// A text argument converted into the bytes of a charset setting: byte-order
// mark modes and the ISO-8859-1 rule, against python's codecs.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "encoding/charset/zvCharset.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

using zvtest::toHex;

std::string hexOf(const DataBuffer& db) { return toHex(db.getData(), db.getSize()); }

// "Grüße, Ωμέγα" for the Unicode forms, its Latin part for the single-byte
// pages.
const char* const kWide =
    "Gr\xc3\xbc\xc3\x9f"
    "e, \xce\xa9\xce\xbc\xce\xad\xce\xb3\xce\xb1";
const char* const kLatin =
    "Gr\xc3\xbc\xc3\x9f"
    "e \xc3\xa9t\xc3\xa9";

struct BomCase {
    const char* charset;  // our charset name (with a BOM-mode prefix)
    bool preambleWanted;
    bool wide;           // kWide, else kLatin
    const char* pyExpr;  // python bytes for text t
};

// The BOM written for each Unicode form; single-byte pages have none.
const BomCase kCases[] = {
    // mode 0: a preamble only when asked for
    {"utf-8", false, true, "t.encode('utf-8')"},
    {"utf-8", true, true, "codecs.BOM_UTF8 + t.encode('utf-8')"},
    {"utf-16", false, true, "t.encode('utf-16-le')"},
    {"utf-16", true, true, "codecs.BOM_UTF16_LE + t.encode('utf-16-le')"},
    {"utf-16be", true, true, "codecs.BOM_UTF16_BE + t.encode('utf-16-be')"},
    {"windows-1252", true, false, "t.encode('cp1252')"},
    // mode 1: always
    {"bom-utf-8", false, true, "codecs.BOM_UTF8 + t.encode('utf-8')"},
    {"bom:utf-16be", false, true, "codecs.BOM_UTF16_BE + t.encode('utf-16-be')"},
    // mode 2: never, even when asked
    {"no-bom-utf-8", true, true, "t.encode('utf-8')"},
    {"no-bom:utf-16", true, true, "t.encode('utf-16-le')"},
    {"no-bom-utf-16be", false, true, "t.encode('utf-16-be')"},
    // ISO-8859-1 without a preamble is produced as Windows-1252
    {"iso-8859-1", false, false, "t.encode('latin-1')"},
    {"no-bom-iso-8859-1", true, false, "t.encode('latin-1')"},
};

std::vector<std::string> pythonExpected(bool* ok) {
    std::ostringstream prog;
    prog << "import codecs\n";
    for (const BomCase& c : kCases) {
        std::string text = c.wide ? kWide : kLatin;
        prog << "t = bytes.fromhex('" << toHex(text.data(), text.size()) << "').decode()\n"
             << "print((" << c.pyExpr << ").hex())\n";
    }
    bool ran = false;
    std::istringstream in(zvtest::runPython(prog.str(), &ran));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    *ok = ran && out.size() == std::size(kCases);
    return out;
}

TEST(CharsetTextBytes, BomModesMatchPythonCodecs) {
    bool ok = false;
    std::vector<std::string> want = pythonExpected(&ok);
    if (!ok) {
        GTEST_SKIP() << "python3 not available";
    }
    for (size_t i = 0; i < std::size(kCases); ++i) {
        const BomCase& c = kCases[i];
        _zvCharset cs;
        ASSERT_TRUE(cs.setByName(c.charset)) << c.charset;
        XString text(c.wide ? kWide : kLatin);
        DataBuffer out;
        ASSERT_TRUE(out.append("\x01", 1));  // the bytes are appended
        LogNull log;
        ASSERT_TRUE(
            _zvCharset::convertXStringToBytes(cs, text, out, c.preambleWanted, true, true, log))
            << c.charset;
        EXPECT_EQ(hexOf(out), "01" + want[i]) << c.charset << " preamble " << c.preambleWanted;
        EXPECT_TRUE(out.m_secure);
        EXPECT_TRUE(text.isSecure());
    }
}

// Without a preamble ISO-8859-1 is produced as Windows-1252, so the euro sign
// and curly quotes survive; with one (mode 1), the text goes to ISO-8859-1
// itself, which has no such characters, and the conversion fails.
TEST(CharsetTextBytes, Latin1WithoutPreambleIsWindows1252) {
    const char* text = "\xe2\x82\xac\xe2\x80\x9cq\xe2\x80\x9d";  // €“q”
    bool ran = false;
    std::string want =
        zvtest::runPython("print('\\u20ac\\u201cq\\u201d'.encode('cp1252').hex())\n", &ran);
    if (!ran) {
        GTEST_SKIP() << "python3 not available";
    }
    want = want.substr(0, want.find('\n'));
    struct Case {
        const char* charset;
        bool preambleWanted;
        bool ok;
    };
    const Case cases[] = {
        {"iso-8859-1", false, true}, {"no-bom-iso-8859-1", true, true}, {"latin1", false, true},
        {"iso-8859-1", true, false}, {"bom-iso-8859-1", false, false},
    };
    for (const Case& c : cases) {
        _zvCharset cs;
        ASSERT_TRUE(cs.setByName(c.charset));
        ASSERT_EQ(cs.getCodePage(), 28591u);
        XString x(text);
        DataBuffer out;
        LogNull log;
        EXPECT_EQ(
            _zvCharset::convertXStringToBytes(cs, x, out, c.preambleWanted, false, false, log),
            c.ok)
            << c.charset << " " << c.preambleWanted;
        if (c.ok) {
            EXPECT_EQ(hexOf(out), want) << c.charset;
        }
    }
}

// A character the page lacks fails the conversion; the log names the charset
// and the bytes produced, adds the advice when asked, and ends the caller's
// method frame when asked.
TEST(CharsetTextBytes, FailureLogsAdviceAndEndsTheFrame) {
    struct Case {
        bool advise;
        bool endFrame;
    };
    const Case cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (const Case& c : cases) {
        _zvCharset cs;
        ASSERT_TRUE(cs.setByName("us-ascii"));
        XString x("ab\xc3\xbc");  // "abü"
        DataBuffer out;
        zvtest::RecordingLog log;
        EXPECT_FALSE(
            _zvCharset::convertXStringToBytes(cs, x, out, false, c.advise, c.endFrame, log));
        std::vector<std::string> want = {
            "error: Character encoding conversion failed.",
            "data: Charset = us-ascii",
            "data: ConvertedToNumBytes = " + std::to_string(out.getSize()),
        };
        if (c.advise) {
            want.push_back("info");  // compared by prefix below
        }
        if (c.endFrame) {
            want.push_back("error: Failed.");
            want.push_back("leave");
        }
        ASSERT_EQ(log.lines.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            if (want[i] == "info") {
                EXPECT_EQ(
                    log.lines[i].rfind("info: Set the Charset property equal to an appropriate "
                                       "charset (see http",
                                       0),
                    0u)
                    << log.lines[i];
                EXPECT_EQ(log.lines[i].back(), ')');
            } else {
                EXPECT_EQ(log.lines[i], want[i]);
            }
        }
        EXPECT_TRUE(out.m_secure);
        EXPECT_TRUE(x.isSecure());
    }
}

}  // namespace
}  // namespace zavora
