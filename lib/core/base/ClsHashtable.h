#pragma once
// A public object holding one string-valued hash map.

#include <cstdint>

#include "core/base/ClsBase.h"

namespace zavora {

class _zvHashMap;
class StringBuffer;

// Keys and string values in a map made on the first insertion. Neither
// operation opens a log context or writes to the object's log; both run
// under the object's lock.
class ClsHashtable : public ClsBase {
public:
    static constexpr uint32_t kDefaultBuckets = 521;

    ClsHashtable() = default;
    // Deletes the map under the lock.
    ~ClsHashtable() override;

    // A new object with no map (reference count 1); null when memory runs out.
    static ClsHashtable* createNew();

    // Stores a copy of the value under the key (the last insertion wins);
    // false when the map cannot be made or the insertion fails.
    bool addStr(const char* key, const char* value);
    // Clears out (freeing its memory); false when no map exists yet or the
    // key is absent; otherwise the value.
    bool lookupStr(const char* key, StringBuffer& out);

private:
    uint32_t m_numBuckets = kDefaultBuckets;
    _zvHashMap* m_map = nullptr;
};

}  // namespace zavora
