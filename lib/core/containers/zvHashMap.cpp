/*
 * Maps text keys to owned objects through a fixed array of buckets, each a linked list created
 * when first needed. Each lookup, insertion or removal hashes the key to a bucket index and then
 * walks that bucket's chain comparing whole keys. The C-string methods copy the key into a
 * temporary StringBuffer and pass it on to this shared path. Values belong to the map once stored,
 * so replacing or removing an entry deletes its value.
 */
#include "core/containers/zvHashMap.h"

#include <cstdlib>
#include <new>

#include "core/containers/ZV_List.h"
#include "core/containers/ZV_ListItem.h"
#include "core/text/StringBuffer.h"

namespace zavora {

_zvHashMap::_zvHashMap() : _zvHashMap(kDefaultBuckets) {}

_zvHashMap::_zvHashMap(uint32_t numBuckets) {
    if (numBuckets == 0) {
        numBuckets = kDefaultBuckets;
    } else if (numBuckets < kMinBuckets) {
        numBuckets = kMinBuckets;
    }
    m_numBuckets = numBuckets;
    // Zeroed memory makes every bucket start as a null list, which the lookup reads as empty.
    m_buckets = static_cast<ZV_List**>(std::calloc(numBuckets, sizeof(ZV_List*)));
}

_zvHashMap::~_zvHashMap() {
    if (m_buckets != nullptr) {
        for (uint32_t i = 0; i < m_numBuckets; ++i) {
            delete m_buckets[i];
            m_buckets[i] = nullptr;
        }
        std::free(m_buckets);
        m_buckets = nullptr;
    }
    m_magic = 0;
    m_numBuckets = 0;
}

_zvHashMap* _zvHashMap::createNew(uint32_t numBuckets) {
    auto* map = new (std::nothrow) _zvHashMap(numBuckets);
    if (map != nullptr && map->m_buckets == nullptr) {
        delete map;
        return nullptr;
    }
    return map;
}

uint32_t _zvHashMap::bucketIndex(const StringBuffer& key) const {
    // 0 is also a real bucket index, so it does not signal an error; findBucketEntry tests the map
    // again itself.
    if (!isValid() || m_numBuckets == 0) {
        return 0;
    }
    // For the key "a" (97) the hash is 5381 * 33 + 97 = 177670, and with 521 buckets the index is
    // 177670 % 521 = 9. Overflow wraps, as the arithmetic is unsigned.
    uint32_t h = 5381;
    for (const char* p = key.getString(); *p != '\0'; ++p) {
        // Bytes count as signed: 0x80..0xFF add c - 256 (wrapping).
        h = h * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    }
    return h % m_numBuckets;
}

ZV_ListItem* _zvHashMap::findBucketEntry(uint32_t index, const StringBuffer& key) const {
    if (!isValid() || m_buckets == nullptr || index >= m_numBuckets) {
        return nullptr;
    }
    ZV_List* list = m_buckets[index];
    if (list == nullptr) {
        return nullptr;
    }
    for (ZV_ListItem* item = list->getHeadItem(); item != nullptr; item = item->getNext()) {
        if (item->keyEquals(key)) {
            return item;
        }
    }
    return nullptr;
}

bool _zvHashMap::insertSb(const StringBuffer& key, ZavoraObject* value) {
    if (!isValid() || m_buckets == nullptr) {
        return false;
    }
    uint32_t index = bucketIndex(key);
    ZV_ListItem* existing = findBucketEntry(index, key);
    if (existing != nullptr) {
        // Reuses the entry with its key and place in the chain; only the value changes, so a key
        // never has two entries.
        existing->setValue(value);
        return true;
    }
    if (m_buckets[index] == nullptr) {
        m_buckets[index] = ZV_List::createNew();
        if (m_buckets[index] == nullptr) {
            return false;
        }
    }
    // The list copies the key text, so the caller's buffer need not outlive the call.
    return m_buckets[index]->addHeadItem(key.getString(), value);
}

bool _zvHashMap::insert(const char* key, ZavoraObject* value) {
    if (key == nullptr || !isValid()) {
        return false;
    }
    StringBuffer sbKey;
    if (!sbKey.append(key)) {
        return false;
    }
    return insertSb(sbKey, value);
}

bool _zvHashMap::insertString(const char* key, const char* value) {
    if (key == nullptr || !isValid()) {
        return false;
    }
    StringBuffer* sbValue = StringBuffer::createNewSbStr(value);
    if (sbValue == nullptr) {
        return false;
    }
    // A failed insertion does not take ownership, so the new buffer has to be freed here.
    if (!insert(key, sbValue)) {
        StringBuffer::deleteSb(sbValue);
        return false;
    }
    return true;
}

// On a key already present this deletes its value and leaves null in its place.
bool _zvHashMap::addKey(const char* key) { return insert(key, nullptr); }

bool _zvHashMap::containsKey(const char* key) const {
    if (key == nullptr || !isValid()) {
        return false;
    }
    StringBuffer sbKey;
    if (!sbKey.append(key)) {
        return false;
    }
    // Tests for the entry rather than its value, so a key stored with null still counts as
    // present.
    return findBucketEntry(bucketIndex(sbKey), sbKey) != nullptr;
}

ZavoraObject* _zvHashMap::lookupSb(const StringBuffer& key) const {
    ZV_ListItem* item = findBucketEntry(bucketIndex(key), key);
    return item != nullptr ? item->getValue() : nullptr;
}

ZavoraObject* _zvHashMap::lookup(const char* key) const {
    if (key == nullptr || !isValid()) {
        return nullptr;
    }
    StringBuffer sbKey;
    if (!sbKey.append(key)) {
        return nullptr;
    }
    return lookupSb(sbKey);
}

bool _zvHashMap::lookupString(const char* key, StringBuffer& out) const {
    out.clear();
    // The cast gives null for an absent key, a null value and a value of another type alike; in
    // each case the answer is false and the output stays empty.
    auto* value = dynamic_cast<StringBuffer*>(lookup(key));
    if (value == nullptr || !value->isValid()) {
        return false;
    }
    return out.appendSb(*value);
}

bool _zvHashMap::removeKeySb(const StringBuffer& key) {
    if (!isValid() || m_buckets == nullptr) {
        return false;
    }
    uint32_t index = bucketIndex(key);
    ZV_ListItem* item = findBucketEntry(index, key);
    if (item == nullptr) {
        return false;
    }
    // The list cannot be null, since the item was found in it. It stays in its bucket even when
    // this empties it, ready for the next insertion.
    m_buckets[index]->removeItem(item);
    return true;
}

bool _zvHashMap::removeKey(const char* key) {
    if (key == nullptr || !isValid()) {
        return false;
    }
    StringBuffer sbKey;
    if (!sbKey.append(key)) {
        return false;
    }
    return removeKeySb(sbKey);
}

}  // namespace zavora
