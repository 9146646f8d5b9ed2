// Writing a node and its subtree as XML text.

#include <cstdint>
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

// The writer's output: every piece is copied straight into the spare room of
// the StringBuffer (appendSpace), which is committed to the text only when
// the room runs out or the writing ends, so a tag, a blank run or a line end
// costs one copy and no append call. When the room runs out the buffer
// grows by at least its own size: the buffer's own growth step stops at half
// a megabyte, which would make a document of tens of megabytes cost a copy of
// the whole text for every half megabyte written. The first failed growth
// (memory) is remembered and makes every later write a no-op.
class Sink {
public:
    explicit Sink(StringBuffer& out) : m_out(out) {}
    ~Sink() { (void)flush(); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    void text(const char* p, uint32_t n) {
        if (room(n)) {
            std::memcpy(m_cur, p, n);
            m_cur += n;
        }
    }
    void str(const char* s) { text(s, static_cast<uint32_t>(std::strlen(s))); }
    void ch(char c) {
        if (room(1)) {
            *m_cur++ = c;
        }
    }
    void sb(const StringBuffer& s) { text(s.getString(), s.getSize()); }
    // Unless compact, min(level, 50) x 4 blanks.
    void indent(bool compact, int32_t level) {
        if (compact || level <= 0) {
            return;
        }
        uint32_t n = static_cast<uint32_t>(level > kMaxIndentLevel ? kMaxIndentLevel : level) *
                     kBlanksPerLevel;
        if (room(n)) {
            std::memset(m_cur, ' ', n);
            m_cur += n;
        }
    }
    void lineEnd(bool compact) {
        if (!compact && room(2)) {
            m_cur[0] = '\r';
            m_cur[1] = '\n';
            m_cur += 2;
        }
    }
    // The attributes are written by their set, after what is written so far.
    void attributes(const AttributeSet& attrs) {
        if (flush()) {
            m_ok = attrs.serialize(m_out);
        }
    }
    // Commits what is written; false once a growth has failed.
    bool flush() {
        if (m_start != nullptr) {
            m_out.commitAppend(static_cast<uint32_t>(m_cur - m_start));
        }
        m_start = m_cur = m_end = nullptr;
        return m_ok;
    }

private:
    // Less room than this left in the buffer makes it grow first.
    static constexpr uint32_t kMinRoom = 16384;

    // Room for n more bytes at m_cur; false (and every later write a no-op)
    // when the buffer cannot grow.
    bool room(uint32_t n) { return static_cast<size_t>(m_end - m_cur) >= n || grow(n); }

    // The bytes the buffer can take after its text without growing.
    uint32_t spare() const {
        uint32_t capacity = m_out.getHeapCapacity();
        if (capacity == 0) {
            capacity = StringBuffer::kInlineSize;
        }
        uint64_t used = static_cast<uint64_t>(m_out.getSize()) + 1;
        return capacity > used ? static_cast<uint32_t>(capacity - used) : 0;
    }

    bool grow(uint32_t n) {
        if (!flush()) {
            return false;
        }
        uint32_t avail = spare();
        if (avail < n || avail < kMinRoom) {
            uint64_t size = m_out.getSize();
            uint64_t want = size > kMinRoom ? size : kMinRoom;
            if (want < n) {
                want = n;
            }
            if (size + want + 2 > UINT32_MAX) {
                want = n;
            }
            if (!m_out.expandBy(static_cast<uint32_t>(want)) &&
                (want == n || !m_out.expandBy(n))) {
                m_ok = false;
                return false;
            }
            avail = spare();
            if (avail < n) {
                m_ok = false;
                return false;
            }
        }
        // There is room for avail bytes: this never grows the buffer.
        m_start = m_out.appendSpace(avail);
        if (m_start == nullptr) {
            m_ok = false;
            return false;
        }
        m_cur = m_start;
        m_end = m_start + avail;
        return true;
    }

    StringBuffer& m_out;
    char* m_start = nullptr;
    char* m_cur = nullptr;
    char* m_end = nullptr;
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
void writeCdata(const char* text, uint32_t size, Sink& out) {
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
        TreeNode* child = node->firstChild();
        uint32_t contentSize;
        const char* content = node->contentBytes(contentSize);
        const bool hasContent = contentSize != 0;
        if (!hasContent && child == nullptr) {
            sink.text("/>", 2);
            sink.lineEnd(compact);
        } else {
            sink.ch('>');
            if (hasContent) {
                if (node->m_isCdata != 0) {
                    writeCdata(content, contentSize, sink);
                } else {
                    sink.text(content, contentSize);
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
