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
};

}  // namespace zavora
