// Documents parsed on some threads and released on others: each document's
// arena goes back exactly once, by whichever release comes last, into the
// pool the parsing threads take chunks from. Handles on one
// document used from two threads: moves, additions, removals of subtrees
// that hold the other thread's handles, writing and releases.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "doc/XmlTestHandle.h"
#include "doc/xml/ClsXml.h"
#include "doc/xml/TreeInfo.h"
#include "doc/xml/TreeNode.h"

using zavora::TreeNode;

namespace {

std::string document(int seed) {
    std::string s = "<r id='" + std::to_string(seed) + "'>";
    for (int i = 0; i < 300; ++i) {
        s += "<item k='" + std::to_string(i) + "'>text " + std::to_string(i * seed) +
             "<sub a='1' b='2'>x</sub></item>";
    }
    return s + "</r>";
}

TEST(XmlThreads, ParsedOnOneThreadReleasedOnAnother) {
    constexpr int kProducers = 4;
    constexpr int kDocsEach = 40;
    std::mutex lock;
    std::vector<TreeNode*> handedOver;
    std::atomic<int> produced{0};
    std::atomic<int> released{0};
    std::atomic<bool> failed{false};

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            zavora::LogNull log;
            for (int d = 0; d < kDocsEach; ++d) {
                zavora::StringBuffer text(document(p * 100 + d).c_str());
                TreeNode* root = TreeNode::parseXmlSb(text, log, d % 2 == 0, false, false);
                if (root == nullptr || root->getNumChildren() != 300) {
                    failed = true;
                    continue;
                }
                // Half of each document leaves in a subtree of its own.
                TreeNode* mid = root->getChild(150);
                if (mid == nullptr || mid->detach(false) == nullptr) {
                    failed = true;
                }
                std::lock_guard<std::mutex> g(lock);
                handedOver.push_back(root);
                if (mid != nullptr) {
                    handedOver.push_back(mid);
                }
                ++produced;
            }
        });
    }
    for (int c = 0; c < 3; ++c) {
        threads.emplace_back([&] {
            for (;;) {
                TreeNode* root = nullptr;
                {
                    std::lock_guard<std::mutex> g(lock);
                    if (!handedOver.empty()) {
                        root = handedOver.back();
                        handedOver.pop_back();
                    } else if (produced.load() == kProducers * kDocsEach) {
                        return;
                    }
                }
                if (root == nullptr) {
                    std::this_thread::yield();
                    continue;
                }
                if (root->searchByTag(nullptr, "sub") == nullptr) {
                    failed = true;
                }
                zavora::ZavoraObject::deleteObject(root->m_treeInfo);
                ++released;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(released.load(), 2 * kProducers * kDocsEach);
}

// Two threads work through handles on one document. Each removes children
// of the shared root, and grandchildren, while the other may hold handles
// inside those subtrees: such a handle follows its node into the new
// document. Every handle is released; the counts must come back to the
// single root handle, and every document must be deleted exactly once
// (ASan) without a race (TSan).
TEST(XmlThreads, HandlesOnOneDocumentFromTwoThreads) {
    std::string text = "<r>";
    for (int i = 0; i < 8; ++i) {
        text += "<c><g>1</g><g>2</g><g><h/></g></c>";
    }
    text += "</r>";
    zvtest::XmlHandle root(text.c_str());
    ASSERT_EQ(root->getNumChildren(), 8);
    std::atomic<bool> failed{false};
    std::atomic<int> removed{0};
    auto worker = [&](int seed) {
        for (int round = 0; round < 400; ++round) {
            int count = root->getNumChildren();
            zvtest::XmlHandle child(root->GetChild(count > 0 ? (round * 7 + seed) % count : 0));
            if (child.get() == nullptr) {
                if (!root->newChild("c|g", "new")) {
                    failed = true;
                }
                continue;
            }
            zvtest::XmlHandle grand(child->FirstChild());
            zavora::XString out;
            switch ((round + seed) % 5) {
                case 0:
                    if (!child->newChild("n|m", "v")) {
                        failed = true;
                    }
                    break;
                case 1:
                    if (!child->GetXml(out) || out.isEmpty()) {
                        failed = true;
                    }
                    break;
                case 2:
                    if (grand.get() != nullptr) {
                        grand->RemoveFromTree();
                        ++removed;
                    }
                    break;
                case 3:
                    child->RemoveFromTree();
                    ++removed;
                    break;
                default:
                    (void)child->Clear();
                    break;
            }
            if (grand.get() != nullptr) {
                (void)grand->NextSibling2();
                (void)grand->GetParent2();
                if (!grand->GetXml(out)) {
                    failed = true;
                }
                zavora::XString path("..|$");
                (void)grand->ZavoraPath(path, out);
            }
            if (round % 3 == 0 && !root->newChild("c|g", "more")) {
                failed = true;
            }
        }
    };
    std::thread a(worker, 0);
    std::thread b(worker, 3);
    a.join();
    b.join();
    EXPECT_FALSE(failed.load());
    EXPECT_GT(removed.load(), 100);
    // Only the root handle is left on the shared document.
    EXPECT_EQ(root->getTreeNode()->getTreeRefCount(), 1);
    EXPECT_EQ(root->getTreeNode()->sumSubtreeRefs(), 1);
}

}  // namespace
