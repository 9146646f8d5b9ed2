/*
 * Loads a JSON object from text or a file, reads and updates it by path, and writes it back as
 * text. Two counted references carry the state: m_docRef leads to the document and m_objRef to the
 * object inside it that this instance works on. Each use locks a reference, works on the raw
 * pointer and unlocks it again; a null from the lock means the target is gone, and then nothing is
 * unlocked. Load, emitSb and the typed updates take the object's lock, while the path helpers take
 * none and create no document.
 */
#include "doc/json/ClsJsonObject.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "core/base/CritSecExitor.h"
#include "core/base/zvWeakPtr.h"
#include "core/buffer/DataBuffer.h"
#include "core/fs/FileHelpers.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogJsonRecord.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "doc/json/JsonParser.h"
#include "doc/json/zvJsonDoc.h"
#include "doc/json/zvJsonEmitParams.h"
#include "doc/json/zvJsonObject.h"
#include "doc/json/zvJsonValue.h"

namespace zavora {

namespace {

// Texts this long are never taken for a file name.
constexpr uint32_t kMaxPathLength = 511;

// Reads a whole file into out; false with a message when it cannot be read.
bool readWholeFile(const char* path, DataBuffer& out, LogBase& log) {
    FILE* f = fopenUtf8(path, "rb");
    if (f == nullptr) {
        log.logError("Failed to open file.");
        log.logData("path", path);
        return false;
    }
    bool ok = true;
    uint8_t chunk[65536];
    for (;;) {
        size_t n = std::fread(chunk, 1, sizeof(chunk), f);
        if (n > 0 && !out.append(chunk, static_cast<uint32_t>(n))) {
            log.logError("Failed to read file.");
            ok = false;
            break;
        }
        // A short read means end of file or an error, and only ferror tells them apart. A file of
        // exactly 65536 bytes needs a second read, which returns 0 and ends the loop.
        if (n < sizeof(chunk)) {
            if (std::ferror(f) != 0) {
                log.logError("Failed to read file.");
                ok = false;
            }
            break;
        }
    }
    std::fclose(f);
    return ok;
}

}  // namespace

// ---- _clsJsonMixin ----

_clsJsonMixin::~_clsJsonMixin() { dropDocument(); }

// Lets go of the object reference first, because it points into the document that may be deleted
// below. Both members end up null, so a second call does nothing and ensureDoc can start afresh.
void _clsJsonMixin::dropDocument() {
    if (m_objRef != nullptr) {
        m_objRef->decRefCount();
        m_objRef = nullptr;
    }
    if (m_docRef == nullptr) {
        return;
    }
    auto* doc = static_cast<_zvJsonDoc*>(m_docRef->lockPtr());
    if (doc != nullptr) {
        // A count of 1 means no other holder shares the document, so it is deleted here. The
        // pointer is cleared first, while the reference is still locked, so that it never leads to
        // a deleted document.
        if (m_docRef->getRefCount() == 1) {
            m_docRef->setPtr(nullptr);
            _zvJsonBase::deleteObject(doc);
        }
        m_docRef->unlockPtr();
    }
    m_docRef->decRefCount();
    m_docRef = nullptr;
}

// ---- ClsJsonObject ----

ClsJsonObject::ClsJsonObject() = default;

ClsJsonObject::~ClsJsonObject() = default;

ClsJsonObject* ClsJsonObject::createNew() { return new (std::nothrow) ClsJsonObject(); }

// ---- The log's record of named facts ----

namespace logjson {

ClsJsonObject* createRecord() { return ClsJsonObject::createNew(); }

// A null record gives false, so a caller may pass on the result of a failed createRecord
// unchecked.
bool setString(ClsJsonObject* rec, const char* path, const char* value, LogBase& log) {
    return rec != nullptr && rec->updateString(path, value, log);
}

bool setInt(ClsJsonObject* rec, const char* path, int32_t value, LogBase& log) {
    return rec != nullptr && rec->updateInt(path, value, log);
}

void releaseRecord(ClsJsonObject* rec) {
    if (rec != nullptr) {
        rec->decRefCountChecked();
    }
}

}  // namespace logjson

bool ClsJsonObject::Load(XString& textOrPath) {
    CritSecExitor lock(this);
    m_log.clearLog();
    const char* utf8 = textOrPath.getUtf8();
    uint32_t size = textOrPath.getSizeUtf8();
    // The tests run from cheap to costly, and the file system is asked only about short strings
    // without a brace. {"a":1} is text at once; config.json is a path if such a file exists and is
    // otherwise parsed as text.
    bool isText = size > kMaxPathLength || std::memchr(utf8, '{', size) != nullptr ||
                  !fileExistsUtf8(utf8, nullptr);
    DataBuffer text;
    if (isText) {
        LogContextExitor ctx(m_log, "Load");
        logLibVersion(m_log);
        bool ok = text.append(utf8, size) && loadJsonDb(text, m_log);
        logSuccessFailed(ok);
        return ok;
    }
    LogContextExitor ctx(m_log, "LoadFile");
    logLibVersion(m_log);
    if (!readWholeFile(utf8, text, m_log)) {
        return false;
    }
    bool ok = loadJsonDb(text, m_log);
    logSuccessFailed(ok);
    return ok;
}

// Parses text into the current object if there is one, replacing just its members, and otherwise
// into the document's top object. Any failure after the document is locked drops both references,
// so earlier content is not kept.
bool ClsJsonObject::loadJsonDb(DataBuffer& text, LogBase& log) {
    if (m_docRef == nullptr) {
        _zvJsonDoc* fresh = _zvJsonDoc::createNew();
        if (fresh == nullptr) {
            return false;
        }
        m_docRef = _zvWeakPtr::createNew(fresh);
        if (m_docRef == nullptr) {
            // No reference owns the new document yet, so it must be deleted directly.
            _zvJsonBase::deleteObject(fresh);
            return false;
        }
    }
    auto* doc = static_cast<_zvJsonDoc*>(m_docRef->lockPtr());
    if (doc == nullptr) {
        return false;
    }
    bool ok = false;
    bool rangeMode = true;
    _zvJsonObject* obj = nullptr;
    if (m_objRef != nullptr) {
        obj = static_cast<_zvJsonObject*>(m_objRef->lockPtr());
    }
    if (obj != nullptr) {
        // The existing m_objRef stays valid in this branch, so it is not pointed at the top object
        // afterwards; this instance may stand for an object deeper in the document.
        rangeMode = false;
        ok = obj->clearMembers() && parseJsonDoc(doc, text, true, obj, log);
        m_objRef->unlockPtr();
    } else {
        ok = parseJsonDoc(doc, text, true, nullptr, log);
    }
    if (ok && doc->m_top == nullptr) {
        log.logError("No top JSON object.");
        ok = false;
    }
    if (ok && rangeMode) {
        // A reference can still be held here although its target is gone; it is released before
        // being replaced.
        if (m_objRef != nullptr) {
            m_objRef->decRefCount();
        }
        m_objRef = _zvWeakPtr::createNew(doc->m_top);
        ok = m_objRef != nullptr;
    }
    // Unlocked before the failure path, since dropDocument locks the same reference again.
    m_docRef->unlockPtr();
    if (!ok) {
        dropDocument();
    }
    return ok;
}

// Makes an empty document on first use, so updates and output work without a Load. An existing
// m_docRef is enough for true, which is why callers still check that the object can be locked.
bool ClsJsonObject::ensureDoc() {
    if (m_docRef != nullptr) {
        return true;
    }
    _zvJsonDoc* doc = _zvJsonDoc::createNew();
    if (doc == nullptr) {
        return false;
    }
    if (!doc->initEmpty()) {
        _zvJsonBase::deleteObject(doc);
        return false;
    }
    m_docRef = _zvWeakPtr::createNew(doc);
    if (m_docRef == nullptr) {
        _zvJsonBase::deleteObject(doc);
        return false;
    }
    m_objRef = _zvWeakPtr::createNew(doc->m_top);
    if (m_objRef == nullptr) {
        // From here m_docRef owns the document, so clean-up goes through dropDocument and not a
        // direct delete.
        dropDocument();
        return false;
    }
    return true;
}

bool ClsJsonObject::emitSb(StringBuffer& out, LogBase& log) {
    CritSecExitor lock(this);
    if (!ensureDoc()) {
        return false;
    }
    auto* obj = m_objRef == nullptr ? nullptr : static_cast<_zvJsonObject*>(m_objRef->lockPtr());
    if (obj == nullptr) {
        log.logError("Internal Error: Failed to lock JSON object.");
        return false;
    }
    _zvJsonEmitParams params;
    params.compact = m_emitCompact;
    params.crlf = m_emitCrlf;
    bool ok = obj->emitObject(out, params);
    m_objRef->unlockPtr();
    return ok;
}

// Accepts a node of any kind, unlike the string getters, which need a value. The node is only
// compared with null after the unlock, never read.
bool ClsJsonObject::hasPath(const char* path, LogBase& log) {
    auto* obj = m_objRef == nullptr ? nullptr : static_cast<_zvJsonObject*>(m_objRef->lockPtr());
    if (obj == nullptr) {
        return false;
    }
    _zvJsonBase* node =
        obj->navigatePath(path, m_pathDelimiter, false, 0, 0, m_indexI, m_indexJ, m_indexK, log);
    m_objRef->unlockPtr();
    return node != nullptr;
}

bool ClsJsonObject::getStringAtPath(const char* path, StringBuffer& out, LogBase& log) {
    // Emptied before the lookup, so a path that is not found leaves no old text behind.
    out.clear();
    return appendStringAtPath(path, out, log);
}

bool ClsJsonObject::appendStringAtPath(const char* path, StringBuffer& out, LogBase& log) {
    auto* obj = m_objRef == nullptr ? nullptr : static_cast<_zvJsonObject*>(m_objRef->lockPtr());
    if (obj == nullptr) {
        return false;
    }
    _zvJsonBase* node =
        obj->navigatePath(path, m_pathDelimiter, false, 0, 0, m_indexI, m_indexJ, m_indexK, log);
    bool ok = false;
    if (node != nullptr) {
        // The kind must be checked before the cast, because a path may also end at a node that is
        // not a value.
        if (node->m_kind != kJsonNodeValue) {
            log.logError("Path did not end at a JSON value (3)");
        } else {
            ok = static_cast<_zvJsonValue*>(node)->getValueText(out);
        }
    }
    m_objRef->unlockPtr();
    return ok;
}

// Writes one value at path. With create false a missing path is not added; quoted separates the
// string "42" from the number 42.
bool ClsJsonObject::updateAtPath(const char* path, const char* value, bool create, bool quoted,
                                 LogBase& log) {
    auto* obj = m_objRef == nullptr ? nullptr : static_cast<_zvJsonObject*>(m_objRef->lockPtr());
    if (obj == nullptr) {
        log.logError("Unable to lock my JSON object.");
        return false;
    }
    bool ok = false;
    StringBuffer escaped;
    // Escaping comes before navigation, so a failure here leaves the document without newly
    // created path members.
    if (escaped.append(value) && escaped.jsonEscape()) {
        _zvJsonBase* node = obj->navigatePath(path, m_pathDelimiter, create, 0, 0, m_indexI,
                                              m_indexJ, m_indexK, log);
        if (node != nullptr) {
            if (node->m_kind != kJsonNodeValue) {
                log.logError("Path did not end at a JSON value (1)");
            } else {
                ok = static_cast<_zvJsonValue*>(node)->setValueText(escaped, quoted, log);
            }
        }
    }
    m_objRef->unlockPtr();
    return ok;
}

bool ClsJsonObject::updateInt(const char* path, int32_t value, LogBase& log) {
    CritSecExitor lock(this);
    if (!ensureDoc()) {
        return false;
    }
    // The longest value, -2147483648, takes 11 characters and the terminator, so 16 bytes are
    // enough.
    char digits[16];
    std::snprintf(digits, sizeof(digits), "%d", value);
    return updateAtPath(path, digits, true, false, log);
}

bool ClsJsonObject::updateString(const char* path, const char* value, LogBase& log) {
    CritSecExitor lock(this);
    if (!ensureDoc()) {
        return false;
    }
    return updateAtPath(path, value, true, true, log);
}

}  // namespace zavora
