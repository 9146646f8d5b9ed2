#include "doc/json/JsonParser.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/CpuFeatures.h"
#include "core/os/MemoryPages.h"
#include "core/text/AsciiChar.h"
#include "doc/json/JsonList.h"
#include "doc/json/zvJsonDoc.h"
#include "doc/json/zvJsonMember.h"
#include "doc/json/zvJsonObject.h"
#include "doc/json/zvJsonValue.h"

namespace zavora {

namespace {

// Byte classes of the scan, one table lookup per byte.
enum : uint8_t { kSpace = 1, kEndsLiteral = 2 };

constexpr uint8_t classOf(unsigned c) {
    return static_cast<uint8_t>(
        (asciiIsWhite(static_cast<unsigned char>(c)) ? kSpace | kEndsLiteral : 0) |
        ((c == ',' || c == ']' || c == '}') ? kEndsLiteral : 0));
}

struct ClassTable {
    uint8_t v[256];
    constexpr ClassTable() : v() {
        for (unsigned c = 0; c < 256; ++c) {
            v[c] = classOf(c);
        }
    }
};

constexpr ClassTable kClass;

inline bool isJsonSpace(uint8_t c) { return (kClass.v[c] & kSpace) != 0; }

// Quoted text is passed 16 bytes at a time with SSE2 when the processor has
// it (chosen once per process); else byte by byte.
#if defined(__SSE2__)
const bool g_simdQuoted = os::cpuFeatures().sse2;
#endif

// A growable array of plain values whose growth failure is a result.
template <typename T>
class Stack {
public:
    Stack() = default;
    ~Stack() { std::free(m_items); }
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    bool push(const T& v) {
        if (m_count == m_capacity && !grow()) {
            return false;
        }
        m_items[m_count++] = v;
        return true;
    }
    T& back() { return m_items[m_count - 1]; }
    T* at(size_t i) { return m_items + i; }
    size_t size() const { return m_count; }
    void shrinkTo(size_t n) { m_count = n; }

private:
    bool grow() {
        size_t cap = m_capacity == 0 ? 64 : m_capacity * 2;
        void* p = std::realloc(m_items, cap * sizeof(T));
        if (p == nullptr) {
            return false;
        }
        m_items = static_cast<T*>(p);
        m_capacity = cap;
        return true;
    }

    T* m_items = nullptr;
    size_t m_count = 0;
    size_t m_capacity = 0;
};

// One open object or array. Its children (members, or elements) are
// gathered on the scanner's child stack from index `firstChild` on and go
// into the node's list in one step when it closes, so every list is made at
// its final size.
struct Frame {
    _zvJsonBase* node;  // the object, or the array value
    size_t firstChild;
    bool isArray;
};

// One pass over the text. The tree is built as the text is read: an explicit
// stack of open containers instead of recursion, so nesting depth costs
// memory only. Every read is bounds-checked against n.
class Scanner {
public:
    Scanner(_zvJsonDoc* doc, const uint8_t* p, uint32_t n, bool rangeMode)
        : m_doc(doc), m_p(p), m_n(n), m_range(rangeMode) {}

    // Scans from `start` (just past the first '{') into `top`. False only
    // when memory runs out; what was built stays in the tree.
    bool run(_zvJsonObject* top, uint32_t start);

    // Range mode over a text the document owns: every stored text is moved
    // down to the front of the text as it is read (white space, punctuation
    // and whatever else is passed over are dropped), and the memory of what
    // lies behind is given back as the scan goes, so that a large document
    // holds only the bytes its nodes refer to. In a large text, a short text
    // equal to one kept a little earlier (member names, literals, small
    // values repeat) is not kept again: its range shares those bytes.
    // `text` is the scanned text itself.
    void compactInPlace(uint8_t* text) {
        m_write = text;
        if (m_n >= kShareFrom) {
            m_shared = static_cast<SharedText*>(std::calloc(kSharedSlots, sizeof(SharedText)));
        }
    }
    ~Scanner() { std::free(m_shared); }
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;
    // The size of the text kept: its whole size unless compacted.
    uint32_t keptSize() const { return m_write != nullptr ? m_w : m_n; }
    // Gives back the memory of what lies after the kept text (compacted).
    void releaseTail() {
        if (m_write != nullptr && m_n > m_w) {
            os::releasePages(m_write + m_w, m_n - m_w);
        }
    }

private:
    // From just after an opening quote: finds the closing quote not preceded
    // by a backslash (a backslash makes the following byte part of the
    // text). On success `len` is the byte count between the quotes and m_pos
    // is past the closing quote. False when the text runs out.
    bool scanQuoted(uint32_t& begin, uint32_t& len) {
        begin = m_pos;
        uint32_t i = m_pos;
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const bool simd = g_simdQuoted;
#endif
        for (;;) {
#if defined(__SSE2__)
            // Sixteen bytes at a time up to the next quote or backslash.
            while (simd && m_n - i >= 16) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m_p + i));
                unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(
                    _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
                if (mask != 0) {
                    i += static_cast<uint32_t>(__builtin_ctz(mask));
                    break;
                }
                i += 16;
            }
#endif
            while (i < m_n && m_p[i] != '"' && m_p[i] != '\\') {
                ++i;
            }
            if (i >= m_n) {
                m_pos = m_n;
                return false;
            }
            if (m_p[i] == '"') {
                len = i - begin;
                m_pos = i + 1;
                return true;
            }
            // A backslash: it and the byte after it belong to the text.
            if (m_n - i < 2) {
                m_pos = m_n;
                return false;
            }
            i += 2;
        }
    }
    // A bare literal from m_pos up to the next whitespace, ',', ']' or '}'
    // (not consumed). False when the text runs out first (no terminator).
    bool scanLiteral(uint32_t& begin, uint32_t& len) {
        begin = m_pos;
        uint32_t i = m_pos;
#if defined(__SSE2__)
        // Sixteen bytes at a time up to the first byte that may end the
        // literal: ',', ']', '}' or a byte up to 0x20 (the table decides
        // whether that one is whitespace).
        if (g_simdQuoted) {
            const __m128i comma = _mm_set1_epi8(',');
            const __m128i bracket = _mm_set1_epi8(']');
            const __m128i brace = _mm_set1_epi8('}');
            const __m128i blank = _mm_set1_epi8(0x20);
            while (m_n - i >= 16) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m_p + i));
                __m128i ends =
                    _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, comma), _mm_cmpeq_epi8(v, bracket)),
                                 _mm_or_si128(_mm_cmpeq_epi8(v, brace),
                                              _mm_cmpeq_epi8(_mm_max_epu8(v, blank), blank)));
                auto mask = static_cast<unsigned>(_mm_movemask_epi8(ends));
                if (mask == 0) {
                    i += 16;
                    continue;
                }
                i += static_cast<uint32_t>(__builtin_ctz(mask));
                if ((kClass.v[m_p[i]] & kEndsLiteral) != 0) {
                    break;
                }
                ++i;  // a control byte inside the literal
            }
        }
#endif
        while (i < m_n && (kClass.v[m_p[i]] & kEndsLiteral) == 0) {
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
    void skipSpace() {
        while (m_pos < m_n && isJsonSpace(m_p[m_pos])) {
            ++m_pos;
        }
    }
    // From m_pos to the next byte that is neither white space nor, with
    // `commas`, a ','. An indented document puts a line end and a run of
    // blanks between most items: sixteen bytes at a time when there are more
    // than one.
    void skipBetweenItems(bool commas) {
        uint32_t i = m_pos;
#if defined(__SSE2__)
        if (g_simdQuoted && i < m_n && isJsonSpace(m_p[i]) && m_n - i > 16) {
            const __m128i comma = _mm_set1_epi8(commas ? ',' : ' ');
            while (m_n - i >= 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m_p + i));
                const __m128i skip =
                    _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                                              _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                                 _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')),
                                                           _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))),
                                              _mm_cmpeq_epi8(v, comma)));
                const auto other = static_cast<unsigned>(~_mm_movemask_epi8(skip)) & 0xFFFFu;
                if (other != 0) {
                    m_pos = i + static_cast<uint32_t>(__builtin_ctz(other));
                    return;
                }
                i += 16;
            }
        }
#endif
        while (i < m_n && (isJsonSpace(m_p[i]) || (commas && m_p[i] == ','))) {
            ++i;
        }
        m_pos = i;
    }
    // From m_pos to the next '"' or '}' (what an object's scan stops at).
    void findQuoteOrBrace() {
        uint32_t i = m_pos;
#if defined(__SSE2__)
        if (g_simdQuoted) {
            const __m128i quote = _mm_set1_epi8('"');
            const __m128i brace = _mm_set1_epi8('}');
            while (m_n - i >= 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m_p + i));
                const auto mask = static_cast<unsigned>(_mm_movemask_epi8(
                    _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, brace))));
                if (mask != 0) {
                    m_pos = i + static_cast<uint32_t>(__builtin_ctz(mask));
                    return;
                }
                i += 16;
            }
        }
#endif
        while (i < m_n && m_p[i] != '}' && m_p[i] != '"') {
            ++i;
        }
        m_pos = i;
    }

    // Where the text [begin, begin+len) of a new node is kept: in place, or
    // moved down to the end of the kept text when compacting.
    uint32_t keep(uint32_t begin, uint32_t len) {
        if (m_write == nullptr) {
            return begin;
        }
        SharedText* shared = nullptr;
        if (m_shared != nullptr && len <= kShareMax) {
            shared = &m_shared[shortTextHash(m_write + begin, len) & (kSharedSlots - 1)];
            if (shared->length == len &&
                std::memcmp(m_write + shared->offset, m_write + begin, len) == 0) {
                return shared->offset;
            }
        }
        const uint32_t at = m_w;
        if (at != begin) {
#if defined(__SSE2__)
            // Sixteen bytes at a time when the blocks cannot reach past the
            // text or into what is not read yet (at + 16 <= begin: what a
            // store overwrites has been loaded already).
            if (g_simdQuoted && begin - at >= 16 && m_n - begin >= ((len + 15) & ~15u)) {
                for (uint32_t i = 0; i < len; i += 16) {
                    _mm_storeu_si128(
                        reinterpret_cast<__m128i*>(m_write + at + i),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(m_write + begin + i)));
                }
            } else
#endif
            {
                std::memmove(m_write + at, m_write + begin, len);
            }
        }
        m_w += len;
        if (shared != nullptr) {
            *shared = SharedText{at, len};
        }
        // What lies between the kept text and the position read is dropped,
        // and given back every megabyte or so, but not the part the kept text
        // will likely grow into (its share of the text so far, over the
        // whole): pages given back and written again would only be mapped
        // anew.
        if (begin - m_checked >= kReleaseStep) {
            m_checked = begin;
            uint64_t from = static_cast<uint64_t>(m_w) * m_n / begin;
            from = from > m_w ? from : m_w;
            from = from > m_released ? from : m_released;
            if (begin > from) {
                os::releasePages(m_write + from, begin - static_cast<uint32_t>(from));
                m_released = begin;
            }
        }
        return at;
    }

    // A new string or literal value holding text [begin, begin+len); null
    // when memory runs out.
    _zvJsonValue* newScalar(bool quoted, uint32_t begin, uint32_t len) {
        _zvJsonValue* value = _zvJsonValue::createIn(m_doc->m_arena, quoted);
        if (value == nullptr || len == 0) {
            return value;
        }
        if (m_range) {
            jsontext::storeRange(value->m_payload.text, value->m_valueKind, keep(begin, len), len);
            return value;
        }
        if (!value->setValueTextN(reinterpret_cast<const char*>(m_p) + begin, len, quoted)) {
            _zvJsonBase::deleteObject(value);
            return nullptr;
        }
        return value;
    }
    // A string or literal starting at m_pos (the quote not yet consumed).
    // Sets `cut` when the text ends inside it (nothing is made then).
    _zvJsonValue* scalarAt(bool& cut) {
        uint32_t begin = 0;
        uint32_t len = 0;
        bool quoted = m_p[m_pos] == '"';
        if (quoted) {
            ++m_pos;
            cut = !scanQuoted(begin, len);
        } else {
            cut = !scanLiteral(begin, len);
        }
        return cut ? nullptr : newScalar(quoted, begin, len);
    }

    bool openFrame(_zvJsonBase* node, bool isArray) {
        return m_frames.push(Frame{node, m_children.size(), isArray});
    }
    // Hands the gathered children of the top frame to its node and pops it.
    // An array always gets its (possibly empty) list; an object gets a
    // member list only when it has members.
    bool closeFrame();
    // Closes every open frame, innermost first (end of text or failure).
    bool closeAll() {
        bool ok = true;
        while (m_frames.size() > 0) {
            ok = closeFrame() && ok;
        }
        return ok;
    }
    bool stepObject(bool& done);
    bool stepArray(bool& done);

    // Bytes passed over that are given back together (see keep).
    static constexpr uint32_t kReleaseStep = 1u << 20;
    // Sharing of short texts (see compactInPlace): from texts of this size,
    // for texts up to kShareMax bytes, remembered in a table of kSharedSlots
    // (the last one kept for each hash).
    static constexpr uint32_t kShareFrom = 1u << 16;
    static constexpr uint32_t kShareMax = 16;
    static constexpr uint32_t kSharedSlots = 4096;
    struct SharedText {
        uint32_t offset;
        uint32_t length;  // 0: none
    };
    static uint32_t shortTextHash(const uint8_t* p, uint32_t n) {
        uint64_t a = 0;
        uint64_t b = 0;
        if (n >= 8) {
            std::memcpy(&a, p, 8);
            std::memcpy(&b, p + n - 8, 8);
        } else {
            std::memcpy(&a, p, n);
        }
        const uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full) ^ n;
        return static_cast<uint32_t>(h >> 40);
    }

    _zvJsonDoc* m_doc;
    const uint8_t* m_p;
    uint32_t m_n;
    uint32_t m_pos = 0;
    bool m_range;
    // Compacting: the text written to, the size kept so far, where the
    // last look at what may be given back was, and how far it was given back.
    uint8_t* m_write = nullptr;
    uint32_t m_w = 0;
    uint32_t m_checked = 0;
    uint32_t m_released = 0;
    SharedText* m_shared = nullptr;
    Stack<Frame> m_frames;
    Stack<_zvJsonBase*> m_children;
};

bool Scanner::closeFrame() {
    Frame f = m_frames.back();
    m_frames.shrinkTo(m_frames.size() - 1);
    const auto n = static_cast<uint32_t>(m_children.size() - f.firstChild);
    _zvJsonBase** kids = m_children.at(f.firstChild);
    // An array always has its (possibly empty) list; an object gets a
    // member list only when it has members.
    JsonList* list = nullptr;
    if (f.isArray) {
        list = &static_cast<_zvJsonValue*>(f.node)->m_payload.list;
    } else if (n != 0) {
        auto* obj = static_cast<_zvJsonObject*>(f.node);
        list = obj->memberList();
    }
    bool ok = true;
    if (n != 0) {
        ok = _zvJsonBase::listAppend(f.node, *list, kids, n);
    }
    if (!ok) {
        // No room for them in the tree: they go, and the parse fails.
        for (uint32_t i = 0; i < n; ++i) {
            _zvJsonBase::deleteObject(kids[i]);
        }
    }
    m_children.shrinkTo(f.firstChild);
    return ok;
}

// Inside an object: a member, or the closing brace. Bytes other than a
// closing brace or a quote are passed over; a member's name is followed by
// everything up to and including the next ':', then its value.
bool Scanner::stepObject(bool& done) {
    findQuoteOrBrace();
    if (m_pos >= m_n) {
        done = true;
        return true;
    }
    if (m_p[m_pos] == '}') {
        ++m_pos;
        if (!closeFrame()) {
            return false;
        }
        done = m_frames.size() == 0;
        return true;
    }
    ++m_pos;
    uint32_t begin = 0;
    uint32_t len = 0;
    if (!scanQuoted(begin, len)) {
        done = true;  // a name cut off by the end of the text is not stored
        return true;
    }
    _zvJsonMember* member = _zvJsonMember::createIn(m_doc->m_arena);
    if (member == nullptr) {
        return false;
    }
    if (len != 0) {
        if (m_range) {
            jsontext::storeRange(member->m_name, member->m_nameStorage, keep(begin, len), len);
        } else if (!member->setNameN(reinterpret_cast<const char*>(m_p) + begin, len)) {
            _zvJsonBase::deleteObject(member);
            return false;
        }
    }
    if (!m_children.push(member)) {
        _zvJsonBase::deleteObject(member);
        return false;
    }
    // Everything up to and including the next ':' (nearly always the next
    // byte).
    if (m_pos < m_n && m_p[m_pos] == ':') {
        ++m_pos;
    } else {
        const void* colon = std::memchr(m_p + m_pos, ':', m_n - m_pos);
        if (colon == nullptr) {
            done = true;  // the member stays without a value
            return true;
        }
        m_pos = static_cast<uint32_t>(static_cast<const uint8_t*>(colon) - m_p) + 1;
    }
    // The member's value.
    skipBetweenItems(false);
    if (m_pos >= m_n) {
        done = true;
        return true;
    }
    uint8_t c = m_p[m_pos];
    if (c == '{') {
        ++m_pos;
        _zvJsonValue* value = _zvJsonValue::createObject(m_doc);
        if (value == nullptr) {
            return false;
        }
        member->m_value = value;
        return openFrame(value->m_payload.object, false);
    }
    if (c == '[') {
        ++m_pos;
        _zvJsonValue* value = _zvJsonValue::createIn(m_doc->m_arena, false);
        if (value == nullptr) {
            return false;
        }
        value->becomeArray();
        member->m_value = value;
        return openFrame(value, true);
    }
    bool cut = false;
    _zvJsonValue* value = scalarAt(cut);
    if (cut) {
        done = true;
        return true;
    }
    if (value == nullptr) {
        return false;
    }
    member->m_value = value;
    return true;
}

// Inside an array: an element, or a closing bracket or brace. Whitespace
// and commas between elements are passed over.
bool Scanner::stepArray(bool& done) {
    skipBetweenItems(true);
    if (m_pos >= m_n) {
        done = true;
        return true;
    }
    uint8_t c = m_p[m_pos];
    if (c == ']' || c == '}') {
        ++m_pos;
        return closeFrame();
    }
    if (c == '[') {
        ++m_pos;
        _zvJsonValue* inner = _zvJsonValue::createIn(m_doc->m_arena, false);
        if (inner == nullptr) {
            return false;
        }
        inner->becomeArray();
        if (!m_children.push(inner)) {
            _zvJsonBase::deleteObject(inner);
            return false;
        }
        return openFrame(inner, true);
    }
    if (c == '{') {
        ++m_pos;
        _zvJsonObject* obj = _zvJsonObject::createNew(m_doc);
        if (obj == nullptr) {
            return false;
        }
        if (!m_children.push(obj)) {
            _zvJsonBase::deleteObject(obj);
            return false;
        }
        return openFrame(obj, false);
    }
    bool cut = false;
    _zvJsonValue* value = scalarAt(cut);
    if (cut) {
        done = true;
        return true;
    }
    if (value == nullptr) {
        return false;
    }
    if (!m_children.push(value)) {
        _zvJsonBase::deleteObject(value);
        return false;
    }
    return true;
}

bool Scanner::run(_zvJsonObject* top, uint32_t start) {
    m_pos = start;
    if (!openFrame(top, false)) {
        return false;
    }
    bool ok = true;
    bool done = false;
    while (!done && m_pos < m_n) {
        ok = m_frames.back().isArray ? stepArray(done) : stepObject(done);
        if (!ok) {
            break;
        }
    }
    // Unclosed objects and arrays keep what they hold.
    return closeAll() && ok;
}

// Index of the first '{', or n when there is none.
uint32_t findOpenBrace(const uint8_t* p, uint32_t n) {
    const void* brace = n == 0 ? nullptr : std::memchr(p, '{', n);
    return brace == nullptr ? n : static_cast<uint32_t>(static_cast<const uint8_t*>(brace) - p);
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
        uint8_t* p = doc->m_text.getData();
        uint32_t n = doc->m_text.getSize();
        uint32_t start = findOpenBrace(p, n);
        if (start >= n) {
            return true;
        }
        Scanner scanner(doc, p, n, true);
        // A text taken over, and owned, keeps only what the nodes refer to
        // (a copy is the size of the input while it is read anyway).
        if (take && doc->m_text.getHeapCapacity() != 0) {
            scanner.compactInPlace(p);
        }
        const bool ok = scanner.run(doc->m_top, start + 1);
        scanner.releaseTail();
        doc->m_text.setSize(scanner.keptSize());
        return ok;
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
