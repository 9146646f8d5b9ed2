#pragma once
// Per-call parameters carried by every data-source read and output-sink write.

#include <cstdint>

namespace zavora {

class LogBase;
class ProgressMonitor;

// The parameters of one streamed call: the call's progress monitor (borrowed,
// may be null) and virtual result queries and setters through which the
// network layers report. A plain object wraps a monitor for the memory and
// file streams and answers false to every result query; the socket-call
// parameters (SocketParams) override them with their result flags.
//
// Belongs to the thread running the call; no lock.
class _zvIoParams {
public:
    explicit _zvIoParams(ProgressMonitor* pm) : m_progressMonitor(pm) {}
    // Only forgets the monitor (it is not owned).
    virtual ~_zvIoParams();
    _zvIoParams(const _zvIoParams&) = delete;
    _zvIoParams& operator=(const _zvIoParams&) = delete;

    virtual bool isSshChannelEof() const;
    virtual bool hasAnyError() const;
    // With a monitor: its abort latch (ProgressMonitor::abortRequested).
    // Without one: the log's abort request, which is consumed (cleared) here.
    virtual bool isAborted(LogBase& log);
    virtual bool isTimedOut() const;
    virtual void setConnectionClosed();
    virtual void setTimedOut();

    // True when the log's abort request is set (left set), otherwise the
    // monitor's pollAbort; false without a monitor.
    bool pollAbort(LogBase& log);
    // The monitor's background-task flag; false without a monitor.
    bool inBackgroundTask() const;

    ProgressMonitor* m_progressMonitor;
    // Set only by SocketParams; the connection object refuses parameters
    // without it.
    bool m_isSocketParams = false;
};

}  // namespace zavora
