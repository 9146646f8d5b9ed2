// MimeField: post-processing, the output forms (plain, folded, encoded words,
// attribute lists), RFC 2231 pieces and ParamString.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "http/MimeTestUtil.h"
#include "http/mime/MimeControl.h"
#include "http/mime/MimeField.h"
#include "http/mime/MimeHeader.h"
#include "http/mime/ParamString.h"
#include "support/Hex.h"

namespace zavora {
namespace {

using zvtest::str;

// A field set the way a header sets it.
struct Field {
    // Kept beside the field because setting and writing both take it: the flags that shaped the
    // stored value must also be in force when it is written.
    MimeControl control;
    // Owned by this struct and released in the destructor.
    MimeField* f = MimeField::createNew();
    Field(const char* name, const std::string& value, bool httpMode,
          bool addressListOutput = false) {
        control.m_httpMode = httpMode;
        control.m_addressListOutput = addressListOutput;
        LogBase log;
        // A constructor cannot use the ASSERT macros, since they return from the function. A
        // failure here is recorded and the test goes on with the field as it is.
        EXPECT_TRUE(f->mfSetContents(name, value.c_str(), control, log));
    }
    ~Field() { delete f; }
    // A copy would hold the same pointer, and the two destructors would delete the field twice.
    Field(const Field&) = delete;
    Field& operator=(const Field&) = delete;
    std::string emit(uint32_t page = 65001) {
        StringBuffer out;
        LogBase log;
        EXPECT_TRUE(f->emitMfEncoded(out, page, control, log));
        return str(out);
    }
};

TEST(MimeField, PostProcessingFlags) {
    // Mode and name together decide how a value is kept. In HTTP mode folding is off, the kind is
    // 1 even for To and Content-Type, and tabs stay. In the other rows To and Reply-To are kind 3
    // and stored as given, line breaks included, Content-Disposition is kind 2, and tabs become
    // blanks. A line break is removed without a substitute, so "one\r\nline" becomes "oneline"
    // unless blanks stood beside it.
    struct Case {
        bool http;
        bool addressList;
        const char* name;
        const char* value;
        bool fold;
        bool encode;
        uint8_t kind;
        const char* stored;
    } cases[] = {
        {true, false, "Subject", " =?utf-8?Q?caf=C3=A9?= ", false, true, 1, "caf\xC3\xA9"},
        {true, false, "To", "a@b.example", false, false, 1, "a@b.example"},
        {true, false, "Content-Type", "text/plain;\tcharset=x", false, false, 1,
         "text/plain;\tcharset=x"},
        {false, false, "to", "=?utf-8?Q?A?= <a@b>", true, true, 3, "=?utf-8?Q?A?= <a@b>"},
        {false, false, "Reply-To", "a@b,\r\n c@d", true, true, 3, "a@b,\r\n c@d"},
        {false, false, "Content-Disposition", "inline;\tfilename=a", true, true, 2,
         "inline; filename=a"},
        {false, false, "Received", "from x\tby y", false, false, 1, "from x by y"},
        {false, false, "Content-Transfer-Encoding", "base64", false, false, 1, "base64"},
        {false, false, "User-Agent", "ua", false, true, 1, "ua"},
        {false, false, "X-Note", "line one\r\nline two", true, true, 1, "line oneline two"},
        {false, true, "Received", "from x\t\r\n   by y", false, false, 1, "from x by y"},
        {false, true, "DKIM-Signature", "v=1;\r\n\tb=abc", true, true, 1, "v=1; b=abc"},
    };
    for (const auto& c : cases) {
        Field fd(c.name, c.value, c.http, c.addressList);
        EXPECT_EQ(fd.f->getAllowFolding(), c.fold) << c.name;
        EXPECT_EQ(fd.f->getAllowEncoding(), c.encode) << c.name;
        EXPECT_EQ(fd.f->getKind(), c.kind) << c.name;
        EXPECT_EQ(str(fd.f->getValue()), c.stored) << c.name;
    }
}

TEST(MimeField, NameBytesThatBreakTheLineBecomeDashes) {
    // The outer blanks are trimmed; the inner blank, both angle brackets and both kinds of quote
    // each become one dash. In the next case CR and LF are replaced one by one, hence two dashes
    // in "X--Evil".
    Field fd(" A b<c>d\"e'f ", "v", true);
    EXPECT_EQ(fd.emit(), "A-b-c-d-e-f: v");
    // A line break in a caller's name cannot start a line of its own.
    Field injected("X\r\nEvil", "v", true);
    EXPECT_EQ(injected.emit(), "X--Evil: v");
    // Nor can one in the value.
    Field value("X", "a\r\nEvil: b", true);
    EXPECT_EQ(value.emit(), "X: aEvil: b");
}

TEST(MimeField, HttpModeWritesRawUtf8) {
    // The literal is split because a \x escape takes in all hex digits that follow: "\x9Fe" would
    // be read as a single number.
    std::string text =
        "Gr\xC3\xBC\xC3\x9F"
        "e";
    // Each round adds 16 bytes, so the text reaches 167 bytes, far beyond the column where folding
    // starts in the other mode. Equal output therefore shows that nothing was folded or encoded.
    for (int i = 0; i < 10; ++i) {
        text += " parola \xC3\xA8 lunga";
    }
    Field fd("X-Text", text, true);
    EXPECT_EQ(fd.emit(65001), "X-Text: " + text);
}

TEST(MimeField, HttpModeReencodesReceivedWords) {
    MimeHeader h;
    h.m_control.m_httpMode = true;
    LogBase log;
    StringBuffer noClue;
    // Here the value arrives as an encoded word, where the test above sets raw UTF-8. Loading
    // decodes FC and DF from ISO-8859-1 to C3 BC and C3 9F, and output makes a word again, now in
    // UTF-8. emitHeaderField also writes the line end, which emitMfEncoded leaves out.
    ASSERT_TRUE(h.loadMimeHeaderText("Subject: =?iso-8859-1?Q?Gr=FC=DFe?=\r\n\r\n", nullptr, 0,
                                     noClue, log));
    MimeField* f = h.findField("Subject");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(str(f->getValue()),
              "Gr\xC3\xBC\xC3\x9F"
              "e");
    StringBuffer out;
    ASSERT_TRUE(h.emitHeaderField("Subject", out, 65001, log));
    // base64 of the UTF-8 bytes 47 72 C3 BC C3 9F 65.
    EXPECT_EQ(str(out), "Subject: =?utf-8?B?R3LDvMOfZQ==?=\r\n");
}

TEST(MimeField, ValueOutputByCodePage) {
    // The page picks both the charset name and the encoding. "café" in 1252 is the single byte E9
    // in a Q word, while page 65001 gives a B word over C3 A9. Pages 1200 and 20127 cannot carry
    // the text in a header word, so UTF-8 is used. Plain ASCII stays unencoded, even for page
    // 50220.
    struct Case {
        const char* value;
        uint32_t page;
        const char* written;
    } cases[] = {
        {"plain text", 65001, "plain text"},
        {"caf\xC3\xA9", 65001, "=?utf-8?B?Y2Fmw6k=?="},
        {"caf\xC3\xA9", 1252, "=?windows-1252?Q?caf=E9?="},
        {"caf\xC3\xA9", 28591, "=?iso-8859-1?Q?caf=E9?="},
        // Not in 1252, but in ISO-8859-2.
        {"\xC4\x85", 1252, "=?iso-8859-2?Q?=B1?="},
        // In neither: UTF-8 rather than lost characters.
        {"\xE6\x97\xA5\xE6\x9C\xAC", 1252, "=?utf-8?Q?=E6=97=A5=E6=9C=AC?="},
        {"\xE6\x97\xA5\xE6\x9C\xAC", 932, "=?shift_jis?B?k/qWew==?="},
        {"\xE6\x97\xA5\xE6\x9C\xAC", 1200, "=?utf-8?B?5pel5pys?="},
        {"ascii only", 50220, "ascii only"},
        {"caf\xC3\xA9", 20127, "=?utf-8?B?Y2Fmw6k=?="},
        {"\xD0\x9F", 20866, "=?koi8-r?B?8A==?="},
    };
    std::string python = "from email.header import decode_header, make_header\nfor h in [";
    for (const auto& c : cases) {
        Field fd("Subject", c.value, false);
        std::string line = fd.emit(c.page);
        EXPECT_EQ(line, std::string("Subject: ") + c.written) << c.page;
        // The words travel to python as hex, so no quote or backslash in them can disturb the
        // script.
        python += "'" + zvtest::toHex(c.written, std::string(c.written).size()) + "',";
    }
    // python reads every word back as the original text.
    python +=
        "]:\n"
        "    print(str(make_header(decode_header(bytes.fromhex(h).decode()))).encode().hex())\n";
    bool ok = false;
    std::string out = zvtest::runPython(python, &ok);
    // Without a successful run there is nothing to compare, so the test stops and shows the output
    // of the script.
    ASSERT_TRUE(ok) << out;
    std::string expected;
    // The expected lines come from the UTF-8 originals and not from the written words: E9 from the
    // 1252 row has to decode to the same C3 A9 as the UTF-8 row. Their order must match the order
    // of the loop that built the script.
    for (const auto& c : cases) {
        expected += zvtest::toHex(c.value, std::string(c.value).size()) + "\n";
    }
    EXPECT_EQ(out, expected);
}

TEST(MimeField, FoldingAtBlanksFromColumn69) {
    const std::string a60(60, 'a');
    // "X-Test: " takes columns 0 to 7 and the sixty letters 8 to 67, so the first blank stands at
    // column 68. In the first row the next blank is at 72, and the break goes in front of it. The
    // blank itself then opens the new line, which marks it as a continuation, so unfolding loses
    // nothing.
    struct Case {
        std::string value;
        std::string written;
    } cases[] = {
        // The blank at column 68 is too early; the next one folds.
        {a60 + " one two three four five six", a60 + " one\r\n two three four five six"},
        // Never inside double quotes.
        {a60 + " \"one two three\" four", a60 + " \"one two three\"\r\n four"},
        // Never before '>'.
        {a60 + " x >y z tail-words-here", a60 + " x >y\r\n z tail-words-here"},
        // Short enough: unchanged.
        {a60 + " x", a60 + " x"},
        // Nowhere to fold: one long word stays whole.
        {std::string(100, 'b'), std::string(100, 'b')},
    };
    for (const auto& c : cases) {
        Field fd("X-Test", c.value, false);
        EXPECT_EQ(fd.emit(), "X-Test: " + c.written);
    }
}

TEST(MimeField, AttributeListQuoting) {
    // Quotes are kept where the value needs them ("text/html", "<a/b>", an empty value) and
    // dropped around plain words such as utf-8. The line is 65 characters long after charset, so
    // boundary still fits on it. After boundary it is 79 long, and start moves to the next line.
    struct Case {
        const char* name;
        const char* value;
        bool http;
        const char* written;
    } cases[] = {
        {"Content-Type",
         "multipart/related; type=\"text/html\";  charset=\"utf-8\"; boundary=abc; "
         "start=\"<a/b>\"; name=\"plain\"; empty=\"\"; none=",
         false,
         // Columns count from the start of the field's text, so once the
         // line has passed column 69, each further parameter starts a line.
         "multipart/related; type=\"text/html\"; charset=utf-8; boundary=abc;\r\n"
         " start=\"<a/b>\";\r\n name=plain;\r\n empty=\"\";\r\n none="},
        {"Content-Disposition", "attachment; filename=\"caf\xC3\xA9.txt\"", false,
         "attachment; filename=\"=?utf-8?B?Y2Fmw6kudHh0?=\""},
        // HTTP mode: always plain text, as given.
        {"Content-Type", "text/html; charset=\"utf-8\"", true, "text/html; charset=\"utf-8\""},
    };
    for (const auto& c : cases) {
        Field fd(c.name, c.value, c.http);
        EXPECT_EQ(fd.emit(), std::string(c.name) + ": " + c.written) << c.value;
    }
}

TEST(MimeField, FileNamePiecesWithEncodedWordsAreJoined) {
    // "caf" and "é.txt" in two RFC 2231 pieces, each a B word.
    Field fd("Content-Disposition",
             "attachment; filename*0=\"=?utf-8?B?Y2Fm?=\"; filename*1=\"=?utf-8?B?w6kudHh0?=\"",
             true);
    // The joined parameter loses its *0 and *1 marks, is quoted, and ends in a semicolon that the
    // input did not have.
    EXPECT_EQ(str(fd.f->getValue()), "attachment; filename=\"caf\xC3\xA9.txt\";");
    Field name("Content-Type", "image/png; name*0=\"=?utf-8?Q?a?=\"; name*1=\"=?utf-8?Q?b?=\"",
               true);
    EXPECT_EQ(str(name.f->getValue()), "image/png; name=\"ab\";");
    // A piece without its closing quote ends the joining; no marker is left.
    Field broken("Content-Disposition", "attachment; filename*0=\"=?utf-8?Q?a?=\"; filename*1=\"b",
                 true);
    EXPECT_EQ(str(broken.f->getValue()), "attachment; filename=\"a\"; filename*1=\"b");
}

TEST(MimeField, EncodedWordAndIso2022Probes) {
    auto u = [](const char* s) { return reinterpret_cast<const uint8_t*>(s); };
    // The probes take a length and look for a marker between question marks. "?Q?" and "?b?" count
    // when at least one more byte follows, so "?b?" alone is false, and so is another letter such
    // as X.
    EXPECT_TRUE(hasEncodedWord(u("a?Q?b"), 5));
    EXPECT_TRUE(hasEncodedWord(u("?b?x"), 4));
    EXPECT_FALSE(hasEncodedWord(u("?b?"), 3));
    EXPECT_FALSE(hasEncodedWord(u("a?X?b"), 5));
    // The pairs "(B" and "$)" count without an escape byte in front of them. In "$B(" the bracket
    // is the last byte and has no partner.
    EXPECT_TRUE(hasIso2022Escape(u("x(B"), 3));
    EXPECT_TRUE(hasIso2022Escape(u("$)"), 2));
    EXPECT_FALSE(hasIso2022Escape(u("$B("), 3));
}

TEST(MimeField, AddressListOutput) {
    Field fd("To", "\"Doe, Jane\" <jd@example.com>, plain@example.com", false, true);
    // The comma inside the quoted name must not split "Doe, Jane" into two addresses.
    EXPECT_EQ(fd.emit(), "To: \"Doe, Jane\" <jd@example.com>, plain@example.com");
    // From and undisclosed recipients stay text.
    Field from("From", "Jane   Doe <jd@example.com>", false, true);
    // The three blanks in the name survive, which shows that the text was not rebuilt from a
    // parsed address.
    EXPECT_EQ(from.emit(), "From: Jane   Doe <jd@example.com>");
    Field undisclosed("Cc", "Undisclosed-Recipients:; x@y", false, true);
    EXPECT_EQ(undisclosed.emit(), "Cc: Undisclosed-Recipients:; x@y");
    // A value in which no address can be read is written as text.
    Field unreadable("To", "=?x?Q?a@b", false, true);
    EXPECT_EQ(unreadable.emit(), "To: =?x?Q?a@b");
}

TEST(MimeField, CloneKeepsFlags) {
    // Received is used because both of its flags are off, while a field such as X-Note has both
    // on. A clone that worked out neither flag from its source could not pass by luck with a field
    // of the other sort.
    Field fd("Received", "from x", false);
    MimeField* c = fd.f->clone();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(str(c->getName()), "Received");
    EXPECT_EQ(str(c->getValue()), "from x");
    EXPECT_FALSE(c->getAllowFolding());
    EXPECT_FALSE(c->getAllowEncoding());
    // The clone is a separate object that the caller must free; fd deletes just the original.
    delete c;
}

// ---- ParamString ----

TEST(ParamString, QuotedPartsBecomePlaceholders) {
    // With the flag on, \" inside quotes stands for a quote, while other backslashes stay as they
    // are. With it off, the quote in x="a\"b" closes the part after "a\", and the last quote opens
    // a second, empty part. An open quote ends at a CR or at the end of the text. A backslash as
    // the last byte of an open part drops that part, leaving "a=" and no parameter.
    struct Case {
        const char* value;
        bool backslash;
        const char* text;
        std::vector<std::string> params;
    } cases[] = {
        {"form-data; name=\"a;b\"; filename=\"c d.txt\"",
         true,
         "form-data; name=<[[0]]>; filename=<[[1]]>",
         {"a;b", "c d.txt"}},
        {"x=\"a\\\"b\\\\c\\d\"", true, "x=<[[0]]>", {"a\"b\\\\c\\d"}},
        {"x=\"a\\\"b\"", false, "x=<[[0]]>b<[[1]]>", {"a\\", ""}},
        {"a=\"bc", true, "a=<[[0]]>", {"bc"}},
        {"a=\"b\rc", true, "a=<[[0]]>c", {"b"}},
        {"a=\"b\\", true, "a=", {}},
        {"no quotes", true, "no quotes", {}},
        {"", true, "", {}},
    };
    for (const auto& c : cases) {
        ParamString ps;
        ps.setAndSplit(c.value, c.backslash);
        EXPECT_STREQ(ps.getString(), c.text) << c.value;
        // Must stop the test on a mismatch: the loop below would otherwise ask for an index that
        // does not exist and compare a string with null.
        ASSERT_EQ(ps.getNumParams(), static_cast<int32_t>(c.params.size())) << c.value;
        for (size_t i = 0; i < c.params.size(); ++i) {
            EXPECT_EQ(ps.getParam(static_cast<int32_t>(i)), c.params[i]) << c.value;
        }
        // The index one past the end gives null, which includes index 0 when there are no
        // parameters.
        EXPECT_EQ(ps.getParam(static_cast<int32_t>(c.params.size())), nullptr);
    }
    ParamString ps;
    ps.setAndSplit("\"x\"", true);
    // A null value has to clear the text and the parameter left by the call before it, not keep
    // them.
    ps.setAndSplit(nullptr, true);
    EXPECT_STREQ(ps.getString(), "");
    EXPECT_EQ(ps.getNumParams(), 0);
}

}  // namespace
}  // namespace zavora
