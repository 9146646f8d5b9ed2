#pragma once
// A JSON value: a string, a bare literal, an array or an object.

#include <cstdint>

#include "doc/json/JsonList.h"
#include "doc/json/JsonText.h"
#include "doc/json/zvJsonBase.h"

namespace zavora {

class LogBase;
class StringBuffer;
class _zvJsonObject;
struct _zvJsonEmitParams;

// Value kinds: the three text storages of JsonText.h, then these two.
enum : uint8_t { kJsonValueArray = 3, kJsonValueObject = 4 };

// Strings and literals are kept in their JSON source form (escapes
// untouched); the quoted flag says whether the text is written between
// double quotes. An array's payload is its element list (always there):
// values, or objects stored as themselves. An object value's payload is the
// owned object. Every operation tests the validity mark first and fails
// without effect when it is wrong.
//
// 24 bytes: the kind, the quoted flag and the mark share the header's two
// free bytes, and the payload holds a text or the element list itself.
class _zvJsonValue : public _zvJsonBase {
public:
    // The mark: seven bits beside the quoted flag, set by the constructor
    // and cleared by the destructor.
    static constexpr uint8_t kValueMark = 0x72;

    explicit _zvJsonValue(bool quoted)
        : _zvJsonBase(kJsonNodeValue), m_quoted(quoted ? 1 : 0), m_valueMark(kValueMark) {
        jsontext::initEmpty(m_payload.text, m_valueKind);
    }
    ~_zvJsonValue();

    // Null when memory runs out.
    static _zvJsonValue* createNew(_zvJsonDoc* doc, bool quoted);
    // The same for a document's allocator, inline for the parser, which
    // makes one per value.
    static _zvJsonValue* createIn(JsonArena& arena, bool quoted) {
        void* p = arena.alloc(sizeof(_zvJsonValue));
        if (p == nullptr) {
            return nullptr;
        }
        auto* value = new (p) _zvJsonValue(quoted);
        value->m_inArena = 1;
        return value;
    }
    // A new array value (quoted 0) with an empty element list; null on failure.
    static _zvJsonValue* createArray(_zvJsonDoc* doc);
    // A new object value (quoted 0) holding a new empty object; null on failure.
    static _zvJsonValue* createObject(_zvJsonDoc* doc);

    bool isValidValue() const { return m_valueMark == kValueMark; }
    bool isArray() const { return isValidValue() && m_valueKind == kJsonValueArray; }
    bool isObject() const { return isValidValue() && m_valueKind == kJsonValueObject; }
    // The element list of an array value; null for other kinds.
    JsonList* getElements() { return isArray() ? &m_payload.list : nullptr; }
    const JsonList* getElements() const { return isArray() ? &m_payload.list : nullptr; }
    _zvJsonObject* getObject() const { return isObject() ? m_payload.object : nullptr; }

    // Frees what the value held and stores the text (inline or heap) with
    // the quoted flag; false when the heap copy cannot be allocated.
    bool setValueText(const StringBuffer& text, bool quoted, LogBase& log);
    bool setValueTextN(const char* bytes, uint32_t n, bool quoted);
    // Stores a range of the document text (the parser's range mode).
    void setValueRange(uint32_t offset, uint32_t length, bool quoted);
    // True for an array value (whose element list always exists).
    bool ensureArray();
    // Inserts the node into an array value at the index, or appends it when
    // the index is negative or not below the count. Takes the node on success.
    bool addAt(int32_t index, _zvJsonBase* node);
    // The stored text of a string or literal; false for arrays, objects and
    // ranges outside the document text.
    bool textView(const char*& bytes, uint32_t& n) const;

    // Appends the value's text in read form: strings unescaped, literals as
    // written, arrays and objects as compact JSON.
    bool getValueText(StringBuffer& out) const;
    // Appends the value as JSON text; `empty` tells whether it wrote an
    // empty string, array or object.
    bool emitValue(StringBuffer& out, _zvJsonEmitParams& params, bool& empty) const;

    // Continues a path that begins with a subscript (see zvJsonObject_Path.cpp).
    _zvJsonBase* navigateArrayPath(const char* path, char delim, bool create, int createKind,
                                   int mode, int32_t i, int32_t j, int32_t k, LogBase& log);

    // Placed by the compiler in the bytes the base leaves free.
    uint8_t m_valueKind = kJsonTextInline;
    uint8_t m_quoted : 1;
    uint8_t m_valueMark : 7;
    union Payload {
        _zvJsonText text;
        JsonList list;
        _zvJsonObject* object;
    } m_payload;

    // Makes the value an empty array (its former payload already released).
    void becomeArray() {
        m_valueKind = kJsonValueArray;
        m_payload.list = JsonList{nullptr, 0, 0};
    }

private:
    // Frees the heap text, or deletes the element list or the object.
    void releasePayload();
};

}  // namespace zavora
