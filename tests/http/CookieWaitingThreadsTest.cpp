// Cookies that wait for a cookie folder whose lock another program holds
// (flock(1)): they are the process's view of the folder, so every HTTP
// object of the process sends them and the next save of any object writes
// them; of two objects the later set wins whatever order they end in; each
// gives way to a deletion or another value that another process wrote since
// it began to wait; and what still waits as the program ends is written
// then. Each beside the same steps with no lock held.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/log/LogNull.h"
#include "http/CookieTestUtil.h"
#include "http/api/LibraryGlobals.h"
#include "http/cookies/CookieFolder.h"
#include "support/ForkChild.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "task/pool/zvThreadPoolLogFile.h"

namespace zavora {
namespace {

namespace fs = std::filesystem;

using zvtest::CookieObject;

constexpr const char* kHost = "www.example.com";
constexpr const char* kWaiting = "the cookies wait in the process";

// What a request for "/" of a new process sends from the folder.
std::string sentByAnotherProcess(const std::string& folder) {
    return zvtest::runInChild(
               [folder] {
                   LogNull quiet;
                   return zvtest::sendFrom(folder, nullptr, kHost, "/", false, quiet);
               },
               20000)
        .output;
}

// Another process that saves a response's cookies into the folder once the
// file `go` exists. Started before this process keeps anything for the
// folder, it knows nothing of what this one keeps, as any other program.
std::unique_ptr<zvtest::ChildProcess> laterSave(const std::string& folder, const std::string& go,
                                                const std::string& fields) {
    return std::make_unique<zvtest::ChildProcess>(
        [folder, go, fields] {
            if (!zvtest::waitUntil([&] { return fs::exists(go); }, std::chrono::seconds(30))) {
                return std::string("no start");
            }
            LogNull quiet;
            return std::string(zvtest::saveResponse(folder, nullptr, kHost, fields, false, quiet)
                                   ? "saved"
                                   : "failed");
        },
        40000);
}

// Runs `body(i)` for i in [0, n) on a thread each, and waits for them all.
// The saves of a table's rows wait for their folders' locks at the same
// time, so that a table costs one wait, not one per row.
template <class Body>
void onThreads(size_t n, Body body) {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i) {
        threads.emplace_back([&body, i] { body(i); });
    }
    for (std::thread& t : threads) {
        t.join();
    }
}

// The store holds sid=1; object A's response sets sid=2 (with the lock held
// elsewhere it waits); the lock frees; another process then deletes sid (a
// logout) or sets sid=3. A's next save, or A's end and then a save of another
// object of the process, leaves what the other process did: before, the
// waiting sid=2 was written over it (the deletion undone, 3 turned back into
// 2), and every new object sent sid=2.
TEST(CookieWaitingThreads, ALaterDeletionOrValueOfAnotherProcessStands) {
    struct Row {
        const char* what;
        const char* fields;
        const char* after;  // what the folder sends in the end, besides the later save's x
        bool objectEnds;    // A ends and another object saves, rather than A saving again
    };
    const char* kDelete = "Set-Cookie: sid=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT\r\n";
    const char* kSet3 = "Set-Cookie: sid=3; Path=/\r\n";
    const Row rows[] = {
        {"deleted", kDelete, "", false},
        {"deleted", kDelete, "", true},
        {"set to 3", kSet3, "sid=3; ", false},
        {"set to 3", kSet3, "sid=3; ", true},
    };
    constexpr size_t kRows = sizeof(rows) / sizeof(rows[0]);
    for (const bool held : {false, true}) {
        struct Case {
            zvtest::TempDir tmp;
            std::string folder;
            std::unique_ptr<zvtest::ChildProcess> other;
            zvtest::FolderLockHolder holder;
            std::unique_ptr<CookieObject> a;
            bool responded = false;
        };
        std::vector<std::unique_ptr<Case>> cases;
        for (const Row& r : rows) {
            auto c = std::make_unique<Case>();
            c->folder = c->tmp.file("jar");
            fs::create_directories(c->folder);
            ASSERT_TRUE(CookieObject(c->folder, kHost).respond("Set-Cookie: sid=1; Path=/\r\n"));
            c->other = laterSave(c->folder, c->tmp.file("go"), r.fields);
            ASSERT_TRUE(!held || c->holder.start(c->folder));
            c->a = std::make_unique<CookieObject>(c->folder, kHost);
            cases.push_back(std::move(c));
        }
        onThreads(kRows, [&](size_t i) {
            cases[i]->responded = cases[i]->a->respond("Set-Cookie: sid=2; Path=/\r\n");
        });
        for (size_t i = 0; i < kRows; ++i) {
            const Row& r = rows[i];
            Case& c = *cases[i];
            SCOPED_TRACE(std::string(held ? "lock held by flock(1)" : "no lock held") + ", sid " +
                         r.what + " by another process, then " +
                         (r.objectEnds ? "A ends and another object saves" : "A saves again"));
            ASSERT_TRUE(c.responded);
            EXPECT_EQ(c.a->logged(kWaiting), held) << c.a->log.text();
            EXPECT_EQ(c.a->cookieLine(), "sid=2");
            EXPECT_EQ(CookieObject(c.folder, kHost).cookieLine(), "sid=2");
            c.holder.stop();

            c.tmp.write("go", "");
            ASSERT_EQ(c.other->collect().output, "saved");
            const std::string before = r.after[0] == '\0' ? "" : "sid=3";
            const std::string after = std::string(r.after) + "x=1";
            std::unique_ptr<CookieObject> b;
            if (r.objectEnds) {
                c.a.reset();
                b = std::make_unique<CookieObject>(c.folder, kHost);
            }
            CookieObject& saver = r.objectEnds ? *b : *c.a;
            EXPECT_EQ(saver.cookieLine(), before);
            // The folder free, what waits is written by the first use that
            // finds it so: A's load, or A's end (which logs nothing).
            if (!r.objectEnds) {
                EXPECT_EQ(saver.logged("numGaveWay = 1"), held) << saver.log.text();
            }
            ASSERT_TRUE(saver.respond("Set-Cookie: x=1; Path=/\r\n"));
            EXPECT_FALSE(saver.logged("numGaveWay")) << saver.log.text();
            EXPECT_EQ(saver.cookieLine(), after);
            EXPECT_EQ(CookieObject(c.folder, kHost).cookieLine(), after);
            EXPECT_EQ(sentByAnotherProcess(c.folder), after);
        }
    }
}

// While the lock is held elsewhere, object A's response sets s=A and then
// object B's s=B: every object of the process sends s=B (a new one too, and
// one that names the folder with a '/' at its end), and s=B is what the
// folder holds once the next save wrote it, whichever of A and B ended
// first. Before, the cookies waited in each object, each sent its own, and
// the one that ended last won.
TEST(CookieWaitingThreads, OfTwoObjectsTheLaterSetWinsWhateverTheOrderTheyEndIn) {
    for (const bool held : {false, true}) {
        struct Case {
            bool aEndsFirst;
            zvtest::TempDir tmp;
            std::string folder;
            zvtest::FolderLockHolder holder;
            std::unique_ptr<CookieObject> a;
            std::unique_ptr<CookieObject> b;
            bool responded = false;
        };
        std::vector<std::unique_ptr<Case>> cases;
        for (const bool aEndsFirst : {true, false}) {
            auto c = std::make_unique<Case>();
            c->aEndsFirst = aEndsFirst;
            c->folder = c->tmp.file("jar");
            fs::create_directories(c->folder);
            ASSERT_TRUE(!held || c->holder.start(c->folder));
            c->a = std::make_unique<CookieObject>(c->folder, kHost);
            c->b = std::make_unique<CookieObject>(c->folder, kHost);
            cases.push_back(std::move(c));
        }
        onThreads(cases.size(), [&](size_t i) {
            Case& c = *cases[i];
            c.responded = c.a->respond("Set-Cookie: s=A; Path=/\r\n") &&
                          c.b->respond("Set-Cookie: s=B; Path=/\r\n");
        });
        for (auto& cp : cases) {
            Case& c = *cp;
            SCOPED_TRACE(std::string(held ? "lock held by flock(1)" : "no lock held") +
                         (c.aEndsFirst ? ", A ends first" : ", B ends first"));
            ASSERT_TRUE(c.responded);
            EXPECT_EQ(c.b->logged(kWaiting), held) << c.b->log.text();
            EXPECT_EQ(c.a->cookieLine(), "s=B");
            EXPECT_EQ(c.b->cookieLine(), "s=B");
            EXPECT_EQ(CookieObject(c.folder + "/", kHost).cookieLine(), "s=B");
            c.holder.stop();
            if (c.aEndsFirst) {
                c.a.reset();
                c.b.reset();
            } else {
                c.b.reset();
                c.a.reset();
            }
            CookieObject other(c.folder, kHost);
            EXPECT_EQ(other.cookieLine(), "s=B");
            ASSERT_TRUE(other.respond("Set-Cookie: c=1; Path=/\r\n"));
            EXPECT_EQ(sentByAnotherProcess(c.folder), "s=B; c=1");
        }
    }
}

// While a save writes the cookie that waited (s=A), after the new file is
// written and before it replaces the document: another object's request
// still sends s=A (the cookie stays kept until its document is written), and
// object B's response sets s=B and, the folder busy, keeps it over the
// document as it still stands. That write is the process's own: s=B, the
// later set, is what every object sends and what the next save writes.
// Before, the waiting cookies were taken out for the write (the request
// sent no s), and s=B gave way to the s=A written under it.
TEST(CookieWaitingThreads, ACookieKeptWhileAnEarlierOneIsWrittenIsTheLaterSet) {
    static std::string s_folder;
    static std::string s_seen;
    static std::atomic<int> s_replacing{0};
    static std::atomic<bool> s_inWrite{false};
    static std::atomic<bool> s_bKept{false};
    zvtest::TempDir tmp;
    s_folder = tmp.file("jar");
    fs::create_directories(s_folder);
    zvtest::FolderLockHolder holder;
    ASSERT_TRUE(holder.start(s_folder));
    CookieObject a(s_folder, kHost);
    ASSERT_TRUE(a.respond("Set-Cookie: s=A; Path=/\r\n"));
    ASSERT_TRUE(a.logged(kWaiting)) << a.log.text();
    holder.stop();

    s_replacing = 0;
    s_inWrite = false;
    s_bKept = false;
    const zvtest::LockHook hook([](CookieFolder::LockStep step) {
        if (step != CookieFolder::LockStep::Replacing || s_replacing++ != 0) {
            return;
        }
        s_seen = CookieObject(s_folder, kHost).cookieLine();
        s_inWrite = true;
        EXPECT_TRUE(zvtest::waitUntil([] { return s_bKept.load(); }, std::chrono::seconds(20)));
    });
    CookieObject b(s_folder, kHost);
    bool bResponded = false;
    std::thread other([&] {
        ASSERT_TRUE(zvtest::waitUntil([] { return s_inWrite.load(); }, std::chrono::seconds(20)));
        bResponded = b.respond("Set-Cookie: s=B; Path=/\r\n");
        s_bKept = true;
    });
    CookieObject c(s_folder, kHost);
    EXPECT_TRUE(c.respond("Set-Cookie: x=1; Path=/\r\n"));
    other.join();
    ASSERT_TRUE(bResponded);
    EXPECT_TRUE(b.logged(kWaiting)) << b.log.text();
    EXPECT_EQ(s_seen, "s=A");
    EXPECT_EQ(CookieObject(s_folder, kHost).cookieLine(), "s=B; x=1");

    CookieObject d(s_folder, kHost);
    ASSERT_TRUE(d.respond("Set-Cookie: y=1; Path=/\r\n"));
    EXPECT_FALSE(d.logged("numGaveWay")) << d.log.text();
    EXPECT_EQ(sentByAnotherProcess(s_folder), "s=B; x=1; y=1");
}

// A program whose objects end while cookies wait for the folder: an
// object's end takes nothing with it (another object sends the cookie;
// before, the end waited 0.3 s and dropped them); finalizeLibraryGlobals,
// as the program ends, writes them after one short wait (said in the thread
// pool's log), or says in that log that they are lost when the folder is
// still busy then. Each program here is a child process, as the clean-up
// ends the library for its process; the two run at once.
TEST(CookieWaitingThreads, WhatWaitsIsWrittenAsTheProgramEnds) {
    struct Run {
        bool freed;  // the lock is free when the program ends
        zvtest::TempDir tmp;
        std::string folder;
        zvtest::FolderLockHolder holder;
        std::unique_ptr<zvtest::ChildProcess> program;
    };
    Run runs[2];
    runs[0].freed = true;
    runs[1].freed = false;
    for (Run& r : runs) {
        r.folder = r.tmp.file("jar");
        fs::create_directories(r.folder);
        ASSERT_TRUE(r.holder.start(r.folder));
        const std::string folder = r.folder;
        const zvtest::TempDir& tmp = r.tmp;
        r.program = std::make_unique<zvtest::ChildProcess>(
            [folder, &tmp] {
                if (!setThreadPoolLogPath(tmp.file("pool.log").c_str())) {
                    return std::string("no log");
                }
                auto a = std::make_unique<CookieObject>(folder, kHost);
                if (!a->respond("Set-Cookie: s=1; Path=/\r\n") || !a->logged(kWaiting)) {
                    return std::string("not kept");
                }
                // The object's end takes nothing with it: another object
                // sends the cookie.
                a.reset();
                const std::string sent = CookieObject(folder, kHost).cookieLine();
                tmp.write("kept", "");
                if (!zvtest::waitUntil([&] { return fs::exists(tmp.file("end")); },
                                       std::chrono::seconds(30))) {
                    return std::string("no end");
                }
                finalizeLibraryGlobals();
                return sent;
            },
            40000);
    }
    for (Run& r : runs) {
        SCOPED_TRACE(r.freed ? "the lock free as the program ends" : "the lock still held");
        ASSERT_TRUE(zvtest::waitUntil([&] { return fs::exists(r.tmp.file("kept")); },
                                      std::chrono::seconds(30)));
        if (r.freed) {
            r.holder.stop();
        }
        r.tmp.write("end", "");
    }
    for (Run& r : runs) {
        SCOPED_TRACE(r.freed ? "the lock free as the program ends" : "the lock still held");
        EXPECT_EQ(r.program->collect().output, "s=1");
        r.holder.stop();
        const std::string poolLog = zvtest::TempDir::read(r.tmp.file("pool.log"));
        if (r.freed) {
            EXPECT_NE(poolLog.find("numWritten: 1"), std::string::npos) << poolLog;
            EXPECT_EQ(sentByAnotherProcess(r.folder), "s=1");
        } else {
            EXPECT_NE(poolLog.find("Error: Cookies that waited for the cookie folder could not be "
                                   "written."),
                      std::string::npos)
                << poolLog;
            EXPECT_NE(poolLog.find("numLost: 1"), std::string::npos) << poolLog;
            EXPECT_EQ(sentByAnotherProcess(r.folder), "<no jar>");
        }
    }
}

}  // namespace
}  // namespace zavora
