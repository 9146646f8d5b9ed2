/*
 * Builds and hands out a name and a value held in two separately owned string buffers. A member
 * without text stays null: the const readers turn that into an empty text, while the buffer
 * getters create the missing buffer and so change the pair.
 */
#include "core/containers/StringPair.h"

#include <new>

#include "core/text/StringBuffer.h"

namespace zavora {

StringPair::~StringPair() {
    StringBuffer::deleteSb(m_key);
    StringBuffer::deleteSb(m_value);
    m_key = nullptr;
    m_value = nullptr;
}

StringPair* StringPair::createNew(const char* name, const char* value) {
    auto* pair = new (std::nothrow) StringPair();
    if (pair == nullptr) {
        return nullptr;
    }
    if (name != nullptr && *name != '\0') {
        pair->m_key = StringBuffer::createNewSbStr(name);
        // The source text is not empty here, so a buffer of size 0 means the copy failed. Deleting
        // the pair also frees whatever members it already has.
        if (pair->m_key == nullptr || pair->m_key->getSize() == 0) {
            delete pair;
            return nullptr;
        }
    }
    if (value != nullptr && *value != '\0') {
        pair->m_value = StringBuffer::createNewSbStr(value);
        if (pair->m_value == nullptr || pair->m_value->getSize() == 0) {
            delete pair;
            return nullptr;
        }
    }
    return pair;
}

const char* StringPair::getKey() const { return m_key != nullptr ? m_key->getString() : ""; }

const char* StringPair::getValue() const { return m_value != nullptr ? m_value->getString() : ""; }

StringBuffer* StringPair::getKeyBuf() {
    if (m_key == nullptr) {
        m_key = StringBuffer::createNewSb();
    }
    return m_key;
}

StringBuffer* StringPair::getValueBuf() {
    if (m_value == nullptr) {
        m_value = StringBuffer::createNewSb();
    }
    return m_value;
}

}  // namespace zavora
