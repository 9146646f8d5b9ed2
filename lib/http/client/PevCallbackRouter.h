#pragma once
// The progress event that passes library events to the application's
// callback object.

#include <cstdint>

#include "core/io/ProgressEvent.h"

namespace zavora {

class _zvWeakPtr;

// Built from the callback object a public wrapper keeps (a weak pointer to
// it, or none) and the object's kind (ZvCallbacks.h): 1-7 a narrow callback
// object, 8 and 9 a CallbackFunctionSet (UTF-8 and wide texts), 11-17 a wide
// callback object, 21-27 a UTF-16 one. The weak pointer's target is the
// object as its family's root (ZvProgress*, ZvProgressW*, ZvProgressU*) or
// the CallbackFunctionSet*.
//
// Every event clears its abort output, drops what the kind does not take,
// and calls the application's operation with the weak pointer locked, so
// that destroying the callback object (which clears the weak pointer) waits
// for a running callback and later events are dropped. Texts arrive as
// UTF-8 and are converted for the kind. An exception thrown by the
// application is caught here: nothing crosses into the library.
class PevCallbackRouter : public ProgressEvent {
public:
    // Adds a reference to the weak pointer (null allowed).
    PevCallbackRouter(_zvWeakPtr* target, int32_t kind);
    // Releases the weak pointer and sets the kind to 0.
    ~PevCallbackRouter() override;

    // A router on the heap, or null when memory runs out.
    static PevCallbackRouter* createNew(_zvWeakPtr* target, int32_t kind);

    int32_t getKind() const { return m_kind; }

    void PercentDone(uint32_t percent, bool* abort) override;
    void AbortQuery(bool* abort) override;
    void ProgressNote(const char* name, const char* value) override;
    // Hands the task to the application as a ZvTask, ZvTaskW or ZvTaskU
    // (by the kind's width); Run and Cancel on it are refused meanwhile.
    void TaskEnded(ClsBase* task) override;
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
    // Calls fn(target) with the weak pointer locked when the target lives;
    // exceptions from the application are dropped.
    template <class Fn>
    void withTarget(Fn fn);

    int32_t m_kind;
    _zvWeakPtr* m_target;
};

}  // namespace zavora
