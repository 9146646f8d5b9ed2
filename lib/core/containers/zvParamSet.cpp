/*
 * Keeps name/value pairs in insertion order until they are sorted, and finds them by a linear,
 * case-sensitive search on the name. The embedded array deletes the pairs when it is cleared or
 * destroyed, whereas a pair taken out singly is deleted by the code that removes it.
 */
#include "core/containers/zvParamSet.h"

#include <cstring>

#include "core/containers/StringPair.h"

namespace zavora {

_zvParamSet::_zvParamSet() { m_params.m_deleteItems = true; }

_zvParamSet::~_zvParamSet() = default;

StringPair* _zvParamSet::paramAt(int32_t index) const {
    return static_cast<StringPair*>(m_params.elementAt(index));
}

bool _zvParamSet::addParam(const char* name, const char* value, bool allowDuplicates) {
    if (name == nullptr) {
        return false;
    }
    if (!allowDuplicates) {
        // Runs before the new pair is made, so if a later step fails the old pairs with this name
        // are already gone.
        removeParam(name, true);
    }
    StringPair* pair = StringPair::createNew(name, value);
    if (pair == nullptr) {
        return false;
    }
    if (!m_params.appendObject(pair)) {
        delete pair;
        return false;
    }
    return true;
}

int32_t _zvParamSet::findParam(const char* name) const {
    if (name == nullptr) {
        return -1;
    }
    int32_t n = m_params.getSize();
    for (int32_t i = 0; i < n; ++i) {
        const StringPair* pair = paramAt(i);
        // A pair made without a name reads as "", so searching for the empty text finds it.
        if (pair != nullptr && std::strcmp(pair->getKey(), name) == 0) {
            return i;
        }
    }
    return -1;
}

bool _zvParamSet::removeParam(const char* name, bool all) {
    if (name == nullptr) {
        return false;
    }
    // The index moves on only when nothing was removed, because the next pair slides into the
    // freed place. Removing x from a, x, x, b deletes twice at index 1 and then goes on to b.
    for (int32_t i = 0; i < m_params.getSize();) {
        const StringPair* pair = paramAt(i);
        if (pair != nullptr && std::strcmp(pair->getKey(), name) == 0) {
            ZavoraObject::deleteObject(m_params.removeAt(i));
            if (!all) {
                break;
            }
            continue;
        }
        ++i;
    }
    return true;
}

void _zvParamSet::removeAllParams() { m_params.removeAllObjects(); }

int32_t _zvParamSet::compare(int32_t mode, const void* a, const void* b) {
    if (a == nullptr || b == nullptr || (mode != 10 && mode != 11)) {
        return 0;
    }
    // The arguments point at array cells, which themselves hold the pair pointers, hence the extra
    // dereference.
    const auto* pa = *static_cast<StringPair* const*>(a);
    const auto* pb = *static_cast<StringPair* const*>(b);
    if (pa == nullptr || pb == nullptr) {
        return 0;
    }
    int c = std::strcmp(pa->getKey(), pb->getKey());
    return mode == 10 ? c : -c;
}

}  // namespace zavora
