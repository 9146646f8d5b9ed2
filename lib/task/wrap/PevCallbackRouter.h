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

    // Every event, as the class comment says. TaskEnded hands the task to
    // the application as a ZvTask, ZvTaskW or ZvTaskU (by the kind's width);
    // Run and Cancel on it are refused meanwhile.
    ZV_PROGRESS_EVENTS(ZV_PROGRESS_EVENT_OVERRIDE)

private:
    // Calls fn(target) with the weak pointer locked when the target lives;
    // exceptions from the application are dropped.
    template <class Fn>
    void withTarget(Fn fn);

    int32_t m_kind;
    _zvWeakPtr* m_target;
};

}  // namespace zavora
