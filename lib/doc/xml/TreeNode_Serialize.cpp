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

// The writer's output: small pieces are gathered in a block on the stack and
// handed to the StringBuffer a block at a time, so that each tag, blank run
// and line end costs a copy rather than an append. The first failed append
// (memory) is remembered and makes every later write a no-op.
class Sink {
public:
    explicit Sink(StringBuffer& out) : m_out(out) {}
    ~Sink() { (void)flush(); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    void text(const char* p, uint32_t n) {
        if (n > kBlock - m_used) {
            (void)flush();
            if (n > kBlock) {
                m_ok = m_ok && m_out.appendN(p, n);
                return;
            }
        }
        std::memcpy(m_block + m_used, p, n);
        m_used += n;
    }
    void str(const char* s) { text(s, static_cast<uint32_t>(std::strlen(s))); }
    void ch(char c) {
        if (m_used == kBlock) {
            (void)flush();
        }
        m_block[m_used++] = c;
    }
    void sb(const StringBuffer& s) { text(s.getString(), s.getSize()); }
    // Unless compact, min(level, 50) x 4 blanks.
    void indent(bool compact, int32_t level) {
        if (compact || level <= 0) {
            return;
        }
        uint32_t n = static_cast<uint32_t>(level > kMaxIndentLevel ? kMaxIndentLevel : level) *
                     kBlanksPerLevel;
        if (n > kBlock - m_used) {
            (void)flush();
        }
        std::memset(m_block + m_used, ' ', n);
        m_used += n;
    }
    void lineEnd(bool compact) {
        if (!compact) {
            text("\r\n", 2);
        }
    }
    // The attributes go straight to the buffer, after what is gathered.
    void attributes(const AttributeSet& attrs) {
        if (flush()) {
            m_ok = attrs.serialize(m_out);
        }
    }
    // Hands the gathered bytes over; false once an append has failed.
    bool flush() {
        if (m_used != 0) {
            m_ok = m_ok && m_out.appendN(m_block, m_used);
            m_used = 0;
            keepRoomAhead();
        }
        return m_ok;
    }

private:
    static constexpr uint32_t kBlock = 8192;
    static_assert(kMaxIndentLevel * kBlanksPerLevel < kBlock);

    // Doubles the output's block when little room is left. The buffer's own
    // growth step stops at half a megabyte, which would make a document of
    // tens of megabytes cost a copy of the whole text for every half
    // megabyte written. A failure here is left to the appends that follow.
    void keepRoomAhead() {
        uint32_t capacity = m_out.getHeapCapacity();
        uint32_t size = m_out.getSize();
        if (capacity != 0 && capacity - size < 2 * kBlock && size > 2 * kBlock) {
            (void)m_out.expandBy(size);
        }
    }

    StringBuffer& m_out;
    char m_block[kBlock];
    uint32_t m_used = 0;
    bool m_ok = true;
};

const char* tagOrNothing(const TreeNode* node) {
    const char* tag = node->getTag();
    return *tag != 0 ? tag : "nothing";
}

void writeEnd(const TreeNode* node, bool compact, Sink& out, int32_t indent) {
    out.indent(compact, indent);
    out.text("</", 2);
    out.str(tagOrNothing(node));
    out.ch('>');
    out.lineEnd(compact);
}

// CDATA content in one or more sections: XML has no way to write "]]>" inside
// a section, so the section is closed after its two brackets and a new one
// opened for the '>'. Any XML reader joins the pieces back into the text.
void writeCdata(const StringBuffer& content, Sink& out) {
    const char* text = content.getString();
    uint32_t size = content.getSize();
    out.str(kCdataOpen);
    uint32_t from = 0;
    for (;;) {
        const char* hit = size - from >= 3 ? static_cast<const char*>(
                                                 memmem(text + from, size - from, kCdataClose, 3))
                                           : nullptr;
        if (hit == nullptr) {
            break;
        }
        uint32_t cut = static_cast<uint32_t>(hit - text) + 2;
        out.text(text + from, cut - from);
        out.str(kCdataSplit);
        from = cut;
    }
    out.text(text + from, size - from);
    out.str(kCdataClose);
}

// The XML declaration (unless skipped) and the instructions and DOCTYPE kept
// from before the root element.
bool writeProlog(TreeInfo& doc, bool compact, bool skipDecl, Sink& out) {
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
        out.str("<?xml");
        out.attributes(decl);
        out.str("?>\r\n");
    }
    for (int32_t i = 0; i < doc.m_stylesheets.getSize(); ++i) {
        const StringBuffer* item = doc.m_stylesheets.sbAt(i);
        if (item != nullptr) {
            out.sb(*item);
            out.text("\r\n", 2);
        }
    }
    if (doc.m_doctype.getSize() != 0) {
        out.sb(doc.m_doctype);
        out.lineEnd(compact);
    }
    if (doc.m_otherPis.getSize() != 0) {
        out.sb(doc.m_otherPis);
        out.lineEnd(compact);
    }
    return true;
}

}  // namespace

bool TreeNode::writeEndTag(bool compact, StringBuffer& out, int32_t indent) const {
    Sink sink(out);
    writeEnd(this, compact, sink, indent);
    return sink.flush();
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
    Sink sink(out);
    TreeNode* const root = doc->m_root;
    if (this == root && !writeProlog(*doc, compact, skipDecl, sink)) {
        return false;
    }
    // Document order through the links: down to first children, along
    // siblings, and back up through parents, writing each end tag on the way
    // up. `first` says whether the node is the first of its siblings (the
    // start node's own index decides for it).
    TreeNode* node = this;
    bool first = index == 0;
    for (;;) {
        if (node != root && first) {
            sink.lineEnd(compact);
        }
        sink.indent(compact, depth);
        sink.ch('<');
        sink.str(tagOrNothing(node));
        if (node->m_attributes != nullptr && node->m_attributes->getNumAttributes() != 0) {
            sink.attributes(*node->m_attributes);
        }
        TreeNode* child = node->m_children != nullptr
                              ? static_cast<TreeNode*>(node->m_children->elementAt(0))
                              : nullptr;
        bool hasContent = node->m_content != nullptr && node->m_content->getSize() != 0;
        if (!hasContent && child == nullptr) {
            sink.text("/>", 2);
            sink.lineEnd(compact);
        } else {
            sink.ch('>');
            if (hasContent) {
                if (node->m_isCdata != 0) {
                    writeCdata(*node->m_content, sink);
                } else {
                    sink.sb(*node->m_content);
                }
            }
            if (child != nullptr) {
                node = child;
                ++depth;
                first = true;
                continue;
            }
            // Content only: the end tag follows on the same line.
            writeEnd(node, compact, sink, 0);
        }
        // The node is written; on to its next sibling, closing the parents
        // whose last child it was.
        for (;;) {
            if (node == this) {
                return sink.flush();
            }
            if (node->m_nextSibling != nullptr) {
                node = node->m_nextSibling;
                first = false;
                break;
            }
            node = node->m_parent;
            --depth;
            if (node == nullptr) {
                return false;
            }
            writeEnd(node, compact, sink, depth);
        }
    }
}

}  // namespace zavora
