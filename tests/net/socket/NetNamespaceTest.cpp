// A connect whose SYN is dropped by a firewall rule, in a private network
// namespace made for the test (skipped where namespaces are not permitted).
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "core/io/SocketParams.h"
#include "net/socket/NetTestUtil.h"
#include "net/socket/SocketErrors.h"
#include "net/socket/ZavoraSocket.h"
#include "net/socket/clsTcp.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

TEST(NetNamespace, DroppedSynTimesOutWithReasonSix) {
    if (!zvtest::haveCommand("iptables") || !zvtest::haveCommand("ip")) {
        GTEST_SKIP() << "iptables or ip is not available";
    }
    std::string skip;
    uint32_t reason = 0;
    int64_t took = 0;
    std::string text;
    // The namespace belongs to one thread only: its sockets, and the commands
    // it starts, live there; it disappears when the thread ends.
    std::thread worker([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            skip = "network namespaces are not permitted here";
            return;
        }
        bool ok = false;
        zvtest::runCommand(
            "ip link set lo up && iptables -w 5 -A INPUT -p tcp --dport 9 -j DROP 2>&1", &ok);
        if (!ok) {
            skip = "cannot add the DROP rule";
            return;
        }
        ZavoraSocket sock;
        _clsTcp settings;
        settings.connectTimeoutMs = 700;
        SocketParams sp(nullptr);
        zvtest::RecordingLog log;
        const int64_t t0 = zvtest::steadyMs();
        (void)sock.connectSocket(StringBuffer("127.0.0.1"), 9, settings, sp, log);
        took = zvtest::steadyMs() - t0;
        reason = sp.m_connectFailReason;
        text = log.text();
    });
    worker.join();
    if (!skip.empty()) {
        GTEST_SKIP() << skip;
    }
    EXPECT_EQ(reason, kConnectFailTimeout) << text;
    EXPECT_GE(took, 680);
    EXPECT_LT(took, 2500);  // the system's own wait for the handshake is over a minute
}

}  // namespace
}  // namespace zavora
