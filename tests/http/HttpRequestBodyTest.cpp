// Request bodies built from bytes and text (Content-MD5, gzip, charsets),
// checked with python's hashlib, base64 and gzip; and the XML form of the
// public request object, which gives back the same request text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/object/ClsHttpRequest.h"
#include "http/request/HttpControl.h"
#include "http/url/UrlObject.h"
#include "http/conn/zvHttpRequest.h"
#include "net/socket/clsHttpProxyClient.h"
#include "support/Hex.h"
#include "support/Mutate.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace zavora {
namespace {

// Takes the length from the buffer and not from a terminator, so a zero byte inside it still
// counts in a comparison.
std::string str(const StringBuffer& sb) { return std::string(sb.getString(), sb.getSize()); }
std::string hexDb(const DataBuffer& d) { return zvtest::toHex(d.getData(), d.getSize()); }

// The result of the lookup is not checked. The tests read "" as a field that was not set, for
// example Content-Encoding when there is no gzip.
std::string field(_zvHttpRequest& r, const char* name) {
    StringBuffer v;
    r.m_header.getFieldValueByName(name, v);
    return str(v);
}

// The request text, or "" when the request was refused for a method or a
// field that is not fit for the head (the message then says so).
std::string requestTextOrRefusal(_zvHttpRequest& r) {
    HttpControl control;
    _clsHttpProxyClient proxy;
    zvtest::RecordingLog log;
    SocketParams sp(nullptr);
    StringBuffer host("example.com"), start, target, header;
    // Starts at a value no test expects, so a kind that was never filled in would show up as
    // "kind=-1" in the returned text.
    int32_t kind = -1;
    if (!r.generateRequestHeader(false, host, 8080, false, nullptr, control, proxy, false, start,
                                 target, header, kind, log, sp)) {
        // Uses EXPECT because gtest's ASSERT macros return without a value and cannot be used in a
        // function that returns a string.
        EXPECT_NE(log.text().find("Refused the request"), std::string::npos) << log.text();
        return "";
    }
    // The kind is added at the end so that one string comparison covers both the head and the body
    // kind. With a one-digit kind the text ends in "\r\n\r\nkind=N", ten characters, which the
    // check in the hostile-input test relies on.
    return str(start) + str(header) + "kind=" + std::to_string(kind);
}

// For requests that have to be built. A refusal comes back as "" and is recorded as a failure
// here; otherwise two refused requests would compare as equal in the round-trip test.
std::string requestText(_zvHttpRequest& r) {
    const std::string t = requestTextOrRefusal(r);
    EXPECT_NE(t, "");
    return t;
}

TEST(HttpRequestBodyTest, BinaryAndTextBodiesAgreeWithPython) {
    UrlObject url;
    LogNull log;
    ASSERT_TRUE(url.urlObject_loadUrl("http://example.com:8080/up/load?x=1", log));
    // Both non-ASCII characters, e acute and the euro sign, exist in windows-1252 as well as in
    // the Unicode charsets, so the same text can go through each row of the table without loss.
    const std::string text = "caf\xc3\xa9 \xe2\x82\xac and some repeated text text text text";

    struct Case {
        const char* name;
        bool binary;
        const char* charset;
        bool gzip;
    };
    // The binary rows have no charset, so the null pointer must not reach a std::string. The loop
    // puts "utf-8" in its place for them.
    const std::vector<Case> cases = {
        {"bytes", true, nullptr, false},
        {"bytes gzip", true, nullptr, true},
        {"windows-1252 text", false, "windows-1252", false},
        {"windows-1252 text gzip", false, "windows-1252", true},
        {"bom-utf-16le text", false, "bom-utf-16le", false},
        {"utf-8 text gzip", false, "utf-8", true},
    };
    // One Python program is put together over all cases and run once after the loop, with one row
    // per case, instead of starting an interpreter for each.
    std::string program = "import base64, hashlib, gzip\nrows = [\n";
    std::vector<std::string> ours;
    for (const Case& c : cases) {
        _zvHttpRequest r;
        zvtest::RecordingLog rlog;
        if (c.binary) {
            DataBuffer body;
            ASSERT_TRUE(body.append(text.data(), static_cast<uint32_t>(text.size())));
            ASSERT_TRUE(r.buildBinaryRequest("PUT", url, nullptr, body, "application/x-thing",
                                             true, c.gzip, rlog))
                << rlog.text();
        } else {
            XString x(text.c_str());
            ASSERT_TRUE(r.buildTextRequest("POST", url, x, c.charset, "text/plain", true, c.gzip,
                                           rlog))
                << rlog.text();
            EXPECT_EQ(str(r.m_charset), c.charset);
        }
        EXPECT_EQ(str(r.m_path), "/up/load?x=1") << c.name;
        EXPECT_EQ(field(r, "Content-Encoding"), c.gzip ? "gzip" : "") << c.name;
        // A binary body holds the UTF-8 bytes of the text unchanged, so Python gets the same bytes
        // by encoding the text as utf-8.
        const std::string charset = c.binary ? "utf-8" : c.charset;
        program += "  ('" + charset + "', " + (c.gzip ? "True" : "False") + ", '" +
                   field(r, "Content-MD5") + "', '" + hexDb(r.m_data.m_body) + "'),\n";
    }
    // The script rebuilds the uncompressed bytes itself. The MD5 is compared with those bytes, so
    // it has to be taken before gzip, and the gzip body is unpacked first because two compressors
    // may give different output for the same input. Python's utf-16-le codec writes no byte order
    // mark, so FF FE is put in front by hand.
    program +=
        "]\n"
        "text = bytes.fromhex('" + zvtest::toHex(text.data(), text.size()) + "').decode('utf-8')\n"
        "for cs, gz, md5, body in rows:\n"
        "    if cs == 'bom-utf-16le':\n"
        "        raw = b'\\xff\\xfe' + text.encode('utf-16-le')\n"
        "    else:\n"
        "        raw = text.encode(cs)\n"
        "    body = bytes.fromhex(body)\n"
        "    if gz:\n"
        "        body = gzip.decompress(body)\n"
        "    print(body == raw, md5 == base64.b64encode(hashlib.md5(raw).digest()).decode())\n";
    bool ok = false;
    const std::string out = zvtest::runPython(program, &ok);
    ASSERT_TRUE(ok) << out;
    const std::vector<std::string> lines = zvtest::splitLines(out);
    // Stops here when a line is missing, since the loop below indexes lines by case number.
    ASSERT_EQ(lines.size(), cases.size()) << out;
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(lines[i], "True True") << cases[i].name;
    }
}

TEST(HttpRequestBodyTest, EmptyTextWithGzipAndABodyFile) {
    UrlObject url;
    LogNull log;
    ASSERT_TRUE(url.urlObject_loadUrl("http://example.com/", log));
    _zvHttpRequest r;
    XString empty("");
    // Gzip is asked for, but an empty text must stay empty: a gzip stream of nothing would still
    // have a header and trailer, and Content-Length would no longer be 0.
    ASSERT_TRUE(r.buildTextRequest("POST", url, empty, "utf-8", "text/plain", false, true, log));
    EXPECT_EQ(r.m_data.m_body.getSize(), 0u);
    EXPECT_EQ(field(r, "Content-Encoding"), "");
    // The text/plain type given above is not in the expected head, while Content-Length: 0 is
    // still announced.
    EXPECT_EQ(requestText(r),
              "POST / HTTP/1.1\r\nHost: example.com:8080\r\nContent-Length: 0\r\n\r\nkind=0");

    // A body file: no Content-MD5, the file's size announced, kind 3.
    zvtest::TempDir dir;
    const std::string path = dir.path() + "/body.bin";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Ten bytes, which is the Content-Length expected below. The file is closed before the request
    // is made so that the buffered bytes are on disk when its size is read.
    fputs("0123456789", f);
    fclose(f);
    _zvHttpRequest fr;
    DataBuffer none;
    // The gzip flag is set here too, yet the expected head has no Content-Encoding and gives the
    // plain file size.
    ASSERT_TRUE(fr.buildBinaryRequest("PUT", url, path.c_str(), none, "application/octet-stream",
                                      true, true, log));
    EXPECT_EQ(field(fr, "Content-MD5"), "");
    EXPECT_EQ(requestText(fr),
              "PUT / HTTP/1.1\r\nHost: example.com:8080\r\nContent-Type: application/octet-stream"
              "\r\nContent-Length: 10\r\n\r\nkind=3");
}

TEST(HttpRequestBodyTest, XmlFormRoundTripsToTheSameRequestText) {
    ClsHttpRequest* a = ClsHttpRequest::createNew();
    ClsHttpRequest* b = ClsHttpRequest::createNew();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    LogNull log;
    // Covers an escaped blank in the path, escaped UTF-8 in a value and a parameter with an empty
    // value.
    XString url("http://example.com/a%20b/c?x=1&y=caf%C3%A9&z=");
    ASSERT_TRUE(a->setFromUrl(url, true, log));
    // The value holds '=' and '&', which would split the pair if they were written unescaped at
    // any stage.
    a->addParam("extra", "v=1&2");
    a->addParam(nullptr, "ignored");
    a->m_request.setVerb("POST");
    a->m_request.m_contentType.setString("application/x-www-form-urlencoded");
    a->m_request.m_sendCharset = true;
    a->m_request.m_charset.setString("utf-8");
    // Non-ASCII text together with "=?" and "?=", the marks that open and close a MIME encoded
    // word, so a value that merely looks encoded has to come back unchanged.
    a->m_request.setHeaderField("X-Custom", "caf\xc3\xa9 =?x?=", false, log);
    a->m_request.setHeaderField("User-Agent", "ua/1", false, log);
    XString xml;
    ASSERT_TRUE(a->ToXml(xml));
    EXPECT_NE(std::string(xml.getUtf8()).find("<httpRequest>"), std::string::npos);
    ASSERT_TRUE(b->loadXmlString(xml));
    // Comparing the whole text shows a loss in the method, path, parameters or header fields at
    // once.
    EXPECT_EQ(requestText(b->m_request), requestText(a->m_request));
    // The path keeps its %20 and has no query, unlike the path of the requests built from a
    // UrlObject in the first test.
    EXPECT_EQ(str(b->m_request.m_path), "/a%20b/c");

    // A memory body and a GET survive too.
    a->m_request.m_data.clearParams();
    a->m_request.setVerb("PUT");
    a->m_request.setBodyString("raw\0body");
    ASSERT_TRUE(a->ToXml(xml));
    // b still holds the POST form from the first load, so the comparison below also fails if any
    // of it is left in the head.
    ASSERT_TRUE(b->loadXmlString(xml));
    EXPECT_EQ(requestText(b->m_request), requestText(a->m_request));
    // The request text covers the head alone, so the body bytes need a comparison of their own.
    EXPECT_EQ(hexDb(b->m_request.m_data.m_body), hexDb(a->m_request.m_data.m_body));

    // Text that is not XML still succeeds.
    XString junk("<not xml");
    EXPECT_TRUE(b->loadXmlString(junk));

    zvtest::RecordingLog rlog;
    b->m_originallySetFromUrl.setFromUtf8("http://example.com/");
    b->logRequest(rlog);
    EXPECT_NE(rlog.text().find("originallySetFromUrl"), std::string::npos);
    // X-Custom came in with the earlier XML, so finding it here also shows that loading the junk
    // text left the header fields in place.
    EXPECT_NE(rlog.text().find("X-Custom"), std::string::npos);
    a->decRefCountChecked();
    b->decRefCountChecked();
}

TEST(HttpRequestBodyTest, HostileUrlsAndXmlNeverBreakTheRequestText) {
    // Every request text ends at its first empty line, and every line ends
    // with CR LF: no bare CR or LF slips in from the URL or the XML.
    // A request may instead be refused as a whole, with nothing built.
    auto check = [](_zvHttpRequest& r) {
        const std::string t = requestTextOrRefusal(r);
        if (t.empty()) {
            return;
        }
        // The text ends in an empty line plus "kind=N", 4 + 6 = 10 characters. If the first empty
        // line is found earlier, something in the input has ended the head too soon.
        EXPECT_EQ(t.find("\r\n\r\n"), t.size() - 10) << t;
        // Stops before the last ten characters, which the check above has covered, and so t[i + 1]
        // stays inside the text. A failing ASSERT leaves just this lambda, and the remaining
        // mutations still run.
        for (size_t i = 0; i + 10 < t.size(); ++i) {
            if (t[i] == '\r') {
                ASSERT_EQ(t[i + 1], '\n') << t;
            } else if (t[i] == '\n') {
                ASSERT_EQ(t[i - 1], '\r') << t;
            }
        }
    };
    // Packs many special cases into one URL: user and password, an IPv6 host, a port, quotes, a
    // backslash, the incomplete escape %4, the invalid escape %zz and a fragment.
    const std::string url = "http://u:p@[::1]:81/a/b?x=\"1&2\"&y\\&z=%4&%zz=%41#f";
    LogNull log;
    zvtest::forEachBitFlip(url, [&](const std::string& m) {
        _zvHttpRequest r;
        r.setVerb("POST");
        (void)r.setFromUrl(m.c_str(), true, log);
        check(r);
    });
    // Passes false where the bit flips pass true, so both settings of that flag meet damaged
    // input. The result is ignored in both loops because a damaged URL may be rejected, and the
    // request text must hold up either way.
    zvtest::forEachTruncation(url, [&](const std::string& m) {
        _zvHttpRequest r;
        (void)r.setFromUrl(m.c_str(), false, log);
        check(r);
    });

    ClsHttpRequest* a = ClsHttpRequest::createNew();
    ASSERT_NE(a, nullptr);
    XString u("http://example.com/p?x=1&y=2");
    ASSERT_TRUE(a->setFromUrl(u, true, log));
    a->m_request.setVerb("POST");
    a->m_request.setHeaderField("X-A", "b", false, log);
    XString xml;
    ASSERT_TRUE(a->ToXml(xml));
    const std::string base = xml.getUtf8();
    zvtest::forEachTruncation(base, [&](const std::string& m) {
        // A new object for each text, so that nothing from an earlier mutation can hide or cause a
        // failure.
        ClsHttpRequest* b = ClsHttpRequest::createNew();
        XString x(m.c_str());
        EXPECT_TRUE(b->loadXmlString(x));
        check(b->m_request);
        b->decRefCountChecked();
    });
    // Changes one byte in three to keep the run short. XOR with 0x21 flips two bits, so '<' (0x3C)
    // becomes the control character 0x1D and 'a' (0x61) becomes '@' (0x40), which damages markup
    // and content alike.
    for (size_t i = 0; i < base.size(); i += 3) {
        std::string m = base;
        m[i] = static_cast<char>(m[i] ^ 0x21);
        ClsHttpRequest* b = ClsHttpRequest::createNew();
        XString x(m.c_str());
        EXPECT_TRUE(b->loadXmlString(x));
        check(b->m_request);
        b->decRefCountChecked();
    }
    a->decRefCountChecked();
}

}  // namespace
}  // namespace zavora
