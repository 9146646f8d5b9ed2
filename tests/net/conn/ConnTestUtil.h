#pragma once
// Helpers shared by the connection tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "core/base/RefPin.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "net/conn/Socket2.h"
#include "net/socket/clsTls.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"

namespace zvtest {

// A new connection object held by the test (one reference).
inline zavora::RefPin<zavora::Socket2> newSocket2() {
    return zavora::RefPin<zavora::Socket2>(zavora::Socket2::createNew());
}

// socket2Connect without TLS to 127.0.0.1:port with default settings.
inline bool connectDirect(zavora::Socket2& s, uint16_t port, uint32_t timeoutMs = 30000) {
    zavora::_clsTls settings;
    zavora::SocketParams sp(nullptr);
    zavora::LogNull log;
    return s.socket2Connect(zavora::StringBuffer("127.0.0.1"), port, false, settings, timeoutMs, sp,
                            log);
}

inline std::string str(const zavora::DataBuffer& db) {
    return std::string(reinterpret_cast<const char*>(db.getData()), db.getSize());
}

inline bool hasLine(const RecordingLog& log, const std::string& line) {
    return std::find(log.lines.begin(), log.lines.end(), line) != log.lines.end();
}

// A loopback listener and the server end of the one connection a test accepts
// from it, which the test scripts. The server end is closed at the end.
class ScriptedPeer {
public:
    ScriptedPeer() = default;
    ~ScriptedPeer() { closeServer(); }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    uint16_t port() const { return listener.port(); }
    // Accepts the connection (within 2 s).
    bool accept() {
        fd = listener.accept(2000);
        return fd >= 0;
    }
    // Writes the bytes and gives the loopback a moment to deliver them.
    void sends(const std::string& s) {
        ASSERT_TRUE(writeAll(fd, s.data(), s.size()));
        settle();
    }
    // Closes the server end and gives the loopback a moment.
    void closes() {
        closeServer();
        settle();
    }
    std::string reads(size_t n, int timeoutMs = 2000) { return readSome(fd, n, timeoutMs); }
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

    LoopbackListener listener;
    int fd = -1;

private:
    void closeServer() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
};

}  // namespace zvtest
