// Concurrent savers of one cookie file: every cookie saved survives, and the
// document stays well formed; past the bound of the document, the cookies
// set last are the ones kept. A folder whose lock another program holds
// costs each saver one bounded wait, all at once, and loses no cookie.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/containers/ExtPtrArray.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "http/CookieTestUtil.h"
#include "http/cookies/CookieFolder.h"
#include "http/cookies/CookieMgr.h"
#include "http/cookies/zvCookie.h"
#include "http/cookies/zvCookieJar.h"
#include "support/Peer.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace zavora {
namespace {

using zvtest::cookieNames;
using zvtest::lockHeldElsewhere;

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
    EXPECT_EQ(zvtest::cookieElements(doc), 150u);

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

// The lock of the process that saves into a folder used to be one of 32,
// chosen by a hash (FNV-1a) of the folder's text: a folder of the same one
// as another shared its waits.
uint32_t formerProcessLockOf(const std::string& dir) {
    uint32_t h = 2166136261u;
    for (unsigned char c : dir) {
        h = (h ^ c) * 16777619u;
    }
    return h % 32;
}

// Eight threads, each with an HTTP object of its own, save a response's
// cookie into one folder at once, beside a thread that saves into another
// folder. With the folder's lock held by another program (flock(1), for as
// long as it runs), each of the eight waits once, the bound at most, all at
// the same time (before, they queued behind a lock of the process: 3, 6 ...
// 24 s), and loses nothing: the cookies wait for the process, every
// object's next request sends them all, its next response does not wait
// again, and once the lock is free the next save writes them all. The other
// folder's save is not delayed (before, one that shared the process's lock
// with the held folder waited as long as they did). Beside the same with no
// lock held.
TEST(CookieMgrThreads, ALockHeldElsewhereCostsOneWaitAndLosesNothing) {
    constexpr int kThreads = 8;
    constexpr int64_t kWait = CookieFolder::kLockWaitMs;
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "lock held by flock(1)" : "no lock held");
        zvtest::TempDir tmp;
        const std::string folder = tmp.file("jar");
        std::string freeFolder;
        for (int k = 0;
             freeFolder.empty() || (formerProcessLockOf(freeFolder) != formerProcessLockOf(folder));
             ++k) {
            freeFolder = tmp.file("free" + std::to_string(k));
        }
        std::filesystem::create_directories(folder);
        std::filesystem::create_directories(freeFolder);
        const std::string lockFile = folder + "/" + CookieFolder::kLockFileName;
        zvtest::PeerProcess holder;
        if (held) {
            ASSERT_TRUE(holder.start({"flock", "-x", "-o", lockFile, "sleep", "60"}));
            ASSERT_TRUE(zvtest::waitUntil([&] { return lockHeldElsewhere(lockFile); }));
        }
        std::vector<std::unique_ptr<zvtest::CookieObject>> objects;
        for (int i = 0; i < kThreads; ++i) {
            objects.push_back(std::make_unique<zvtest::CookieObject>(folder, "www.example.com"));
        }
        zvtest::CookieObject other(freeFolder, "www.example.com");
        // The saves that came to the wait for the folder's lock.
        static std::atomic<int> s_waiting{0};
        s_waiting = 0;
        const zvtest::LockHook hook([](CookieFolder::LockStep step) {
            if (step == CookieFolder::LockStep::Waiting) {
                ++s_waiting;
            }
        });
        std::vector<int64_t> ended(kThreads, 0);
        int64_t otherTook = 0;
        const int64_t start = zvtest::steadyMs();
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                EXPECT_TRUE(
                    objects[i]->respond("Set-Cookie: t" + std::to_string(i) + "=1; Path=/\r\n"));
                ended[i] = zvtest::steadyMs() - start;
            });
        }
        threads.emplace_back([&] {
            // Once each of the others waits for the lock (or, with no lock
            // held, took it).
            EXPECT_TRUE(zvtest::waitUntil([] { return s_waiting.load() >= kThreads; }));
            const int64_t t0 = zvtest::steadyMs();
            EXPECT_TRUE(other.respond("Set-Cookie: f=1; Path=/\r\n"));
            otherTook = zvtest::steadyMs() - t0;
        });
        for (std::thread& t : threads) {
            t.join();
        }
        EXPECT_LT(otherTook, kWait - 1000);
        EXPECT_EQ(other.cookieLine(), "f=1");
        auto namesOf = [](const std::string& line) {
            const std::vector<std::string> n = cookieNames(line);
            return std::set<std::string>(n.begin(), n.end());
        };
        std::set<std::string> waiting;
        for (int i = 0; i < kThreads; ++i) {
            waiting.insert("t" + std::to_string(i));
        }
        for (int i = 0; i < kThreads; ++i) {
            SCOPED_TRACE("object " + std::to_string(i));
            zvtest::CookieObject& o = *objects[i];
            // One wait, the bound, and all of them at once: the margin is
            // for a loaded machine, far below a second wait.
            EXPECT_LT(ended[i], kWait + 2500);
            if (held) {
                EXPECT_GE(ended[i], kWait - 100);
                // The cookies wait for the process: every object sends them
                // all, and the next response does not wait.
                EXPECT_EQ(namesOf(o.cookieLine()), waiting);
                const int64_t t0 = zvtest::steadyMs();
                EXPECT_TRUE(o.respond("Set-Cookie: u" + std::to_string(i) + "=1; Path=/\r\n"));
                EXPECT_LT(zvtest::steadyMs() - t0, kWait - 1000);
                EXPECT_TRUE(o.logged("the cookies wait in the process")) << o.log.text();
                waiting.insert("u" + std::to_string(i));
                EXPECT_EQ(namesOf(o.cookieLine()), waiting);
            } else {
                EXPECT_FALSE(o.logged("the cookies wait in the process")) << o.log.text();
            }
        }
        if (held) {
            EXPECT_FALSE(std::filesystem::exists(folder + "/example_com.xml"));
            holder.stop();
            // The first of these saves writes what waited, for every
            // object; the objects then end without writing anything.
            for (int i = 0; i < kThreads / 2; ++i) {
                EXPECT_TRUE(
                    objects[i]->respond("Set-Cookie: v" + std::to_string(i) + "=1; Path=/\r\n"));
            }
        }
        objects.clear();
        // What the folder holds, read by no object of the eight.
        LogNull log;
        const std::vector<std::string> names =
            cookieNames(zvtest::sendFrom(folder, nullptr, "www.example.com", "/", false, log));
        std::set<std::string> want;
        for (int i = 0; i < kThreads; ++i) {
            want.insert("t" + std::to_string(i));
            if (held) {
                want.insert("u" + std::to_string(i));
            }
            if (held && i < kThreads / 2) {
                want.insert("v" + std::to_string(i));
            }
        }
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), want);
        EXPECT_EQ(names.size(), want.size());
    }
}

// A deletion that waited for the folder (its lock held by another program)
// of a cookie that a document of an older version still holds: the object
// sends the cookie no more, and once its next save writes the deletion the
// cookie is gone for every reader, as when the deletion was saved at once.
// (The older document's cookies move to today's documents before the
// deletion is applied; else the older copy comes back to every reader.)
TEST(CookieMgrThreads, AWaitingDeletionOfACookieOfAnOlderDocumentStaysDeleted) {
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "lock held by flock(1)" : "no lock held");
        zvtest::TempDir tmp;
        const std::string folder = tmp.file("jar");
        std::filesystem::create_directories(folder);
        // An older version kept the cookies of every site under github.io
        // in one document.
        (void)tmp.write("jar/github_io.xml",
                        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<cookies>\n"
                        "<cookie key=\"a.github.io,/,sid\" v=\"0\" hostOnly=\"yes\">"
                        "<sid>old</sid></cookie>\n"
                        "<cookie key=\"b.github.io,/,sid\" v=\"0\" hostOnly=\"yes\">"
                        "<sid>theirs</sid></cookie>\n</cookies>\n");
        zvtest::CookieObject o(folder, "a.github.io");
        EXPECT_EQ(o.cookieLine(), "sid=old");
        zvtest::PeerProcess holder;
        if (held) {
            const std::string lockFile = folder + "/" + CookieFolder::kLockFileName;
            ASSERT_TRUE(holder.start({"flock", "-x", "-o", lockFile, "sleep", "60"}));
            ASSERT_TRUE(zvtest::waitUntil([&] { return lockHeldElsewhere(lockFile); }));
        }
        EXPECT_TRUE(
            o.respond("Set-Cookie: sid=x; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT\r\n"));
        EXPECT_EQ(o.logged("the cookies wait in the process"), held) << o.log.text();
        EXPECT_EQ(o.cookieLine(), "");
        holder.stop();
        // The object's next save, for another site.
        o.conn.host.setString("www.example.com");
        EXPECT_TRUE(o.respond("Set-Cookie: x=1; Path=/\r\n"));
        zvtest::CookieObject fresh(folder, "a.github.io");
        EXPECT_EQ(fresh.cookieLine(), "");
        zvtest::CookieObject sibling(folder, "b.github.io");
        EXPECT_EQ(sibling.cookieLine(), "sid=theirs");
    }
}

}  // namespace
}  // namespace zavora
