#pragma once
// Process identity, and the hooks that keep process-wide state sound in the
// child of a fork().

#include <cstdint>

namespace zavora::os {

// The calling process's id.
uint32_t currentProcessId();

// Registers three functions that run around every fork() of the process:
// `prepare` in the forking thread just before the fork, `parent` in the parent
// and `child` in the child just after it (in the child only the forking
// thread exists). Prepare handlers run in the reverse order of registration,
// the other two in registration order; the system holds a lock of its own
// while they run, so a handler must never wait for a thread that may be
// registering handlers. A prepare handler typically takes a lock so that no
// other thread holds it at the moment of the fork; the parent handler
// releases it and the child handler makes it free again (see
// RecursiveLock::resetInForkedChild). Any of the three may be null. False
// when the system cannot register more handlers. Handlers cannot be removed,
// and registering the same functions twice runs them twice.
[[nodiscard]] bool addForkHandlers(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace zavora::os
