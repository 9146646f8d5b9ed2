// The lenient XML parser: one forward pass over NUL-terminated UTF-8 text.

#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArray.h"
#include "core/containers/ExtPtrArraySb.h"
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

}  // namespace

// One parse: the cursor, the result and the innermost open element. Its loops
// each consume at least one byte or end the parse, so no text can hang it.
class XmlParse {
public:
    XmlParse(const char* text, bool autoTrim, bool replaceDuplicates, bool lowerCaseNames)
        : m_p(text),
          m_end(nullptr),
          m_autoTrim(autoTrim),
          m_replaceDuplicates(replaceDuplicates),
          m_lowerCaseNames(lowerCaseNames) {}
    ~XmlParse() {
        std::free(m_pendingLengths);
        std::free(m_open);
    }
    XmlParse(const XmlParse&) = delete;
    XmlParse& operator=(const XmlParse&) = delete;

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
    // One attribute of the start tag being read, added to the pending ones.
    void readAttribute(bool& selfClosing);
    // Adds name=value to the pending attributes; false when memory runs out.
    bool addPending(const char* name, uint32_t nameLen, const char* value, uint32_t valueLen);
    // Gives the pending attributes to `el` in one set and clears them.
    void flushPending(TreeNode* el);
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

    // The end of the text (its NUL), found when first needed: the scans stop
    // at the NUL themselves, so most texts are read once.
    const char* end() {
        if (m_end == nullptr) {
            m_end = m_p + std::strlen(m_p);
        }
        return m_end;
    }

    const char* m_p;
    const char* m_end;
    TreeNode* m_root = nullptr;
    TreeInfo* m_doc = nullptr;
    XmlArena* m_arena = nullptr;
    TreeNode* m_current = nullptr;
    bool m_stop = false;
    bool m_autoTrim;
    bool m_replaceDuplicates;
    bool m_lowerCaseNames;
    // Scratch, reused for every tag and attribute.
    StringBuffer m_tagName;
    StringBuffer m_attrName;
    StringBuffer m_attrValue;
    // The attributes of the start tag being read, as an attribute set keeps
    // them (two lengths each; names and values back to back), made into the
    // element's set once the tag is read, so that a set costs one block.
    StringBuffer m_pendingText;
    uint32_t* m_pendingLengths = nullptr;
    uint32_t m_pendingCount = 0;
    uint32_t m_pendingCapacity = 0;
    // The open elements, innermost last.
    Open* m_open = nullptr;
    uint32_t m_openCount = 0;
    uint32_t m_openCapacity = 0;
};

TreeNode* XmlParse::run() {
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
            m_p = skipSpace(m_p);
            const char* lt = std::strchr(m_p, '<');
            if (lt == nullptr) {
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

bool XmlParse::openElement(TreeNode* el) {
    if (!reserveItems(m_open, m_openCapacity, static_cast<uint64_t>(m_openCount) + 1)) {
        return false;
    }
    m_open[m_openCount++] = Open{el, nullptr, nullptr, 0, nullptr};
    m_current = el;
    return true;
}

void XmlParse::linkChild(TreeNode* el) {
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

void XmlParse::closeElement(bool endTag) {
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

bool XmlParse::appendTo(TreeNode* el, const char* s, uint32_t n) {
    // The bytes never come from the content itself and hold no zero.
    if (!el->appendParsedContent(s, n, *m_arena)) {
        m_stop = true;
        return false;
    }
    return true;
}

bool XmlParse::storeHeldSpace(uint32_t index) {
    Open& open = m_open[index];
    const uint32_t n = open.heldLength;
    open.heldLength = 0;
    return appendTo(open.node, open.held, n);
}

bool XmlParse::appendContent(const char* s, uint32_t n) {
    if (m_open[m_openCount - 1].heldLength != 0 && !storeHeldSpace(m_openCount - 1)) {
        return false;
    }
    return appendTo(m_current, s, n);
}

void XmlParse::readElementText() {
    const char* wsStart = m_p;
    m_p = skipSpace(m_p);
    const char* wsEnd = m_p;
    if (*m_p == '<' && isCdataOpen(m_p)) {
        readCdataSections();
        return;
    }
    const char* lt = std::strchr(m_p, '<');
    const char* pieceEnd = lt != nullptr ? lt : end();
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
    if (lt == nullptr) {
        m_p = end();
        return;
    }
    if (isCdataOpen(lt)) {
        m_p = lt;
        readCdataSections();
        return;
    }
    m_p = lt + 1;
}

void XmlParse::readCdataSections() {
    for (;;) {
        const char* body = m_p + kCdataOpenLen;
        const char* close = std::strstr(body, "]]>");
        const char* bodyEnd = close != nullptr ? close : end();
        if (!appendContent(body, static_cast<uint32_t>(bodyEnd - body))) {
            return;
        }
        m_current->m_isCdata = 1;
        if (close == nullptr) {
            // An unclosed section takes the rest of the text and ends the parse.
            m_p = end();
            m_stop = true;
            return;
        }
        // Text between the section and the next markup is dropped.
        const char* after = close + 3;
        const char* lt = std::strchr(after, '<');
        if (lt == nullptr) {
            m_p = end();
            return;
        }
        m_p = lt;
        if (!isCdataOpen(lt)) {
            m_p = lt + 1;
            return;
        }
    }
}

void XmlParse::readMarkup() {
    char c = *m_p;
    m_p = skipSpace(m_p);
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

void XmlParse::readBang() {
    // On the '!'.
    if (m_p[1] == '-' && m_p[2] == '-') {
        const char* end = std::strstr(m_p + 1, "-->");
        if (end == nullptr) {
            m_stop = true;  // an unclosed comment ends the parse
            return;
        }
        m_p = end + 3;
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
    const char* gt = std::strchr(m_p, '>');
    m_p = gt != nullptr ? gt + 1 : end();
}

void XmlParse::readInstruction() {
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
        const char* gt = std::strchr(m_p, '>');
        const char* stop = gt != nullptr ? gt : end();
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
    const char* close = std::strstr(m_p, "?>");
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

void XmlParse::readEndTag() {
    // The name is not examined: the tag closes the innermost open element.
    while ((kXmlByteClasses[static_cast<unsigned char>(*m_p)] & kXmlEndTagStop) == 0) {
        ++m_p;
    }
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

void XmlParse::readStartTag() {
    const char* name = m_p;
    // The name's bytes are classed as they are passed: a name of tag
    // characters only (nearly all) is stored as it is, without the filter.
    uint8_t all = kXmlTagChar;
    uint8_t cls;
    while (((cls = kXmlByteClasses[static_cast<unsigned char>(*m_p)]) & kXmlTagNameEnd) == 0) {
        all &= cls;
        ++m_p;
    }
    if (*m_p == 0) {
        m_stop = true;
        return;
    }
    uint32_t nameLen = static_cast<uint32_t>(m_p - name);
    const bool clean = all != 0;
    if (!clean && std::memchr(name, '<', nameLen) != nullptr) {
        m_tagName.clear();
        (void)m_tagName.appendN(name, nameLen);
        (void)m_tagName.removeChar('<');
        name = m_tagName.getString();
        nameLen = m_tagName.getSize();
    }
    m_p = skipSpace(m_p);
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
        el = TreeNode::createInArena(*m_arena);
        if (el == nullptr || !(clean ? el->setParsedTag(name, nameLen, *m_arena)
                                     : el->setTagIn(name, nameLen, m_arena))) {
            ZavoraObject::deleteObject(el);
            m_stop = true;
            return;
        }
        linkChild(el);
    }
    while (*m_p != 0 && *m_p != '>' && !m_stop) {
        readAttribute(selfClosing);
    }
    if (m_pendingCount != 0) {
        flushPending(el);
    }
    // A tag or attributes too long for the arena, or attributes added under
    // the options, went to the heap (an inline tag and no attributes: nothing
    // to look at).
    if (el != m_root && (el->m_tagInline == 0 || el->m_attributes != nullptr) &&
        !el->holdsOnlyArenaBytes()) {
        m_arena->noteHeapPart();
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

bool XmlParse::addPending(const char* name, uint32_t nameLen, const char* value,
                          uint32_t valueLen) {
    if (!reserveItems(m_pendingLengths, m_pendingCapacity,
                      static_cast<uint64_t>(m_pendingCount) + 2)) {
        return false;
    }
    // Name and value come from the text or the scratch buffers, never from
    // this one, and hold no zero.
    char* dest = m_pendingText.appendSpace(nameLen + valueLen);
    if (dest == nullptr) {
        return false;
    }
    std::memcpy(dest, name, nameLen);
    if (valueLen != 0) {
        std::memcpy(dest + nameLen, value, valueLen);
    }
    m_pendingText.commitAppend(nameLen + valueLen);
    m_pendingLengths[m_pendingCount++] = nameLen;
    m_pendingLengths[m_pendingCount++] = valueLen;
    return true;
}

void XmlParse::flushPending(TreeNode* el) {
    const char* text = m_pendingText.getString();
    if (!m_replaceDuplicates && !m_lowerCaseNames && el->m_attributes == nullptr) {
        el->m_attributes = AttributeSet::createParsed(*m_arena, m_pendingLengths,
                                                      static_cast<int32_t>(m_pendingCount / 2),
                                                      text, m_pendingText.getSize());
        if (el->m_attributes == nullptr) {
            m_stop = true;
        }
    } else {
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
        }
    }
    m_pendingCount = 0;
    m_pendingText.clear();
}

void XmlParse::readAttribute(bool& selfClosing) {
    // a. The name, up to white space, '=', '/' or '>'.
    // Its bytes are classed as they are passed, as a tag's are.
    const char* name = m_p;
    uint8_t all = kXmlTagChar;
    uint8_t cls;
    while (((cls = kXmlByteClasses[static_cast<unsigned char>(*m_p)]) & kXmlAttrNameEnd) == 0) {
        all &= cls;
        ++m_p;
    }
    uint32_t nameLen = static_cast<uint32_t>(m_p - name);
    m_p = skipSpace(m_p);

    // b. The value, decoded.
    const char* value = "";
    uint32_t valueLen = 0;
    if (*m_p == '=') {
        m_p = skipSpace(m_p + 1);
        const char* v;
        // Values are short: one pass finds the end and sees any '&'.
        bool amp = false;
        if (*m_p == '"' || *m_p == '\'') {
            char quote = *m_p++;
            v = m_p;
            while (*m_p != 0 && *m_p != quote) {
                amp = amp || *m_p == '&';
                ++m_p;
            }
        } else {
            // Unquoted: up to the next quote of either kind.
            v = m_p;
            while (*m_p != 0 && *m_p != '"' && *m_p != '\'') {
                amp = amp || *m_p == '&';
                ++m_p;
            }
        }
        value = v;
        valueLen = static_cast<uint32_t>(m_p - v);
        if (amp) {
            m_attrValue.clear();
            (void)m_attrValue.appendN(v, valueLen);
            if (m_attrValue.containsChar('#')) {
                (void)m_attrValue.replaceAll("&#x9;", "\t");
                (void)m_attrValue.replaceAll("&#xA;", "\n");
                (void)m_attrValue.replaceAll("&#xD;", "\r");
            }
            (void)m_attrValue.replaceAll("&lt;", "<");
            (void)m_attrValue.replaceAll("&gt;", ">");
            (void)m_attrValue.replaceAll("&quot;", "\"");
            (void)m_attrValue.replaceAll("&apos;", "'");
            (void)m_attrValue.replaceAll("&amp;", "&");
            value = m_attrValue.getString();
            valueLen = m_attrValue.getSize();
        }
        if (*m_p == '"' || *m_p == '\'') {
            ++m_p;
        }
    }

    // c. Names keep only tag characters (which drops quotes and '<'); a name
    // left empty is skipped; one starting like a number gets an "A".
    if (nameLen != 0) {
        if (all == 0 || xmlNeedsNamePrefix(static_cast<unsigned char>(name[0]))) {
            m_attrName.clear();
            if (!m_attrName.appendChar('A') || !m_attrName.appendN(name, nameLen)) {
                m_stop = true;
                return;
            }
            m_attrName.keepXmlNameChars();
            const char* kept = m_attrName.getString();
            uint32_t keptLen = m_attrName.getSize();
            if (!xmlNeedsNamePrefix(static_cast<unsigned char>(kept[1]))) {
                ++kept;
                --keptLen;
            }
            name = kept;
            nameLen = keptLen;
        }
    }
    if (nameLen != 0 && !addPending(name, nameLen, value, valueLen)) {
        m_stop = true;
        return;
    }

    // d. A '/' marks the element self-closing.
    m_p = skipSpace(m_p);
    if (*m_p == '/') {
        selfClosing = true;
        m_p = skipSpace(m_p + 1);
    }
}

// ---------------------------------------------------------------------------
// Entry points

TreeNode* TreeNode::parseXml(ParseEngine& cursor, LogBase& /*log*/, bool autoTrim,
                             bool replaceDuplicates, bool lowerCaseNames) {
    const char* text = cursor.remaining();
    if (*text == 0) {
        return nullptr;
    }
    XmlParse parse(text, autoTrim, replaceDuplicates, lowerCaseNames);
    return parse.run();
}

TreeNode* TreeNode::parseXmlSb(const StringBuffer& text, LogBase& /*log*/, bool autoTrim,
                               bool replaceDuplicates, bool lowerCaseNames) {
    // The buffer is NUL-terminated and the parse only reads it: it runs on the
    // caller's text, with no copy.
    if (text.getSize() == 0 || text.getString()[0] == 0) {
        return nullptr;
    }
    XmlParse parse(text.getString(), autoTrim, replaceDuplicates, lowerCaseNames);
    return parse.run();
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
    XmlParse parse(text, autoTrim, replaceDuplicates, lowerCaseNames);
    return parse.run();
}

void TreeNode::parseDeclAttributes(ParseEngine& cursor, AttributeSet& attrs, LogBase& /*log*/) {
    const char* start = cursor.remaining();
    const char* end = readDeclAttributes(start, attrs);
    for (const char* p = start; p < end; ++p) {
        (void)cursor.consumeChar();
    }
}

}  // namespace zavora
