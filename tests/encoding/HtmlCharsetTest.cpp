// Finding the charset an HTML page declares.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log/LogNull.h"
#include "core/text/ParseEngine.h"
#include "core/text/StringBuffer.h"
#include "encoding/charset/zvHtmlHelp.h"

using zavora::_zvHtmlHelp;
using zavora::LogNull;
using zavora::ParseEngine;
using zavora::StringBuffer;

// Runs each page through findMetaCharset and again through getHtmlCharset, and both must give the
// same name. Names come back normalised: `Shift_JIS` is reported as `shift-jis`, in lower case
// with the underscore turned into a hyphen. A page without a usable declaration gives an empty
// name, not an error.
TEST(HtmlCharset, SmallCorpus) {
    struct {
        const char* html;
        const char* charset;
        // Set once a UTF-16 claim has been met, even when a later declaration supplies the name.
        // With utf-16 followed by windows-1252 the name is windows-1252 and this stays true. A
        // utf-8 declaration leaves it false.
        bool unicode;
    } corpus[] = {
        {"<html><head><meta charset=UTF-8></head><body>x</body></html>", "utf-8", false},
        {"<meta charset='Shift_JIS'>", "shift-jis", false},
        {"<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=iso-8859-1\">",
         "iso-8859-1", false},
        {"<meta http-equiv=content-type content='text/html;charset=KOI8-R'>", "koi8-r", false},
        {"<meta content=\"text/html; charset=euc-jp\" http-equiv=\"Content-Type\" />", "euc-jp",
         false},
        // A UTF-16 claim is remembered and a later declaration wins.
        {"<meta charset=\"utf-16\"><meta charset=\"windows-1252\">", "windows-1252", true},
        {"<head><meta charset=\"UTF-16\"></head>", "utf-16", true},
        // A content-type tag without a charset ends the search.
        {"<meta http-equiv=\"Content-Type\" content=\"text/html\"><meta charset=\"utf-8\">", "",
         false},
        // Other meta tags are passed over; '>' inside a quoted value is no end.
        {"<meta name=\"viewport\" content=\"a>b\">\n<meta\r\n  charset = \"ISO-8859-15\" >",
         "iso-8859-15", false},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-2\"?><html></html>", "iso-8859-2", false},
        {"<?xml version=\"1.0\" encoding=\"UTF-16\"?><html></html>", "", true},
        {"<meta charset=\"utf-16le\"><?XML version=\"1.0\" ENCODING=\"big5\"?>", "big5", true},
        // encoding= without <?xml is not a declaration.
        {"<p>encoding=\"utf-8\"</p>", "", false},
        {"<html><body>no declaration</body></html>", "", false},
        {"", "", false},
    };
    LogNull log;
    for (const auto& c : corpus) {
        // Both outputs start with wrong values, a leftover name and the opposite flag, so a search
        // that returns without writing them fails the checks.
        StringBuffer charset("stale");
        bool unicode = !c.unicode;
        _zvHtmlHelp::findMetaCharset(c.html, charset, unicode, log);
        EXPECT_STREQ(charset.getString(), c.charset) << c.html;
        EXPECT_EQ(unicode, c.unicode) << c.html;

        // This entry point takes the page as a StringBuffer and has no flag output, so only the
        // name can be compared.
        StringBuffer page(c.html);
        StringBuffer viaEntry("stale");
        _zvHtmlHelp::getHtmlCharset(page, viaEntry, log);
        EXPECT_STREQ(viaEntry.getString(), c.charset) << c.html;
    }
    // A null page must clear both outputs, just as a page with no declaration does.
    StringBuffer charset("stale");
    bool unicode = true;
    _zvHtmlHelp::findMetaCharset(nullptr, charset, unicode, log);
    EXPECT_STREQ(charset.getString(), "");
    EXPECT_FALSE(unicode);
}

// cleanTag copies the next tag in a uniform shape: runs of white space shrink to one space, bare
// values gain quotes and a missing `>` is added. A bare value holding a double quote is wrapped in
// single quotes, and a backslash-escaped quote becomes `&quot;`. Text before the tag is skipped,
// and without a tag the result is empty.
TEST(HtmlCharset, CleanTag) {
    struct {
        const char* text;
        const char* cleaned;
    } cases[] = {
        {"<br />", "<br />"},
        {"<a b=x\"y>", "<a b='x\"y'>"},
        {"<meta  charset = utf-8 >", "<meta charset=\"utf-8\">"},
        {"<x a=\"1\\\"2\">", "<x a=\"1&quot;2\">"},
        {"<meta\r\n name=\"a\r\nb\">", "<meta name=\"a b\">"},
        {"<input disabled value='v'>", "<input disabled value='v'>"},
        {"<meta charset=\"utf-8\"", "<meta charset=\"utf-8\">"},
        {"<p>", "<p>"},
        {"text < tag a=b\\>", "<tag a=\"b\">"},
        {"no tag here", ""},
    };
    for (const auto& c : cases) {
        ParseEngine cursor;
        cursor.setString(c.text);
        StringBuffer out("stale");
        _zvHtmlHelp::cleanTag(cursor, out);
        EXPECT_STREQ(out.getString(), c.cleaned) << c.text;
    }
}

// The attribute name matches in either case. The value is trimmed and its backslashes become
// slashes, so ` c:\x\y ` gives `c:/x/y`. A bare value, or one whose quote is not closed, gives an
// empty result.
TEST(HtmlCharset, GetAttrValue) {
    struct {
        const char* tag;
        const char* name;
        const char* value;
    } cases[] = {
        {"<a HREF=\" c:\\x\\y \">", "href", "c:/x/y"},
        {"<a href='v1' x=\"2\">", "HREF", "v1"},
        {"<a href=\"open>", "href", ""},
        {"<a href=bare>", "href", ""},
        {"<a>", "href", ""},
    };
    for (const auto& c : cases) {
        StringBuffer out("stale");
        _zvHtmlHelp::getAttrValue(c.tag, c.name, out);
        EXPECT_STREQ(out.getString(), c.value) << c.tag;
    }
}

TEST(HtmlCharset, MutatedPagesAreHandledSafely) {
    // Every truncation and every single-bit flip of a few pages: the search
    // and the tag cleaner must neither crash nor read outside the text.
    const std::string pages[] = {
        "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">",
        "<meta name='a' content=\"x>y\"><meta charset = 'utf-16' ><meta charset=\\\"big5\\\">",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><meta a=b\"c d=\\'e\\' f>",
    };
    LogNull log;
    for (const std::string& page : pages) {
        std::vector<std::string> variants;
        // The bound is inclusive, so both the empty text and the whole page are among the
        // variants.
        for (size_t n = 0; n <= page.size(); ++n) {
            variants.push_back(page.substr(0, n));
        }
        for (size_t i = 0; i < page.size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                std::string v = page;
                // A flip can also shorten the text: a space (0x20) with bit 5 flipped becomes NUL,
                // and since the variant is passed on by c_str() the page then ends there.
                v[i] = static_cast<char>(v[i] ^ (1 << bit));
                variants.push_back(v);
            }
        }
        for (const std::string& v : variants) {
            StringBuffer charset;
            bool unicode = false;
            _zvHtmlHelp::findMetaCharset(v.c_str(), charset, unicode, log);
            ParseEngine cursor;
            cursor.setString(v.c_str());
            StringBuffer tag;
            _zvHtmlHelp::cleanTag(cursor, tag);
            // Cleaning may lengthen a tag, because quotes and a closing `>` are added and the two
            // characters of an escaped quote become the six of `&quot;`. The bound leaves room for
            // that while still catching runaway output.
            EXPECT_LE(tag.getSize(), 4 * v.size() + 8);
        }
    }
}
