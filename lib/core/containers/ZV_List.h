#pragma once
// A doubly linked list of keyed entries: one bucket of a hash map.

#include <cstdint>

namespace zavora {

class ZavoraObject;
class ZV_ListItem;

// Owns its items. Every operation tests its magic and those of the
// neighbours it touches; a mismatch goes to the library's validity hook and
// the operation carries on. No lock: the owner guards it.
class ZV_List {
public:
    static constexpr uint32_t kMagic = 0x5920abc4u;

    ZV_List() = default;
    // Deletes every item from the head on; count, head and magic become 0.
    virtual ~ZV_List();
    ZV_List(const ZV_List&) = delete;
    ZV_List& operator=(const ZV_List&) = delete;

    // An empty heap list; null when memory runs out.
    static ZV_List* createNew();

    // Links a new item holding a heap copy of the key and the value in front
    // of the head. False when memory runs out (the caller keeps the value).
    bool addHeadItem(const char* key, ZavoraObject* value);
    ZV_ListItem* getHeadItem() const;
    // Unlinks and deletes the item; nothing for null or an empty list.
    void removeItem(ZV_ListItem* item);
    uint32_t getCount() const { return m_count; }
    bool isValid() const { return m_magic == kMagic; }

private:
    void checkMagic() const;

    uint32_t m_magic = kMagic;
    uint32_t m_count = 0;
    ZV_ListItem* m_head = nullptr;
    ZV_ListItem* m_tail = nullptr;
};

}  // namespace zavora
