#pragma once
// A scope that holds the lock of a node's document.

namespace zavora {

class TreeInfo;
class TreeNode;

// Holds the lock of the document a node belongs to (TreeInfo::enterDocumentOf)
// until the scope ends. A document that loses its last reference while the
// thread holds document locks cannot be deleted at once: its lock may be held
// by this very scope or an outer one. disposeLater keeps it on a list of the
// thread's, and the thread's outermost XmlDocLock disposes of the list when it
// ends, after leaving its lock.
class XmlDocLock {
public:
    XmlDocLock();
    ~XmlDocLock();
    XmlDocLock(const XmlDocLock&) = delete;
    XmlDocLock& operator=(const XmlDocLock&) = delete;

    // Enters the lock of the node's document (once per scope); false, holding
    // nothing, when the node or its document is dead.
    bool enter(const TreeNode* node);
    // The document held; null when none.
    TreeInfo* doc() const { return m_doc; }

    // Deletes a document without references once the thread holds no lock
    // taken through an XmlDocLock (at once when it holds none).
    static void disposeLater(TreeInfo* doc);

private:
    TreeInfo* m_doc = nullptr;
};

}  // namespace zavora
