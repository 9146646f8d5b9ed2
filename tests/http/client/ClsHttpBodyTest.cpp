// The HTTP object's requests with a body and its synchronous request against
// a scripted python peer (tests/http/scripted_http_server.py) that records
// every request head and body exactly as received.

#include <gtest/gtest.h>
#include <unistd.h>

#include <strings.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/base/ClsByteData.h"
#include "core/base/ClsTextBuilder.h"
#include "core/base/CritSecExitor.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "doc/json/ClsJsonObject.h"
#include "http/object/ClsHttp.h"
#include "http/object/ClsHttpRequest.h"
#include "http/object/ClsHttpResponse.h"
#include "http/conn/zvHttpRequest.h"
#include "ScriptedHttpFixture.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/TempDir.h"

using namespace zavora;

namespace {

using zvtest::D;
using zvtest::Received;
using zvtest::X;
using zvtest::hexOf;
using zvtest::reply;
using zvtest::send;
using zvtest::str;

class ClsHttpBody : public zvtest::ScriptedHttpTest {};

}  // namespace

// Every body method sends its body byte for byte with the verb, Content-Type
// and Content-Length the peer reads.
TEST_F(ClsHttpBody, BodiesAreSentExactly) {
    const std::string bin = [] {
        std::string s;
        for (int i = 0; i < 1000; ++i) s += static_cast<char>(i * 7);
        return s;
    }();
    start({{"/r", reply(200, "done", "Content-Type: text/plain; charset=utf-8\r\n")}});
    struct Case {
        const char* name;
        std::function<bool()> call;
        const char* verb;
        std::string contentType;
        std::string body;
    };
    const std::string u = url("/r");
    std::vector<Case> cases = {
        {"PostBinary",
         [&] {
             X uu(u), ct("application/octet-stream"), out;
             D b(bin);
             return m_http->PostBinary(uu, b, ct, false, false, out, nullptr) &&
                    std::string(out.getUtf8()) == "done";
         },
         "POST", "application/octet-stream", bin},
        {"PutBinary",
         [&] {
             X uu(u), ct("image/x-test"), out;
             D b(bin);
             return m_http->PutBinary(uu, b, ct, false, false, out, nullptr);
         },
         "PUT", "image/x-test", bin},
        {"PBinary",
         [&] {
             X v("PATCH"), uu(u), ct("application/x-a");
             D b(bin);
             ClsHttpResponse* r = m_http->PBinary(v, uu, b, ct, false, false, nullptr);
             if (r == nullptr) return false;
             const bool ok = r->getHttpResult().m_responseHeader.getStatusCode() == 200;
             r->decRefCount();
             return ok;
         },
         "PATCH", "application/x-a", bin},
        {"PBinaryBd",
         [&] {
             X v("POST"), uu(u), ct("application/x-b");
             ClsByteData* bd = ClsByteData::createNew();
             (void)bd->getDb().append(bin.data(), static_cast<uint32_t>(bin.size()));
             ClsHttpResponse* r = m_http->PBinaryBd(v, uu, *bd, ct, false, false, nullptr);
             bd->decRefCount();
             if (r == nullptr) return false;
             r->decRefCount();
             return true;
         },
         "POST", "application/x-b", bin},
        {"PText latin-1",
         [&] {
             X v("PUT"), uu(u), t("caf\xC3\xA9"), cs("iso-8859-1"),
                     ct("text/plain");
             ClsHttpResponse* r = m_http->PText(v, uu, t, cs, ct, false, false, nullptr);
             if (r == nullptr) return false;
             r->decRefCount();
             return true;
         },
         "PUT", "text/plain", "caf\xE9"},
        {"PTextSb",
         [&] {
             X v("POST"), uu(u), cs("utf-8"), ct("text/plain");
             ClsTextBuilder* sb = ClsTextBuilder::createNew();
             sb->getText().setFromUtf8("\xC3\xA9t\xC3\xA9");
             ClsHttpResponse* r = m_http->PTextSb(v, uu, *sb, cs, ct, false, false, nullptr);
             sb->decRefCount();
             if (r == nullptr) return false;
             r->decRefCount();
             return true;
         },
         "POST", "text/plain", "\xC3\xA9t\xC3\xA9"},
        {"PutText",
         [&] {
             X uu(u), t("hello"), cs("utf-8"), ct("text/plain"), out;
             return m_http->PutText(uu, t, cs, ct, false, false, out, nullptr) &&
                    std::string(out.getUtf8()) == "done";
         },
         "PUT", "text/plain", "hello"},
        {"PostJson",
         [&] {
             X uu(u), j("{\"k\":\"\xC3\xA9\"}");
             ClsHttpResponse* r = m_http->PostJson(uu, j, nullptr);
             if (r == nullptr) return false;
             r->decRefCount();
             return true;
         },
         "POST", "application/json", "{\"k\":\"\xC3\xA9\"}"},
        {"XmlRpc latin-1 declaration",
         [&] {
             X uu(u), xml("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xC3\xA9</a>"),
                     out;
             return m_http->XmlRpc(uu, xml, out, nullptr) && std::string(out.getUtf8()) == "done";
         },
         "POST", "text/xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>"},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.call()) << lastError();
        const std::vector<Received> got = received();
        ASSERT_EQ(got.size(), seen + 1);
        const Received& r = got.back();
        seen = got.size();
        EXPECT_EQ(r.head.substr(0, r.head.find(' ')), c.verb);
        EXPECT_EQ(r.field("Content-Type").substr(0, c.contentType.size()), c.contentType);
        EXPECT_EQ(r.field("Content-Length"), std::to_string(c.body.size()));
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.field("Host"), "127.0.0.1:" + std::to_string(m_peer.port()));
    }
}

// A gzip body inflates to the original and its Content-MD5 is the MD5 of
// the uncompressed bytes, both computed by python.
TEST_F(ClsHttpBody, GzipBodyAndContentMd5) {
    start({{"/g", reply(200, "ok")}});
    const zvtest::Bytes raw = zvtest::randomBytes(20000, 3);
    std::string body(raw.begin(), raw.end());
    body += std::string(30000, 'z');
    X u(url("/g")), ct("application/octet-stream"), out;
    D b(body);
    ASSERT_TRUE(m_http->PostBinary(u, b, ct, true, true, out, nullptr)) << lastError();
    const std::vector<Received> got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].field("Content-Encoding"), "gzip");
    EXPECT_LT(got[0].body.size(), body.size());
    const std::string py = zvtest::runPython(
        "import gzip,hashlib,base64\n"
        "z=bytes.fromhex('" + hexOf(got[0].body) + "')\n"
        "o=bytes.fromhex('" + hexOf(body) + "')\n"
        "d=gzip.decompress(z)\n"
        "print(d==o, base64.b64encode(hashlib.md5(o).digest()).decode())\n");
    EXPECT_EQ(py.substr(0, 4), "True");
    std::string md5 = py.substr(5);
    while (!md5.empty() && (md5.back() == '\n' || md5.back() == '\r')) md5.pop_back();
    EXPECT_EQ(got[0].field("Content-MD5"), md5);
}

// Status outcomes: a 500 keeps the response for PBinary and fails PostBinary
// with the page in its output; a body cut off by the server or a corrupt
// gzip body is no response at all.
TEST_F(ClsHttpBody, ErrorStatusAndBrokenBodies) {
    start({{"/e500", reply(500, "<p>server broke</p>", "Content-Type: text/html\r\n")},
           {"/cut", "[\"readbody\"], " +
                        send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly a part") +
                        ", [\"close\"]"},
           // A gzip member header followed by bytes that do not inflate.
           {"/badgz", reply(200, std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) +
                                     "\xff\xff\xff\xff not deflate data at all",
                            "Content-Encoding: gzip\r\n")}});
    struct Case {
        const char* path;
        int pbinaryStatus;  // 0: null expected
        const char* postOut;
    } cases[] = {
        {"/e500", 500, "<p>server broke</p>"},
        {"/cut", 0, nullptr},
        {"/badgz", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        X v("POST"), u(url(c.path)), ct("text/plain");
        D b("abc");
        ClsHttpResponse* r = m_http->PBinary(v, u, b, ct, false, false, nullptr);
        if (c.pbinaryStatus == 0) {
            EXPECT_EQ(r, nullptr);
            if (r != nullptr) r->decRefCount();
        } else {
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->getHttpResult().m_responseHeader.getStatusCode(), c.pbinaryStatus);
            r->decRefCount();
        }
        EXPECT_NE(lastError().find("Failed."), std::string::npos);
        X u2(url(c.path)), out;
        EXPECT_FALSE(m_http->PostBinary(u2, b, ct, false, false, out, nullptr));
        if (c.postOut != nullptr) {
            XString text;
            text.copyFromX(m_http->lastResponseText);
            EXPECT_EQ(std::string(text.getUtf8()), c.postOut);
        }
    }
}

// Percent done follows the response for a body up to 8,192 bytes and the
// sending of the request for a larger one.
TEST_F(ClsHttpBody, SmallBodyLimit) {
    start({{"/p", reply(200, "ok")}});
    for (uint32_t n : {8192u, 8193u}) {
        X u(url("/p")), ct("application/octet-stream"), out;
        D b(std::string(n, 'q'));
        ASSERT_TRUE(m_http->PostBinary(u, b, ct, false, false, out, nullptr));
        EXPECT_EQ(m_http->m_httpControl.percentDoneOnReceive, n == 8192u);
    }
}

// The Host and Accept-Encoding rules of the finished request header.
TEST_F(ClsHttpBody, FinalizeRequestHeader) {
    LogNull log;
    struct Case {
        const char* defaultHost;  // a default header named in this case, or null
        int32_t port;
        bool allowGzip;
        const char* host;
        const char* acceptEncoding;
    } cases[] = {
        {nullptr, 8080, true, "example.com:8080", "gzip"},
        {nullptr, 443, false, "example.com", ""},
        {nullptr, 80, true, "example.com", "gzip"},
        {"HOST", 8080, true, "other.test", "gzip"},
        {"host", 8080, true, "other.test", "gzip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.port) + (c.defaultHost ? c.defaultHost : ""));
        m_http->m_httpControl.defaultHeader.removeField("Host", true);
        if (c.defaultHost != nullptr) {
            m_http->m_httpControl.defaultHeader.replaceField(c.defaultHost, "other.test", log);
        }
        m_http->m_httpControl.allowGzip = c.allowGzip;
        _zvHttpRequest req;
        m_http->finalizeRequestHeader(req, StringBuffer("example.com"), c.port, log);
        EXPECT_STREQ(req.m_host.getString(), c.host);
        StringBuffer ae;
        ASSERT_TRUE(req.m_header.getFieldValueByName("Accept-Encoding", ae));
        EXPECT_STREQ(ae.getString(), c.acceptEncoding);
    }
    // A request that already carries Accept-Encoding keeps it.
    m_http->m_httpControl.allowGzip = false;
    _zvHttpRequest req;
    req.setHeaderField("Accept-Encoding", "br", false, log);
    m_http->finalizeRequestHeader(req, StringBuffer("example.com"), 80, log);
    StringBuffer ae;
    ASSERT_TRUE(req.m_header.getFieldValueByName("Accept-Encoding", ae));
    EXPECT_STREQ(ae.getString(), "br");
}

// With AllowGzip off the request goes out with an empty Accept-Encoding.
TEST_F(ClsHttpBody, EmptyAcceptEncodingOnTheWire) {
    start({{"/a", reply(200, "ok")}});
    m_http->m_httpControl.allowGzip = false;
    X u(url("/a")), ct("text/plain"), out;
    D b("x");
    ASSERT_TRUE(m_http->PostBinary(u, b, ct, false, false, out, nullptr));
    const std::vector<Received> got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].field("Accept-Encoding"), "");
}

// The synchronous request takes a domain, not a URL; '/' characters are
// dropped; the caller's request goes out as it is, and the status is not
// judged.
TEST_F(ClsHttpBody, SynchronousRequestDomain) {
    start({{"/s?a=1", reply(404, "gone")}});
    LogNull log;
    ClsHttpRequest* req = ClsHttpRequest::createNew();
    ASSERT_NE(req, nullptr);
    req->m_request.setVerb("PUT");
    req->m_request.setPath("/s?a=1");
    req->m_request.setBodyString("payload");
    req->m_request.setHeaderField("Content-Type", "text/plain", false, log);
    req->m_request.setHeaderField("Host", "127.0.0.1", false, log);

    X bad("https://127.0.0.1");
    EXPECT_EQ(m_http->SynchronousRequest(bad, m_peer.port(), false, *req, nullptr), nullptr);
    EXPECT_NE(lastError().find("should contain just the domain"), std::string::npos);
    EXPECT_TRUE(received().empty());

    X dom("127.0.0.1/");
    ClsHttpResponse* r = m_http->SynchronousRequest(dom, m_peer.port(), false, *req, nullptr);
    ASSERT_NE(r, nullptr) << lastError();
    EXPECT_EQ(r->getHttpResult().m_responseHeader.getStatusCode(), 404);
    EXPECT_EQ(str(r->getBodyDb()), "gone");
    r->decRefCount();
    const std::vector<Received> got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].head.substr(0, 11), "PUT /s?a=1 ");
    EXPECT_EQ(got[0].body, "payload");
    EXPECT_EQ(got[0].field("Content-Type"), "text/plain");
    req->decRefCount();
}

// The in-memory resume: the range asked from the bytes held, a 206 appended
// only when it starts there, a 200 replacing, other statuses failing with
// the container unchanged; the resume point never outlives the call.
TEST_F(ClsHttpBody, ResumeDownloadBd) {
    const std::string held(1000, 'h');
    const std::string rest = "0123456789";
    auto partial = [&](const std::string& range) {
        return send("HTTP/1.1 206 Partial\r\nContent-Range: bytes " + range +
                    "\r\nContent-Length: 10\r\n\r\n" + rest);
    };
    start({{"/ok206", partial("1000-1009/1010")},
           {"/wrong206", partial("0-9/1010")},
           {"/whole200", send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nwhole")},
           {"/r416", send("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n")},
           {"/plain", send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")}});
    struct Case {
        const char* path;
        bool ok;
        std::string content;
        int32_t loggedStatus;  // "responseStatus" in the log, 0: none
    } cases[] = {
        {"/ok206", true, held + rest, 0},
        {"/wrong206", false, held, 0},
        {"/whole200", true, "whole", 0},
        {"/r416", false, held, 416},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ClsByteData* bd = ClsByteData::createNew();
        ASSERT_NE(bd, nullptr);
        (void)bd->getDb().append(held.data(), static_cast<uint32_t>(held.size()));
        X u(url(c.path));
        EXPECT_EQ(m_http->ResumeDownloadBd(u, *bd, nullptr), c.ok) << lastError();
        EXPECT_EQ(str(bd->getDb()), c.content);
        bd->decRefCount();
        if (c.loggedStatus != 0) {
            EXPECT_NE(lastError().find("responseStatus: " + std::to_string(c.loggedStatus)),
                      std::string::npos)
                << lastError();
        }
        const std::vector<Received> got = received();
        ASSERT_EQ(got.size(), seen + 1);
        seen = got.size();
        EXPECT_EQ(got.back().field("Range"), "bytes=1000-");
        // The next quick request of the object asks for the whole resource.
        X p(url("/plain"));
        DataBuffer out;
        EXPECT_TRUE(m_http->QuickGet(p, out, nullptr));
        const std::vector<Received> after = received();
        ASSERT_EQ(after.size(), seen + 1);
        seen = after.size();
        EXPECT_EQ(after.back().field("Range"), "<none>");
    }
}

// DownloadSb appends the decoded text; a bad charset fails with its two
// lines; an error status fails with the builder unchanged.
TEST_F(ClsHttpBody, DownloadSb) {
    start({{"/latin", send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ncaf\xE9")},
           {"/e404", send("HTTP/1.1 404 No\r\nContent-Length: 4\r\n\r\ngone")}});
    ClsTextBuilder* sb = ClsTextBuilder::createNew();
    ASSERT_NE(sb, nullptr);
    sb->getText().setFromUtf8("start:");
    X u(url("/latin")), cs("iso-8859-1");
    EXPECT_TRUE(m_http->DownloadSb(u, cs, *sb, nullptr)) << lastError();
    EXPECT_STREQ(sb->getText().getUtf8(), "start:caf\xC3\xA9");
    X bad("no-such-charset-x");
    EXPECT_FALSE(m_http->DownloadSb(u, bad, *sb, nullptr));
    const std::string err = lastError();
    EXPECT_NE(err.find("The file downloaded successfully, but.."), std::string::npos) << err;
    EXPECT_NE(err.find("Failed to convert downloaded file from specified charset."),
              std::string::npos);
    X e(url("/e404"));
    EXPECT_FALSE(m_http->DownloadSb(e, cs, *sb, nullptr));
    EXPECT_NE(lastError().find("responseStatus: 404"), std::string::npos) << lastError();
    EXPECT_STREQ(sb->getText().getUtf8(), "start:caf\xC3\xA9");
    sb->decRefCount();
}

// GetHead sends HEAD with the default headers except the five it drops.
TEST_F(ClsHttpBody, GetHeadDropsFields) {
    start({{"/h", send("HTTP/1.1 200 OK\r\nContent-Length: 123\r\n\r\n")}});
    LogNull log;
    MimeHeader& d = m_http->m_httpControl.defaultHeader;
    for (const char* name : {"User-Agent", "Accept", "Accept-Language", "Content-Type",
                             "Content-Length", "X-Kept"}) {
        d.replaceField(name, "v", log);
    }
    X u(url("/h"));
    ClsHttpResponse* r = m_http->GetHead(u, nullptr);
    ASSERT_NE(r, nullptr) << lastError();
    EXPECT_EQ(r->getHttpResult().m_responseHeader.getStatusCode(), 200);
    r->decRefCount();
    const std::vector<Received> got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].head.substr(0, 8), "HEAD /h ");
    for (const char* name :
         {"User-Agent", "Accept", "Accept-Language", "Content-Type", "Content-Length"}) {
        EXPECT_EQ(got[0].field(name), "<none>") << name;
    }
    EXPECT_EQ(got[0].field("X-Kept"), "v");
}

// QuickPutStr and QuickDeleteStr send their verb with no body; the percent
// done of a PUT follows the sending side.
TEST_F(ClsHttpBody, QuickPutAndDeleteSendNoBody) {
    start({{"/q", reply(200, "answer")}});
    struct Case {
        const char* verb;
        std::function<bool(XString&, XString&)> call;
        bool percentDoneOnReceive;
    } cases[] = {
        {"PUT", [&](XString& u, XString& o) { return m_http->QuickPutStr(u, o, nullptr); }, false},
        {"DELETE", [&](XString& u, XString& o) { return m_http->QuickDeleteStr(u, o, nullptr); },
         true},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        X u(url("/q")), out;
        EXPECT_TRUE(c.call(u, out)) << c.verb << "\n" << lastError();
        EXPECT_STREQ(out.getUtf8(), "answer");
        EXPECT_EQ(m_http->m_httpControl.percentDoneOnReceive, c.percentDoneOnReceive) << c.verb;
        const std::vector<Received> got = received();
        ASSERT_EQ(got.size(), ++n);
        EXPECT_EQ(got.back().head.substr(0, got.back().head.find('\r')),
                  std::string(c.verb) + " /q HTTP/1.1");
        EXPECT_EQ(got.back().body, "") << c.verb;
        const std::string len = got.back().field("Content-Length");
        EXPECT_TRUE(len == "<none>" || len == "0") << c.verb << " " << len;
        EXPECT_EQ(got.back().field("Transfer-Encoding"), "<none>") << c.verb;
    }
}

// In background mode the body methods return at once and leave their
// results in the slot; a method with a code is refused while one runs. The
// background thread holds the object's lock for the whole method, so a call
// that comes once it has the lock waits for the method to end instead. The
// test holds the object's lock (it nests) across both calls: the second meets
// the running method before its thread can take the lock, however busy the
// machine is.
TEST_F(ClsHttpBody, BackgroundForms) {
    start({{"/slow", "[\"readbody\"], " +
                         send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone")},
           {"/next", "[\"readbody\"], [\"sleep\", 300], " +
                         send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone")}});
    auto waitFinished = [&] {
        for (int i = 0; i < 3000 && !m_http->bgIsFinished(); ++i) {
            usleep(10000);
        }
        return m_http->bgIsFinished();
    };
    m_http->setBackgroundMode(true);
    X u(url("/slow")), ct("text/plain"), out;
    D b("body");
    {
        CritSecExitor hold(m_http);
        EXPECT_TRUE(m_http->PostBinary(u, b, ct, false, false, out, nullptr));
        EXPECT_TRUE(m_http->bgIsRunning());
        X u2(url("/slow")), out2;
        EXPECT_FALSE(m_http->PutBinary(u2, b, ct, false, false, out2, nullptr));
        EXPECT_NE(lastError().find("Cannot do this while background HTTP task"),
                  std::string::npos);
        EXPECT_TRUE(received().empty());
    }
    ASSERT_TRUE(waitFinished());
    EXPECT_TRUE(m_http->bgSucceeded());
    XString text;
    m_http->bgResultText(text);
    EXPECT_STREQ(text.getUtf8(), "done");

    X verb("POST"), u3(url("/next"));
    EXPECT_EQ(m_http->PBinary(verb, u3, b, ct, false, false, nullptr), nullptr);
    ASSERT_TRUE(waitFinished());
    ClsBase* obj = m_http->bgResultObject();
    auto* resp = dynamic_cast<ClsHttpResponse*>(obj);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->getHttpResult().m_responseHeader.getStatusCode(), 200);
    EXPECT_EQ(str(resp->getBodyDb()), "done");
    obj->decRefCount();
    EXPECT_EQ(received().size(), 2u);
}

// A form POST: the request's own parameters and the URL's query parameters
// go out url-encoded in the body, as python's parser reads them.
TEST_F(ClsHttpBody, PostUrlEncoded) {
    start({{"/form", reply(200, "thanks")}});
    ClsHttpRequest* req = ClsHttpRequest::createNew();
    ASSERT_NE(req, nullptr);
    // The form is encoded in the request's charset.
    req->m_request.m_charset.setString("utf-8");
    req->addParam("name", "J\xC3\xA9r\xC3\xB4me & co");
    X u(url("/form?b=3"));
    ClsHttpResponse* r = m_http->PostUrlEncoded(u, *req, nullptr);
    ASSERT_NE(r, nullptr) << lastError();
    EXPECT_EQ(str(r->getBodyDb()), "thanks");
    r->decRefCount();
    req->decRefCount();
    const std::vector<Received> got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].head.substr(0, 11), "POST /form ");
    EXPECT_EQ(got[0].field("Content-Type").substr(0, 33), "application/x-www-form-urlencoded");
    EXPECT_EQ(got[0].field("Content-Length"), std::to_string(got[0].body.size()));
    const std::string py = zvtest::runPython(
        "import urllib.parse\n"
        "q=urllib.parse.parse_qs(bytes.fromhex('" + hexOf(got[0].body) + "').decode(),"
        " strict_parsing=True)\n"
        "print(sorted((k, v) for k, v in q.items()) == [('b', ['3']), ('name', ['J\\u00e9r\\u00f4me & co'])])\n");
    EXPECT_EQ(py.substr(0, 4), "True") << got[0].body;
}

// JSON posts: the object's text reads back as the same JSON in python, with
// Content-Type set to the content type and Content-Encoding
// "identity" unless that header was removed.
TEST_F(ClsHttpBody, PostJsonHeaders) {
    start({{"/j", reply(200, "{}", "Content-Type: application/json\r\n")}});
    ClsJsonObject* json = ClsJsonObject::createNew();
    ASSERT_NE(json, nullptr);
    X text("{\"a\": 1, \"b\": [\"\xC3\xA9\", null]}");
    ASSERT_TRUE(json->Load(text));
    X u(url("/j")), ct("application/vnd.test+json");
    ClsHttpResponse* r = m_http->PostJson3(u, ct, *json, nullptr);
    json->decRefCount();
    ASSERT_NE(r, nullptr) << lastError();
    r->decRefCount();
    m_http->m_httpControl.contentEncodingRemoved = true;
    X u2(url("/j")), j2("[1]");
    r = m_http->PostJson(u2, j2, nullptr);
    ASSERT_NE(r, nullptr) << lastError();
    r->decRefCount();
    const std::vector<Received> got = received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].field("Content-Type").substr(0, 25), "application/vnd.test+json");
    EXPECT_EQ(got[0].field("Content-Encoding"), "identity");
    const std::string py = zvtest::runPython(
        "import json\n"
        "print(json.loads(bytes.fromhex('" + hexOf(got[0].body) + "').decode('utf-8')) == "
        "{'a': 1, 'b': ['\\u00e9', None]})\n");
    EXPECT_EQ(py.substr(0, 4), "True") << got[0].body;
    EXPECT_EQ(got[1].field("Content-Encoding"), "<none>");
    EXPECT_EQ(got[1].field("Content-Type").substr(0, 16), "application/json");
    EXPECT_EQ(got[1].body, "[1]");
}
