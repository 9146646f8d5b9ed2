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

    // Stores the percent, then answers with the abort request or the router's
    // abort.
    void PercentDone(uint32_t percent, bool* abort) override;
    // The same without storing anything.
    void AbortQuery(bool* abort) override;
    void ProgressNote(const char* name, const char* value) override;
    // Forwarded only for a live public object (one that carries the ClsBase
    // mark); a null or destroyed task is dropped.
    ZV_MARK_GUARDED void TaskEnded(ClsBase* task) override;
    void TextNotice(const char* text) override;
    void DataNotice(const void* data, uint32_t numBytes) override;
    void SendRate(uint64_t byteCount, uint32_t bytesPerSec) override;
    void ReceiveRate(uint64_t byteCount, uint32_t bytesPerSec) override;
    void AuxEvent1(int64_t v, bool* abort) override;
    void AuxEvent2(int64_t v1, int64_t v2) override;
    void AuxEvent3(int64_t v, bool* abort) override;
    void AuxEvent4(int64_t v, bool* abort) override;
    void AuxEvent5(int64_t v1, int64_t v2) override;
    void AuxEvent6(int64_t v, bool* abort) override;
    void AuxEvent7(int64_t v, bool* abort) override;
    void AuxEvent8(int64_t v, bool* abort) override;
    void HttpChunkedStart() override;
    void HttpReceiveStart() override;
    void HttpReceiveEnd(bool success) override;
    void HttpSendStart() override;
    void HttpSendEnd(bool success) override;
    void HttpRedirect(const char* fromUrl, const char* toUrl, bool* abort) override;
    void AuxEvent9(int64_t v1, int64_t v2, bool b, bool* abort) override;
    void AuxEvent10(int64_t v1, int64_t v2, int64_t v3, int64_t v4, int64_t v5, int64_t v6,
                    int32_t i) override;
    void AuxEvent11(const char* text, int64_t v, bool* abort) override;
    void AuxEvent12(const char* text, bool* abort) override;
    void AuxEvent13(const char* text, int64_t v, bool* abort) override;
    void AuxEvent14(const char* text, int64_t v, bool* abort) override;
    void AuxEvent15(const char* text, int64_t v1, int64_t v2, bool* abort) override;
    void AuxEvent16(const char* text, int64_t v1, int64_t v2, int32_t i, bool* abort) override;
    void AuxEvent17(const char* text, int64_t v1, int64_t v2, int32_t i) override;
    void AuxEvent18(const char* text, int64_t v1, int64_t v2, int32_t i, bool* abort) override;
    void AuxEvent19() override;
    void AuxEvent20() override;
    void AuxEvent21() override;
    void AuxEvent22() override;
    void AuxEvent23() override;
    void AuxEvent24() override;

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
