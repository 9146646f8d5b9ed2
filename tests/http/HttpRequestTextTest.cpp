// The request object and the exact text of a request: golden start lines and
// header blocks compared byte for byte, each also parsed by python's
// http.server.BaseHTTPRequestHandler into the same method, target and fields.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/conn/HttpConnection.h"
#include "http/conn/zvHttpRequest.h"
#include "http/request/HttpControl.h"
#include "http/request/HttpRequestItem.h"
#include "http/request/OAuth1Header.h"
#include "net/socket/clsHttpProxyClient.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

// Copies by pointer and size, so a zero byte inside a buffer stays part of the string and the
// comparisons cover the whole text.
std::string str(const StringBuffer& sb) { return std::string(sb.getString(), sb.getSize()); }

// One request to generate: set-up of the request, control and proxy settings,
// the connection's host, port and TLS flag, and the expected text.
struct TextCase {
    std::string name;
    // May be null, as in the first rows of goldenCases; generate checks before calling it.
    std::function<void(_zvHttpRequest&, HttpControl&, _clsHttpProxyClient&)> setUp;
    std::string host;
    int32_t port;
    bool tls;
    std::string expected;  // start line and header block
    // The kind of body the generator reports, compared in the golden test only. The OAuth and
    // multipart tests build a TextCase just to reach generate and check what they need themselves.
    int32_t kind;
    // This and explicitAuth come last and have defaults, so most rows can end after kind.
    bool authOnly = false;
    // Null means that the caller supplies no Authorization value of its own.
    const char* explicitAuth = nullptr;
};

// The results are copied into strings because the StringBuffers they come from are local to
// generate.
struct Generated {
    std::string text;
    std::string target;
    int32_t kind = -1;
    bool ok = false;
};

// Control and proxy settings are created anew on each call, so no row can influence the next. The
// request belongs to the caller, because the multipart test looks into it after the text has been
// generated.
Generated generate(const TextCase& c, _zvHttpRequest& req) {
    HttpControl control;
    _clsHttpProxyClient proxy;
    LogNull log;
    if (c.setUp) {
        c.setUp(req, control, proxy);
    }
    StringBuffer host(c.host.c_str());
    StringBuffer start, target, header;
    SocketParams sp(nullptr);
    Generated g;
    // The connection the request rides goes to a forwarding proxy when a
    // proxy is set for plain HTTP, unless the row says it is a CONNECT
    // tunnel (useConnectTunnel, as an open through one leaves it).
    const bool forwarding = !c.tls && proxy.hasHttpProxy() && !control.useConnectTunnel;
    // With a proxy set, a row on plain HTTP has forwarding true; either TLS or useConnectTunnel
    // turns it false. The generator then fills the start line, the bare target, the header block
    // and the kind.
    g.ok = req.generateRequestHeader(c.authOnly, host, c.port, c.tls, c.explicitAuth, control,
                                     proxy, forwarding, start, target, header, g.kind, log, sp);
    // The two parts are joined with nothing between them: the start line brings its own CRLF and
    // the header block ends with the blank line.
    g.text = str(start) + str(header);
    g.target = str(target);
    return g;
}

// Returns void because ASSERT_TRUE leaves the function with a plain return. If the password is
// refused, the failure is recorded and authMethod stays as it was.
void setLogin(HttpControl& control, const char* login, const char* password,
              const char* method) {
    LogNull log;
    control.login.setFromUtf8(login);
    XString pw(password);
    ASSERT_TRUE(control.setPassword(pw, log));
    control.authMethod.setString(method);
}

const std::string kBasicUserPw = "Basic dXNlcjpwdw==";  // user:pw

// Each row changes as little as possible from a bare GET, so neighbouring rows can be read as
// pairs that show the effect of one setting. The rows are independent and their order carries no
// meaning.
std::vector<TextCase> goldenCases() {
    using R = _zvHttpRequest;
    using C = HttpControl;
    using P = _clsHttpProxyClient;
    std::vector<TextCase> v;
    // 8080 is not the default port, so Host names it. The next two rows show 80 without TLS and
    // 443 with TLS being left out.
    v.push_back({"default on 8080", nullptr, "h", 8080, false,
                 "GET / HTTP/1.1\r\nHost: h:8080\r\n\r\n", kBodyNone});
    // The upper-case host comes out in lower case in the Host line.
    v.push_back({"port 80", nullptr, "H", 80, false, "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
                 kBodyNone});
    v.push_back({"port 443", nullptr, "h", 443, true, "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
                 kBodyNone});
    // Without the brackets the colons of the address could not be told from the one before the
    // port.
    v.push_back({"IPv6 host in brackets", nullptr, "::1", 8080, false,
                 "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", kBodyNone});
    // A POST states its empty body with Content-Length: 0, whereas the GET rows above carry no
    // length at all.
    v.push_back({"POST without body", [](R& r, C&, P&) { r.setVerb("POST"); }, "h", 80, false,
                 "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", kBodyNone});
    // The kind is still kBodyMemory: it tells what the request holds, not whether the header
    // announces it.
    v.push_back({"GET with memory body announces none",
                 [](R& r, C&, P&) { r.setBodyString("abc"); }, "h", 80, false,
                 "GET / HTTP/1.1\r\nHost: h\r\n\r\n", kBodyMemory});
    v.push_back({"HEAD with memory body announces none",
                 [](R& r, C&, P&) {
                     r.setVerb("HEAD");
                     r.setBodyString("abc");
                 },
                 "h", 80, false, "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", kBodyMemory});
    v.push_back({"PUT with memory body",
                 [](R& r, C&, P&) {
                     r.setVerb("PUT");
                     r.setBodyString("abc");
                     r.m_contentType.setString("application/octet-stream");
                 },
                 "h", 80, false,
                 "PUT / HTTP/1.1\r\nHost: h\r\nContent-Type: application/octet-stream\r\n"
                 "Content-Length: 3\r\n\r\n",
                 kBodyMemory});
    // The body is a=1&b=x%26y, which is 3 + 1 + 7 = 11 bytes; the & inside the value is escaped
    // and counts as three. No Content-Type line appears, since none was set.
    v.push_back({"POST parameters as url-encoded body",
                 [](R& r, C&, P&) {
                     r.setVerb("POST");
                     r.addParam("a", "1");
                     r.addParam("b", "x&y");
                 },
                 "h", 80, false, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n",
                 kBodyUrlEncoded});
    // The same parameters as in the POST row move into the target, so nothing is left for a body
    // and the kind is kBodyNone.
    v.push_back({"GET parameters after ?",
                 [](R& r, C&, P&) {
                     r.setPath("/p");
                     r.addParam("a", "1");
                     r.addParam("b", "x&y");
                 },
                 "h", 80, false, "GET /p?a=1&b=x%26y HTTP/1.1\r\nHost: h\r\n\r\n", kBodyNone});
    // The path already holds a ?, so the parameter is joined with & and follows the existing
    // query.
    v.push_back({"GET parameters after & when the path has a query",
                 [](R& r, C&, P&) {
                     r.setPath("/p?q=0");
                     r.addParam("a", "1");
                 },
                 "h", 80, false, "GET /p?q=0&a=1 HTTP/1.1\r\nHost: h\r\n\r\n", kBodyNone});
    // Only the value hello is sent, without its name, hence 5 bytes and kBodyMemory rather than
    // kBodyUrlEncoded. The second parameter is dropped.
    v.push_back({"text/ content type takes the first parameter as body",
                 [](R& r, C&, P&) {
                     r.setVerb("POST");
                     r.m_contentType.setString("text/plain");
                     r.addParam("first", "hello");
                     r.addParam("second", "ignored");
                 },
                 "h", 80, false,
                 "POST / HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
                 "\r\n",
                 kBodyMemory});
    v.push_back({"sendCharset adds the charset",
                 [](R& r, C&, P&) {
                     r.setVerb("POST");
                     r.m_contentType.setString("application/json");
                     r.m_sendCharset = true;
                     r.m_charset.setString("utf-8");
                     r.setBodyString("{}");
                 },
                 "h", 80, false,
                 "POST / HTTP/1.1\r\nHost: h\r\nContent-Type: application/json; charset=utf-8\r\n"
                 "Content-Length: 2\r\n\r\n",
                 kBodyMemory});
    // Plain HTTP with a proxy and no tunnel makes forwarding true. The proxy needs the full URL to
    // know where to send the request; Host still names the origin server, not the proxy.
    v.push_back({"absolute target through a plain proxy",
                 [](R& r, C&, P& p) {
                     r.setPath("/x");
                     p.httpProxyHostname.setFromUtf8("proxy");
                     p.httpProxyPort = 3128;
                 },
                 "h", 8080, false, "GET http://h:8080/x HTTP/1.1\r\nHost: h:8080\r\n\r\n",
                 kBodyNone});
    // The default port is left out of the absolute URL just as it is left out of Host.
    v.push_back({"absolute target without port 80",
                 [](R& r, C&, P& p) {
                     r.setPath("/x");
                     p.httpProxyHostname.setFromUtf8("proxy");
                     p.httpProxyPort = 3128;
                 },
                 "h", 80, false, "GET http://h/x HTTP/1.1\r\nHost: h\r\n\r\n", kBodyNone});
    // The brackets are needed in both places, the target and Host. No path was set, so the target
    // ends in the default /.
    v.push_back({"absolute target with an IPv6 host",
                 [](R&, C&, P& p) {
                     p.httpProxyHostname.setFromUtf8("proxy");
                     p.httpProxyPort = 3128;
                 },
                 "::1", 8080, false, "GET http://[::1]:8080/ HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n",
                 kBodyNone});
    // Here the TLS flag makes forwarding false although a proxy is set, so the target is the path
    // alone.
    v.push_back({"TLS through the proxy keeps the origin form",
                 [](R& r, C&, P& p) {
                     r.setPath("/x");
                     p.httpProxyHostname.setFromUtf8("proxy");
                     p.httpProxyPort = 3128;
                 },
                 "h", 443, true, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n", kBodyNone});
    // Same settings as the row for port 80 through a proxy, except for useConnectTunnel. Behind a
    // tunnel the origin server reads the request itself, so the target stays /x.
    v.push_back({"tunnel keeps the origin form",
                 [](R& r, C& c, P& p) {
                     r.setPath("/x");
                     c.useConnectTunnel = true;
                     p.httpProxyHostname.setFromUtf8("proxy");
                     p.httpProxyPort = 3128;
                 },
                 "h", 80, false, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n", kBodyNone});
    // The given value is written unchanged after the field name, and the bearer token adds no
    // second Authorization line.
    v.push_back({"explicit Authorization wins over bearer",
                 [](R&, C& c, P&) { c.bearerToken.setFromUtf8("tok"); }, "h", 80, false,
                 "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Explicit x\r\n\r\n", kBodyNone,
                 false, "Explicit x"});
    // Login and token are both set, yet only one Authorization line may appear.
    v.push_back({"bearer wins over Basic",
                 [](R&, C& c, P&) {
                     setLogin(c, "user", "pw", "basic");
                     c.bearerToken.setFromUtf8("tok");
                 },
                 "h", 80, false, "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer tok\r\n\r\n",
                 kBodyNone});
    v.push_back({"Basic on plain HTTP with AuthMethod basic",
                 [](R&, C& c, P&) { setLogin(c, "user", "pw", "basic"); }, "h", 80, false,
                 "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: " + kBasicUserPw + "\r\n\r\n",
                 kBodyNone});
    // With no method named, TLS decides whether Basic credentials go out. The next row has the
    // same login on plain HTTP and must send none, since Basic is readable by anyone on the path.
    v.push_back({"empty AuthMethod: Basic only where allowed (TLS)",
                 [](R&, C& c, P&) { setLogin(c, "user", "pw", ""); }, "h", 443, true,
                 "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: " + kBasicUserPw + "\r\n\r\n",
                 kBodyNone});
    v.push_back({"empty AuthMethod: no Basic on plain HTTP",
                 [](R&, C& c, P&) { setLogin(c, "user", "pw", ""); }, "h", 80, false,
                 "GET / HTTP/1.1\r\nHost: h\r\n\r\n", kBodyNone});
    // The method is given in capitals on purpose: its name is matched without regard to case. The
    // line goes to the proxy as Proxy-Authorization, separate from a login for the server.
    v.push_back({"proxy Basic line without a tunnel",
                 [](R&, C&, P& p) {
                     p.httpProxyHostname.setFromUtf8("proxy");
                     p.httpProxyPort = 3128;
                     p.httpProxyUsername.setFromUtf8("user");
                     p.httpProxyPassword.setFromUtf8("pw");
                     p.httpProxyAuthMethod.setFromUtf8("BASIC");
                 },
                 "h", 80, false,
                 "GET http://h/ HTTP/1.1\r\nHost: h\r\nProxy-Authorization: " + kBasicUserPw +
                     "\r\n\r\n",
                 kBodyNone});
    // Headers sent through a tunnel reach the origin server, which must not see the proxy's
    // credentials. The target also returns to the origin form.
    v.push_back({"no proxy Basic line through a tunnel",
                 [](R&, C& c, P& p) {
                     c.useConnectTunnel = true;
                     p.httpProxyHostname.setFromUtf8("proxy");
                     p.httpProxyPort = 3128;
                     p.httpProxyUsername.setFromUtf8("user");
                     p.httpProxyPassword.setFromUtf8("pw");
                     p.httpProxyAuthMethod.setFromUtf8("basic");
                 },
                 "h", 80, false, "GET / HTTP/1.1\r\nHost: h\r\n\r\n", kBodyNone});
    // The length comes from the body alone, so a caller's 99 cannot announce bytes that are not
    // sent. The host field replaces the connection's host and port together: port 81 is written
    // although the connection uses 80.
    v.push_back({"Content-Length field ignored, host field sets Host",
                 [](R& r, C&, P&) {
                     LogNull log;
                     r.setHeaderField("Content-Length", "99", false, log);
                     r.setHeaderField("host", "other.example:81", false, log);
                 },
                 "h", 80, false, "GET / HTTP/1.1\r\nHost: other.example:81\r\n\r\n", kBodyNone});
    // The fields are set in nearly the reverse of the expected order, so the text can match only
    // if the generator arranges them itself. The custom field comes last.
    v.push_back({"fields in the fixed order of a request",
                 [](R& r, C&, P&) {
                     LogNull log;
                     r.setVerb("POST");
                     r.setHeaderField("X-Custom", "1", false, log);
                     r.setHeaderField("Connection", "keep-alive", false, log);
                     r.setHeaderField("Accept", "*/*", false, log);
                     r.setHeaderField("User-Agent", "ua/1", false, log);
                     r.m_contentType.setString("application/octet-stream");
                     r.setBodyString("xy");
                 },
                 "h", 80, false,
                 "POST / HTTP/1.1\r\nHost: h\r\nUser-Agent: ua/1\r\nAccept: */*\r\n"
                 "Content-Type: application/octet-stream\r\nContent-Length: 2\r\n"
                 "Connection: keep-alive\r\nX-Custom: 1\r\n\r\n",
                 kBodyMemory});
    // The four-byte body and its Content-Type are both held back, and the kind becomes kBodyNone
    // so that no body is expected to follow.
    v.push_back({"auth-only POST announces zero bytes",
                 [](R& r, C&, P&) {
                     r.setVerb("POST");
                     r.m_contentType.setString("text/plain");
                     r.setBodyString("body");
                 },
                 "h", 80, false, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
                 kBodyNone, true});
    // Unlike the ordinary GET with a memory body, the reported kind is kBodyNone here too.
    v.push_back({"auth-only GET announces nothing", [](R& r, C&, P&) { r.setBodyString("b"); },
                 "h", 80, false, "GET / HTTP/1.1\r\nHost: h\r\n\r\n", kBodyNone, true});
    // A blank becomes %20 in the path but + in the query, while quotes become %22 in both. The
    // separators /, ?, = and & are kept.
    v.push_back({"lenient encoding of path and query",
                 [](R& r, C&, P&) { r.setPath("/a b/\"c\"?x=y z&w=\"v\""); }, "h", 80, false,
                 "GET /a%20b/%22c%22?x=y+z&w=%22v%22 HTTP/1.1\r\nHost: h\r\n\r\n", kBodyNone});
    // The input is that of the row before; only the blank in the query changes, from + to %20.
    v.push_back({"strict encoding of path and query",
                 [](R& r, C& c, P&) {
                     r.setPath("/a b/\"c\"?x=y z&w=\"v\"");
                     c.strictUrlEncoding = true;
                 },
                 "h", 80, false, "GET /a%20b/%22c%22?x=y%20z&w=%22v%22 HTTP/1.1\r\nHost: h\r\n\r\n",
                 kBodyNone});
    return v;
}

// Splits our text into method, target and the fields, for the comparison with
// python's reading.
std::string describeOurs(const std::string& text) {
    // The result has the shape the Python program prints: method|target, then one name=value line
    // for each field, in the order sent.
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    std::string out;
    // The target is what lies between the first and the last blank. For "GET /x HTTP/1.1" these
    // are at 3 and 6, so two characters are taken from position 4: /x.
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.rfind(' ');
    out += line.substr(0, sp1) + "|" + line.substr(sp1 + 1, sp2 - sp1 - 1) + "\n";
    while (std::getline(in, line)) {
        // getline removes only the LF. The CR has to go as well, or the blank line that ends the
        // header would not look empty.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty()) {
            break;
        }
        // Searching for colon and blank together keeps values such as h:8080 or [::1]:8080 whole.
        // Each field line is expected to contain this pair.
        const size_t colon = line.find(": ");
        out += line.substr(0, colon) + "=" + line.substr(colon + 2) + "\n";
    }
    return out;
}

// The rows are first compared here with their expected text, then all texts go to a single Python
// run. texts and cases share their indexes, which the final loop relies on.
TEST(HttpRequestTextTest, GoldenTextsByteForByteAndReadByPython) {
    std::vector<TextCase> cases = goldenCases();
    std::vector<std::string> texts;
    for (const TextCase& c : cases) {
        _zvHttpRequest req;
        Generated g = generate(c, req);
        // A failed row ends the test, as its text would mean nothing to the checks below or to
        // Python.
        ASSERT_TRUE(g.ok) << c.name;
        texts.push_back(g.text);
        EXPECT_EQ(g.kind, c.kind) << c.name;
        EXPECT_EQ(g.text, c.expected) << c.name;
        const size_t firstEnd = g.text.find("\r\n");
        // The target is also handed out separately, and it has to be the very one written in the
        // start line.
        EXPECT_NE(g.text.find(" " + g.target + " HTTP/1.1\r\n"), std::string::npos) << c.name;
        // The first blank line must be the last four bytes, so the header block ends once and
        // nothing follows it.
        EXPECT_EQ(g.text.find("\r\n\r\n"), g.text.size() - 4) << c.name;
        // A CRLF that was not found gives npos, which is larger than any size and fails here.
        EXPECT_LT(firstEnd, g.text.size());
    }

    // The class replaces the constructor that would serve a socket and reads from memory instead.
    // The request line has to be read before parse_request, which splits it and then takes the
    // fields from rfile; wfile catches an error reply if parsing fails.
    std::string program =
        "import io, sys, http.server\n"
        "class H(http.server.BaseHTTPRequestHandler):\n"
        "    def __init__(self, data):\n"
        "        self.rfile = io.BytesIO(data)\n"
        "        self.wfile = io.BytesIO()\n"
        "        self.raw_requestline = self.rfile.readline()\n"
        "        self.request_version = 'HTTP/1.1'\n"
        "        self.ok = self.parse_request()\n"
        "    def log_message(self, *a):\n"
        "        pass\n"
        "texts = [\n";
    // Hex digits carry the CR, LF and quotes of a text into the Python source without any
    // escaping.
    for (const std::string& t : texts) {
        program += "  bytes.fromhex('" + zvtest::toHex(t.data(), t.size()) + "'),\n";
    }
    // Nothing may remain in rfile after parsing, which shows that Python sees the end of the
    // header where we do. The -- line closes the output for each text.
    program +=
        "]\n"
        "for t in texts:\n"
        "    h = H(t)\n"
        "    assert h.ok\n"
        "    assert h.request_version == 'HTTP/1.1'\n"
        "    assert h.rfile.read() == b''\n"
        "    print(h.command + '|' + h.path)\n"
        "    for k, v in h.headers.items():\n"
        "        print(k + '=' + v)\n"
        "    print('--')\n";
    bool ok = false;
    const std::string out = zvtest::runPython(program, &ok);
    ASSERT_TRUE(ok) << out;
    std::istringstream in(out);
    // Reads up to the next -- for each text. If the output ends early the block is empty and the
    // comparison fails, so missing results cannot pass unnoticed.
    for (size_t i = 0; i < texts.size(); ++i) {
        std::string block, line;
        while (std::getline(in, line) && line != "--") {
            block += line + "\n";
        }
        EXPECT_EQ(block, describeOurs(texts[i])) << cases[i].name;
    }
}


TEST(HttpRequestTextTest, SendQueryParamsInPathPutsPostParametersInTheStartLine) {
    _zvHttpRequest req;
    req.setVerb("POST");
    req.addParam("a", "1");
    HttpControl control;
    _clsHttpProxyClient proxy;
    LogNull log;
    // The option is read from the log object, which is why this test calls generateRequestHeader
    // directly: generate uses a log of its own that a row cannot reach.
    log.m_uncommonOptions.setString("SendQueryParamsInPath");
    StringBuffer host("h"), start, target, header;
    SocketParams sp(nullptr);
    int32_t kind = -1;
    ASSERT_TRUE(req.generateRequestHeader(false, host, 80, false, nullptr, control, proxy, false,
                                          start, target, header, kind, log, sp));
    // The parameter has moved to the target, so the length is 0, but the kind remains
    // kBodyUrlEncoded.
    EXPECT_EQ(str(start) + str(header),
              "POST /?a=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(kind, kBodyUrlEncoded);
}

// An OAuth signature covers the timestamp and the nonce. Both are held fixed so that two separate
// computations give the same value.
int64_t fixedClock() { return 1700000000; }
void fixedNonce(StringBuffer& nonce) { nonce.append("abcdef"); }

TEST(HttpRequestTextTest, OAuth1WinsOverBearerAndSignsTheRequestUrl) {
    // The replacements must be in place before either signature is made, and they are taken back
    // at the end so that other tests get the real clock and nonce.
    setOAuth1ClockForTest(fixedClock);
    setOAuth1NonceForTest(fixedNonce);
    // The expected text is left empty because generate does not look at it; the checks below
    // search the text instead.
    TextCase c{"oauth1",
               [](_zvHttpRequest& r, HttpControl& ctl, _clsHttpProxyClient&) {
                   r.setPath("/res?x=1");
                   ctl.authMethod.setString("oauth1");
                   ctl.bearerToken.setFromUtf8("tok");
                   ctl.oauth1.consumerKey.setString("ck");
                   ctl.oauth1.consumerSecret.setString("cs");
               },
               "h",
               8080,
               false,
               "",
               kBodyNone};
    _zvHttpRequest req;
    Generated g = generate(c, req);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.text.find("Bearer"), std::string::npos) << g.text;
    const size_t at = g.text.find("Authorization: OAuth ");
    ASSERT_NE(at, std::string::npos) << g.text;

    // The same value computed directly for the URL the request goes to.
    HttpControl control;
    control.oauth1.consumerKey.setString("ck");
    control.oauth1.consumerSecret.setString("cs");
    StringBuffer value;
    LogNull log;
    // The URL has to repeat what the request above uses: http because TLS is off, host h, port
    // 8080, and the path with its query. A difference in any of these would change the signature.
    ASSERT_TRUE(addOAuth1Header(control, "http://h:8080/res?x=1", "GET", nullptr, "", value, log));
    // "Authorization: " is 15 characters long, so the value starts there. The two extra characters
    // take in the CRLF and show that nothing follows the value.
    EXPECT_EQ(g.text.substr(at + 15, value.getSize() + 2), str(value) + "\r\n");
    setOAuth1ClockForTest(nullptr);
    setOAuth1NonceForTest(nullptr);
}

TEST(HttpRequestTextTest, MultipartBoundaryIsGeneratedAndUsedByTheBody) {
    // Both types get a generated boundary and differ only in the kind reported.
    for (const char* type : {"multipart/form-data", "multipart/mixed"}) {
        TextCase c{type,
                   [type](_zvHttpRequest& r, HttpControl&, _clsHttpProxyClient&) {
                       r.setVerb("POST");
                       r.m_contentType.setString(type);
                       r.addParam("a", "1");
                   },
                   "h", 80, false, "", 0};
        _zvHttpRequest req;
        Generated g = generate(c, req);
        ASSERT_TRUE(g.ok);
        const std::string marker = std::string("Content-Type: ") + type + "; boundary=";
        const size_t at = g.text.find(marker);
        ASSERT_NE(at, std::string::npos) << g.text;
        // Takes what stands between the marker and the end of that line.
        const std::string boundary =
            g.text.substr(at + marker.size(), g.text.find("\r\n", at) - at - marker.size());
        // 12 dashes followed by 24 more characters.
        EXPECT_EQ(boundary.size(), 36u) << boundary;
        EXPECT_EQ(boundary.substr(0, 12), std::string(12, '-'));
        // The header and the stored body data must hold the same boundary, or a receiver could not
        // find the parts.
        EXPECT_EQ(str(req.m_data.m_boundary), boundary);
        EXPECT_EQ(g.kind, std::string(type) == "multipart/form-data" ? kBodyMultipartFormData
                                                                      : kBodyOtherMultipart);
        // The announced length has to equal the one kept with the body data, since the receiver
        // reads exactly that many bytes.
        EXPECT_NE(g.text.find("Content-Length: " + std::to_string(req.m_data.m_multipartLength) +
                              "\r\n"),
                  std::string::npos)
            << g.text;
    }
    // A content type that names its boundary is written as it stands.
    TextCase c{"own boundary",
               [](_zvHttpRequest& r, HttpControl&, _clsHttpProxyClient&) {
                   r.setVerb("POST");
                   r.m_contentType.setString("multipart/form-data; boundary=xyz");
                   r.m_boundary.setString("xyz");
                   r.addParam("a", "1");
               },
               "h", 80, false, "", 0};
    _zvHttpRequest req;
    Generated g = generate(c, req);
    // The CRLF straight after xyz shows that no second boundary is appended.
    EXPECT_NE(g.text.find("Content-Type: multipart/form-data; boundary=xyz\r\n"),
              std::string::npos)
        << g.text;
}

TEST(HttpRequestTextTest, Setters) {
    struct PathCase {
        const char* in;
        const char* out;
    };
    // Blanks around the path are cut, a missing leading slash is added and backslashes become
    // slashes. Empty, blank and null input all give /.
    for (const PathCase& c : std::vector<PathCase>{{"", "/"},
                                                   {"   ", "/"},
                                                   {nullptr, "/"},
                                                   {"abc", "/abc"},
                                                   {" /x?y=1 ", "/x?y=1"},
                                                   {"\\a\\b", "/a/b"}}) {
        _zvHttpRequest r;
        r.setPath(c.in);
        // Streaming a null char pointer is undefined, so the null case prints a substitute.
        EXPECT_EQ(str(r.m_path), c.out) << (c.in == nullptr ? "(null)" : c.in);
    }
    _zvHttpRequest r;
    // A blank verb results in GET; any other is trimmed.
    r.setVerb("  ");
    EXPECT_EQ(str(r.m_verb), "GET");
    r.setVerb(" PATCH ");
    EXPECT_EQ(str(r.m_verb), "PATCH");

    LogNull log;
    // The value lands in the m_contentType member, yet hasHeaderField still finds it, whatever the
    // case of the name.
    r.setHeaderField("Content-Type", "text/xml", false, log);
    EXPECT_EQ(str(r.m_contentType), "text/xml");
    EXPECT_TRUE(r.hasHeaderField("content-type"));
    EXPECT_FALSE(r.hasHeaderField("Host"));
    // The third argument decides what an empty value means: with true the field is kept and empty,
    // with false an existing field is removed.
    r.setHeaderField("X-A", "", true, log);
    EXPECT_TRUE(r.hasHeaderField("X-A"));
    r.setHeaderField("X-A", "", false, log);
    EXPECT_FALSE(r.hasHeaderField("X-A"));
    r.setHeaderField("X-B", "1", false, log);
    r.removeHeaderField("x-b");
    EXPECT_FALSE(r.hasHeaderField("X-B"));

    // Names lose blanks, tabs and line ends; a second value replaces the first.
    r.addParam(" a b\t\r\n", "1");
    // This name equals the cleaned form of the one before, so the count stays at 1 and the value
    // becomes 2.
    r.addParam("ab", "2");
    ASSERT_EQ(r.m_data.getNumParams(), 1);
    StringBuffer name, value;
    ASSERT_TRUE(r.m_data.getParamName(0, name));
    ASSERT_TRUE(r.m_data.getParamValue(0, value, log));
    EXPECT_EQ(str(name), "ab");
    EXPECT_EQ(str(value), "2");
}

TEST(HttpRequestTextTest, SetFromUrl) {
    struct Case {
        const char* url;
        // Whether parameters already in the request are dropped first. The last row passes false
        // and has no query, so only the earlier parameter remains.
        bool clear;
        const char* path;
        // Pairs in a vector, not a map, because order and repeated names are part of the result.
        std::vector<std::pair<std::string, std::string>> params;
    };
    // Splitting comes before decoding, so %3D yields the value = and does not separate anything,
    // and an & inside quotes does not split either. A repeated a=... keeps the last value, while b
    // without = is added each time; && gives a parameter with empty name and value.
    const std::vector<Case> cases = {
        {"http://h/p/q?a=1&b&c=%41", true, "/p/q", {{"a", "1"}, {"b", ""}, {"c", "A"}}},
        {"https://h?a=1&a=2&b&b", true, "/", {{"a", "2"}, {"b", ""}, {"b", ""}}},
        {"http://h/x?n%20m=%3D&&=v", true, "/x", {{"n m", "="}, {"", ""}, {"", "v"}}},
        {"  http://h/x?q=\"a&b\"  ", true, "/x", {{"q", "\"a&b\""}}},
        {"http://h/y", false, "/y", {{"old", "1"}}},
    };
    for (const Case& c : cases) {
        _zvHttpRequest r;
        // Every row starts with this parameter, so the rows that clear also prove that it is gone.
        r.addParam("old", "1");
        LogNull log;
        ASSERT_TRUE(r.setFromUrl(c.url, c.clear, log));
        EXPECT_EQ(str(r.m_path), c.path) << c.url;
        std::vector<std::pair<std::string, std::string>> got;
        for (int32_t i = 0; i < r.m_data.getNumParams(); ++i) {
            StringBuffer name, value;
            r.m_data.getParamName(i, name);
            ASSERT_TRUE(r.m_data.getParamValue(i, value, log));
            got.emplace_back(str(name), str(value));
        }
        EXPECT_EQ(got, c.params) << c.url;
    }
}

}  // namespace
}  // namespace zavora
