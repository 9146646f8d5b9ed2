// JSON paths: member names and array subscripts joined by a delimiter,
// resolved from an object or an array value, creating missing steps on
// request. The walk is a loop over the steps, never a recursion.

#include <cstdint>
#include <cstring>

#include "core/log/LogBase.h"
#include "core/text/AsciiChar.h"
#include "core/text/StringBuffer.h"
#include "doc/json/JsonList.h"
#include "doc/json/zvJsonMember.h"
#include "doc/json/zvJsonObject.h"
#include "doc/json/zvJsonValue.h"

namespace zavora {

namespace {

const char* skipSpace(const char* p) {
    while (asciiIsWhite(*p)) {
        ++p;
    }
    return p;
}

// Decimal value with leading spaces and one sign; 0 when not a number.
// Values beyond the 32-bit range are clamped.
int32_t decimalIndex(const char* p, const char* end) {
    while (p < end && *p == ' ') {
        ++p;
    }
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) {
        negative = (*p == '-');
        ++p;
    }
    int64_t v = 0;
    while (p < end && asciiIsDigit(*p)) {
        // Digits stop being added once v reaches 2^31, though p still moves past them. The largest
        // value reached is 2147483647 * 10 + 9, far inside int64_t, so a subscript of any length
        // cannot overflow before the clamp below.
        if (v < 0x80000000LL) {
            v = v * 10 + (*p - '0');
        }
        ++p;
    }
    if (v > 0x7fffffffLL) {
        v = 0x7fffffffLL;
    }
    // Because the clamp comes before the sign, results run from -2147483647 to 2147483647. Parsing
    // ends at the first non-digit without complaint: "12x" gives 12 and "x" gives 0.
    return static_cast<int32_t>(negative ? -v : v);
}

struct PathArgs {
    char delim;
    // When set, a missing member or element is made on the way. A step that exists but has the
    // wrong type is still an error and is not replaced.
    bool create;
    // Used only when the last step is a missing member: 1 makes an array, 2 an object, anything
    // else a plain value. In the middle of a path the character after the name decides instead.
    int createKind;
    // Read only when a path ends in a member name: 2 deletes that member, 0 returns the object
    // itself for an object value, other numbers return the value node. A path ending in a
    // subscript ignores it.
    int mode;
    // i, j and k are the numbers put in place of the subscripts [i], [j] and [k].
    int32_t i;
    int32_t j;
    int32_t k;
};

// Holds the fixed arguments of one lookup while walk() passes the moving state (obj, array, p) by
// reference through the steps. Between steps one of obj and array is set and the other is null,
// and that choice selects the next step. For "a[0].b", memberStep reads a and sets array,
// subscriptStep takes element 0 and sets obj, and memberStep reads b and ends the walk with the
// result.
class PathWalker {
public:
    PathWalker(const PathArgs& args, LogBase& log) : m_a(args), m_log(log) {}

    // Alternates member steps and subscript steps until the path ends.
    _zvJsonBase* walk(_zvJsonObject* obj, _zvJsonValue* array, const char* p);

private:
    // One member step on `obj`; sets the next object or array and the rest.
    // Returns true to go on, false when the walk ends with `result`.
    bool memberStep(_zvJsonObject*& obj, _zvJsonValue*& array, const char*& p,
                    _zvJsonBase*& result);
    bool subscriptStep(_zvJsonObject*& obj, _zvJsonValue*& array, const char*& p,
                       _zvJsonBase*& result);
    // Reads a quoted or bare name at p; false on a syntax error.
    bool readName(const char*& p, StringBuffer& name);
    _zvJsonMember* createMember(_zvJsonObject* obj, const StringBuffer& name, char next);

    // Held by reference, so the PathArgs must outlive the walker; both entry points keep the two
    // side by side on the stack.
    const PathArgs& m_a;
    LogBase& m_log;
};

// Names are kept as they stand between the quotes of JSON text, so a name
// read here is brought to that form: a bare name is escaped as a string
// value is; a quoted name keeps its backslash pairs as written (they match
// the same pairs in a document) and has the bytes between them escaped.
bool PathWalker::readName(const char*& p, StringBuffer& name) {
    // Collects plain bytes not yet escaped. Backslash pairs must not pass through it, or their
    // backslash would be escaped a second time.
    StringBuffer run;
    auto flushRun = [&]() {
        bool ok = run.jsonEscape() && name.appendSb(run);
        run.clear();
        return ok;
    };
    if (*p == '"') {
        const char* q = p + 1;
        // An escaped quote does not end the name, because the backslash branch steps over both
        // characters. For "a\"b" the run a is flushed, the pair \" is copied unchanged, and b is
        // flushed at the closing quote.
        while (*q != '"') {
            if (*q == '\0') {
                return false;
            }
            if (*q == '\\') {
                // Guards the two-byte copy below, which would otherwise take in the terminator and
                // move q past the end of the path.
                if (q[1] == '\0') {
                    return false;
                }
                if (!flushRun() || !name.appendN(q, 2)) {
                    return false;
                }
                q += 2;
                continue;
            }
            if (!run.appendChar(*q)) {
                return false;
            }
            ++q;
        }
        p = q + 1;
        return flushRun();
    }
    const char* q = p;
    // A space does not end a bare name, so first name is one member name, and spaces before a
    // delimiter belong to it too. A name containing the delimiter or '[' has to be quoted.
    while (*q != '\0' && *q != m_a.delim && *q != '[' && *q != '\t' && *q != '\n' && *q != '\r') {
        ++q;
    }
    if (!run.appendN(p, static_cast<uint32_t>(q - p))) {
        return false;
    }
    p = q;
    return flushRun();
}

// Builds a member whose value suits what follows in the path, so that the caller's type check on
// next passes. The new member belongs to this function until appendMember accepts it; every
// earlier failure has to free it.
_zvJsonMember* PathWalker::createMember(_zvJsonObject* obj, const StringBuffer& name, char next) {
    _zvJsonDoc* doc = obj->doc();
    _zvJsonMember* member = nullptr;
    bool isObject = false;
    if (next == '\0') {
        if (m_a.createKind == 1) {
            member = newArrayMember(doc, name);
        } else if (m_a.createKind == 2) {
            member = newObjectMember(doc, name, m_log);
            isObject = true;
        } else {
            member = _zvJsonMember::createNew(doc);
            _zvJsonValue* value = _zvJsonValue::createNew(doc, true);
            // The value is not attached to the member until setValue, so on failure the two are
            // released separately.
            if (member == nullptr || value == nullptr || !member->setName(name)) {
                _zvJsonBase::deleteObject(member);
                _zvJsonBase::deleteObject(value);
                return nullptr;
            }
            member->setValue(value);
        }
    } else if (next == '[') {
        member = newArrayMember(doc, name);
    } else {
        member = newObjectMember(doc, name, m_log);
        isObject = true;
    }
    if (member == nullptr) {
        return nullptr;
    }
    if (!obj->appendMember(member)) {
        if (isObject) {
            m_log.logError("Failed to append member object.");
        }
        _zvJsonBase::deleteObject(member);
        return nullptr;
    }
    return member;
}

// Reads one name, finds or creates the member, then lets the character after the name decide: end
// of path yields the result, the delimiter moves into an object, '[' hands an array to
// subscriptStep. Whenever it returns false without setting result, the walk yields null.
bool PathWalker::memberStep(_zvJsonObject*& obj, _zvJsonValue*& array, const char*& p,
                            _zvJsonBase*& result) {
    result = nullptr;
    p = skipSpace(p);
    // An empty path or a trailing delimiter ends the walk with null and no log entry, so "a." does
    // not return a.
    if (*p == '\0' || (*p == m_a.delim && p[1] == '\0')) {
        return false;
    }
    // One leading delimiter is optional: ".a" equals "a". As the previous step has already passed
    // its own delimiter, "a..b" also resolves like "a.b".
    if (*p == m_a.delim) {
        ++p;
    }
    const char* rest = p;
    StringBuffer name;
    if (!readName(p, name)) {
        m_log.logError("JSON path syntax error.");
        m_log.logData("jsonPath2", rest);
        return false;
    }
    p = skipSpace(p);
    char next = *p;
    int32_t index = obj->findMember(name);
    // The lookup is repeated after creation because the code below works by index, including the
    // removal. If creation fails, index stays negative and the failure is logged as a member not
    // found.
    if (index < 0 && m_a.create && createMember(obj, name, next) != nullptr) {
        index = obj->findMember(name);
    }
    if (index < 0) {
        m_log.logError("JSON member not found.");
        m_log.logData("memberName", name.getString());
        m_log.logData("jsonPath2", rest);
        return false;
    }
    _zvJsonMember* member = obj->getMember(index);
    _zvJsonValue* value = member == nullptr ? nullptr : member->m_value;
    if (next == '\0') {
        if (m_a.mode == 2) {
            if (m_log.m_verboseLogging) {
                m_log.logDataLong("removingMemberAt", index);
            }
            // removeAt takes the member out of the list and its return value is then freed. The
            // result stays null, so in this mode a null return does not tell a removal from a
            // failed lookup.
            _zvJsonBase::deleteObject(obj->m_members->removeAt(index));
            return false;
        }
        if (m_a.mode == 0 && value != nullptr && value->isObject()) {
            result = value->getObject();
        } else {
            result = value;
        }
        return false;
    }
    if (next == m_a.delim) {
        if (value == nullptr || !value->isObject() || value->getObject() == nullptr) {
            m_log.logError("Value expected to be an object.");
            m_log.logError("JSON path syntax error..");
            m_log.logData("jsonPath2", rest);
            return false;
        }
        obj = value->getObject();
        array = nullptr;
        ++p;  // the next step may skip one more delimiter
        return true;
    }
    if (next == '[') {
        if (value == nullptr || !value->isArray()) {
            m_log.logError("Value expected to be an array.");
            m_log.logError("JSON path syntax error..");
            m_log.logData("jsonPath2", rest);
            return false;
        }
        // Clearing obj is what makes walk() choose subscriptStep next. p is left on the '['
        // because that step expects to read it.
        obj = nullptr;
        array = value;
        return true;
    }
    m_log.logError("Expected a '.' or '[' char.");
    m_log.logError("JSON path syntax error (2).");
    m_log.logData("jsonPath2", rest);
    return false;
}

// Resolves one [..] step against array. The character after the closing bracket is read before the
// element is looked up, since it decides which kind of node to create if none is there.
bool PathWalker::subscriptStep(_zvJsonObject*& obj, _zvJsonValue*& array, const char*& p,
                               _zvJsonBase*& result) {
    result = nullptr;
    p = skipSpace(p);
    if (*p == '\0') {
        return false;
    }
    const char* rest = p;
    if (array == nullptr || !array->isArray()) {
        m_log.logError("Not an array value");
        m_log.logData("jsonPath", rest);
        return false;
    }
    JsonList* elements = array->getElements();
    if (elements == nullptr) {
        return false;
    }
    if (*p != '[') {
        m_log.logError("JSON path syntax error: Expected an opening '[' char");
        m_log.logData("jsonPath", rest);
        return false;
    }
    const char* close = std::strchr(p, ']');
    if (close == nullptr) {
        m_log.logError("Did not find closing ']' in JSON path.");
        m_log.logData("jsonPath", rest);
        return false;
    }
    const char* sub = p + 1;
    int32_t index = 0;
    // Empty brackets and '*' give -1, which is never in range: with create on they add a new
    // element, otherwise they are reported as out of bounds.
    if (sub == close || *sub == '*') {
        index = -1;
    } else if (*sub == 'i' || *sub == 'I') {
        index = m_a.i;
    } else if (*sub == 'j' || *sub == 'J') {
        index = m_a.j;
    } else if (*sub == 'k' || *sub == 'K') {
        index = m_a.k;
    } else {
        index = decimalIndex(sub, close);
    }
    p = skipSpace(close + 1);
    char next = *p;
    _zvJsonBase* elem = nullptr;
    if (index >= 0 && index < elements->getSize()) {
        elem = elements->elementAt(index);
    }
    if (elem == nullptr) {
        if (!m_a.create) {
            m_log.logError("JSON array index out-of-bounds");
            m_log.logDataLong("index", index);
            m_log.logData("jsonPath", rest);
            return false;
        }
        _zvJsonDoc* doc = array->doc();
        if (next == '\0') {
            elem = _zvJsonValue::createNew(doc, true);
            if (elem == nullptr) {
                m_log.logError("Failed to auto-create array value. (1)");
                return false;
            }
        } else if (next == m_a.delim) {
            // Objects are stored in the element list directly, whereas a nested array is a value
            // node that holds an array. The type checks after creation rely on this difference.
            elem = _zvJsonObject::createNew(doc);
            if (elem == nullptr) {
                m_log.logError("Failed to auto-create array object.");
                return false;
            }
        } else if (next == '[') {
            elem = _zvJsonValue::createArray(doc);
            if (elem == nullptr) {
                m_log.logError("Failed to auto-create sub-array.");
                return false;
            }
        } else {
            m_log.logError("invalid path during auto-create (2)");
            m_log.logData("jsonPath", rest);
            return false;
        }
        // The requested index is not passed on: [7] on an array of two elements adds a single
        // element, without filling the gap, and the walk continues with it.
        if (!array->addAt(-1, elem)) {
            // The element was not taken over by the array, so it is still owned here and must be
            // freed.
            _zvJsonBase::deleteObject(elem);
            m_log.logError("addAt failed.");
            return false;
        }
    }
    if (next == '\0') {
        if (elem->m_kind == kJsonNodeObject || elem->m_kind == kJsonNodeValue) {
            result = elem;
        } else {
            m_log.logError("Unexpected JSON object type");
            m_log.logDataLong("objType", elem->m_kind);
        }
        return false;
    }
    if (next == m_a.delim) {
        if (elem->m_kind == kJsonNodeObject) {
            obj = static_cast<_zvJsonObject*>(elem);
            array = nullptr;
            ++p;
            return true;
        }
        m_log.logError("JSON path error: expected an object.");
    } else if (next == '[') {
        if (elem->m_kind == kJsonNodeValue && static_cast<_zvJsonValue*>(elem)->isArray()) {
            obj = nullptr;
            array = static_cast<_zvJsonValue*>(elem);
            return true;
        }
        m_log.logError("JSON path error: expected an array.");
    }
    m_log.logError("Expected a '.' or '[' char.");
    m_log.logError("JSON path syntax error (1).");
    m_log.logData("jsonPath", rest);
    return false;
}

// Each step resets result on entry, so the value returned comes from the last step alone. obj is
// tested first; array matters only when obj is null.
_zvJsonBase* PathWalker::walk(_zvJsonObject* obj, _zvJsonValue* array, const char* p) {
    if (p == nullptr) {
        return nullptr;
    }
    _zvJsonBase* result = nullptr;
    for (;;) {
        bool more = obj != nullptr ? memberStep(obj, array, p, result)
                                   : subscriptStep(obj, array, p, result);
        if (!more) {
            return result;
        }
    }
}

}  // namespace

_zvJsonBase* _zvJsonObject::navigatePath(const char* path, char delim, bool create, int createKind,
                                         int mode, int32_t i, int32_t j, int32_t k, LogBase& log) {
    PathArgs args{delim, create, createKind, mode, i, j, k};
    PathWalker walker(args, log);
    return walker.walk(this, nullptr, path);
}

_zvJsonBase* _zvJsonValue::navigateArrayPath(const char* path, char delim, bool create,
                                             int createKind, int mode, int32_t i, int32_t j,
                                             int32_t k, LogBase& log) {
    PathArgs args{delim, create, createKind, mode, i, j, k};
    PathWalker walker(args, log);
    return walker.walk(nullptr, this, path);
}

}  // namespace zavora
