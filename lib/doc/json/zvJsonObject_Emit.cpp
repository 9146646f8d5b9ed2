// The JSON emitter: writes a tree back as compact or indented text.
//
// Trees may be nested arbitrarily deep, so the walk keeps its own stack of
// open objects and arrays instead of recursing.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/containers/zvHashMap.h"
#include "core/text/StringBuffer.h"
#include "doc/json/JsonList.h"
#include "doc/json/zvJsonDoc.h"
#include "doc/json/zvJsonEmitParams.h"
#include "doc/json/zvJsonMember.h"
#include "doc/json/zvJsonObject.h"
#include "doc/json/zvJsonValue.h"

namespace zavora {

namespace {

// The stored bytes of a name or scalar, as jsontext::view gives them, with
// the common range case inline.
inline bool storedText(const _zvJsonText& t, uint8_t kind, const _zvJsonBase* node,
                       const char*& bytes, uint32_t& n) {
    if (kind != kJsonTextRange) {
        return jsontext::view(t, kind, node, bytes, n);
    }
    const _zvJsonDoc* doc = node->doc();
    if (doc == nullptr) {
        return false;
    }
    uint64_t end = static_cast<uint64_t>(t.range.offset) + t.range.length;
    if (end > doc->m_text.getSize()) {
        return false;
    }
    n = t.range.length;
    bytes = n == 0 ? "" : reinterpret_cast<const char*>(doc->m_text.getData()) + t.range.offset;
    return true;
}

// One open object or array.
struct Frame {
    const JsonList* items;  // members or elements
    bool isArray;
    int32_t next;     // next slot to visit
    int32_t current;  // slot being written
    uint32_t noted;   // output length before the current member
    bool empty;       // no members or elements
};

// A growable stack of frames whose growth failure is a result.
class FrameStack {
public:
    FrameStack() = default;
    ~FrameStack() { std::free(m_items); }
    FrameStack(const FrameStack&) = delete;
    FrameStack& operator=(const FrameStack&) = delete;

    bool push(const Frame& f) {
        if (m_count == m_capacity) {
            size_t cap = m_capacity == 0 ? 16 : m_capacity * 2;
            void* p = std::realloc(m_items, cap * sizeof(Frame));
            if (p == nullptr) {
                return false;
            }
            m_items = static_cast<Frame*>(p);
            m_capacity = cap;
        }
        m_items[m_count++] = f;
        return true;
    }
    void pop() { --m_count; }
    Frame& back() { return m_items[m_count - 1]; }
    size_t size() const { return m_count; }

private:
    Frame* m_items = nullptr;
    size_t m_count = 0;
    size_t m_capacity = 0;
};

class Emitter {
public:
    Emitter(StringBuffer& out, _zvJsonEmitParams& params) : m_out(out), m_params(params) {}

    // Writes one node: an object, or a value of any kind. `empty` is raised
    // for an empty string and an array or object without elements or members.
    bool emitRoot(const _zvJsonBase* node, bool& empty);
    bool emitArrayList(const JsonList* elements, bool& empty);

private:
    // The output primitives write in place (StringBuffer::appendSpace); the
    // buffer is whole after each of them.
    bool putChar(char c) {
        char* p = m_out.appendSpace(1);
        if (p == nullptr) {
            return false;
        }
        *p = c;
        m_out.commitAppend(1);
        return true;
    }
    bool putChar2(char c1, char c2) {
        char* p = m_out.appendSpace(2);
        if (p == nullptr) {
            return false;
        }
        p[0] = c1;
        p[1] = c2;
        m_out.commitAppend(2);
        return true;
    }

public:
    // Copies n bytes; most names and values are short, and for up to 16
    // bytes two overlapping fixed-size moves cost less than a library call.
    static void copyText(char* p, const char* bytes, uint32_t n) {
        if (n >= 8 && n <= 16) {
            std::memcpy(p, bytes, 8);
            std::memcpy(p + n - 8, bytes + n - 8, 8);
        } else if (n >= 4 && n < 8) {
            std::memcpy(p, bytes, 4);
            std::memcpy(p + n - 4, bytes + n - 4, 4);
        } else if (n < 4) {
            for (uint32_t i = 0; i < n; ++i) {
                p[i] = bytes[i];
            }
        } else {
            std::memcpy(p, bytes, n);
        }
    }

private:
    // Stored text as StringBuffer::appendN writes it: zero bytes at the end
    // of the output are then dropped from its length.
    bool putText(const char* bytes, uint32_t n) {
        if (bytes == nullptr || n == 0) {
            return true;
        }
        char* p = m_out.appendSpace(n);
        if (p == nullptr) {
            return false;
        }
        copyText(p, bytes, n);
        m_out.commitAppend(n);
        if (bytes[n - 1] == 0) {
            dropTrailingZeros();
        }
        return true;
    }
    // '"', the stored text and '"', followed by `after` when not 0.
    bool putQuoted(const char* bytes, uint32_t n, char after) {
        if (n == 0 || bytes[n - 1] == 0) {
            // The rare text that ends in a zero byte: piece by piece.
            return putChar('"') && putText(bytes, n) && putChar('"') &&
                   (after == 0 || putChar(after));
        }
        char* p = m_out.appendSpace(n + 3);
        if (p == nullptr) {
            return false;
        }
        p[0] = '"';
        copyText(p + 1, bytes, n);
        p[n + 1] = '"';
        uint32_t k = n + 2;
        if (after != 0) {
            p[k++] = after;
        }
        m_out.commitAppend(k);
        return true;
    }
    void dropTrailingZeros() {
        const char* text = m_out.getString();
        uint32_t size = m_out.getSize();
        while (size > 0 && text[size - 1] == 0) {
            --size;
        }
        m_out.shortenTo(size);
    }
    char lastOut() const {
        uint32_t size = m_out.getSize();
        return size > 0 ? m_out.getString()[size - 1] : 0;
    }
    bool lineEnd() { return m_params.crlf ? putChar2('\r', '\n') : putChar('\n'); }
    bool indent() {
        int32_t level = m_params.level;
        return level <= 0 || m_out.appendCharN(' ', static_cast<uint32_t>(level) * 2);
    }
    bool endsWithNewline() const { return lastOut() == '\n'; }
    // Steps 1 to 3 of an object or an array: indentation when the output
    // ends a line, the opening character and, indented, a line end with the
    // level raised. Pushes a frame, except for an object without member list,
    // which is written "{}" at once.
    bool openObject(const _zvJsonObject* obj, bool& empty);
    bool openArray(const JsonList* elements, bool& empty);
    bool openFrame(const JsonList* items, bool isArray, bool empty);
    // Steps 5 to 7: the closing character of the top frame; pops it and
    // tells whether the container was empty.
    bool closeFrame(bool& empty);
    // After a member or element was written: omission, the trailing line end
    // removed, the comma and the line end.
    bool finishItem(Frame& f, bool empty);
    // Writes a string or literal value.
    bool emitScalar(const _zvJsonValue* value, bool& empty);
    // Starts the value of a member or an element; a container pushes a frame
    // and is finished later. Sets `done` when the item is complete now.
    bool beginValue(const _zvJsonValue* value, bool& done, bool& empty);
    bool beginNode(const _zvJsonBase* node, bool& done, bool& empty);
    bool run(size_t baseDepth);

    StringBuffer& m_out;
    _zvJsonEmitParams& m_params;
    FrameStack m_stack;
};

bool Emitter::openFrame(const JsonList* items, bool isArray, bool empty) {
    if (!m_params.compact && endsWithNewline() && !indent()) {
        return false;
    }
    if (!putChar(isArray ? '[' : '{')) {
        return false;
    }
    if (!m_params.compact) {
        if (!lineEnd()) {
            return false;
        }
        m_params.level += 1;
    }
    return m_stack.push(Frame{items, isArray, 0, -1, 0, empty});
}

bool Emitter::openObject(const _zvJsonObject* obj, bool& empty) {
    if (obj->m_members == nullptr) {
        if (!m_params.compact && endsWithNewline() && !indent()) {
            return false;
        }
        empty = true;
        return putChar2('{', '}');
    }
    empty = obj->m_members->getSize() == 0;
    return openFrame(obj->m_members, false, empty);
}

bool Emitter::openArray(const JsonList* elements, bool& empty) {
    empty = elements == nullptr || elements->getSize() == 0;
    return openFrame(elements, true, empty);
}

bool Emitter::closeFrame(bool& empty) {
    Frame f = m_stack.back();
    m_stack.pop();
    empty = f.empty;
    if (!f.isArray) {
        // A comma left by an omitted last member goes; in the indented form
        // it stands before the line end, which stays.
        uint32_t size = m_out.getSize();
        const char* text = m_out.getString();
        if (size >= 1 && text[size - 1] == ',') {
            m_out.shorten(1);
        } else if (!m_params.compact && size >= 2 && text[size - 2] == ',' &&
                   text[size - 1] == '\n') {
            m_out.removeChunk(size - 2, 1);
        } else if (!m_params.compact && size >= 3 && text[size - 3] == ',' &&
                   text[size - 2] == '\r' && text[size - 1] == '\n') {
            m_out.removeChunk(size - 3, 1);
        }
    }
    if (!m_params.compact) {
        if (m_params.level > 0) {
            m_params.level -= 1;
        }
        if (m_params.level != 0 && !indent()) {
            return false;
        }
    }
    if (!putChar(f.isArray ? ']' : '}')) {
        return false;
    }
    return m_params.compact || lineEnd();
}

bool Emitter::finishItem(Frame& f, bool empty) {
    if (!f.isArray && m_params.omitEmpty && empty) {
        m_out.shortenTo(f.noted);
        return true;
    }
    if (lastOut() == '\n') {
        m_out.shorten(1);
    }
    if (lastOut() == '\r') {
        m_out.shorten(1);
    }
    int32_t count = f.items == nullptr ? 0 : f.items->getSize();
    if (f.current < count - 1 && !putChar(',')) {
        return false;
    }
    return m_params.compact || lineEnd();
}

bool Emitter::emitScalar(const _zvJsonValue* value, bool& empty) {
    const char* bytes = nullptr;
    uint32_t n = 0;
    if (value->m_valueKind > kJsonTextHeap ||
        !storedText(value->m_payload.text, value->m_valueKind, value, bytes, n)) {
        return false;
    }
    if (value->m_quoted == 0) {
        empty = false;
        return putText(bytes, n);
    }
    if (m_params.substitute && m_params.vars != nullptr) {
        StringBuffer text;
        if (!text.appendN(bytes, n)) {
            return false;
        }
        // "{$i.name}" and "{$b.name}" stand for an integer or a boolean and
        // are written without quotes.
        bool bare = (text.beginsWith("{$i.") || text.beginsWith("{$b.")) && text.endsWith("}");
        if (!text.applyTemplateVars(*m_params.vars, 22)) {
            return false;
        }
        empty = text.getSize() == 0;
        if (bare) {
            return m_out.appendSb(text);
        }
        return m_out.appendChar('"') && m_out.appendSb(text) && m_out.appendChar('"');
    }
    empty = n == 0;
    return putQuoted(bytes, n, 0);
}

bool Emitter::beginValue(const _zvJsonValue* value, bool& done, bool& empty) {
    if (value == nullptr || !value->isValidValue()) {
        return false;
    }
    if (value->m_valueKind == kJsonValueArray) {
        done = false;
        return openArray(&value->m_payload.list, empty);
    }
    if (value->m_valueKind == kJsonValueObject) {
        const _zvJsonObject* obj = value->m_payload.object;
        if (obj == nullptr) {
            return false;
        }
        size_t depth = m_stack.size();
        if (!openObject(obj, empty)) {
            return false;
        }
        done = m_stack.size() == depth;
        return true;
    }
    done = true;
    return emitScalar(value, empty);
}

bool Emitter::beginNode(const _zvJsonBase* node, bool& done, bool& empty) {
    if (node->m_kind == kJsonNodeValue) {
        return beginValue(static_cast<const _zvJsonValue*>(node), done, empty);
    }
    if (node->m_kind == kJsonNodeObject) {
        size_t depth = m_stack.size();
        if (!openObject(static_cast<const _zvJsonObject*>(node), empty)) {
            return false;
        }
        done = m_stack.size() == depth;
        return true;
    }
    // Any other node in an array writes nothing.
    done = true;
    empty = false;
    return true;
}

bool Emitter::run(size_t baseDepth) {
    while (m_stack.size() > baseDepth) {
        Frame& f = m_stack.back();
        int32_t count = f.items == nullptr ? 0 : f.items->getSize();
        const _zvJsonBase* item = nullptr;
        while (f.next < count && item == nullptr) {
            f.current = f.next;
            item = f.items->elementAt(f.next);
            f.next += 1;
        }
        if (item == nullptr) {
            bool closedEmpty = false;
            if (!closeFrame(closedEmpty)) {
                return false;
            }
            // The container just closed completes an item of its parent.
            if (m_stack.size() > baseDepth && !finishItem(m_stack.back(), closedEmpty)) {
                return false;
            }
            continue;
        }
        bool done = true;
        bool empty = false;
        if (f.isArray) {
            if (!m_params.compact && !indent()) {
                return false;
            }
            if (!beginNode(static_cast<const _zvJsonBase*>(item), done, empty)) {
                return false;
            }
        } else {
            auto* member = static_cast<const _zvJsonMember*>(item);
            f.noted = m_out.getSize();
            const char* name = nullptr;
            uint32_t n = 0;
            if (member->m_value == nullptr ||
                !storedText(member->m_name, member->m_nameStorage, member, name, n)) {
                m_out.shortenTo(f.noted);
                return false;
            }
            if ((!m_params.compact && !indent()) || !putQuoted(name, n, ':') ||
                (!m_params.compact && !putChar(' '))) {
                return false;
            }
            if (!beginValue(member->m_value, done, empty)) {
                return false;
            }
        }
        // `f` may be stale after a push; finish through the parent index.
        if (done && !finishItem(m_stack.back(), empty)) {
            return false;
        }
    }
    return true;
}

bool Emitter::emitRoot(const _zvJsonBase* node, bool& empty) {
    bool done = true;
    if (!beginNode(node, done, empty)) {
        return false;
    }
    return done || run(0);
}

bool Emitter::emitArrayList(const JsonList* elements, bool& empty) {
    if (!openArray(elements, empty)) {
        return false;
    }
    return run(0);
}

// The last bytes of a bare text that the general writer treats specially
// once written: a zero (dropped from the output), a line end (removed after
// the item) and a comma (removed before a closing brace).
struct BareEndTable {
    bool v[256];
    constexpr BareEndTable() : v() {
        v[0] = true;
        v[static_cast<unsigned char>('\n')] = true;
        v[static_cast<unsigned char>('\r')] = true;
        v[static_cast<unsigned char>(',')] = true;
    }
};
constexpr BareEndTable kBareEnd;

// The compact writer without omission or substitution, which is what the
// public object and every parsed document written back use. One pass over
// the lists writing straight into room reserved ahead in the output: a
// member with a string or literal value is one reservation and a few
// copies, the texts read where they are stored. It gives up (false,
// `m_bailed` set, output to be cut back by the caller) at anything unusual,
// where the general Emitter above decides byte for byte: an empty slot or a
// node without its mark, a member without value, a range outside its
// document, a node of another kind inside an array, and a text whose last
// byte the general writer treats specially.
class CompactEmitter {
public:
    explicit CompactEmitter(StringBuffer& out) : m_out(out) {}
    ~CompactEmitter() { std::free(m_frames); }
    CompactEmitter(const CompactEmitter&) = delete;
    CompactEmitter& operator=(const CompactEmitter&) = delete;

    // Writes an object or a value (of any kind), or an element list as an
    // array; `empty` as the general writer reports it.
    bool emitNode(const _zvJsonBase* node, bool& empty);
    bool emitList(const JsonList* elements, bool& empty);
    bool bailed() const { return m_bailed; }

private:
    static constexpr ptrdiff_t kPrefetchAhead = 4;
    // Spare room kept past every reservation, so that a short text is
    // copied with one 16-byte move whatever its length.
    static constexpr size_t kSlack = 16;

    struct Frame {
        _zvJsonBase* const* next;
        _zvJsonBase* const* end;
        bool isArray;
    };
    // A stored text and whether 16 bytes may be read from its start.
    struct Text {
        const char* bytes;
        uint32_t n;
        bool wide;
    };

    // Room for n more bytes (and the slack) at m_w; false when the output
    // cannot grow.
    bool room(size_t n) {
        return static_cast<size_t>(m_end - m_w) >= n + kSlack || refill(n + kSlack);
    }
    bool refill(size_t n);
    // Takes what was written into the output's length.
    void commit() {
        if (m_base != nullptr) {
            m_out.commitAppend(static_cast<uint32_t>(m_w - m_base));
            m_base = m_w = m_end = nullptr;
        }
    }
    bool giveUp() {
        m_bailed = true;
        return false;
    }
    // Copies a text at w (room reserved) and returns the end.
    static char* put(char* w, const Text& t) {
        if (t.n <= 16 && t.wide) {
            std::memcpy(w, t.bytes, 16);
        } else if (t.n <= 16) {
            Emitter::copyText(w, t.bytes, t.n);
        } else {
            std::memcpy(w, t.bytes, t.n);
        }
        return w + t.n;
    }
    // The stored bytes of a text; false (giving up) when a range does not lie
    // in its document's text.
    bool text(const _zvJsonText& t, uint8_t kind, const _zvJsonBase* node, Text& out) {
        if (kind == kJsonTextRange) {
            if (node->m_inArena == 0) {
                return giveUp();
            }
            const JsonArena* arena = JsonArena::arenaOf(node);
            if (arena != m_arena && !useDocOf(arena)) {
                return giveUp();
            }
            const uint64_t end = static_cast<uint64_t>(t.range.offset) + t.range.length;
            if (end > m_docSize) {
                return giveUp();
            }
            out.bytes = m_docText + t.range.offset;
            out.n = t.range.length;
            out.wide = static_cast<uint64_t>(t.range.offset) + 16 <= m_docSize;
            return true;
        }
        if (kind == kJsonTextInline) {
            out.bytes = t.inlined;
            out.n = static_cast<uint32_t>(strnlen(t.inlined, sizeof(t.inlined)));
            out.wide = true;  // the field is 16 bytes
            return true;
        }
        if (kind == kJsonTextHeap) {
            out.bytes = t.heap;
            out.n = static_cast<uint32_t>(std::strlen(t.heap));
            out.wide = false;
            return true;
        }
        return giveUp();
    }
    bool useDocOf(const JsonArena* arena);
    // Writes a member's name and ':' and, for a string or literal value, the
    // value and the comma after it (unless `last`). A container value is
    // opened (its frame pushed) or written whole when empty.
    bool member(const _zvJsonMember* m, bool last);
    // Writes an element: a string, literal or empty container whole with its
    // comma, a non-empty container opened.
    bool element(const _zvJsonBase* node, bool last);
    // An array or object value, or an object: writes "[]" / "{}" (and the
    // comma unless `last`) for an empty one, else its opening bracket, and
    // leaves its items in m_open for the walk to enter.
    bool container(const _zvJsonValue* v, const _zvJsonObject* obj, bool last, bool& empty);
    // A string or literal value with the comma unless `last` (`last` true at
    // the root, which has none).
    bool scalar(const _zvJsonValue* v, bool last, bool& empty);
    // Pushes the container left in m_open.
    bool enterOpen();
    bool run();

    StringBuffer& m_out;
    char* m_base = nullptr;
    char* m_w = nullptr;
    char* m_end = nullptr;
    size_t m_chunk = 256;
    Frame* m_frames = nullptr;
    size_t m_depth = 0;
    size_t m_capacity = 0;
    bool m_bailed = false;
    // A container whose opening bracket was written and whose items are to
    // be walked next (`next` null when none).
    Frame m_open = {nullptr, nullptr, false};
    // The text of the last document a range was read from.
    const JsonArena* m_arena = nullptr;
    const char* m_docText = nullptr;
    uint64_t m_docSize = 0;
};

bool CompactEmitter::refill(size_t n) {
    commit();
    size_t want = n > m_chunk ? n : m_chunk;
    if (want > 0x7fffffffu) {
        return false;
    }
    char* p = m_out.appendSpace(static_cast<uint32_t>(want));
    if (p == nullptr) {
        return false;
    }
    if (m_chunk < (1u << 20)) {
        m_chunk *= 2;
    }
    m_base = m_w = p;
    m_end = p + want;
    return true;
}

bool CompactEmitter::useDocOf(const JsonArena* arena) {
    const _zvJsonDoc* doc = arena->doc();
    if (doc == nullptr) {
        return false;
    }
    m_arena = arena;
    m_docText = reinterpret_cast<const char*>(doc->m_text.getData());
    m_docSize = doc->m_text.getSize();
    return true;
}

bool CompactEmitter::enterOpen() {
    if (m_depth == m_capacity) {
        size_t cap = m_capacity == 0 ? 32 : m_capacity * 2;
        void* p = std::realloc(m_frames, cap * sizeof(Frame));
        if (p == nullptr) {
            return false;
        }
        m_frames = static_cast<Frame*>(p);
        m_capacity = cap;
    }
    m_frames[m_depth++] = m_open;
    m_open.next = nullptr;
    return true;
}

bool CompactEmitter::container(const _zvJsonValue* v, const _zvJsonObject* obj, bool last,
                               bool& empty) {
    const JsonList* list = nullptr;
    if (v != nullptr) {
        list = &v->m_payload.list;
    } else {
        list = obj->m_members;  // never made: "{}" as well
    }
    const bool isArray = v != nullptr;
    if (list == nullptr || list->m_count == 0) {
        empty = true;
        if (!room(3)) {
            return false;
        }
        m_w[0] = isArray ? '[' : '{';
        m_w[1] = isArray ? ']' : '}';
        m_w[2] = ',';
        m_w += last ? 2 : 3;
        return true;
    }
    empty = false;
    if (!room(1)) {
        return false;
    }
    *m_w++ = isArray ? '[' : '{';
    m_open = Frame{list->m_items, list->m_items + list->m_count, isArray};
    return true;
}

bool CompactEmitter::scalar(const _zvJsonValue* v, bool last, bool& empty) {
    Text t;
    if (!text(v->m_payload.text, v->m_valueKind, v, t)) {
        return false;
    }
    if (t.n != 0 && (v->m_quoted != 0 ? t.bytes[t.n - 1] == 0
                                      : kBareEnd.v[static_cast<unsigned char>(t.bytes[t.n - 1])])) {
        return giveUp();
    }
    if (!room(static_cast<size_t>(t.n) + 3)) {
        return false;
    }
    char* w = m_w;
    if (v->m_quoted != 0) {
        empty = t.n == 0;
        *w++ = '"';
        w = put(w, t);
        *w++ = '"';
    } else {
        empty = false;
        w = put(w, t);
    }
    if (!last) {
        *w++ = ',';
    }
    m_w = w;
    return true;
}

bool CompactEmitter::member(const _zvJsonMember* m, bool last) {
    const _zvJsonValue* v = m->m_value;
    Text name;
    if (v == nullptr || !text(m->m_name, m->m_nameStorage, m, name)) {
        return giveUp();
    }
    if (!v->isValidValue() || (name.n != 0 && name.bytes[name.n - 1] == 0)) {
        return giveUp();
    }
    const uint8_t kind = v->m_valueKind;
    if (kind > kJsonTextHeap) {
        if (!room(static_cast<size_t>(name.n) + 3)) {
            return false;
        }
        char* w = m_w;
        *w++ = '"';
        w = put(w, name);
        w[0] = '"';
        w[1] = ':';
        m_w = w + 2;
        bool empty = false;
        if (kind == kJsonValueArray) {
            return container(v, nullptr, last, empty);
        }
        if (kind != kJsonValueObject || v->m_payload.object == nullptr) {
            return giveUp();
        }
        return container(nullptr, v->m_payload.object, last, empty);
    }
    Text value;
    if (!text(v->m_payload.text, kind, v, value)) {
        return false;
    }
    const bool quoted = v->m_quoted != 0;
    if (value.n != 0 &&
        (quoted ? value.bytes[value.n - 1] == 0
                : kBareEnd.v[static_cast<unsigned char>(value.bytes[value.n - 1])])) {
        return giveUp();
    }
    // '"' name '":' ['"'] value ['"'] [','] and the slack of the first copy.
    if (!room(static_cast<size_t>(name.n) + value.n + 7 + kSlack)) {
        return false;
    }
    char* w = m_w;
    *w++ = '"';
    w = put(w, name);
    w[0] = '"';
    w[1] = ':';
    w += 2;
    if (quoted) {
        *w++ = '"';
        w = put(w, value);
        *w++ = '"';
    } else {
        w = put(w, value);
    }
    if (!last) {
        *w++ = ',';
    }
    m_w = w;
    return true;
}

bool CompactEmitter::element(const _zvJsonBase* node, bool last) {
    bool empty = false;
    if (node->m_kind == kJsonNodeValue) {
        auto* v = static_cast<const _zvJsonValue*>(node);
        if (!v->isValidValue()) {
            return giveUp();
        }
        const uint8_t kind = v->m_valueKind;
        if (kind <= kJsonTextHeap) {
            return scalar(v, last, empty);
        }
        if (kind == kJsonValueArray) {
            return container(v, nullptr, last, empty);
        }
        if (kind != kJsonValueObject || v->m_payload.object == nullptr) {
            return giveUp();
        }
        return container(nullptr, v->m_payload.object, last, empty);
    }
    if (node->m_kind == kJsonNodeObject) {
        return container(nullptr, static_cast<const _zvJsonObject*>(node), last, empty);
    }
    return giveUp();
}

bool CompactEmitter::run() {
    if (m_depth == 0) {
        return true;
    }
    // The top frame is kept in locals: every byte written may alias the frame
    // stack as far as the compiler knows, which would reload it per item.
    _zvJsonBase* const* next = m_frames[m_depth - 1].next;
    _zvJsonBase* const* end = m_frames[m_depth - 1].end;
    bool isArray = m_frames[m_depth - 1].isArray;
    for (;;) {
        if (next == end) {
            const char close = isArray ? ']' : '}';
            if (--m_depth == 0) {
                if (!room(1)) {
                    return false;
                }
                *m_w++ = close;
                return true;
            }
            const Frame& parent = m_frames[m_depth - 1];
            next = parent.next;
            end = parent.end;
            isArray = parent.isArray;
            // The container completes an item of its parent: a comma follows
            // unless that was the parent's last.
            if (!room(2)) {
                return false;
            }
            char* w = m_w;
            w[0] = close;
            w[1] = ',';
            m_w = w + (next != end ? 2 : 1);
            continue;
        }
        // The nodes are read in list order: ask for a few ahead so that
        // their loads overlap this one's writing.
        if (end - next > kPrefetchAhead) {
            __builtin_prefetch(next[kPrefetchAhead]);
        }
        const _zvJsonBase* node = *next++;
        const bool last = next == end;
        if (node == nullptr || !node->isValidObject()) {
            return giveUp();
        }
        bool ok = false;
        if (isArray) {
            ok = element(node, last);
        } else if (node->m_kind == kJsonNodeMember) {
            ok = member(static_cast<const _zvJsonMember*>(node), last);
        } else {
            ok = giveUp();
        }
        if (!ok) {
            return false;
        }
        if (m_open.next != nullptr) {
            // The item opened a container: this frame resumes after it.
            m_frames[m_depth - 1].next = next;
            next = m_open.next;
            end = m_open.end;
            isArray = m_open.isArray;
            if (!enterOpen()) {
                return false;
            }
        }
    }
}

bool CompactEmitter::emitNode(const _zvJsonBase* node, bool& empty) {
    bool ok = false;
    if (node->m_kind == kJsonNodeObject) {
        ok = container(nullptr, static_cast<const _zvJsonObject*>(node), true, empty);
    } else if (node->m_kind == kJsonNodeValue) {
        auto* v = static_cast<const _zvJsonValue*>(node);
        if (!v->isValidValue()) {
            ok = giveUp();
        } else if (v->m_valueKind <= kJsonTextHeap) {
            ok = scalar(v, true, empty);
        } else if (v->m_valueKind == kJsonValueArray) {
            ok = container(v, nullptr, true, empty);
        } else if (v->m_valueKind == kJsonValueObject && v->m_payload.object != nullptr) {
            ok = container(nullptr, v->m_payload.object, true, empty);
        } else {
            ok = giveUp();
        }
    } else {
        empty = false;
        ok = true;  // any other node writes nothing
    }
    ok = ok && (m_open.next == nullptr || enterOpen()) && run();
    commit();
    return ok;
}

bool CompactEmitter::emitList(const JsonList* elements, bool& empty) {
    bool ok = false;
    if (elements == nullptr || elements->m_count == 0) {
        empty = true;
        ok = room(2);
        if (ok) {
            m_w[0] = '[';
            m_w[1] = ']';
            m_w += 2;
        }
    } else {
        empty = false;
        ok = room(1);
        if (ok) {
            *m_w++ = '[';
            m_open = Frame{elements->m_items, elements->m_items + elements->m_count, true};
            ok = enterOpen() && run();
        }
    }
    commit();
    return ok;
}

// Whether the compact writer serves these options.
bool compactOnly(const _zvJsonEmitParams& params) {
    return params.compact && !params.omitEmpty && !(params.substitute && params.vars != nullptr);
}

// Writes `node`, or when it is null `elements` as an array: with the
// compact writer when the options allow it, with the general one when they do
// not or the compact writer gives up. On failure the output is cut back and
// the level restored.
bool emitTree(const _zvJsonBase* node, const JsonList* elements, StringBuffer& out,
              _zvJsonEmitParams& params, bool& empty) {
    const uint32_t start = out.getSize();
    const int32_t level = params.level;
    empty = false;
    if (compactOnly(params)) {
        CompactEmitter compact(out);
        if (node != nullptr ? compact.emitNode(node, empty) : compact.emitList(elements, empty)) {
            return true;
        }
        out.shortenTo(start);
        if (!compact.bailed()) {
            return false;  // the output cannot grow
        }
        empty = false;
    }
    Emitter emitter(out, params);
    if (!(node != nullptr ? emitter.emitRoot(node, empty)
                          : emitter.emitArrayList(elements, empty))) {
        out.shortenTo(start);
        params.level = level;
        return false;
    }
    return true;
}

}  // namespace

bool _zvJsonObject::emitObject(StringBuffer& out, _zvJsonEmitParams& params) const {
    // A whole parsed document writes back to about the size of its text:
    // reserving that once spares the output many regrowths. Only a hint; the
    // emitter grows the output as needed when the reservation fails.
    if (doc() != nullptr && doc()->m_top == this && doc()->m_text.getSize() != 0) {
        (void)out.expandBy(doc()->m_text.getSize());
    }
    bool empty = false;
    return emitTree(this, nullptr, out, params, empty);
}

bool emitJsonArray(const JsonList* elements, StringBuffer& out, _zvJsonEmitParams& params) {
    bool empty = false;
    return emitTree(nullptr, elements, out, params, empty);
}

bool _zvJsonValue::emitValue(StringBuffer& out, _zvJsonEmitParams& params, bool& empty) const {
    return emitTree(this, nullptr, out, params, empty);
}

}  // namespace zavora
