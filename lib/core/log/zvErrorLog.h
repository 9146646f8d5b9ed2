#pragma once
// The recording log's tree and its stack of open contexts.

#include <cstdint>

#include "core/base/ZavoraObject.h"
#include "core/containers/ExtPtrArray.h"

namespace zavora {

class LogEntry2;
class StringBuffer;

// Owns the root context; the stack (which owns nothing) holds the open
// contexts, the root at 0 and the current one last. When a new root cannot be
// made, the stack stays empty and every operation records nothing.
//
// An enter that is refused (no current context, or the current one already
// holds the maximum number of children) is remembered, so that its matching
// leave closes nothing: later entries keep landing in the context that was
// current.
class _zvErrorLog : public ZavoraObject {
public:
    _zvErrorLog();
    ~_zvErrorLog() override;
    _zvErrorLog(const _zvErrorLog&) = delete;
    _zvErrorLog& operator=(const _zvErrorLog&) = delete;

    // Deletes the whole tree and starts a new untimed root named rootName.
    void reset(const char* rootName);
    // Opens a child context of the current one and makes it current.
    void enter(const char* name, bool timed);
    // Closes the current context (never the root); returns its elapsed
    // milliseconds when timed, else 0. Then, when the new current context is
    // not the root, drops its last child if that is an empty context. The
    // leave matching a refused enter does nothing and returns 0.
    uint32_t leave(bool timed);
    void addNameValue(const char* name, const char* value);
    void addError(const char* text);
    void addInfo(const char* text);
    void addXml(const char* text);

    // Renderings of the root (depth 0), appended to out.
    void renderText(StringBuffer& out) const;
    void renderHtml(StringBuffer& out) const;
    void renderXml(StringBuffer& out) const;

    // The current context, or null.
    LogEntry2* current() const;
    // The root, or null.
    LogEntry2* root() const;
    // Number of open contexts, the root included.
    int32_t depth() const { return m_stack.getSize(); }

private:
    void destroyRoot();
    void addEntry(LogEntry2* entry, bool ok);

    ExtPtrArray m_stack;
    // Refused enters not yet matched by a leave (they nest above the
    // current context).
    uint32_t m_refusedEnters = 0;
};

}  // namespace zavora
