// The HTTP object's construction, method frame, login hint, background slot
// and guard, settings base and response object.

#include "http/object/ClsHttp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/base/CritSecExitor.h"
#include "core/log/LogNull.h"
#include "core/log/zvLogger.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/object/ClsHttpResponse.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "http/conn/HttpConnPool.h"
#include "http/conn/HttpConnection.h"
#include "http/conn/HttpResult.h"
#include "http/url/UrlObject.h"
#include "net/conn/Socket2.h"

using namespace zavora;

namespace {

// A reference held for the length of a test.
struct HttpRef {
    // createNew may give null, so the destructor checks h before it gives the reference back.
    HttpRef() : h(ClsHttp::createNew()) {}
    ~HttpRef() {
        if (h != nullptr) {
            // The object is released through its reference count and not deleted, because a
            // background task holds a reference of its own while its thread runs.
            h->decRefCountChecked();
        }
    }
    // Hands out h unchecked; ConstructionDefaults is where it is asserted not to be null.
    ClsHttp* operator->() { return h; }
    ClsHttp* h;
};

// The text is copied into a std::string, so the result stays valid after the local XString is
// gone.
std::string lastError(ClsBase* obj) {
    XString x;
    obj->getErrorLogText(x);
    return x.getUtf8();
}

std::string logText(_zvLogger& log) {
    StringBuffer sb;
    log.getLogText(sb);
    return sb.getString();
}

// Polls cond on the calling thread every 5 ms until it holds or ms milliseconds have passed. The
// steady clock keeps a change of the system time from stretching or cutting the wait.
bool waitFor(const std::function<bool()>& cond, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the deadline: a condition that came true during the final sleep still
    // counts, and with ms at 0 it is still tested once.
    return cond();
}

}  // namespace

TEST(ClsHttp, ConstructionDefaults) {
    HttpRef http;
    ASSERT_NE(http.h, nullptr);
    HttpControl& hc = http->m_httpControl;
    EXPECT_EQ(hc.defaultHeader.getNumFields(), 4);
    EXPECT_FALSE(hc.cacheControl.cacheFetch);
    EXPECT_FALSE(hc.cacheControl.cacheUpdate);
    EXPECT_STREQ(hc.redirectVerb.getString(), "GET");
    EXPECT_TRUE(http->proxyConnectForTlsOnly);
    EXPECT_FALSE(http->RequireSslCertVerify);
    // A new object reports finished although no task has run; a failed thread start, tested
    // further down, leaves both flags false instead.
    EXPECT_TRUE(http->bgIsFinished());
    EXPECT_FALSE(http->bgIsRunning());
    EXPECT_FALSE(http->m_useBgThread);

    http->setBoolOption1(true);
    http->setBoolOption2(true);
    EXPECT_TRUE(hc.cacheControl.cacheFetch);
    EXPECT_TRUE(hc.cacheControl.cacheUpdate);
    http->setRequireSslCertVerify(true);
    EXPECT_TRUE(http->RequireSslCertVerify);
}

TEST(ClsHttp, MethodFrameLogsHeaderAndOutcome) {
    HttpRef http;
    // The test counts on nothing listening on loopback port 1, so the call fails without leaving
    // the machine.
    XString url("http://127.0.0.1:1/x"), path("/nonexistent/x");
    // A line logged before the call must be gone afterwards: the method starts its log afresh, so
    // the error text tells of the last call only.
    http->getLog().logInfo("left over from an earlier call");
    EXPECT_FALSE(http->Download(url, path, nullptr));
    std::string text = lastError(http.h);
    EXPECT_EQ(text.find("left over"), std::string::npos) << text;
    // pos moves up to each match, so the names must appear in this order, not just somewhere in
    // the text.
    size_t pos = 0;
    for (const char* name : {"Download", "DllDate", "ZavoraVersion", "Architecture", "Language",
                             "VerboseLogging"}) {
        size_t at = text.find(name, pos);
        ASSERT_NE(at, std::string::npos) << name << " in\n" << text;
        pos = at;
    }
    // Searching on from the last header name shows that the outcome is logged after the header.
    EXPECT_NE(text.find("Failed.", pos), std::string::npos) << text;
}

TEST(ClsHttp, LoginDomainHint) {
    // A null domainLine means that no hint is expected. Only the first backslash splits the login:
    // A\b\c gives domain A and login b\c.
    struct Case {
        const char* login;
        const char* domainLine;
        const char* userLine;
    } cases[] = {
        {"CORP\\bob", "Set http.LoginDomain = \"CORP\"", "Set http.Login = \"bob\""},
        {"A\\b\\c", "Set http.LoginDomain = \"A\"", "Set http.Login = \"b\\c\""},
        {"bob", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        // A new object for each case, so no login carries over from the case before.
        HttpRef http;
        http->m_httpControl.login.setFromUtf8(c.login);
        _zvLogger log;
        http->PossibleLoginDomainError(log);
        std::string text = logText(log);
        if (c.domainLine == nullptr) {
            // A login without a backslash, the empty one included, must leave no trace of the
            // hint, not even its name.
            EXPECT_EQ(text.find("PossibleLoginDomainError"), std::string::npos) << c.login;
            continue;
        }
        EXPECT_NE(text.find("Warning: Your Login seems to contain a domain part."),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(c.login), std::string::npos) << text;
        EXPECT_NE(text.find(c.domainLine), std::string::npos) << text;
        EXPECT_NE(text.find(c.userLine), std::string::npos) << text;
    }
}

TEST(ClsHttp, UserAgentAndDefaultHeaders) {
    HttpRef http;
    MimeHeader& h = http->m_httpControl.defaultHeader;
    XString ua("tester/1.0");
    http->setUserAgent(ua);
    StringBuffer v;
    ASSERT_TRUE(h.getFieldValueByName("User-Agent", v));
    EXPECT_STREQ(v.getString(), "tester/1.0");
    // An empty value removes the field instead of sending it empty.
    XString empty;
    http->setUserAgent(empty);
    EXPECT_FALSE(h.hasField("User-Agent"));

    XString ct("text/plain");
    http->setDefaultRequestHeader("Content-Type", ct);
    EXPECT_TRUE(http->m_httpControl.defaultContentTypeSet);
    // The field set as Content-Type is removed as content-type, so names match without regard to
    // case, and defaultContentTypeSet has to follow the field both ways.
    http->setDefaultRequestHeader("content-type", empty);
    EXPECT_FALSE(h.hasField("Content-Type"));
    EXPECT_FALSE(http->m_httpControl.defaultContentTypeSet);
}

TEST(ClsHttp, LastResponseTextSizeRule) {
    // 65536 bytes is the largest text kept by default; one byte more is kept only with
    // keepLargeResponseText on.
    struct Case {
        uint32_t size;
        bool keepLarge;
        bool kept;
    } cases[] = {{65536, false, true}, {65537, false, false}, {65537, true, true}, {0, false, true}};
    for (const Case& c : cases) {
        HttpRef http;
        http->keepLargeResponseText = c.keepLarge;
        // Seeded so that a refused text is seen to empty the field: 65537 bytes without keepLarge
        // must leave size 0, not the 3 bytes of an earlier response.
        http->lastResponseText.setFromUtf8("old");
        std::string body(c.size, 'a');
        XString text(body.c_str());
        http->keepResponseText(text);
        EXPECT_EQ(http->lastResponseText.getSizeUtf8(), c.kept ? c.size : 0u) << c.size;
    }
}

TEST(ClsHttp, S3SaveRestoreOnEveryPath) {
    HttpRef http;
    HttpControl& hc = http->m_httpControl;
    XString host("orig.example"), ct("application/xml");
    http->setDefaultRequestHeader("Host", host);
    http->setDefaultRequestHeader("Content-Type", ct);
    // Set to true so that both the clearing by save and the later restore can be seen.
    hc.addHostHeader = true;
    // An early return inside the scope restores as well as the normal end.
    for (bool early : {true, false}) {
        // The lambda gives the saver a scope of its own: its destructor has run by the time call()
        // returns, whichever return was taken, and the checks below see the restored header.
        auto call = [&]() -> bool {
            _s3SaveRestore saver;
            saver.save(&hc, "bucket.s3.example");
            StringBuffer v;
            EXPECT_TRUE(hc.defaultHeader.getFieldValueByName("Host", v));
            EXPECT_STREQ(v.getString(), "bucket.s3.example");
            EXPECT_FALSE(hc.defaultHeader.hasField("Content-Type"));
            EXPECT_FALSE(hc.addHostHeader);
            if (early) {
                return false;
            }
            return true;
        };
        call();
        StringBuffer v;
        ASSERT_TRUE(hc.defaultHeader.getFieldValueByName("Host", v));
        EXPECT_STREQ(v.getString(), "orig.example");
        v.clear();
        ASSERT_TRUE(hc.defaultHeader.getFieldValueByName("Content-Type", v));
        EXPECT_STREQ(v.getString(), "application/xml");
        EXPECT_TRUE(hc.addHostHeader);
    }
    // Absent before: absent after.
    XString empty;
    http->setDefaultRequestHeader("Host", empty);
    {
        // With no Host field to put back, the destructor has to remove the one save added; leaving
        // it would send the bucket's host with later requests.
        _s3SaveRestore saver;
        saver.save(&hc, "b.example");
    }
    EXPECT_FALSE(hc.defaultHeader.hasField("Host"));
}

TEST(ClsHttp, CloseAllConnectionsEmptyPoolAndRefusal) {
    HttpRef http;
    // Having nothing to close counts as success.
    EXPECT_TRUE(http->CloseAllConnections(nullptr));
    // The flags are set by hand, running first and finished second, so the refusal is tested
    // without a real thread and its timing.
    http->setBgRunningFinished(true, false);
    EXPECT_FALSE(http->CloseAllConnections(nullptr));
    EXPECT_NE(lastError(http.h).find("Cannot close connections while a background task is running."),
              std::string::npos);
    // A method with a background form is refused too, with its header.
    XString url("http://127.0.0.1:1/"), path("x");
    EXPECT_FALSE(http->Download(url, path, nullptr));
    std::string text = lastError(http.h);
    EXPECT_NE(text.find("DllDate"), std::string::npos) << text;
    EXPECT_NE(
        text.find("Cannot do this while background HTTP task on this object instance is running."),
        std::string::npos)
        << text;
    // Back to the pair a new object has, before HttpRef releases it.
    http->setBgRunningFinished(false, true);
}

TEST(ClsHttpBgSlot, ArgumentsReadBack) {
    HttpRef http;
    ClsHttp& h = *http.h;
    XString s("text"), out;
    DataBuffer bytes, outBytes;
    ASSERT_TRUE(bytes.append("\x01\x02\x03", 3));
    ClsHttpResponse* obj = ClsHttpResponse::createNew();
    ASSERT_NE(obj, nullptr);
    h.pushArgString(s);
    h.pushArgBytes(bytes);
    h.pushArgInt(42);
    h.pushArgBool(true);
    h.pushArgBool(false);
    obj->incRefCount();  // the argument list takes over this one
    h.pushArgObject(obj);

    EXPECT_TRUE(h.getArgString(0, out));
    EXPECT_STREQ(out.getUtf8(), "text");
    // Slot 1 holds bytes; a getter of another type refuses it instead of converting.
    EXPECT_FALSE(h.getArgString(1, out));
    EXPECT_TRUE(h.getArgBytes(1, outBytes));
    EXPECT_EQ(outBytes.getSize(), 3u);
    EXPECT_EQ(h.getArgInt(2), 42);
    // Slot 3 holds a bool, for which the int getter gives -1, while an index past the end gives 0
    // below.
    EXPECT_EQ(h.getArgInt(3), -1);
    EXPECT_TRUE(h.getArgBool(3));
    EXPECT_FALSE(h.getArgBool(4));
    EXPECT_FALSE(h.getArgBool(99));
    EXPECT_EQ(h.getArgInt(99), 0);
    EXPECT_EQ(h.getArg(-1), nullptr);

    // Each getArgObject call adds a reference that the caller must give back. The count runs 1
    // from createNew, 2 with the list's, then 3 and 4 here; the two releases bring it to 2, and
    // clearArgs drops the list's, leaving 1.
    RefCountedObject* a = h.getArgObject(5);
    RefCountedObject* b = h.getArgObject(5);
    EXPECT_EQ(a, obj);
    EXPECT_EQ(b, obj);
    EXPECT_EQ(obj->getRefCount(), 4);  // creator, list, a, b
    obj->decRefCount();
    obj->decRefCount();
    // Slot 0 is a string, so there is no object to return and no reference to release.
    EXPECT_EQ(h.getArgObject(0), nullptr);
    h.clearArgs();
    EXPECT_EQ(obj->getRefCount(), 1);
    obj->decRefCount();
}

TEST(ClsHttpBgSlot, CheckNotRunningMessage) {
    HttpRef http;
    _zvLogger log;
    EXPECT_TRUE(http->checkNotRunning(log));
    // The refusal goes to the log passed in, here with a context already open.
    log.enterContext("Some", false);
    http->setBgRunningFinished(true, false);
    EXPECT_FALSE(http->checkNotRunning(log));
    EXPECT_NE(logText(log).find(
                  "Cannot do this while background HTTP task on this object instance is running."),
              std::string::npos);
    http->setBgRunningFinished(false, true);
}

TEST(ClsHttpBgSlot, FailedThreadStartLeavesNeitherFlag) {
    HttpRef http;
    http->setBackgroundMode(true);
    // The switch is static and so acts on the whole process. The download is checked with EXPECT
    // rather than ASSERT so that the line turning it off again is reached even when that check
    // fails.
    ClsHttp::failThreadStartsForTest(true);
    XString url("http://127.0.0.1:1/"), path("x");
    EXPECT_FALSE(http->Download(url, path, nullptr));
    ClsHttp::failThreadStartsForTest(false);
    EXPECT_FALSE(http->bgIsRunning());
    // Not finished either: there is no result to collect, unlike on a new object, which reports
    // finished.
    EXPECT_FALSE(http->bgIsFinished());
    EXPECT_NE(lastError(http.h).find("Failed to start thread"), std::string::npos);
    // The reference meant for the thread must not stay behind when the thread never starts.
    EXPECT_EQ(http->getRefCount(), 1);
    // Later calls are not refused.
    http->setBackgroundMode(false);
    EXPECT_TRUE(http->CloseAllConnections(nullptr));
}

TEST(ClsHttpBgSlot, BackgroundDownloadReturnsAtOnceAndFinishes) {
    HttpRef http;
    http->setBackgroundMode(true);
    XString url("  http://127.0.0.1:1/file \r\n"), path("unused");
    XString before("unused");
    // True says only that the task was started; the download itself fails later, as bgSucceeded
    // shows.
    EXPECT_TRUE(http->Download(url, path, nullptr));
    // The caller's own string is trimmed in place before the call returns.
    EXPECT_STREQ(url.getUtf8(), "http://127.0.0.1:1/file");
    EXPECT_TRUE(path.equalsX(before));
    // The result and the background log are read only once finished is set. The thread's reference
    // may go a little later than that, hence the second wait at the end.
    ASSERT_TRUE(waitFor([&] { return http->bgIsFinished(); }, 10000));
    EXPECT_FALSE(http->bgIsRunning());
    EXPECT_FALSE(http->bgSucceeded());
    XString bgLog;
    http->bgLogText(bgLog);
    EXPECT_NE(std::string(bgLog.getUtf8()).find("Failed."), std::string::npos);
    // The thread gave its reference back.
    ASSERT_TRUE(waitFor([&] { return http->getRefCount() == 1; }, 5000));
}

TEST(ClsHttpResponse, HeaderBodyAndDomain) {
    ClsHttpResponse* r = ClsHttpResponse::createNew();
    ASSERT_NE(r, nullptr);
    LogNull log;
    ASSERT_TRUE(r->getHttpResult().m_responseHeader.loadResponseHeader(
        "HTTP/1.1 200 OK\nContent-Type: text/plain; charset=iso-8859-1\nX-A: b\n\n", log));
    EXPECT_EQ(r->getStatusCode(), 200);
    XString header;
    r->Header(header);
    // The status line and the closing blank line are left out, and the bare LF line ends of the
    // input come out as CRLF.
    std::string h = header.getUtf8();
    EXPECT_EQ(h, "Content-Type: text/plain; charset=iso-8859-1\r\nX-A: b\r\n");

    // The byte E9 is e-acute in the header's iso-8859-1; BodyStr converts it to the UTF-8 pair C3
    // A9, so 4 bytes become 5.
    ASSERT_TRUE(r->getBodyDb().append("caf\xE9", 4));
    XString body;
    r->BodyStr(body);
    EXPECT_STREQ(body.getUtf8(), "caf\xC3\xA9");

    // The lookup ignores case and replaces what value held; a missing field returns false and
    // empties value, so no earlier result is mistaken for it.
    XString name("x-a"), value("stale");
    EXPECT_TRUE(r->getHeaderField(name, value));
    EXPECT_STREQ(value.getUtf8(), "b");
    XString absent("X-None");
    EXPECT_FALSE(r->getHeaderField(absent, value));
    EXPECT_TRUE(value.isEmpty());

    StringBuffer domain;
    // Only the host is kept, in lower case, without scheme, port, path or query.
    r->setDomainFromUrl("https://WWW.Example.COM:8443/a?b", log);
    r->getDomain(domain);
    EXPECT_STREQ(domain.getString(), "www.example.com");
    // An empty URL leaves the domain as it was.
    r->setDomainFromUrl("", log);
    r->getDomain(domain);
    EXPECT_STREQ(domain.getString(), "www.example.com");
    r->decRefCount();
}

TEST(ClsHttpResponse, BodyWithoutCharsetIsUtf8) {
    ClsHttpResponse* r = ClsHttpResponse::createNew();
    ASSERT_NE(r, nullptr);
    LogNull log;
    ASSERT_TRUE(r->getHttpResult().m_responseHeader.loadResponseHeader(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n", log));
    // Without a charset the two bytes pass through unchanged; read as Latin-1 they would become
    // two characters of two bytes each.
    ASSERT_TRUE(r->getBodyDb().append("\xC3\xA9", 2));
    XString body;
    r->BodyStr(body);
    EXPECT_STREQ(body.getUtf8(), "\xC3\xA9");
    r->decRefCount();
}

// The HTTP object's lock, its connection pool's lock and a connection's
// lock are ranked in the order a request takes them; a pool or object lock
// taken under a connection's, or the object's taken under its pool's, ends
// the process in a build that checks the order.
TEST(ClsHttp, LockOrderOfObjectPoolAndConnection) {
    if (!ZavoraCritSec::lockOrderChecked()) {
        GTEST_SKIP() << "the lock order is checked only in builds without NDEBUG";
    }
    // In this style each death test runs the test binary again in a new process, instead of going
    // on in a forked copy of this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HttpRef http;
    Socket2* conn = Socket2::createNew();
    ASSERT_NE(conn, nullptr);
    // Given back at the end of the test, so the connection outlives every lock taken on it.
    conn->incRefCount();
    {
        // The permitted order: object, pool, connection. The guards let go in reverse order at the
        // end of the block.
        CritSecExitor object(http.h);
        CritSecExitor pool(http->m_connPool);
        CritSecExitor connection(conn);
        EXPECT_EQ(ZavoraCritSec::highestHeldRank(), LockRank::Connection);
        // The object's lock again, already held: recursion is not an inversion.
        http->setRequireSslCertVerify(true);
    }
    // All ranks must be released here, or the cases below would not start from a thread that holds
    // nothing.
    EXPECT_EQ(ZavoraCritSec::highestHeldRank(), LockRank::None);
    // Only the child process dies; the parent takes none of these locks and goes on to the next
    // inversion.
    EXPECT_DEATH(
        {
            CritSecExitor connection(conn);
            (void)http->m_connPool->getNumConnections();
        },
        "lock order violation");
    // The same setter passed above under a connection's lock, because there the object's lock was
    // already held; here it is newly taken and out of order.
    EXPECT_DEATH(
        {
            CritSecExitor connection(conn);
            http->setRequireSslCertVerify(true);
        },
        "lock order violation");
    EXPECT_DEATH(
        {
            CritSecExitor pool(http->m_connPool);
            http->setRequireSslCertVerify(true);
        },
        "lock order violation");
    conn->decRefCount();
}

// A request's transfer starts after the pool's lock is given up: a driver
// run with it held ends the process in a build that checks the order; run
// without it, the same call just fails to connect.
TEST(ClsHttp, TransferUnderThePoolLockIsCaught) {
    if (!ZavoraCritSec::lockOrderChecked()) {
        GTEST_SKIP() << "the lock order is checked only in builds without NDEBUG";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    HttpRef http;
    auto quickReq = [&](bool poolLocked) {
        LogNull log;
        CritSecExitor object(http.h);
        UrlObject u;
        // The lookup comes before the pool's lock is taken below, so that lock is held only around
        // the transfer.
        HttpConnection* conn = http->getHttpConnectionByUrl("http://127.0.0.1:1/", u, log);
        // True fails both expectations below: the first wants false and the second a death, so a
        // missing connection can't pass for either.
        if (conn == nullptr) {
            return true;
        }
        // A null argument locks nothing, so both runs share the same code and differ only in this
        // lock.
        CritSecExitor pool(poolLocked ? http->m_connPool : nullptr);
        DataBuffer body;
        HttpResult result;
        SocketParams sp(nullptr);
        return HttpConnection::a_quickReq(conn, *http->m_connPool, u, "GET", http->m_httpControl,
                                          *http.h, body, result, sp, log);
    };
    // Run first without the lock to show that the call returns normally, which ties the death
    // below to the pool's lock.
    EXPECT_FALSE(quickReq(false));
    EXPECT_DEATH((void)quickReq(true), "lock order violation");
}
