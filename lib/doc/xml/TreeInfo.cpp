#include "doc/xml/TreeInfo.h"

#include <new>

#include "core/containers/ExtPtrArray.h"
#include "doc/xml/TreeNode.h"

namespace zavora {

TreeInfo* TreeInfo::createNew() { return new (std::nothrow) TreeInfo(); }

TreeInfo::~TreeInfo() {
    // Every node of the tree, without recursion and without memory of its
    // own: a walk down first children and along siblings in document order
    // (the order the parser allocated them in, so memory is swept once, front
    // to back). A node's children array is released as the walk goes down to
    // its first child, so when the walk climbs back the node is a leaf and is
    // deleted after its children.
    TreeNode* node = m_root != nullptr && m_root->isValidNode() ? m_root : nullptr;
    m_root = nullptr;
    while (node != nullptr) {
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
        ZavoraObject::deleteObject(node);
        node = next;
    }
    *static_cast<volatile uint8_t*>(&m_valid) = kDead;
}

}  // namespace zavora
