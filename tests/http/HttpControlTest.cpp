// The HTTP settings holder: its logged options and default header, the
// password kept enciphered, the secrets wiped before their memory is
// released, and the order of OAuth parameters.

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/containers/ExtPtrArray.h"
#include "core/containers/StringPair.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/cache/ClsCache.h"
#include "http/request/HttpControl.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:71.0) Gecko/20100101 Firefox/71.0";
constexpr const char* kAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";

TEST(HttpControl, FreshHolderLogsItsOptions) {
    HttpControl c;
    zvtest::RecordingLog log;
    c.logHttpOptions(log);
    EXPECT_EQ(log.text(),
              "enter: HttpOptions\n"
              "data: AddHostHeader = 1\n"
              "data: AllowCookieResponseCaching = 0\n"
              "data: AllowGzip = 1\n"
              "data: CookieDir = \n"
              "data: FollowRedirects = 1\n"
              "data: Login = \n"
              "data: LoginDomain = \n"
              "data: AuthMethod = \n"
              "data: MaxResponseSize = 0\n"
              "data: MaxUrlLen = 2000\n"
              "data: ReadTimeoutMs = 60000\n"
              "data: RequiredContentType = \n"
              "data: ResumePoint = 0\n"
              "data: SaveCookies = 1\n"
              "data: SendCookies = 1\n"
              "data: UnavailableRetryCount = 0\n"
              "data: UnavailableRetryWaitMs = 2000\n"
              "leave");

    c.addHostHeader = false;
    c.cookieDir.setString("memory");
    c.login.setFromUtf8("j\xC3\xBCrgen");
    c.maxResponseSize = 5000000000LL;
    c.resumePoint = -1;
    c.readTimeoutMs = -7;
    log.reset();
    c.logHttpOptions(log);
    ASSERT_EQ(log.lines.size(), 19u);
    EXPECT_EQ(log.lines[1], "data: AddHostHeader = 0");
    EXPECT_EQ(log.lines[4], "data: CookieDir = memory");
    EXPECT_EQ(log.lines[6], "data: Login = j\xC3\xBCrgen");
    EXPECT_EQ(log.lines[9], "data: MaxResponseSize = 5000000000");
    EXPECT_EQ(log.lines[11], "data: ReadTimeoutMs = -7");
    EXPECT_EQ(log.lines[13], "data: ResumePoint = -1");
}

TEST(HttpControl, DefaultHeaderAndQuickRequestLines) {
    HttpControl c;
    EXPECT_TRUE(c.defaultHeader.m_control.m_httpMode);
    ASSERT_EQ(c.defaultHeader.getNumFields(), 4);
    const char* expected[4][2] = {{"Accept", kAccept},
                                  {"Connection", "keep-alive"},
                                  {"User-Agent", kUserAgent},
                                  {"Accept-Language", "en-US,en;q=0.5"}};
    for (int i = 0; i < 4; ++i) {
        StringBuffer name, value;
        ASSERT_TRUE(c.defaultHeader.getFieldName(i, name));
        ASSERT_TRUE(c.defaultHeader.getFieldValue(i, value));
        EXPECT_STREQ(name.getString(), expected[i][0]);
        EXPECT_STREQ(value.getString(), expected[i][1]);
    }

    LogNull log;
    const std::string fixed = std::string("User-Agent: ") + kUserAgent + "\r\nAccept: " + kAccept +
                              "\r\nAccept-Language: en-US,en;q=0.5\r\n";
    StringBuffer out;
    ASSERT_TRUE(c.defaultHeader.getMimeHeaderHttp1(out, 65001, c, nullptr, log));
    EXPECT_EQ(std::string(out.getString()),
              fixed + "Accept-Encoding: gzip\r\nConnection: keep-alive\r\n");

    // The holder's switches decide the Accept-Encoding line and whether the
    // default Content-Type is written.
    ASSERT_TRUE(c.defaultHeader.replaceField("Content-Type", "application/json", log));
    c.allowGzip = false;
    out.clear();
    ASSERT_TRUE(c.defaultHeader.getMimeHeaderHttp1(out, 65001, c, "Cookie: a=1\r\n", log));
    EXPECT_EQ(std::string(out.getString()),
              fixed + "Accept-Encoding: \r\nCookie: a=1\r\nConnection: keep-alive\r\n");
    c.defaultContentTypeSet = true;
    out.clear();
    ASSERT_TRUE(c.defaultHeader.getMimeHeaderHttp1(out, 65001, c, nullptr, log));
    EXPECT_EQ(std::string(out.getString()), fixed +
                                                "Accept-Encoding: \r\nConnection: keep-alive\r\n"
                                                "Content-Type: application/json\r\n");
}

TEST(HttpControl, CacheAndCacheSettings) {
    HttpControl c;
    ASSERT_NE(c.cache, nullptr);
    EXPECT_TRUE(c.cache->lockFiles);
    EXPECT_EQ(c.cache->roots.getSize(), 0);
    EXPECT_EQ(c.cache->levels, 0);
    EXPECT_TRUE(c.cacheControl.cacheUpdate);
    EXPECT_TRUE(c.cacheControl.cacheFetch);
    EXPECT_FALSE(c.cacheControl.ignoreOldExpires);
    EXPECT_FALSE(c.cacheControl.ignoreNoCache);
    EXPECT_EQ(c.cacheControl.defaultFreshMinutes, 10080);
    EXPECT_EQ(c.cacheControl.freshnessRule, 1);
    EXPECT_EQ(c.cacheControl.lastModifiedPercent, 25);
    // Another holder of a reference keeps the cache alive after the holder.
    ClsCache* shared = nullptr;
    {
        HttpControl other;
        shared = other.cache;
        shared->incRefCount();
    }
    EXPECT_TRUE(shared->checkObjectValidity());
    shared->decRefCountChecked();
}

TEST(HttpControl, PasswordRoundTrip) {
    HttpControl c;
    LogNull log;
    StringBuffer out;
    ASSERT_TRUE(c.getPassword(out, log));
    EXPECT_EQ(out.getSize(), 0u);
    EXPECT_EQ(c.passwordKey.getSize(), 0u);

    const std::vector<std::string> passwords = {"secret", "p\xC3\xA4ssw\xC3\xB6rd \xE2\x82\xAC",
                                                std::string(300, 'x'), "a"};
    for (const std::string& p : passwords) {
        XString x(p.c_str());
        ASSERT_TRUE(c.setPassword(x, log));
        EXPECT_EQ(c.passwordKey.getSize(), 32u);
        EXPECT_TRUE(c.passwordKey.m_secure);
        out.clear();
        ASSERT_TRUE(c.getPassword(out, log));
        EXPECT_EQ(std::string(out.getString(), out.getSize()), p);
        EXPECT_TRUE(out.isSecure());
    }
    StringBuffer sb("from a buffer");
    ASSERT_TRUE(c.setPasswordSb(sb, log));
    out.clear();
    ASSERT_TRUE(c.getPassword(out, log));
    EXPECT_STREQ(out.getString(), "from a buffer");
    // The output receives the password after what it held.
    StringBuffer prefixed("x:");
    ASSERT_TRUE(c.getPassword(prefixed, log));
    EXPECT_STREQ(prefixed.getString(), "x:from a buffer");
}

// ---- Secrets wiped before release ----

std::vector<std::string>* g_secrets = nullptr;
int g_blocksWithSecrets = 0;
int g_blocksSeen = 0;

// Looks for the inside of each secret (a cleared buffer may have written a
// terminator over its first byte).
void scanBlock(const void* block, size_t size) {
    ++g_blocksSeen;
    for (const std::string& s : *g_secrets) {
        if (memmem(block, size, s.data() + 2, s.size() - 4) != nullptr) {
            ++g_blocksWithSecrets;
        }
    }
}

void stringBufferFreed(const char* block, uint32_t size) { scanBlock(block, size); }
void dataBufferFreed(const uint8_t* block, uint32_t capacity) { scanBlock(block, capacity); }

class SecretScan {
public:
    explicit SecretScan(std::vector<std::string>& secrets) {
        g_secrets = &secrets;
        g_blocksWithSecrets = 0;
        g_blocksSeen = 0;
        StringBuffer::setTestHooks(nullptr, stringBufferFreed);
        DataBuffer::setTestHooks(nullptr, dataBufferFreed);
    }
    ~SecretScan() {
        StringBuffer::setTestHooks(nullptr, nullptr);
        DataBuffer::setTestHooks(nullptr, nullptr);
        g_secrets = nullptr;
    }
};

std::string pattern(char tag, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += static_cast<char>('A' + (i * 7 + tag) % 26);
    }
    s[0] = tag;
    return s;
}

// Fills every secret of the holder; returns the texts to look for.
std::vector<std::string> fillSecrets(HttpControl& c, size_t n) {
    std::vector<std::string> secrets = {pattern('c', n), pattern('t', n), pattern('n', n),
                                        pattern('s', n), pattern('r', n), pattern('p', n)};
    c.oauth1.consumerSecret.append(secrets[0].c_str());
    c.oauth1.tokenSecret.append(secrets[1].c_str());
    c.oauth1.nonce.append(secrets[2].c_str());
    c.oauth1.signature.append(secrets[3].c_str());
    EXPECT_TRUE(
        c.oauth1.rsaPrivateKey.append(secrets[4].data(), static_cast<uint32_t>(secrets[4].size())));
    XString password(secrets[5].c_str());
    LogNull log;
    EXPECT_TRUE(c.setPassword(password, log));
    password.secureClear();
    secrets.emplace_back(reinterpret_cast<const char*>(c.passwordKey.getData()),
                         c.passwordKey.getSize());
    return secrets;
}

TEST(HttpControl, SecretsWipedBeforeTheirMemoryIsReleased) {
    // Secrets on the heap: every block freed by the holder's destruction is
    // looked at just before it goes back.
    {
        HttpControl* c = new HttpControl();
        std::vector<std::string> secrets = fillSecrets(*c, 300);
        {
            SecretScan scan(secrets);
            delete c;
        }
        EXPECT_GT(g_blocksSeen, 5);
        EXPECT_EQ(g_blocksWithSecrets, 0);
    }
    // Short secrets live inside the objects: the holder's own memory is
    // looked at after its destructor ran.
    {
        alignas(HttpControl) unsigned char storage[sizeof(HttpControl)];
        HttpControl* c = new (storage) HttpControl();
        std::vector<std::string> secrets = fillSecrets(*c, 24);
        {
            SecretScan scan(secrets);
            c->~HttpControl();
            scanBlock(storage, sizeof(storage));
        }
        EXPECT_EQ(g_blocksWithSecrets, 0);
    }
    // The seam sees a secret left in memory that is released unwiped.
    {
        std::vector<std::string> secrets = {pattern('x', 300)};
        StringBuffer* plain = new StringBuffer(secrets[0].c_str());
        {
            SecretScan scan(secrets);
            delete plain;
        }
        EXPECT_EQ(g_blocksWithSecrets, 1);
    }
}

TEST(OAuth1Params, OrdersParametersByNameThenValue) {
    ExtPtrArray pairs;
    const char* input[][2] = {
        {"oauth_version", "1.0"}, {"b", "2"}, {"a", "z"}, {"a", ""}, {"a", "10"}, {"B", "1"},
        {"oauth_", "x"},          {"a", "9"}};
    for (const auto& p : input) {
        ASSERT_TRUE(pairs.appendObject(StringPair::createNew(p[0], p[1])));
    }
    OAuth1Params sorter;
    pairs.sortWith(0, &sorter);
    std::string order;
    for (int i = 0; i < pairs.getSize(); ++i) {
        auto* p = static_cast<StringPair*>(pairs.elementAt(i));
        order += std::string(p->getKey()) + "=" + p->getValue() + ";";
    }
    EXPECT_EQ(order, "B=1;a=;a=10;a=9;a=z;b=2;oauth_=x;oauth_version=1.0;");
    pairs.removeAllObjects();
}

}  // namespace
}  // namespace zavora
