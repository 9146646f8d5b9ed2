#include "doc/xml/XmlDocLock.h"

#include "doc/xml/TreeInfo.h"

namespace zavora {

namespace {

// Per thread: how many XmlDocLock scopes are open, and the documents waiting
// for the outermost one to end, chained through their m_nextDisposal.
struct PendingDisposals {
    int depth = 0;
    TreeInfo* head = nullptr;
};

thread_local PendingDisposals t_pending;

}  // namespace

XmlDocLock::XmlDocLock() { ++t_pending.depth; }

XmlDocLock::~XmlDocLock() {
    if (m_doc != nullptr) {
        m_doc->leaveCriticalSection();
        m_doc = nullptr;
    }
    if (--t_pending.depth != 0) {
        return;
    }
    // Disposal may run another thread's code (none of ours), but never ours:
    // take the list first so that the loop sees a consistent chain.
    while (t_pending.head != nullptr) {
        TreeInfo* doc = t_pending.head;
        t_pending.head = doc->m_nextDisposal;
        doc->m_nextDisposal = nullptr;
        TreeInfo::dispose(doc);
    }
}

bool XmlDocLock::enter(const TreeNode* node) {
    if (m_doc != nullptr) {
        return false;
    }
    m_doc = TreeInfo::enterDocumentOf(node);
    return m_doc != nullptr;
}

void XmlDocLock::disposeLater(TreeInfo* doc) {
    if (doc == nullptr || !doc->isValidTree()) {
        return;
    }
    if (t_pending.depth == 0) {
        TreeInfo::dispose(doc);
        return;
    }
    // A document is put on the list once: it has no references, so no one
    // else can hand it in.
    for (TreeInfo* d = t_pending.head; d != nullptr; d = d->m_nextDisposal) {
        if (d == doc) {
            return;
        }
    }
    doc->m_nextDisposal = t_pending.head;
    t_pending.head = doc;
}

}  // namespace zavora
