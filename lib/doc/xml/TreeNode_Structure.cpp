// Children, lookups, searches, walks and detaching.

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/base/CritSecExitor.h"
#include "core/containers/ExtPtrArray.h"
#include "core/containers/StringPair.h"
#include "core/text/StringBuffer.h"
#include "doc/xml/AttributeSet.h"
#include "doc/xml/TreeInfo.h"
#include "doc/xml/TreeNode.h"
#include "doc/xml/XmlChars.h"
#include "doc/xml/XmlArena.h"

namespace zavora {

namespace {

// The first-in first-out queue of parents of the breadth-first search: one
// block of pointers that doubles when full and is compacted when more than
// half of it has been consumed, so a queued node costs no allocation.
class ParentQueue {
public:
    // A default-made queue owns no block at all: the first push finds tail and capacity both 0 and
    // allocates room for 64 pointers.
    ParentQueue() = default;
    ~ParentQueue() { std::free(m_items); }
    ParentQueue(const ParentQueue&) = delete;
    ParentQueue& operator=(const ParentQueue&) = delete;

    // False when memory runs out.
    bool push(TreeNode* node) {
        if (m_tail == m_capacity) {
            // Shifting is worthwhile only with a good part of the block consumed. With capacity
            // 64, head 40 and tail 64, the 24 waiting pointers move to the front and nothing is
            // allocated; with head 10 the block doubles to 128 instead. The test for a nonzero
            // head keeps a new queue, where 0 >= 0 / 2 holds, from taking this branch and then
            // storing into a null block.
            if (m_head != 0 && m_head >= m_capacity / 2) {
                std::memmove(m_items, m_items + m_head, (m_tail - m_head) * sizeof(TreeNode*));
                m_tail -= m_head;
                m_head = 0;
            } else {
                size_t cap = m_capacity == 0 ? 64 : m_capacity * 2;
                void* grown = std::realloc(m_items, cap * sizeof(TreeNode*));
                // A failed realloc leaves the old block alive, so m_items is kept and the
                // destructor still frees it.
                if (grown == nullptr) {
                    return false;
                }
                m_items = static_cast<TreeNode**>(grown);
                m_capacity = cap;
            }
        }
        m_items[m_tail++] = node;
        return true;
    }
    // The oldest node, removed; null when empty.
    TreeNode* pop() { return m_head < m_tail ? m_items[m_head++] : nullptr; }

private:
    // The waiting nodes are m_items[m_head] up to but not including m_items[m_tail], with m_head
    // <= m_tail <= m_capacity. The queue frees the block but not the nodes.
    TreeNode** m_items = nullptr;
    size_t m_head = 0;
    size_t m_tail = 0;
    size_t m_capacity = 0;
};

TreeNode* childAt(const ExtPtrArray* children, int32_t i) {
    return static_cast<TreeNode*>(children->elementAt(i));
}

}  // namespace

// ---------------------------------------------------------------------------
// Walks

template <typename Visit>
void TreeNode::walkSubtree(Visit visit) const {
    TreeNode* start = const_cast<TreeNode*>(this);
    TreeNode* node = start;
    for (;;) {
        visit(node);
        // The links are read after the visit, so a visitor must leave child, sibling and parent
        // links alone. No stack is kept: for A with children B and C, where B holds D, the order
        // is A, B, D, C, and C is reached by climbing from D to B and taking B's sibling.
        TreeNode* first = node->firstChild();
        if (first != nullptr) {
            node = first;
            continue;
        }
        // Up until a node with a next sibling, never past the start (whose
        // own siblings lie outside the subtree).
        while (node != start && node->m_nextSibling == nullptr) {
            node = node->m_parent;
            if (node == nullptr) {
                return;
            }
        }
        if (node == start) {
            return;
        }
        node = node->m_nextSibling;
    }
}

// The sum is kept in 64 bits because a large subtree may exceed what the 32-bit document count
// holds; detach caps it before storing it.
int64_t TreeNode::sumSubtreeRefs() const {
    if (!isValidNode()) {
        return 0;
    }
    int64_t sum = 0;
    walkSubtree([&sum](TreeNode* n) { sum += n->m_refCount; });
    return sum;
}

// Only the document pointers of the nodes change here. The document's root and reference count are
// left to the caller, as insertChildAt and detach show.
bool TreeNode::setTreeRecursive(TreeInfo* doc) {
    if (!isValidNode() || doc == nullptr || !doc->isValidTree()) {
        return false;
    }
    walkSubtree([doc](TreeNode* n) { n->m_treeInfo = doc; });
    return true;
}

// ---------------------------------------------------------------------------
// Children

bool TreeNode::insertChildAt(int32_t index, TreeNode* child, int32_t carry) {
    // The child must be wholly unattached: a node that has a parent or already belongs to a
    // document, even as its root, is refused. On false the child is not linked in and still
    // belongs to the caller, which is why newChild deletes it then.
    if (!isValidNode() || child == nullptr || child == this || !child->isValidNode() ||
        child->m_treeInfo != nullptr || child->m_parent != nullptr) {
        return false;
    }
    // Called for its effect: a parsed chain has to become an array before a child can be placed by
    // index. Otherwise a new array would be made beside the chain, and firstChild would go on
    // answering from the chain.
    if (m_parsedFirst != nullptr && childArray() == nullptr) {
        return false;
    }
    // The child, its parts and the children array are on the heap.
    TreeInfo* tree = liveTree();
    if (tree != nullptr && tree->m_arena != nullptr) {
        tree->m_arena->noteHeapPart();
    }
    if (m_children == nullptr) {
        m_children = ExtPtrArray::createNew();
        if (m_children == nullptr) {
            return false;
        }
    }
    int32_t count = m_children->getSize();
    // Out-of-range positions are clamped, not refused: with 3 children, -2 becomes 0 and 7 becomes
    // 3. appendChild relies on this.
    if (index < 0) {
        index = 0;
    }
    if (index > count) {
        index = count;
    }
    bool added =
        index == count ? m_children->appendObject(child) : m_children->insertAt(index, child);
    if (!added) {
        return false;
    }
    // Here count is still the size before the insertion. Inserting at 1 into a, b, c gives prev =
    // a at 0 and next = b, now at 2; after an append there is no next. Array and sibling links
    // must agree, since indexed access uses the one and the walks use the other.
    TreeNode* prev = index > 0 ? childAt(m_children, index - 1) : nullptr;
    TreeNode* next = index < count ? childAt(m_children, index + 1) : nullptr;
    child->m_prevSibling = prev;
    child->m_nextSibling = next;
    if (prev != nullptr) {
        prev->m_nextSibling = child;
    }
    if (next != nullptr) {
        next->m_prevSibling = child;
    }
    child->m_parent = this;
    TreeInfo* doc = liveTree();
    // A parent without a live document leaves the new child unstamped; a later insertion of the
    // enclosing subtree into a document stamps all its nodes at once.
    if (doc != nullptr) {
        doc->m_treeRefCount += carry;
        (void)child->setTreeRecursive(doc);
    }
    return true;
}

// Children are held in one of two forms, the chain left by the parse or the array, and the chain
// takes precedence. Nothing is converted here, so walks and serializing allocate no arrays.
TreeNode* TreeNode::firstChild() const {
    if (m_parsedFirst != nullptr) {
        return m_parsedFirst;
    }
    return m_children != nullptr ? childAt(m_children, 0) : nullptr;
}

// Although const, the first call on a node with parsed children rewrites both child fields, so
// getChild and getNumChildren can modify the node too. Null means either no children or no memory;
// m_parsedFirst is still set in the second case, which is how insertChildAt tells them apart.
ExtPtrArray* TreeNode::childArray() const {
    if (m_parsedFirst == nullptr) {
        return m_children;
    }
    // From the heap, as everything made after the parse; the chain stays as
    // it was when memory runs out.
    noteHeapPart();
    ExtPtrArray* array = ExtPtrArray::createNew();
    if (array == nullptr) {
        return nullptr;
    }
    for (TreeNode* c = m_parsedFirst; c != nullptr; c = c->m_nextSibling) {
        if (!array->appendObject(c)) {
            ZavoraObject::deleteObject(array);
            return nullptr;
        }
    }
    // The two fields are switched only once the array is complete. The sibling links need no
    // change, as the chain was only read.
    m_children = array;
    m_parsedFirst = nullptr;
    return m_children;
}

bool TreeNode::appendChild(TreeNode* child, int32_t carry) {
    return insertChildAt(INT32_MAX, child, carry);
}

TreeNode* TreeNode::newChild(TreeNode* parent, const char* tagSpec, const char* content) {
    if (tagSpec == nullptr) {
        return nullptr;
    }
    // The text before the first comma chooses the position. "price" adds at the end, "*,price"
    // puts the node first, and "item,price" puts it right after the first child matching item, or
    // at the end when none matches. With a null parent the position is ignored and the tag becomes
    // that of a new root.
    const char* comma = std::strchr(tagSpec, ',');
    const char* tag = comma != nullptr ? comma + 1 : tagSpec;
    if (parent == nullptr) {
        return createRootWithContent(tag, content);
    }
    if (!parent->isValidNode()) {
        return nullptr;
    }
    TreeNode* node = createNew();
    if (node == nullptr) {
        return nullptr;
    }
    // Until insertChildAt succeeds the node belongs to nobody else, so each failure from here on
    // has to delete it.
    if (!node->setTag(tag) || !node->setContent(content)) {
        ZavoraObject::deleteObject(node);
        return nullptr;
    }
    int32_t index = parent->getNumChildren();
    if (comma != nullptr) {
        StringBuffer after;
        if (!after.appendN(tagSpec, static_cast<uint32_t>(comma - tagSpec))) {
            ZavoraObject::deleteObject(node);
            return nullptr;
        }
        if (after.equals("*")) {
            index = 0;
        } else {
            ExtPtrArray* children = parent->childArray();
            int32_t count = children != nullptr ? children->getSize() : 0;
            for (int32_t i = 0; i < count; ++i) {
                TreeNode* c = childAt(children, i);
                if (c != nullptr && c->tagMatches(after.getString(), false)) {
                    index = i + 1;
                    break;
                }
            }
        }
    }
    if (!parent->insertChildAt(index, node, 0)) {
        ZavoraObject::deleteObject(node);
        return nullptr;
    }
    return node;
}

// Moves this node and its subtree into a new document whose root it becomes. A node without a
// parent, such as a root, cannot be detached. Null does not always mean failure: it is also
// returned when the old document was disposed of, and then this node has no parent any more.
TreeInfo* TreeNode::detach(bool destroyOldWhenUnused) {
    if (!isValidNode() || m_parent == nullptr || !m_parent->isValidNode()) {
        return nullptr;
    }
    TreeInfo* old = liveTree();
    if (old == nullptr) {
        return nullptr;
    }
    // Made first, so that running out of memory changes nothing.
    TreeInfo* fresh = TreeInfo::createNew();
    if (fresh == nullptr) {
        return nullptr;
    }
    int32_t oldCount;
    {
        // The block ends before the old document may be disposed of, so the lock is released while
        // that document still exists. The count is copied to oldCount for the test that follows.
        CritSecExitor lock(old);
        TreeNode* parent = m_parent;
        ExtPtrArray* siblings = parent->childArray();
        int32_t index = -1;
        int32_t count = siblings != nullptr ? siblings->getSize() : 0;
        for (int32_t i = 0; i < count; ++i) {
            if (siblings->elementAt(i) == this) {
                index = i;
                break;
            }
        }
        // Also reached when the parsed chain could not be turned into an array. The new document
        // has no root yet, so deleting it touches none of the nodes.
        if (index < 0) {
            ZavoraObject::deleteObject(fresh);
            return nullptr;
        }
        // Detaching b from a, b, c makes a and c neighbours. This node's own links are cleared
        // further down; the walk in between never follows the siblings of its start node.
        if (m_prevSibling != nullptr) {
            m_prevSibling->m_nextSibling = m_nextSibling;
        }
        if (m_nextSibling != nullptr) {
            m_nextSibling->m_prevSibling = m_prevSibling;
        }
        (void)siblings->removeAt(index);
        if (siblings->getSize() == 0) {
            parent->dropChildren();
        }
        // References held on the moved nodes go with them: if the old document counts 7 and the
        // subtree sums to 3, the new one starts at 3 and the old one keeps 4.
        int64_t carried = sumSubtreeRefs();
        if (carried > INT32_MAX) {
            carried = INT32_MAX;
        }
        fresh->m_root = this;
        fresh->m_treeRefCount = static_cast<int32_t>(carried);
        // The moved nodes stay in the old document's arena.
        if (old->m_arena != nullptr) {
            // The new document takes its own reference on the arena, because the old document may
            // be disposed of below while the moved nodes still live in it.
            old->m_arena->addRef();
            fresh->m_arena = old->m_arena;
        }
        m_parent = nullptr;
        m_prevSibling = nullptr;
        m_nextSibling = nullptr;
        {
            // Threads holding nodes of the subtree read their document
            // under the association lock (TreeInfo::enterDocumentOf).
            CritSecExitor assoc(&TreeInfo::associationLock());
            (void)setTreeRecursive(fresh);
        }
        // Lowered while the lock is still held: the counts are guarded by it.
        int64_t left = static_cast<int64_t>(old->m_treeRefCount) - carried;
        old->m_treeRefCount = left > 0 ? static_cast<int32_t>(left) : 0;
        oldCount = old->m_treeRefCount;
    }
    if (destroyOldWhenUnused && oldCount == 0) {
        TreeInfo::dispose(old);
        return nullptr;
    }
    return old;
}

TreeNode* TreeNode::getChild(int32_t index) const {
    ExtPtrArray* children = isValidNode() ? childArray() : nullptr;
    return children != nullptr ? childAt(children, index) : nullptr;
}

TreeNode* TreeNode::getFirstChild() const { return isValidNode() ? firstChild() : nullptr; }

TreeNode* TreeNode::getNextSibling() const { return isValidNode() ? m_nextSibling : nullptr; }

TreeNode* TreeNode::getPrevSibling() const { return isValidNode() ? m_prevSibling : nullptr; }

TreeNode* TreeNode::getParent() const { return isValidNode() ? m_parent : nullptr; }

// Answered from the document, not by climbing the parents, so a node outside a live document gives
// null even if it has a parent.
TreeNode* TreeNode::getRoot() const {
    TreeInfo* doc = isValidNode() ? liveTree() : nullptr;
    return doc != nullptr ? doc->m_root : nullptr;
}

int32_t TreeNode::getNumChildren() const {
    ExtPtrArray* children = isValidNode() ? childArray() : nullptr;
    return children != nullptr ? children->getSize() : 0;
}

// ---------------------------------------------------------------------------
// Direct children

template <typename Test>
TreeNode* TreeNode::nthChildWhere(int32_t n, Test test) const {
    ExtPtrArray* children = isValidNode() && n >= 0 ? childArray() : nullptr;
    if (children == nullptr) {
        return nullptr;
    }
    int32_t count = children->getSize();
    for (int32_t i = 0; i < count; ++i) {
        TreeNode* c = childAt(children, i);
        // The order of the tests matters: n is lowered only for children that pass. With n = 1 and
        // children a, b, a, a search for a lowers n to 0 at the first a, skips b and returns the
        // last.
        if (c != nullptr && test(c) && n-- == 0) {
            return c;
        }
    }
    return nullptr;
}

// Tag and attribute must match on the same child; a null pair leaves only the tag to decide.
TreeNode* TreeNode::findChild(const char* tag, const StringPair* pair) const {
    if (tag == nullptr) {
        return nullptr;
    }
    return nthChildWhere(0, [tag, pair](const TreeNode* c) {
        return c->tagMatches(tag, false) &&
               (pair == nullptr || c->hasAttrWithValue(pair->getKey(), pair->getValue()));
    });
}

TreeNode* TreeNode::findChildByAttrMatch(const char* tag, const char* attrName,
                                         const char* valuePattern) const {
    if (tag == nullptr) {
        return nullptr;
    }
    return nthChildWhere(0, [=](const TreeNode* c) {
        return c->tagMatches(tag, false) && c->m_attributes != nullptr &&
               c->m_attributes->attrMatches(attrName, true, valuePattern);
    });
}

TreeNode* TreeNode::nthChildWithTag(int32_t n, const char* tag) const {
    if (tag == nullptr) {
        return nullptr;
    }
    return nthChildWhere(n, [tag](const TreeNode* c) { return c->tagMatches(tag, false); });
}

TreeNode* TreeNode::nthChildWithContent(int32_t n, const char* text) const {
    return nthChildWhere(n, [text](const TreeNode* c) { return c->contentEquals(text, true); });
}

bool TreeNode::hasChildWithTag(const char* tag) const { return findChild(tag, nullptr) != nullptr; }

// ---------------------------------------------------------------------------
// Breadth-first searches

template <typename Test>
TreeNode* TreeNode::searchBreadthFirst(const TreeNode* after, Test test) const {
    if (!isValidNode()) {
        return nullptr;
    }
    // Each call starts again at the top and skips everything up to and including `after`, so
    // passing the previous result gives the next match. For r with children a and b, where a holds
    // c, the order is r, a, b, c; after a, the nodes b and c are tested. If `after` is not met in
    // the subtree, the result is null.
    bool passed = after == nullptr;
    ParentQueue parents;
    bool queueOk = true;
    // One candidate: tested once `after` is behind, queued for expansion when
    // it has children.
    auto visit = [&](TreeNode* c) {
        if (passed) {
            if (test(c)) {
                return true;
            }
        } else if (c == after) {
            passed = true;
        }
        // Skipped nodes are queued as well, since their children may come later than `after`.
        if (c->firstChild() != nullptr) {
            queueOk = queueOk && parents.push(c);
        }
        return false;
    };
    TreeNode* start = const_cast<TreeNode*>(this);
    if (visit(start)) {
        return start;
    }
    // When a push fails, the rest of the current siblings are still tested and then the search
    // ends, so null can also mean that memory ran out.
    while (queueOk) {
        TreeNode* parent = parents.pop();
        if (parent == nullptr) {
            break;
        }
        if (parent->m_parsedFirst != nullptr) {
            // Parsed children: along their chain, without making an array.
            for (TreeNode* c = parent->m_parsedFirst; c != nullptr; c = c->m_nextSibling) {
                if (visit(c)) {
                    return c;
                }
            }
            continue;
        }
        // The array exists here: only nodes with a first child are queued, and this one has no
        // parsed chain.
        int32_t count = parent->m_children->getSize();
        for (int32_t i = 0; i < count; ++i) {
            TreeNode* c = childAt(parent->m_children, i);
            if (c != nullptr && visit(c)) {
                return c;
            }
        }
    }
    return nullptr;
}

TreeNode* TreeNode::searchByTag(const TreeNode* after, const char* tag) const {
    if (tag == nullptr) {
        return nullptr;
    }
    return searchBreadthFirst(after, [tag](TreeNode* n) { return n->tagMatches(tag, false); });
}

// The tag is compared with tagEquals here, not with the tagMatches used by the other searches.
TreeNode* TreeNode::searchByContent(const TreeNode* after, const char* tag,
                                    const char* pattern) const {
    if (tag == nullptr) {
        return nullptr;
    }
    return searchBreadthFirst(after, [tag, pattern](TreeNode* n) {
        return n->tagEquals(tag) && n->contentMatchesWildcard(pattern, true);
    });
}

// Unlike in the other searches, a null tag is allowed and lets nodes of every tag through to the
// attribute test.
TreeNode* TreeNode::searchByAttr(const TreeNode* after, const char* tag, const char* attrName,
                                 bool caseSensitive, const char* valuePattern) const {
    return searchBreadthFirst(after, [=](TreeNode* n) {
        if (tag != nullptr && !n->tagMatches(tag, false)) {
            return false;
        }
        return n->m_attributes != nullptr &&
               n->m_attributes->attrMatches(attrName, caseSensitive, valuePattern);
    });
}

}  // namespace zavora
