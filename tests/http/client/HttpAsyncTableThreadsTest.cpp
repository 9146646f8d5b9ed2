// The HTTP object's task functions run through tasks on the thread pool:
// each row once, an invalid caller, the table's order.

#include "http/client/HttpAsyncTable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "PoolFixture.h"
#include "core/text/AsciiChar.h"
#include "core/text/XString.h"
#include "http/client/ClsHttp.h"

using namespace zavora;
using namespace zvtest;

namespace {

class HttpAsyncTable : public QuietPoolTest {};

int compareNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        int ca = asciiToLower(static_cast<unsigned char>(*a));
        int cb = asciiToLower(static_cast<unsigned char>(*b));
        if (ca != cb || ca == 0) {
            return ca - cb;
        }
    }
}

}  // namespace

TEST(HttpAsyncTableOrder, RowsAreInAlphabeticalOrder) {
    ASSERT_GT(kHttpAsyncTableSize, 0);
    for (int i = 1; i < kHttpAsyncTableSize; ++i) {
        EXPECT_LT(compareNoCase(kHttpAsyncTable[i - 1].method, kHttpAsyncTable[i].method), 0)
            << kHttpAsyncTable[i].method;
    }
    EXPECT_EQ(httpAsyncFunction("Download"), &asyncDownload);
    EXPECT_EQ(httpAsyncFunction("download"), nullptr);
}

TEST_F(HttpAsyncTable, RowsRunThroughTasks) {
    struct Case {
        const char* method;
        const char* args[2];
        bool result;
    } cases[] = {
        {"CloseAllConnections", {nullptr, nullptr}, true},
        {"Download", {"http://127.0.0.1:1/x", "/nonexistent/dir/x"}, false},
        {"DownloadAppend", {"http://127.0.0.1:1/x", "/nonexistent/dir/x"}, false},
        {"ResumeDownload", {"http://127.0.0.1:1/x", "/nonexistent/dir/x"}, false},
    };
    ASSERT_EQ(static_cast<int>(sizeof(cases) / sizeof(cases[0])), kHttpAsyncTableSize);
    for (const Case& c : cases) {
        Ref<ClsHttp> http(ClsHttp::createNew());
        Ref<ClsTask> task(ClsTask::createNew());
        for (const char* a : c.args) {
            if (a != nullptr) {
                XString x(a);
                ASSERT_TRUE(task->pushStringArg(x));
            }
        }
        task->setTaskFunction(http.get(), httpAsyncFunction(c.method));
        ASSERT_TRUE(task->Run()) << c.method;
        ASSERT_TRUE(waitUntil([&] { return task->isFinished(); })) << c.method;
        EXPECT_EQ(task->getStatusValue(), 7) << c.method;
        EXPECT_EQ(task->GetResultBool(), c.result) << c.method;
        // The method ran on the object: its log is the method's.
        EXPECT_NE(logText(*http.get()).find(c.method), std::string::npos) << c.method;
    }
}

TEST_F(HttpAsyncTable, InvalidCallerIsNotCalled) {
    // A caller that is not an HTTP object: the function refuses to call.
    Ref<ClsTask> other(ClsTask::createNew());
    Ref<ClsTask> task(ClsTask::createNew());
    EXPECT_FALSE(asyncDownload(other.get(), task.get()));
    EXPECT_FALSE(asyncDownload(nullptr, task.get()));
    Ref<ClsHttp> http(ClsHttp::createNew());
    EXPECT_FALSE(asyncCloseAllConnections(http.get(), nullptr));
    EXPECT_FALSE(task->GetResultBool());
}
