// Concurrent savers of one cookie file: every cookie saved survives, and the
// document stays well formed.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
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
                EXPECT_TRUE(mgr.saveCookie(dir.c_str(), nullptr, "www.example.com", *c, log,
                                           nullptr));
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

}  // namespace
}  // namespace zavora
