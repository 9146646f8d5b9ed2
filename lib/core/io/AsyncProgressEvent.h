#pragma once
// The progress sink of one background task.

#include <atomic>
#include <cstdint>

#include "core/base/ZavoraCritSec.h"
#include "core/io/ProgressEvent.h"

namespace zavora {

// The ProgressEvent a task passes to the method it runs on a pool worker. It
// keeps the last percentage (which the application polls from its own
// thread), answers every abort question with the task's abort request (set by
// the task's cancel operation, ProgressEvent::setAbortRequested), and passes
// every event on to the application's callback router when one is set.
//
// The router is a ProgressEvent (the public callback router), owned by the
// sink; it is called only while its event mark is intact, inside a catch-all.
// A router cannot undo a cancel: the answer is the abort request or the
// router's own abort.
//
// The percentage and the abort request are read and written by different
// threads without a lock (both atomic). The sink's own lock is taken only by
// its destructor.
class AsyncProgressEvent : public ProgressEvent, public ZavoraCritSec {
public:
    AsyncProgressEvent();
    // Deletes the router under the sink's lock.
    ~AsyncProgressEvent() override;

    // Takes ownership of `router` (may be null); a different router held
    // before is deleted. Always true.
    bool setCallbackRouter(ProgressEvent* router);
    ProgressEvent* getCallbackRouter() const { return m_router; }

    // The last value passed to PercentDone (0 at construction).
    uint32_t getPercentDone() const { return m_percentDone.load(std::memory_order_relaxed); }

    // Every event, forwarded to the live router inside a catch-all, except:
    //  - PercentDone stores the percent, then answers with the abort request
    //    or the router's abort; AbortQuery answers the same without storing;
    //  - TaskEnded is forwarded only for a live public object (one that
    //    carries the ClsBase mark); a null or destroyed task is dropped.
    ZV_PROGRESS_EVENTS(ZV_PROGRESS_EVENT_OVERRIDE)

private:
    // The router when it is set and alive.
    ZV_MARK_GUARDED ProgressEvent* router() const;
    // The answer to PercentDone/AbortQuery: the abort request, or the
    // router's answer to `ask` when it requests an abort.
    template <class Ask>
    void answer(bool* abort, Ask ask);

    ProgressEvent* m_router = nullptr;
    std::atomic<uint32_t> m_percentDone{0};
};

}  // namespace zavora
