// A cancelled task stops an HTTP object's call that sits in a socket wait on
// a silent server within one short slice, so that the object's lock is free
// again at once; the same when the thread pool is finalised.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "PoolFixture.h"
#include "core/base/CritSecExitor.h"
#include "core/base/ZavoraCritSec.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "http/object/ClsHttp.h"
#include "net/socket/ZavoraSocket.h"
#include "support/Peer.h"

using namespace zavora;
using namespace zvtest;

namespace {

std::atomic<int> g_port{0};
// Raised when the task's receive is about to wait for the response.
std::atomic<bool> g_inWait{false};
// The section a test watches, and whether a thread blocked on it.
std::atomic<const ZavoraCritSec*> g_watchedLock{nullptr};
std::atomic<bool> g_lockWaited{false};

// A request as the HTTP object's methods run it, reduced to its wait: under
// the object's lock and its progress frame (with the task's sink as the
// caller's event), connect and wait for a response header that never comes.
// The read time-out is a minute, as the default "ReadTimeoutMs".
bool silentServerRequest(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = static_cast<ClsHttp*>(caller);
    CritSecExitor lock(http);
    LogNull log;
    HttpProgressFrame progress(*http, task->getProgressEvent());
    SocketParams sp(progress.getPm());
    ZavoraSocket sock;
    if (!sock.connectSocket(StringBuffer("127.0.0.1"), g_port.load(), *http, sp, log)) {
        task->setResultBool(false);
        return true;
    }
    DataBuffer header;
    bool ok = sock.receiveUntilBlankLine(header, 60000, sp, log);
    task->setResultBool(ok);
    return true;
}

class ClsHttpCancel : public PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        g_inWait.store(false);
        g_watchedLock.store(nullptr);
        g_lockWaited.store(false);
        ZavoraSocket::setReceiveHook([](const ZavoraSocket*, ZavoraSocket::ReceivePoint point) {
            if (point == ZavoraSocket::ReceivePoint::Waiting) {
                g_inWait.store(true);
            }
        });
        ZavoraCritSec::setContentionHookForTest([](const ZavoraCritSec* section) {
            if (section == g_watchedLock.load()) {
                g_lockWaited.store(true);
            }
        });
    }
    void TearDown() override {
        ZavoraSocket::setReceiveHook(nullptr);
        ZavoraCritSec::setContentionHookForTest(nullptr);
        PoolTest::TearDown();
    }
};

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TEST_F(ClsHttpCancel, CancelEndsSocketWaitAndFreesTheObject) {
    LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    g_port.store(listener.port());
    Ref<ClsHttp> http(ClsHttp::createNew());
    Ref<ClsTask> task(ClsTask::createNew());
    task->setTaskFunction(http.get(), &silentServerRequest);
    ASSERT_TRUE(task->Run());
    int server = listener.accept(5000);
    ASSERT_GE(server, 0);
    ASSERT_TRUE(waitUntil([] { return g_inWait.load(); }));

    const int64_t t0 = nowMs();
    ASSERT_TRUE(task->Cancel());
    ASSERT_TRUE(waitUntil([&] { return task->isFinished(); }, std::chrono::seconds(5)));
    const int64_t tDone = nowMs() - t0;
    EXPECT_EQ(task->getStatusValue(), 6);
    EXPECT_LT(tDone, 1000);
    // The object's lock is free: closing its connections returns at once.
    EXPECT_TRUE(http->CloseAllConnections(nullptr));
    EXPECT_LT(nowMs() - t0, 1000);
    close(server);
}

TEST_F(ClsHttpCancel, CloseAllConnectionsFromAnotherThreadReturnsSoonAfterCancel) {
    LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    g_port.store(listener.port());
    Ref<ClsHttp> http(ClsHttp::createNew());
    Ref<ClsTask> task(ClsTask::createNew());
    task->setTaskFunction(http.get(), &silentServerRequest);
    ASSERT_TRUE(task->Run());
    int server = listener.accept(5000);
    ASSERT_GE(server, 0);
    ASSERT_TRUE(waitUntil([] { return g_inWait.load(); }));

    // The UI thread's close waits on the object lock the task holds.
    g_watchedLock.store(http.get());
    std::atomic<int64_t> closedAt{0};
    std::thread ui([&] {
        EXPECT_TRUE(http->CloseAllConnections(nullptr));
        closedAt.store(nowMs());
    });
    EXPECT_TRUE(waitUntil([] { return g_lockWaited.load(); })) << "the close never waited";
    EXPECT_EQ(closedAt.load(), 0);
    const int64_t t0 = nowMs();
    ASSERT_TRUE(task->Cancel());
    ui.join();
    EXPECT_LT(closedAt.load() - t0, 1000);
    ASSERT_TRUE(waitUntil([&] { return task->isFinished(); }, std::chrono::seconds(5)));
    EXPECT_EQ(task->getStatusValue(), 6);
    close(server);
}

TEST_F(ClsHttpCancel, PoolFinalizationEndsTheWait) {
    LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    g_port.store(listener.port());
    Ref<ClsHttp> http(ClsHttp::createNew());
    Ref<ClsTask> task(ClsTask::createNew());
    task->setTaskFunction(http.get(), &silentServerRequest);
    ASSERT_TRUE(task->Run());
    int server = listener.accept(5000);
    ASSERT_GE(server, 0);
    ASSERT_TRUE(waitUntil([] { return g_inWait.load(); }));

    const int64_t t0 = nowMs();
    EXPECT_TRUE(finalizeThreadPool());
    EXPECT_LT(nowMs() - t0, 3000);
    EXPECT_TRUE(task->isFinished());
    EXPECT_TRUE(http->CloseAllConnections(nullptr));
    close(server);
}
