// Documents parsed on some threads and released on others: the parser's
// slabs are shared by objects that die on any thread, and a slab is given
// back exactly once, by whichever release comes last.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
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

}  // namespace
