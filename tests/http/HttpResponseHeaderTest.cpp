// Response header parsing, the result object and the redirect URL.
#include <gtest/gtest.h>

#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "http/conn/HttpResponseHeader.h"
#include "http/conn/HttpResult.h"
#include "http/cookies/zvCookie.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

// Copies by the stored size rather than up to the first zero byte, so stray bytes behind an
// embedded zero would still make a comparison fail.
std::string s(const StringBuffer& sb) { return std::string(sb.getString(), sb.getSize()); }

// A refused status line can still leave its text behind: "HTTP/1.1 OK" fails but stays readable in
// m_statusLine. The line is therefore compared for each row, accepted or not. It stays empty for
// the empty text and for "HTTP/1.1 200 OK" without a line end, because no complete line was found.
TEST(HttpResponseHeader, StatusLines) {
    struct Row {
        const char* text;
        bool ok;
        int32_t code;
        const char* statusText;
        const char* statusLine;
    };
    // The code is the run of digits after the version, so "200OK" gives 200 with an empty text,
    // while "-1" and a ten-digit number are refused. Runs of blanks may separate the parts. The
    // status text loses its outer blanks and keeps the inner ones, whereas the status line keeps
    // them all. In the row with "X: 1 2" the search for a code must not run on into the next line.
    const Row rows[] = {
        {"HTTP/1.1 404 Not Found\r\n\r\n", true, 404, "Not Found", "HTTP/1.1 404 Not Found"},
        {"HTTP/1.0 200\r\n\r\n", true, 200, "", "HTTP/1.0 200"},
        {"HTTP/1.1   301   Moved  Permanently \r\nLocation: /x\r\n\r\n", true, 301,
         "Moved  Permanently", "HTTP/1.1   301   Moved  Permanently "},
        // Bare LF line ends, as the header reader accepts them.
        {"HTTP/1.1 200 OK\nContent-Length: 2\n\n", true, 200, "OK", "HTTP/1.1 200 OK"},
        {"HTTP/1.1 200OK\r\n\r\n", true, 200, "", "HTTP/1.1 200OK"},
        {"http/1.1 200 OK\r\n\r\n", false, 0, "", "http/1.1 200 OK"},
        {"HTTP/1.1 OK\r\n\r\n", false, 0, "", "HTTP/1.1 OK"},
        {"HTTP/1.1\r\nX: 1 2\r\n\r\n", false, 0, "", "HTTP/1.1"},
        {"HTTP/1.1 -1 Bad\r\n\r\n", false, 0, "", "HTTP/1.1 -1 Bad"},
        {"HTTP/1.1 1234567890 Long\r\n\r\n", false, 0, "", "HTTP/1.1 1234567890 Long"},
        {"HTTP/1.1 200 OK", false, 0, "", ""},
        {"", false, 0, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        HttpResponseHeader h;
        LogNull log;
        EXPECT_EQ(h.loadResponseHeader(row.text, log), row.ok);
        // The 0 and "" in the refused rows are fillers: what the code and text hold after a failed
        // load is not checked.
        if (row.ok) {
            EXPECT_EQ(h.getStatusCode(), row.code);
            EXPECT_EQ(s(h.m_statusText), row.statusText);
        }
        EXPECT_EQ(s(h.m_statusLine), row.statusLine);
    }
    // A null text must give false, just as the empty text does, instead of being read.
    HttpResponseHeader h;
    LogNull log;
    EXPECT_FALSE(h.loadResponseHeader(nullptr, log));
}

// The presence flag and the number are checked for refused headers too. A field that is there but
// unusable gives hasContentLength() true together with a failed load, so a caller has to look at
// the load result before using the length.
TEST(HttpResponseHeader, ContentLength) {
    struct Row {
        const char* fields;
        bool ok;
        bool has;
        int64_t length;
    };
    // The length holds what could be read before the value went wrong: "12abc" gives 12, "-5" and
    // an empty value give 0, 3 followed by 4 keeps the first, and twenty digits stop at INT64_MAX.
    // Two equal fields are accepted as one. 5368709120 is five times 2^30, so it would be cut
    // short in 32 bits. CHUNKED counts in either letter case and whether it stands before or after
    // the lengths.
    const Row rows[] = {
        {"content-length: 12\r\n", true, true, 12},
        {"CONTENT-LENGTH:12\r\n", true, true, 12},
        {"Content-Length: 5368709120\r\n", true, true, 5368709120LL},
        {"X-Other: 1\r\n", true, false, 0},
        {"Content-Length: 7\r\nContent-Length: 7\r\n", true, true, 7},
        // Not one plain decimal number: refused (RFC 9112 section 6.3).
        {"Content-Length: -5\r\n", false, true, 0},
        {"Content-Length: 12abc\r\n", false, true, 12},
        {"Content-Length: 3\r\nContent-Length: 4\r\n", false, true, 3},
        {"Content-Length:\r\n", false, true, 0},
        {"Content-Length: 99999999999999999999\r\n", false, true, INT64_MAX},
        // ... unless the body is chunked.
        {"Content-Length: 12abc\r\nTransfer-Encoding: chunked\r\n", true, true, 12},
        {"Transfer-Encoding: CHUNKED\r\nContent-Length: 3\r\nContent-Length: 4\r\n", true, true, 3},
        {"Transfer-Encoding: gzip, chunked\r\nContent-Length: -5\r\n", false, true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fields);
        HttpResponseHeader h;
        LogNull log;
        // Each row's fields end in their own line break, so the last "\r\n" forms the blank line
        // that closes the header.
        const std::string text = std::string("HTTP/1.1 200 OK\r\n") + row.fields + "\r\n";
        EXPECT_EQ(h.loadResponseHeader(text.c_str(), log), row.ok);
        EXPECT_EQ(h.hasContentLength(), row.has);
        EXPECT_EQ(h.getContentLength(), row.length);
    }
}

TEST(HttpResponseHeader, FieldsCachedHeaderAndCopy) {
    HttpResponseHeader h;
    LogNull log;
    // The rest of the test reads from this header, so a failed load stops here instead of causing
    // a string of follow-on failures.
    ASSERT_TRUE(h.loadResponseHeader(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=\"ISO-8859-1\"\r\n"
        "Connection: Keep-Alive\r\nSet-Cookie: a=1; Path=/\r\nSet-Cookie2: b=2\r\n\r\n",
        log));
    StringBuffer v;
    EXPECT_TRUE(h.getFieldValue("CONNECTION", v));
    EXPECT_EQ(s(v), "Keep-Alive");
    // Names match whole, ignoring case: "CONNECTION" finds the field, but the prefix "Connect"
    // must not.
    EXPECT_FALSE(h.getFieldValue("Connect", v));
    // The quotes around the charset are taken off and its letter case is kept. The StringBuffer
    // still holds "Keep-Alive" from the lookup above, so the getter has to replace the content,
    // not append to it.
    h.getCharset(v);
    EXPECT_EQ(s(v), "ISO-8859-1");
    // hasFieldWithValue compares the whole value without regard to case, so "keep" does not match
    // "Keep-Alive". fieldContains looks for a part of the value, so "TEXT/" is found in
    // "text/html; ...".
    EXPECT_TRUE(h.hasFieldWithValue("connection", "keep-alive"));
    EXPECT_FALSE(h.hasFieldWithValue("connection", "keep"));
    EXPECT_TRUE(h.fieldContains("content-type", "TEXT/"));
    StringBuffer text;
    ASSERT_TRUE(h.getHeaderText(text, 0, log));
    EXPECT_NE(s(text).find("Connection: Keep-Alive"), std::string::npos);
    ExtPtrArray cookies;
    // Set before getCookies fills the array, so that the array owns the cookies and frees them at
    // the end of the test.
    cookies.m_deleteItems = true;
    h.getCookies(cookies, "example.com", nullptr, log);
    // Set-Cookie and Set-Cookie2 each yield a cookie.
    EXPECT_EQ(cookies.getSize(), 2);

    HttpResponseHeader copy;
    // The copy must carry the parsed results (code and status line) as well as the fields.
    ASSERT_TRUE(copy.copyFrom(h));
    EXPECT_EQ(copy.getStatusCode(), 200);
    EXPECT_EQ(s(copy.m_statusLine), "HTTP/1.1 200 OK");
    EXPECT_TRUE(copy.hasFieldWithValue("Set-Cookie2", "b=2"));

    HttpResponseHeader cached;
    // Cached text has no status line, so the load supplies code 200 itself. The status text
    // becomes "200 OK", where a parsed line would give just "OK", and m_statusLine stays empty.
    // The text also needs no closing blank line.
    ASSERT_TRUE(cached.loadCachedHeader("Content-Type: text/plain\r\nContent-Length: 9\r\n", log));
    EXPECT_EQ(cached.getStatusCode(), 200);
    EXPECT_EQ(s(cached.m_statusText), "200 OK");
    EXPECT_EQ(cached.m_statusLine.getSize(), 0u);
    EXPECT_EQ(cached.getContentLength(), 9);
    EXPECT_TRUE(cached.hasFieldWithValue("Content-Type", "text/plain"));
    EXPECT_FALSE(cached.loadCachedHeader(nullptr, log));

    // After clear() the code is back to 0, the same value a new header has, and the fields are
    // gone as well.
    h.clear();
    EXPECT_EQ(h.getStatusCode(), 0);
    EXPECT_FALSE(h.hasField("Connection"));
}

TEST(HttpResponseHeader, ValuesThatLookLikeEncodedWordsStayAsReceived) {
    // A cookie or an ETag must come back byte for byte; a malformed word
    // must not cut the value short.
    HttpResponseHeader h;
    LogNull log;
    // The two filename pieces stay apart here, although a MimeField set directly in HTTP mode
    // joins such pieces into one filename. A change that sends received headers through that
    // joining would break the Content-Disposition row.
    ASSERT_TRUE(
        h.loadResponseHeader("HTTP/1.1 200 OK\r\nSet-Cookie: sid==?utf-8?B?aGk=?=; Path=/\r\n"
                             "ETag: \"=?utf-8?Q?caf=C3=A9?=\"\r\nX-A: a =?x?Q?b c\r\n"
                             "Content-Disposition: attachment; filename*0=\"=?utf-8?Q?a?=\"; "
                             "filename*1=\"=?utf-8?Q?b?=\"\r\nX-Raw: caf\xC3\xA9\r\n\r\n",
                             log));
    struct Row {
        const char* name;
        const char* value;
    };
    const Row rows[] = {
        {"Set-Cookie", "sid==?utf-8?B?aGk=?=; Path=/"},
        {"ETag", "\"=?utf-8?Q?caf=C3=A9?=\""},
        {"X-A", "a =?x?Q?b c"},
        {"Content-Disposition",
         "attachment; filename*0=\"=?utf-8?Q?a?=\"; filename*1=\"=?utf-8?Q?b?=\""},
        {"X-Raw", "caf\xC3\xA9"},
    };
    for (const Row& row : rows) {
        StringBuffer v;
        EXPECT_TRUE(h.getFieldValue(row.name, v));
        // The row's name is printed because the loop sets no trace, and a bare value would not
        // show which field failed.
        EXPECT_EQ(s(v), row.value) << row.name;
    }
    ExtPtrArray cookies;
    cookies.m_deleteItems = true;
    h.getCookies(cookies, "example.com", nullptr, log);
    // The "=" and "?" characters inside the value must not split the cookie or make it unreadable.
    ASSERT_EQ(cookies.getSize(), 1);
}

TEST(HttpResponseHeader, ProxyAuthenticateChoices) {
    struct Row {
        const char* fields;
        bool ok;
        const char* method;
    };
    // In the rows with two fields the answer is the second one, and "ntlm" comes back as "NTLM". A
    // lone field comes back whole, parameters included, as in "Basic realm=x". WWW-Authenticate
    // belongs to the origin server and not to the proxy, so it gives false and an empty method.
    const Row rows[] = {
        {"Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM\r\n", true, "NTLM"},
        {"Proxy-Authenticate: Kerberos\r\nProxy-Authenticate: ntlm\r\n", true, "NTLM"},
        {"Proxy-Authenticate: Negotiate\r\n", true, "Negotiate"},
        {"Proxy-Authenticate: Basic realm=x\r\n", true, "Basic realm=x"},
        {"Proxy-Authenticate: Digest realm=x\r\nProxy-Authenticate: Basic\r\n", true, "Basic"},
        {"Proxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic\r\n", true, "Basic"},
        {"WWW-Authenticate: Basic\r\n", false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fields);
        HttpResponseHeader h;
        LogNull log;
        const std::string text = std::string("HTTP/1.1 407 Proxy\r\n") + row.fields + "\r\n";
        ASSERT_TRUE(h.loadResponseHeader(text.c_str(), log));
        StringBuffer m;
        EXPECT_EQ(h.getProxyAuthMethod(m), row.ok);
        EXPECT_EQ(s(m), row.method);
    }
}

TEST(HttpResult, NewLocationAnswersRfc3986Examples) {
    // RFC 3986 section 5.4.1, and the scheme-relative and absolute forms.
    const char* base = "http://a/b/c/d;p?q";
    struct Row {
        const char* base;
        const char* location;
        const char* expect;
    };
    const Row rows[] = {
        {base, "//g", "http://g"},
        {base, "/g", "http://a/g"},
        {base, "g", "http://a/b/c/g"},
        {base, "./g", "http://a/b/c/g"},
        {base, "g/", "http://a/b/c/g/"},
        {base, "../g", "http://a/b/g"},
        {"https://host/dir/a", "//cdn/x", "https://cdn/x"},
        {"HTTPS://host/dir/a", "//cdn/x", "https://cdn/x"},
        {"https://host", "/x", "https://host/x"},
        {"https://host/dir/a", "b", "https://host/dir/b"},
        {"https://host/dir/a", "http://other/y", "http://other/y"},
        {"host-without-scheme", "/x", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.location);
        // Starts with old content so that a result that is appended, or left untouched when
        // resolving fails, shows up.
        StringBuffer out("old");
        LogNull log;
        newLocation(row.base, row.location, out, log);
        EXPECT_EQ(s(out), row.expect);
    }
}

TEST(HttpResult, RedirectUrlFromTheLocationField) {
    struct Row {
        const char* location;
        bool ok;
        const char* url;
        const char* error;
    };
    const Row rows[] = {
        {"Location: /new path/a b\r\n", true, "https://h/new%20path/a%20b", ""},
        {"Location:   //cdn/x  \r\n", true, "https://cdn/x", ""},
        {"Location: /errors/pagenotfound.html\r\n", false, "",
         "error: Redirect is a page-not-found error."},
        {"Location:   \r\n", false, "", "error: Location response header is empty."},
        {"X-Other: 1\r\n", false, "", "error: No Location response header field for redirect."},
        {"Location: HTTP://Other/x\r\n", true, "HTTP://Other/x", ""},
        {"Location: a:b/../c\r\n", false, "",
         "error: Redirect to a scheme other than http or https refused."},
        {"Location: ./a:b\r\n", true, "https://h/dir/a:b", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.location);
        HttpResult r;
        // A recording log is needed because the reason for a refusal is visible just in the log
        // text.
        zvtest::RecordingLog log;
        const std::string text = std::string("HTTP/1.1 302 Found\r\n") + row.location + "\r\n";
        ASSERT_TRUE(r.m_responseHeader.loadResponseHeader(text.c_str(), log));
        StringBuffer loc;
        StringBuffer url;
        EXPECT_EQ(r.getRedirectUrl("https://h/dir/page", loc, url, log), row.ok) << log.text();
        // Compared for refused rows too: a refused redirect must leave no URL behind that a caller
        // could follow.
        EXPECT_EQ(s(url), row.url);
        if (!row.ok) {
            EXPECT_NE(log.text().find(row.error), std::string::npos) << log.text();
        }
    }
}

TEST(HttpResult, ClearCopyAndConnectionClose) {
    HttpResult r;
    LogNull log;
    ASSERT_TRUE(r.m_responseHeader.loadResponseHeader(
        "HTTP/1.1 200 OK\r\nConnection:  CLOSE \r\n\r\n", log));
    // " CLOSE " with blanks around it and in capitals still counts as close.
    EXPECT_TRUE(r.isConnectionClose());
    // The text given to setUrl is what m_requestHeader holds further down, where copyUrl and clear
    // are checked against it.
    ASSERT_TRUE(r.setUrl("GET / HTTP/1.1\r\n\r\n"));
    r.m_redirected = true;
    r.m_fromCache = true;
    r.m_redirectFailed = true;
    (void)r.m_lastRedirectUrl.append("https://x/");

    HttpResult copy;
    ASSERT_TRUE(copy.copyFrom(r));
    EXPECT_TRUE(copy.m_redirected && copy.m_fromCache && copy.m_redirectFailed);
    EXPECT_EQ(s(copy.m_lastRedirectUrl), "https://x/");
    EXPECT_TRUE(copy.isConnectionClose());

    HttpResult urlOnly;
    // copyUrl takes over the request text and leaves the response alone, so the status code is
    // still 0.
    ASSERT_TRUE(urlOnly.copyUrl(r));
    EXPECT_EQ(s(urlOnly.m_requestHeader), "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(urlOnly.m_responseHeader.getStatusCode(), 0);

    // There are two levels of reset. clearResponse drops the response header, m_fromCache and
    // m_redirectFailed but keeps m_redirected, so a redirect already followed is not forgotten.
    // clear also resets m_redirected and the last redirect URL. The request text survives both.
    r.clearResponse();
    EXPECT_EQ(r.m_responseHeader.getStatusCode(), 0);
    EXPECT_FALSE(r.m_fromCache || r.m_redirectFailed);
    EXPECT_TRUE(r.m_redirected);
    r.clear();
    EXPECT_FALSE(r.m_redirected);
    EXPECT_EQ(r.m_lastRedirectUrl.getSize(), 0u);
    EXPECT_EQ(s(r.m_requestHeader), "GET / HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(r.isConnectionClose());
}

}  // namespace
}  // namespace zavora
