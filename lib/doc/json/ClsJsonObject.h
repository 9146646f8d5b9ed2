#pragma once
// The library's JSON object: a document held through weak references.

#include <cstdint>

#include "core/base/ClsBase.h"

namespace zavora {

class DataBuffer;
class LogBase;
class StringBuffer;
class XString;
class _zvWeakPtr;

// The references a JSON handle holds: one to its document and one to the
// object it stands for (always the document's top object here). Either is
// null until a document exists.
class _clsJsonMixin {
public:
    _clsJsonMixin() = default;
    // Releases the object reference; then, when this handle holds the only
    // reference to the document, deletes the document with its tree.
    virtual ~_clsJsonMixin();
    _clsJsonMixin(const _clsJsonMixin&) = delete;
    _clsJsonMixin& operator=(const _clsJsonMixin&) = delete;

protected:
    // Releases both references; a document referred to by no one else is
    // deleted first.
    void dropDocument();

    _zvWeakPtr* m_docRef = nullptr;
    _zvWeakPtr* m_objRef = nullptr;
};

// Loads JSON text, reads and writes values by dotted path ('.' delimiter,
// subscripts [n]) and writes the document as compact text. The diagnostic log
// keeps one of these as its record of named facts about the current call.
//
// Locks: Load, emitSb, updateInt and updateString take the object lock for
// the whole call; every operation holds the weak reference it uses locked
// while it touches the tree (order: object lock, document reference, object
// reference). The other operations rely on their callers for the object lock.
class ClsJsonObject : public ClsBase, public _clsJsonMixin {
public:
    ClsJsonObject();
    ~ClsJsonObject() override;

    // A new object with reference count 1 and no document; null when memory
    // runs out.
    static ClsJsonObject* createNew();

    // Public method: the argument is JSON text when its UTF-8 form is longer
    // than 511 bytes, contains '{' or names no existing file; otherwise the
    // file it names is read. Logs to the object's own log.
    bool Load(XString& textOrPath);

    // Parses the text into the document: the first load of a fresh object
    // takes the buffer over (it is left empty) and stores ranges of it; later
    // loads copy into the existing top object, replacing its members. On
    // failure the document is dropped.
    bool loadJsonDb(DataBuffer& text, LogBase& log);
    // Makes an empty document with an empty top object when there is none.
    bool ensureDoc();
    // Appends the document as JSON text (compact unless changed).
    bool emitSb(StringBuffer& out, LogBase& log);
    // True when the path leads to a node.
    bool hasPath(const char* path, LogBase& log);
    // Empties out, then appendStringAtPath.
    bool getStringAtPath(const char* path, StringBuffer& out, LogBase& log);
    // Appends the text of the value the path leads to: a string unescaped, a
    // literal as written, an array as compact JSON. A path ending at an
    // object fails.
    bool appendStringAtPath(const char* path, StringBuffer& out, LogBase& log);
    // JSON-escapes `value` and stores it at the path (created when `create`),
    // quoted or as a bare literal.
    bool updateAtPath(const char* path, const char* value, bool create, bool quoted, LogBase& log);
    // Store a decimal number or a quoted string, creating the path.
    bool updateInt(const char* path, int32_t value, LogBase& log);
    bool updateString(const char* path, const char* value, LogBase& log);

    int32_t m_indexI = 0;
    int32_t m_indexJ = 0;
    int32_t m_indexK = 0;
    char m_pathDelimiter = '.';
    bool m_emitCompact = true;
    bool m_emitCrlf = true;
};

}  // namespace zavora
