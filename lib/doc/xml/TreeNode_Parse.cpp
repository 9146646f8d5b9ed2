// The lenient XML parser: one forward pass over NUL-terminated UTF-8 text.

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArray.h"
#include "core/containers/ExtPtrArraySb.h"
#include "core/os/CpuFeatures.h"
#include "core/text/AsciiChar.h"
#include "core/text/ParseEngine.h"
#include "core/text/StringBuffer.h"
#include "doc/xml/AttributeSet.h"
#include "doc/xml/TreeInfo.h"
#include "doc/xml/TreeNode.h"
#include "doc/xml/XmlArena.h"
#include "doc/xml/XmlChars.h"

namespace zavora {

namespace {

constexpr char kCdataOpen[] = "<![CDATA[";
constexpr uint32_t kCdataOpenLen = 9;

const char* skipSpace(const char* p) {
    while (xmlIsSpace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    return p;
}

// From a name's first byte to the byte that ends it: a byte of the class
// `stop` (white space, '/', '>', the zero, and '=' for an attribute's name).
// `clean` tells whether every byte before it is a tag character. Names are
// short: a table lookup per byte costs less here than any vector set-up.
const char* scanName(const char* p, uint8_t stop, bool& clean) {
    uint8_t all = kXmlTagChar;
    uint8_t cls;
    while (((cls = kXmlByteClasses[static_cast<unsigned char>(*p)]) & stop) == 0) {
        all &= cls;
        ++p;
    }
    clean = all != 0;
    return p;
}

bool beginsWithNoCase(const char* p, const char* word) {
    for (; *word != 0; ++p, ++word) {
        if (asciiToLower(static_cast<unsigned char>(*p)) != static_cast<unsigned char>(*word)) {
            return false;  // also at the end of the text: *word is never 0 here
        }
    }
    return true;
}

// On a '<'. The second byte is tested first: nearly every markup is a tag,
// and the comparison call would cost more than the rest of reading it.
bool isCdataOpen(const char* p) {
    return p[1] == '!' && std::strncmp(p, kCdataOpen, kCdataOpenLen) == 0;
}

// Replaces the entity forms a declaration value may use, in the fixed order.
void decodeDeclValue(StringBuffer& v) {
    (void)v.replaceAll("&lt;", "<");
    (void)v.replaceAll("&gt;", ">");
    (void)v.replaceAll("&apos;", "'");
    (void)v.replaceAll("&quot;", "\"");
    (void)v.replaceAll("&amp;", "&");
}

// The attributes of an XML declaration, from p (after "xml") through the '>'
// that ends it; returns the position after that '>' (or the end of the text).
const char* readDeclAttributes(const char* p, AttributeSet& attrs) {
    StringBuffer name;
    StringBuffer value;
    p = skipSpace(p);
    while (*p != 0 && *p != '>') {
        name.clear();
        value.clear();
        const char* s = p;
        while (*p != 0 && !xmlIsSpace(static_cast<unsigned char>(*p)) && *p != '=' && *p != '?' &&
               *p != '>') {
            ++p;
        }
        (void)name.appendN(s, static_cast<uint32_t>(p - s));
        (void)name.removeChar('"');
        p = skipSpace(p);
        if (*p == '=') {
            p = skipSpace(p + 1);
            bool quoted = false;
            if (*p == '"') {
                ++p;
                quoted = true;
            }
            if (*p == '\'') {
                ++p;
                quoted = true;
            }
            s = p;
            if (quoted) {
                while (*p != 0 && *p != '"' && *p != '\'' && *p != '\r' && *p != '\n') {
                    ++p;
                }
            } else {
                while (*p != 0 && !xmlIsSpace(static_cast<unsigned char>(*p)) && *p != '"' &&
                       *p != '\'') {
                    ++p;
                }
            }
            (void)value.appendN(s, static_cast<uint32_t>(p - s));
            if (value.containsChar('&')) {
                decodeDeclValue(value);
            }
            if (*p == '"') {
                ++p;
            }
            if (*p == '\'') {
                ++p;
            }
        }
        if (name.getSize() != 0) {
            (void)attrs.addAttribute(name.getString(), name.getSize(), value.getString(),
                                     value.getSize());
        }
        p = skipSpace(p);
        if (*p == '?') {
            p = skipSpace(p + 1);
        }
    }
    return *p == '>' ? p + 1 : p;
}

// Room for `need` items in a realloc'ed array that doubles; false when
// memory runs out or the count would leave uint32_t (the array is then as it
// was).
template <typename T>
bool reserveItems(T*& items, uint32_t& capacity, uint64_t need) {
    if (need <= capacity) {
        return true;
    }
    uint64_t grown = capacity == 0 ? 16 : 2 * static_cast<uint64_t>(capacity);
    grown = grown < need ? need : grown;
    if (grown > UINT32_MAX / sizeof(T)) {
        return false;
    }
    void* block = std::realloc(items, static_cast<size_t>(grown) * sizeof(T));
    if (block == nullptr) {
        return false;
    }
    items = static_cast<T*>(block);
    capacity = static_cast<uint32_t>(grown);
    return true;
}

// ---- Searching and copying the text ----
// The parse knows where its text ends (at its first zero byte), so each
// search runs over the whole rest of the text at once instead of a piece at
// a time, and never reads past that end. find and find2 return the first
// position in [p, end) holding one of the bytes they look for, or end;
// skipSpace the first byte at p that is not white space. copy copies n bytes
// of the text from s to d where `room` bytes may be read at s and written at
// d.

// Any processor.
struct PortableScan {
    static void copy(char* d, const char* s, size_t n, size_t /*room*/) { std::memcpy(d, s, n); }
    static const char* skipSpace(const char* p, const char* /*end*/) {
        return zavora::skipSpace(p);
    }
    static const char* find(const char* p, const char* end, char a) {
        const void* q = std::memchr(p, a, static_cast<size_t>(end - p));
        return q != nullptr ? static_cast<const char*>(q) : end;
    }
    static const char* find2(const char* p, const char* end, char a, char b) {
        while (p < end && *p != a && *p != b) {
            ++p;
        }
        return p;
    }
};

#if defined(__SSE2__)
// Sixteen bytes at a time, the rest byte by byte.
struct Sse2Scan {
    // A short text, the usual case, is one load and one store.
    static void copy(char* d, const char* s, size_t n, size_t room) {
        if (((n + 15) & ~static_cast<size_t>(15)) > room) {
            std::memcpy(d, s, n);
            return;
        }
        for (size_t i = 0; i < n; i += 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
        }
    }
    static const char* skipSpace(const char* p, const char* end) {
        // Most positions hold no white space at all.
        if (!xmlIsSpace(static_cast<unsigned char>(*p))) {
            return p;
        }
        while (end - p >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i space =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')),
                                          _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                             _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')),
                                          _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
            const auto other = static_cast<unsigned>(~_mm_movemask_epi8(space)) & 0xFFFFu;
            if (other != 0) {
                return p + __builtin_ctz(other);
            }
            p += 16;
        }
        return zavora::skipSpace(p);
    }
    static const char* find(const char* p, const char* end, char a) {
        const __m128i va = _mm_set1_epi8(a);
        while (end - p >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, va)));
            if (mask != 0) {
                return p + __builtin_ctz(mask);
            }
            p += 16;
        }
        while (p < end && *p != a) {
            ++p;
        }
        return p;
    }
    static const char* find2(const char* p, const char* end, char a, char b) {
        const __m128i va = _mm_set1_epi8(a);
        const __m128i vb = _mm_set1_epi8(b);
        while (end - p >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const auto mask = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb))));
            if (mask != 0) {
                return p + __builtin_ctz(mask);
            }
            p += 16;
        }
        while (p < end && *p != a && *p != b) {
            ++p;
        }
        return p;
    }
};
#endif

// The first occurrence of the three bytes a, b, c in [p, end), or null. The
// byte at end is the text's zero, which ends every match.
template <class Scan>
const char* findTriple(const char* p, const char* end, char a, char b, char c) {
    for (;;) {
        p = Scan::find(p, end, a);
        if (p == end) {
            return nullptr;
        }
        if (p[1] == b && p[2] == c) {
            return p;
        }
        ++p;
    }
}

// The first occurrence of a then b in [p, end), or null.
template <class Scan>
const char* findPair(const char* p, const char* end, char a, char b) {
    for (;;) {
        p = Scan::find(p, end, a);
        if (p == end) {
            return nullptr;
        }
        if (p[1] == b) {
            return p;
        }
        ++p;
    }
}

// Writes the n bytes of an attribute value at s to out, decoded: each of
// "&#x9;", "&#xA;", "&#xD;", "&lt;", "&gt;", "&quot;", "&apos;" and "&amp;"
// becomes its character; every other byte is copied. Returns the bytes
// written (never more than n). No form can overlap another or come out of a
// replacement, so this one pass leaves what replacing each form everywhere
// in turn would (the three numeric ones first, "&amp;" last).
uint32_t decodeAttrValue(const char* s, uint32_t n, char* out) {
    struct Form {
        const char* text;
        uint32_t length;
        char c;
    };
    static constexpr Form kForms[] = {{"&#x9;", 5, '\t'},  {"&#xA;", 5, '\n'}, {"&#xD;", 5, '\r'},
                                      {"&lt;", 4, '<'},    {"&gt;", 4, '>'},   {"&quot;", 6, '"'},
                                      {"&apos;", 6, '\''}, {"&amp;", 5, '&'}};
    uint32_t w = 0;
    uint32_t i = 0;
    while (i < n) {
        const char* amp = static_cast<const char*>(std::memchr(s + i, '&', n - i));
        const uint32_t plain = amp != nullptr ? static_cast<uint32_t>(amp - (s + i)) : n - i;
        std::memcpy(out + w, s + i, plain);
        w += plain;
        i += plain;
        if (i == n) {
            break;
        }
        char c = '&';
        uint32_t used = 1;
        for (const Form& f : kForms) {
            if (f.length <= n - i && std::memcmp(s + i, f.text, f.length) == 0) {
                c = f.c;
                used = f.length;
                break;
            }
        }
        out[w++] = c;
        i += used;
    }
    return w;
}

}  // namespace

// One parse: the cursor, the result and the innermost open element. Its loops
// each consume at least one byte or end the parse, so no text can hang it.
// Scan is the byte search the parse uses (chosen once per process).
template <class Scan>
class XmlParser {
public:
    XmlParser(const char* text, const char* end, bool autoTrim, bool replaceDuplicates,
              bool lowerCaseNames)
        : m_p(text),
          m_end(end),
          m_autoTrim(autoTrim),
          m_replaceDuplicates(replaceDuplicates),
          m_lowerCaseNames(lowerCaseNames) {}
    ~XmlParser() {
        std::free(m_pendingLengths);
        std::free(m_open);
        std::free(m_attrHeap);
    }
    XmlParser(const XmlParser&) = delete;
    XmlParser& operator=(const XmlParser&) = delete;

    // Null only when the root cannot be made.
    TreeNode* run();

private:
    // The text of the current element up to the next markup; leaves the
    // position just after that markup's '<' (or at the end).
    void readElementText();
    // CDATA sections from the position (on "<![CDATA["), then on to the next
    // markup that is not one; the position ends after its '<'.
    void readCdataSections();
    // The markup after a '<', dispatched on the byte right after it.
    void readMarkup();
    void readBang();
    void readInstruction();
    void readEndTag();
    void readStartTag();
    // A new element of the arena with the tag's n bytes; null (the parse
    // stopped) when memory runs out.
    TreeNode* newElement(const char* name, uint32_t n, bool clean);
    // One attribute of the start tag being read, written to the element's
    // attribute text.
    void readAttribute(bool& selfClosing);
    // Room for n more bytes of attribute text after the m_attrUsed already
    // written, where the next ones go; null (the parse stopped) when memory
    // runs out.
    char* attrRoom(size_t n) {
        if (m_attrText != nullptr && m_attrUsed + n <= m_attrRoom) {
            return m_attrText + m_attrUsed;
        }
        return attrRoomSlow(n);
    }
    char* attrRoomSlow(size_t n);
    // Gives the attributes written to `el` in one set and starts anew.
    void finishAttributes(TreeNode* el);
    // Appends n bytes to the current element's content, making it when
    // absent (after the white space held back for it).
    bool appendContent(const char* s, uint32_t n);
    // Stores the white space held back for the open element at `index` as
    // the start of its content.
    bool storeHeldSpace(uint32_t index);
    // Appends n bytes to the element's content, making it when absent.
    bool appendTo(TreeNode* el, const char* s, uint32_t n);
    // The current element has a child.
    bool currentHasChildren() const { return m_open[m_openCount - 1].last != nullptr; }
    // Makes `el` the innermost open element; false when memory runs out.
    bool openElement(TreeNode* el);
    // Links a new element after the current one's last child.
    void linkChild(TreeNode* el);
    // Ends the innermost open element: its children and, by its end tag
    // (`endTag`) or by the end of the text, its content.
    void closeElement(bool endTag);

    // One open element, from the root down to the current one.
    struct Open {
        TreeNode* node;
        // Its first and last child so far.
        TreeNode* first;
        TreeNode* last;
        // White space read before anything else in it: its content if it ends
        // with nothing else in it, otherwise trimmed away at its end tag, so
        // kept aside until one or the other is known.
        uint32_t heldLength;
        const char* held;
    };

    const char* m_p;
    // The text's zero byte.
    const char* m_end;
    TreeNode* m_root = nullptr;
    TreeInfo* m_doc = nullptr;
    XmlArena* m_arena = nullptr;
    TreeNode* m_current = nullptr;
    bool m_stop = false;
    bool m_autoTrim;
    bool m_replaceDuplicates;
    bool m_lowerCaseNames;
    // Scratch for a tag name holding '<'.
    StringBuffer m_tagName;
    // The attributes of the start tag being read, as an attribute set keeps
    // them: two lengths each, and the names and values back to back, written
    // straight into an object of the arena (m_attrText) that becomes the
    // set's text when the tag ends; text too long for the arena goes to a
    // heap block instead (m_attrHeap).
    char* m_attrText = nullptr;
    char* m_attrHeap = nullptr;
    size_t m_attrHeapCapacity = 0;
    size_t m_attrUsed = 0;
    // The bytes m_attrText may grow to in its chunk.
    size_t m_attrRoom = 0;
    uint32_t* m_pendingLengths = nullptr;
    uint32_t m_pendingCount = 0;
    uint32_t m_pendingCapacity = 0;
    // The open elements, innermost last.
    Open* m_open = nullptr;
    uint32_t m_openCount = 0;
    uint32_t m_openCapacity = 0;
};

template <class Scan>
TreeNode* XmlParser<Scan>::run() {
    m_root = TreeNode::createRoot("empty");
    if (m_root == nullptr) {
        return nullptr;
    }
    m_doc = m_root->m_treeInfo;
    // The parsed nodes and their parts go to the document's own arena.
    m_arena = XmlArena::createNew();
    if (m_arena == nullptr) {
        ZavoraObject::deleteObject(m_doc);
        return nullptr;
    }
    m_doc->m_arena = m_arena;
    while (!m_stop && *m_p != 0) {
        if (m_current == nullptr) {
            // Before the root element: everything up to the next '<' is
            // ignored.
            m_p = Scan::skipSpace(m_p, m_end);
            const char* lt = Scan::find(m_p, m_end, '<');
            if (lt == m_end) {
                break;
            }
            m_p = lt + 1;
        } else {
            readElementText();
            if (m_stop) {
                break;
            }
        }
        readMarkup();
    }
    // Elements left open by the end of the text (or of memory) keep what was
    // read of them.
    while (m_openCount != 0) {
        closeElement(false);
    }
    return m_root;
}

template <class Scan>
bool XmlParser<Scan>::openElement(TreeNode* el) {
    if (!reserveItems(m_open, m_openCapacity, static_cast<uint64_t>(m_openCount) + 1)) {
        return false;
    }
    m_open[m_openCount++] = Open{el, nullptr, nullptr, 0, nullptr};
    m_current = el;
    return true;
}

template <class Scan>
void XmlParser<Scan>::linkChild(TreeNode* el) {
    Open& open = m_open[m_openCount - 1];
    TreeNode* prev = open.last;
    el->m_prevSibling = prev;
    if (prev != nullptr) {
        prev->m_nextSibling = el;
    } else {
        open.first = el;
    }
    open.last = el;
    el->m_parent = open.node;
    el->m_treeInfo = open.node->m_treeInfo;
}

template <class Scan>
void XmlParser<Scan>::closeElement(bool endTag) {
    Open& open = m_open[m_openCount - 1];
    TreeNode* el = open.node;
    const bool hasChildren = open.first != nullptr;
    if (hasChildren) {
        el->setParsedFirstChild(open.first);
    }
    if (open.heldLength != 0 && (!hasChildren || !endTag)) {
        // Nothing but white space in it, or no end tag to trim it: that is
        // its content.
        (void)storeHeldSpace(m_openCount - 1);
    }
    --m_openCount;
    if (endTag && !m_autoTrim && hasChildren && el->contentExists() && el->trimContent() == 0) {
        el->dropContent();
    }
}

template <class Scan>
bool XmlParser<Scan>::appendTo(TreeNode* el, const char* s, uint32_t n) {
    using ArenaText = TreeNode::ArenaText;
    const size_t block = ArenaText::blockFor(n);
    if (!el->contentExists() && block + 16 <= XmlArena::kMaxObject) {
        // The first piece, as nearly every content is: a new arena text,
        // written as an open object so that the copy may run past its end.
        char* obj = m_arena->openObject(block + 16);
        if (obj == nullptr) {
            m_stop = true;
            return false;
        }
        auto* text = reinterpret_cast<ArenaText*>(obj);
        Scan::copy(text->bytes(), s, n,
                   std::min(block + 16 - sizeof(ArenaText), static_cast<size_t>(m_end - s)));
        text->length = n;
        text->capacity = ArenaText::roomIn(block);
        text->bytes()[n] = 0;
        m_arena->closeObject(obj, block);
        el->m_content.text = text;
        el->m_arenaBits = static_cast<uint8_t>(el->m_arenaBits | TreeNode::kContentInArena);
        return true;
    }
    // The bytes never come from the content itself and hold no zero.
    if (!el->appendParsedContent(s, n, *m_arena)) {
        m_stop = true;
        return false;
    }
    return true;
}

template <class Scan>
bool XmlParser<Scan>::storeHeldSpace(uint32_t index) {
    Open& open = m_open[index];
    const uint32_t n = open.heldLength;
    open.heldLength = 0;
    return appendTo(open.node, open.held, n);
}

template <class Scan>
bool XmlParser<Scan>::appendContent(const char* s, uint32_t n) {
    if (m_open[m_openCount - 1].heldLength != 0 && !storeHeldSpace(m_openCount - 1)) {
        return false;
    }
    return appendTo(m_current, s, n);
}

template <class Scan>
void XmlParser<Scan>::readElementText() {
    const char* wsStart = m_p;
    m_p = Scan::skipSpace(m_p, m_end);
    const char* wsEnd = m_p;
    // Up to the next '<' or the end of the text (often right here).
    const char* lt = m_p;
    if (*m_p == '<') {
        if (isCdataOpen(m_p)) {
            readCdataSections();
            return;
        }
    } else {
        lt = Scan::find(m_p, m_end, '<');
    }
    const char* pieceEnd = lt;
    const char* piece = m_p;
    if (m_autoTrim) {
        while (pieceEnd > piece && xmlIsSpace(static_cast<unsigned char>(pieceEnd[-1]))) {
            --pieceEnd;
        }
    }
    TreeNode* el = m_current;
    if (pieceEnd > piece) {
        if (m_open[m_openCount - 1].heldLength != 0 && !storeHeldSpace(m_openCount - 1)) {
            return;
        }
        if (!m_autoTrim && wsEnd > wsStart) {
            // The white space and the piece lie side by side in the text.
            (void)appendContent(wsStart, static_cast<uint32_t>(pieceEnd - wsStart));
        } else if (!el->contentExists()) {
            (void)appendContent(piece, static_cast<uint32_t>(pieceEnd - piece));
        } else {
            // Pieces separated by markup are joined with one blank.
            if (el->contentLength() != 0 && !appendTo(el, " ", 1)) {
                return;
            }
            (void)appendContent(piece, static_cast<uint32_t>(pieceEnd - piece));
        }
    } else if (!m_autoTrim && wsEnd > wsStart && !currentHasChildren()) {
        // An element holding only white space keeps it; white space before
        // anything else waits to see whether the element gets children.
        Open& open = m_open[m_openCount - 1];
        if (!el->contentExists() && open.heldLength == 0 &&
            wsEnd - wsStart <= static_cast<ptrdiff_t>(UINT32_MAX)) {
            open.held = wsStart;
            open.heldLength = static_cast<uint32_t>(wsEnd - wsStart);
        } else {
            (void)appendContent(wsStart, static_cast<uint32_t>(wsEnd - wsStart));
        }
    }
    if (m_stop) {
        return;
    }
    if (lt == m_end) {
        m_p = m_end;
        return;
    }
    if (isCdataOpen(lt)) {
        m_p = lt;
        readCdataSections();
        return;
    }
    m_p = lt + 1;
}

template <class Scan>
void XmlParser<Scan>::readCdataSections() {
    for (;;) {
        const char* body = m_p + kCdataOpenLen;
        const char* close = findTriple<Scan>(body, m_end, ']', ']', '>');
        const char* bodyEnd = close != nullptr ? close : m_end;
        if (!appendContent(body, static_cast<uint32_t>(bodyEnd - body))) {
            return;
        }
        m_current->m_isCdata = 1;
        if (close == nullptr) {
            // An unclosed section takes the rest of the text and ends the parse.
            m_p = m_end;
            m_stop = true;
            return;
        }
        // Text between the section and the next markup is dropped.
        const char* lt = Scan::find(close + 3, m_end, '<');
        if (lt == m_end) {
            m_p = m_end;
            return;
        }
        m_p = lt;
        if (!isCdataOpen(lt)) {
            m_p = lt + 1;
            return;
        }
    }
}

template <class Scan>
void XmlParser<Scan>::readMarkup() {
    char c = *m_p;
    m_p = Scan::skipSpace(m_p, m_end);
    if (*m_p == 0) {
        return;
    }
    switch (c) {
        case '!':
            readBang();
            break;
        case '?':
            readInstruction();
            break;
        case '/':
            readEndTag();
            break;
        default:
            readStartTag();
            break;
    }
}

template <class Scan>
void XmlParser<Scan>::readBang() {
    // On the '!'.
    if (m_p[1] == '-' && m_p[2] == '-') {
        const char* close = findTriple<Scan>(m_p + 1, m_end, '-', '-', '>');
        if (close == nullptr) {
            m_stop = true;  // an unclosed comment ends the parse
            return;
        }
        m_p = close + 3;
        return;
    }
    if (beginsWithNoCase(m_p, "!doctype")) {
        // Through the '>' that brings the depth back to 0, so an internal
        // subset with declarations of its own is taken whole.
        int64_t depth = 1;
        const char* q = m_p;
        for (; *q != 0; ++q) {
            if (*q == '>') {
                if (--depth == 0) {
                    break;
                }
            } else if (*q == '<') {
                ++depth;
            }
        }
        if (*q == 0) {
            m_p = q;
            return;  // the text ended first: nothing is kept
        }
        StringBuffer& doctype = m_doc->m_doctype;
        if (!doctype.appendChar('<') || !doctype.appendN(m_p, static_cast<uint32_t>(q + 1 - m_p)) ||
            !doctype.appendChar('\n')) {
            m_stop = true;
        }
        m_p = q + 1;
        return;
    }
    const char* gt = Scan::find(m_p, m_end, '>');
    m_p = gt != m_end ? gt + 1 : m_end;
}

template <class Scan>
void XmlParser<Scan>::readInstruction() {
    ++m_p;  // past the '?'
    if (beginsWithNoCase(m_p, "xml") && xmlIsSpace(static_cast<unsigned char>(m_p[3]))) {
        // The XML declaration.
        m_p += 3;
        m_p = skipSpace(m_p);
        if (*m_p == '/') {
            ++m_p;
        }
        m_p = readDeclAttributes(m_p, m_doc->m_declAttrs);
        return;
    }
    if (beginsWithNoCase(m_p, "xml-stylesheet")) {
        // Kept up to its '>', which stays in the text.
        const char* stop = Scan::find(m_p, m_end, '>');
        StringBuffer* item = StringBuffer::createNewSb();
        if (item == nullptr || !item->append("<?") ||
            !item->appendN(m_p, static_cast<uint32_t>(stop - m_p)) || !item->appendChar('>') ||
            !m_doc->m_stylesheets.appendSb(item)) {
            StringBuffer::deleteSb(item);
            m_stop = true;
            return;
        }
        m_p = stop;
        return;
    }
    const char* close = findPair<Scan>(m_p, m_end, '?', '>');
    if (close == nullptr) {
        return;
    }
    StringBuffer& pis = m_doc->m_otherPis;
    if (!pis.append("<?") || !pis.appendN(m_p, static_cast<uint32_t>(close + 2 - m_p)) ||
        !pis.appendChar('\n')) {
        m_stop = true;
    }
    m_p = close + 2;
}

template <class Scan>
void XmlParser<Scan>::readEndTag() {
    // The name is not examined: the tag closes the innermost open element. A
    // '<' met first stops the move there.
    m_p = Scan::find2(m_p, m_end, '>', '<');
    if (*m_p == '>') {
        ++m_p;
    }
    TreeNode* el = m_current;
    if (el == nullptr) {
        return;
    }
    closeElement(true);
    if (el == m_root) {
        m_stop = true;
        return;
    }
    m_current = el->m_parent;
}

template <class Scan>
TreeNode* XmlParser<Scan>::newElement(const char* name, uint32_t n, bool clean) {
    void* mem = m_arena->allocate(sizeof(TreeNode));
    if (mem == nullptr) {
        m_stop = true;
        return nullptr;
    }
    auto* el = new (mem) TreeNode();
    el->m_arenaBits = TreeNode::kNodeInArena;
    if (clean && n <= TreeNode::kInlineTagMax) {
        // Nearly every tag: its bytes as they are, inside the node (sixteen
        // at once while the text has them; what follows the tag's zero is
        // never read).
        if (m_end - name >= 16) {
            std::memcpy(el->m_tag.m_inline, name, 16);
        } else {
            std::memcpy(el->m_tag.m_inline, name, n);
        }
        el->m_tag.m_inline[n] = 0;
    } else if (!el->setTagIn(name, n, m_arena)) {
        ZavoraObject::deleteObject(el);
        m_stop = true;
        return nullptr;
    }
    return el;
}

template <class Scan>
void XmlParser<Scan>::readStartTag() {
    const char* name = m_p;
    // The name's bytes are classed as they are passed: a name of tag
    // characters only (nearly all) is stored as it is, without the filter.
    bool clean = true;
    m_p = scanName(m_p, kXmlTagNameEnd, clean);
    if (*m_p == 0) {
        m_stop = true;
        return;
    }
    uint32_t nameLen = static_cast<uint32_t>(m_p - name);
    if (!clean && std::memchr(name, '<', nameLen) != nullptr) {
        m_tagName.clear();
        (void)m_tagName.appendN(name, nameLen);
        (void)m_tagName.removeChar('<');
        name = m_tagName.getString();
        nameLen = m_tagName.getSize();
    }
    m_p = Scan::skipSpace(m_p, m_end);
    bool selfClosing = false;
    if (*m_p == '/') {
        selfClosing = true;
        ++m_p;
    }
    TreeNode* el;
    if (m_current == nullptr) {
        el = m_root;
        if (!el->setTagN(name, nameLen)) {
            m_stop = true;
            return;
        }
    } else {
        el = newElement(name, nameLen, clean);
        if (el == nullptr) {
            return;
        }
        linkChild(el);
        if (el->m_tagInline == 0 && (el->m_arenaBits & TreeNode::kTagInArena) == 0) {
            m_arena->noteHeapPart();  // a tag too long for the arena
        }
    }
    while (*m_p != 0 && *m_p != '>' && !m_stop) {
        readAttribute(selfClosing);
    }
    if (m_attrText != nullptr || m_attrHeap != nullptr) {
        finishAttributes(el);
    }
    if (m_stop) {
        return;
    }
    if (*m_p == '>') {
        ++m_p;
    }
    if (!selfClosing) {
        if (!openElement(el)) {
            m_stop = true;
        }
    } else if (el == m_root) {
        m_stop = true;  // a self-closing root is the whole document
    }
}

template <class Scan>
char* XmlParser<Scan>::attrRoomSlow(size_t n) {
    if (static_cast<uint64_t>(m_attrUsed) + n > UINT32_MAX / 2) {
        m_stop = true;  // beyond what a set holds
        return nullptr;
    }
    if (m_attrHeap == nullptr) {
        char* text = m_attrText == nullptr ? m_arena->openObject(m_attrUsed + n)
                                           : m_arena->growObject(m_attrText, m_attrUsed, n);
        if (text != nullptr) {
            m_attrText = text;
            m_attrRoom = m_arena->roomFrom(text);
            return text + m_attrUsed;
        }
        // Too long for the arena (or no memory for a new chunk of it): the
        // text moves to a heap block.
    }
    if (m_attrUsed + n > m_attrHeapCapacity) {
        const size_t want = 2 * (m_attrUsed + n);
        void* block = std::realloc(m_attrHeap, want);
        if (block == nullptr) {
            m_stop = true;
            return nullptr;
        }
        m_attrHeap = static_cast<char*>(block);
        m_attrHeapCapacity = want;
    }
    if (m_attrText != nullptr) {
        // Copied before the arena object is given up.
        if (m_attrUsed != 0) {
            std::memcpy(m_attrHeap, m_attrText, m_attrUsed);
        }
        m_arena->closeObject(m_attrText, 0);
        m_attrText = nullptr;
    }
    return m_attrHeap + m_attrUsed;
}

template <class Scan>
void XmlParser<Scan>::finishAttributes(TreeNode* el) {
    const auto count = static_cast<int32_t>(m_pendingCount / 2);
    const auto size = static_cast<uint32_t>(m_attrUsed);
    char* text = m_attrHeap != nullptr ? m_attrHeap : m_attrText;
    if (m_attrText != nullptr) {
        m_arena->closeObject(m_attrText, m_attrUsed);
    }
    if (count != 0 && !m_replaceDuplicates && !m_lowerCaseNames && el->m_attributes == nullptr) {
        // The set with its lengths as one arena object when they fit one,
        // around the text written in place; else (hundreds of attributes, or
        // text beyond an arena object) a block of the heap.
        const bool inPlace =
            m_attrHeap == nullptr &&
            sizeof(AttributeSet) + static_cast<size_t>(m_pendingCount) * sizeof(uint32_t) <=
                XmlArena::kMaxObject;
        el->m_attributes =
            inPlace
                ? AttributeSet::createParsedInPlace(*m_arena, m_pendingLengths, count, text, size)
                : AttributeSet::createParsed(*m_arena, m_pendingLengths, count, text, size);
        if (el->m_attributes == nullptr) {
            m_stop = true;
        } else if (el != m_root && !el->m_attributes->holdsOnlyArenaBytes()) {
            m_arena->noteHeapPart();
        }
    } else if (count != 0) {
        // The options apply to each add in turn.
        AttributeSet* attrs = el->ensureAttributes(m_replaceDuplicates, m_lowerCaseNames, m_arena);
        uint32_t offset = 0;
        for (uint32_t i = 0; attrs != nullptr && i + 1 < m_pendingCount; i += 2) {
            const uint32_t nameLen = m_pendingLengths[i];
            const uint32_t valueLen = m_pendingLengths[i + 1];
            if (!attrs->addAttribute(text + offset, nameLen, text + offset + nameLen, valueLen)) {
                attrs = nullptr;
            }
            offset += nameLen + valueLen;
        }
        if (attrs == nullptr) {
            m_stop = true;
        } else if (el != m_root) {
            m_arena->noteHeapPart();  // added one by one: a heap block
        }
    }
    m_pendingCount = 0;
    m_attrUsed = 0;
    m_attrText = nullptr;
    if (m_attrHeap != nullptr) {
        std::free(m_attrHeap);
        m_attrHeap = nullptr;
        m_attrHeapCapacity = 0;
    }
}

template <class Scan>
void XmlParser<Scan>::readAttribute(bool& selfClosing) {
    // a. The name, up to white space, '=', '/' or '>'.
    // Its bytes are classed as they are passed, as a tag's are.
    const char* name = m_p;
    bool clean = true;
    m_p = scanName(m_p, kXmlAttrNameEnd, clean);
    uint32_t nameLen = static_cast<uint32_t>(m_p - name);
    m_p = Scan::skipSpace(m_p, m_end);

    // b. The value, decoded when it holds a '&'.
    const char* value = m_p;
    uint32_t valueLen = 0;
    bool amp = false;
    if (*m_p == '=') {
        m_p = Scan::skipSpace(m_p + 1, m_end);
        if (*m_p == '"' || *m_p == '\'') {
            const char quote = *m_p++;
            value = m_p;
            for (;;) {
                m_p = Scan::find2(m_p, m_end, quote, '&');
                if (*m_p != '&') {
                    break;
                }
                amp = true;
                ++m_p;
            }
        } else {
            // Unquoted: up to the next quote of either kind.
            value = m_p;
            while (*m_p != 0 && *m_p != '"' && *m_p != '\'') {
                amp = amp || *m_p == '&';
                ++m_p;
            }
        }
        valueLen = static_cast<uint32_t>(m_p - value);
        if (*m_p == '"' || *m_p == '\'') {
            ++m_p;
        }
    }

    // c. The pair goes straight to the element's attribute text. Names keep
    // only tag characters (which drops quotes and '<'); a name left empty is
    // skipped; one starting like a number gets an "A".
    if (nameLen != 0) {
        // Room for an "A" in front of the name and the zero the filter
        // writes after it (a decoded value is never longer than the text),
        // and for the copies to run up to 16 bytes past their end.
        char* dest = attrRoom(static_cast<size_t>(nameLen) + 2 + valueLen + 16);
        if (dest == nullptr) {
            return;
        }
        if (clean && !xmlNeedsNamePrefix(static_cast<unsigned char>(name[0]))) {
            Scan::copy(dest, name, nameLen, static_cast<size_t>(m_end - name));
        } else {
            dest[0] = 'A';
            std::memcpy(dest + 1, name, nameLen);
            uint32_t kept = xmlKeepNameChars(dest, nameLen + 1);
            if (!xmlNeedsNamePrefix(static_cast<unsigned char>(dest[1]))) {
                std::memmove(dest, dest + 1, kept - 1);
                --kept;
            }
            nameLen = kept;
        }
    }
    if (nameLen != 0) {
        char* out = m_attrText != nullptr ? m_attrText : m_attrHeap;
        out += m_attrUsed + nameLen;
        if (amp) {
            valueLen = decodeAttrValue(value, valueLen, out);
        } else if (valueLen != 0) {
            Scan::copy(out, value, valueLen, static_cast<size_t>(m_end - value));
        }
        if (!reserveItems(m_pendingLengths, m_pendingCapacity,
                          static_cast<uint64_t>(m_pendingCount) + 2)) {
            m_stop = true;
            return;
        }
        m_pendingLengths[m_pendingCount++] = nameLen;
        m_pendingLengths[m_pendingCount++] = valueLen;
        m_attrUsed += static_cast<size_t>(nameLen) + valueLen;
    }

    // d. A '/' marks the element self-closing.
    m_p = Scan::skipSpace(m_p, m_end);
    if (*m_p == '/') {
        selfClosing = true;
        m_p = Scan::skipSpace(m_p + 1, m_end);
    }
}

// ---------------------------------------------------------------------------
// Entry points

namespace {

// The parse of the text up to its first zero byte, with the fastest search
// this processor has (chosen once per process).
TreeNode* parseText(const char* text, bool autoTrim, bool replaceDuplicates, bool lowerCaseNames) {
    const char* end = text + std::strlen(text);
#if defined(__SSE2__)
    static const bool useSse2 = os::cpuFeatures().sse2;
    if (useSse2) {
        XmlParser<Sse2Scan> parse(text, end, autoTrim, replaceDuplicates, lowerCaseNames);
        return parse.run();
    }
#endif
    XmlParser<PortableScan> parse(text, end, autoTrim, replaceDuplicates, lowerCaseNames);
    return parse.run();
}

}  // namespace

TreeNode* TreeNode::parseXml(ParseEngine& cursor, LogBase& /*log*/, bool autoTrim,
                             bool replaceDuplicates, bool lowerCaseNames) {
    const char* text = cursor.remaining();
    if (*text == 0) {
        return nullptr;
    }
    return parseText(text, autoTrim, replaceDuplicates, lowerCaseNames);
}

TreeNode* TreeNode::parseXmlSb(const StringBuffer& text, LogBase& /*log*/, bool autoTrim,
                               bool replaceDuplicates, bool lowerCaseNames) {
    // The buffer is NUL-terminated and the parse only reads it: it runs on the
    // caller's text, with no copy.
    if (text.getSize() == 0 || text.getString()[0] == 0) {
        return nullptr;
    }
    return parseText(text.getString(), autoTrim, replaceDuplicates, lowerCaseNames);
}

TreeNode* TreeNode::parseXmlFile(const char* pathUtf8, LogBase& log, bool autoTrim,
                                 bool replaceDuplicates, bool lowerCaseNames) {
    DataBuffer bytes;
    if (!bytes.loadFile(pathUtf8, &log) || bytes.getSize() == 0) {
        return nullptr;
    }
    if (!bytes.convertXmlToUtf8(log) || bytes.getSize() == 0 || !bytes.appendByte(0)) {
        return nullptr;
    }
    const char* text = reinterpret_cast<const char*>(bytes.getData());
    if (*text == 0) {
        return nullptr;
    }
    return parseText(text, autoTrim, replaceDuplicates, lowerCaseNames);
}

void TreeNode::parseDeclAttributes(ParseEngine& cursor, AttributeSet& attrs, LogBase& /*log*/) {
    const char* start = cursor.remaining();
    const char* end = readDeclAttributes(start, attrs);
    for (const char* p = start; p < end; ++p) {
        (void)cursor.consumeChar();
    }
}

}  // namespace zavora
