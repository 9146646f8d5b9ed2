#pragma once
// The HTTP object's own event object, forwarding each call's events to the
// caller's event object.

#include <atomic>
#include <cstdint>

#include "core/base/ZavoraCritSec.h"
#include "core/containers/ExtPtrArray.h"
#include "core/io/ProgressEvent.h"

namespace zavora {

// A locked list of name/value pairs recorded for a call (owned items).
class EventHistory {
public:
    EventHistory() { m_events.m_deleteItems = true; }
    // Empties the list under the lock.
    void clear();

    ZavoraCritSec m_cs;
    ExtPtrArray m_events;
};

// Each monitored public call of the HTTP object aims the historian at the
// caller's ProgressEvent (or at nothing) and builds its ProgressMonitor over
// the historian, which passes every event on. Without a wrapped event the
// questions are answered with the abort answer (continue unless set).
//
// A forward happens only when the wrapped event is non-null and its event
// mark is intact, inside a catch-all: an exception from the application is
// swallowed and counts as continue. A wrapped event with a broken mark gets
// nothing and the out flag stays as the caller set it. AuxEvent11 to
// AuxEvent24 are not forwarded.
class EventHistorian : public ProgressEvent {
public:
    EventHistorian() = default;
    ~EventHistorian() override = default;

    // The caller's event (not owned), or null; set at the start of each call.
    // A task's sink also becomes the historian's cancel source, so the
    // call's abort checks see the task's cancel at once.
    ZV_MARK_GUARDED void setWrappedEvent(ProgressEvent* event) {
        m_wrapped = event;
        setCancelSource(event != nullptr && event->isEventValid() && event->isAsync() ? event
                                                                                      : nullptr);
    }
    ProgressEvent* getWrappedEvent() const { return m_wrapped; }
    // The answer given when no event is wrapped; cleared at each call start.
    void setAbortAnswer(bool abort) { m_abortAnswer = abort; }
    // The last percent done that passed through (a background call's
    // progress); the HTTP object resets it when a background call starts.
    uint32_t getLastPercentDone() const { return m_lastPercent.load(std::memory_order_relaxed); }
    void setLastPercentDone(uint32_t v) { m_lastPercent.store(v, std::memory_order_relaxed); }
    // Empties the recorded list under its lock.
    void clearEvents() { m_history.clear(); }

    // PercentDone to AuxEvent10 as the class comment says; AuxEvent11 to
    // AuxEvent24 keep the base's answers.
    ZV_PROGRESS_EVENTS_MAIN(ZV_PROGRESS_EVENT_OVERRIDE)

private:
    // The wrapped event when it is set and alive.
    ZV_MARK_GUARDED ProgressEvent* target() const;

    EventHistory m_history;
    std::atomic<bool> m_abortAnswer{false};
    std::atomic<uint32_t> m_lastPercent{0};
    ProgressEvent* m_wrapped = nullptr;
};

// Whether what is fired at `event` reaches a handler: the event is alive,
// and when it is a historian, it wraps a live event of the caller's. A
// caller that would build an event's text only for a handler asks this
// first.
ZV_MARK_GUARDED bool eventReachesHandler(const ProgressEvent* event);

}  // namespace zavora
