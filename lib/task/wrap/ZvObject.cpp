/*
 * Keeps the texts that wrappers hand back in a ring whose slots are made on first use, cleared and
 * reused in turn, and freed with the ring.
 */
#include "task/wrap/ZvObject.h"

#include <cstdlib>
#include <new>

#include "core/text/XString.h"

namespace zavora {

ZvObject::~ZvObject() {
    // The block is allocated with malloc by the subclass that sets it.
    std::free(m_ownedBlock);
    m_ownedBlock = nullptr;
}

ZvString::ZvString() : m_text(new (std::nothrow) XString()) {}

ZvString::~ZvString() {
    delete m_text;
    delete m_extra;
}

ZvResultRing::~ZvResultRing() {
    for (ZvString*& s : m_slots) {
        delete s;
        s = nullptr;
    }
}

ZvString* ZvResultRing::next() {
    // The ninth call moves to slot 9; the tenth steps to 10, which wraps to slot 0.
    ++m_index;
    if (m_index > kSize - 1) {
        m_index = 0;
    }
    ZvString*& slot = m_slots[m_index];
    if (slot == nullptr) {
        slot = new (std::nothrow) ZvString();
        // A slot without its text is dropped, so callers need not check m_text.
        if (slot != nullptr && slot->m_text == nullptr) {
            delete slot;
            slot = nullptr;
        }
    }
    if (slot != nullptr) {
        slot->m_text->clear();
    }
    return slot;
}

}  // namespace zavora
