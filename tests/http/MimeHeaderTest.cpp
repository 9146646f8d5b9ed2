// MimeHeader: lookup, replacing and removing fields, attributes, and the
// writers with their fixed HTTP field orders.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "http/MimeTestUtil.h"
#include "http/mime/MimeField.h"
#include "http/mime/MimeHeader.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

using zvtest::Fields;
using zvtest::fieldsOf;
using zvtest::str;

// An HTTP header (as every owner in the library makes one) holding `fields`.
void fill(MimeHeader& h, const Fields& fields, bool httpMode = true) {
    // The mode goes in before the loop because mfSetContents is handed m_control for each field.
    h.m_control.m_httpMode = httpMode;
    LogBase log;
    for (const auto& [name, value] : fields) {
        // Appended one by one (replaceField would merge equal names).
        MimeField* f = MimeField::createNew();
        // A failed ASSERT returns from fill alone, so the calling test carries on with a partly
        // filled header. The macro also needs the helper to return void.
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(f->mfSetContents(name.c_str(), value.c_str(), h.m_control, log));
        ASSERT_TRUE(h.m_fields.appendObject(f));
    }
}

// The header holds Accept-Language at index 0, accept at 1 and ACCEPT at 2, so one lookup has to
// cope with a longer name that starts the same, a different case and a duplicate.
TEST(MimeHeader, LookupMatchesWholeNamesWithoutCase) {
    MimeHeader h;
    fill(h, {{"Accept-Language", "it"}, {"accept", "text/html"}, {"ACCEPT", "second"}});
    // Pointers are compared here, which proves that the first whole match is returned: index 0
    // only begins with the name, and index 2 comes too late.
    EXPECT_EQ(h.findField("Accept"), h.getFieldAt(1));
    EXPECT_EQ(h.findField("Accept-language"), h.getFieldAt(0));
    // "Accep" begins all three stored names and still finds nothing. Empty and null names give
    // null as well.
    EXPECT_EQ(h.findField("Accep"), nullptr);
    EXPECT_EQ(h.findField(""), nullptr);
    EXPECT_EQ(h.findField(nullptr), nullptr);
    // With three fields the valid indexes are 0 to 2, and one step past either end gives null
    // instead of a neighbouring field.
    EXPECT_EQ(h.getFieldAt(3), nullptr);
    EXPECT_EQ(h.getFieldAt(-1), nullptr);

    // The text put in beforehand shows whether the value is appended or overwrites the buffer.
    StringBuffer v("kept:");
    EXPECT_TRUE(h.getFieldValueByName("ACCEPT", v));
    EXPECT_EQ(str(v), "kept:text/html");  // the first, appended
    EXPECT_FALSE(h.getFieldValueByName("Missing", v));
    EXPECT_FALSE(h.getFieldValueByName("", v));

    EXPECT_TRUE(h.hasField("accept-LANGUAGE"));
    EXPECT_FALSE(h.hasField("Language"));
    // Every field of the name is tried, not just the first: "second" sits in the last one. The
    // value is compared whole and without case, so "text" does not match "text/html".
    EXPECT_TRUE(h.hasFieldWithValue("Accept", "TEXT/HTML"));
    EXPECT_TRUE(h.hasFieldWithValue("Accept", "second"));
    EXPECT_FALSE(h.hasFieldWithValue("Accept", "text"));

    // The last argument set to true ignores case, which is why "*HTML" matches "text/html" in one
    // call and fails in the next.
    EXPECT_TRUE(h.fieldValueContains("Accept", "text/*", false));
    EXPECT_TRUE(h.fieldValueContains("Accept", "*HTML", true));
    EXPECT_FALSE(h.fieldValueContains("Accept", "*HTML", false));
    EXPECT_FALSE(h.fieldValueContains("Accept", "text", false));  // no '*': whole value
}

// Each row gives the fields before and after one replaceFieldEx call, covering removal, replacing
// in place and adding.
TEST(MimeHeader, ReplaceFieldTable) {
    struct Case {
        // Printed when a row fails, since the loop gives no other hint of which row it was.
        const char* what;
        Fields before;
        const char* name;
        const char* value;
        // Used by one row, whose header has no field of that name yet.
        bool atFront;
        // Decides what a blank value means: with false the fields of the name go, with true one
        // stays with an empty value. A null value removes them either way.
        bool allowEmpty;
        // Compared as an ordered list, so both the position and the spelling of a name count.
        Fields after;
    };
    // Names and values are trimmed before use: " New " is stored as "New" and " new " as "new". A
    // value of blanks alone is therefore the same as an empty one.
    const Case cases[] = {
        {"two blanks remove every field of the name",
         {{"X", "1"}, {"A", "a"}, {"x", "2"}},
         "X",
         "  ",
         false,
         false,
         {{"A", "a"}}},
        {"allow-empty keeps one field with an empty value",
         {{"X", "1"}, {"A", "a"}, {"x", "2"}},
         "X",
         "  ",
         false,
         true,
         {{"X", ""}, {"A", "a"}}},
        {"a null value removes even with allow-empty",
         {{"X", "1"}, {"x", "2"}},
         "X",
         nullptr,
         false,
         true,
         {}},
        {"CR LF and tab count as blank", {{"X", "1"}}, "X", "\r\n\t ", false, false, {}},
        {"the first keeps its place and takes the new name; later ones go",
         {{"x", "1"}, {"A", "a"}, {"X", "2"}},
         "X",
         " new ",
         false,
         false,
         {{"X", "new"}, {"A", "a"}}},
        {"Accept leaves Accept-Language alone",
         {{"Accept-Language", "it"}, {"Accept", "*/*"}},
         "Accept",
         "text/html",
         false,
         false,
         {{"Accept-Language", "it"}, {"Accept", "text/html"}}},
        {"a new field is appended",
         {{"A", "a"}},
         " New ",
         "v",
         false,
         false,
         {{"A", "a"}, {"New", "v"}}},
        {"or inserted at the front",
         {{"A", "a"}},
         "New",
         "v",
         true,
         false,
         {{"New", "v"}, {"A", "a"}}},
    };
    for (const Case& c : cases) {
        // A new header for each row keeps the fields left by one case out of the next.
        MimeHeader h;
        fill(h, c.before);
        zvtest::RecordingLog log;
        // The call returns true for removals too, so the result means that the request was carried
        // out, not that a field now exists.
        EXPECT_TRUE(h.replaceFieldEx(c.name, c.value, c.atFront, c.allowEmpty, log)) << c.what;
        EXPECT_EQ(fieldsOf(h), c.after) << c.what;
    }
    // replaceField is replaceFieldEx with both flags clear.
    MimeHeader h;
    fill(h, {{"A", "a"}, {"X", "1"}});
    LogBase log;
    // An empty string removes the field just as blanks do in the table.
    EXPECT_TRUE(h.replaceField("X", "", log));
    EXPECT_EQ(fieldsOf(h), (Fields{{"A", "a"}}));
    // A name is required.
    EXPECT_FALSE(h.replaceField(nullptr, "v", log));
    // Null, empty and blank names are refused with false, and the check below shows that the
    // refused calls added nothing.
    EXPECT_FALSE(h.replaceField("", "v", log));
    EXPECT_FALSE(h.replaceField(" \t", "v", log));
    EXPECT_EQ(fieldsOf(h), (Fields{{"A", "a"}}));
}

TEST(MimeHeader, RemoveAndCopy) {
    MimeHeader h;
    fill(h, {{"A", "1"}, {"B", "2"}, {"a", "3"}, {"A", "4"}});
    // With false only the first match goes. Asking for "a" removes "A: 1", as case is ignored, and
    // leaves the fields with 3 and 4.
    h.removeField("a", false);
    EXPECT_EQ(fieldsOf(h), (Fields{{"B", "2"}, {"a", "3"}, {"A", "4"}}));
    // With true every remaining match goes, whatever its case, which leaves B alone.
    h.removeField("A", true);
    EXPECT_EQ(fieldsOf(h), (Fields{{"B", "2"}}));
    // A null or empty name matches nothing, so even the remove-all form leaves the one field in
    // place.
    h.removeField(nullptr, true);
    h.removeField("", true);
    EXPECT_EQ(h.getNumFields(), 1);

    MimeHeader other;
    // The source is filled outside HTTP mode while the target is in it, so the later check can
    // tell whether the control was taken over.
    fill(other, {{"Content-Type", "text/plain"}, {"X", "y"}}, false);
    other.m_codePage = 1252;
    // Both code pages are nonzero and differ, so the 0 expected after the copy can come neither
    // from the source nor from the old target.
    h.m_codePage = 932;
    ASSERT_TRUE(h.copyFrom(other));
    EXPECT_EQ(fieldsOf(h), fieldsOf(other));
    EXPECT_EQ(h.m_codePage, 0);
    EXPECT_TRUE(h.m_control.m_httpMode);  // the control is not copied
    // The copies are clones: the output form came along.
    EXPECT_EQ(h.getFieldAt(0)->getKind(), MimeField::kKindAttributes);
    // Different pointers mean that each header has field objects of its own, and changing one does
    // not touch the other.
    EXPECT_NE(h.getFieldAt(0), other.getFieldAt(0));
    // Copying a header onto itself must keep its fields. An implementation that cleared the target
    // first would end with none.
    ASSERT_TRUE(h.copyFrom(h));
    EXPECT_EQ(h.getNumFields(), 2);

    // A nonzero page is set so that the reset by removeAllFields can be seen.
    h.m_codePage = 5;
    h.removeAllFields();
    EXPECT_EQ(h.getNumFields(), 0);
    EXPECT_EQ(h.m_codePage, 0);
}

TEST(MimeHeader, FieldAttribute) {
    MimeHeader h;
    // The spacing is uneven on purpose: blanks before a semicolon, around an equals sign and at
    // the end, besides an empty value and an escaped quote.
    fill(h, {{"Content-Type", "text/html; Charset=\"utf-8\" ; q=\"a;b\\\"c\"; e=; x = y z "},
             {"WWW-Authenticate",
              "Digest; realm=\"me@host.com\"; qop=\"auth,auth-int\"; nonce=\"dcd98b7\""}});
    struct Case {
        const char* field;
        const char* attr;
        // Tells an empty attribute from a missing one: "e" gives true and "char" gives false,
        // though the text is empty for both.
        bool found;
        // Outer quotes and surrounding blanks are gone, but a backslash inside the quotes stays: q
        // gives a;b\"c with the backslash still there.
        const char* value;
    } cases[] = {
        {"content-type", "charset", true, "utf-8"},
        {"Content-Type", "q", true, "a;b\\\"c"},  // the quoted ';' does not split
        {"Content-Type", "e", true, ""},
        {"Content-Type", "x", true, "y z"},
        {"Content-Type", "char", false, ""},       // names match whole
        {"Content-Type", "text/html", false, ""},  // in the value, but not an attribute
        {"WWW-Authenticate", "qop", true, "auth,auth-int"},
        {"WWW-Authenticate", "realm", true, "me@host.com"},
        {"WWW-Authenticate", "nonce", true, "dcd98b7"},
        {"Missing", "a", false, ""},
    };
    for (const Case& c : cases) {
        // The old text must be gone even when nothing is found, so this call clears its output
        // first, unlike getFieldValueByName, which appends.
        StringBuffer out("stale");
        EXPECT_EQ(h.getFieldAttribute(c.field, c.attr, out), c.found) << c.attr;
        EXPECT_EQ(str(out), c.value) << c.attr;
    }
    StringBuffer out;
    EXPECT_FALSE(h.getFieldAttribute(nullptr, "a", out));
    EXPECT_FALSE(h.getFieldAttribute("Content-Type", nullptr, out));
}

// ---- Writers ----

std::string http1(MimeHeader& h, bool allowGzip, bool defaultContentTypeSet, const char* extra) {
    StringBuffer out;
    LogBase log;
    // EXPECT is used because an ASSERT cannot return from a function that yields a string.
    EXPECT_TRUE(h.getMimeHeaderHttp1(out, 65001, allowGzip, defaultContentTypeSet, extra, log));
    return str(out);
}

// The fields are given out of order, so the expected text shows the writer's own order: the known
// request fields first, then the others as they stand in the header.
TEST(MimeHeaderWriters, QuickRequestOrder) {
    MimeHeader h;
    fill(h, {{"X-First", "1"},
             {"DNT", "1"},
             {"Content-Length", "5"},
             {"Referer", "https://r.example/"},
             {"Connection", "keep-alive"},
             {"Content-Type", "text/plain"},
             {"Accept", "*/*"},
             {"Accept", "never written"},
             {"Expect", "100-continue"},
             {"Transfer-Encoding", "chunked"},
             {"Upgrade-Insecure-Requests", "1"},
             {"Accept-Language", "it-IT"},
             {"User-Agent", "zv/1"},
             {"X-Last", "2"}});
    // The extra text goes in unchanged between Referer and Connection, so it must bring its own
    // line end. Content-Type, Content-Length, Expect and Transfer-Encoding are left out, and
    // Accept-Encoding is made up from the gzip flag.
    EXPECT_EQ(http1(h, true, false, "Cookie: a=b\r\n"),
              "User-Agent: zv/1\r\n"
              "Accept: */*\r\n"
              "Accept-Language: it-IT\r\n"
              "Accept-Encoding: gzip\r\n"
              "Referer: https://r.example/\r\n"
              "Cookie: a=b\r\n"
              "Connection: keep-alive\r\n"
              "Upgrade-Insecure-Requests: 1\r\n"
              "DNT: 1\r\n"
              "X-First: 1\r\n"
              "X-Last: 2\r\n");
    // Content-Type passes when the settings set it as a default.
    std::string withType = http1(h, false, true, nullptr);
    // Without gzip the line is still written, with an empty value.
    EXPECT_NE(withType.find("Accept-Encoding: \r\n"), std::string::npos);
    // Content-Type has no fixed place: it comes between X-First and X-Last, as in the header.
    EXPECT_NE(withType.find("X-First: 1\r\nContent-Type: text/plain\r\nX-Last: 2\r\n"),
              std::string::npos);
    // The second Accept is dropped altogether and does not turn up among the remaining fields.
    EXPECT_EQ(withType.find("never written"), std::string::npos);
}

TEST(MimeHeaderWriters, QuickRequestAcceptEncoding) {
    MimeHeader none;
    none.m_control.m_httpMode = true;
    // Even a header with no fields gives an Accept-Encoding line.
    EXPECT_EQ(http1(none, false, false, nullptr), "Accept-Encoding: \r\n");
    EXPECT_EQ(http1(none, true, false, nullptr), "Accept-Encoding: gzip\r\n");
    MimeHeader own;
    fill(own, {{"Accept-Encoding", "br"}});
    // The header's own value wins over the gzip flag, and no second line is added. An empty extra
    // text adds nothing.
    EXPECT_EQ(http1(own, true, false, ""), "Accept-Encoding: br\r\n");
}

// The three texts are passed in the order C, A, B, as getMimeHeaderHttpRequest takes them, but
// they are written as A, B, C.
std::string fullRequest(MimeHeader& h, const char* c, const char* a, const char* b, bool expect,
                        zvtest::RecordingLog* rec = nullptr) {
    StringBuffer out;
    LogBase plain;
    LogBase& log = rec != nullptr ? static_cast<LogBase&>(*rec) : plain;
    StringBuffer tc(c);
    StringBuffer ta(a);
    StringBuffer tb(b);
    EXPECT_TRUE(h.getMimeHeaderHttpRequest(out, 0, tc, ta, tb, expect, log));
    return str(out);
}

// The header has its own Content-Type, Content-Length and Transfer-Encoding to show that this
// writer skips them and takes such lines from the caller's texts.
TEST(MimeHeaderWriters, FullRequestOrder) {
    MimeHeader h;
    fill(h, {{"Content-Type", "text/xml"},
             {"X-A", "1"},
             {"Content-Length", "99"},
             {"Cookie", "jar=1"},
             {"Transfer-Encoding", "chunked"},
             {"Expect", "100-continue"},
             {"Connection", "close"},
             {"Referer", "r"},
             {"Accept-Encoding", "gzip"},
             {"Accept", "*/*"},
             {"Cookie", "second=2"}});
    zvtest::RecordingLog log;
    // Only the first Cookie is written. Without the flag, Expect is an ordinary field and follows
    // X-A, as in the header.
    EXPECT_EQ(fullRequest(h, "", "Content-Type: application/json\r\n", "Content-Length: 2\r\n",
                          false, &log),
              "Accept: */*\r\n"
              "Accept-Encoding: gzip\r\n"
              "Referer: r\r\n"
              "Content-Type: application/json\r\n"
              "Content-Length: 2\r\n"
              "Cookie: jar=1\r\n"
              "Connection: close\r\n"
              "X-A: 1\r\n"
              "Expect: 100-continue\r\n");
    EXPECT_EQ(log.lines.front(), "enter: getMimeHeaderHttp2");
    // With the flag the header's own Expect gives way to the literal line;
    // text C comes after A and B.
    EXPECT_EQ(fullRequest(h, "Cookie: c=3\r\n", "", "", true),
              "Accept: */*\r\n"
              "Accept-Encoding: gzip\r\n"
              "Referer: r\r\n"
              "Cookie: c=3\r\n"
              "Cookie: jar=1\r\n"
              "Connection: close\r\n"
              "Expect: 100-continue\r\n"
              "X-A: 1\r\n");
}

// Content-Disposition has an empty value and is missing from both outputs, whatever the flags say.
TEST(MimeHeaderWriters, PartHeaderSkips) {
    MimeHeader h;
    fill(h, {{"Content-Disposition", ""},
             {"Content-Type", "image/png"},
             {"Content-Length", "3"},
             {"Expect", "x"},
             {"Transfer-Encoding", "chunked"},
             {"Content-Encoding", "gzip"},
             {"Content-Transfer-Encoding", "binary"},
             {"DNT", "1"},
             {"User-Agent", "ua"}});
    LogBase log;
    StringBuffer out;
    // The multipart writer's flags.
    ASSERT_TRUE(h.getMimeHeaderHttp2(out, 0, true, true, true, true, false, false, log));
    EXPECT_EQ(str(out),
              "User-Agent: ua\r\n"
              "DNT: 1\r\n"
              "Content-Encoding: gzip\r\n"
              "Content-Transfer-Encoding: binary\r\n");
    out.clear();
    // All six flags are turned round, so the four fields return and Content-Encoding and
    // Content-Transfer-Encoding go.
    ASSERT_TRUE(h.getMimeHeaderHttp2(out, 0, false, false, false, false, true, true, log));
    EXPECT_EQ(str(out),
              "User-Agent: ua\r\n"
              "DNT: 1\r\n"
              "Content-Type: image/png\r\n"
              "Content-Length: 3\r\n"
              "Expect: x\r\n"
              "Transfer-Encoding: chunked\r\n");
}

TEST(MimeHeaderWriters, WholeHeader) {
    MimeHeader h;
    fill(h, {{"X-Mailer", "m"},
             {"Content-Type", "text/plain"},
             {"x-trace", "t"},
             {"Content-Disposition", "inline"},
             {"Content-Transfer-Encoding", "7bit"}});
    LogBase log;
    StringBuffer out("prefix|");
    // The prefix drops X-Mailer and x-trace, so it is matched without case. The text is appended
    // after "prefix|", and the last line has no line end, unlike those of the request writers.
    ASSERT_TRUE(h.getMimeHeader(out, "X-", 0, false, log));
    EXPECT_EQ(str(out),
              "prefix|Content-Type: text/plain\r\n"
              "Content-Disposition: inline\r\n"
              "Content-Transfer-Encoding: 7bit");
    out.clear();
    // Here the flag is set in place of a prefix, and the same three lines are expected.
    ASSERT_TRUE(h.getMimeHeader(out, "", 0, true, log));
    EXPECT_EQ(str(out),
              "Content-Type: text/plain\r\n"
              "Content-Disposition: inline\r\n"
              "Content-Transfer-Encoding: 7bit");
    out.clear();
    ASSERT_TRUE(h.getMimeHeader(out, nullptr, 0, false, log));
    // "X-Mailer: m" with its line end is 13 characters, so this checks just that the first field
    // is back.
    EXPECT_EQ(str(out).substr(0, 13), "X-Mailer: m\r\n");
}

TEST(MimeHeaderWriters, EmitHeaderFieldAndFoldSwitch) {
    // Outside HTTP mode a long value folds; with the header's folding
    // switched off the writers clear the field's fold flag first.
    MimeHeader h;
    std::string words;
    // Ten words of 6 characters and two of 7 make 74, "end" brings 77, and "X-Long: " makes 85
    // columns in all, long enough to fold.
    for (int i = 0; i < 12; ++i) {
        words += "word" + std::to_string(i) + " ";
    }
    words += "end";
    fill(h, {{"X-Long", words}}, false);
    zvtest::RecordingLog log;
    log.m_verboseLogging = true;
    StringBuffer out;
    ASSERT_TRUE(h.emitHeaderField("x-long", out, 0, log));
    EXPECT_NE(str(out).find("\r\n "), std::string::npos);
    // A single field is written with its line end, unlike the last field of getMimeHeader.
    EXPECT_EQ(str(out).substr(str(out).size() - 5), "end\r\n");
    EXPECT_NE(log.text().find("data: headerField = X-Long: word0"), std::string::npos);

    h.m_allowFolding = false;
    out.clear();
    ASSERT_TRUE(h.emitHeaderField("X-Long", out, 0, log));
    EXPECT_EQ(str(out), "X-Long: " + words + "\r\n");
    // The flag stays cleared on the stored field after the call, so writing with folding off
    // changes the header itself.
    EXPECT_FALSE(h.getFieldAt(0)->getAllowFolding());
    EXPECT_FALSE(h.emitHeaderField("Missing", out, 0, log));
}

}  // namespace
}  // namespace zavora
