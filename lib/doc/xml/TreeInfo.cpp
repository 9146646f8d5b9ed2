#include "doc/xml/TreeInfo.h"

#include <new>

#include "core/base/CritSecExitor.h"

#include "core/containers/ExtPtrArray.h"
#include "doc/xml/TreeNode.h"
#include "doc/xml/XmlArena.h"

namespace zavora {

TreeInfo* TreeInfo::createNew() { return new (std::nothrow) TreeInfo(); }

TreeInfo::~TreeInfo() {
    // Every node of the tree, without recursion and without memory of its
    // own: a walk down first children and along siblings in document order
    // (the order the parser allocated them in, so memory is swept once, front
    // to back). A node's children array, or its link to its parsed children,
    // is released as the walk goes down to its first child, so when the walk
    // climbs back the node is a leaf and is deleted after its children.
    //
    // When this document is the arena's last holder, the arena's memory goes
    // with it: a node that holds nothing but arena bytes is then passed over
    // rather than destroyed, which would free nothing and only write to it.
    TreeNode* node = m_root != nullptr && m_root->isValidNode() ? m_root : nullptr;
    m_root = nullptr;
    const bool lastHolder = m_arena != nullptr && m_arena->soleHolder();
    if (node != nullptr && lastHolder && !m_arena->hasHeapParts()) {
        // No node but the root holds anything on the heap or is on the heap
        // itself: only the root is destroyed, and the walk is not needed.
        node->m_parsedFirst = nullptr;
        if (!node->holdsOnlyArenaBytes()) {
            ZavoraObject::deleteObject(node);
        }
        node = nullptr;
    }
    while (node != nullptr) {
        if (node->m_parsedFirst != nullptr) {
            // Parsed children without an array: down their chain.
            TreeNode* first = node->m_parsedFirst;
            node->m_parsedFirst = nullptr;
            node = first;
            continue;
        }
        ExtPtrArray* children = node->m_children;
        if (children != nullptr) {
            // The first child the array still vouches for; the rest follow
            // from it through the sibling links.
            TreeNode* first = nullptr;
            for (int32_t i = 0; first == nullptr && i < children->getSize(); ++i) {
                first = static_cast<TreeNode*>(children->elementAt(i));
            }
            node->dropChildren();
            if (first != nullptr) {
                node = first;
                continue;
            }
        }
        TreeNode* next = node->m_nextSibling != nullptr ? node->m_nextSibling : node->m_parent;
        if (!lastHolder || !node->holdsOnlyArenaBytes()) {
            ZavoraObject::deleteObject(node);
        }
        node = next;
    }
    // The parsed nodes are destroyed: their bytes go back in one step.
    XmlArena::release(m_arena);
    m_arena = nullptr;
    *static_cast<volatile uint8_t*>(&m_valid) = kDead;
}

ZavoraCritSec& TreeInfo::associationLock() {
    static ZavoraCritSec lock;
    return lock;
}

TreeInfo* TreeInfo::enterDocumentOf(const TreeNode* node) {
    if (node == nullptr) {
        return nullptr;
    }
    ZavoraCritSec& assoc = associationLock();
    for (;;) {
        TreeInfo* doc;
        {
            CritSecExitor guard(&assoc);
            if (!node->isValidNode()) {
                return nullptr;
            }
            doc = node->m_treeInfo;
            if (doc == nullptr || !doc->isValidTree()) {
                return nullptr;
            }
            ++doc->m_entering;
        }
        bool entered = doc->enterCriticalSection();
        bool stays;
        bool lastOfDisposed;
        {
            CritSecExitor guard(&assoc);
            --doc->m_entering;
            stays = entered && node->m_treeInfo == doc;
            lastOfDisposed = doc->m_disposed != 0 && doc->m_entering == 0;
        }
        if (stays) {
            // The caller's reference counts in this document, so it was not
            // disposed.
            return doc;
        }
        // The node moved on: leave, and try its new document.
        if (entered) {
            doc->leaveCriticalSection();
        }
        if (lastOfDisposed) {
            ZavoraObject::deleteObject(doc);
        }
    }
}

void TreeInfo::dispose(TreeInfo* doc) {
    if (doc == nullptr || !doc->isValidTree()) {
        return;
    }
    {
        CritSecExitor guard(&associationLock());
        // No thread can start entering a document without references: only
        // those that already read it as their node's document are counted.
        if (doc->m_entering > 0) {
            doc->m_disposed = 1;
            return;
        }
    }
    ZavoraObject::deleteObject(doc);
}

}  // namespace zavora
