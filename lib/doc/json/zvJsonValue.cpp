/*
 * Creates JSON value nodes, swaps their contents and reads them back as text. The kind byte tells
 * which member of the payload union is live, so kind and payload have to change together. Both
 * text setters and the destructor go through one release step, which picks the way to free by that
 * kind. Text stays in JSON source form and is unescaped only when it is read.
 */
#include "doc/json/zvJsonValue.h"

#include <new>

#include "core/text/StringBuffer.h"
#include "doc/json/zvJsonDoc.h"
#include "doc/json/zvJsonEmitParams.h"
#include "doc/json/zvJsonObject.h"

namespace zavora {

// A parsed document has millions of these: keep the layout tight.
static_assert(sizeof(_zvJsonValue) == 24);

_zvJsonValue::~_zvJsonValue() {
    // With a wrong mark the kind and payload mean nothing, so nothing is freed through them.
    if (isValidValue()) {
        releasePayload();
    }
    m_valueMark = 0;
    // Kept by the store below: the compiler may not drop it as dead at the
    // end of the value's lifetime.
    __asm__ volatile("" : : "r"(this) : "memory");
}

_zvJsonValue* _zvJsonValue::createNew(_zvJsonDoc* doc, bool quoted) {
    return makeNode<_zvJsonValue>(doc, quoted);
}

_zvJsonValue* _zvJsonValue::createArray(_zvJsonDoc* doc) {
    _zvJsonValue* value = createNew(doc, false);
    if (value == nullptr) {
        return nullptr;
    }
    value->becomeArray();
    return value;
}

_zvJsonValue* _zvJsonValue::createObject(_zvJsonDoc* doc) {
    _zvJsonObject* obj = _zvJsonObject::createNew(doc);
    if (obj == nullptr) {
        return nullptr;
    }
    _zvJsonValue* value = createNew(doc, false);
    if (value == nullptr) {
        // No value owns the object yet, so it has to be deleted here.
        _zvJsonBase::deleteObject(obj);
        return nullptr;
    }
    // A new value holds only empty text, so its payload is overwritten without a release.
    value->m_valueKind = kJsonValueObject;
    value->m_payload.object = obj;
    return value;
}

void _zvJsonValue::releasePayload() {
    if (m_valueKind == kJsonValueArray || m_valueKind == kJsonValueObject) {
        // Deep arrays and objects go through the work list, never recursion.
        JsonNodeList pending;
        detachChildren(this, pending);
        releaseDetached(pending);
        if (m_valueKind == kJsonValueArray) {
            listDeleteItems(m_payload.list);
            listFreeSlots(this, m_payload.list);
        } else {
            _zvJsonBase::deleteObject(m_payload.object);
        }
        // Back to empty text, so that the kind no longer names the list or object just freed.
        jsontext::initEmpty(m_payload.text, m_valueKind);
        return;
    }
    jsontext::release(m_payload.text, m_valueKind);
}

bool _zvJsonValue::setValueText(const StringBuffer& text, bool quoted, LogBase& /*log*/) {
    return setValueTextN(text.getString(), text.getSize(), quoted);
}

bool _zvJsonValue::setValueTextN(const char* bytes, uint32_t n, bool quoted) {
    if (!isValidValue()) {
        return false;
    }
    // The former content goes before the copy is tried: a false result does not bring it back.
    releasePayload();
    m_quoted = quoted ? 1 : 0;
    const bool ok = jsontext::storeCopy(m_payload.text, m_valueKind, bytes, n);
    if (m_valueKind == kJsonTextHeap) {
        noteHeapPart(this);
    }
    return ok;
}

void _zvJsonValue::setValueRange(uint32_t offset, uint32_t length, bool quoted) {
    if (!isValidValue()) {
        return;
    }
    releasePayload();
    m_quoted = quoted ? 1 : 0;
    jsontext::storeRange(m_payload.text, m_valueKind, offset, length);
}

// Converts nothing: a text or object value gives false and stays as it is.
bool _zvJsonValue::ensureArray() { return isValidValue() && m_valueKind == kJsonValueArray; }

bool _zvJsonValue::addAt(int32_t index, _zvJsonBase* node) {
    if (node == nullptr || !ensureArray()) {
        return false;
    }
    return listInsert(this, m_payload.list, index, node);
}

bool _zvJsonValue::textView(const char*& bytes, uint32_t& n) const {
    // Relies on the heap kind being the highest text kind, so one comparison turns away arrays (3)
    // and objects (4).
    if (!isValidValue() || m_valueKind > kJsonTextHeap) {
        return false;
    }
    return jsontext::view(m_payload.text, m_valueKind, this, bytes, n);
}

bool _zvJsonValue::getValueText(StringBuffer& out) const {
    if (!isValidValue()) {
        return false;
    }
    if (m_valueKind == kJsonValueArray || m_valueKind == kJsonValueObject) {
        _zvJsonEmitParams params;
        bool empty = false;
        return emitValue(out, params, empty);
    }
    const char* bytes = nullptr;
    uint32_t n = 0;
    if (!textView(bytes, n)) {
        return false;
    }
    if (n == 0) {
        return true;
    }
    // A quoted a\nb is stored as four characters and appended as three, with a real line feed; an
    // unquoted true is appended unchanged.
    if (m_quoted != 0) {
        return StringBuffer::jsonUnescapeAppend(bytes, n, out);
    }
    return out.appendN(bytes, n);
}

}  // namespace zavora
