/*
 * Hands the owned array to deleteBytes when the owner is destroyed.
 */
#include "core/base/ByteArrayOwner.h"

#include "core/text/ZvStr.h"

namespace zavora {

ByteArrayOwner::~ByteArrayOwner() {
    deleteBytes(m_bytes);
    m_bytes = nullptr;
}

}  // namespace zavora
