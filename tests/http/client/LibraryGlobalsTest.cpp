// The global clean-up: its steps in order, once; the pool refusing to start
// afterwards; a partial clean-up when a pool thread is still running. Each
// case runs in a child process, since the clean-up ends the library for the
// process.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "TaskTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/os/Clock.h"
#include "crypto/random/RandomSource.h"
#include "task/pool/zvThreadPool.h"
#include "task/pool/zvThreadPoolLogFile.h"
#include "support/TempDir.h"
#include "core/text/XString.h"
#include "task/pool/ClsTask.h"
#include "http/api/LibraryGlobalsTest.h"
#include "http/api/ZvHttpW.h"
#include "pki/store/CertCaches.h"
#include "support/ForkChild.h"

using namespace zavora;
using namespace zvtest;

namespace {

std::string g_steps;

void recordStep(const char* name) {
    g_steps += name;
    g_steps += ';';
}

bool poolThreadStillRunning() { return false; }

}  // namespace

TEST(LibraryGlobals, StepsInOrderOnceThenNoPool) {
    ChildResult r = runInChild(
        [] {
            g_steps.clear();
            setLibraryFinalizeHooksForTest(&recordStep, nullptr);
            finalizeLibraryGlobals();
            std::string first = g_steps;
            g_steps.clear();
            finalizeLibraryGlobals();
            std::string out = first + "|" + g_steps + "|";
            // The pool does not start again.
            ZvTaskW task;
            ZvHttpW http;
            ZvTaskW* t = http.DownloadAsync(L"http://127.0.0.1:1/", L"x");
            if (t != nullptr) {
                out += t->Run() ? "ran" : "refused";
                const wchar_t* e = t->lastErrorText();
                std::wstring w = e != nullptr ? e : L"";
                out += w.find(L"Failed to get thread pool.") != std::wstring::npos ? "+msg" : "-msg";
                delete t;
            }
            return out;
        },
        60000);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.output,
              "finalizeThreadPool;writeWaitingCookies;finalizeCacheLocks;dnsCacheCleanup;"
              "trustedRootCacheCleanup;"
              "extraCertCacheCleanup;freeGlobalLockedObject;"
              "freeCodePageTables;freeFixedTables;freeCrcTable;randomSourceFinalize;||refused+msg");
}

TEST(LibraryGlobals, PartialWhenAPoolThreadRuns) {
    ChildResult r = runInChild(
        [] {
            g_steps.clear();
            setLibraryFinalizeHooksForTest(&recordStep, &poolThreadStillRunning);
            finalizeLibraryGlobals();
            return g_steps;
        },
        60000);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.output, "finalizeThreadPool;");
}

TEST(LibraryGlobals, CertificateCachesAreFreedForGood) {
    ChildResult r = runInChild(
        [] {
            DataBuffer der;
            (void)der.append("\x30\x00", 2);
            XString dn("dn");
            DataBuffer out;
            bool notFound = true;
            std::string s;
            s += trustedRootCacheAddForTest("dn", der) && extraCertCacheAddForTest("dn", der)
                     ? "added;"
                     : "not added;";
            s += trustedRootCacheFindBySubjectDN(&dn, out, notFound) && !notFound ? "root;" : "";
            s += extraCertCacheFindBySubjectDN(&dn, out) ? "extra;" : "";
            finalizeLibraryGlobals();
            s += trustedRootCacheFindBySubjectDN(&dn, out, notFound) ? "root after;" : "";
            s += notFound ? "" : "found after;";
            s += extraCertCacheFindBySubjectDN(&dn, out) ? "extra after;" : "";
            s += trustedRootCacheAddForTest("dn2", der) ? "added after;" : "";
            return s;
        },
        60000);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.output, "added;root;extra;");
}

// The mend, with a real worker stuck in a task that keeps using the library's
// globals (charset tables, the random source, the certificate caches): the
// pool gives up on it (a clock 100 times fast makes the 30 s bound 0.3 s),
// the clean-up stops after the pool and says so, the worker goes on using
// what was not freed, and the process exits normally with exit handlers and
// the sanitizers' exit checks running while the worker is still inside its
// task. Each failure has its own exit code.
TEST(LibraryGlobals, PartialWithAWorkerStuckInATask) {
    TempDir dir;
    const std::string logPath = dir.file("pool.log");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            os::setTickSourceForTest(&fastTicks);
            if (!setThreadPoolLogPath(logPath.c_str())) {
                std::_Exit(2);
            }
            g_steps.clear();
            setLibraryFinalizeHooksForTest(&recordStep, nullptr);
            static std::atomic<bool> finalized{false};
            static std::atomic<int> usesAfter{0};
            static std::atomic<bool> cacheKept{true};
            FnCaller* caller = FnCaller::createNew([](FnCaller&, ClsTask*) {
                DataBuffer der;
                (void)der.append("\x30\x00", 2);
                for (int i = 0;; ++i) {
                    XString text("gr\xC3\xBC\xC3\x9F \xE6\x97\xA5\xE6\x9C\xAC");
                    DataBuffer out;
                    (void)text.getConvertedToCharset("shift_jis", false, out);
                    (void)text.getConvertedToCharset("windows-1252", false, out);
                    DataBuffer rnd;
                    (void)genRandomBytes(16, rnd);
                    const bool added =
                        trustedRootCacheAddForTest(("dn" + std::to_string(i)).c_str(), der);
                    if (finalized.load()) {
                        cacheKept.store(cacheKept.load() && added);
                        usesAfter.fetch_add(1);
                    }
                    os::sleepMs(1);
                }
                return true;
            });
            ClsTask* t = loadedTask(caller);
            if (t == nullptr || !t->Run()) {
                std::_Exit(3);
            }
            if (!waitUntil([&] { return t->getStatusValue() == 4; })) {
                std::_Exit(4);
            }
            finalizeLibraryGlobals();
            finalized.store(true);
            if (g_steps != "finalizeThreadPool;") {
                std::_Exit(5);
            }
            if (!waitUntil([] { return usesAfter.load() >= 20; })) {
                std::_Exit(6);
            }
            if (!cacheKept.load()) {
                std::_Exit(7);
            }
            if (readFile(logPath).find(
                    "Library clean-up partial: a thread-pool thread is still running.") ==
                std::string::npos) {
                std::_Exit(8);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
