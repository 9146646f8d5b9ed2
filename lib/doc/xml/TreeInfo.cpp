#include "doc/xml/TreeInfo.h"

#include <new>

#include "core/containers/ExtPtrArray.h"
#include "doc/xml/TreeNode.h"

namespace zavora {

TreeInfo* TreeInfo::createNew() {
    TreeInfo* doc = new (std::nothrow) TreeInfo();
    if (doc != nullptr) {
        doc->m_stylesheets.m_deleteItems = true;
    }
    return doc;
}

TreeInfo::~TreeInfo() {
    // Breadth-first from the root, each node deleted once its children are
    // queued. The queue runs through the nodes' own sibling links, rewritten
    // on the way (the tree is going anyway), so that neither depth nor size
    // costs stack or memory: each node's children are appended behind the
    // tail, and the node after the one being deleted is read from its link.
    TreeNode* head = m_root != nullptr && m_root->isValidNode() ? m_root : nullptr;
    m_root = nullptr;
    if (head != nullptr) {
        head->m_nextSibling = nullptr;
    }
    TreeNode* tail = head;
    while (head != nullptr) {
        TreeNode* node = head;
        ExtPtrArray* children = node->m_children;
        if (children != nullptr) {
            int32_t count = children->getSize();
            for (int32_t i = 0; i < count; ++i) {
                TreeNode* child = static_cast<TreeNode*>(children->elementAt(i));
                if (child != nullptr && child->isValidNode()) {
                    tail->m_nextSibling = child;
                    tail = child;
                }
            }
            tail->m_nextSibling = nullptr;
        }
        head = node->m_nextSibling;
        ZavoraObject::deleteObject(node);
    }
    *static_cast<volatile uint8_t*>(&m_valid) = kDead;
}

}  // namespace zavora
