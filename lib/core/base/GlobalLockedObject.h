#pragma once
// The process-wide object kept under a lock of its own.

#include "core/base/ZavoraObject.h"

namespace zavora {

// Stores obj as the global object (the lock is made on first use), deleting
// the one held before. False when the lock cannot be made or after
// freeGlobalLockedObject.
bool setGlobalLockedObject(ZavoraObject* obj);
// Once only, and only when the lock exists: under the lock deletes the
// global object and clears it, then deletes the lock. Later calls do nothing.
void freeGlobalLockedObject();

}  // namespace zavora
