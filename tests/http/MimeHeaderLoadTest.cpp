// MimeHeader::loadMimeHeaderText: the end of the header, unfolding, the
// code-page decision and the conversion of each field to UTF-8.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/log/LogBase.h"
#include "core/os/CodePages.h"
#include "core/text/StringBuffer.h"
#include "encoding/charset/zvCharset.h"
#include "http/MimeTestUtil.h"
#include "http/mime/ContentTypeParams.h"
#include "http/mime/MimeField.h"
#include "http/mime/MimeHeader.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

using zvtest::Fields;
using zvtest::fieldsOf;
using zvtest::str;

// Loads the text into a response header (HTTP mode, as the library's
// response header has it); returns the log.
std::string load(MimeHeader& h, const std::string& text, int32_t known = 0, const char* clue = "",
                 bool verbose = false) {
    // Set on each call and before the load, because the mode affects how the fields are stored
    // while the text is being read.
    h.m_control.m_httpMode = true;
    zvtest::RecordingLog log;
    // The code-page table asks for verbose output; the lines that the other tests look for appear
    // without it.
    log.m_verboseLogging = verbose;
    StringBuffer c(clue);
    // The null second argument means that the caller names no terminator, so the loader has to
    // find the end of the header itself.
    EXPECT_TRUE(h.loadMimeHeaderText(text.c_str(), nullptr, known, c, log));
    return log.text();
}

bool logHas(const std::string& log, const std::string& line) {
    return log.find(line) != std::string::npos;
}

TEST(MimeHeaderLoad, LfAndCrLfGiveEqualFields) {
    MimeHeader crlf;
    MimeHeader lf;
    load(crlf, "HTTP/1.1 200 OK\r\nA: 1\r\nB:\t two \r\n  more\r\nC:3\r\n\r\nbody");
    std::string log = load(lf, "HTTP/1.1 200 OK\nA: 1\nB:\t two \n  more\nC:3\n\nbody");
    // The two headers are compared with each other and then with fixed values, since both could be
    // wrong in the same way. In B the leading tab is trimmed and just the line break is removed:
    // one blank before it and two after it make the three in "two   more". The status line and the
    // body give no field.
    EXPECT_EQ(fieldsOf(crlf), fieldsOf(lf));
    EXPECT_EQ(fieldsOf(crlf), (Fields{{"A", "1"}, {"B", "two   more"}, {"C", "3"}}));
    EXPECT_TRUE(logHas(log, "info: Found LFLF to terminate MIME header, but not CRLFCRLF."));
}

TEST(MimeHeaderLoad, Unfolding) {
    MimeHeader h;
    load(h, "A: 1\r\n b\r\nC: 2\r\n\r\n");
    EXPECT_EQ(fieldsOf(h), (Fields{{"A", "1 b"}, {"C", "2"}}));
    // A tab continues too, joined as it is.
    load(h, "A: 1\r\n\tb\r\n \r\nC: 2\r\n\r\n");
    // The line holding a single blank continues A as well, and its blank is then trimmed off the
    // end, so it does not count as the blank line that ends the header. The header is reused on
    // purpose: C from the first load must not appear twice.
    EXPECT_EQ(fieldsOf(h), (Fields{{"A", "1\tb"}, {"C", "2"}}));
}

TEST(MimeHeaderLoad, EndOfHeaderVariants) {
    struct Case {
        const char* text;
        const char* logLine;  // empty: none of the end-of-header lines
        Fields fields;
    };
    // The text after the terminator looks like a field too, so a header end found too late would
    // show up as an extra field C or B.
    const Case cases[] = {
        {"A: 1\r\nB: 2\r\n\r\nC: 3", "", {{"A", "1"}, {"B", "2"}}},
        {"A: 1\nB: 2\r\n\r\nC: 3",
         "No CRLF's found in header.  Converting line endings to CRLF.",
         {{"A", "1"}, {"B", "2"}}},
        {"A: 1\nB: 2\n\r\nC: 3",
         "Found LFCRLF to terminate MIME header, but not CRLFCRLF.",
         {{"A", "1"}, {"B", "2"}}},
        // The earlier of LF CR LF and LF LF ends the header.
        {"A: 1\n\nB: 2\n\r\nC: 3",
         "Found LFCRLF to terminate MIME header, but not CRLFCRLF.",
         {{"A", "1"}}},
        {"A: 1\r\nB: 2\r\n\rC: 3",
         "Found CRLFCR to terminate MIME header, but not CRLFCRLF.",
         {{"A", "1"}, {"B", "2"}}},
        {"A: 1\r\nB: 2\n\nC: 3",
         "Found LFLF to terminate MIME header, but not CRLFCRLF.",
         {{"A", "1"}, {"B", "2"}}},
        {"A: 1\r\nB: 2", "No end-of-header double CRLF found.", {{"A", "1"}, {"B", "2"}}},
        // Lone CRs: the terminator appears once line ends are normalised.
        {"A: 1\rB: 2\r\rC: 3", "No end-of-header double CRLF found.", {{"A", "1"}, {"B", "2"}}},
    };
    // These are the openings of the messages about the end of the header. A row names at most one
    // of them, and the others must be absent from the log.
    const char* const kEndLines[] = {"No CRLF's found", "Found LFCRLF", "Found CRLFCR",
                                     "Found LFLF", "No end-of-header"};
    for (const Case& c : cases) {
        MimeHeader h;
        std::string log = load(h, c.text);
        EXPECT_EQ(fieldsOf(h), c.fields) << c.text;
        for (const char* line : kEndLines) {
            // True just for the message that the row's line starts with. A row with an empty line
            // expects none of the five, which is why the empty string is tested first.
            bool expected = *c.logLine != 0 && std::string(c.logLine).find(line) == 0;
            EXPECT_EQ(logHas(log, line), expected) << c.text << " / " << line;
        }
    }
    // A caller's terminator.
    MimeHeader h;
    LogBase log;
    StringBuffer noClue;
    // Called directly because load() has no parameter for a terminator. The header ends at "|", so
    // C is left out although no blank line was seen.
    ASSERT_TRUE(h.loadMimeHeaderText("A: 1\r\nB: 2|C: 3", "|", 0, noClue, log));
    EXPECT_EQ(fieldsOf(h), (Fields{{"A", "1"}, {"B", "2"}}));
}

TEST(MimeHeaderLoad, DroppedLinesAndReload) {
    MimeHeader h;
    // The status line and the two lines without a colon are dropped, and reading goes on behind
    // them. A line that starts with a colon has one, so it stays as a field with an empty name.
    load(h,
         "HTTP/1.1 302 Found\r\nFrom me@example.com\r\nno colon here\r\nFrom: a@b\r\n"
         ":empty name\r\nX: 1\r\n\r\n");
    EXPECT_EQ(fieldsOf(h), (Fields{{"From", "a@b"}, {"", "empty name"}, {"X", "1"}}));
    // Every load starts from an empty header; a null text loads nothing.
    load(h, "Y: 2\r\n\r\n");
    EXPECT_EQ(fieldsOf(h), (Fields{{"Y", "2"}}));
    LogBase log;
    StringBuffer noClue;
    // A null text counts as success with no fields, not as a failure, so a caller cannot tell it
    // from an empty header by the result.
    ASSERT_TRUE(h.loadMimeHeaderText(nullptr, nullptr, 0, noClue, log));
    EXPECT_EQ(h.getNumFields(), 0);
}

TEST(MimeHeaderLoad, LaterContentTypeReplacesEarlier) {
    MimeHeader h;
    load(h, "Content-Type: text/plain\r\nX: 1\r\ncontent-type: text/html\r\nY: 2\r\n\r\n");
    // The later field takes the place of the earlier one, in front of X, but brings its own
    // spelling of the name.
    EXPECT_EQ(fieldsOf(h), (Fields{{"content-type", "text/html"}, {"X", "1"}, {"Y", "2"}}));
    load(h, "Content-Type: text/plain\r\nX: 1\r\nContent-Type:  \r\n\r\n");
    // An empty later Content-Type removes the field altogether; the earlier text/plain must not
    // come back.
    EXPECT_EQ(fieldsOf(h), (Fields{{"X", "1"}}));
}

TEST(MimeHeaderLoad, ContentTypeParameters) {
    MimeHeader h;
    _zvCharset charset;
    ContentTypeParams params;
    // The header is given pointers to these two locals and fills them during the load, so they
    // have to be in place before it.
    h.m_control.m_charset = &charset;
    h.m_control.m_params = &params;
    load(h,
         "Content-Type: Multipart/Signed; protocol=\"Application/PKCS7-Signature\";"
         " micalg = SHA-256; boundary=\"a b;c\"; charset=ISO-8859-2; format=flowed;"
         " name*0*=utf-8''caf%C3; name*1*=%A9.txt; x-extra=\"q\\\"t\"\r\n\r\n");
    // Media type, protocol and micalg are stored in lower case, so they can be compared directly.
    // The semicolon inside the quoted boundary belongs to the value and does not end the
    // parameter.
    EXPECT_EQ(str(params.m_mediaType), "multipart/signed");
    EXPECT_EQ(str(params.m_protocol), "application/pkcs7-signature");
    EXPECT_EQ(str(params.m_micalg), "sha-256");
    EXPECT_EQ(str(params.m_boundary), "a b;c");
    EXPECT_EQ(charset.getCodePage(), 28592u);
    EXPECT_TRUE(params.m_formatFlowed);
    // The two bytes of the é are split over the pieces, %C3 in the first and %A9 in the second.
    // The pieces must be joined before the charset is applied; converting them one at a time would
    // spoil the character.
    EXPECT_EQ(str(params.m_name), "caf\xC3\xA9.txt");
    // x-extra is the one parameter without a member of its own, so it alone lands here.
    ASSERT_EQ(params.m_otherParams.getNumParams(), 1);
    // Without both holders nothing is parsed.
    MimeHeader plain;
    load(plain, "Content-Type: text/plain; charset=utf-8\r\n\r\n");
    EXPECT_EQ(plain.getNumFields(), 1);
}

// ---- Code pages ----

struct PageCase {
    const char* what;
    std::string text;
    // The page the caller names, or 0 when it names none.
    int32_t known;
    const char* clue;
    // The expected m_codePage; 0 means that the text gave no reason to choose a page.
    int32_t page;
    const char* value;  // of field X (UTF-8); null: not checked
    // An empty string means that no particular line is looked for.
    const char* logLine;
};

// Bytes improbable (0xB0) and probable (0xE9) in ANSI text, kept apart by
// ASCII letters so that they never read as UTF-8.
std::string ansiMix(int probable, int improbable) {
    // The number of bytes from 0x80 up is the sum of the two arguments, so ansiMix(3, 1) gives
    // four such bytes, one of them improbable.
    std::string s = "X: ";
    for (int i = 0; i < probable; ++i) {
        s += "a\xE9";
    }
    for (int i = 0; i < improbable; ++i) {
        s += "b\xB0";
    }
    return s + "\r\n\r\n";
}

TEST(MimeHeaderLoad, CodePageDecision) {
    // The sources are tried in turn: an encoded word, the caller's page, UTF-8 form, a charset
    // name in the header or in the body behind it, and the clue. In the first row the raw B1 is
    // read with the page of the encoded word, so both become ą. With iso-8859-15 taken as 28591,
    // A4 gives the currency sign C2 A4. In the row decided as probably UTF-8, the stray FF is kept
    // as it came.
    const PageCase cases[] = {
        {"encoded word names the page", "X: =?iso-8859-2?Q?=B1?= \xB1\r\n\r\n", 0, "", 28592,
         "\xC4\x85 \xC4\x85", "info: Header contains Q/B-encodings."},
        {"Q marker without =?", "X: a?Q?b\r\n\r\n", 0, "", 0, "a?Q?b",
         "info: Did not find =? for Q-encoding"},
        {"=? without a following ?", "X: a?b?c =?x\r\n\r\n", 0, "", 0, nullptr,
         "info: Did not find ?Q? for Q-encoding"},
        {"7-bit", "X: plain\r\n\r\n", 0, "", 0, "plain",
         "info: Header is entirely 7-bit with no Q or B encodings"},
        {"the caller's page", "X: \xCF\xF0\xE8\r\n\r\n", 1251, "", 1251, "\xD0\x9F\xD1\x80\xD0\xB8",
         "info: Header contains 8bit chars"},
        {"well-formed UTF-8", "X: caf\xC3\xA9\r\n\r\n", 0, "", 65001, "caf\xC3\xA9", ""},
        {"windows-125x in the header",
         "Content-Type: text/plain; charset=windows-1251\r\n"
         "X: \xCF\xF0\xE8\r\n\r\n",
         0, "", 1251, "\xD0\x9F\xD1\x80\xD0\xB8", ""},
        {"iso-8859-15 is tried as 28591",
         "Content-Type: text/html; charset=iso-8859-15\r\n"
         "X: \xA4\r\n\r\n",
         0, "", 28591, "\xC2\xA4", ""},
        {"koi8-r in the header",
         "Content-Type: text/plain; charset=KOI8-R\r\n"
         "X: \xF0\xD2\xC9\r\n\r\n",
         0, "", 20866, "\xD0\x9F\xD1\x80\xD0\xB8", ""},
        {"shift_jis in the body", "X: \x83\x65\x83\x58\x83\x67\r\n\r\n<meta charset=Shift_JIS>", 0,
         "", 932, "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88", ""},
        {"euc-kr in the body", "X: \xC7\xD1\xB1\xDB\r\n\r\n<meta charset=euc-kr>", 0, "", 51949,
         "\xED\x95\x9C\xEA\xB8\x80", ""},
        {"iso-8859-7 in the body", "X: \xE1\xE2\r\n\r\ncharset=iso-8859-7", 0, "", 28597,
         "\xCE\xB1\xCE\xB2", ""},
        {"windows-1250 in the body", "X: \x9A\r\n\r\ncharset=windows-1250", 0, "", 1250, "\xC5\xA1",
         ""},
        {"the charset clue", "X: \xE8\xE9\r\n\r\n", 0, "iso-8859-5", 28595, "\xD1\x88\xD1\x89",
         "data: usingCharsetClue = iso-8859-5"},
        {"C3 A9 in text that is not UTF-8", "X: caf\xC3\xA9 \xFF\r\n\r\n", 0, "", 65001,
         "caf\xC3\xA9 \xFF", "info: Probably utf-8"},
        {"one E9 stays ANSI", "X: caf\xE9\r\n\r\n", 0, "", 1252, "caf\xC3\xA9", ""},
    };
    for (const PageCase& c : cases) {
        MimeHeader h;
        std::string log = load(h, c.text, c.known, c.clue, true);
        EXPECT_EQ(h.m_codePage, c.page) << c.what;
        // The logged decision has to agree with the stored page, so a later step that changes one
        // without the other is noticed.
        EXPECT_TRUE(logHas(log, "data: FinalCodePageDecision = " + std::to_string(c.page)))
            << c.what;
        StringBuffer v;
        EXPECT_TRUE(h.getFieldValueByName("X", v)) << c.what;
        if (c.value != nullptr) {
            // Compared as hex so that a failure shows the exact bytes, even when they are not
            // valid UTF-8.
            EXPECT_EQ(zvtest::toHex(v.getString(), v.getSize()),
                      zvtest::toHex(c.value, std::string(c.value).size()))
                << c.what;
        }
        if (*c.logLine != 0) {
            EXPECT_TRUE(logHas(log, c.logLine)) << c.what << "\n" << log;
        }
    }
}

TEST(MimeHeaderLoad, ImprobableAnsiThresholds) {
    // (n = bytes >= 0x80, m = the improbable ones): UTF-8 when n < 4 and
    // m > 0, or n < 11 and m > 2, or m > 3.
    struct Case {
        int probable;
        int improbable;
        int32_t page;
    } cases[] = {
        {2, 1, 65001},  {3, 1, 1252},   // n = 3 / 4 with m = 1
        {0, 0, 0},                      // 7-bit
        {7, 3, 65001},  {8, 3, 1252},   // n = 10 / 11 with m = 3
        {3, 0, 1252},                   // no improbable byte
        {16, 4, 65001}, {17, 3, 1252},  // m = 4 / 3 with n = 20
    };
    for (const Case& c : cases) {
        MimeHeader h;
        std::string log = load(h, ansiMix(c.probable, c.improbable));
        EXPECT_EQ(h.m_codePage, c.page) << c.probable << "/" << c.improbable;
        // The message must appear exactly when UTF-8 is chosen. These texts are not valid UTF-8,
        // so no other path should lead to page 65001, and the 1252 and 7-bit rows must not log it.
        EXPECT_EQ(logHas(log, "Using utf-8 because of improbable ANSI bytes..."), c.page == 65001)
            << c.probable << "/" << c.improbable;
    }
}

TEST(MimeHeaderLoad, NotAnsiFallsBackToLatin1) {
    // With a multibyte process page, bytes it cannot read are taken as
    // ISO-8859-1.
    os::setProcessCodePagesForTest(932, 850);
    MimeHeader h;
    std::string log = load(h, "X: \xFF\xFE\r\n\r\n");
    // The pages are process-wide, so they are put back right after the load and before an ASSERT
    // below could leave the test. Other tests expect 1252 as the ANSI page.
    os::setProcessCodePagesForTest(1252, 850);
    EXPECT_EQ(h.m_codePage, 28591);
    EXPECT_TRUE(logHas(log, "info: Not ANSI, checking some common code pages..."));
    StringBuffer v;
    ASSERT_TRUE(h.getFieldValueByName("X", v));
    EXPECT_EQ(str(v), "\xC3\xBF\xC3\xBE");
}

TEST(MimeHeaderLoad, RawIso2022Jp) {
    MimeHeader h;
    // The escape sequences switch to Japanese and back to ASCII, so the text has no byte from 0x80
    // up and would otherwise pass as plain 7-bit. The value is stored as UTF-8, which is why the
    // page is 65001, and " ok" after the second escape stays unchanged.
    std::string log = load(h, "Subject: \x1b$B%F%9%H\x1b(B ok\r\n\r\n");
    EXPECT_TRUE(logHas(log, "info: Detected raw iso-2022-jp in header."));
    EXPECT_EQ(h.m_codePage, 65001);
    StringBuffer v;
    ASSERT_TRUE(h.getFieldValueByName("Subject", v));
    EXPECT_EQ(str(v), "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88 ok");
}

TEST(MimeHeaderLoad, Utf8ByteOrderMarkRule) {
    // Every field but the last: a field holding the mark loses it and is not
    // converted; the last field is converted like any other. (The caller
    // names the page: the marks alone would make the text look like UTF-8.)
    MimeHeader h;
    std::string log = load(h,
                           "A: \xEF\xBB\xBF"
                           "caf\xC3\xA9\r\n"
                           "B: \xE9t\xE9\r\n"
                           "C: \xEF\xBB\xBFx\r\n\r\n",
                           1252);
    EXPECT_EQ(h.m_codePage, 1252);
    EXPECT_TRUE(logHas(log, "info: Detected utf-8 BOM in header field."));
    // A keeps C3 A9 as it is; read as 1252 it would have grown to C3 83 C2 A9. B is converted from
    // 1252. C is the last field, so its mark is converted like ordinary text, and the three bytes
    // become six.
    EXPECT_EQ(fieldsOf(h), (Fields{{"A", "caf\xC3\xA9"},
                                   {"B", "\xC3\xA9t\xC3\xA9"},
                                   {"C", "\xC3\xAF\xC2\xBB\xC2\xBFx"}}));
}

}  // namespace
}  // namespace zavora
