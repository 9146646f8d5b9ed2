#pragma once
// An entry of a hash-map bucket.

#include <cstdint>

namespace zavora {

class StringBuffer;
class ZavoraObject;

// One key and its value in a ZV_List. Owns a heap copy of its key (null when
// the key was null) and its value (deleted with ZavoraObject::deleteObject;
// null allowed). Every operation tests the magic; a mismatch goes to the
// library's validity hook and the operation carries on.
class ZV_ListItem {
public:
    static constexpr uint32_t kMagic = 0x5920abc4u;

    ZV_ListItem() = default;
    // Clears the magic, frees the key, deletes the value, clears the links.
    virtual ~ZV_ListItem();
    ZV_ListItem(const ZV_ListItem&) = delete;
    ZV_ListItem& operator=(const ZV_ListItem&) = delete;

    // An empty heap item; null when memory runs out.
    static ZV_ListItem* createNew();

    ZV_ListItem* getNext() const;
    ZavoraObject* getValue() const;
    const char* getKey() const;
    // Byte-wise, case-sensitive comparison of the buffer's text with the key
    // (a null key equals the empty text).
    bool keyEquals(const StringBuffer& key) const;
    // Nothing when it is the same object; otherwise deletes the old value and
    // stores the new one.
    void setValue(ZavoraObject* value);
    bool isValid() const { return m_magic == kMagic; }

private:
    friend class ZV_List;
    void checkMagic() const;

    uint32_t m_magic = kMagic;
    char* m_key = nullptr;
    ZavoraObject* m_value = nullptr;
    ZV_ListItem* m_next = nullptr;
    ZV_ListItem* m_prev = nullptr;
};

}  // namespace zavora
