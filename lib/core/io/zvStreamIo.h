#pragma once
// The shared base of stream objects (the connection).

#include "core/base/RefCountedObject.h"

namespace zavora {

// The reference count and the lock through which a stream object (the
// connection) is shared between its users. It adds nothing to
// RefCountedObject: its other operations have fixed answers that no caller
// consults.
class _zvStreamIo : public RefCountedObject {
public:
    _zvStreamIo() = default;
    ~_zvStreamIo() override = default;
};

}  // namespace zavora
