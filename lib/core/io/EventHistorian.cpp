/*
 * Stands between a call and the caller's event object, passing events on while recording the last
 * percentage. The methods reach the wrapped event through target(), which yields null when there
 * is none or its mark is broken. PercentDone and AbortQuery also look at the raw pointer, because
 * having no event at all is answered with a preset abort answer, while a broken one leaves the
 * flag alone. The wrapped event must be set before the call fires its events.
 */
#include "core/io/EventHistorian.h"

#include "core/base/CritSecExitor.h"

namespace zavora {

void EventHistory::clear() {
    // Code that touches m_events directly has to hold this same lock. The list owns its items, so
    // removing them also deletes them.
    CritSecExitor lock(&m_cs);
    m_events.removeAllObjects();
}

bool eventReachesHandler(const ProgressEvent* event) {
    // The mark is tested before the dynamic_cast, which reads the object's type information and so
    // needs a live object.
    if (event == nullptr || !event->isEventValid()) {
        return false;
    }
    const auto* historian = dynamic_cast<const EventHistorian*>(event);
    // Looks through one historian and no further. A historian that wraps nothing gives false; one
    // that wraps a live AsyncProgressEvent gives true, even if that sink has no router set.
    const ProgressEvent* wrapped = historian != nullptr ? historian->getWrappedEvent() : event;
    return wrapped != nullptr && wrapped->isEventValid();
}

ProgressEvent* EventHistorian::target() const {
    if (m_wrapped == nullptr || !m_wrapped->isEventValid()) {
        return nullptr;
    }
    return m_wrapped;
}

// Runs `call` on the live wrapped event; an exception from the application
// is swallowed and any out flag is set back to continue.
#define ZV_FORWARD(call, abortFlag)   \
    do {                              \
        ProgressEvent* ev = target(); \
        if (ev == nullptr) {          \
            break;                    \
        }                             \
        try {                         \
            ev->call;                 \
        } catch (...) {               \
            bool* flag = (abortFlag); \
            if (flag != nullptr) {    \
                *flag = false;        \
            }                         \
        }                             \
    } while (false)

void EventHistorian::PercentDone(uint32_t percent, bool* abort) {
    // Recorded whether or not an event is wrapped, so a background call's progress can be read
    // without a handler.
    m_lastPercent.store(percent, std::memory_order_relaxed);
    // Tests the pointer itself and not target(): the preset answer is meant for a call without an
    // event, and a wrapped event with a broken mark must not receive it.
    if (m_wrapped == nullptr) {
        if (abort != nullptr) {
            *abort = m_abortAnswer;
        }
        return;
    }
    // The flag is named twice: once for the handler to write, once for the macro to clear if the
    // handler throws. A handler that sets it to true and then throws therefore leaves false.
    ZV_FORWARD(PercentDone(percent, abort), abort);
}

void EventHistorian::AbortQuery(bool* abort) {
    if (m_wrapped == nullptr) {
        if (abort != nullptr) {
            *abort = m_abortAnswer;
        }
        return;
    }
    ZV_FORWARD(AbortQuery(abort), abort);
}

void EventHistorian::ProgressNote(const char* name, const char* value) {
    // target() may yield null here, and that null is passed on to fireProgressNote as it is.
    fireProgressNote(target(), name, value);
}

void EventHistorian::TaskEnded(ClsBase* task) {
    // Just null is filtered out at this point; an AsyncProgressEvent behind the historian checks
    // the task's validity itself.
    if (task != nullptr) {
        ZV_FORWARD(TaskEnded(task), nullptr);
    }
}

void EventHistorian::TextNotice(const char* text) {
    if (text != nullptr) {
        ZV_FORWARD(TextNotice(text), nullptr);
    }
}

void EventHistorian::DataNotice(const void* data, uint32_t numBytes) {
    // A block of zero bytes still goes through as long as its pointer is not null.
    if (data != nullptr) {
        ZV_FORWARD(DataNotice(data, numBytes), nullptr);
    }
}

void EventHistorian::SendRate(uint64_t byteCount, uint32_t bytesPerSec) {
    // Events without an abort flag pass nullptr as the macro's second argument, so a handler's
    // exception is swallowed and nothing is written back.
    ZV_FORWARD(SendRate(byteCount, bytesPerSec), nullptr);
}

void EventHistorian::ReceiveRate(uint64_t byteCount, uint32_t bytesPerSec) {
    ZV_FORWARD(ReceiveRate(byteCount, bytesPerSec), nullptr);
}

// The preset abort answer plays no part here or in the events below: with nothing wrapped, the
// caller's flag stays untouched.
void EventHistorian::AuxEvent1(int64_t v, bool* abort) { ZV_FORWARD(AuxEvent1(v, abort), abort); }
void EventHistorian::AuxEvent2(int64_t v1, int64_t v2) { ZV_FORWARD(AuxEvent2(v1, v2), nullptr); }
void EventHistorian::AuxEvent3(int64_t v, bool* abort) { ZV_FORWARD(AuxEvent3(v, abort), abort); }
void EventHistorian::AuxEvent4(int64_t v, bool* abort) { ZV_FORWARD(AuxEvent4(v, abort), abort); }
void EventHistorian::AuxEvent5(int64_t v1, int64_t v2) { ZV_FORWARD(AuxEvent5(v1, v2), nullptr); }
void EventHistorian::AuxEvent6(int64_t v, bool* abort) { ZV_FORWARD(AuxEvent6(v, abort), abort); }
void EventHistorian::AuxEvent7(int64_t v, bool* abort) { ZV_FORWARD(AuxEvent7(v, abort), abort); }
void EventHistorian::AuxEvent8(int64_t v, bool* abort) { ZV_FORWARD(AuxEvent8(v, abort), abort); }
void EventHistorian::HttpChunkedStart() { ZV_FORWARD(HttpChunkedStart(), nullptr); }
void EventHistorian::HttpReceiveStart() { ZV_FORWARD(HttpReceiveStart(), nullptr); }
void EventHistorian::HttpReceiveEnd(bool success) { ZV_FORWARD(HttpReceiveEnd(success), nullptr); }
void EventHistorian::HttpSendStart() { ZV_FORWARD(HttpSendStart(), nullptr); }
void EventHistorian::HttpSendEnd(bool success) { ZV_FORWARD(HttpSendEnd(success), nullptr); }

void EventHistorian::HttpRedirect(const char* fromUrl, const char* toUrl, bool* abort) {
    ZV_FORWARD(HttpRedirect(fromUrl, toUrl, abort), abort);
}

void EventHistorian::AuxEvent9(int64_t v1, int64_t v2, bool b, bool* abort) {
    ZV_FORWARD(AuxEvent9(v1, v2, b, abort), abort);
}

void EventHistorian::AuxEvent10(int64_t v1, int64_t v2, int64_t v3, int64_t v4, int64_t v5,
                                int64_t v6, int32_t i) {
    ZV_FORWARD(AuxEvent10(v1, v2, v3, v4, v5, v6, i), nullptr);
}

#undef ZV_FORWARD

}  // namespace zavora
