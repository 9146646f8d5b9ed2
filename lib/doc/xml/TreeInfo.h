#pragma once
// The record of one XML document: its root, its prolog, its lock and counts.

#include <cstdint>

#include "core/base/ZavoraCritSec.h"
#include "core/base/ZavoraObject.h"
#include "core/containers/ExtPtrArraySb.h"
#include "core/text/StringBuffer.h"
#include "doc/xml/AttributeSet.h"

namespace zavora {

class TreeNode;
class XmlArena;

// One per document. Owns every node of the tree below `m_root`, keeps what the
// parser read before the root element (the XML declaration's attributes, the
// stylesheet and other processing instructions, the DOCTYPE), the two output
// options, and `m_treeRefCount`, the sum of the public handles held on the
// document's nodes. The ZavoraCritSec base is the document lock: whoever reads
// or changes the tree or the counts holds it.
//
// Lifetime: a document whose count is above 0 is destroyed by the release that
// brings the count to 0; one on which no handle was ever taken (a fresh parse
// result) belongs to the code that made it, which deletes it. Deleting it
// deletes every node of the tree, without recursion and without allocating,
// then its own members. It must not be deleted while any thread, this one
// included, holds its lock.
//
// A parsed document holds a reference on the arena its parsed nodes live in
// (`m_arena`); a document made by a detach holds one on its old document's
// arena, since the moved nodes stay where they are. Nodes are never moved
// into a document any other way, so one arena per document is enough. The
// reference is dropped after the tree is deleted.
class TreeInfo : public ZavoraObject, public ZavoraCritSec {
public:
    static constexpr uint8_t kLive = 0xCE;
    static constexpr uint8_t kDead = 0x31;

    // The stylesheet list owns its items.
    TreeInfo() { m_stylesheets.m_deleteItems = true; }
    ~TreeInfo() override;
    TreeInfo(const TreeInfo&) = delete;
    TreeInfo& operator=(const TreeInfo&) = delete;

    // A valid, empty record: no root, options off, empty prolog, count 0;
    // null when memory runs out.
    static TreeInfo* createNew();

    // True while the record is alive (both marks intact).
    bool isValidTree() const { return m_valid == kLive && isValidObject(); }

    // ---- Reaching a node's document from several threads ----
    // A node's document changes when a detach moves the node's subtree into
    // a new document, under the old document's lock. A thread that holds a
    // reference on a node reads the node's document, then enters that
    // document's lock; between the two the node may have moved, and the old
    // document, now without references, may be due for deletion. The
    // association lock orders the reads of a referenced node's document, the
    // detach's writes and the decision to delete, and a thread on its way
    // into a document's lock keeps the document from being freed under it.
    // The association lock is a leaf: nothing else is taken while it is held.

    // The process-wide association lock.
    static ZavoraCritSec& associationLock();
    // Enters the lock of the document the node belongs to and returns that
    // document, with the node in it for as long as the lock is held (only
    // the holder can move it). Null, entering nothing, when the node or its
    // document is dead. The caller holds a reference on the node.
    static TreeInfo* enterDocumentOf(const TreeNode* node);
    // Deletes a document whose count is 0, once no lock on it is held by the
    // caller: at once, or by the last thread still on its way into its lock.
    // Null or a dead document: nothing.
    static void dispose(TreeInfo* doc);

    uint8_t m_valid = kLive;
    // Write a byte-order mark when the document is saved.
    uint8_t m_writeBom = 0;
    // Serialise without indentation or line ends.
    uint8_t m_compactOutput = 0;
    TreeNode* m_root = nullptr;
    // The attributes of the XML declaration, in order.
    AttributeSet m_declAttrs;
    // One item per "xml-stylesheet" processing instruction, as written.
    ExtPtrArraySb m_stylesheets;
    // Every other processing instruction, each followed by LF.
    StringBuffer m_otherPis;
    // The DOCTYPE declaration followed by LF.
    StringBuffer m_doctype;
    // The sum of the reference counts of the document's nodes.
    int32_t m_treeRefCount = 0;
    // A counted reference on the arena of the parsed nodes; null when none.
    XmlArena* m_arena = nullptr;

private:
    // Threads between reading this document as a node's and holding its
    // lock; guarded by the association lock.
    int32_t m_entering = 0;
    // Disposed while threads were entering: the last of them deletes it.
    uint8_t m_disposed = 0;
    // The next document waiting for disposal on the same thread
    // (XmlDocLock).
    TreeInfo* m_nextDisposal = nullptr;

    friend class XmlDocLock;
};

}  // namespace zavora
