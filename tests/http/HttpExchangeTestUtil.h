/*
 * Runs single HTTP requests for the tests and keeps what they leave behind for inspection. An
 * Exchange bundles the connection, control, settings, log, result and body buffer, and its own
 * calls go straight to that connection without a retry. DriverCalls takes a connection from its
 * pool instead and borrows the rest from the Exchange it is given, so that Exchange's own
 * connection stays out of it. Settings have to be in place before a call, and the result, body and
 * log are read after it returns.
 */
#pragma once
// A connection of the HTTP engine with the settings, log and result of one
// test, and the quick and full exchanges on it.

#include <cstdint>
#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/io/OutputDataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/text/StringBuffer.h"
#include "http/conn/HttpConnPool.h"
#include "http/conn/HttpConnection.h"
#include "http/request/HttpControl.h"
#include "http/request/HttpRequestData.h"
#include "http/conn/HttpResult.h"
#include "http/url/UrlObject.h"
#include "http/conn/zvHttpRequest.h"
#include "net/socket/clsTls.h"
#include "support/RecordingLog.h"

namespace zvtest {

// The response cache is off (the cache tests switch it on).
class Exchange {
public:
    Exchange() {
        ctrl.readTimeoutMs = 5000;
        // Both directions are cleared: a fetch could answer a repeated GET without the server
        // seeing it, and an update would store entries for a later one.
        ctrl.cacheControl.cacheFetch = false;
        ctrl.cacheControl.cacheUpdate = false;
    }
    bool quick(const std::string& url, const char* verb = "GET") {
        // A URL that does not parse returns before the body is cleared, so body and result still
        // show the previous exchange.
        zavora::UrlObject u;
        if (!u.urlObject_loadUrl(url.c_str(), log)) {
            return false;
        }
        body.clear();
        zavora::OutputDataBuffer out(&body);
        return conn.quickHttpRequest(u, verb, ctrl, settings, out, result, sp, log);
    }
    // A full request with a hand-made header and a memory body.
    bool full(uint16_t port, const std::string& verb, const std::string& path,
              const std::string& extraFields, const std::string& bodyBytes) {
        // The start line keeps the query, while requestPath below drops it: "/a?x=1" is sent as
        // "GET /a?x=1 HTTP/1.1" with "/a" as the path.
        zavora::StringBuffer start((verb + " " + path + " HTTP/1.1\r\n").c_str());
        zavora::StringBuffer target(path.c_str());
        // extraFields must be empty or whole lines that end in CRLF, because Content-Length or the
        // closing blank line is joined directly to it.
        std::string f = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n" + extraFields;
        if (!bodyBytes.empty()) {
            f += "Content-Length: " + std::to_string(bodyBytes.size()) + "\r\n";
        }
        f += "\r\n";
        zavora::StringBuffer fields(f.c_str());
        zavora::HttpRequestData data;
        (void)data.m_body.append(bodyBytes.data(), static_cast<uint32_t>(bodyBytes.size()));
        body.clear();
        const std::string requestPath = path.substr(0, path.find('?'));
        return conn.fullHttpRequest(
            false, bodyBytes.empty() ? zavora::kBodyNone : zavora::kBodyMemory,
            zavora::StringBuffer("127.0.0.1"), port, false, false, ctrl, settings, start, target,
            requestPath.c_str(), fields, data, result, body, sp, log);
    }
    std::string bodyText() const {
        return std::string(reinterpret_cast<const char*>(body.getData()), body.getSize());
    }
    int status() { return result.m_responseHeader.getStatusCode(); }
    // Nothing in this class empties the log between exchanges, so a match can stem from an earlier
    // one.
    bool logged(const std::string& s) const { return log.text().find(s) != std::string::npos; }

    zavora::HttpConnection conn;
    zavora::HttpControl ctrl;
    zavora::_clsTls settings;
    // A test that wants progress events sets m_progressMonitor here before the exchange.
    zavora::SocketParams sp{nullptr};
    zvtest::RecordingLog log;
    zavora::HttpResult result;
    zavora::DataBuffer body;
};

// The three drivers (with their lost-connection retry) on connections of
// one pool, as the HTTP object runs them.
struct DriverCalls {
    bool quick(Exchange& x, const std::string& url, const char* verb = "GET") {
        zavora::UrlObject u;
        if (!u.urlObject_loadUrl(url.c_str(), x.log)) {
            return false;
        }
        zavora::HttpConnection* conn =
            pool.findAddHttpConn(u.m_host, u.m_port, u.m_tls, false, x.settings, x.ctrl, x.log);
        return zavora::HttpConnection::retryAfterLostConnectionDiscovered3(
            conn, pool, u, verb, x.ctrl, x.settings, x.body, x.result, x.sp, x.log);
    }
    bool download(Exchange& x, const std::string& url, const std::string& path, bool append = false,
                  bool resume = false) {
        zavora::UrlObject u;
        if (!u.urlObject_loadUrl(url.c_str(), x.log)) {
            return false;
        }
        zavora::HttpConnection* conn =
            pool.findAddHttpConn(u.m_host, u.m_port, u.m_tls, false, x.settings, x.ctrl, x.log);
        // Reset after the URL check, so a URL that does not parse leaves the count of the previous
        // download.
        written = 0;
        return zavora::HttpConnection::retryAfterLostConnectionDiscovered1(
            conn, pool, u, x.ctrl, x.settings, path.c_str(), append, resume, x.result, written,
            x.sp, x.log);
    }
    // A full request to 127.0.0.1:port (over TLS with `tls`).
    bool full(Exchange& x, uint16_t port, zavora::_zvHttpRequest& req, bool tls = false) {
        // Host, port and tls go to both the pool lookup and the driver, and the two must name the
        // same endpoint.
        const zavora::StringBuffer host("127.0.0.1");
        zavora::HttpConnection* conn =
            pool.findAddHttpConn(host, port, tls, false, x.settings, x.ctrl, x.log);
        return zavora::HttpConnection::retryAfterLostConnectionDiscovered2(
            conn, pool, x.ctrl, x.settings, host, port, tls, false, req, x.result, x.body, x.sp,
            x.log);
    }

    // Outlives the single calls, so a later call with another Exchange can be given a connection
    // that an earlier one left open.
    zavora::HttpConnPool pool;
    // Bytes the last download wrote.
    uint64_t written = 0;
};

}  // namespace zvtest
