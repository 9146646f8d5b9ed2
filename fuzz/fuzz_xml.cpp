// Fuzz target: the XML parser in both trimming modes, on the bytes as they
// come and after the charset conversion of file loading; then the searches,
// both written forms of the tree parsed again and written again, a detach
// of a subtree and the destruction of every document.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "doc/xml/TreeInfo.h"
#include "doc/xml/TreeNode.h"

namespace {

// Writes the tree in both forms, parses each text again and writes that.
void writeAndReparse(zavora::TreeNode* root, bool autoTrim) {
    zavora::LogNull log;
    for (bool compact : {false, true}) {
        zavora::StringBuffer text;
        if (!root->serialize(compact, text, 0, 0, false)) {
            continue;
        }
        zavora::TreeNode* again = zavora::TreeNode::parseXmlSb(text, log, autoTrim, false, false);
        if (again != nullptr) {
            zavora::StringBuffer second;
            (void)again->serialize(compact, second, 0, 0, false);
            zavora::ZavoraObject::deleteObject(again->m_treeInfo);
        }
    }
}

void walk(zavora::TreeNode* root) {
    (void)root->searchByTag(nullptr, "*:a");
    zavora::TreeNode* hit = root->searchByAttr(nullptr, nullptr, "*:id", false, "*");
    (void)root->searchByAttr(hit, "*:a", "id", true, "1*");
    (void)root->searchByContent(nullptr, "a", "*x*");
    (void)root->sumSubtreeRefs();
    zavora::StringBuffer out;
    for (zavora::TreeNode* c = root->getFirstChild(); c != nullptr; c = c->getNextSibling()) {
        (void)c->appendContentDecoded(out);
        (void)c->getAttributeValue("id", out);
    }
    zavora::TreeNode* child = root->getChild(root->getNumChildren() / 2);
    if (child != nullptr && child->detach(false) != nullptr) {
        (void)child->searchByTag(nullptr, "*:b");
        zavora::ZavoraObject::deleteObject(child->m_treeInfo);
    }
}

void parseAndWalk(const char* bytes, uint32_t size) {
    zavora::StringBuffer text;
    if (!text.appendN(bytes, size)) {
        return;
    }
    // A copy whose heap block ends right after the terminator, so that a read
    // past the text is seen.
    zavora::StringBuffer* exact = text.createCopy();
    if (exact == nullptr) {
        return;
    }
    zavora::LogNull log;
    for (bool autoTrim : {false, true}) {
        zavora::TreeNode* root = zavora::TreeNode::parseXmlSb(*exact, log, autoTrim, false, false);
        if (root != nullptr) {
            writeAndReparse(root, autoTrim);
            walk(root);
            zavora::ZavoraObject::deleteObject(root->m_treeInfo);
        }
    }
    zavora::StringBuffer::deleteSb(exact);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1u << 20) {
        return 0;
    }
    parseAndWalk(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size));
    zavora::DataBuffer converted;
    if (size != 0 && converted.append(data, static_cast<uint32_t>(size))) {
        zavora::LogNull log;
        if (converted.convertXmlToUtf8(log)) {
            parseAndWalk(reinterpret_cast<const char*>(converted.getData()), converted.getSize());
        }
    }
    return 0;
}
