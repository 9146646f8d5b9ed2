#include "doc/json/zvJsonDoc.h"

#include <new>

#include "core/text/StringBuffer.h"
#include "doc/json/zvJsonObject.h"

namespace zavora {

_zvJsonDoc::~_zvJsonDoc() {
    // The allocator frees its slabs whole when it goes, right after this
    // body: the tree's own blocks are not handed back one by one. A tree that
    // holds nothing from outside them (a parsed document nothing was given
    // afterwards) is not walked at all.
    if (m_arena.holdsOutside() || (m_top != nullptr && m_top->m_inArena == 0)) {
        dropTree(m_top, &m_arena);
    }
    m_top = nullptr;
}

_zvJsonDoc* _zvJsonDoc::createNew() { return new (std::nothrow) _zvJsonDoc(); }

bool _zvJsonDoc::initEmpty() {
    JsonNodeList pending;
    detachChildren(this, pending);
    releaseDetached(pending);
    _zvJsonBase::deleteObject(m_top);
    m_top = _zvJsonObject::createNew(this);
    m_text.clear();
    return m_top != nullptr;
}

bool _zvJsonDoc::appendUnescapedRange(uint32_t offset, uint32_t length, StringBuffer& out) const {
    uint64_t end = static_cast<uint64_t>(offset) + length;
    if (end > m_text.getSize()) {
        return false;
    }
    if (length == 0) {
        return true;
    }
    return StringBuffer::jsonUnescapeAppend(
        reinterpret_cast<const char*>(m_text.getData()) + offset, length, out);
}

bool _zvJsonDoc::appendRawRange(uint32_t offset, uint32_t length, StringBuffer& out) const {
    uint64_t end = static_cast<uint64_t>(offset) + length;
    if (end > m_text.getSize()) {
        return false;
    }
    if (length == 0) {
        return true;
    }
    return out.appendN(m_text.getData() + offset, length);
}

}  // namespace zavora
