#pragma once
// A connection of the HTTP engine opened straight to a test peer, with the
// request settings and the log its readers use.

#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/io/OutputDataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/text/StringBuffer.h"
#include "http/conn/HttpConnection.h"
#include "http/request/HttpControl.h"
#include "http/conn/HttpResult.h"
#include "net/socket/clsTls.h"
#include "support/RecordingLog.h"

namespace zvtest {

class ReaderClient {
public:
    ReaderClient() { ctrl.readTimeoutMs = 5000; }

    // Connects the connection's socket to 127.0.0.1:port (as an open would),
    // with TLS when asked.
    bool connect(uint16_t port, bool tls = false) {
        if (!conn.socket.connect(zavora::StringBuffer("127.0.0.1"), port, tls, settings, 5000, sp,
                                 log)) {
            return false;
        }
        (void)conn.host.setString("127.0.0.1");
        conn.port = port;
        return true;
    }
    // Sends a GET for the path on the open connection.
    bool get(const std::string& path) {
        const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        return conn.socket.sendBytes(reinterpret_cast<const uint8_t*>(req.data()),
                                     static_cast<uint32_t>(req.size()), 4096, 5000, settings, log,
                                     sp);
    }
    // Reads a header (pre-received bytes first) and parses it into result.
    bool header(zavora::DataBuffer* pre = nullptr) {
        zavora::DataBuffer h;
        if (!conn.readResponseHeader(ctrl, pre, h, sp, log)) {
            return false;
        }
        lastHeader.assign(reinterpret_cast<const char*>(h.getData()), h.getSize());
        return result.m_responseHeader.loadFromDb(h, log);
    }
    // Reads the body of the parsed header into `body`.
    bool body(zavora::DataBuffer* pre = nullptr) {
        bodyBytes.clear();
        zavora::OutputDataBuffer sink(&bodyBytes);
        return conn.readResponseBody(ctrl, result, pre, sink, false, sp, log);
    }
    std::string bodyText() const {
        return std::string(reinterpret_cast<const char*>(bodyBytes.getData()), bodyBytes.getSize());
    }
    bool logged(const std::string& line) const {
        for (const std::string& l : log.lines) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }
    bool loggedPrefix(const std::string& prefix) const {
        for (const std::string& l : log.lines) {
            if (l.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    zavora::HttpConnection conn;
    zavora::HttpControl ctrl;
    zavora::_clsTls settings;
    zavora::SocketParams sp{nullptr};
    RecordingLog log;
    zavora::HttpResult result;
    zavora::DataBuffer bodyBytes;
    std::string lastHeader;
};

}  // namespace zvtest
