#include "http/client/ZvObject.h"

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

}  // namespace zavora
