/*
 * Counts work done against an expected total, reports it to the application as a percentage and
 * collects the abort answers. consumeProgress adds an amount and fires PercentDone when the figure
 * rises, or AbortQuery when events have been quiet too long; pollAbort asks without any amount.
 * Answers gather in m_aborted, which progressReset clears for a new phase. ProgressMonitorPtr ties
 * a monitor to a scope and creates none when there is no event. The event's mark is tested before
 * a handler is called.
 */
#include "core/io/ProgressMonitor.h"

#include <atomic>
#include <charconv>
#include <new>

#include "core/io/ProgressEvent.h"
#include "core/log/LogBase.h"
#include "core/os/Clock.h"

namespace zavora {

namespace {

std::atomic<bool> g_threadPoolFinalizing{false};

// Above this total calcPercentDone shrinks both amounts, which keeps consumed times scale within
// 64 bits.
constexpr int64_t kScaleDownAbove = 1000000;

}  // namespace

void setThreadPoolFinalizing(bool on) {
    // Relaxed order is enough, since the flag publishes no other data.
    g_threadPoolFinalizing.store(on, std::memory_order_relaxed);
}

bool isThreadPoolFinalizing() { return g_threadPoolFinalizing.load(std::memory_order_relaxed); }

ProgressMonitor* ProgressMonitor::createNew(ProgressEvent* event, uint32_t abortPollMs,
                                            uint32_t percentScale, int64_t total) {
    // Lack of memory gives null instead of an exception, so the caller must test the result.
    ProgressMonitor* pm = new (std::nothrow) ProgressMonitor();
    if (pm == nullptr) {
        return nullptr;
    }
    pm->m_progressEvent = event;
    // Recorded once, so pollAbort can use it later without reading the event.
    pm->m_inBackgroundTask = (event != nullptr) && event->isEventValid() && event->isAsync();
    // Starting from the present tick keeps the first consumeProgress from sending a heartbeat at
    // once.
    pm->m_lastEventTick = os::getTickCount();
    pm->m_totalAmount64 = total > 0 ? total : 0;
    pm->m_abortPollMs = abortPollMs;
    // A scale under 10 selects the default and is not raised to 10; one that is too large is
    // capped.
    if (percentScale < 10) {
        percentScale = kDefaultScale;
    } else if (percentScale > kMaxScale) {
        percentScale = kMaxScale;
    }
    pm->m_percentScale = percentScale;
    return pm;
}

ProgressEvent* ProgressMonitor::liveEvent() const {
    if (m_progressEvent == nullptr || !m_progressEvent->isEventValid()) {
        return nullptr;
    }
    return m_progressEvent;
}

uint32_t ProgressMonitor::calcPercentDone(int64_t consumed, int64_t total) const {
    if (!isValidObject()) {
        return 0;
    }
    // No total counts as complete, which also keeps zero out of the division below.
    if (total < 1) {
        return m_percentScale;
    }
    // Out-of-range amounts are clamped so that consumed * scale cannot
    // overflow; the library's own callers never pass them.
    if (consumed < 0) {
        consumed = 0;
    } else if (consumed > total) {
        consumed = total;
    }
    // Both amounts lose the same digits, so the ratio holds: at scale 100, 2500000 of 10000000
    // becomes 250000 of 1000000 and gives 25.
    while (total > kScaleDownAbove) {
        total /= 10;
        consumed /= 10;
    }
    return static_cast<uint32_t>(consumed * static_cast<int64_t>(m_percentScale) / total);
}

bool ProgressMonitor::consumeProgress(int64_t n, LogBase&) {
    if (!isValidObject()) {
        return false;
    }
    if (n < 0) {
        n = 0;
    }
    uint32_t previous = 0;
    uint32_t current = 0;
    // When percentages are paused or there is no total, nothing is counted and both figures stay
    // 0, which leaves only the heartbeat below.
    if (!m_pausePercent && m_totalAmount64 >= 1) {
        previous = calcPercentDone(m_consumed64, m_totalAmount64);
        // The consumed amount never exceeds the total; comparing against the
        // room left avoids overflowing the sum.
        if (n >= m_totalAmount64 - m_consumed64) {
            m_consumed64 = m_totalAmount64;
        } else {
            m_consumed64 += n;
        }
        current = calcPercentDone(m_consumed64, m_totalAmount64);
    }
    ProgressEvent* event = liveEvent();
    // The amount is counted by now, so the position stays right without an event, and an earlier
    // abort still stands.
    if (event == nullptr) {
        return m_aborted;
    }
    bool abort = false;
    uint32_t now = os::getTickCount();
    // The figure must rise and also pass the highest one sent, so moving back and forward again
    // repeats nothing. With scale 100 and total 1000, going from 101 to 109 stays at 10 and sends
    // no percentage.
    if (!m_pausePercent && current > previous && current > m_lastPercentDone) {
        // PercentDone also lets the handler ask for an abort, so it restarts the heartbeat
        // interval.
        m_lastEventTick = now;
        m_lastPercentDone = current;
        try {
            event->PercentDone(current, &abort);
        } catch (...) {
            // A handler may set the flag and then throw; such an answer is dropped.
            abort = false;
        }
    } else if (!m_suppressHeartbeat && m_abortPollMs != 0 &&
               static_cast<uint32_t>(now - m_lastEventTick) > m_abortPollMs) {
        // Moving both ticks makes pollAbort wait a full interval too.
        m_lastAbortPollTick = now;
        m_lastEventTick = now;
        try {
            event->AbortQuery(&abort);
        } catch (...) {
            abort = false;
        }
    }
    // Only a true answer is stored, so a later false does not withdraw an earlier request.
    if (abort) {
        m_aborted = true;
    }
    return m_aborted;
}

void ProgressMonitor::consumeProgressNoHeartbeat(int64_t n, LogBase& log) {
    if (!isValidObject() || m_pausePercent || n < 0) {
        return;
    }
    bool saved = m_suppressHeartbeat;
    // Holds back AbortQuery only. PercentDone can still fire, and an abort it requests stays in
    // m_aborted although the return value is dropped.
    m_suppressHeartbeat = true;
    (void)consumeProgress(n, log);
    m_suppressHeartbeat = saved;
}

void ProgressMonitor::consumeRemaining(LogBase& log) {
    if (!isValidObject() || m_pausePercent) {
        return;
    }
    int64_t remaining = m_totalAmount64 - m_consumed64;
    if (remaining > 0) {
        consumeProgressNoHeartbeat(remaining, log);
    }
}

void ProgressMonitor::setAmountConsumed(int64_t n, bool& abort, LogBase&) {
    if (!isValidObject()) {
        return;
    }
    if (n < 0) {
        n = 0;
    }
    abort = false;
    uint32_t previous = calcPercentDone(m_consumed64, m_totalAmount64);
    // Sets an absolute position, which may lie below the old one; m_lastPercentDone is not lowered
    // with it. With a total of 0 both figures are the full scale, so nothing fires.
    m_consumed64 = n > m_totalAmount64 ? m_totalAmount64 : n;
    uint32_t current = calcPercentDone(m_consumed64, m_totalAmount64);
    ProgressEvent* event = liveEvent();
    if (event == nullptr || current <= previous || current <= m_lastPercentDone) {
        return;
    }
    m_lastPercentDone = current;
    bool answer = false;
    try {
        event->PercentDone(current, &answer);
    } catch (...) {
        answer = false;
    }
    abort = answer;
    if (answer) {
        m_aborted = true;
    }
}

void ProgressMonitor::progressReset(int64_t total, LogBase& log) {
    if (!isValidObject()) {
        return;
    }
    // These must be cleared before the preset is applied, because setAmountConsumed measures the
    // rise from them. With total 1000, preset 250 and scale 100, the phase opens with a report of
    // 25.
    m_consumed64 = 0;
    m_aborted = false;
    m_lastPercentDone = 0;
    m_totalAmount64 = total > 0 ? total : 0;
    if (m_presetConsumed64 != 0) {
        if (m_presetConsumed64 < 0) {
            m_presetConsumed64 = 0;
        } else if (m_presetConsumed64 > m_totalAmount64) {
            m_presetConsumed64 = m_totalAmount64;
        }
        // The answer to this first report is not an abort of the new phase.
        bool ignored = false;
        setAmountConsumed(m_presetConsumed64, ignored, log);
    }
}

bool ProgressMonitor::pollAbort(LogBase& log) {
    if (!isValidObject()) {
        return false;
    }
    // Answers without asking the application and without setting m_aborted.
    if (m_inBackgroundTask && isThreadPoolFinalizing()) {
        log.logInfo("Aborting async method call because the thread pool is being finalized.");
        return true;
    }
    if (m_aborted) {
        return true;
    }
    if (m_progressEvent == nullptr) {
        return false;
    }
    // Tested ahead of the interval, so a cancel from another thread is seen on the next poll.
    if (m_progressEvent->isEventValid() && m_progressEvent->abortRequested()) {
        return true;
    }
    // An interval of 0 turns off just the query; the checks above still answer.
    if (m_abortPollMs == 0) {
        return false;
    }
    uint32_t now = os::getTickCount();
    // A tick count that went back would make the subtraction below huge, so the interval starts
    // anew from here.
    if (now <= m_lastAbortPollTick) {
        m_lastAbortPollTick = now;
        return false;
    }
    // With an interval of 100 and the last query at 5000, a poll at 5099 returns false and one at
    // 5100 asks.
    if (now - m_lastAbortPollTick < m_abortPollMs) {
        return false;
    }
    fireAbortQuery();
    return m_aborted;
}

bool ProgressMonitor::abortRequested(LogBase& log) {
    if (!isValidObject()) {
        log.logError("Invalid ProgressMonitor Object!");
        return true;
    }
    return m_aborted;
}

void ProgressMonitor::fireAbortQuery() {
    if (!isValidObject()) {
        return;
    }
    uint32_t now = os::getTickCount();
    // Taken before the handler runs, so time spent in it counts towards the next interval.
    m_lastAbortPollTick = now;
    m_lastEventTick = now;
    ProgressEvent* event = liveEvent();
    if (m_aborted || event == nullptr) {
        return;
    }
    // A handler that throws counts as a request to continue, so its answer is
    // taken only when it returns.
    bool answer = false;
    try {
        event->AbortQuery(&answer);
    } catch (...) {
        answer = false;
    }
    if (answer) {
        m_aborted = true;
    }
}

ProgressEvent* ProgressMonitor::getEventCallback() const {
    // The event's own mark is not tested here; the caller does that, as eventOf does for the rate
    // meter.
    return isValidObject() ? m_progressEvent : nullptr;
}

bool ProgressMonitor::inBackgroundTask() const { return isValidObject() && m_inBackgroundTask; }

void ProgressMonitor::progressNote(const char* name, const char* value) {
    if (!isValidObject()) {
        return;
    }
    fireProgressNote(m_progressEvent, name, value);
}

void ProgressMonitor::progressNoteInt64(const char* name, int64_t value) {
    if (!isValidObject() || name == nullptr) {
        return;
    }
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion fits with
    // room for the NUL.
    char text[24];
    std::to_chars_result r = std::to_chars(text, text + sizeof(text) - 1, value);
    *r.ptr = '\0';
    fireProgressNote(m_progressEvent, name, text);
}

void ProgressMonitor::progressNoteInt(const char* name, int32_t value) {
    progressNoteInt64(name, value);
}

ProgressMonitorPtr::ProgressMonitorPtr(ProgressEvent* event, uint32_t abortPollMs,
                                       uint32_t percentScale, int64_t total) {
    if (event != nullptr) {
        m_pm = ProgressMonitor::createNew(event, abortPollMs, percentScale, total < 0 ? 0 : total);
    }
}

ProgressMonitorPtr::~ProgressMonitorPtr() {
    ZavoraObject::deleteObject(m_pm);
    m_pm = nullptr;
}

ProgressMonitor* ProgressMonitorPtr::getPm() {
    if (m_pm != nullptr && !m_pm->isValidObject()) {
        // Forgetting a monitor whose mark is gone also keeps the destructor from passing it to
        // deleteObject.
        m_pm = nullptr;
    }
    return m_pm;
}

void ProgressMonitorPtr::consumeRemaining(LogBase& log) {
    ProgressMonitor* pm = getPm();
    if (pm != nullptr) {
        pm->consumeRemaining(log);
    }
}

}  // namespace zavora
