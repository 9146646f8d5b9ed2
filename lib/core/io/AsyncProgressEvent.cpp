/*
 * Relays the events of a running task to an application router and keeps the latest percentage for
 * another thread to poll. PercentDone and AbortQuery go through answer(), which merges the task's
 * abort request with the router's reply; the other events go through a macro that hands the
 * caller's arguments straight to the router. Both paths fetch the pointer through router() on each
 * call, so a missing or invalid router is skipped. An exception thrown by the router ends here and
 * does not reach the task's work.
 */
#include "core/io/AsyncProgressEvent.h"

#include "core/base/ClsBase.h"
#include "core/base/CritSecExitor.h"

namespace zavora {

// EventHistorian::setWrappedEvent asks isAsync() before it takes an event as its cancel source, so
// this mark is what links a task's cancel to the call's abort checks.
AsyncProgressEvent::AsyncProgressEvent() { m_isAsync = true; }

AsyncProgressEvent::~AsyncProgressEvent() {
    // The lock is a local, so it is released when this body ends, before the ZavoraCritSec base it
    // refers to is destroyed.
    CritSecExitor lock(this);
    ZavoraObject::deleteObject(m_router);
    m_router = nullptr;
}

bool AsyncProgressEvent::setCallbackRouter(ProgressEvent* router) {
    // Setting the same router again must stop here: going on would delete the object and then
    // store the pointer to it.
    if (router == m_router) {
        return true;
    }
    ZavoraObject::deleteObject(m_router);
    m_router = router;
    return true;
}

ProgressEvent* AsyncProgressEvent::router() const {
    // Tested afresh for each event, since the router's mark may have been broken since the last
    // one. getCallbackRouter() returns the raw pointer without this test.
    if (m_router == nullptr || !m_router->isEventValid()) {
        return nullptr;
    }
    return m_router;
}

template <class Ask>
void AsyncProgressEvent::answer(bool* abort, Ask ask) {
    // The task's own request is written out before the router is asked, so the answer already
    // stands if there is no router or the router throws.
    bool cancelled = abortRequested();
    if (abort != nullptr) {
        *abort = cancelled;
    }
    ProgressEvent* r = router();
    if (r == nullptr) {
        return;
    }
    // The router gets a separate flag, so it can add an abort but not clear one. With a cancel
    // pending and a router that writes false, *abort stays true; with no cancel and a router that
    // writes true, it becomes true. The router also gets a valid pointer when the caller passed a
    // null `abort`.
    bool routerAbort = false;
    try {
        ask(r, &routerAbort);
    } catch (...) {
        // The answer stays the task's own abort request.
        return;
    }
    if (routerAbort && abort != nullptr) {
        *abort = true;
    }
}

void AsyncProgressEvent::PercentDone(uint32_t percent, bool* abort) {
    // Stored before the router runs, so a polling thread sees the new value even while the router
    // is busy or after it throws. Relaxed order is enough because the number stands alone and
    // publishes no other data.
    m_percentDone.store(percent, std::memory_order_relaxed);
    answer(abort, [percent](ProgressEvent* r, bool* flag) { r->PercentDone(percent, flag); });
}

void AsyncProgressEvent::AbortQuery(bool* abort) {
    answer(abort, [](ProgressEvent* r, bool* flag) { r->AbortQuery(flag); });
}

// Forwards `call` to the live router inside a catch-all.
#define ZV_TO_ROUTER(call)           \
    do {                             \
        ProgressEvent* r = router(); \
        if (r == nullptr) {          \
            break;                   \
        }                            \
        try {                        \
            r->call;                 \
        } catch (...) {              \
        }                            \
    } while (false)

// The macro pastes its argument after `r->`, so it must be a call of a ProgressEvent member. Its
// `break` leaves the macro's own do/while and not the calling method.
void AsyncProgressEvent::ProgressNote(const char* name, const char* value) {
    ZV_TO_ROUTER(ProgressNote(name, value));
}
ZV_MARK_GUARDED void AsyncProgressEvent::TaskEnded(ClsBase* task) {
    // The task is checked before the router is looked up, so the router is not handed a pointer
    // whose object mark is gone.
    if (task != nullptr && task->checkObjectValidity()) {
        ZV_TO_ROUTER(TaskEnded(task));
    }
}
void AsyncProgressEvent::TextNotice(const char* text) { ZV_TO_ROUTER(TextNotice(text)); }
void AsyncProgressEvent::DataNotice(const void* data, uint32_t numBytes) {
    ZV_TO_ROUTER(DataNotice(data, numBytes));
}
void AsyncProgressEvent::SendRate(uint64_t byteCount, uint32_t bytesPerSec) {
    ZV_TO_ROUTER(SendRate(byteCount, bytesPerSec));
}
void AsyncProgressEvent::ReceiveRate(uint64_t byteCount, uint32_t bytesPerSec) {
    ZV_TO_ROUTER(ReceiveRate(byteCount, bytesPerSec));
}
// Here the router writes directly to the caller's flag and the abort request is not mixed in.
// Without a live router the flag keeps what the caller put there, so it needs a value before the
// call.
void AsyncProgressEvent::AuxEvent1(int64_t v, bool* abort) { ZV_TO_ROUTER(AuxEvent1(v, abort)); }
void AsyncProgressEvent::AuxEvent2(int64_t v1, int64_t v2) { ZV_TO_ROUTER(AuxEvent2(v1, v2)); }
void AsyncProgressEvent::AuxEvent3(int64_t v, bool* abort) { ZV_TO_ROUTER(AuxEvent3(v, abort)); }
void AsyncProgressEvent::AuxEvent4(int64_t v, bool* abort) { ZV_TO_ROUTER(AuxEvent4(v, abort)); }
void AsyncProgressEvent::AuxEvent5(int64_t v1, int64_t v2) { ZV_TO_ROUTER(AuxEvent5(v1, v2)); }
void AsyncProgressEvent::AuxEvent6(int64_t v, bool* abort) { ZV_TO_ROUTER(AuxEvent6(v, abort)); }
void AsyncProgressEvent::AuxEvent7(int64_t v, bool* abort) { ZV_TO_ROUTER(AuxEvent7(v, abort)); }
void AsyncProgressEvent::AuxEvent8(int64_t v, bool* abort) { ZV_TO_ROUTER(AuxEvent8(v, abort)); }
void AsyncProgressEvent::HttpChunkedStart() { ZV_TO_ROUTER(HttpChunkedStart()); }
void AsyncProgressEvent::HttpReceiveStart() { ZV_TO_ROUTER(HttpReceiveStart()); }
void AsyncProgressEvent::HttpReceiveEnd(bool success) { ZV_TO_ROUTER(HttpReceiveEnd(success)); }
void AsyncProgressEvent::HttpSendStart() { ZV_TO_ROUTER(HttpSendStart()); }
void AsyncProgressEvent::HttpSendEnd(bool success) { ZV_TO_ROUTER(HttpSendEnd(success)); }
void AsyncProgressEvent::HttpRedirect(const char* fromUrl, const char* toUrl, bool* abort) {
    ZV_TO_ROUTER(HttpRedirect(fromUrl, toUrl, abort));
}
void AsyncProgressEvent::AuxEvent9(int64_t v1, int64_t v2, bool b, bool* abort) {
    ZV_TO_ROUTER(AuxEvent9(v1, v2, b, abort));
}
void AsyncProgressEvent::AuxEvent10(int64_t v1, int64_t v2, int64_t v3, int64_t v4, int64_t v5,
                                    int64_t v6, int32_t i) {
    ZV_TO_ROUTER(AuxEvent10(v1, v2, v3, v4, v5, v6, i));
}
// This sink forwards the numbered events up to AuxEvent24, whereas EventHistorian defines its
// forwards as far as AuxEvent10.
void AsyncProgressEvent::AuxEvent11(const char* text, int64_t v, bool* abort) {
    ZV_TO_ROUTER(AuxEvent11(text, v, abort));
}
void AsyncProgressEvent::AuxEvent12(const char* text, bool* abort) {
    ZV_TO_ROUTER(AuxEvent12(text, abort));
}
void AsyncProgressEvent::AuxEvent13(const char* text, int64_t v, bool* abort) {
    ZV_TO_ROUTER(AuxEvent13(text, v, abort));
}
void AsyncProgressEvent::AuxEvent14(const char* text, int64_t v, bool* abort) {
    ZV_TO_ROUTER(AuxEvent14(text, v, abort));
}
void AsyncProgressEvent::AuxEvent15(const char* text, int64_t v1, int64_t v2, bool* abort) {
    ZV_TO_ROUTER(AuxEvent15(text, v1, v2, abort));
}
void AsyncProgressEvent::AuxEvent16(const char* text, int64_t v1, int64_t v2, int32_t i,
                                    bool* abort) {
    ZV_TO_ROUTER(AuxEvent16(text, v1, v2, i, abort));
}
void AsyncProgressEvent::AuxEvent17(const char* text, int64_t v1, int64_t v2, int32_t i) {
    ZV_TO_ROUTER(AuxEvent17(text, v1, v2, i));
}
void AsyncProgressEvent::AuxEvent18(const char* text, int64_t v1, int64_t v2, int32_t i,
                                    bool* abort) {
    ZV_TO_ROUTER(AuxEvent18(text, v1, v2, i, abort));
}
void AsyncProgressEvent::AuxEvent19() { ZV_TO_ROUTER(AuxEvent19()); }
void AsyncProgressEvent::AuxEvent20() { ZV_TO_ROUTER(AuxEvent20()); }
void AsyncProgressEvent::AuxEvent21() { ZV_TO_ROUTER(AuxEvent21()); }
void AsyncProgressEvent::AuxEvent22() { ZV_TO_ROUTER(AuxEvent22()); }
void AsyncProgressEvent::AuxEvent23() { ZV_TO_ROUTER(AuxEvent23()); }
void AsyncProgressEvent::AuxEvent24() { ZV_TO_ROUTER(AuxEvent24()); }

#undef ZV_TO_ROUTER

}  // namespace zavora
