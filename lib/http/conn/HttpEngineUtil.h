#pragma once
// Small helpers shared by the exchanges and readers of an HTTP connection.

#include <cstdint>

#include "core/io/ProgressEvent.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "http/request/HttpControl.h"

namespace zavora {

class LogBase;
class StringBuffer;

// Holds the monitor's percent counting still for a scope (header bytes and
// chunked bodies never move the percentage).
class PercentPause {
public:
    explicit PercentPause(ProgressMonitor* pm) : m_pm(pm) {
        if (m_pm != nullptr) {
            m_old = m_pm->m_pausePercent;
            m_pm->m_pausePercent = true;
        }
    }
    ~PercentPause() {
        if (m_pm != nullptr) {
            m_pm->m_pausePercent = m_old;
        }
    }
    PercentPause(const PercentPause&) = delete;
    PercentPause& operator=(const PercentPause&) = delete;

private:
    ProgressMonitor* m_pm;
    bool m_old = false;
};

// A named progress information, when the call has a monitor.
inline void progressInfo(SocketParams& sp, const char* name, const char* value) {
    if (sp.m_progressMonitor != nullptr) {
        sp.m_progressMonitor->progressNote(name, value);
    }
}

// The event object behind the call's monitor, or null.
inline ProgressEvent* progressEventOf(SocketParams& sp) {
    return sp.m_progressMonitor != nullptr ? sp.m_progressMonitor->getEventCallback() : nullptr;
}

// The read time-out of the settings as an unsigned wait (a negative value as
// 0, the layers' default).
inline uint32_t timeoutOf(const HttpControl& settings) {
    return settings.readTimeoutMs > 0 ? static_cast<uint32_t>(settings.readTimeoutMs) : 0;
}

// Copies a request header text into `out` with the credentials of every
// "Authorization" and "Proxy-Authorization" line replaced by " ***" after
// the scheme ("Authorization: Basic ***"), for the log: a Basic value is the
// password in base64. Other lines are copied as they are.
void redactAuthorizationLines(const StringBuffer& header, StringBuffer& out);

// RFC 9110 section 7.8: a server switches protocols (101) only to one the
// request's Upgrade field offered, and after the 101 the connection speaks
// that protocol, not HTTP/1.1. True, with the error logged, when `status` is
// 101 and the request head holds no Upgrade field: the exchange fails and
// its connection must be closed.
bool switchedUnasked(int32_t status, const StringBuffer& requestHead, LogBase& log);

}  // namespace zavora
