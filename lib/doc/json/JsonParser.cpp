#include "doc/json/JsonParser.h"

#include <cstdint>

#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtIntArray.h"
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/text/AsciiChar.h"
#include "doc/json/zvJsonDoc.h"
#include "doc/json/zvJsonMember.h"
#include "doc/json/zvJsonObject.h"
#include "doc/json/zvJsonValue.h"

namespace zavora {

namespace {

enum ScanState : int32_t { kStateObject = 1, kStateMemberValue = 2, kStateArray = 3 };

inline bool endsLiteral(uint8_t c) { return asciiIsWhite(c) || c == ',' || c == ']' || c == '}'; }

// The scan over one input. Every read is bounds-checked against n.
class Scanner {
public:
    Scanner(_zvJsonDoc* doc, const uint8_t* p, uint32_t n, bool rangeMode)
        : m_doc(doc), m_p(p), m_n(n), m_range(rangeMode) {
        m_nodes.m_borrowed = true;
    }

    bool run(_zvJsonObject* top, uint32_t start);

private:
    bool push(int32_t state, _zvJsonBase* node) {
        if (!m_states.append(state)) {
            return false;
        }
        if (!m_nodes.appendObject(node)) {
            (void)m_states.pop();
            return false;
        }
        return true;
    }
    void skipSpace() {
        while (m_pos < m_n && asciiIsWhite(m_p[m_pos])) {
            ++m_pos;
        }
    }
    // From just after an opening quote: finds the closing quote not preceded
    // by a backslash. On success `len` is the byte count between the quotes
    // and m_pos is past the closing quote. False when the text runs out.
    bool scanQuoted(uint32_t& begin, uint32_t& len) {
        begin = m_pos;
        uint32_t i = m_pos;
        while (i < m_n) {
            uint8_t c = m_p[i];
            if (c == '\\') {
                i += 2;
                continue;
            }
            if (c == '"') {
                len = i - begin;
                m_pos = i + 1;
                return true;
            }
            ++i;
        }
        m_pos = m_n;
        return false;
    }
    // A bare literal from m_pos up to the next terminator (not consumed).
    // False when the text runs out first (no terminator).
    bool scanLiteral(uint32_t& begin, uint32_t& len) {
        begin = m_pos;
        uint32_t i = m_pos;
        while (i < m_n && !endsLiteral(m_p[i])) {
            ++i;
        }
        if (i >= m_n) {
            m_pos = m_n;
            return false;
        }
        len = i - begin;
        m_pos = i;
        return true;
    }
    bool storeName(_zvJsonMember* member, uint32_t begin, uint32_t len) {
        if (len == 0) {
            return true;
        }
        if (m_range) {
            jsontext::storeRange(member->m_name, member->m_nameStorage, begin, len);
            return true;
        }
        return member->setNameN(reinterpret_cast<const char*>(m_p) + begin, len);
    }
    bool storeText(_zvJsonValue* value, uint32_t begin, uint32_t len) {
        if (len == 0) {
            return true;
        }
        if (m_range) {
            value->setValueRange(begin, len, value->m_quoted != 0);
            return true;
        }
        return value->setValueTextN(reinterpret_cast<const char*>(m_p) + begin, len,
                                    value->m_quoted != 0);
    }
    // A new string or literal value holding the scanned text; null on failure.
    _zvJsonValue* newScalar(bool quoted, uint32_t begin, uint32_t len) {
        _zvJsonValue* value = _zvJsonValue::createNew(m_doc, quoted);
        if (value == nullptr) {
            return nullptr;
        }
        if (!storeText(value, begin, len)) {
            ZavoraObject::deleteObject(value);
            return nullptr;
        }
        return value;
    }

    bool stepObject(_zvJsonObject* obj);
    bool stepMemberValue(_zvJsonMember* member);
    bool stepArray(_zvJsonValue* array);

    _zvJsonDoc* m_doc;
    const uint8_t* m_p;
    uint32_t m_n;
    uint32_t m_pos = 0;
    bool m_range;
    ExtIntArray m_states;
    ExtPtrArray m_nodes;
};

bool Scanner::run(_zvJsonObject* top, uint32_t start) {
    m_pos = start;
    if (!push(kStateObject, top)) {
        return false;
    }
    while (m_states.getSize() > 0 && m_pos < m_n) {
        int32_t state = m_states.pop();
        ZavoraObject* node = m_nodes.pop();
        if (node == nullptr) {
            continue;
        }
        bool ok = true;
        switch (state) {
            case kStateObject:
                ok = stepObject(static_cast<_zvJsonObject*>(node));
                break;
            case kStateMemberValue:
                ok = stepMemberValue(static_cast<_zvJsonMember*>(node));
                break;
            case kStateArray:
                ok = stepArray(static_cast<_zvJsonValue*>(node));
                break;
            default:
                break;
        }
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool Scanner::stepObject(_zvJsonObject* obj) {
    while (m_pos < m_n && m_p[m_pos] != '}' && m_p[m_pos] != '"') {
        ++m_pos;
    }
    if (m_pos >= m_n) {
        return true;
    }
    if (m_p[m_pos] == '}') {
        ++m_pos;
        return true;
    }
    ++m_pos;
    uint32_t begin = 0;
    uint32_t len = 0;
    if (!scanQuoted(begin, len)) {
        return true;  // a name cut off by the end of the text is not stored
    }
    _zvJsonMember* member = _zvJsonMember::createNew(m_doc);
    if (member == nullptr) {
        return false;
    }
    if (!storeName(member, begin, len) || !obj->appendMember(member)) {
        ZavoraObject::deleteObject(member);
        return false;
    }
    while (m_pos < m_n && m_p[m_pos] != ':') {
        ++m_pos;
    }
    if (m_pos < m_n) {
        ++m_pos;
    }
    return push(kStateObject, obj) && push(kStateMemberValue, member);
}

bool Scanner::stepMemberValue(_zvJsonMember* member) {
    skipSpace();
    if (m_pos >= m_n) {
        return true;
    }
    uint8_t c = m_p[m_pos];
    if (c == '{') {
        ++m_pos;
        _zvJsonValue* value = _zvJsonValue::createObject(m_doc);
        if (value == nullptr) {
            return false;
        }
        member->setValue(value);
        return push(kStateObject, value->m_payload.object);
    }
    if (c == '[') {
        ++m_pos;
        _zvJsonValue* value = _zvJsonValue::createArray(m_doc);
        if (value == nullptr) {
            return false;
        }
        member->setValue(value);
        return push(kStateArray, value);
    }
    uint32_t begin = 0;
    uint32_t len = 0;
    bool quoted = (c == '"');
    if (quoted) {
        ++m_pos;
        if (!scanQuoted(begin, len)) {
            return true;
        }
    } else if (!scanLiteral(begin, len)) {
        return true;
    }
    _zvJsonValue* value = newScalar(quoted, begin, len);
    if (value == nullptr) {
        return false;
    }
    member->setValue(value);
    return true;
}

bool Scanner::stepArray(_zvJsonValue* array) {
    while (m_pos < m_n && (asciiIsWhite(m_p[m_pos]) || m_p[m_pos] == ',')) {
        ++m_pos;
    }
    if (m_pos >= m_n) {
        return true;
    }
    uint8_t c = m_p[m_pos];
    if (c == ']' || c == '}') {
        ++m_pos;
        return true;
    }
    if (c == '[') {
        ++m_pos;
        _zvJsonValue* inner = _zvJsonValue::createArray(m_doc);
        if (inner == nullptr) {
            return false;
        }
        if (!array->addAt(-1, inner)) {
            ZavoraObject::deleteObject(inner);
            return false;
        }
        return push(kStateArray, array) && push(kStateArray, inner);
    }
    if (c == '{') {
        ++m_pos;
        _zvJsonObject* obj = _zvJsonObject::createNew(m_doc);
        if (obj == nullptr) {
            return false;
        }
        if (!array->addAt(-1, obj)) {
            ZavoraObject::deleteObject(obj);
            return false;
        }
        return push(kStateArray, array) && push(kStateObject, obj);
    }
    uint32_t begin = 0;
    uint32_t len = 0;
    bool quoted = (c == '"');
    if (quoted) {
        ++m_pos;
        if (!scanQuoted(begin, len)) {
            return true;
        }
    } else if (!scanLiteral(begin, len)) {
        return true;
    }
    _zvJsonValue* value = newScalar(quoted, begin, len);
    if (value == nullptr) {
        return false;
    }
    if (!array->addAt(-1, value)) {
        ZavoraObject::deleteObject(value);
        return false;
    }
    return push(kStateArray, array);
}

// Index of the first '{', or n when there is none.
uint32_t findOpenBrace(const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        if (p[i] == '{') {
            return i;
        }
    }
    return n;
}

}  // namespace

bool parseJsonDoc(_zvJsonDoc* doc, DataBuffer& text, bool take, _zvJsonObject* target,
                  LogBase& log) {
    LogContextExitor ctx(log, "parseJsonDoc");
    if (doc == nullptr) {
        return false;
    }
    if (target == nullptr) {
        if (!doc->initEmpty()) {
            return false;
        }
        if (take) {
            doc->m_text.takeDb(text);
        } else if (!doc->m_text.appendDb(text)) {
            return false;
        }
        const uint8_t* p = doc->m_text.getData();
        uint32_t n = doc->m_text.getSize();
        uint32_t start = findOpenBrace(p, n);
        if (start >= n) {
            return true;
        }
        Scanner scanner(doc, p, n, true);
        return scanner.run(doc->m_top, start + 1);
    }
    const uint8_t* p = text.getData();
    uint32_t n = text.getSize();
    if (n == 0) {
        return target->clearMembers();
    }
    uint32_t start = findOpenBrace(p, n);
    if (start >= n) {
        return true;
    }
    Scanner scanner(doc, p, n, false);
    return scanner.run(target, start + 1);
}

}  // namespace zavora
