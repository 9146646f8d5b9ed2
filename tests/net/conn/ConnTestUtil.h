#pragma once
// Helpers shared by the connection tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "net/conn/RefPin.h"
#include "net/conn/Socket2.h"
#include "net/socket/clsTls.h"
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

}  // namespace zvtest
