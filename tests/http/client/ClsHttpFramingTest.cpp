// One request, one request head, one response: the HTTP object's drivers
// (quick, download, full request) against the scripted python peer
// (tests/http/scripted_http_server.py), which records every request head
// byte for byte and the connection it came on. URLs holding control bytes,
// responses followed by bytes they did not announce, a HEAD answered with a
// body and a response head holding a NUL.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ScriptedHttpFixture.h"
#include "core/text/XString.h"
#include "http/object/ClsHttp.h"
#include "http/object/ClsHttpRequest.h"
#include "http/object/ClsHttpResponse.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

using namespace zavora;
using zvtest::X;

namespace {

// A request as the peer read it: its connection and its head.
struct Seen {
    int conn = 0;
    std::string head;
    std::string target() const {
        const size_t a = head.find(' ');
        const size_t b = head.find(' ', a + 1);
        return a == std::string::npos ? "" : head.substr(a + 1, b - a - 1);
    }
};

const std::string kEvil = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nEVIL!";

class ClsHttpFraming : public zvtest::ScriptedHttpTest {
protected:
    // The three drivers, each answering the body it got (or "<failed>").
    struct Driver {
        const char* name;
        std::function<std::string(ClsHttpFraming&, const std::string&)> call;
    };
    static std::vector<Driver> drivers() {
        return {
            {"quick",
             [](ClsHttpFraming& t, const std::string& url) {
                 X u(url), out;
                 return t.m_http->QuickGetStr(u, out, nullptr) ? std::string(out.getUtf8())
                                                               : std::string("<failed>");
             }},
            {"download",
             [](ClsHttpFraming& t, const std::string& url) {
                 const std::string path = t.m_dir.file("download.out");
                 X u(url), p(path);
                 return t.m_http->Download(u, p, nullptr) ? zvtest::TempDir::read(path)
                                                          : std::string("<failed>");
             }},
            {"full",
             [](ClsHttpFraming& t, const std::string& url) {
                 X u(url), json("{}");
                 ClsHttpResponse* r = t.m_http->PostJson(u, json, nullptr);
                 if (r == nullptr) {
                     return std::string("<failed>");
                 }
                 std::string body = zvtest::str(r->getBodyDb());
                 r->decRefCount();
                 return body;
             }},
        };
    }
    // A HEAD through the quick driver or through the full one.
    bool head(const std::string& path, bool full) {
        if (!full) {
            X verb("HEAD"), u(url(path));
            ClsHttpResponse* r = m_http->QuickRequest(verb, u, nullptr);
            if (r != nullptr) {
                r->decRefCount();
            }
            return r != nullptr;
        }
        ClsHttpRequest* req = ClsHttpRequest::createNew();
        req->m_request.setVerb("HEAD");
        req->m_request.setPath(path.c_str());
        X dom("127.0.0.1");
        ClsHttpResponse* r = m_http->SynchronousRequest(dom, m_peer.port(), false, *req, nullptr);
        req->decRefCount();
        if (r != nullptr) {
            r->decRefCount();
        }
        return r != nullptr;
    }

    std::string record() { return zvtest::TempDir::read(m_dir.file("record.jsonl")); }
    std::vector<Seen> seen() {
        std::vector<Seen> out;
        for (const std::string& l : zvtest::splitLines(record())) {
            if (l.find("\"ev\": \"request\"") == std::string::npos) {
                continue;
            }
            Seen s;
            s.conn = std::stoi(l.substr(l.find("\"conn\": ") + 8));
            s.head = zvtest::jsonString(l, l.find("\"head\": \"") + 9);
            out.push_back(s);
        }
        return out;
    }
    int accepts() {
        int n = 0;
        for (const std::string& l : zvtest::splitLines(record())) {
            n += l.find("\"ev\": \"accept\"") != std::string::npos ? 1 : 0;
        }
        return n;
    }
    // The last request the peer read for the target.
    Seen last(const std::string& target) {
        Seen found;
        for (const Seen& s : seen()) {
            if (s.target() == target) {
                found = s;
            }
        }
        return found;
    }
    // The marks of the name the peer recorded: the bytes it sent before
    // each are in our receive queue.
    int marks(const std::string& name) {
        int n = 0;
        for (const std::string& l : zvtest::splitLines(record())) {
            n += l.find("\"name\": \"" + name + "\"") != std::string::npos ? 1 : 0;
        }
        return n;
    }
    // The file a "waitfile" step waits for: the late bytes of a case go
    // out only once the test opens the gate, after the call that asked for
    // the response has returned (so after the exchange has ended).
    std::string gate() { return m_dir.file("late.gate"); }
    std::string lateSteps(const std::string& bytes, const char* mark) {
        return ", [\"waitfile\", \"" + gate() + "\"], " + zvtest::send(bytes) + ", [\"mark\", \"" +
               mark + "\"]";
    }
    void closeGate() { (void)std::remove(gate().c_str()); }
    void openGate() { (void)m_dir.write("late.gate", ""); }
    int requestsFor(const std::string& target) {
        int n = 0;
        for (const Seen& s : seen()) {
            n += s.target() == target ? 1 : 0;
        }
        return n;
    }
};

// Every follow-up answers with its own body.
std::string answer(const std::string& body) { return zvtest::reply(200, body); }

TEST_F(ClsHttpFraming, ControlBytesOfAUrlNeverReachTheRequestLine) {
    // A query every reference keeps as it is, with escapes of its own.
    const std::string valid = "/ok?a=1&b=%2F%20x&c=d.e-f_g~h&i=j:k@l/m?n";
    const std::string verbatim = "/ok?c=d|e^f{g}h`i";
    // The peer looks a request up by its whole target.
    start({{valid, answer("fine")}, {verbatim, answer("verbatim")}});
    struct Row {
        const char* name;
        std::string pathAndQuery;
        const char* part;
    };
    const std::vector<Row> rows = {
        {"CR LF and a field in the query", "/q?x=1\r\nX-Inj: 1", "query"},
        {"CR LF and a second request in the query",
         "/q?x=1\r\nX-Inj: 1\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n", "query"},
        {"LF in the query", "/q?x=1\nX-Inj: 1", "query"},
        {"CR in the query", "/q?x=1\rX-Inj: 1", "query"},
        {"tab in the query", "/q?x=1\ty", "query"},
        {"0x01 in the query", "/q?x=\x01", "query"},
        {"DEL in the query", "/q?x=\x7f", "query"},
        {"CR LF in the path", "/p\r\nX-Inj: 1/x", "path"},
        {"ESC in the path", "/p\x1b[31m", "path"},
        {"DEL in the path", "/p\x7f", "path"},
    };
    for (const Driver& d : drivers()) {
        const int acceptsBefore = accepts();
        const size_t requestsBefore = seen().size();
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(d.name) + ": " + r.name);
            EXPECT_EQ(d.call(*this, url(r.pathAndQuery)), "<failed>");
            EXPECT_NE(lastError().find("Refused the request target: its " + std::string(r.part) +
                                       " holds a control character."),
                      std::string::npos)
                << lastError();
        }
        // Nothing went out: not one connection, not one request.
        EXPECT_EQ(accepts(), acceptsBefore) << record();
        EXPECT_EQ(seen().size(), requestsBefore) << record();

        // A valid query arrives as it is, one request head for one call.
        SCOPED_TRACE(d.name);
        const size_t before = seen().size();
        EXPECT_EQ(d.call(*this, url(valid)), "fine") << lastError();
        const std::vector<Seen> after = seen();
        ASSERT_EQ(after.size(), before + 1);
        EXPECT_EQ(after.back().target(), valid);
    }
    for (const Seen& s : seen()) {
        EXPECT_EQ(s.head.find("X-Inj"), std::string::npos) << s.head;
        EXPECT_EQ(s.head.find("smuggled"), std::string::npos) << s.head;
        EXPECT_EQ(std::count(s.head.begin(), s.head.end(), '\n'),
                  std::count(s.head.begin(), s.head.end(), '\r'));
    }

    // The quick driver's query goes out byte for byte: what RFC 3986 leaves
    // out but no control byte stays as the URL holds it.
    X u(url(verbatim)), out;
    ASSERT_TRUE(m_http->QuickGetStr(u, out, nullptr)) << lastError();
    EXPECT_EQ(std::string(out.getUtf8()), "verbatim");
    EXPECT_EQ(seen().back().target(), verbatim);
}

TEST_F(ClsHttpFraming, BytesAfterAResponseNeverBecomeTheNextAnswer) {
    // Each answer is followed by a whole second response the request did
    // not ask for: in the same write, or later, once the call has returned
    // (and before the next request is sent). A 101 to a request that asked
    // for no Upgrade fails its call; one that asked for it gets its 101: in
    // both, what follows is another protocol's.
    struct Row {
        const char* name;
        std::string steps;
        std::string body;
        const char* mark;
        const char* error = nullptr;
        // The request carries "Upgrade: evil/1".
        bool upgrade = false;
    };
    const std::string switched =
        zvtest::send(
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: "
            "evil/1\r\n\r\n") +
        ", [\"sleep\", 500], " + zvtest::send(kEvil);
    const std::vector<Row> rows = {
        {"after a Content-Length",
         zvtest::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" + kEvil), "ok", nullptr},
        {"after a chunked body",
         zvtest::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n" +
                      kEvil),
         "ok", nullptr},
        {"after a 204", zvtest::send("HTTP/1.1 204 No Content\r\n\r\n" + kEvil), "", nullptr},
        {"after a Content-Length of 0",
         zvtest::send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" + kEvil), "", nullptr},
        {"once the call has returned",
         zvtest::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") + lateSteps(kEvil, "late"),
         "ok", "late"},
        // The other protocol's bytes come once the next request is on
        // its way.
        {"after a 101 to a request without Upgrade", switched, "<failed>", nullptr,
         "The server switched protocols (101) for a request that asked for no Upgrade."},
        {"after a 101 to a request with Upgrade", switched, "", nullptr, nullptr, true},
    };
    std::map<std::string, std::string> cases = {{"/one", answer("one")}, {"/two", answer("two")}};
    for (size_t i = 0; i < rows.size(); ++i) {
        cases["/surplus" + std::to_string(i)] = "[\"readbody\"], " + rows[i].steps;
    }
    start(cases);
    for (const Driver& d : drivers()) {
        for (size_t i = 0; i < rows.size(); ++i) {
            const Row& r = rows[i];
            SCOPED_TRACE(std::string(d.name) + ": " + r.name);
            const std::string target = "/surplus" + std::to_string(i);
            closeGate();
            X upgrade("Upgrade"), protocol("evil/1");
            if (r.upgrade) {
                m_http->SetRequestHeader(upgrade, protocol);
            }
            // A download succeeds only with the resource itself (a 2xx).
            const bool download = std::string(d.name) == "download";
            EXPECT_EQ(d.call(*this, url(target)), r.upgrade && download ? "<failed>" : r.body)
                << lastError();
            m_http->removeRequestHeader(upgrade);
            EXPECT_EQ(last(target).head.find("Upgrade: evil/1") != std::string::npos, r.upgrade);
            if (r.error != nullptr) {
                EXPECT_NE(lastError().find(r.error), std::string::npos) << lastError();
            }
            if (r.mark != nullptr) {
                // The late bytes of this request have come (one mark for
                // each request that asked for them).
                openGate();
                ASSERT_TRUE(
                    zvtest::waitUntil([&] { return marks(r.mark) == requestsFor(target); }));
            }
            // The next two requests each get their own answer, on another
            // connection than the one that carried the surplus.
            EXPECT_EQ(d.call(*this, url("/one")), "one") << lastError();
            EXPECT_EQ(d.call(*this, url("/two")), "two") << lastError();
            const std::vector<Seen> all = seen();
            size_t at = all.size();
            while (at > 0 && all[at - 1].target() != target) {
                --at;
            }
            ASSERT_GT(at, 0u);
            const int tainted = all[at - 1].conn;
            EXPECT_NE(last("/one").conn, tainted);
            EXPECT_NE(last("/two").conn, tainted);
            for (size_t k = at; k < all.size(); ++k) {
                EXPECT_NE(all[k].conn, tainted) << "the connection carried another request";
            }
            EXPECT_EQ(lastError().find("EVIL"), std::string::npos);
        }
    }
}

// Control: a well-formed kept-alive sequence stays on one connection.
TEST_F(ClsHttpFraming, WellFramedResponsesKeepTheirConnection) {
    start({{"/k1", answer("k1")},
           {"/k2", "[\"readbody\"], " +
                       zvtest::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nk2"
                                    "\r\n0\r\n\r\n")},
           {"/k3", "[\"readbody\"], " + zvtest::send("HTTP/1.1 204 No Content\r\n\r\n")}});
    for (const Driver& d : drivers()) {
        SCOPED_TRACE(d.name);
        EXPECT_EQ(d.call(*this, url("/k1")), "k1") << lastError();
        EXPECT_EQ(d.call(*this, url("/k2")), "k2") << lastError();
        EXPECT_EQ(d.call(*this, url("/k3")), "") << lastError();
        EXPECT_EQ(d.call(*this, url("/k1")), "k1") << lastError();
    }
    const std::vector<Seen> s = seen();
    ASSERT_EQ(s.size(), 12u);
    for (const Seen& r : s) {
        EXPECT_EQ(r.conn, s[0].conn) << r.head;
    }
    EXPECT_EQ(accepts(), 1);
}

TEST_F(ClsHttpFraming, AHeadAnsweredWithABodyLeavesTheNextRequestsTheirOwnAnswers) {
    start({{"/head", zvtest::send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")},
           {"/headlate", zvtest::send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n") +
                             lateSteps("hello", "body")},
           {"/one", answer("one")},
           {"/two", answer("two")}});
    int n = 0;
    for (bool full : {false, true}) {
        for (const char* target : {"/head", "/headlate"}) {
            SCOPED_TRACE(std::string(full ? "full " : "quick ") + target);
            closeGate();
            ASSERT_TRUE(head(target, full)) << lastError();
            if (std::string(target) == "/headlate") {
                // The body comes once the HEAD has returned.
                openGate();
                ++n;
                ASSERT_TRUE(zvtest::waitUntil([&] { return marks("body") == n; }));
            }
            for (const Driver& d : drivers()) {
                SCOPED_TRACE(d.name);
                EXPECT_EQ(d.call(*this, url("/one")), "one") << lastError();
                EXPECT_EQ(d.call(*this, url("/two")), "two") << lastError();
                EXPECT_NE(last("/one").conn, last(target).conn);
            }
        }
    }
}

TEST_F(ClsHttpFraming, AResponseHeadWithANulIsRefusedAtOnce) {
    // The server then holds the connection open for 8 s: a reader that took
    // the head up to the NUL would lose the Content-Length and wait for the
    // close.
    start({{"/nul", "[\"readbody\"], " +
                        zvtest::send("HTTP/1.1 200 OK\r\nSet-Cookie: a=b" + std::string(1, '\0') +
                                     "c\r\nContent-Length: 2\r\n\r\nok") +
                        ", [\"sleep\", 8000]"},
           {"/one", answer("one")}});
    m_http->m_httpControl.readTimeoutMs = 20000;
    for (const Driver& d : drivers()) {
        SCOPED_TRACE(d.name);
        const int64_t t0 = zvtest::steadyMs();
        EXPECT_EQ(d.call(*this, url("/nul")), "<failed>");
        EXPECT_LT(zvtest::steadyMs() - t0, 4000);
        EXPECT_NE(lastError().find("The response header holds a NUL byte."), std::string::npos)
            << lastError();
        EXPECT_NE(lastError().find("Failed to set response header."), std::string::npos);
        // The connection is closed: the next request opens a new one.
        EXPECT_EQ(d.call(*this, url("/one")), "one") << lastError();
        EXPECT_NE(last("/one").conn, last("/nul").conn);
    }
}

}  // namespace
