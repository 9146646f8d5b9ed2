/*
 * Answers the queries of a streamed call with no socket behind it: result queries say no, setters
 * do nothing, and abort questions go to the borrowed progress monitor and the log's abort flag.
 */
#include "core/io/zvIoParams.h"

#include "core/io/ProgressMonitor.h"
#include "core/log/LogBase.h"

namespace zavora {

_zvIoParams::~_zvIoParams() { m_progressMonitor = nullptr; }

bool _zvIoParams::isSshChannelEof() const { return false; }

bool _zvIoParams::hasAnyError() const { return false; }

bool _zvIoParams::isAborted(LogBase& log) {
    if (m_progressMonitor != nullptr) {
        return m_progressMonitor->abortRequested(log);
    }
    if (log.m_abortRequested) {
        // Clearing the flag makes one request stop one operation, not the next one using this log
        // too.
        log.m_abortRequested = false;
        return true;
    }
    return false;
}

bool _zvIoParams::isTimedOut() const { return false; }

void _zvIoParams::setConnectionClosed() {}

void _zvIoParams::setTimedOut() {}

bool _zvIoParams::pollAbort(LogBase& log) {
    // Tested before the monitor, so a request on the log wins without the monitor being asked.
    if (log.m_abortRequested) {
        return true;
    }
    if (m_progressMonitor != nullptr) {
        return m_progressMonitor->pollAbort(log);
    }
    return false;
}

bool _zvIoParams::inBackgroundTask() const {
    return m_progressMonitor != nullptr && m_progressMonitor->inBackgroundTask();
}

}  // namespace zavora
