/*
 * Gives tree nodes their storage and their basic operations: creation, tag, content, attributes,
 * reference counts and the options kept on the document. A node's parts may sit in the node
 * itself, on the heap or in the document's arena, and the flags m_tagInline and m_arenaBits say
 * which, so the unions m_tag and m_content may be read only after looking at them. The parser path
 * fills arena parts through setTagIn and appendParsedContent; later edits go through
 * contentBuffer, which moves arena text to the heap. Code that is about to give a node a heap part
 * calls noteHeapPart first, so the arena knows that destructors have something to free.
 */
#include "doc/xml/TreeNode.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/containers/ExtPtrArray.h"
#include "core/os/SecureZero.h"
#include "core/text/AsciiChar.h"
#include "core/text/StringBuffer.h"
#include "core/text/ZvStr.h"
#include "doc/xml/AttributeSet.h"
#include "doc/xml/TreeInfo.h"
#include "doc/xml/XmlChars.h"
#include "doc/xml/XmlArena.h"

namespace zavora {

namespace {

// Appends the text, escaped when the node is not CDATA and the text holds one
// of the three characters setContent escapes; the form a text has when it is
// compared with stored content.
bool appendAsStored(const char* text, bool cdata, StringBuffer& out) {
    if (!out.append(text)) {
        return false;
    }
    // Escaping runs from offset 0, so the buffer has to be empty on entry: text already escaped in
    // it would be escaped again, "&amp;" becoming "&amp;amp;". The callers here pass a fresh
    // buffer.
    return cdata || !hasXmlSpecialChars(text) || out.encodeXmlEntitiesFrom(0);
}

}  // namespace

// Children are not deleted here; only the array that lists them goes. The final store of kDead is
// made through a volatile pointer because a plain store to an object whose lifetime is ending may
// be removed as useless, and isValidNode relies on that mark.
TreeNode::~TreeNode() {
    dropTag();
    dropContent();
    ZavoraObject::deleteObject(m_attributes);
    m_attributes = nullptr;
    dropChildren();
    m_parent = nullptr;
    m_nextSibling = nullptr;
    m_prevSibling = nullptr;
    m_treeInfo = nullptr;
    *static_cast<volatile uint8_t*>(&m_valid) = kDead;
}

// A destroying delete receives the node before its destructor has run, which is why m_arenaBits
// can still be read here to choose between returning the memory and leaving it to the arena.
void TreeNode::operator delete(TreeNode* node, std::destroying_delete_t) {
    XmlArena::destroy(node, (node->m_arenaBits & kNodeInArena) != 0);
}

void TreeNode::dropTag() {
    // Only a tag that is neither inline nor in the arena came from malloc. The inline bytes share
    // storage with the pointer, so the pointer has to be released before the store that empties
    // the inline tag.
    if (m_tagInline == 0 && (m_arenaBits & kTagInArena) == 0) {
        std::free(m_tag.m_heap);
    }
    m_tag.m_inline[0] = 0;
    m_tagInline = 1;
    m_arenaBits = static_cast<uint8_t>(m_arenaBits & ~kTagInArena);
}

void TreeNode::dropContent() {
    // An arena text leaves its bytes to the arena.
    if ((m_arenaBits & kContentInArena) == 0) {
        XmlArena::destroy(m_content.sb, false);
    }
    // The pointer and the arena bit are cleared together. A set bit has to mean a non-null text,
    // since setContent follows m_content.text on the strength of the bit alone.
    m_content.sb = nullptr;
    m_arenaBits = static_cast<uint8_t>(m_arenaBits & ~kContentInArena);
}

void TreeNode::dropChildren() {
    // Children arrays come from the heap.
    ZavoraObject::deleteObject(m_children);
    // Both routes to the children are cut, the array and the parsed chain; the child nodes
    // themselves stay as they are.
    m_children = nullptr;
    m_parsedFirst = nullptr;
}

// Tries four places in turn: a heap buffer the content already uses, the spare room of the arena
// text, a larger arena block (grown in place if possible, else a copy), and at last a new heap
// buffer. Once content is on the heap, later appends stay there.
bool TreeNode::appendParsedContent(const char* s, uint32_t n, XmlArena& arena) {
    if (m_content.sb != nullptr && (m_arenaBits & kContentInArena) == 0) {
        StringBuffer* sb = m_content.sb;
        char* dest = sb->appendSpace(n);
        if (dest == nullptr) {
            return false;
        }
        std::memcpy(dest, s, n);
        sb->commitAppend(n);
        return true;
    }
    ArenaText* text = m_content.text;
    const uint32_t length = text != nullptr ? text->length : 0;
    // Summed in 64 bits so that two 32-bit lengths cannot wrap and pass the capacity test.
    const uint64_t need = static_cast<uint64_t>(length) + n;
    if (text == nullptr || need > text->capacity) {
        // The block size is rounded up to 8 and the slack becomes capacity. A text of 10 bytes
        // needs 8 + 10 + 1 = 19, gets a block of 24 and a capacity of 15.
        const size_t block = ArenaText::blockFor(need);
        // The old block size is recomputed from the capacity, which works because blockFor undoes
        // roomIn: capacity 15 gives 24 again. Changing one of the two functions means changing the
        // other.
        if (text != nullptr && arena.extend(text, ArenaText::blockFor(text->capacity), block)) {
            text->capacity = ArenaText::roomIn(block);
        } else if (block <= XmlArena::kMaxObject) {
            // A text that grows again after other objects were made: twice
            // the room it had, its old bytes left to the arena.
            size_t want = block;
            // Doubling counts from the new length. If 10 bytes gain 20 more, need is 30 and the
            // block 40; when 72 bytes are within the arena's limit, blockFor(60) = 72 is taken
            // instead, leaving room for 63. Otherwise the exact block is used.
            if (text != nullptr && ArenaText::blockFor(2 * need) <= XmlArena::kMaxObject) {
                want = ArenaText::blockFor(2 * need);
            }
            auto* grown = static_cast<ArenaText*>(arena.allocate(want));
            if (grown == nullptr) {
                return false;
            }
            grown->length = length;
            grown->capacity = ArenaText::roomIn(want);
            if (length != 0) {
                std::memcpy(grown->bytes(), text->bytes(), length);
            }
            text = grown;
            m_content.text = grown;
            m_arenaBits = static_cast<uint8_t>(m_arenaBits | kContentInArena);
        } else {
            // Too long for an arena object: a StringBuffer on the heap.
            noteHeapPart();
            StringBuffer* sb = StringBuffer::createNewSb();
            if (sb == nullptr || (text != nullptr && !sb->appendN(text->bytes(), length)) ||
                !sb->appendN(s, n)) {
                StringBuffer::deleteSb(sb);
                return false;
            }
            // Stored only after both appends succeeded, so a failure keeps the old arena text. The
            // pointer and the bit change together, because the bit decides how the union is read.
            m_content.sb = sb;
            m_arenaBits = static_cast<uint8_t>(m_arenaBits & ~kContentInArena);
            return true;
        }
    }
    char* bytes = text->bytes();
    std::memcpy(bytes + length, s, n);
    text->length = static_cast<uint32_t>(need);
    // There is always a byte for this NUL: blockFor adds one for it and roomIn leaves it out of
    // the capacity.
    bytes[need] = 0;
    return true;
}

// An inline tag counts as arena bytes because it lies inside the node. A children array rules the
// node out, since arrays come from the heap.
bool TreeNode::holdsOnlyArenaBytes() const {
    return (m_arenaBits & kNodeInArena) != 0 &&
           (m_tagInline != 0 || (m_arenaBits & kTagInArena) != 0) &&
           (!contentExists() || (m_arenaBits & kContentInArena) != 0) && m_children == nullptr &&
           (m_attributes == nullptr || m_attributes->holdsOnlyArenaBytes());
}

void TreeNode::noteHeapPart() const {
    TreeInfo* doc = liveTree();
    // A node without a live document, such as one still being built, has no arena to mark and is
    // passed over.
    if (doc != nullptr && doc->m_arena != nullptr && doc->m_root != this) {
        doc->m_arena->noteHeapPart();
    }
}

uint32_t TreeNode::contentLength() const {
    if (m_content.sb == nullptr) {
        return 0;
    }
    return (m_arenaBits & kContentInArena) != 0 ? m_content.text->length : m_content.sb->getSize();
}

uint32_t TreeNode::trimContent() {
    if (m_content.sb == nullptr) {
        return 0;
    }
    if ((m_arenaBits & kContentInArena) == 0) {
        (void)m_content.sb->trim();
        return m_content.sb->getSize();
    }
    ArenaText* text = m_content.text;
    char* bytes = text->bytes();
    uint32_t lead = 0;
    uint32_t end = text->length;
    // For "  ab " (length 5) lead stops at 2 and end at 4, so 2 bytes move to the front and the
    // NUL goes to index 2. With nothing but white space lead reaches the length, the second loop
    // does not run, and the text becomes empty.
    while (lead < end && asciiIsWhite(static_cast<unsigned char>(bytes[lead]))) {
        ++lead;
    }
    while (end > lead && asciiIsWhite(static_cast<unsigned char>(bytes[end - 1]))) {
        --end;
    }
    if (lead != 0) {
        // Source and destination can overlap, hence memmove. The capacity is left as it was, so
        // later appends can reuse the freed room.
        std::memmove(bytes, bytes + lead, end - lead);
    }
    text->length = end - lead;
    bytes[text->length] = 0;
    return text->length;
}

StringBuffer* TreeNode::contentBuffer() {
    if (m_content.sb != nullptr && (m_arenaBits & kContentInArena) == 0) {
        return m_content.sb;
    }
    noteHeapPart();
    StringBuffer* sb = StringBuffer::createNewSb();
    if (sb == nullptr) {
        return nullptr;
    }
    // A non-null pointer here is an arena text, as the heap case has returned above. It is copied
    // before the union is overwritten; on failure the node still has its old text.
    if (m_content.text != nullptr &&
        !sb->appendN(m_content.text->bytes(), m_content.text->length)) {
        StringBuffer::deleteSb(sb);
        return nullptr;
    }
    m_content.sb = sb;
    m_arenaBits = static_cast<uint8_t>(m_arenaBits & ~kContentInArena);
    return sb;
}

// Hides where the content lives from the readers below. A dead node and a node without content
// both give null with n at 0, so callers that must tell them apart check isValidNode themselves.
const char* TreeNode::contentBytes(uint32_t& n) const {
    n = 0;
    if (!isValidNode() || m_content.sb == nullptr) {
        return nullptr;
    }
    if ((m_arenaBits & kContentInArena) != 0) {
        n = m_content.text->length;
        return m_content.text->bytes();
    }
    n = m_content.sb->getSize();
    return m_content.sb->getString();
}

// ---------------------------------------------------------------------------
// Creation

TreeNode* TreeNode::createNew() { return new (std::nothrow) TreeNode(); }

TreeNode* TreeNode::createRoot(const char* tag) {
    TreeNode* node = createNew();
    TreeInfo* doc = TreeInfo::createNew();
    // The two objects are linked only after the last step that can fail, so on failure each is
    // deleted on its own without reaching the other.
    if (node == nullptr || doc == nullptr || !node->setTag(tag)) {
        ZavoraObject::deleteObject(node);
        ZavoraObject::deleteObject(doc);
        return nullptr;
    }
    node->m_treeInfo = doc;
    doc->m_root = node;
    return node;
}

TreeNode* TreeNode::createRootWithContent(const char* tag, const char* content) {
    TreeNode* node = createRoot(tag);
    if (node != nullptr && !node->setContent(content)) {
        // Deleting the document deletes its root.
        ZavoraObject::deleteObject(node->m_treeInfo);
        return nullptr;
    }
    return node;
}

// Treats a dead document like a missing one, so callers need a single null test.
TreeInfo* TreeNode::liveTree() const {
    return m_treeInfo != nullptr && m_treeInfo->isValidTree() ? m_treeInfo : nullptr;
}

// ---------------------------------------------------------------------------
// Tag

bool TreeNode::setTag(const char* tag) {
    return setTagN(tag, tag != nullptr ? static_cast<uint32_t>(std::strlen(tag)) : 0);
}

// Passing no arena sends a long tag to the heap.
bool TreeNode::setTagN(const char* tag, uint32_t n) { return setTagIn(tag, n, nullptr); }

bool TreeNode::setTagIn(const char* tag, uint32_t n, XmlArena* arena) {
    if (!isValidNode()) {
        return false;
    }
    if (tag == nullptr) {
        n = 0;
    }
    char* dest;
    // A 15-byte tag fills the inline area exactly, with the NUL in its 16th byte; a tag of 16
    // bytes gets a block of 17.
    if (n <= kInlineTagMax) {
        // Through a copy: the tag may be this node's own, and the inline area
        // shares its bytes with the heap pointer.
        char copy[kInlineTagMax + 1];
        if (n != 0) {
            std::memcpy(copy, tag, n);
        }
        dropTag();
        if (n != 0) {
            std::memcpy(m_tag.m_inline, copy, n);
        }
        m_tag.m_inline[n] = 0;
        dest = m_tag.m_inline;
    } else {
        size_t bytes = static_cast<size_t>(n) + 1;
        if (bytes > XmlArena::kMaxObject) {
            arena = nullptr;  // longer than the arena serves: the heap
        }
        if (arena == nullptr) {
            noteHeapPart();
        }
        auto* block =
            static_cast<char*>(arena != nullptr ? arena->allocate(bytes) : std::malloc(bytes));
        if (block == nullptr) {
            return false;
        }
        // Copied before dropTag, since the source may be the tag that dropTag frees. Allocating
        // first also means that running out of memory leaves the old tag in place.
        std::memcpy(block, tag, n);
        block[n] = 0;
        dropTag();
        m_tag.m_heap = block;
        m_tagInline = 0;
        if (arena != nullptr) {
            m_arenaBits = static_cast<uint8_t>(m_arenaBits | kTagInArena);
        }
        dest = block;
    }
    // Filtering comes after the storage is chosen, so a 20-byte tag cut to 10 bytes remains in its
    // block. Where a tag lives must be read from m_tagInline, not worked out from its length.
    xmlKeepNameChars(dest, n);
    return true;
}

const char* TreeNode::getTag() const {
    if (!isValidNode()) {
        return "";
    }
    return m_tagInline != 0 ? m_tag.m_inline : m_tag.m_heap;
}

bool TreeNode::tagEquals(const char* tag) const {
    return tag != nullptr && isValidNode() && std::strcmp(getTag(), tag) == 0;
}

bool TreeNode::tagMatches(const char* tag, bool caseInsensitive) const {
    return tag != nullptr && isValidNode() && xmlTagQueryMatches(getTag(), tag, caseInsensitive);
}

// ---------------------------------------------------------------------------
// Content

bool TreeNode::setContent(const char* text) {
    if (!isValidNode()) {
        return false;
    }
    if (text == nullptr) {
        // Emptying keeps the storage for reuse, and a node without content does not gain any.
        if ((m_arenaBits & kContentInArena) != 0) {
            m_content.text->length = 0;
            m_content.text->bytes()[0] = 0;
        } else if (m_content.sb != nullptr) {
            m_content.sb->clear();
        }
        return true;
    }
    // The new form is built aside (the text may be the content itself), so a
    // failure leaves the old content as it was.
    StringBuffer stored;
    if (!appendAsStored(text, m_isCdata != 0, stored)) {
        return false;
    }
    StringBuffer* sb = contentBuffer();
    if (sb == nullptr) {
        return false;
    }
    sb->takeSb(stored);
    return true;
}

bool TreeNode::getContentSb(StringBuffer& out) const {
    if (!isValidNode()) {
        return false;
    }
    uint32_t n;
    const char* bytes = contentBytes(n);
    return bytes == nullptr || out.appendN(bytes, n);
}

bool TreeNode::appendContentDecoded(StringBuffer& out) const {
    if (!isValidNode()) {
        return false;
    }
    uint32_t n;
    const char* bytes = contentBytes(n);
    if (bytes == nullptr) {
        return true;
    }
    // Decoding starts at the old end of the buffer, so an "&amp;" the caller had already put there
    // is left alone.
    uint32_t start = out.getSize();
    if (!out.appendN(bytes, n)) {
        return false;
    }
    if (m_isCdata == 0) {
        (void)out.decodeXmlEntitiesFrom(start);
    }
    return true;
}

const char* TreeNode::getContentPtr() const {
    uint32_t n;
    const char* bytes = contentBytes(n);
    return bytes != nullptr ? bytes : "";
}

int32_t TreeNode::getContentInt() const {
    uint32_t n;
    const char* bytes = contentBytes(n);
    // A length of 0 also covers the null pointer, so bytes is not read without content.
    return n == 0 ? 0 : cstrToInt(bytes);
}

bool TreeNode::hasContent() const {
    uint32_t n;
    return contentBytes(n) != nullptr && n != 0;
}

bool TreeNode::takeContent(StringBuffer& out) {
    if (!isValidNode()) {
        return false;
    }
    uint32_t n;
    const char* bytes = contentBytes(n);
    if (bytes == nullptr) {
        return true;
    }
    // The result is kept rather than returned at once, because the wipe has to happen even when
    // the append fails. After a false from a live node the text is therefore gone from the node.
    bool ok = out.appendN(bytes, n);
    if ((m_arenaBits & kContentInArena) != 0) {
        // Uses the length read earlier, so it has to run before the length is reset. The zeros
        // also leave an empty, terminated text.
        os::secureZero(m_content.text->bytes(), n);
        m_content.text->length = 0;
    } else {
        m_content.sb->secureClear();
    }
    return ok;
}

bool TreeNode::contentEquals(const char* text, bool caseSensitive) const {
    if (!isValidNode()) {
        return false;
    }
    uint32_t n;
    const char* bytes = contentBytes(n);
    if (bytes == nullptr) {
        return text == nullptr || *text == 0;
    }
    if (text == nullptr) {
        return n == 0;
    }
    StringBuffer stored;
    if (!appendAsStored(text, m_isCdata != 0, stored)) {
        return false;
    }
    // Lengths are compared in stored form: "a<b" becomes "a&lt;b", 6 bytes, and only then can it
    // equal a content of 6. Equal lengths also let the comparisons below read n bytes from both
    // sides.
    if (stored.getSize() != n) {
        return false;
    }
    return caseSensitive ? std::memcmp(bytes, stored.getString(), n) == 0
                         : cstrNICmp(bytes, stored.getString(), n) == 0;
}

bool TreeNode::contentMatchesWildcard(const char* pattern, bool caseSensitive) const {
    uint32_t n;
    const char* bytes = contentBytes(n);
    if (bytes == nullptr || pattern == nullptr) {
        return false;
    }
    StringBuffer stored;
    // The pattern has to take the stored form too: "*&*" is matched as "*&amp;*" unless the node
    // is CDATA.
    if (!appendAsStored(pattern, m_isCdata != 0, stored)) {
        return false;
    }
    return wildcardMatch(bytes, stored.getString(), caseSensitive);
}

// ---------------------------------------------------------------------------
// Attributes

AttributeSet* TreeNode::ensureAttributes(bool replaceDuplicates, bool lowerCaseNames,
                                         XmlArena* arena) {
    // The two options and the arena matter only when the set is made; an existing set is returned
    // unchanged, whatever is passed.
    if (m_attributes == nullptr) {
        m_attributes = arena != nullptr
                           ? AttributeSet::createInArena(*arena, replaceDuplicates, lowerCaseNames)
                              : AttributeSet::createNew(replaceDuplicates, lowerCaseNames);
    }
    return m_attributes;
}

bool TreeNode::appendAttributeSb(StringBuffer& name, const char* value, uint32_t valueLength) {
    if (!isValidNode()) {
        return false;
    }
    // Changes the caller's buffer. Filtering must precede the prefix test, which looks at the
    // first byte that remains: " 1st" loses its blank, then becomes "A1st". The test for an empty
    // name keeps charAt(0) within the text.
    name.keepXmlNameChars();
    if (name.getSize() == 0) {
        return true;
    }
    if (xmlNeedsNamePrefix(static_cast<unsigned char>(name.charAt(0))) && !name.prepend("A")) {
        return false;
    }
    // An add may move a parsed set's attributes to a heap block.
    noteHeapPart();
    AttributeSet* attrs = ensureAttributes(false, false, nullptr);
    return attrs != nullptr && attrs->addAttributeSb(name, value, valueLength);
}

bool TreeNode::setAttribute(const char* name, uint32_t nameLength, const char* value,
                            uint32_t valueLength) {
    if (!isValidNode() || name == nullptr) {
        return false;
    }
    // The name may be a slice of a longer text: a terminated copy for the
    // removal.
    StringBuffer n;
    if (!n.appendN(name, nameLength)) {
        return false;
    }
    noteHeapPart();
    AttributeSet* attrs = ensureAttributes(false, false, nullptr);
    if (attrs == nullptr) {
        return false;
    }
    (void)attrs->removeAttribute(n.getString());
    return attrs->addAttribute(n.getString(), n.getSize(), value, valueLength);
}

bool TreeNode::getAttributeValue(const char* name, StringBuffer& out) const {
    // Cleared before the checks, so a false result does not leave an earlier value in the buffer.
    out.clear();
    if (!isValidNode() || m_attributes == nullptr) {
        return false;
    }
    return m_attributes->getAttribute(name, out);
}

bool TreeNode::hasAttrWithValue(const char* name, const char* value) const {
    return isValidNode() && m_attributes != nullptr && m_attributes->hasAttrWithValue(name, value);
}

bool TreeNode::removeAttribute(const char* name) {
    return isValidNode() && m_attributes != nullptr && m_attributes->removeAttribute(name);
}

// ---------------------------------------------------------------------------
// References

bool TreeNode::incRef() {
    if (!isValidNode()) {
        return false;
    }
    // The node's count rises even when there is no live document and the result is false. Such a
    // reference still has to be given back: decRef then also returns false but takes the count
    // from 1 to 0.
    ++m_refCount;
    TreeInfo* doc = liveTree();
    if (doc == nullptr) {
        return false;
    }
    ++doc->m_treeRefCount;
    return true;
}

bool TreeNode::decRef() {
    // A node that holds no reference gives none back: lowering the document's
    // count for it would let the document go while another handle still
    // holds one of its nodes.
    if (!isValidNode() || m_refCount == 0) {
        return false;
    }
    // Lowered before the document is looked at, and not restored if the document's count is
    // refused.
    --m_refCount;
    TreeInfo* doc = liveTree();
    if (doc == nullptr || doc->m_treeRefCount < 1) {
        return false;
    }
    --doc->m_treeRefCount;
    return true;
}

int32_t TreeNode::getTreeRefCount() const {
    TreeInfo* doc = isValidNode() ? liveTree() : nullptr;
    return doc != nullptr ? doc->m_treeRefCount : 0;
}

// ---------------------------------------------------------------------------
// Document options and declaration

bool TreeNode::getWriteBom() const {
    TreeInfo* doc = isValidNode() ? liveTree() : nullptr;
    return doc != nullptr && doc->m_writeBom != 0;
}

void TreeNode::setWriteBom(bool on) {
    // Without a live document the setting is dropped silently, as there is nowhere to keep it.
    TreeInfo* doc = isValidNode() ? liveTree() : nullptr;
    if (doc != nullptr) {
        doc->m_writeBom = on ? 1 : 0;
    }
}

bool TreeNode::getCompactOutput() const {
    TreeInfo* doc = isValidNode() ? liveTree() : nullptr;
    return doc != nullptr && doc->m_compactOutput != 0;
}

void TreeNode::setCompactOutput(bool on) {
    TreeInfo* doc = isValidNode() ? liveTree() : nullptr;
    if (doc != nullptr) {
        doc->m_compactOutput = on ? 1 : 0;
    }
}

bool TreeNode::getDeclEncoding(StringBuffer& out, bool& found) const {
    out.clear();
    found = false;
    TreeInfo* doc = isValidNode() ? liveTree() : nullptr;
    if (doc == nullptr) {
        return false;
    }
    // The two results differ: a true return with found false means the document is there but its
    // declaration names no encoding.
    found = doc->m_declAttrs.getAttribute("encoding", out);
    return true;
}

bool TreeNode::setDeclEncoding(const char* name) {
    TreeInfo* doc = isValidNode() ? liveTree() : nullptr;
    if (doc == nullptr) {
        return false;
    }
    AttributeSet& decl = doc->m_declAttrs;
    // An XML declaration must have its version before its encoding. Starting from an encoding
    // alone, version is appended after it, the old encoding is removed, and the new one is
    // appended last, which gives the right order. The numbers are the lengths of the literals.
    if (!decl.hasAttribute("version") && !decl.addAttribute("version", 7, "1.0", 3)) {
        return false;
    }
    (void)decl.removeAttribute("encoding");
    if (name == nullptr) {
        return true;
    }
    return decl.addAttribute("encoding", 8, name, static_cast<uint32_t>(std::strlen(name)));
}

bool TreeNode::setDeclEncodingIfAbsent(const char* name) {
    TreeInfo* doc = isValidNode() ? liveTree() : nullptr;
    if (doc == nullptr) {
        return false;
    }
    if (doc->m_declAttrs.hasAttribute("encoding")) {
        return true;
    }
    // With a null name no encoding is added, but a missing version still is.
    return setDeclEncoding(name);
}

}  // namespace zavora
