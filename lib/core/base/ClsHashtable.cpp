/*
 * Guards a string map with the object's lock and makes it on the first addStr. Until then
 * lookupStr has no map to ask and reports the key as absent.
 */
#include "core/base/ClsHashtable.h"

#include <new>

#include "core/base/CritSecExitor.h"
#include "core/containers/zvHashMap.h"
#include "core/text/StringBuffer.h"

namespace zavora {

ClsHashtable::~ClsHashtable() {
    CritSecExitor lock(this);
    delete m_map;
    m_map = nullptr;
}

ClsHashtable* ClsHashtable::createNew() { return new (std::nothrow) ClsHashtable(); }

bool ClsHashtable::addStr(const char* key, const char* value) {
    CritSecExitor lock(this);
    if (m_map == nullptr) {
        m_map = _zvHashMap::createNew(m_numBuckets);
        if (m_map == nullptr) {
            return false;
        }
    }
    return m_map->insertString(key, value);
}

bool ClsHashtable::lookupStr(const char* key, StringBuffer& out) {
    CritSecExitor lock(this);
    // Cleared before the map test, so a failed lookup leaves no old value behind.
    out.clearAndFree();
    if (m_map == nullptr) {
        return false;
    }
    return m_map->lookupString(key, out);
}

}  // namespace zavora
