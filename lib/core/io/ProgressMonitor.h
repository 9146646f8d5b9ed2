#pragma once
// Per-call progress state: percent done, the abort heartbeat and the abort
// latch shared by every layer of one public call.

#include <cstdint>

#include "core/base/ZavoraObject.h"

namespace zavora {

class LogBase;
class ProgressEvent;

// The progress state of one public call. It turns the amount consumed of a
// total into an integer percentage (0 to the scale), fires PercentDone only
// when that percentage grows, fires the AbortQuery heartbeat at most every
// abort-check interval, and latches an abort request so that every layer of
// the call stops (until progressReset starts a new phase).
//
// A monitor has no lock: only the thread that runs the call uses it. The
// event it points to is not owned; an event whose event mark is gone is
// treated as absent. Exceptions thrown by application handlers are swallowed
// and count as a request to continue.
//
// Every operation first tests the validity mark; on a dead monitor it does
// nothing and answers false, 0 or null (abortRequested answers true).
class ProgressMonitor : public ZavoraObject {
public:
    static constexpr uint32_t kDefaultScale = 100;
    static constexpr uint32_t kMaxScale = 100000;

    ~ProgressMonitor() override = default;
    ProgressMonitor(const ProgressMonitor&) = delete;
    ProgressMonitor& operator=(const ProgressMonitor&) = delete;

    // A new heap monitor over `event` (not owned; may be null). A negative
    // total counts as 0 (unknown). Scales below 10 become 100 and above
    // 100000 become 100000. Null when memory runs out.
    ZV_MARK_GUARDED static ProgressMonitor* createNew(ProgressEvent* event, uint32_t abortPollMs,
                                                      uint32_t percentScale, int64_t total);

    // Counts n more units (negative counts as 0, the consumed amount never
    // passes the total) and fires PercentDone when the percentage grew, else
    // the heartbeat when strictly more than the interval passed since the last
    // event. Returns the abort latch.
    ZV_MARK_GUARDED bool consumeProgress(int64_t n, LogBase& log);
    // consumeProgress without the heartbeat; nothing while paused or for a
    // negative n.
    ZV_MARK_GUARDED void consumeProgressNoHeartbeat(int64_t n, LogBase& log);
    // Consumes what is left of the total (heartbeat suppressed) unless paused.
    ZV_MARK_GUARDED void consumeRemaining(LogBase& log);
    // Sets the consumed amount (clamped to 0 .. total) and fires PercentDone
    // when the percentage grew; `abort` receives the handler's answer (and a
    // set answer latches the abort).
    ZV_MARK_GUARDED void setAmountConsumed(int64_t n, bool& abort, LogBase& log);
    // Starts a new phase of `total` units: consumed 0, abort latch and last
    // percentage cleared; a preset amount (resumed download) is clamped to the
    // new total and applied at once.
    ZV_MARK_GUARDED void progressReset(int64_t total, LogBase& log);
    // True when the call must stop: the pool is finalising (background calls
    // only), the latch is set, the task sink was cancelled, or the heartbeat
    // (due when at least the interval passed since the last one, and at the
    // first call) answered with an abort.
    ZV_MARK_GUARDED bool pollAbort(LogBase& log);
    // The abort latch, without any event. A dead monitor logs
    // "Invalid ProgressMonitor Object!" and answers true so that the caller stops.
    ZV_MARK_GUARDED bool abortRequested(LogBase& log);
    // Fires the heartbeat now (unless the latch is already set).
    ZV_MARK_GUARDED void fireAbortQuery();
    // consumed * scale / total in 64-bit arithmetic; the scale for a total
    // below 1. Totals above 1,000,000 are scaled down by tens first.
    ZV_MARK_GUARDED uint32_t calcPercentDone(int64_t consumed, int64_t total) const;
    // The event (null for a dead monitor).
    ZV_MARK_GUARDED ProgressEvent* getEventCallback() const;
    ZV_MARK_GUARDED bool inBackgroundTask() const;
    // Marks the call as running in a task although its event is not the
    // task's sink itself (the HTTP object's historian in front of it): the
    // socket waits then poll in short slices.
    void setInBackgroundTask(bool on) { m_inBackgroundTask = on; }
    // ProgressNote on the event when name and value are non-null.
    ZV_MARK_GUARDED void progressNote(const char* name, const char* value);
    // The same with a decimal value (only the name must be non-null).
    ZV_MARK_GUARDED void progressNoteInt64(const char* name, int64_t value);
    ZV_MARK_GUARDED void progressNoteInt(const char* name, int32_t value);

    uint32_t lastPercentDone() const { return m_lastPercentDone; }
    uint32_t percentScale() const { return m_percentScale; }
    int64_t totalAmount() const { return m_totalAmount64; }
    int64_t amountConsumed() const { return m_consumed64; }
    uint32_t abortPollMs() const { return m_abortPollMs; }
    // Sets the heartbeat interval for the rest of the call (a socket wait in a
    // background task gives a monitor without one a short interval).
    void setAbortPollMs(uint32_t ms) { m_abortPollMs = ms; }

    // Amount already done before the call started (a resumed download);
    // applied by progressReset.
    int64_t m_presetConsumed64 = 0;
    // While true consumption is not counted and only the heartbeat runs. Set
    // around protocol work whose bytes must not move the percentage, and
    // restored to its previous value afterwards.
    bool m_pausePercent = false;
    // While true consumeProgress never fires the heartbeat.
    bool m_suppressHeartbeat = false;

private:
    ProgressMonitor() = default;

    // The event when it is set and its event mark is intact.
    ZV_MARK_GUARDED ProgressEvent* liveEvent() const;

    uint32_t m_lastPercentDone = 0;
    ProgressEvent* m_progressEvent = nullptr;
    bool m_inBackgroundTask = false;
    bool m_aborted = false;
    uint32_t m_lastEventTick = 0;
    int64_t m_totalAmount64 = 0;
    int64_t m_consumed64 = 0;
    uint32_t m_abortPollMs = 0;
    uint32_t m_percentScale = kDefaultScale;
    uint32_t m_lastAbortPollTick = 0;
};

// Owns the monitor of one public call. Without an application event there is
// no monitor at all, so the call runs without progress state.
class ProgressMonitorPtr {
public:
    // Creates the monitor when `event` is non-null (a negative total as 0).
    ProgressMonitorPtr(ProgressEvent* event, uint32_t abortPollMs, uint32_t percentScale,
                       int64_t total);
    // Deletes the monitor.
    ~ProgressMonitorPtr();
    ProgressMonitorPtr(const ProgressMonitorPtr&) = delete;
    ProgressMonitorPtr& operator=(const ProgressMonitorPtr&) = delete;

    // The monitor, or null. A held monitor whose mark is gone is dropped.
    ProgressMonitor* getPm();
    // consumeRemaining on the held monitor, if any.
    void consumeRemaining(LogBase& log);

private:
    ProgressMonitor* m_pm = nullptr;
};

// The library-wide flag that the thread pool raises while it finalises: a
// monitor of a background call then reports an abort at its next pollAbort.
// Read and written by different threads, hence atomic.
void setThreadPoolFinalizing(bool on);
bool isThreadPoolFinalizing();

}  // namespace zavora
