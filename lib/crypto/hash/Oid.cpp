/*
 * Holds the arcs of an object identifier in a fixed array and renders them as dotted decimal text.
 */
#include "crypto/hash/Oid.h"

#include <cstring>

#include "core/text/StringBuffer.h"

namespace zavora {

Oid::Oid() : m_arcs{}, m_numArcs(0) {}

Oid::~Oid() {}

bool Oid::setArcs(const uint32_t* arcs, uint32_t count) {
    if (arcs == nullptr || count == 0 || count > kMaxArcs) {
        return false;
    }
    std::memcpy(m_arcs, arcs, count * sizeof(uint32_t));
    m_numArcs = count;
    return true;
}

// Arcs 1, 2, 840 give "1.2.840"; on failure the part already appended stays in out.
bool Oid::toDottedString(StringBuffer& out) const {
    for (uint32_t i = 0; i < m_numArcs; ++i) {
        if (i != 0 && !out.appendChar('.')) {
            return false;
        }
        if (!out.appendUInt(m_arcs[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace zavora
