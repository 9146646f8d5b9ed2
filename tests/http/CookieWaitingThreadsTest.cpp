// Cookies that wait for a cookie folder whose lock another program holds
// (flock(1)): they are the process's view of the folder, so every HTTP
// object of the process sends them and the next save of any object writes
// them; of two objects the later set wins whatever order they end in; each
// gives way to a deletion or another value that another process wrote since
// it began to wait; and what still waits as the program ends is written
// then. Each beside the same steps with no lock held.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/log/LogNull.h"
#include "http/CookieTestUtil.h"
#include "http/api/LibraryGlobals.h"
#include "http/cookies/CookieFolder.h"
#include "http/object/ClsHttp.h"
#include "support/ForkChild.h"
#include "support/Hex.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"
#include "task/pool/zvThreadPool.h"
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

// Another process that saves responses' cookies into the folder, one
// response after another, once the file `go` exists. Started before this
// process keeps anything for the folder, it knows nothing of what this one
// keeps, as any other program. With `looked`, it first sends a request for
// "/" (its look at the document) and then makes that file.
std::unique_ptr<zvtest::ChildProcess> laterSaves(const std::string& folder, const std::string& go,
                                                 const std::vector<std::string>& responses,
                                                 const std::string& looked = std::string()) {
    return std::make_unique<zvtest::ChildProcess>(
        [folder, go, responses, looked] {
            LogNull quiet;
            if (!looked.empty()) {
                (void)zvtest::sendFrom(folder, nullptr, kHost, "/", false, quiet);
                std::ofstream(looked) << "";
            }
            if (!zvtest::waitUntil([&] { return fs::exists(go); }, std::chrono::seconds(30))) {
                return std::string("no start");
            }
            for (const std::string& fields : responses) {
                if (!zvtest::saveResponse(folder, nullptr, kHost, fields, false, quiet)) {
                    return std::string("failed");
                }
            }
            return std::string("saved");
        },
        40000);
}

constexpr const char* kDeleteSid =
    "Set-Cookie: sid=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT\r\n";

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

// Object A's response sets sid=2 while the lock is held elsewhere (it
// waits); the lock frees; another process then changes sid: it deletes it
// (a logout) or sets sid=3, for good, or changes it and undoes that: it
// sets sid=B and deletes it (a login and a logout; nothing was stored),
// deletes sid=1 and sets it again as it was, or sets sid=3 and then sid=1
// again. A's next use of the folder (its next request, or, once A ended,
// another object's end or save) leaves what the other process did, and
// every process sends that: the later change stands. Before, the waiting
// sid=2 was written over a deletion or another value; and a waiting cookie
// compared what the store held with what it held when kept, saw no change
// where the other process had undone its own, and wrote sid=2 over its
// later one. Each beside the same steps with no lock held (sid=2 written at
// once, the other's changes after it).
TEST(CookieWaitingThreads, ALaterDeletionOrValueOfAnotherProcessStands) {
    struct Row {
        const char* what;
        const char* stored;  // what the store held first ("" for nothing)
        std::vector<std::string> later;
        const char* after;  // what the folder sends in the end, besides the later save's x
        bool objectEnds;    // A ends and another object saves, rather than A saving again
    };
    const char* kSid1 = "Set-Cookie: sid=1; Path=/\r\n";
    const char* kSet3 = "Set-Cookie: sid=3; Path=/\r\n";
    const Row rows[] = {
        {"deleted", kSid1, {kDeleteSid}, "", false},
        {"deleted", kSid1, {kDeleteSid}, "", true},
        {"set to 3", kSid1, {kSet3}, "sid=3; ", false},
        {"set to 3", kSid1, {kSet3}, "sid=3; ", true},
        {"set to B and deleted", "", {"Set-Cookie: sid=B; Path=/\r\n", kDeleteSid}, "", false},
        {"deleted and set again as it was", kSid1, {kDeleteSid, kSid1}, "sid=1; ", false},
        {"set to 3 and back to 1", kSid1, {kSet3, kSid1}, "sid=1; ", false},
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
            if (r.stored[0] != '\0') {
                ASSERT_TRUE(CookieObject(c->folder, kHost).respond(r.stored));
            }
            c->other = laterSaves(c->folder, c->tmp.file("go"), r.later);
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
            std::string before = r.after;
            if (!before.empty()) {
                before.resize(before.size() - 2);
            }
            const std::string after = std::string(r.after) + "x=1";
            std::unique_ptr<CookieObject> b;
            if (r.objectEnds) {
                c.a.reset();
                b = std::make_unique<CookieObject>(c.folder, kHost);
            }
            CookieObject& saver = r.objectEnds ? *b : *c.a;
            EXPECT_EQ(saver.cookieLine(), before);
            // The folder free, what waits is written by the first use that
            // finds it so: the saver's load.
            EXPECT_EQ(saver.logged("numGaveWay = 1"), held) << saver.log.text();
            ASSERT_TRUE(saver.respond("Set-Cookie: x=1; Path=/\r\n"));
            EXPECT_FALSE(saver.logged("numGaveWay")) << saver.log.text();
            EXPECT_EQ(saver.cookieLine(), after);
            EXPECT_EQ(CookieObject(c.folder, kHost).cookieLine(), after);
            EXPECT_EQ(sentByAnotherProcess(c.folder), after);
        }
    }
}

// At the bound: the store holds sid=1 and 149 other cookies; another
// process B, which sent them all (sid=1 first: its least recently used),
// saves a new cookie, which evicts one. Object A's sid=2 waited meanwhile:
// B's save evicted the stored sid=1, and sid=2, which gives way to no
// eviction, is written by A's next use of the folder and sent. Before, the
// eviction read as a change since A kept it: sid=2 gave way ("numGaveWay
// 1") and was lost. Beside the same with no lock held, where B's save finds
// sid=2 written after its look and evicts another.
TEST(CookieWaitingThreads, AnEvictionIsNoChangeAWaitingCookieGivesWayTo) {
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "lock held by flock(1)" : "no lock held");
        zvtest::TempDir tmp;
        const std::string folder = tmp.file("jar");
        fs::create_directories(folder);
        std::string fields = "Set-Cookie: sid=1; Path=/\r\n";
        char line[64];
        for (int i = 0; i < 149; ++i) {
            std::snprintf(line, sizeof(line), "Set-Cookie: c%03d=1; Path=/\r\n", i);
            fields += line;
        }
        ASSERT_TRUE(CookieObject(folder, kHost).respond(fields));
        const std::string looked = tmp.file("looked");
        auto b = laterSaves(folder, tmp.file("go"), {"Set-Cookie: n=1; Path=/\r\n"}, looked);
        ASSERT_TRUE(zvtest::waitUntil([&] { return fs::exists(looked); }));
        zvtest::FolderLockHolder holder;
        ASSERT_TRUE(!held || holder.start(folder));
        CookieObject a(folder, kHost);
        ASSERT_TRUE(a.respond("Set-Cookie: sid=2; Path=/\r\n"));
        EXPECT_EQ(a.logged(kWaiting), held) << a.log.text();
        holder.stop();
        tmp.write("go", "");
        ASSERT_EQ(b->collect().output, "saved");
        const std::string line2 = a.cookieLine();
        EXPECT_NE(line2.find("sid=2"), std::string::npos) << line2;
        EXPECT_FALSE(a.logged("numGaveWay")) << a.log.text();
        EXPECT_EQ(a.logged("numWritten = 1"), held) << a.log.text();
        EXPECT_NE(sentByAnotherProcess(folder).find("sid=2"), std::string::npos);
        EXPECT_EQ(zvtest::cookieElements(zvtest::TempDir::read(folder + "/example_com.xml")), 150u);
    }
}

// A process keeps sid=A for a folder whose lock is held elsewhere and then
// forks a child (a program that forks workers): the child starts with
// nothing waiting and writes only its own cookie (x=1) once the folder is
// free; another process then deletes sid (a logout); the parent's next use
// of the folder gives way to that deletion. Before, the child inherited
// sid=A and wrote it, and the parent wrote it again after the deletion.
TEST(CookieWaitingThreads, AForkedChildLeavesWhatWaitsToItsParent) {
    zvtest::TempDir tmp;
    const std::string folder = tmp.file("jar");
    fs::create_directories(folder);
    auto other = laterSaves(folder, tmp.file("go"), {kDeleteSid});
    zvtest::FolderLockHolder holder;
    ASSERT_TRUE(holder.start(folder));
    CookieObject a(folder, kHost);
    ASSERT_TRUE(a.respond("Set-Cookie: sid=A; Path=/\r\n"));
    ASSERT_TRUE(a.logged(kWaiting)) << a.log.text();
    const std::string free = tmp.file("free");
    zvtest::ChildProcess child(
        [folder, free] {
            if (!zvtest::waitUntil([&] { return fs::exists(free); }, std::chrono::seconds(30))) {
                return std::string("no start");
            }
            CookieObject b(folder, kHost);
            const std::string sent = b.cookieLine();
            if (!b.respond("Set-Cookie: x=1; Path=/\r\n")) {
                return std::string("failed");
            }
            return sent + (b.logged("numWritten") ? " wrote what waited" : " its own only");
        },
        30000);
    holder.stop();
    tmp.write("free", "");
    EXPECT_EQ(child.collect().output, " its own only");
    EXPECT_EQ(sentByAnotherProcess(folder), "x=1");
    tmp.write("go", "");
    ASSERT_EQ(other->collect().output, "saved");
    EXPECT_EQ(a.cookieLine(), "x=1");
    EXPECT_TRUE(a.logged("numGaveWay = 1")) << a.log.text();
    EXPECT_EQ(sentByAnotherProcess(folder), "x=1");
}

// What waits belongs to the folder itself. Each case a program of its own
// (a child process) whose object A keeps sid=1 while the lock is held
// elsewhere:
// - the folder named again through a bind mount: another object that names
//   it so sends sid=1, waits a tenth of the wait (the one wait is A's), and
//   its later sid=2 is what is written (before, it had a registry of its
//   own: it sent nothing, waited the whole wait, and the earlier set won);
// - the folder removed and made again at its path, told apart by its birth
//   time, or, where the file system keeps none, by the mark written into
//   it: nothing of the old folder is written into the new one, by a save or
//   as the program ends, where it is said lost (before, it was written when
//   the file system gave the new folder the old one's inode).
TEST(CookieWaitingThreads, WhatWaitsBelongsToTheFolderItself) {
    enum class Kind { BindMount, MadeAgain, MadeAgainWithoutBirthTime };
    struct Run {
        Kind kind;
        const char* what;
        zvtest::TempDir tmp;
        std::string folder;
        std::string other;  // the bind mount's path
        zvtest::FolderLockHolder holder;
        std::unique_ptr<zvtest::ChildProcess> program;
        bool mounted = false;
    };
    Run runs[3];
    runs[0].kind = Kind::BindMount;
    runs[0].what = "named through a bind mount";
    runs[1].kind = Kind::MadeAgain;
    runs[1].what = "made again at its path";
    runs[2].kind = Kind::MadeAgainWithoutBirthTime;
    runs[2].what = "made again at its path, no birth time";
    for (Run& r : runs) {
        r.folder = r.tmp.file("jar");
        fs::create_directories(r.folder);
        if (r.kind == Kind::BindMount) {
            r.other = r.tmp.file("mounted");
            fs::create_directories(r.other);
            bool ok = false;
            (void)zvtest::runCommand("mount --bind '" + r.folder + "' '" + r.other + "' 2>&1", &ok);
            r.mounted = ok;
            if (!ok) {
                continue;
            }
        }
        ASSERT_TRUE(r.holder.start(r.folder));
        const Kind kind = r.kind;
        const std::string folder = r.folder;
        const std::string other = r.other;
        const zvtest::TempDir& tmp = r.tmp;
        r.program = std::make_unique<zvtest::ChildProcess>(
            [kind, folder, other, &tmp] {
                if (!setThreadPoolLogPath(tmp.file("pool.log").c_str())) {
                    return std::string("no log");
                }
                CookieFolder::setNoBirthTimeForTest(kind == Kind::MadeAgainWithoutBirthTime);
                CookieObject a(folder, kHost);
                if (!a.respond("Set-Cookie: sid=1; Path=/\r\n") || !a.logged(kWaiting)) {
                    return std::string("not kept");
                }
                std::string out;
                if (kind == Kind::BindMount) {
                    CookieObject b(other, kHost);
                    out = b.cookieLine();
                    if (!b.respond("Set-Cookie: sid=2; Path=/\r\n")) {
                        return std::string("not kept");
                    }
                    out += b.logged("waitedMs = 300") ? ", one wait" : ", " + b.log.text();
                }
                tmp.write("kept", "");
                if (!zvtest::waitUntil([&] { return fs::exists(tmp.file("next")); },
                                       std::chrono::seconds(30))) {
                    return std::string("no next");
                }
                CookieObject c(folder, kHost);
                if (!c.respond("Set-Cookie: x=1; Path=/\r\n")) {
                    return std::string("not saved");
                }
                out += c.logged("numWritten") ? ", written" : ", nothing written";
                finalizeLibraryGlobals();
                return out;
            },
            40000);
    }
    for (Run& r : runs) {
        SCOPED_TRACE(r.what);
        if (r.kind == Kind::BindMount && !r.mounted) {
            continue;
        }
        ASSERT_TRUE(zvtest::waitUntil([&] { return fs::exists(r.tmp.file("kept")); },
                                      std::chrono::seconds(30)));
        r.holder.stop();
        if (r.kind != Kind::BindMount) {
            fs::remove_all(r.folder);
            fs::create_directories(r.folder);
        }
        r.tmp.write("next", "");
    }
    for (Run& r : runs) {
        SCOPED_TRACE(r.what);
        if (r.kind == Kind::BindMount && !r.mounted) {
            continue;
        }
        const std::string out = r.program->collect().output;
        const std::string poolLog = zvtest::TempDir::read(r.tmp.file("pool.log"));
        if (r.kind == Kind::BindMount) {
            bool ok = false;
            (void)zvtest::runCommand("umount '" + r.other + "' 2>&1", &ok);
            EXPECT_EQ(out, "sid=1, one wait, written");
            EXPECT_EQ(sentByAnotherProcess(r.folder), "sid=2; x=1");
        } else {
            EXPECT_EQ(out, ", nothing written");
            EXPECT_NE(poolLog.find("numLost: 1"), std::string::npos) << poolLog;
            EXPECT_EQ(sentByAnotherProcess(r.folder), "x=1");
        }
    }
    if (!runs[0].mounted) {
        SUCCEED() << "mount --bind is not permitted here: the bind mount case did not run";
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
// before, the end waited 0.3 s and dropped them). As the program ends:
// finalizeLibraryGlobals writes them after one short wait (said in the
// thread pool's log), or says in that log that they are lost when the
// folder is still busy then, also when the program started the thread pool
// (before, the pool's end turned its log off first and nothing was said);
// and an object that ends once the folder is free writes them, so that a
// program that then exits without finalizeLibraryGlobals loses nothing
// (before, they were lost). Each program here is a child process, as the
// clean-up ends the library for its process; they run at once.
TEST(CookieWaitingThreads, WhatWaitsIsWrittenAsTheProgramEnds) {
    struct Run {
        const char* what;
        bool freed;        // the lock is free when the program ends
        bool poolStarted;  // the program started the thread pool
        bool finalize;     // it calls finalizeLibraryGlobals; else an object ends first
        zvtest::TempDir tmp;
        std::string folder;
        zvtest::FolderLockHolder holder;
        std::unique_ptr<zvtest::ChildProcess> program;
    };
    Run runs[4] = {
        {"the lock free as the program ends", true, false, true, {}, {}, {}, {}},
        {"the lock still held", false, false, true, {}, {}, {}, {}},
        {"the lock still held, the thread pool started", false, true, true, {}, {}, {}, {}},
        {"an object ends once the lock is free, no clean-up", true, false, false, {}, {}, {}, {}},
    };
    for (Run& r : runs) {
        r.folder = r.tmp.file("jar");
        fs::create_directories(r.folder);
        ASSERT_TRUE(r.holder.start(r.folder));
        const std::string folder = r.folder;
        const zvtest::TempDir& tmp = r.tmp;
        const bool poolStarted = r.poolStarted;
        const bool finalize = r.finalize;
        r.program = std::make_unique<zvtest::ChildProcess>(
            [folder, &tmp, poolStarted, finalize] {
                if (!setThreadPoolLogPath(tmp.file("pool.log").c_str())) {
                    return std::string("no log");
                }
                LogNull quiet;
                if (poolStarted && startupThreadPool(quiet) == nullptr) {
                    return std::string("no pool");
                }
                // An HTTP object of the program that names the folder.
                ClsHttp* http = ClsHttp::createNew();
                XString dir;
                dir.setFromUtf8(folder.c_str());
                if (http == nullptr) {
                    return std::string("no object");
                }
                http->setCookieDir(dir);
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
                // As the program ends: the clean-up, or (without it) the end
                // of the HTTP object with the folder free.
                if (finalize) {
                    finalizeLibraryGlobals();
                }
                http->decRefCountChecked();
                return sent;
            },
            40000);
    }
    for (Run& r : runs) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(zvtest::waitUntil([&] { return fs::exists(r.tmp.file("kept")); },
                                      std::chrono::seconds(30)));
        if (r.freed) {
            r.holder.stop();
        }
        r.tmp.write("end", "");
    }
    for (Run& r : runs) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.program->collect().output, "s=1");
        r.holder.stop();
        const std::string poolLog = zvtest::TempDir::read(r.tmp.file("pool.log"));
        if (r.freed) {
            if (r.finalize) {
                EXPECT_NE(poolLog.find("numWritten: 1"), std::string::npos) << poolLog;
            }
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
