// The HTTP object's default request headers, cookie settings and session log
// file, checked on the wire against the scripted python peer
// (tests/http/scripted_http_server.py), which records every request head.

#include <gtest/gtest.h>
#include <strings.h>

#include <functional>
#include <string>
#include <vector>

#include "ScriptedHttpFixture.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/object/ClsHttp.h"
#include "http/object/ClsHttpRequest.h"
#include "http/object/ClsHttpResponse.h"
#include "http/request/HttpRequestItem.h"
#include "support/Hex.h"
#include "support/TempDir.h"

using namespace zavora;
using zvtest::Received;
using zvtest::reply;
using zvtest::X;

namespace {

class ClsHttpHeaders : public zvtest::ScriptedHttpTest {
protected:
    void set(const char* name, const char* value) {
        X n(name), v(value);
        m_http->SetRequestHeader(n, v);
    }
    void remove(const char* name) {
        X n(name);
        m_http->removeRequestHeader(n);
    }
    bool quickGet(const std::string& path) {
        X u(url(path)), out;
        return m_http->QuickGetStr(u, out, nullptr);
    }
    bool quickHead(const std::string& path) {
        X verb("HEAD"), u(url(path));
        ClsHttpResponse* r = m_http->QuickRequest(verb, u, nullptr);
        if (r != nullptr) {
            r->decRefCount();
        }
        return r != nullptr;
    }
    bool fullPost(const std::string& path) {
        X u(url(path)), ct("text/plain"), out;
        zvtest::D body("x");
        return m_http->PostBinary(u, body, ct, false, false, out, nullptr);
    }
    bool postJson(const std::string& path) {
        X u(url(path)), json("{}");
        ClsHttpResponse* r = m_http->PostJson(u, json, nullptr);
        if (r != nullptr) {
            r->decRefCount();
        }
        return r != nullptr;
    }
};

// The lines of a request head that name the field (case ignored).
int countFields(const Received& r, const std::string& name) {
    int n = 0;
    for (const std::string& line : zvtest::splitLines(r.head)) {
        if (line.size() > name.size() && line[name.size()] == ':' &&
            strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
            ++n;
        }
    }
    return n;
}

}  // namespace

// A default Host replaces the object's own Host line on quick and full
// requests alike; removing it brings the object's own line back.
TEST_F(ClsHttpHeaders, HostDefault) {
    start({{"/h", reply(200, "ok")}});
    set("host", "virtual.test");
    EXPECT_FALSE(m_http->m_httpControl.addHostHeader);
    ASSERT_TRUE(fullPost("/h")) << lastError();
    ASSERT_TRUE(quickGet("/h")) << lastError();
    remove("HOST");
    EXPECT_TRUE(m_http->m_httpControl.addHostHeader);
    ASSERT_TRUE(quickGet("/h")) << lastError();
    const std::vector<Received> got = received();
    ASSERT_EQ(got.size(), 3u);
    const std::string own = "127.0.0.1:" + std::to_string(m_peer.port());
    const char* expected[] = {"virtual.test", "virtual.test", own.c_str()};
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(got[i].head);
        EXPECT_EQ(countFields(got[i], "Host"), 1);
        EXPECT_EQ(got[i].field("Host"), expected[i]);
    }
}

// An empty value removes every field of the name; with AllowEmptyHeaders in
// the uncommon options one empty field stays and goes out as an empty line.
TEST_F(ClsHttpHeaders, EmptyValue) {
    start({{"/e", reply(200, "ok")}});
    LogNull quiet;
    MimeHeader& h = m_http->m_httpControl.defaultHeader;
    struct Case {
        const char* options;
        int fieldsLeft;
        const char* onWire;
    } cases[] = {{"", 0, "<none>"}, {"Foo,allowemptyheaders", 1, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        m_http->getLog().m_uncommonOptions.setString(c.options);
        // Two fields of the name and one of another name.
        ASSERT_TRUE(h.loadMimeHeaderText("X-Twice: a\r\nx-twice: b\r\nX-Other: kept\r\n\r\n",
                                         nullptr, 65001, StringBuffer(), quiet));
        set("X-TWICE", "");
        int n = 0;
        for (int32_t i = 0; i < h.getNumFields(); ++i) {
            StringBuffer name, value;
            if (h.getFieldName(i, name) && name.equalsIgnoreCase("X-Twice")) {
                ++n;
                h.getFieldValue(i, value);
                EXPECT_EQ(value.getSize(), 0u);
            }
        }
        EXPECT_EQ(n, c.fieldsLeft);
        ASSERT_TRUE(quickGet("/e")) << lastError();
        const Received r = received().back();
        EXPECT_EQ(r.field("X-Twice"), c.onWire);
        EXPECT_EQ(r.field("X-Other"), "kept");
        h.removeField("X-Twice", true);
    }
}

// A default Content-Type rides on quick GET and HEAD requests until it is set
// empty (or removed).
TEST_F(ClsHttpHeaders, ContentTypeOnQuickRequests) {
    // No body: a HEAD answer must not carry one.
    start({{"/c", reply(200, "")}});
    struct Step {
        const char* value;  // null: removeRequestHeader
        const char* onWire;
    } steps[] = {{"application/x-test", "application/x-test"},
                 {"", "<none>"},
                 {"text/x-again", "text/x-again"},
                 {nullptr, "<none>"}};
    size_t seen = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.onWire);
        if (s.value != nullptr) {
            set("Content-Type", s.value);
        } else {
            remove("content-type");
        }
        ASSERT_TRUE(quickGet("/c")) << lastError();
        ASSERT_TRUE(quickHead("/c")) << lastError();
        const std::vector<Received> got = received();
        ASSERT_EQ(got.size(), seen + 2);
        for (size_t i = seen; i < got.size(); ++i) {
            EXPECT_EQ(got[i].field("Content-Type"), s.onWire) << got[i].head;
        }
        seen = got.size();
    }
}

// Removing the default Content-Encoding stops the "identity" field of JSON
// posts; setting the field again does not bring "identity" back once the
// field is gone again.
TEST_F(ClsHttpHeaders, ContentEncodingRemoval) {
    start({{"/j", reply(200, "{}")}});
    const struct Step {
        const char* action;  // "remove", "set:<value>" or "" (nothing)
        const char* onWire;
    } steps[] = {{"", "identity"}, {"remove", "<none>"}, {"set:br", "br"}, {"set:", "<none>"}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.action);
        const std::string a = s.action;
        if (a == "remove") {
            remove("Content-Encoding");
        } else if (a.rfind("set:", 0) == 0) {
            set("Content-Encoding", a.substr(4).c_str());
        }
        ASSERT_TRUE(postJson("/j")) << lastError();
        EXPECT_EQ(received().back().field("Content-Encoding"), s.onWire);
    }
    EXPECT_TRUE(m_http->m_httpControl.contentEncodingRemoved);
}

// SetRequestHeader writes its method header and no outcome line.
TEST_F(ClsHttpHeaders, SetRequestHeaderLog) {
    m_http->getLog().logInfo("left over");
    set("X-A", "1");
    const std::string text = lastError();
    EXPECT_EQ(text.find("left over"), std::string::npos) << text;
    EXPECT_NE(text.find("SetRequestHeader"), std::string::npos) << text;
    EXPECT_NE(text.find("DllDate"), std::string::npos) << text;
    EXPECT_EQ(text.find("Success."), std::string::npos) << text;
}

// The cookie switches and directory: a cookie set by the peer is kept in
// memory and sent back only while saving and sending are on.
TEST_F(ClsHttpHeaders, CookieSettings) {
    start({{"/set", reply(200, "ok", "Set-Cookie: sid=abc; Path=/\r\n")},
           {"/echo", reply(200, "ok")}});
    StringBuffer dir("x");
    m_http->getCookieDir(dir);
    EXPECT_EQ(dir.getSize(), 0u);
    X memory("memory");
    m_http->setCookieDir(memory);
    m_http->getCookieDir(dir);
    EXPECT_STREQ(dir.getString(), "memory");

    m_http->setSaveCookies(false);
    ASSERT_TRUE(quickGet("/set"));
    ASSERT_TRUE(quickGet("/echo"));
    EXPECT_EQ(received().back().field("Cookie"), "<none>");

    m_http->setSaveCookies(true);
    ASSERT_TRUE(quickGet("/set"));
    ASSERT_TRUE(quickGet("/echo"));
    EXPECT_EQ(received().back().field("Cookie"), "sid=abc");

    m_http->setSendCookies(false);
    ASSERT_TRUE(quickGet("/echo"));
    EXPECT_EQ(received().back().field("Cookie"), "<none>");
    EXPECT_FALSE(m_http->m_httpControl.sendCookies);
}

// The session log file receives the raw bytes sent and received.
TEST_F(ClsHttpHeaders, SessionLogFile) {
    start({{"/s", reply(200, "session body")}});
    const std::string path = m_dir.file("session.log");
    X p(path);
    m_http->setSessionLogFilename(p);
    ASSERT_TRUE(quickGet("/s")) << lastError();
    const std::string logged = zvtest::TempDir::read(path);
    EXPECT_NE(logged.find("GET /s HTTP/1.1\r\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("HTTP/1.1 200 X\r\n"), std::string::npos) << logged;
    EXPECT_NE(logged.find("session body"), std::string::npos) << logged;
}

// Caller text that would end a request line early (CR, LF or NUL in a value,
// a field name or method that is not a token) fails the call with a message
// naming the field, before anything is sent: the peer records no connection
// at all. Each setter that reaches the request head, through the quick, the
// download and the full request writers.
TEST_F(ClsHttpHeaders, LineBreaksInCallerTextAreRefused) {
    start({{"/ok", reply(200, "ok")}});
    const std::string path = m_dir.file("dl.bin");
    // The calls, each given a prepared object.
    const std::function<bool(ClsHttp&)> quick = [&](ClsHttp& h) {
        X u(url("/ok")), out;
        return h.QuickGetStr(u, out, nullptr);
    };
    const std::function<bool(ClsHttp&)> download = [&](ClsHttp& h) {
        X u(url("/ok")), p(path);
        return h.Download(u, p, nullptr);
    };
    const std::function<bool(ClsHttp&)> full = [&](ClsHttp& h) {
        X u(url("/ok")), ct("text/plain"), out;
        zvtest::D body("x");
        return h.PostBinary(u, body, ct, false, false, out, nullptr);
    };
    // A synchronous request of a request object prepared by `prep`.
    const auto sync = [&](std::function<void(ClsHttpRequest&)> prep) {
        return std::function<bool(ClsHttp&)>([this, prep](ClsHttp& h) {
            LogNull log;
            ClsHttpRequest* req = ClsHttpRequest::createNew();
            req->m_request.setVerb("POST");
            req->m_request.setPath("/ok");
            req->m_request.setBodyString("x");
            prep(*req);
            X dom("127.0.0.1");
            ClsHttpResponse* r = h.SynchronousRequest(dom, m_peer.port(), false, *req, nullptr);
            req->decRefCount();
            if (r != nullptr) {
                r->decRefCount();
            }
            return r != nullptr;
        });
    };
    const auto header = [](const char* name, const char* value) {
        return [name, value](ClsHttp& h) {
            X n(name), v(value);
            h.SetRequestHeader(n, v);
        };
    };
    const auto multipart = [](ClsHttpRequest& r) {
        r.m_request.m_contentType.setString("multipart/form-data");
        HttpRequestItem* item = HttpRequestItem::createNew();
        item->m_name.setFromUtf8("field");
        item->m_isText = true;
        (void)item->m_data.append("v", 1);
        (void)r.m_request.m_data.m_params.appendObject(item);
        return item;
    };
    const std::string valueRefused = " request header: its value holds a CR, LF or NUL character.";
    struct Case {
        const char* name;
        std::function<void(ClsHttp&)> setup;
        std::vector<std::function<bool(ClsHttp&)>> calls;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"default value, CR LF", header("X-Custom", "a\r\nX-Injected: 1"), {quick, download, full},
         "Refused the X-Custom" + valueRefused},
        {"default value, LF", header("User-Agent", "ua\nX-Injected: 1"), {quick, download, full},
         "Refused the User-Agent" + valueRefused},
        {"default value, CR", header("Referer", "http://a/\rX-Injected: 1"), {quick, full},
         "Refused the Referer" + valueRefused},
        {"default Host", header("Host", "h.test\r\nX-Injected: 1"), {quick, full},
         "Refused the Host" + valueRefused},
        {"default name with a blank", header("X Custom", "v"), {quick, download, full},
         "Refused the request header field name \"X Custom\": a field name holds token "
         "characters only."},
        {"default name with CR LF", header("X-A\r\nX-Injected", "v"), {quick, full},
         "Refused the request header field name \"X-A\\x0D\\x0AX-Injected\""},
        {"default name with a colon", header("X-A:B", "v"), {quick, full},
         "Refused the request header field name \"X-A:B\""},
        {"bearer token",
         [](ClsHttp& h) { h.m_httpControl.bearerToken.setFromUtf8("t\r\nX-Injected: 1"); },
         {quick, download, full}, "Refused the Authorization" + valueRefused},
        {"content type of a body", nullptr,
         {[&](ClsHttp& h) {
             X u(url("/ok")), ct("text/plain\r\nX-Injected: 1"), out;
             zvtest::D body("x");
             return h.PostBinary(u, body, ct, false, false, out, nullptr);
         }},
         "Refused the Content-Type" + valueRefused},
        {"request field", nullptr,
         {sync([](ClsHttpRequest& r) {
             LogNull log;
             r.m_request.setHeaderField("X-Req", "a\r\nX-Injected: 1", false, log);
         })},
         "Refused the X-Req" + valueRefused},
        {"request Host", nullptr,
         {sync([](ClsHttpRequest& r) {
             LogNull log;
             r.m_request.setHeaderField("Host", "h\nX-Injected: 1", false, log);
         })},
         "Refused the Host" + valueRefused},
        {"request content type with a NUL", nullptr,
         {sync([](ClsHttpRequest& r) {
             r.m_request.m_contentType.clear();
             (void)r.m_request.m_contentType.appendN("text/plain\0x", 12);
         })},
         "Refused the Content-Type" + valueRefused},
        {"request charset", nullptr,
         {sync([](ClsHttpRequest& r) {
             r.m_request.m_contentType.setString("text/plain");
             r.m_request.m_sendCharset = true;
             r.m_request.m_charset.setString("utf-8\r\nX-Injected: 1");
         })},
         "Refused the Content-Type" + valueRefused},
        {"request method", nullptr,
         {sync([](ClsHttpRequest& r) { r.m_request.setVerb("GET /x HTTP/1.1\r\nX: 1"); })},
         "Refused the request method \"GET /x HTTP/1.1\\x0D\\x0AX: 1\""},
        {"multipart content type", nullptr,
         {sync([&](ClsHttpRequest& r) {
             (void)multipart(r);
             r.m_request.m_contentType.setString("multipart/form-data\r\nX-Injected: 1");
         })},
         "Refused the Content-Type" + valueRefused},
        {"multipart boundary", nullptr,
         {sync([&](ClsHttpRequest& r) {
             (void)multipart(r);
             r.m_request.m_boundary.setString("b\r\nX-Injected: 1");
         })},
         "Refused the Content-Type" + valueRefused},
        {"part content type", nullptr,
         {sync([&](ClsHttpRequest& r) {
             multipart(r)->m_contentType.setString("text/plain\r\nX-Injected: 1");
         })},
         "Refused the Content-Type" + valueRefused},
        {"part address field", nullptr,
         {sync([&](ClsHttpRequest& r) {
             LogNull log;
             (void)multipart(r)->m_header.replaceField("To", "a@b.test\r\nX-Injected: 1", log);
         })},
         "Refused the To" + valueRefused},
        {"part field name", nullptr,
         {sync([&](ClsHttpRequest& r) {
             LogNull log;
             (void)multipart(r)->m_header.replaceField("X<A>", "v", log);
         })},
         "Refused the request header field name \"X<A>\""},
    };
    for (const Case& c : cases) {
        for (size_t k = 0; k < c.calls.size(); ++k) {
            SCOPED_TRACE(std::string(c.name) + ", call " + std::to_string(k));
            ClsHttp* h = ClsHttp::createNew();
            ASSERT_NE(h, nullptr);
            h->m_httpControl.readTimeoutMs = 5000;
            if (c.setup) {
                c.setup(*h);
            }
            EXPECT_FALSE(c.calls[k](*h));
            XString log;
            h->getErrorLogText(log);
            EXPECT_NE(std::string(log.getUtf8()).find(c.message), std::string::npos)
                << log.getUtf8();
            h->decRefCountChecked();
        }
    }
    EXPECT_EQ(zvtest::TempDir::read(m_dir.file("record.jsonl")), "");
    // (A new download that fails leaves its file empty.)
    EXPECT_EQ(zvtest::TempDir::read(path), "");

    // The same peer answers a clean request.
    ASSERT_TRUE(quickGet("/ok")) << lastError();
    EXPECT_EQ(received().size(), 1u);
}
