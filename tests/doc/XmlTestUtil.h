#pragma once
// Helpers shared by the XML tests: parse a text into a document that is
// deleted with the helper, and write a tree as a canonical text.

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/containers/ExtPtrArraySb.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "doc/xml/AttributeSet.h"
#include "doc/xml/TreeInfo.h"
#include "doc/xml/TreeNode.h"

namespace zvtest {

// A parse result owned by the test: the document is deleted with the helper.
// A text longer than a buffer's inline area is handed to the parser in a heap
// block of exactly its size plus the terminator, so that ASan sees any read
// past it.
class ParsedXml {
public:
    explicit ParsedXml(const std::string& text, bool autoTrim = false) {
        zavora::StringBuffer sb;
        (void)sb.appendN(text.data(), static_cast<uint32_t>(text.size()));
        zavora::StringBuffer* exact = sb.createCopy();
        zavora::LogNull log;
        if (exact != nullptr) {
            root = zavora::TreeNode::parseXmlSb(*exact, log, autoTrim, false, false);
            zavora::StringBuffer::deleteSb(exact);
        }
    }
    // Takes over a root made elsewhere (a file parse).
    explicit ParsedXml(zavora::TreeNode* r) : root(r) {}
    ~ParsedXml() {
        if (root != nullptr) {
            zavora::ZavoraObject::deleteObject(root->m_treeInfo);
        }
    }
    ParsedXml(const ParsedXml&) = delete;
    ParsedXml& operator=(const ParsedXml&) = delete;

    zavora::TreeInfo* doc() const { return root != nullptr ? root->m_treeInfo : nullptr; }

    zavora::TreeNode* root = nullptr;
};

inline std::string str(const zavora::StringBuffer& sb) {
    return std::string(sb.getString(), sb.getSize());
}

inline std::string content(const zavora::TreeNode* n) {
    zavora::StringBuffer sb;
    (void)n->getContentSb(sb);
    return str(sb);
}

inline std::string attr(const zavora::TreeNode* n, const char* name) {
    zavora::StringBuffer sb;
    if (!n->getAttributeValue(name, sb)) {
        return "<none>";
    }
    return str(sb);
}

// Calls visit(name, nameLength, value, valueLength) for each attribute of the
// set (null: none) in order.
template <typename Visit>
void forEachAttr(const zavora::AttributeSet* set, Visit visit) {
    int32_t n = set != nullptr ? set->getNumAttributes() : 0;
    for (int32_t i = 0; i < n; ++i) {
        const char* name = "";
        const char* value = "";
        uint32_t nameLen = 0;
        uint32_t valueLen = 0;
        (void)set->getAttrAt(i, name, nameLen, value, valueLen);
        visit(name, nameLen, value, valueLen);
    }
}

// Calls visit(node, depth) for `top` (depth 0) and every node below it in
// document order, through the links (no recursion).
template <typename Visit>
void walkDocumentOrder(const zavora::TreeNode* top, Visit visit) {
    const zavora::TreeNode* n = top;
    int depth = 0;
    while (n != nullptr) {
        visit(n, depth);
        if (n->getFirstChild() != nullptr) {
            n = n->getFirstChild();
            ++depth;
            continue;
        }
        while (n != top && n->getNextSibling() == nullptr) {
            n = n->getParent();
            --depth;
        }
        n = n == top ? nullptr : n->getNextSibling();
    }
}

// Every attribute in order as name=value pairs separated by blanks.
inline std::string attrList(const zavora::AttributeSet* set) {
    std::string out;
    forEachAttr(set, [&](const char* name, uint32_t nameLen, const char* value, uint32_t valueLen) {
        if (!out.empty()) {
            out += ' ';
        }
        out.append(name, nameLen);
        out += '=';
        out.append(value, valueLen);
    });
    return out;
}

// Bytes outside printable ASCII, and the backslash, as \xHH.
inline std::string escapeBytes(const char* s, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c > 0x7e || c == '\\') {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The tree below `top` in pre-order, one element per line group:
//   E <depth> <tag>
//   A <name> <value>          (each attribute, in order)
//   T <content> / D <content> (stored content; D for CDATA; none without)
// Strings pass through escapeBytes. With blankWsAttrs, TAB, LF and CR in the
// values of attributes whose names start with "ws" are written as blanks.
inline std::string dumpTree(const zavora::TreeNode* top, bool blankWsAttrs = false) {
    std::string out;
    walkDocumentOrder(top, [&](const zavora::TreeNode* n, int depth) {
        const char* tag = n->getTag();
        out += "E " + std::to_string(depth) + " " + escapeBytes(tag, std::strlen(tag)) + "\n";
        forEachAttr(n->m_attributes, [&](const char* name, uint32_t nameLen, const char* value,
                                         uint32_t valueLen) {
            std::string v(value, valueLen);
            if (blankWsAttrs && nameLen >= 2 && name[0] == 'w' && name[1] == 's') {
                for (char& ch : v) {
                    if (ch == '\t' || ch == '\n' || ch == '\r') {
                        ch = ' ';
                    }
                }
            }
            out += "A " + escapeBytes(name, nameLen) + " " + escapeBytes(v.data(), v.size()) + "\n";
        });
        uint32_t contentSize = 0;
        if (const char* content = n->contentBytes(contentSize)) {
            out +=
                std::string(n->m_isCdata ? "D " : "T ") + escapeBytes(content, contentSize) + "\n";
        }
    });
    return out;
}

// The prolog kept by the parser, as a text for comparisons.
inline std::string dumpProlog(const zavora::TreeInfo* doc) {
    std::string out = "decl: " + attrList(&doc->m_declAttrs) + "\n";
    for (int32_t i = 0; i < doc->m_stylesheets.getSize(); ++i) {
        out += "style: " + str(*doc->m_stylesheets.sbAt(i)) + "\n";
    }
    out += "pis: " + str(doc->m_otherPis);
    out += "doctype: " + str(doc->m_doctype);
    return out;
}

}  // namespace zvtest
