#pragma once
// String-keyed hash map of owned objects.

#include <cstdint>
#include <new>

#include "core/base/ZavoraObject.h"

namespace zavora {

class StringBuffer;
class ZV_List;
class ZV_ListItem;

// A hash map from NUL-terminated 8-bit keys to owned objects. The bucket
// count is fixed at construction (521 by default, at least 101) and never
// changes; each bucket is a ZV_List made by its first insertion, chains grow
// without limit. Keys hash with djb2 over signed bytes. The last insertion of
// a key wins (the previous value is deleted). The map owns its lists, the
// lists their items, the items their keys and values.
//
// Every operation checks the map magic first and fails (false, 0, null) when
// it is broken. No lock: the owner guards the map. Nothing is logged.
class _zvHashMap : public NonRefCountedObj {
public:
    static constexpr uint32_t kMagic = 0x6119a407u;
    static constexpr uint32_t kDefaultBuckets = 521;
    static constexpr uint32_t kMinBuckets = 101;

    _zvHashMap();
    // 0 gives 521 buckets; a count below 101 gives 101. When the bucket array
    // cannot be allocated, every insertion fails.
    explicit _zvHashMap(uint32_t numBuckets);
    // Deletes every list (keys and values with them); clears magic and count.
    ~_zvHashMap() override;
    _zvHashMap(const _zvHashMap&) = delete;
    _zvHashMap& operator=(const _zvHashMap&) = delete;

    // A new map, or null when the object or its bucket array cannot be made.
    static _zvHashMap* createNew(uint32_t numBuckets);

    uint32_t getNumBuckets() const { return m_numBuckets; }

    // The djb2 hash of the key's text (up to its first NUL) modulo the
    // bucket count.
    uint32_t bucketIndex(const StringBuffer& key) const;
    // The entry of the bucket whose key equals the text; null when absent,
    // the bucket is empty or the index is past the bucket count.
    ZV_ListItem* findBucketEntry(uint32_t index, const StringBuffer& key) const;

    // Stores the value (null allowed) under the key; an existing entry takes
    // the new value. The map owns the value after success; on failure the
    // caller still does.
    bool insertSb(const StringBuffer& key, ZavoraObject* value);
    // The same with a C-string key; false for a null key.
    bool insert(const char* key, ZavoraObject* value);
    // Stores a new StringBuffer holding a copy of the value.
    bool insertString(const char* key, const char* value);
    // Stores the key with no value.
    bool addKey(const char* key);

    bool containsKey(const char* key) const;
    // The value, or null (also for a key stored without a value).
    ZavoraObject* lookupSb(const StringBuffer& key) const;
    // The same with a C-string key; null for a null key.
    ZavoraObject* lookup(const char* key) const;
    // Clears `out`; when the key is found with a StringBuffer value, appends
    // its text and answers true.
    bool lookupString(const char* key, StringBuffer& out) const;

    // Remove the entry, deleting its key and value; false when absent.
    bool removeKey(const char* key);
    bool removeKeySb(const StringBuffer& key);

    bool isValid() const { return m_magic == kMagic; }

private:
    uint32_t m_magic = kMagic;
    uint32_t m_numBuckets = kDefaultBuckets;
    ZV_List** m_buckets = nullptr;
};

// The object of class T (made by `new T()`) that the map holds under `key`,
// made and stored on first use when `create`; null when the map holds none
// and `create` is false, or when memory runs out.
template <class T>
T* objectInMap(_zvHashMap& map, const char* key, bool create) {
    if (auto* found = dynamic_cast<T*>(map.lookup(key))) {
        return found;
    }
    if (!create) {
        return nullptr;
    }
    T* made = new (std::nothrow) T();
    if (made != nullptr && !map.insert(key, made)) {
        delete made;
        made = nullptr;
    }
    return made;
}

}  // namespace zavora
