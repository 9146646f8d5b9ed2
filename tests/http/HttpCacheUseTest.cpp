// The response-cache rules of quick GETs: the expiry of a response (with the
// wall clock of the rules replaced), which responses are stored, and a
// damaged entry, in a cache rooted in a temporary folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/ByteOrder.h"
#include "core/buffer/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "core/time/UnixTime.h"
#include "core/time/ZavoraSysTime.h"
#include "http/cache/ClsCache.h"
#include "http/conn/HttpConnection.h"
#include "http/request/HttpControl.h"
#include "http/conn/HttpResult.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

using namespace zavora;

namespace {

// 2026-06-01 12:00:00 UTC.
constexpr int64_t kNow = 1780315200;
// Never advances, so every expiry computed in a test is an exact offset from kNow.
int64_t fixedClock() { return kNow; }

// Goes through UnixTime and ZavoraSysTime to the date text of a header field. The expiry rows
// depend on that text parsing back to the same second.
std::string rfc822(int64_t seconds) {
    UnixTime t;
    t.m_seconds = seconds;
    ZavoraSysTime s;
    (void)t.toSysTime(s);
    StringBuffer out;
    s.getRfc822DateString(out);
    return out.getString();
}

// The control block, with its cache, and the response object live for a whole test, so table rows
// share them and each row must set again whatever it depends on.
class HttpCacheUse : public ::testing::Test {
protected:
    void SetUp() override {
        HttpConnection::setCacheClockForTest(fixedClock);
        XString r;
        r.setFromUtf8(m_root.path().c_str());
        ASSERT_TRUE(m_ctrl.cache->AddRoot(r));
    }
    // The clock hook is static, not part of the fixture: left set, it would carry the fixed time
    // into later tests of the same process.
    void TearDown() override { HttpConnection::setCacheClockForTest(nullptr); }

    // The response of the status line and fields.
    void respond(const std::string& statusAndFields) {
        // The object still holds the previous row's header, which must not mix with the new one.
        m_result.m_responseHeader.clear();
        // Each field in the argument brings its own CRLF, so the one added here forms the blank
        // line that ends the header.
        ASSERT_TRUE(m_result.m_responseHeader.loadResponseHeader(
            ("HTTP/1.1 " + statusAndFields + "\r\n").c_str(), m_log));
    }
    int64_t expiry() {
        ZavoraSysTime t;
        HttpConnection::computeCacheExpiration(m_ctrl, m_result, t, m_log);
        return t.toUnixTime64();
    }
    // Stores the current response, then reports whether a lookup finds it. The URL must be new to
    // the cache, or an entry from an earlier call would count as stored. An expired entry is found
    // too, so true says nothing about freshness.
    bool storedAndFound(const char* url) {
        DataBuffer body;
        (void)body.append("a body long enough to be an entry", 33);
        HttpConnection::updateCache(m_ctrl, m_result, body, url, m_log);
        StringBuffer head;
        DataBuffer got;
        bool expired = false;
        StringBuffer etag;
        ZavoraSysTime when;
        return HttpConnection::checkHttpCache(url, m_ctrl, head, got, expired, etag, when, m_log);
    }

    zvtest::TempDir m_root;
    HttpControl m_ctrl;
    HttpResult m_result;
    zvtest::RecordingLog m_log;
};

TEST_F(HttpCacheUse, ExpiryRules) {
    struct Case {
        const char* name;
        std::string fields;
        int32_t defaultFreshMinutes;
        bool ignoreOldExpires;
        // Negative when the response had already expired before the request.
        int64_t expected;  // seconds from now
    };
    const int64_t day = 86400;
    // The default of 10080 minutes is 7 days, or 604800 s. The Last-Modified row expects 10 days,
    // which tells its rule apart from that default. In the last row 5 minutes would be 300 s, but
    // the floor of 10 minutes raises it to 600.
    const std::vector<Case> table = {
        {"Expires", "Expires: " + rfc822(kNow + 3600) + "\r\n", 10080, false, 3600},
        {"Expires before max-age",
         "Expires: " + rfc822(kNow + 7200) + "\r\nCache-Control: max-age=60\r\n", 10080, false,
         7200},
        {"max-age", "Cache-Control: public, max-age=600\r\n", 10080, false, 600},
        {"s-maxage is not max-age", "Cache-Control: s-maxage=50\r\n", 10080, false, 10080 * 60},
        {"Expires 0 is no date", "Expires: 0\r\nCache-Control: max-age=90\r\n", 10080, false, 90},
        {"Last-Modified 40 days back", "Last-Modified: " + rfc822(kNow - 40 * day) + "\r\n", 10080,
         false, 10 * day},
        {"old Expires ignored", "Expires: " + rfc822(kNow - 400 * day) + "\r\n", 10080, true,
         10080 * 60},
        {"old Expires used", "Expires: " + rfc822(kNow - 400 * day) + "\r\n", 10080, false,
         -400 * day},
        {"default", "", 10080, false, 10080 * 60},
        {"at least 10 minutes", "", 5, false, 600},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        m_ctrl.cacheControl.defaultFreshMinutes = c.defaultFreshMinutes;
        m_ctrl.cacheControl.ignoreOldExpires = c.ignoreOldExpires;
        respond("200 OK\r\n" + c.fields);
        EXPECT_EQ(expiry() - kNow, c.expected);
    }
}

TEST_F(HttpCacheUse, StoringRules) {
    struct Case {
        const char* statusAndFields;
        bool ignoreNoCache;
        bool stored;
        // Null for a stored response, whose log text is then not checked.
        const char* why;
    };
    // The directives are found anywhere in the list, in any letter case and with spaces around the
    // equals sign. Here s-maxage=0 prevents storing, although the expiry rules do not take
    // s-maxage for max-age.
    const std::vector<Case> table = {
        {"200 OK\r\n", false, true, nullptr},
        {"200 OK\r\nCache-Control: no-store\r\n", false, false,
         "Not updating cache because of cache-control directive"},
        {"200 OK\r\nCache-Control: max-age=600, no-store\r\n", false, false,
         "Not updating cache because of cache-control directive"},
        {"200 OK\r\nCache-Control: public,No-Cache\r\n", false, false,
         "Not updating cache because of cache-control directive"},
        {"200 OK\r\nCache-Control: private\r\n", false, false,
         "Not updating cache because of cache-control directive"},
        {"200 OK\r\nCache-Control: public, s-maxage=0\r\n", false, false,
         "Not updating cache because of cache-control directive"},
        {"200 OK\r\nCache-Control: max-age = 0\r\n", false, false,
         "Not updating cache because of cache-control directive"},
        {"200 OK\r\nCache-Control: max-age=600\r\n", false, true, nullptr},
        {"200 OK\r\nPragma: no-cache\r\n", false, false,
         "Not updating cache because of no-cache pragma"},
        {"200 OK\r\nExpires: 0\r\n", false, false,
         "Not updating cache because of Expires=0 header"},
        {"200 OK\r\nCache-Control: no-store\r\n", true, true, nullptr},
        {"204 No Content\r\n", false, false, "Not updating cache because status code != 200"},
    };
    int n = 0;
    for (const Case& c : table) {
        SCOPED_TRACE(c.statusAndFields);
        m_ctrl.cacheControl.ignoreNoCache = c.ignoreNoCache;
        respond(c.statusAndFields);
        // Several rows expect the same reason, so a message left from the row before could satisfy
        // the check below.
        m_log.reset();
        // A separate URL for each row: the first row stores its response, and a later row that
        // expects no entry would otherwise find that one.
        const std::string url = "http://example.com/" + std::to_string(n++);
        EXPECT_EQ(storedAndFound(url.c_str()), c.stored) << m_log.text();
        if (c.why != nullptr) {
            EXPECT_NE(m_log.text().find(std::string("info: ") + c.why), std::string::npos)
                << m_log.text();
        }
    }
}

TEST_F(HttpCacheUse, EntryExpiresByTheRulesClock) {
    respond("200 OK\r\nCache-Control: max-age=600\r\nETag: \"e1\"\r\n");
    ASSERT_TRUE(storedAndFound("http://example.com/e"));
    StringBuffer head;
    DataBuffer body;
    // Starts as true so that the check below proves the lookup cleared it.
    bool expired = true;
    StringBuffer etag;
    ZavoraSysTime when;
    ASSERT_TRUE(HttpConnection::checkHttpCache("http://example.com/e", m_ctrl, head, body, expired,
                                               etag, when, m_log));
    EXPECT_FALSE(expired);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.getData()), body.getSize()),
              "a body long enough to be an entry");
    EXPECT_NE(std::string(head.getString()).find("ETag: \"e1\""), std::string::npos);
    // One second past the 600 s of max-age.
    HttpConnection::setCacheClockForTest([]() -> int64_t { return kNow + 601; });
    // An expired entry still counts as found: the call returns true and hands back the ETag and
    // expiry time along with the flag.
    ASSERT_TRUE(HttpConnection::checkHttpCache("http://example.com/e", m_ctrl, head, body, expired,
                                               etag, when, m_log));
    EXPECT_TRUE(expired);
    EXPECT_EQ(std::string(etag.getString()), "\"e1\"");
    // Counted from the time of storing, not from the moved clock of this lookup.
    EXPECT_EQ(when.toUnixTime64(), kNow + 600);
}

// Writes the entry straight into the cache, bypassing updateCache, to give it a leading offset of
// 5000 when the data is only 4 + 26 = 30 bytes long. The lookup must report no entry and log the
// offset it read.
TEST_F(HttpCacheUse, BadOffsetIsNoEntry) {
    DataBuffer data;
    (void)data.appendUint32Le(5000);
    (void)data.append("Content-Type: text/plain\r\n", 26);
    XString url;
    url.setFromUtf8("http://example.com/bad");
    XString etag;
    ZavoraSysTime never;
    ASSERT_TRUE(m_ctrl.cache->saveToCache(url, never, etag, data, m_log));
    StringBuffer head;
    DataBuffer body;
    bool expired = false;
    StringBuffer tag;
    ZavoraSysTime when;
    m_log.reset();
    EXPECT_FALSE(HttpConnection::checkHttpCache("http://example.com/bad", m_ctrl, head, body,
                                                expired, tag, when, m_log));
    EXPECT_NE(m_log.text().find("error: Bad offset in cache file"), std::string::npos);
    EXPECT_NE(m_log.text().find("data: cacheEntryOffset = 5000"), std::string::npos);
}

}  // namespace
