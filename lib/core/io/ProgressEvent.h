#pragma once
// The application-event interface through which long operations report
// progress and ask whether to stop.

#include <atomic>
#include <cstdint>

#include "core/base/ZavoraObject.h"

namespace zavora {

class ClsBase;

// The events of ProgressEvent in their fixed order, one X(name, parameters)
// a row, so that the base and every subclass that takes them all declare the
// same list: a subclass writes ZV_PROGRESS_EVENTS(ZV_PROGRESS_EVENT_OVERRIDE)
// and the compiler checks each override against the base.
//
// ZV_PROGRESS_EVENTS_MAIN, the events the library fires or forwards:
//  - PercentDone: percent done, 0 up to the monitor's scale; base: clears
//    the out flag;
//  - AbortQuery: the abort heartbeat; base: clears the out flag;
//  - ProgressNote: a named progress value (NUL-terminated UTF-8 texts);
//  - TaskEnded: a task's method returned;
//  - SendRate, ReceiveRate: transfer counters and rates of a socket's meter;
//  - AuxEvent1 to AuxEvent8: base: clears the out flag of those that have one;
//  - HttpChunkedStart to HttpSendEnd: HTTP request phases, fired by the HTTP
//    engine;
//  - HttpRedirect: before a redirect is followed; a set flag refuses it;
//    base: clears it;
//  - AuxEvent9: base: the out flag is left as it is.
// ZV_PROGRESS_EVENTS_AUX11_24, AuxEvent11 to AuxEvent24: base: clears the out
// flag of those that have one.
// Notifications other than those named: base: nothing.
#define ZV_PROGRESS_EVENTS_MAIN(X)                                         \
    X(PercentDone, (uint32_t percent, bool* abort))                        \
    X(AbortQuery, (bool* abort))                                           \
    X(ProgressNote, (const char* name, const char* value))                 \
    X(TaskEnded, (ClsBase * task))                                         \
    X(TextNotice, (const char* text))                                      \
    X(DataNotice, (const void* data, uint32_t numBytes))                   \
    X(SendRate, (uint64_t byteCount, uint32_t bytesPerSec))                \
    X(ReceiveRate, (uint64_t byteCount, uint32_t bytesPerSec))             \
    X(AuxEvent1, (int64_t v, bool* abort))                                 \
    X(AuxEvent2, (int64_t v1, int64_t v2))                                 \
    X(AuxEvent3, (int64_t v, bool* abort))                                 \
    X(AuxEvent4, (int64_t v, bool* abort))                                 \
    X(AuxEvent5, (int64_t v1, int64_t v2))                                 \
    X(AuxEvent6, (int64_t v, bool* abort))                                 \
    X(AuxEvent7, (int64_t v, bool* abort))                                 \
    X(AuxEvent8, (int64_t v, bool* abort))                                 \
    X(HttpChunkedStart, ())                                                \
    X(HttpReceiveStart, ())                                                \
    X(HttpReceiveEnd, (bool success))                                      \
    X(HttpSendStart, ())                                                   \
    X(HttpSendEnd, (bool success))                                         \
    X(HttpRedirect, (const char* fromUrl, const char* toUrl, bool* abort)) \
    X(AuxEvent9, (int64_t v1, int64_t v2, bool b, bool* abort))            \
    X(AuxEvent10,                                                          \
      (int64_t v1, int64_t v2, int64_t v3, int64_t v4, int64_t v5, int64_t v6, int32_t i))

#define ZV_PROGRESS_EVENTS_AUX11_24(X)                                                \
    X(AuxEvent11, (const char* text, int64_t v, bool* abort))                         \
    X(AuxEvent12, (const char* text, bool* abort))                                    \
    X(AuxEvent13, (const char* text, int64_t v, bool* abort))                         \
    X(AuxEvent14, (const char* text, int64_t v, bool* abort))                         \
    X(AuxEvent15, (const char* text, int64_t v1, int64_t v2, bool* abort))            \
    X(AuxEvent16, (const char* text, int64_t v1, int64_t v2, int32_t i, bool* abort)) \
    X(AuxEvent17, (const char* text, int64_t v1, int64_t v2, int32_t i))              \
    X(AuxEvent18, (const char* text, int64_t v1, int64_t v2, int32_t i, bool* abort)) \
    X(AuxEvent19, ())                                                                 \
    X(AuxEvent20, ())                                                                 \
    X(AuxEvent21, ())                                                                 \
    X(AuxEvent22, ())                                                                 \
    X(AuxEvent23, ())                                                                 \
    X(AuxEvent24, ())

#define ZV_PROGRESS_EVENTS(X) ZV_PROGRESS_EVENTS_MAIN(X) ZV_PROGRESS_EVENTS_AUX11_24(X)

#define ZV_PROGRESS_EVENT_VIRTUAL(name, params) virtual void name params;
#define ZV_PROGRESS_EVENT_OVERRIDE(name, params) void name params override;

// An application event object. Every long operation of the library reports
// its progress through one: percent done, the abort heartbeat, named progress
// information, transfer rates, task completion and the HTTP request phases.
//
// This base answers every question by clearing the out flag (a pointer to a
// bool that a handler sets to true to request an abort or a skip) and ignores
// every notification. The order of the virtual operations is fixed: every
// subclass (the public callback router, the HTTP object's forwarder, the task
// sink) keeps it. TextNotice, DataNotice and AuxEvent1 to AuxEvent24 are fired
// by no part of the library; they exist to be forwarded to the application.
//
// Besides the ZavoraObject mark an event carries its own event mark: a caller
// that fires through a pointer it does not own tests isEventValid first and
// fires nothing when the mark is gone.
class ProgressEvent : public NonRefCountedObj {
public:
    static constexpr uint32_t kEventMark = 0x77109acdu;

    ProgressEvent();
    // Clears the event mark, then the ZavoraObject part clears its own.
    ~ProgressEvent() override;
    ProgressEvent(const ProgressEvent&) = delete;
    ProgressEvent& operator=(const ProgressEvent&) = delete;

    // Every event of ZV_PROGRESS_EVENTS, virtual; what the base does is said
    // with the list.
    ZV_PROGRESS_EVENTS(ZV_PROGRESS_EVENT_VIRTUAL)

    // Fires ProgressNote(name, value in decimal).
    void infoUInt64(const char* name, uint64_t value);
    void infoUInt32(const char* name, uint32_t value);

    // True only for a task's progress sink.
    bool isAsync() const { return m_isAsync; }

    // True while the object lives (the event mark is intact).
    ZV_MARK_GUARDED bool isEventValid() const {
        return *static_cast<const volatile uint32_t*>(&m_eventMark) == kEventMark;
    }

    // The abort request of a task's sink. It is set by the task's cancel
    // operation on another thread and read at every abort check, hence atomic.
    // An event that forwards to a task's sink (the HTTP object's historian)
    // also answers with that sink's request, so that a cancel reaches the
    // waits of the running call without waiting for its next event.
    bool abortRequested() const {
        if (m_abortRequested.load(std::memory_order_relaxed)) {
            return true;
        }
        const ProgressEvent* src = m_cancelSource.load(std::memory_order_acquire);
        return src != nullptr && src->m_abortRequested.load(std::memory_order_relaxed);
    }
    void setAbortRequested() { m_abortRequested.store(true, std::memory_order_relaxed); }
    // The task sink whose cancel this event passes on (null: none). The
    // setter keeps it set only while the sink is in use by the call.
    void setCancelSource(const ProgressEvent* sink) {
        m_cancelSource.store(sink, std::memory_order_release);
    }

protected:
    // Subclasses that are task sinks set this in their constructor.
    bool m_isAsync = false;

private:
    uint32_t m_eventMark;
    std::atomic<bool> m_abortRequested{false};
    std::atomic<const ProgressEvent*> m_cancelSource{nullptr};
};

// Fires ProgressNote only when the event, the name and the value are all
// non-null and the event mark is intact.
ZV_MARK_GUARDED void fireProgressNote(ProgressEvent* event, const char* name, const char* value);

}  // namespace zavora
