// The global clean-up: its steps in order, once; the pool refusing to start
// afterwards; a partial clean-up when a pool thread is still running. Each
// case runs in a child process, since the clean-up ends the library for the
// process.

#include <gtest/gtest.h>

#include <string>

#include "TaskTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/text/XString.h"
#include "http/client/ClsTask.h"
#include "http/client/LibraryGlobalsTest.h"
#include "http/client/ZvHttpW.h"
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
              "finalizeThreadPool;finalizeCacheLocks;dnsCacheCleanup;trustedRootCacheCleanup;"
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
