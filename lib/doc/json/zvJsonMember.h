#pragma once
// A named member of a JSON object.

#include <cstdint>

#include "doc/json/JsonText.h"
#include "doc/json/zvJsonBase.h"

namespace zavora {

class LogBase;
class StringBuffer;
class _zvJsonValue;

// A name (range, inline or heap text in stored, escaped form) and the owned
// value (null until set; a parse cut short may leave it null).
class _zvJsonMember : public _zvJsonBase {
public:
    _zvJsonMember() : _zvJsonBase(kJsonNodeMember) { jsontext::initEmpty(m_name, m_nameStorage); }
    ~_zvJsonMember();

    // Null when memory runs out.
    static _zvJsonMember* createNew(_zvJsonDoc* doc);
    // The same for a document's allocator, inline for the parser.
    static _zvJsonMember* createIn(JsonArena& arena) {
        void* p = arena.alloc(sizeof(_zvJsonMember));
        if (p == nullptr) {
            return nullptr;
        }
        auto* member = new (p) _zvJsonMember();
        member->m_inArena = 1;
        return member;
    }

    // Inline for up to 15 bytes, otherwise a heap copy; false when the copy
    // cannot be allocated.
    bool setName(const StringBuffer& name);
    bool setNameN(const char* bytes, uint32_t n);
    // The stored name bytes; false when a range name has no document text.
    bool nameView(const char*& bytes, uint32_t& n) const;
    // Replaces the value (the former one is deleted).
    void setValue(_zvJsonValue* value);

    // Placed by the compiler in the bytes the base leaves free.
    uint8_t m_nameStorage = kJsonTextInline;
    _zvJsonText m_name;
    _zvJsonValue* m_value = nullptr;
};

// A member with the name and a new empty array value; null on failure.
_zvJsonMember* newArrayMember(_zvJsonDoc* doc, const StringBuffer& name);
// A member with the name and an object value holding a new empty object;
// null on failure (logged).
_zvJsonMember* newObjectMember(_zvJsonDoc* doc, const StringBuffer& name, LogBase& log);

}  // namespace zavora
