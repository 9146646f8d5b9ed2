#pragma once
// An element of an XML document tree, and the parser that builds trees.

#include <cstddef>
#include <cstdint>
#include <new>

#include "core/base/ZavoraObject.h"

namespace zavora {

class AttributeSet;
class ExtPtrArray;
class LogBase;
class ParseEngine;
class StringBuffer;
class StringPair;
class TreeInfo;
class XmlArena;
template <class Scan>
class XmlParser;

// One element: a tag, an optional text content, an ordered attribute list, the
// ordered children, and links to the parent and the neighbouring siblings.
// There are no text, comment or instruction nodes: text is the content of its
// element, the parser drops comments, and the prolog lives in the TreeInfo.
//
// Tags of up to 15 bytes live inside the node, longer ones in a heap copy. The
// content is kept in escaped form (as written between tags: "&amp;", "&lt;"
// and "&gt;" for the three characters setContent escapes, and any reference
// the parser read left as written), unless m_isCdata marks it as the raw text
// of a CDATA section. Attribute values are stored decoded.
//
// Ownership: the document (TreeInfo) owns every node of its tree; children
// arrays never delete their items; a node's destructor frees its tag, content,
// attributes and children array but not the children. A node never attached
// to a document is deleted on its own. A parsed node, its long tag, content
// and attributes live in the document's arena (XmlArena): their destructors
// run as for the others, their bytes go with the arena. A parsed node's
// children have no array until an operation needs one: they are reached
// through their links, from the first of them.
//
// Every operation first checks the node's marks and on a dead node does
// nothing and returns false, null, 0 or an empty text. Only detach takes the
// document lock; every other operation expects the caller to hold it. Nothing
// here recurses on the depth of a tree.
class TreeNode : public ZavoraObject {
public:
    static constexpr uint8_t kLive = 0xCE;
    static constexpr uint8_t kDead = 0x31;
    // Longest tag kept inside the node.
    static constexpr uint32_t kInlineTagMax = 15;

    TreeNode() { m_tag.m_inline[0] = 0; }
    ~TreeNode() override;
    TreeNode(const TreeNode&) = delete;
    TreeNode& operator=(const TreeNode&) = delete;
    // Deleting a node runs its destructor and gives its memory back to the
    // heap; a node of an arena leaves its bytes to the arena.
    static void operator delete(TreeNode* node, std::destroying_delete_t);

    // True while the node is alive (both marks intact).
    bool isValidNode() const { return m_valid == kLive && isValidObject(); }

    // ---- Creation (TreeNode.cpp) ----

    // A detached node with an empty inline tag; null when memory runs out.
    static TreeNode* createNew();
    // A node with that tag as the root of a new document (both counts 0); null
    // when memory runs out, leaving nothing behind.
    static TreeNode* createRoot(const char* tag);
    // createRoot, then setContent.
    static TreeNode* createRootWithContent(const char* tag, const char* content);

    // ---- Tag and content (TreeNode.cpp) ----

    // Copies the tag (null: empty) inline when it has at most 15 bytes, else to
    // a heap block of its length plus one; then removes in place every byte
    // that is not 0x80-0xFF, an ASCII letter or digit, '!', '-', '.', ':' or
    // '_'. False only when memory runs out (the old tag stays).
    bool setTag(const char* tag);
    // setTag of n bytes (no zero among them).
    bool setTagN(const char* tag, uint32_t n);
    const char* getTag() const;
    // Exact, case-sensitive comparison.
    bool tagEquals(const char* tag) const;
    // The "*:" query form: "*:x" matches the tag "x" and any tag whose part
    // after its first ':' is "x"; any other query must equal the tag. ASCII
    // case is ignored when caseInsensitive. False for a null query.
    bool tagMatches(const char* tag, bool caseInsensitive) const;

    // Null empties an existing content (true). Otherwise replaces the content
    // (making it when absent) by the text, escaping '&', '<' and '>' unless
    // the node is CDATA.
    bool setContent(const char* text);
    // Appends the stored form; true also without content.
    bool getContentSb(StringBuffer& out) const;
    // Appends the content and, unless CDATA, decodes "&amp;", "&apos;",
    // "&lt;", "&quot;" and "&gt;" in the appended part (other references stay).
    bool appendContentDecoded(StringBuffer& out) const;
    // The stored form; an empty text when there is none.
    const char* getContentPtr() const;
    // The stored form read as a decimal integer; 0 when none.
    int32_t getContentInt() const;
    // Content exists and is not empty.
    bool hasContent() const;
    // Appends the stored form, then wipes the node's content (zeros written
    // over it, length 0).
    bool takeContent(StringBuffer& out);
    // The stored form (NUL-terminated) and its length in n, without a copy;
    // null, n 0, when the node has no content. Valid until the content
    // changes.
    const char* contentBytes(uint32_t& n) const;
    // Without content: true exactly when the text is empty. Otherwise the
    // stored form is compared with the text, escaped first when the node is
    // not CDATA and the text holds '&', '<' or '>'.
    bool contentEquals(const char* text, bool caseSensitive) const;
    // Without content: false. Otherwise wildcardMatch of the stored form
    // against the pattern, escaped like contentEquals.
    bool contentMatchesWildcard(const char* pattern, bool caseSensitive) const;

    // ---- Attributes (TreeNode.cpp); the set is made on the first add ----

    // Filters the name in place to tag characters (as setTag), prefixes "A"
    // when it then starts with a digit, '-' or '.', and appends the attribute
    // even when the name exists. A name the filter leaves empty is skipped
    // (true).
    bool appendAttributeSb(StringBuffer& name, const char* value, uint32_t valueLength);
    // Removes every attribute of that name, then appends the new one at the
    // end; the name is used as it is.
    bool setAttribute(const char* name, uint32_t nameLength, const char* value,
                      uint32_t valueLength);
    // Clears `out`; the value of the first attribute of that name, false when
    // there is none.
    bool getAttributeValue(const char* name, StringBuffer& out) const;
    bool hasAttrWithValue(const char* name, const char* value) const;
    // Removes every attribute of that name; true when one was removed.
    bool removeAttribute(const char* name);

    // ---- Structure (TreeNode_Structure.cpp) ----

    // Inserts `child` among this node's children at `index` (clamped to
    // 0..count), links it with its neighbours, sets its parent and the
    // document of its whole subtree, and adds `carry` to the document's count.
    // Refused (false) for a null child, the node itself, or a child that has a
    // parent or a document.
    bool insertChildAt(int32_t index, TreeNode* child, int32_t carry);
    // insertChildAt at the end.
    bool appendChild(TreeNode* child, int32_t carry);
    // A new node under `parent` (see the source for the placement rules of a
    // "X,Y" spec); with no parent, a new root with its own document. Null for a
    // null spec or on failure (the new node is then deleted).
    static TreeNode* newChild(TreeNode* parent, const char* tagSpec, const char* content);
    // Moves this node with its subtree into a new document whose count is the
    // sum of the subtree's counts, taking and releasing the old document's lock
    // and lowering the old count by the same sum. Returns the old document;
    // with destroyOldWhenUnused and an old count of 0, deletes the old
    // document (and its remaining nodes) and returns null, so the caller must
    // not hold the old lock then. Null, with nothing changed, for a node
    // without parent or when memory runs out.
    TreeInfo* detach(bool destroyOldWhenUnused);

    TreeNode* getChild(int32_t index) const;
    TreeNode* getFirstChild() const;
    TreeNode* getNextSibling() const;
    TreeNode* getPrevSibling() const;
    TreeNode* getParent() const;
    // The root of the node's document; null without a valid document.
    TreeNode* getRoot() const;
    int32_t getNumChildren() const;

    // ---- Direct children (TreeNode_Structure.cpp); tags in the "*:" form ----

    // The first child with the tag and, when a pair is given, whose attribute
    // named by the pair's key has exactly the pair's value.
    TreeNode* findChild(const char* tag, const StringPair* pair) const;
    // The first child with the tag whose attributes satisfy
    // attrMatches(attrName, case-sensitive, valuePattern).
    TreeNode* findChildByAttrMatch(const char* tag, const char* attrName,
                                   const char* valuePattern) const;
    // The n-th (from 0) child with the tag.
    TreeNode* nthChildWithTag(int32_t n, const char* tag) const;
    // The n-th child whose content equals the text (contentEquals,
    // case-sensitive).
    TreeNode* nthChildWithContent(int32_t n, const char* text) const;
    bool hasChildWithTag(const char* tag) const;

    // ---- Subtree searches (TreeNode_Structure.cpp) ----
    // Breadth-first from this node itself, level by level, left to right.
    // With `after`, nothing is tested until `after` has been passed (after
    // itself is not tested); an `after` outside the subtree finds nothing.
    // The queue of parents grows by blocks, so depth costs no stack and a node
    // costs no allocation.

    // The first node with the tag ("*:" form).
    TreeNode* searchByTag(const TreeNode* after, const char* tag) const;
    // The first node with exactly the tag whose content matches the pattern
    // (contentMatchesWildcard, case-sensitive).
    TreeNode* searchByContent(const TreeNode* after, const char* tag, const char* pattern) const;
    // The first node whose attributes satisfy attrMatches and, unless tag is
    // null, whose tag matches ("*:" form).
    TreeNode* searchByAttr(const TreeNode* after, const char* tag, const char* attrName,
                           bool caseSensitive, const char* valuePattern) const;

    // ---- References (TreeNode.cpp) ----

    // The node's count plus one, and the document's when it is valid (true);
    // without a valid document only the node's (false).
    bool incRef();
    // The node's count minus one and the document's count minus one; false
    // when either was refused. A node whose count is 0 changes nothing (its
    // document's count belongs to other handles); a document count below 1 is
    // left alone. Never frees anything.
    bool decRef();
    // The document's count; 0 without a valid document.
    int32_t getTreeRefCount() const;
    // The sum of m_refCount over this node and its descendants.
    int64_t sumSubtreeRefs() const;
    // Sets the document of this node and every descendant; refused (false) for
    // a null or dead document.
    bool setTreeRecursive(TreeInfo* doc);

    // ---- Document options and declaration (TreeNode.cpp) ----

    bool getWriteBom() const;
    void setWriteBom(bool on);
    bool getCompactOutput() const;
    void setCompactOutput(bool on);
    // Clears `out`; the declaration's "encoding" into `out` and `found`. False
    // without a valid document.
    bool getDeclEncoding(StringBuffer& out, bool& found) const;
    // Adds "version" = "1.0" when the declaration has none, removes every
    // "encoding" and appends "encoding" with the name (a null name leaves
    // none).
    bool setDeclEncoding(const char* name);
    // setDeclEncoding only when the declaration has no "encoding" yet.
    bool setDeclEncodingIfAbsent(const char* name);

    // ---- Writing (TreeNode_Serialize.cpp) ----

    // Appends the node and its subtree as XML text: indented by four blanks a
    // level (at most 50 levels) with CR LF line ends, or compact without
    // either. `index` is the node's position among its siblings and `depth`
    // its level (both 0 for the node a writing starts with). A document's root
    // is preceded by its prolog: the XML declaration (unless skipDecl; a
    // "standalone" is moved to the end of the declaration, in the document
    // too), the stylesheet instructions, the DOCTYPE and the other
    // instructions. Any other node with index 0 starts with CR LF unless
    // compact. Content is written as stored; CDATA content inside CDATA
    // sections, split at every "]]>" so that no text is lost. The subtree is
    // walked through the links, so depth costs no stack. False, with nothing
    // or part of the text appended, for a dead node or document, or when
    // memory runs out.
    bool serialize(bool compact, StringBuffer& out, int32_t index, int32_t depth, bool skipDecl);
    // Appends "</tag>" ("nothing" for an empty tag), after min(indent, 50) x 4
    // blanks and followed by CR LF unless compact.
    bool writeEndTag(bool compact, StringBuffer& out, int32_t indent) const;

    // ---- Parsing (TreeNode_Parse.cpp) ----
    // The parser is lenient: it refuses no text, writes nothing to the log,
    // and keeps what it built when the text ends or memory runs out. It does
    // not recurse: the open elements are kept in an array on the heap, so any
    // depth parses while memory lasts. The
    // returned root belongs to a new document with count 0: the caller takes
    // the first reference or deletes the root's TreeInfo.

    // Parses the text as UTF-8; null for an empty text.
    static TreeNode* parseXmlSb(const StringBuffer& text, LogBase& log, bool autoTrim,
                                bool replaceDuplicates, bool lowerCaseNames);
    // Loads the file (the loader's messages go to the log), converts it to
    // UTF-8 (byte-order marks, NUL bytes among the first 200, or the
    // declaration's encoding), then parses it. Null when the file cannot be
    // read or is empty.
    static TreeNode* parseXmlFile(const char* pathUtf8, LogBase& log, bool autoTrim,
                                  bool replaceDuplicates, bool lowerCaseNames);
    // The parse proper, from the cursor's position; null only when the cursor
    // has no text there or the root cannot be made.
    static TreeNode* parseXml(ParseEngine& cursor, LogBase& log, bool autoTrim,
                              bool replaceDuplicates, bool lowerCaseNames);
    // Reads the attributes of an XML declaration, from the cursor's position
    // (after "xml") through the closing '>', into the set.
    static void parseDeclAttributes(ParseEngine& cursor, AttributeSet& attrs, LogBase& log);

    // ---- Data ----
    // The one-byte marks and flags come first, where they fill the space the
    // base class leaves after its own mark.

    uint8_t m_valid = kLive;
    uint8_t m_tagInline = 1;
    // The content is the raw text of a CDATA section.
    uint8_t m_isCdata = 0;

private:
    // Where the node and its parts were allocated (the k...InArena bits).
    uint8_t m_arenaBits = 0;

public:
    // The document; null only before the node is attached.
    TreeInfo* m_treeInfo = nullptr;
    // The tag inline (m_tagInline 1) or a pointer to its heap copy.
    union {
        char m_inline[kInlineTagMax + 1];
        char* m_heap;
    } m_tag;
    // Null until the first attribute.
    AttributeSet* m_attributes = nullptr;
    // Null without children; does not own its items. A parsed node's children
    // are first kept only as their sibling chain (see m_parsedFirst); the
    // array is made from the chain when an operation first needs it, which a
    // const one may do, hence mutable (the caller holds the document lock).
    mutable ExtPtrArray* m_children = nullptr;
    TreeNode* m_parent = nullptr;
    TreeNode* m_nextSibling = nullptr;
    TreeNode* m_prevSibling = nullptr;
    // Public handles holding this node.
    uint32_t m_refCount = 0;

private:
    // The content; null when the node has none. A heap StringBuffer, or (with
    // kContentInArena) the parser's counted text in the document's arena,
    // which the node empties, wipes and trims in place and moves into a
    // StringBuffer when it is set.
    // The parser's content in the arena: the length, the room for text
    // (without the NUL that always follows the text), then the bytes.
    struct ArenaText {
        uint32_t length;
        uint32_t capacity;
        char* bytes() { return reinterpret_cast<char*>(this + 1); }

        // The arena bytes for a text of n bytes (8-byte multiple).
        static size_t blockFor(uint64_t n) {
            return static_cast<size_t>((sizeof(ArenaText) + n + 1 + 7) & ~static_cast<uint64_t>(7));
        }
        // The room for text in a block of that many bytes.
        static uint32_t roomIn(size_t block) {
            return static_cast<uint32_t>(block - sizeof(ArenaText) - 1);
        }
    };
    union {
        StringBuffer* sb;
        ArenaText* text;
    } m_content{nullptr};

    // The first of the children the parser linked, while they have no array
    // yet (m_children is then null); null otherwise. Walks, writing and the
    // teardown follow the chain without making the array.
    mutable TreeNode* m_parsedFirst = nullptr;

    friend class TreeInfo;
    template <class Scan>
    friend class XmlParser;

    // Where the node and its parts were allocated (the bit set: the arena).
    static constexpr uint8_t kNodeInArena = 1;
    static constexpr uint8_t kContentInArena = 2;
    static constexpr uint8_t kTagInArena = 8;

    // setTagN with a long tag copied to the arena when one is given and the
    // tag is not longer than its objects, else to the heap.
    bool setTagIn(const char* tag, uint32_t n, XmlArena* arena);
    // Appends n bytes (no zero among them, not from the content itself) to
    // the content, making it when absent: the parser's content lives in the
    // arena while it fits an arena object, else in a StringBuffer. False when
    // memory runs out.
    bool appendParsedContent(const char* s, uint32_t n, XmlArena& arena);
    // Removes the ASCII white space at both ends of the content (as
    // StringBuffer::trim) and returns the length left (0 without content).
    uint32_t trimContent();
    // The content's length; 0 without content.
    uint32_t contentLength() const;
    // The node has content (of either kind; it may be empty).
    bool contentExists() const { return m_content.sb != nullptr; }
    // The content (made empty when absent) as a heap StringBuffer, moving an
    // arena text into one; null when memory runs out.
    StringBuffer* contentBuffer();
    // Frees a heap tag (an arena copy stays with the arena); the tag is then
    // empty and inline.
    void dropTag();
    // Deletes the content buffer (wherever it lives) and leaves none.
    void dropContent();
    // Deletes the children array (not the children) and leaves none.
    void dropChildren();
    // The parser's children of a closed element, already linked as siblings
    // with this node as their parent: the first of them.
    void setParsedFirstChild(TreeNode* first) { m_parsedFirst = first; }
    // The node, its tag, content and attributes are all arena bytes and it
    // has no children array: its destructor would free nothing.
    bool holdsOnlyArenaBytes() const;
    // The node (unless it is its document's root, which the document always
    // destroys) is about to hold a part on the heap: its document's arena is
    // marked (XmlArena::noteHeapPart).
    void noteHeapPart() const;
    // The first child, without making the children array; null when none.
    TreeNode* firstChild() const;
    // The children array, made from the parsed chain first when there is
    // one; null without children or when memory runs out.
    ExtPtrArray* childArray() const;

    // The document when it is valid, else null.
    TreeInfo* liveTree() const;
    // The attribute set, made on first use (from the arena for the parser);
    // null when memory runs out.
    AttributeSet* ensureAttributes(bool replaceDuplicates, bool lowerCaseNames, XmlArena* arena);
    // Pre-order walk of this node's subtree through the parent and sibling
    // links (no stack); visit(node) is called once per node.
    template <typename Visit>
    void walkSubtree(Visit visit) const;
    // The n-th (from 0) child for which test(child) holds; null when none.
    template <typename Test>
    TreeNode* nthChildWhere(int32_t n, Test test) const;
    // The breadth-first search behind the three searches.
    template <typename Test>
    TreeNode* searchBreadthFirst(const TreeNode* after, Test test) const;
};

}  // namespace zavora
