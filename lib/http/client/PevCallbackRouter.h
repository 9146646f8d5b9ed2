#pragma once
// The progress event that passes library events to the application's
// callback object.

#include <cstdint>

#include "core/io/ProgressEvent.h"

namespace zavora {

class _zvWeakPtr;

// Built from the callback object a public wrapper keeps (a weak pointer to
// it, or none) and the object's kind. With no target, or a kind that takes
// no events, every event is dropped and every abort answer is false.
class PevCallbackRouter : public ProgressEvent {
public:
    // Adds a reference to the weak pointer (null allowed).
    PevCallbackRouter(_zvWeakPtr* target, int32_t kind);
    // Releases the weak pointer and sets the kind to 0.
    ~PevCallbackRouter() override;

    // A router on the heap, or null when memory runs out.
    static PevCallbackRouter* createNew(_zvWeakPtr* target, int32_t kind);

    int32_t getKind() const { return m_kind; }

private:
    int32_t m_kind;
    _zvWeakPtr* m_target;
};

}  // namespace zavora
