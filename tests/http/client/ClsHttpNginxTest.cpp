// The HTTP object's downloads and text requests against nginx on 127.0.0.1.

#include "http/object/ClsHttp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/ClsByteData.h"
#include "core/base/ClsTextBuilder.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/object/ClsHttpRequest.h"
#include "http/object/ClsHttpResponse.h"
#include "http/conn/HttpConnPool.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/TempDir.h"

using namespace zavora;

namespace {

class ClsHttpNginx : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/sbin/nginx", X_OK) != 0) {
            GTEST_SKIP() << "nginx is not installed";
        }
        mkdir(m_dir.file("www").c_str(), 0755);
        mkdir(m_dir.file("tmp").c_str(), 0777);
        const zvtest::Bytes block = zvtest::randomBytes(300000, 7);
        m_file.assign(block.begin(), block.end());
        put("file.bin", m_file);
        put("empty.bin", "");
        put("t65536.txt", std::string(65536, 'a'));
        put("t65537.txt", std::string(65537, 'b'));
        put("404.html", "<p>no such page</p>");
        put("pic.png", "png bytes");
        put("data.json", "{\"a\":\"\xC3\xA9\"}");
        put("big.txt", std::string(70000, 'c'));
        put("private.txt", "members only");
        m_dir.write("htpasswd", "alice:{PLAIN}s3cret\n");
        chmod(m_dir.file("htpasswd").c_str(), 0644);
        const std::string d = m_dir.path();
        ASSERT_TRUE(zvtest::startDaemon(
            m_nginx,
            [&](uint16_t port) {
                m_dir.write(
                    "nginx.conf",
                    zvtest::nginxConfigHead(d) + " access_log off;\n"
                    " types { text/plain txt; text/html html; application/octet-stream bin; image/png png;"
                    " application/json json; }\n"
                    " server { listen 127.0.0.1:" + std::to_string(port) + "; listen [::1]:" +
                        std::to_string(port) + "; root " + d +
                        "/www;\n  error_page 404 /404.html;\n"
                        "  location = /echo {\n"
                        "   return 200 \"$request_method $request_uri $http_host\"; }\n"
                        "  location = /redir { return 302 /file.bin; }\n" + redirectChain() +
                        "  location = /ua { return 200 \"[$http_user_agent]\"; }\n"
                        "  location = /private.txt { auth_basic zv; auth_basic_user_file " +
                        d + "/htpasswd; }\n }\n}\n");
                return zvtest::nginxArgv(d);
            },
            m_port))
            << zvtest::TempDir::read(m_dir.file("nginx.err"));
        m_http = ClsHttp::createNew();
        ASSERT_NE(m_http, nullptr);
    }
    void TearDown() override {
        if (m_http != nullptr) {
            m_http->decRefCountChecked();
        }
    }

    // /r1 redirects to /r2 and so on; /r11 to the file: eleven redirects
    // from /r1.
    static std::string redirectChain() {
        std::string out;
        for (int i = 1; i <= 11; ++i) {
            out += "  location = /r" + std::to_string(i) + " { return 302 " +
                   (i == 11 ? std::string("/file.bin") : "/r" + std::to_string(i + 1)) + "; }\n";
        }
        return out;
    }
    void put(const std::string& name, const std::string& content) {
        m_dir.write("www/" + name, content);
        chmod(m_dir.file("www/" + name).c_str(), 0644);
    }
    std::string url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    std::string lastError() {
        XString x;
        m_http->getErrorLogText(x);
        return x.getUtf8();
    }
    int32_t lastStatus() { return m_http->lastResponse.m_responseHeader.getStatusCode(); }

    zvtest::OpenDir m_dir;
    zvtest::TempDir m_out;
    zvtest::PeerProcess m_nginx;
    uint16_t m_port = 0;
    std::string m_file;
    ClsHttp* m_http = nullptr;
};

}  // namespace

TEST_F(ClsHttpNginx, DownloadOutcomes) {
    struct Case {
        std::string url;
        bool followRedirects;
        bool ok;
        int32_t status;
        const char* content;  // null: no file left
    } cases[] = {
        {"  " + url("/file.bin") + " \r\n", true, true, 200, "file"},
        {url("/empty.bin"), true, true, 200, ""},
        {url("/none.bin"), true, false, 404, nullptr},
        {url("/redir"), true, true, 200, "file"},
        // A final redirect that is not followed is not the file.
        {url("/redir"), false, false, 302, nullptr},
        // A download follows up to sixteen redirects, as every driver.
        {url("/r3"), true, true, 200, "file"},
        {url("/r2"), true, true, 200, "file"},
        {url("/r1"), true, true, 200, "file"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = m_out.file("out" + std::to_string(n++));
        m_http->m_httpControl.followRedirects = c.followRedirects;
        XString u(c.url.c_str()), p(path.c_str());
        EXPECT_EQ(m_http->Download(u, p, nullptr), c.ok) << c.url << "\n" << lastError();
        EXPECT_EQ(lastStatus(), c.status) << c.url;
        const std::string log = lastError();
        EXPECT_NE(log.find(c.ok ? "Success." : "Failed."), std::string::npos) << log;
        if (c.content == nullptr) {
            EXPECT_NE(access(path.c_str(), F_OK), 0) << c.url;
        } else {
            const std::string want = std::string(c.content) == "file" ? m_file : c.content;
            EXPECT_TRUE(zvtest::TempDir::read(path) == want) << c.url;
        }
    }
    // A quick GET follows all eleven.
    m_http->m_httpControl.followRedirects = true;
    DataBuffer out;
    XString r1(url("/r1").c_str());
    EXPECT_TRUE(m_http->QuickGet(r1, out, nullptr)) << lastError();
    EXPECT_EQ(lastStatus(), 200);
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(out.getData()), out.getSize()) == m_file);
}

TEST_F(ClsHttpNginx, AppendAndResume) {
    const std::string path = m_out.file("partial");
    m_out.write("partial", "head:");
    XString u(url("/file.bin").c_str()), p(path.c_str());
    ASSERT_TRUE(m_http->DownloadAppend(u, p, nullptr)) << lastError();
    EXPECT_TRUE(zvtest::TempDir::read(path) == "head:" + m_file);

    // A file cut off after its first 100,000 bytes is completed.
    m_out.write("partial", m_file.substr(0, 100000));
    ASSERT_TRUE(m_http->ResumeDownload(u, p, nullptr)) << lastError();
    EXPECT_EQ(lastStatus(), 206);
    EXPECT_TRUE(zvtest::TempDir::read(path) == m_file);
    // The resume point does not stay for later requests.
    EXPECT_EQ(m_http->m_httpControl.resumePoint, 0);
}

TEST_F(ClsHttpNginx, QuickRequestsAndTheResponseTextRule) {
    struct Case {
        const char* path;
        int32_t status;
        bool ok;
        const char* text;  // lastResponseText afterwards
    } cases[] = {
        {"/pic.png", 200, true, ""},
        {"/data.json", 200, true, "{\"a\":\"\xC3\xA9\"}"},
        {"/big.txt", 200, true, ""},
        {"/t65536.txt", 200, true, nullptr},  // kept: 65,536 bytes of text
        {"/none", 404, false, "<p>no such page</p>"},
    };
    for (const Case& c : cases) {
        DataBuffer out;
        XString u(url(c.path).c_str());
        EXPECT_EQ(m_http->QuickGet(u, out, nullptr), c.ok) << c.path;
        EXPECT_EQ(lastStatus(), c.status) << c.path;
        if (c.text == nullptr) {
            EXPECT_EQ(m_http->lastResponseText.getSizeUtf8(), 65536u);
        } else {
            EXPECT_STREQ(m_http->lastResponseText.getUtf8(), c.text) << c.path;
        }
    }

    // A 404 is a failure of the string methods, with the page kept, and a
    // response object for the object method.
    XString out;
    XString u404(url("/none").c_str());
    EXPECT_FALSE(m_http->QuickGetStr(u404, out, nullptr));
    EXPECT_STREQ(m_http->lastResponseText.getUtf8(), "<p>no such page</p>");
    ClsHttpResponse* r = m_http->QuickGetObj(u404, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->getStatusCode(), 404);
    StringBuffer domain;
    r->getDomain(domain);
    EXPECT_STREQ(domain.getString(), "127.0.0.1");
    r->decRefCount();

    // The containers are replaced, not appended to.
    ClsTextBuilder* sb = ClsTextBuilder::createNew();
    ClsByteData* bd = ClsByteData::createNew();
    ASSERT_TRUE(sb != nullptr && bd != nullptr);
    sb->getText().setFromUtf8("old");
    ASSERT_TRUE(bd->getDb().append("old", 3));
    XString uj(url("/data.json").c_str());
    EXPECT_TRUE(m_http->QuickGetSb(uj, *sb, nullptr));
    EXPECT_STREQ(sb->getText().getUtf8(), "{\"a\":\"\xC3\xA9\"}");
    XString ub(url("/file.bin").c_str());
    EXPECT_TRUE(m_http->DownloadBd(ub, *bd, nullptr));
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(bd->getDb().getData()), bd->getDb().getSize()) ==
                m_file);
    sb->decRefCount();
    bd->decRefCount();
}

TEST_F(ClsHttpNginx, DownloadHashAgainstSha256sum) {
    // The reference digests come from coreutils over the file nginx serves.
    auto tool = [&](const char* prog) {
        std::string cmd = std::string(prog) + " " + m_dir.file("www/file.bin");
        std::string out;
        FILE* f = popen(cmd.c_str(), "r");
        char buf[256];
        while (f != nullptr && fgets(buf, sizeof buf, f) != nullptr) {
            out += buf;
        }
        if (f != nullptr) {
            pclose(f);
        }
        return out.substr(0, out.find(' '));
    };
    struct Case {
        const char* alg;
        const char* enc;
        std::string want;
    } cases[] = {
        {"sha-256", "hex", tool("sha256sum")},
        {"sha1", "hex", tool("sha1sum")},
        {"sha256", "no-such-encoding", ""},
    };
    for (const Case& c : cases) {
        XString u(url("/file.bin").c_str()), alg(c.alg), enc(c.enc), out;
        EXPECT_TRUE(m_http->DownloadHash(u, alg, enc, out, nullptr)) << c.alg;
        std::string got = out.getUtf8();
        for (char& ch : got) {
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        }
        EXPECT_EQ(got, c.want) << c.alg << " " << c.enc;
    }
    // A digest the library does not compute is refused, not replaced.
    {
        XString u(url("/file.bin").c_str()), alg("SHA3-256"), enc("hex"), out;
        EXPECT_FALSE(m_http->DownloadHash(u, alg, enc, out, nullptr));
        EXPECT_NE(lastError().find("Unsupported hash algorithm."), std::string::npos);
        EXPECT_TRUE(out.isEmpty());
    }
    XString u404(url("/none").c_str()), alg("sha256"), enc("hex"), out;
    EXPECT_FALSE(m_http->DownloadHash(u404, alg, enc, out, nullptr));
    EXPECT_NE(lastError().find("responseStatus"), std::string::npos);
}

TEST_F(ClsHttpNginx, BackgroundMode) {
    m_http->setBackgroundMode(true);
    const std::string path = m_out.file("bg.bin");
    XString u(url("/file.bin").c_str()), p(path.c_str());
    EXPECT_TRUE(m_http->Download(u, p, nullptr));
    // The thread holds the object's lock while it runs; the flag turns once
    // it has stored the result.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!m_http->bgIsFinished() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(m_http->bgIsFinished());
    EXPECT_TRUE(m_http->bgSucceeded());
    EXPECT_TRUE(zvtest::TempDir::read(path) == m_file);

    // An object result goes to the slot; the method returns null.
    XString u404(url("/none").c_str());
    EXPECT_EQ(m_http->QuickGetObj(u404, nullptr), nullptr);
    end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!m_http->bgIsFinished() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ClsBase* obj = m_http->bgResultObject();
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(static_cast<ClsHttpResponse*>(obj)->getStatusCode(), 404);
    obj->decRefCount();

    // While the flag is set a method with a background form is refused; one
    // without runs.
    m_http->setBgRunningFinished(true, false);
    DataBuffer out;
    EXPECT_FALSE(m_http->QuickGet(u, out, nullptr));
    ClsByteData* bd = ClsByteData::createNew();
    ASSERT_NE(bd, nullptr);
    EXPECT_TRUE(m_http->DownloadBd(u, *bd, nullptr));
    EXPECT_EQ(bd->getDb().getSize(), m_file.size());
    bd->decRefCount();
    m_http->setBgRunningFinished(false, true);
}

TEST_F(ClsHttpNginx, UrlTemplateValuesArePercentEncoded) {
    // The file name holds a blank: its placeholder value is encoded.
    put("a b.txt", "spaced");
    LogNull log;
    ASSERT_TRUE(m_http->urlTemplateVars.insertString("name", "a b.txt"));
    XString u(url("/{$name}").c_str()), out;
    EXPECT_TRUE(m_http->QuickGetStr(u, out, nullptr)) << lastError();
    EXPECT_STREQ(out.getUtf8(), "spaced");
}

TEST_F(ClsHttpNginx, RequestTextAndItsSizeRule) {
    XString out;
    XString u404(url("/none.txt").c_str());
    EXPECT_FALSE(m_http->httpRequestStr("GET", u404, out, nullptr, m_http->getLog()));
    EXPECT_NE(std::string(out.getUtf8()).find("no such page"), std::string::npos);
    EXPECT_NE(lastError().find("Returning failed status because of HTTP response code."),
              std::string::npos);

    struct Case {
        const char* path;
        bool keepLarge;
        uint32_t kept;
    } cases[] = {{"/t65536.txt", false, 65536}, {"/t65537.txt", false, 0},
                 {"/t65537.txt", true, 65537}};
    for (const Case& c : cases) {
        m_http->keepLargeResponseText = c.keepLarge;
        XString u(url(c.path).c_str());
        EXPECT_TRUE(m_http->httpRequestStr("GET", u, out, nullptr, m_http->getLog())) << c.path;
        EXPECT_EQ(m_http->lastResponseText.getSizeUtf8(), c.kept) << c.path;
    }
}

TEST_F(ClsHttpNginx, LoginFromUrlStaysForLaterRequests) {
    XString out;
    XString u(("http://alice:s3cret@127.0.0.1:" + std::to_string(m_port) + "/t65536.txt").c_str());
    EXPECT_TRUE(m_http->httpRequestStr("GET", u, out, nullptr, m_http->getLog()));
    EXPECT_STREQ(m_http->m_httpControl.login.getUtf8(), "alice");
    StringBuffer pw;
    LogNull log;
    ASSERT_TRUE(m_http->m_httpControl.getPassword(pw, log));
    EXPECT_STREQ(pw.getString(), "s3cret");
    // A later request without them in its URL passes nginx's basic
    // authentication with them (Basic asked for explicitly: the connection
    // is not TLS); another object, without them, does not.
    m_http->m_httpControl.authMethod.setString("basic");
    XString priv(url("/private.txt").c_str());
    EXPECT_TRUE(m_http->httpRequestStr("GET", priv, out, nullptr, m_http->getLog())) << lastError();
    EXPECT_STREQ(out.getUtf8(), "members only");
    ClsHttp* other = ClsHttp::createNew();
    ASSERT_NE(other, nullptr);
    XString priv2(url("/private.txt").c_str());
    EXPECT_FALSE(other->httpRequestStr("GET", priv2, out, nullptr, other->getLog()));
    EXPECT_EQ(other->lastResponse.m_responseHeader.getStatusCode(), 401);
    other->decRefCountChecked();
}

// What nginx receives as User-Agent: the default one, the one set, and none
// once it is set to the empty text.
TEST_F(ClsHttpNginx, UserAgentAsTheServerSeesIt) {
    XString out;
    XString u(url("/ua").c_str());
    ASSERT_TRUE(m_http->httpRequestStr("GET", u, out, nullptr, m_http->getLog())) << lastError();
    EXPECT_NE(std::string(out.getUtf8()), "[]");
    XString ua("tester/1.0");
    m_http->setUserAgent(ua);
    ASSERT_TRUE(m_http->httpRequestStr("GET", u, out, nullptr, m_http->getLog()));
    EXPECT_STREQ(out.getUtf8(), "[tester/1.0]");
    XString empty;
    m_http->setUserAgent(empty);
    ASSERT_TRUE(m_http->httpRequestStr("GET", u, out, nullptr, m_http->getLog()));
    EXPECT_STREQ(out.getUtf8(), "[]");
}

TEST_F(ClsHttpNginx, CloseAllConnectionsAndReceiveLimit) {
    XString u(url("/file.bin").c_str()), p(m_out.file("a").c_str());
    ASSERT_TRUE(m_http->Download(u, p, nullptr)) << lastError();
    EXPECT_EQ(m_http->m_connPool->getNumConnections(), 1);
    EXPECT_TRUE(m_http->CloseAllConnections(nullptr));
    EXPECT_EQ(m_http->m_connPool->getNumConnections(), 0);

    // A limit set while a connection is pooled applies to it at once.
    ASSERT_TRUE(m_http->Download(u, p, nullptr)) << lastError();
    m_http->setRecvBandwidthLimit(100000);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_http->Download(u, p, nullptr)) << lastError();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - t0)
                  .count();
    EXPECT_GE(ms, 2000);
    EXPECT_LE(ms, 4000);
    EXPECT_TRUE(zvtest::TempDir::read(p.getUtf8()) == m_file);
}

// SynchronousRequest through tinyproxy and squid: the domain is lower-cased
// and loses its '/' characters, and a domain with a colon is an IPv6 address,
// bracketed in the absolute target the proxy receives and in the Host field
// generated for it; nginx is reached through each proxy.
TEST_F(ClsHttpNginx, SynchronousRequestThroughProxies) {
    if (access("/usr/bin/tinyproxy", X_OK) != 0 || access("/usr/sbin/squid", X_OK) != 0) {
        GTEST_SKIP() << "tinyproxy or squid is not installed";
    }
    struct Proxy {
        const char* name;
        std::function<bool(const zvtest::OpenDir&, zvtest::PeerProcess&, uint16_t&)> start;
        const char* logName;
    } proxies[] = {
        {"tinyproxy",
         [](const zvtest::OpenDir& dir, zvtest::PeerProcess& proc, uint16_t& port) {
             return zvtest::startTinyproxy(dir, proc, port);
         },
         "tinyproxy.log"},
        {"squid",
         [](const zvtest::OpenDir& dir, zvtest::PeerProcess& proc, uint16_t& port) {
             return zvtest::startSquid(dir, proc, port, "http_access allow all\n");
         },
         "cache.log"},
    };
    const std::string port = std::to_string(m_port);
    struct Case {
        const char* domain;
        std::string host;  // in the absolute target and the Host field
    } cases[] = {
        {"127.0.0.1/", "127.0.0.1:" + port},
        {"::1", "[::1]:" + port},
        {"::FFFF:127.0.0.1/", "[::ffff:127.0.0.1]:" + port},
    };
    for (Proxy& proxy : proxies) {
        SCOPED_TRACE(proxy.name);
        zvtest::OpenDir dir;
        zvtest::PeerProcess proc;
        uint16_t proxyPort = 0;
        ASSERT_TRUE(proxy.start(dir, proc, proxyPort))
            << zvtest::TempDir::read(dir.file(proxy.logName));
        m_http->httpProxyHostname.setFromUtf8("127.0.0.1");
        m_http->httpProxyPort = proxyPort;
        for (const Case& c : cases) {
            ClsHttpRequest* req = ClsHttpRequest::createNew();
            ASSERT_NE(req, nullptr);
            req->m_request.setVerb("GET");
            req->m_request.setPath("/echo?x=1");
            XString dom(c.domain);
            ClsHttpResponse* r = m_http->SynchronousRequest(dom, m_port, false, *req, nullptr);
            req->decRefCount();
            ASSERT_NE(r, nullptr) << c.domain << "\n" << lastError();
            EXPECT_EQ(r->getStatusCode(), 200) << c.domain;
            const DataBuffer& body = r->getBodyDb();
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.getData()), body.getSize())
                          .rfind("GET /echo?x=1 ", 0),
                      0u)
                << c.domain;
            const std::string sent = r->getHttpResult().m_requestHeader.getString();
            EXPECT_EQ(sent.rfind("GET http://" + c.host + "/echo?x=1 HTTP/1.1\r\n", 0), 0u)
                << sent;
            EXPECT_NE(sent.find("\r\nHost: " + c.host + "\r\n"), std::string::npos) << sent;
            r->decRefCount();
        }
        // The connections to this proxy end with it.
        EXPECT_TRUE(m_http->CloseAllConnections(nullptr));
    }
}
