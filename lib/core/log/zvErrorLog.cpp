/*
 * Builds a tree of log entries as contexts open and close, and renders it from the root. Entering
 * attaches a new entry to the current context and pushes it on the stack; leaving pops it, but the
 * entry stays in the tree under its parent. Errors, infos, values and XML lines are attached the
 * same way without being pushed. Nothing here takes a lock, so callers on several threads must
 * serialize their calls.
 */
#include "core/log/zvErrorLog.h"

#include "core/log/LogEntry2.h"
#include "core/text/StringBuffer.h"

namespace zavora {

_zvErrorLog::_zvErrorLog() { reset("ZavoraLog"); }

_zvErrorLog::~_zvErrorLog() { destroyRoot(); }

void _zvErrorLog::destroyRoot() {
    // Only the stack refers to the root, so it must be fetched before the stack is emptied or the
    // tree would be lost.
    auto* rootEntry = static_cast<LogEntry2*>(m_stack.elementAt(0));
    // The stack owns nothing: empty it first, then delete the tree.
    m_stack.removeAllNoDelete();
    LogEntry2::deleteEntry(rootEntry);
    // Refusals counted against the old tree must not swallow leaves meant for the new one.
    m_refusedEnters = 0;
}

void _zvErrorLog::reset(const char* rootName) {
    destroyRoot();
    LogEntry2* r = LogEntry2::createNew();
    if (r == nullptr) {
        return;
    }
    // Until the append succeeds nothing else holds r, so either failure deletes it here and leaves
    // the stack empty.
    if (!r->initContext(rootName, false) || !m_stack.appendObject(r)) {
        LogEntry2::deleteEntry(r);
        return;
    }
    r->setAttached('s');
}

LogEntry2* _zvErrorLog::current() const { return static_cast<LogEntry2*>(m_stack.lastElement()); }

LogEntry2* _zvErrorLog::root() const { return static_cast<LogEntry2*>(m_stack.elementAt(0)); }

void _zvErrorLog::enter(const char* name, bool timed) {
    LogEntry2* cur = current();
    // Inside a refused context nothing opens: the matching leaves must not
    // close contexts that are really open.
    if (m_refusedEnters != 0 || cur == nullptr || !cur->canAddChild()) {
        ++m_refusedEnters;
        return;
    }
    LogEntry2* e = LogEntry2::createNew();
    if (e == nullptr) {
        ++m_refusedEnters;
        return;
    }
    if (!e->initContext(name, timed) || !cur->addChild(e)) {
        LogEntry2::deleteEntry(e);
        ++m_refusedEnters;
        return;
    }
    if (!m_stack.appendObject(e)) {
        // Stays in the tree (its parent owns it) but cannot become current.
        ++m_refusedEnters;
    }
}

uint32_t _zvErrorLog::leave(bool timed) {
    // Refused enters are always the innermost ones, so a plain count pairs them with their leaves.
    // After two refused enters the count is 2, two leaves bring it to 0, and only the third pops a
    // context.
    if (m_refusedEnters != 0) {
        --m_refusedEnters;
        return 0;
    }
    uint32_t elapsed = 0;
    if (m_stack.getSize() >= 2) {
        auto* closing = static_cast<LogEntry2*>(m_stack.pop());
        if (timed && closing != nullptr) {
            elapsed = closing->finishElapsed();
        }
    }
    if (m_stack.getSize() >= 2) {
        if (LogEntry2* cur = current()) {
            cur->pruneEmptyLastChild();
        }
    }
    return elapsed;
}

void _zvErrorLog::addEntry(LogEntry2* entry, bool ok) {
    LogEntry2* cur = current();
    // Takes over entry in every case: it ends up owned by the current context or is deleted here.
    // ok is the result of the entry's init call.
    if (!ok || cur == nullptr || !cur->addChild(entry)) {
        LogEntry2::deleteEntry(entry);
    }
}

void _zvErrorLog::addNameValue(const char* name, const char* value) {
    LogEntry2* cur = current();
    // Checked before allocating; inside a refused context the value is dropped, not attached to
    // the context outside it.
    if (m_refusedEnters != 0 || cur == nullptr || !cur->canAddChild()) {
        return;
    }
    if (LogEntry2* e = LogEntry2::createNew()) {
        addEntry(e, e->initNameValue(name, value));
    }
}

void _zvErrorLog::addError(const char* text) {
    LogEntry2* cur = current();
    if (m_refusedEnters != 0 || cur == nullptr || !cur->canAddChild()) {
        return;
    }
    if (LogEntry2* e = LogEntry2::createNew()) {
        addEntry(e, e->initError(text));
    }
}

void _zvErrorLog::addInfo(const char* text) {
    LogEntry2* cur = current();
    if (m_refusedEnters != 0 || cur == nullptr || !cur->canAddChild()) {
        return;
    }
    if (LogEntry2* e = LogEntry2::createNew()) {
        addEntry(e, e->initInfo(text));
    }
}

void _zvErrorLog::addXml(const char* text) {
    LogEntry2* cur = current();
    if (m_refusedEnters != 0 || cur == nullptr || !cur->canAddChild()) {
        return;
    }
    if (LogEntry2* e = LogEntry2::createNew()) {
        addEntry(e, e->initXml(text));
    }
}

void _zvErrorLog::renderText(StringBuffer& out) const {
    if (LogEntry2* r = root()) {
        r->renderText(out, 0);
    }
}

void _zvErrorLog::renderHtml(StringBuffer& out) const {
    if (LogEntry2* r = root()) {
        r->renderHtml(out);
    }
}

void _zvErrorLog::renderXml(StringBuffer& out) const {
    if (LogEntry2* r = root()) {
        r->renderXml(out, 0);
    }
}

}  // namespace zavora
