#pragma once
// The library's XML object: a counted handle on one node of a shared document.

#include <cstdint>

#include "core/base/ClsBase.h"

namespace zavora {

class DataBuffer;
class LogBase;
class StringBuffer;
class TreeInfo;
class TreeNode;
class XString;

// Stands on one node of a document tree (TreeNode/TreeInfo) and holds one
// counted reference on it; the document lives while any handle holds one of
// its nodes. Several objects may stand on nodes of one document. Moving an
// object (to a child, the parent, a sibling, the root, a node reached by a
// path) changes the node it stands on; other operations hand out new objects
// on related nodes, each with one reference for the caller (released with
// decRefCount).
//
// Locks: every method takes the object's own lock, then the lock of the
// document its node belongs to, and holds both to its end. A document that
// loses its last reference inside a method (Clear, a load, RemoveFromTree, a
// release) is deleted after the calling thread has left every document lock
// it took through these methods.
//
// Messages reach the object's log only from the public methods (UpperCamel
// names), checkTree and the path language; the internal methods work
// silently. A node found dead is never touched again: the object moves to a
// fresh document and the call fails.
class ClsXml : public ClsBase {
public:
    static constexpr uint32_t kLiveMark = 0x11bbdce9u;

    // One reference for the creator; a new document whose root is tagged
    // "unnamed", on which the object takes one reference.
    ClsXml();
    // Releases the node (under the object lock) when the mark is intact.
    ~ClsXml() override;

    // A heap object made by the constructor; null when memory runs out.
    static ClsXml* createNew();
    // A new object on an existing node, with this object's m_emitXmlDecl and
    // one reference on the node (taken under the node's document lock); for a
    // null or dead node, an object on a new "unnamed" document. Null when
    // memory runs out.
    ClsXml* createFromNode(TreeNode* node);

    // ---- Public methods: object lock, fresh log, a context named after the
    // method, the library version, checkTree ----

    // zavoraPath with the path's UTF-8 text.
    bool ZavoraPath(XString& path, XString& out);
    // Releases the node and stands on the root of a new "unnamed" document.
    bool Clear();
    bool FirstChild2();
    ClsXml* FirstChild();
    bool GetChild2(int32_t index);
    ClsXml* GetChild(int32_t index);
    bool GetParent2();
    void GetRoot2();
    // The XML of the node (compact when the document says so), replacing
    // `out`.
    bool GetXml(XString& out);
    bool LoadXml2(XString& xml, bool autoTrim);
    // Also logs "path" and ends with "Success." or "Failed.".
    bool LoadXmlFile2(XString& path, bool autoTrim);
    bool NextSibling2();
    // Moves the node with its subtree into a new document of its own; handles
    // on nodes of the subtree follow it, the rest keep the old document. On
    // a root: nothing.
    void RemoveFromTree();
    bool SaveXml(XString& path);

    // ---- Internal methods ----

    // No object lock at entry: replaces `out` by the node's XML (compact
    // when the document says so). A dead node is replaced ("rroot") and
    // false returned.
    bool toText(XString& out) override;
    // Appends the node's XML. On the root, a declaration without "encoding"
    // first gets version 1.0 and encoding utf-8 (kept by the document); the
    // declaration is written when m_emitXmlDecl is set.
    bool getXmlSb(bool compact, StringBuffer& out);
    // Writes the node's XML to a file in the charset the declaration names
    // (utf-8 when it names none, which is then added), with a byte-order mark
    // when the document's m_writeBom says so. A character the charset cannot
    // hold is written as a character reference, which XML readers decode
    // back (inside a CDATA section it stays the reference's text). The file
    // layer's messages go to the log when the file cannot be written.
    bool saveXmlFile(XString& path, LogBase& log);
    // A text without '<', of at most 99 bytes and ending in ".xml" (any case)
    // is a file name: loadXmlFile. Otherwise loadXmlText.
    bool loadXmlSb(const StringBuffer& xml, bool autoTrim, LogBase& log);
    // Parses the text as XML whatever it looks like (for text that comes from
    // a peer). On success the object leaves its node for the new root, and the
    // new document takes the old one's m_writeBom and m_compactOutput; on
    // failure nothing changes.
    bool loadXmlText(const StringBuffer& xml, bool autoTrim, LogBase& log);
    // Parses the file (path trimmed) and replaces the document as above.
    bool loadXmlFile(const char* pathUtf8, bool autoTrim, LogBase& log);

    // ---- The path language (ClsXml_Path.cpp) ----

    // Walks the path from the object's node and returns the node reached, or
    // null when a step fails (nodes created by earlier steps remain). Steps
    // are separated by '|': ".." parent, "++" / "--" next / previous sibling,
    // "/T/tag", "/C/tag,pattern", "/A/tag,name,pattern" breadth-first
    // searches from the node itself, "name[index]" (index a number or i, j,
    // k; "[*]" always creates), "name{content}", a number (child position),
    // a tag ("*:" form), or nothing (stay). `command` is emptied; with
    // returnCommand the last step is copied there instead of being walked.
    // With create, missing plain and indexed steps are created. Takes no lock:
    // callers hold the object and document locks. Messages only with verbose
    // logging, except "InvalidCmd".
    TreeNode* navigatePath(const char* path, bool returnCommand, bool create,
                           StringBuffer& command, LogBase& log);
    // Walks the path without creating and runs its last step as a return
    // command: "*" appends the decoded content, "$" moves the object to the
    // node, "(name)" appends an attribute's value; an empty command returns
    // nothing. `out` is emptied first.
    bool zavoraPath(const char* path, XString& out, LogBase& log);
    // On the node the path reaches: setAttribute (an existing one is replaced
    // and moves to the end). False when no node is reached.
    static bool setAttrAtPath(ClsXml& obj, const char* path, bool create, const char* name,
                              const char* value, LogBase& log);
    // Creates the path as needed and sets the content of the node reached.
    bool setChildContentAtPath(const char* path, const char* content);

    // ---- Building ----

    // The text (trimmed, blanks made '_') is a tag, or a path
    // whose part before the last '|' is walked creating missing nodes and
    // whose last part is the tag; the new node gets the content
    // (escaped; null: empty).
    bool newChild(const char* tagOrPath, const char* content);
    ClsXml* newChildAsCls(const char* tagOrPath, const char* content);
    TreeNode* newChildNoLock(const char* tagOrPath, const char* content);
    bool newChildBool(const char* tag, bool value);
    // Content: the bytes in single-line base64.
    bool newChildBase64(const char* tag, const DataBuffer& bytes);
    // Content: the text's bytes in quoted-printable.
    bool newChildQp(const char* tag, const StringBuffer& text);

    // ---- Attributes ----

    // Name filtered to tag characters ("A" before a leading digit, '-' or
    // '.'); duplicates allowed.
    bool appendAttribute(const char* name, const char* value);
    // Replaces every attribute of that name by one at the end (null value:
    // empty).
    bool addAttribute(const char* name, const char* value, LogBase& log);
    bool addAttributeInt(const char* name, int32_t value, LogBase& log);
    bool removeAttribute(const char* name);
    // Clears `out`; false when the attribute is absent.
    bool getAttrValue(const char* name, StringBuffer& out);
    int32_t getAttrValueInt(const char* name);
    bool hasAttrWithValue(const char* name, const char* value);
    // The attribute of the first child with the tag ("*:" form).
    bool getChildAttrValue(const char* childTag, const char* attrName, StringBuffer& out);

    // ---- Tag and content ----

    bool setContent(const char* text);
    bool setTag(const char* tag);
    // An empty text on failure. Valid until the node changes.
    const char* getTagPtr();
    bool tagEquals(const char* tag);
    bool tagMatches(const char* tag, bool caseInsensitive);
    bool contentMatches(const char* text);
    // The stored (escaped) content; an empty text when none. Valid until the
    // node changes.
    const char* getContentPtr();
    // Appends the decoded content.
    bool appendContentSb(StringBuffer& out);
    bool getContentSb(StringBuffer& out);
    bool getContentXs(XString& out);
    int32_t getContentInt();
    int32_t getNumChildren();
    bool hasChildWithTag(const char* tag);

    // ---- Moves and lookups ----

    bool moveToChildIndex(int32_t index);
    bool moveToParent();
    bool moveToChildWithTag(const char* tagOrPath);
    ClsXml* findChildWithTag(const char* tagOrPath);
    ClsXml* searchChildWithTag(const char* tagOrPath);
    // A text holding '|' or '[' is a path (no command, no creation);
    // otherwise the first direct child with the tag ("*:" form).
    TreeNode* findChildNode(const StringBuffer& tagOrPath, LogBase& log);
    ClsXml* findChildWithAttr(const char* tagOrPath, const char* attrName,
                              const char* valuePattern);
    // The decoded content of the node the path reaches (without creating);
    // `out` emptied first unless append.
    bool getChildContentSb(const char* tagOrPath, StringBuffer& out, bool append);
    // Sets `value` to whether the content is exactly "true".
    bool getChildBool(const char* tagOrPath, bool& value);
    bool getChildBase64(const char* tagOrPath, DataBuffer& out);
    bool getChildQp(const char* tagOrPath, StringBuffer& out);
    // Appends the stored content of the first child with the tag, then wipes
    // it from the node.
    bool takeChildContent(const char* childTag, StringBuffer& out);
    // Breadth-first from the object's node (after the other object's node when
    // one is given) for the tag ("*:" form).
    ClsXml* searchForTag(ClsXml* after, const char* tag);

    // ---- Node checks and release ----

    // False with "m_tree is null." for a null node; for a dead one, "m_tree
    // is invalid.", the object moved to a new document tagged "rroot", false.
    bool checkTree(LogBase& log);
    // The same without messages, the new root tagged "rRoot".
    bool checkTreeNoLog();
    // Gives back the node's reference (the document goes when it was the
    // last) and leaves m_tree null.
    void releaseNode();

    bool getEmitXmlDecl() const { return m_emitXmlDecl != 0; }
    void setEmitXmlDecl(bool on) { m_emitXmlDecl = on ? 1 : 0; }
    // The node the object stands on (for the code of this library that reads
    // trees directly under the object's locks).
    TreeNode* getTreeNode() const { return m_tree; }

    int32_t m_indexI = 0;
    int32_t m_indexJ = 0;
    int32_t m_indexK = 0;

private:
    struct NoDocument {};
    // An object that stands on nothing yet.
    explicit ClsXml(NoDocument);

    // Stands on the root of a new document with that tag; false when memory
    // runs out (m_tree is then null).
    bool standOnNewDocument(const char* rootTag);
    // Moves to another node of the same document: a reference on the new
    // node first, then the old one given back.
    void moveTo(TreeNode* node);
    // moveTo a node found by a lookup; false when it found none.
    bool moveToFound(TreeNode* node);
    // A new object on a node found by a lookup; null when it found none.
    ClsXml* objectOn(TreeNode* node);
    // For a text "path|tag": the node the path reaches (creating missing
    // nodes when asked) and `tag` pointing at the part after the last '|';
    // for a text without '|': the object's node and the whole text. Null
    // when the path reaches nothing.
    TreeNode* parentOfLastStep(const StringBuffer& tagPath, bool create, LogBase& log,
                               const char*& tag);
    // Replaces the document by a parse result (its root, count 0).
    void adoptParsedRoot(TreeNode* root);
    // checks, and the node's document lock for the rest of the caller's
    // scope (see ClsXml.cpp).
    class Call;
    class PublicCall;

    volatile uint32_t m_liveMark = kLiveMark;
    TreeNode* m_tree = nullptr;
    uint8_t m_emitXmlDecl = 1;
};

}  // namespace zavora
