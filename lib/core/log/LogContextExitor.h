#pragma once
// Scope guard that keeps a named log context open for the length of a scope.

#include <cstdint>

namespace zavora {

class LogBase;
class ClsBase;

// Enters a named context on a log when constructed and leaves it when
// destroyed, so the context is closed on every return path. A guard that did
// not enter remembers no log and leaves nothing, which keeps contexts
// balanced.
class LogContextExitor {
public:
    static constexpr uint32_t kMark = 0xcc38a8b8u;

    // Remembers the log and, when it is not null, enters `name` (timed).
    LogContextExitor(LogBase* log, const char* name);
    // When `enter` is true, as above; otherwise remembers no log and does
    // nothing. Used with a per-area detail flag as `enter`.
    LogContextExitor(LogBase& log, const char* name, bool enter = true);
    // The form that opens a public method: remembers the object's own log and
    // has the object write the public-method header (ClsBase::enterMethod),
    // which clears the log and enters the method's context. Defined with the
    // public object base.
    LogContextExitor(ClsBase* obj, const char* methodName);
    // Leaves the remembered log's context (also when the mark is broken),
    // forgets the log and clears the mark.
    virtual ~LogContextExitor();

    LogContextExitor(const LogContextExitor&) = delete;
    LogContextExitor& operator=(const LogContextExitor&) = delete;

    bool isValid() const { return m_mark == kMark; }

protected:
    LogBase* m_log = nullptr;
    uint32_t m_mark = kMark;
};

}  // namespace zavora
