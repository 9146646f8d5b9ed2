// Concurrent savers of one cookie file: every cookie saved survives, and the
// document stays well formed; past the bound of the document, the cookies
// set last are the ones kept.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/containers/ExtPtrArray.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "http/CookieTestUtil.h"
#include "http/cookies/CookieMgr.h"
#include "http/cookies/zvCookie.h"
#include "http/cookies/zvCookieJar.h"
#include "support/TempDir.h"

namespace zavora {
namespace {

TEST(CookieMgrThreads, ConcurrentSaversLoseNoCookie) {
    zvtest::TempDir tmp;
    const std::string dir = tmp.path();
    constexpr int kThreads = 4;
    constexpr int kPerThread = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &dir]() {
            LogNull log;
            for (int i = 0; i < kPerThread; ++i) {
                _zvCookie* c = _zvCookie::createNew();
                c->setDomain("example.com");
                c->path.setString("/");
                std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
                c->setNameValue(name.c_str(), "v");
                CookieMgr mgr;
                EXPECT_TRUE(
                    mgr.saveCookie(dir.c_str(), nullptr, "www.example.com", *c, log, nullptr));
                delete c;
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    LogNull log;
    CookieMgr mgr;
    _zvCookieJar* jar = mgr.loadCookieJar(dir.c_str(), nullptr, "example.com", "/", log);
    ASSERT_NE(jar, nullptr);
    EXPECT_EQ(jar->cookies.getSize(), kThreads * kPerThread);
    delete jar;
}

// Concurrent responses of one site, 240 cookies in all: the document ends
// with the bound of 150, the cookies set last. As each thread sets its
// cookies in order, it keeps a run of its latest ones (or none), whatever
// the schedule.
TEST(CookieMgrThreads, ConcurrentResponsesKeepTheLatestWithinTheBound) {
    zvtest::TempDir tmp;
    const std::string dir = tmp.path();
    constexpr int kThreads = 4;
    constexpr int kResponses = 6;
    constexpr int kPerResponse = 10;
    constexpr int kPerThread = kResponses * kPerResponse;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &dir]() {
            LogNull log;
            for (int r = 0; r < kResponses; ++r) {
                ExtPtrArray response;
                response.m_deleteItems = true;
                for (int j = 0; j < kPerResponse; ++j) {
                    _zvCookie* c = _zvCookie::createNew();
                    c->setDomain("example.com");
                    c->path.setString("/");
                    char name[16];
                    std::snprintf(name, sizeof(name), "t%d_%03d", t, r * kPerResponse + j);
                    c->setNameValue(name, "v");
                    ASSERT_TRUE(response.appendObject(c));
                }
                CookieMgr mgr;
                EXPECT_TRUE(mgr.saveCookies(dir.c_str(), nullptr, "www.example.com", response,
                                            false, log, nullptr));
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    const std::string doc = zvtest::TempDir::read(tmp.file("example_com.xml"));
    size_t elements = 0;
    for (size_t at = doc.find("<cookie "); at != std::string::npos;
         at = doc.find("<cookie ", at + 1)) {
        ++elements;
    }
    EXPECT_EQ(elements, 150u);

    LogNull log;
    CookieMgr mgr;
    _zvCookieJar* jar = mgr.loadCookieJar(dir.c_str(), nullptr, "example.com", "/", log);
    ASSERT_NE(jar, nullptr);
    ASSERT_EQ(jar->cookies.getSize(), 150);
    std::vector<std::vector<int>> kept(kThreads);
    for (int i = 0; i < jar->cookies.getSize(); ++i) {
        const auto* c = static_cast<const _zvCookie*>(jar->cookies.elementAt(i));
        int t = 0;
        int n = 0;
        ASSERT_EQ(std::sscanf(c->name.getString(), "t%d_%d", &t, &n), 2);
        kept[static_cast<size_t>(t)].push_back(n);
    }
    delete jar;
    for (int t = 0; t < kThreads; ++t) {
        std::vector<int>& mine = kept[static_cast<size_t>(t)];
        if (mine.empty()) {
            continue;
        }
        std::sort(mine.begin(), mine.end());
        EXPECT_EQ(mine.back(), kPerThread - 1) << "thread " << t;
        EXPECT_EQ(mine.back() - mine.front() + 1, static_cast<int>(mine.size())) << "thread " << t;
    }
}

// Threads that save responses into one folder beside a thread that sends
// the site's cookies over and over (loading its document and noting the
// cookies used, without the folder's lock): every reading is a whole
// document, never fewer cookies than the one before, and no cookie is lost.
TEST(CookieMgrThreads, SendersReadWholeDocumentsWhileSaversWrite) {
    zvtest::TempDir tmp;
    const std::string dir = tmp.path();
    constexpr int kSavers = 3;
    constexpr int kPerSaver = 20;
    std::atomic<int> running{kSavers};
    std::vector<std::thread> threads;
    for (int t = 0; t < kSavers; ++t) {
        threads.emplace_back([t, &dir, &running]() {
            LogNull log;
            for (int i = 0; i < kPerSaver; ++i) {
                EXPECT_TRUE(zvtest::saveResponse(dir, nullptr, "www.example.com",
                                                 "Set-Cookie: t" + std::to_string(t) + "_" +
                                                     std::to_string(i) + "=v; Path=/\r\n",
                                                 false, log));
            }
            --running;
        });
    }
    size_t last = 0;
    LogNull log;
    while (running.load() != 0) {
        const std::string sent = zvtest::sendFrom(dir, nullptr, "www.example.com", "/", false, log);
        const size_t n = sent == "<no jar>" ? 0 : zvtest::cookieNames(sent).size();
        EXPECT_GE(n, last);
        last = n;
    }
    for (std::thread& th : threads) {
        th.join();
    }
    EXPECT_EQ(
        zvtest::cookieNames(zvtest::sendFrom(dir, nullptr, "www.example.com", "/", false, log))
            .size(),
        static_cast<size_t>(kSavers * kPerSaver));
}

}  // namespace
}  // namespace zavora
