// Writing a node and its subtree as XML text.

#include <cstring>

#include "core/containers/ExtPtrArray.h"
#include "core/containers/ExtPtrArraySb.h"
#include "core/text/StringBuffer.h"
#include "doc/xml/AttributeSet.h"
#include "doc/xml/TreeInfo.h"
#include "doc/xml/TreeNode.h"

namespace zavora {

namespace {

// Indentation stops growing at this level.
constexpr int32_t kMaxIndentLevel = 50;
constexpr uint32_t kBlanksPerLevel = 4;

constexpr char kCdataOpen[] = "<![CDATA[";
constexpr char kCdataClose[] = "]]>";
// Put between the two brackets and the '>' of a "]]>" inside CDATA content:
// the first section ends after "]]" and the next one begins with ">".
constexpr char kCdataSplit[] = "]]><![CDATA[";

bool appendIndent(StringBuffer& out, bool compact, int32_t level) {
    if (compact || level <= 0) {
        return true;
    }
    if (level > kMaxIndentLevel) {
        level = kMaxIndentLevel;
    }
    return out.appendCharN(' ', static_cast<uint32_t>(level) * kBlanksPerLevel);
}

bool appendLineEnd(StringBuffer& out, bool compact) {
    return compact || out.appendChar2('\r', '\n');
}

// Room kept ahead of the output, in bytes.
constexpr uint32_t kRoomAhead = 16384;

// Doubles the output's block when little room is left. The buffer's own
// growth step stops at half a megabyte, which would make a document of tens
// of megabytes cost a copy of the whole text for every half megabyte
// written. A failure here is left to the appends that follow.
void keepRoomAhead(StringBuffer& out) {
    uint32_t capacity = out.getHeapCapacity();
    uint32_t size = out.getSize();
    if (capacity != 0 && capacity - size < kRoomAhead && size > kRoomAhead) {
        (void)out.expandBy(size);
    }
}

const char* tagOrNothing(const TreeNode* node) {
    const char* tag = node->getTag();
    return *tag != 0 ? tag : "nothing";
}

// CDATA content in one or more sections: XML has no way to write "]]>" inside
// a section, so the section is closed after its two brackets and a new one
// opened for the '>'. Any XML reader joins the pieces back into the text.
bool appendCdata(const StringBuffer& content, StringBuffer& out) {
    const char* text = content.getString();
    uint32_t size = content.getSize();
    if (!out.append(kCdataOpen)) {
        return false;
    }
    uint32_t from = 0;
    for (;;) {
        const char* hit = size - from >= 3 ? static_cast<const char*>(
                                                 memmem(text + from, size - from, kCdataClose, 3))
                                           : nullptr;
        if (hit == nullptr) {
            break;
        }
        uint32_t cut = static_cast<uint32_t>(hit - text) + 2;
        if (!out.appendN(text + from, cut - from) || !out.append(kCdataSplit)) {
            return false;
        }
        from = cut;
    }
    return out.appendN(text + from, size - from) && out.append(kCdataClose);
}

// The XML declaration (unless skipped) and the instructions and DOCTYPE kept
// from before the root element.
bool appendProlog(TreeInfo& doc, bool compact, bool skipDecl, StringBuffer& out) {
    if (!skipDecl) {
        AttributeSet& decl = doc.m_declAttrs;
        StringBuffer standalone;
        if (decl.getAttribute("standalone", standalone)) {
            // Written last, as the declaration's grammar wants it; the
            // document keeps the new order.
            (void)decl.removeAttribute("standalone");
            if (!decl.addAttribute("standalone", 10, standalone.getString(),
                                   standalone.getSize())) {
                return false;
            }
        }
        if (!out.append("<?xml") || !decl.serialize(out) || !out.append("?>\r\n")) {
            return false;
        }
    }
    for (int32_t i = 0; i < doc.m_stylesheets.getSize(); ++i) {
        const StringBuffer* item = doc.m_stylesheets.sbAt(i);
        if (item != nullptr && (!out.appendSb(*item) || !out.append("\r\n"))) {
            return false;
        }
    }
    if (doc.m_doctype.getSize() != 0 &&
        (!out.appendSb(doc.m_doctype) || !appendLineEnd(out, compact))) {
        return false;
    }
    if (doc.m_otherPis.getSize() != 0 &&
        (!out.appendSb(doc.m_otherPis) || !appendLineEnd(out, compact))) {
        return false;
    }
    return true;
}

}  // namespace

bool TreeNode::writeEndTag(bool compact, StringBuffer& out, int32_t indent) const {
    return appendIndent(out, compact, indent) && out.appendChar2('<', '/') &&
           out.append(tagOrNothing(this)) && out.appendChar('>') && appendLineEnd(out, compact);
}

bool TreeNode::serialize(bool compact, StringBuffer& out, int32_t index, int32_t depth,
                         bool skipDecl) {
    if (!isValidNode()) {
        return false;
    }
    TreeInfo* doc = liveTree();
    if (doc == nullptr) {
        return false;
    }
    TreeNode* const root = doc->m_root;
    if (this == root && !appendProlog(*doc, compact, skipDecl, out)) {
        return false;
    }
    // Document order through the links: down to first children, along
    // siblings, and back up through parents, writing each end tag on the way
    // up. `first` says whether the node is the first of its siblings (the
    // start node's own index decides for it).
    TreeNode* node = this;
    bool first = index == 0;
    for (;;) {
        keepRoomAhead(out);
        if (node != root && first && !appendLineEnd(out, compact)) {
            return false;
        }
        if (!appendIndent(out, compact, depth) || !out.appendChar('<') ||
            !out.append(tagOrNothing(node))) {
            return false;
        }
        if (node->m_attributes != nullptr && node->m_attributes->getNumAttributes() != 0 &&
            !node->m_attributes->serialize(out)) {
            return false;
        }
        TreeNode* child = node->m_children != nullptr
                              ? static_cast<TreeNode*>(node->m_children->elementAt(0))
                              : nullptr;
        bool hasContent = node->m_content != nullptr && node->m_content->getSize() != 0;
        if (!hasContent && child == nullptr) {
            if (!out.appendChar2('/', '>') || !appendLineEnd(out, compact)) {
                return false;
            }
        } else {
            if (!out.appendChar('>')) {
                return false;
            }
            if (hasContent) {
                bool ok = node->m_isCdata != 0 ? appendCdata(*node->m_content, out)
                                               : out.appendSb(*node->m_content);
                if (!ok) {
                    return false;
                }
            }
            if (child != nullptr) {
                node = child;
                ++depth;
                first = true;
                continue;
            }
            // Content only: the end tag follows on the same line.
            if (!node->writeEndTag(compact, out, 0)) {
                return false;
            }
        }
        // The node is written; on to its next sibling, closing the parents
        // whose last child it was.
        for (;;) {
            if (node == this) {
                return true;
            }
            if (node->m_nextSibling != nullptr) {
                node = node->m_nextSibling;
                first = false;
                break;
            }
            node = node->m_parent;
            --depth;
            keepRoomAhead(out);
            if (node == nullptr || !node->writeEndTag(compact, out, depth)) {
                return false;
            }
        }
    }
}

}  // namespace zavora
