// The XML path language: walking, creating and return commands.

#include <climits>
#include <cstring>

#include "core/base/CritSecExitor.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "doc/xml/ClsXml.h"
#include "doc/xml/TreeInfo.h"
#include "doc/xml/TreeNode.h"
#include "doc/xml/XmlDocLock.h"

namespace zavora {

namespace {

// Runs a '|'-separated path of steps against an XML tree, beginning at the node the object
// currently stands on. The walk cuts the path into steps and hands each one to a helper picked by
// its form; the node a helper returns is where the next step begins, and a null ends the walk.
// When asked to, the walk adds missing children on its way, or holds back the last segment as a
// command for the caller. The public entry takes the object lock and then the document lock, walks
// without creating, and uses the command to fetch content or an attribute, or to move the object.
constexpr char kNoChild[] = "No child with this tag.";

// One step's text: a NUL-terminated copy, since the searches and lookups
// take C strings.
struct Step {
    StringBuffer text;
    bool is(const char* s) const { return text.equals(s); }
    bool startsWith(const char* s) const { return text.beginsWith(s); }
    const char* str() const { return text.getString(); }
};

// Messages of the walk: written only with verbose logging.
class PathLog {
public:
    // The verbose flag is read once here, so a change to the log's setting during a walk has no
    // effect on messages sent through this object.
    explicit PathLog(LogBase& log) : m_log(log), m_verbose(log.m_verboseLogging) {}
    void error(const char* text) const {
        if (m_verbose) {
            m_log.logError(text);
        }
    }
    void info(const char* text) const {
        if (m_verbose) {
            m_log.logInfo(text);
        }
    }
    void data(const char* name, const char* value) const {
        if (m_verbose) {
            m_log.logData(name, value);
        }
    }
    void dataInt(const char* name, int32_t value) const {
        if (m_verbose) {
            m_log.logDataLong(name, value);
        }
    }
    bool verbose() const { return m_verbose; }
    LogBase& log() const { return m_log; }

private:
    LogBase& m_log;
    bool m_verbose;
};

// A decimal number at s (leading blanks and tabs and one sign allowed),
// clamped to the int32 range; false when no digit follows.
bool readIndex(const char* s, int32_t& out) {
    while (*s == ' ' || *s == '\t') {
        ++s;
    }
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = *s == '-';
        ++s;
    }
    if (*s < '0' || *s > '9') {
        return false;
    }
    int64_t v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        // Once v has passed INT32_MAX the remaining digits are skipped, not added, which keeps v
        // far from overflowing 64 bits. "99999999999" stops growing at 9999999999 and is then
        // clamped to 2147483647.
        if (v <= INT32_MAX) {
            v = v * 10 + (*s - '0');
        }
    }
    if (negative) {
        v = -v;
    }
    out = v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
    return true;
}

// Splits "a,b..." at its first ','; false when there is none.
bool splitAtComma(const char* s, StringBuffer& before, const char*& after) {
    const char* comma = std::strchr(s, ',');
    if (comma == nullptr) {
        return false;
    }
    (void)before.appendN(s, static_cast<uint32_t>(comma - s));
    after = comma + 1;
    return true;
}

TreeNode* checkedMove(TreeNode* node, const char* missing, const PathLog& plog) {
    if (node == nullptr) {
        plog.error(missing);
        return nullptr;
    }
    if (!node->isValidNode()) {
        plog.error("invalid element.");
        return nullptr;
    }
    return node;
}

TreeNode* checkedFound(TreeNode* node, const char* missing, const char* invalid,
                       const PathLog& plog) {
    if (node == nullptr) {
        plog.error(missing);
        return nullptr;
    }
    if (!node->isValidNode()) {
        plog.error(invalid);
        return nullptr;
    }
    return node;
}

// A new last child (or the placement of a "X,Y" step) with empty content.
TreeNode* createChild(TreeNode* cur, const char* tag, const PathLog& plog) {
    TreeNode* made = TreeNode::newChild(cur, tag, "");
    if (made == nullptr) {
        plog.error(kNoChild);
    }
    return made;
}

// "/C/tag,pattern": without ',' the whole text is the tag and the pattern is
// empty.
TreeNode* searchContentStep(TreeNode* cur, const char* spec, const PathLog& plog) {
    StringBuffer tag;
    const char* pattern = "";
    // Only the first comma separates: "item,a,b" searches for tag "item" with the pattern "a,b".
    if (!splitAtComma(spec, tag, pattern)) {
        (void)tag.append(spec);
        pattern = "";
    }
    plog.data("tag", tag.getString());
    plog.data("content", pattern);
    return checkedFound(cur->searchByContent(nullptr, tag.getString(), pattern),
                        "No descendent with this tag and content.", "Invalid XML node.", plog);
}

// "/A/tag,name,pattern": the pattern is everything after the second ','.
TreeNode* searchAttrStep(TreeNode* cur, const Step& step, const char* spec, const PathLog& plog) {
    StringBuffer tag;
    StringBuffer name;
    const char* rest = nullptr;
    const char* pattern = nullptr;
    // The order matters: rest is set only when the first split succeeds, and the || keeps the
    // second split from reading it otherwise. "book,lang,e,n" gives tag "book", name "lang" and
    // pattern "e,n".
    if (!splitAtComma(spec, tag, rest) || !splitAtComma(rest, name, pattern)) {
        // Recorded whatever the verbose flag says: a malformed search is a
        // caller's bug worth seeing.
        plog.log().logData("InvalidCmd", step.str());
        return nullptr;
    }
    plog.data("tag", tag.getString());
    plog.data("attrName", name.getString());
    plog.data("attrValue", pattern);
    return checkedFound(
        cur->searchByAttr(nullptr, tag.getString(), name.getString(), true, pattern),
        "No descendent with this tag and attribute + value.", "Invalid XML node.", plog);
}

// "{text}": the first direct child whose content equals the text. The text
// runs from the first '{' to the next '}' or the end of the step.
TreeNode* contentStep(TreeNode* cur, const char* s, const char* brace, const PathLog& plog) {
    StringBuffer content;
    const char* close = std::strchr(brace + 1, '}');
    if (close != nullptr) {
        (void)content.appendN(brace + 1, static_cast<uint32_t>(close - brace - 1));
    } else {
        (void)content.append(brace + 1);
    }
    // The text in front of the brace is only logged and plays no part in the match, so "a{x}"
    // finds the same child as "{x}".
    if (plog.verbose()) {
        StringBuffer name;
        (void)name.appendN(s, static_cast<uint32_t>(brace - s));
        plog.data("cmdWithoutContent", name.getString());
        plog.data("cmdContent", content.getString());
    }
    return checkedFound(cur->nthChildWithContent(0, content.getString()),
                        "No child with this content.", "Invalid child node.", plog);
}

// "name[index]": see ClsXml.h. Creation appends one new last child, never
// the children up to the index.
TreeNode* indexedStep(ClsXml& x, TreeNode* cur, const char* s, const char* bracket,
                             bool create, const PathLog& plog) {
    StringBuffer name;
    (void)name.appendN(s, static_cast<uint32_t>(bracket - s));
    (void)name.trim();
    plog.data("cmdWithoutIndex", name.getString());
    // One character after the bracket selects the kind of index: a letter i, j or k takes the
    // object's stored value, '*' asks for a new child, and anything else has to read as a number.
    const char c = bracket[1];
    int32_t index = 0;
    bool makeNew = false;
    if (c == 'i' || c == 'I') {
        index = x.m_indexI;
    } else if (c == 'j' || c == 'J') {
        index = x.m_indexJ;
    } else if (c == 'k' || c == 'K') {
        index = x.m_indexK;
    } else if (c == '*') {
        if (!create) {
            return nullptr;
        }
        makeNew = true;
    } else if (!readIndex(bracket + 1, index)) {
        plog.error("Invalid array index.");
        return nullptr;
    }
    if (!makeNew) {
        plog.dataInt("idx", index);
        // The index is compared with the count of all children, whatever their tags. Children with
        // one tag cannot outnumber that, so an index beyond it can be settled without a lookup. An
        // index that passes may still be too high for the tag, which the lookup below finds out.
        if (index >= cur->getNumChildren()) {
            if (!create) {
                return nullptr;
            }
            makeNew = true;
        }
    }
    if (makeNew) {
        return createChild(cur, name.getString(), plog);
    }
    // With a name, the index counts only children with that tag; without one, as in "[2]", it
    // counts all children, and a miss there is not followed by creation.
    if (name.getSize() != 0) {
        TreeNode* found = cur->nthChildWithTag(index, name.getString());
        if (found == nullptr && create) {
            return createChild(cur, name.getString(), plog);
        }
        return checkedFound(found, kNoChild, "Invalid child node.", plog);
    }
    return checkedFound(cur->getChild(index), kNoChild, "Invalid child node.", plog);
}

}  // namespace

// Returns the node reached, or null when the starting node is unusable or a step fails; children
// created by earlier steps stay in the tree. With returnCommand, the text after the last '|' is
// put in command unread: "a|b|*" walks a and b and leaves "*". The caller holds the document lock,
// as the nodes are read and perhaps added to here.
TreeNode* ClsXml::navigatePath(const char* path, bool returnCommand, bool create,
                               StringBuffer& command, LogBase& log) {
    command.clear();
    PathLog plog(log);
    LogContextExitor ctx(log, "navigatePath", plog.verbose());
    if (path == nullptr) {
        path = "";
    }
    plog.data("path", path);
    TreeNode* cur = m_tree;
    if (cur == nullptr || !cur->isValidNode()) {
        return nullptr;
    }
    const char* rest = path;
    Step step;
    for (;;) {
        // Reached with an empty path or after a trailing '|': the walk ends where it stands and
        // command stays empty.
        if (*rest == 0) {
            return cur;
        }
        const char* bar = std::strchr(rest, '|');
        if (bar == nullptr && returnCommand) {
            (void)command.append(rest);
            return cur;
        }
        uint32_t len = bar != nullptr ? static_cast<uint32_t>(bar - rest)
                                      : static_cast<uint32_t>(std::strlen(rest));
        step.text.clear();
        if (!step.text.appendN(rest, len)) {
            return nullptr;
        }
        plog.data("cmd", step.str());
        // Fetched again in each round, since refilling the buffer may move its text.
        const char* s = step.str();

        TreeNode* next = nullptr;
        // An empty step, as in "a||b", stays on the same node. The tests below run from the most
        // specific form to a plain tag, and '[' is looked for before '{', so a step holding both
        // is taken as an indexed one.
        if (step.text.getSize() == 0) {
            next = cur;
        } else if (step.is("..")) {
            next = checkedMove(cur->getParent(), "no parent element.", plog);
        } else if (step.is("++")) {
            next = checkedMove(cur->getNextSibling(), "no next sibling.", plog);
        } else if (step.is("--")) {
            next = checkedMove(cur->getPrevSibling(), "no previous sibling.", plog);
        } else if (step.startsWith("/T/")) {
            plog.data("tag", s + 3);
            next = checkedFound(cur->searchByTag(nullptr, s + 3), "No descendent with this tag.",
                                "Invalid XML node.", plog);
        } else if (step.startsWith("/C/")) {
            next = searchContentStep(cur, s + 3, plog);
        } else if (step.startsWith("/A/")) {
            next = searchAttrStep(cur, step, s + 3, plog);
        } else if (const char* bracket = std::strchr(s, '['); bracket != nullptr) {
            next = indexedStep(*this, cur, s, bracket, create, plog);
        } else if (const char* brace = std::strchr(s, '{'); brace != nullptr) {
            next = contentStep(cur, s, brace, plog);
        } else if (*s >= '0' && *s <= '9') {
            // The step is known to begin with a digit, so the read cannot fail. "2" means the
            // third child whatever its tag; an XML name cannot begin with a digit, so no tag is
            // hidden by this.
            int32_t index = 0;
            (void)readIndex(s, index);
            next = checkedFound(cur->getChild(index), kNoChild, "Invalid child node.", plog);
        } else {
            plog.data("tag", s);
            next = cur->findChild(s, nullptr);
            // Only a missing child leads to creation. One that is found but not valid goes through
            // the check below and ends the walk.
            if (next == nullptr && create) {
                next = createChild(cur, s, plog);
            } else {
                next = checkedFound(next, kNoChild, "Invalid child node.", plog);
            }
        }
        if (next == nullptr) {
            return nullptr;
        }
        cur = next;
        // Only walks without a return command get here with no '|' left; the others have already
        // returned with the command.
        if (bar == nullptr) {
            return cur;
        }
        rest = bar + 1;
    }
}

bool ClsXml::zavoraPath(const char* path, XString& out, LogBase& log) {
    // Taken before the tree is checked and the document entered. Being declared first, it is also
    // released last, after the document lock.
    CritSecExitor objLock(this);
    if (!checkTree(log)) {
        return false;
    }
    XmlDocLock docLock;
    if (!docLock.enter(m_tree)) {
        return false;
    }
    PathLog plog(log);
    LogContextExitor ctx(log, "zavoraPath", plog.verbose());
    // Cleared only once both locks are held and the tree is checked, so the earlier failures leave
    // the caller's text as it was.
    out.clear();
    StringBuffer command;
    TreeNode* node = navigatePath(path, true, false, command, log);
    if (node == nullptr) {
        return false;
    }
    const char* cmd = command.getString();
    // The first character alone selects the command. An empty command succeeds with empty output
    // and only shows that the path exists.
    switch (cmd[0]) {
        case 0:
            return true;
        case '*': {
            plog.info("Return content.");
            StringBuffer* sb = out.getUtf8SbRw();
            return sb != nullptr && node->appendContentDecoded(*sb);
        }
        case '$':
            plog.info("Navigate.");
            if (!node->isValidNode()) {
                return false;
            }
            // Done while the document lock is still held, so the node found by the walk cannot be
            // moved to another document in between. The output stays empty.
            moveTo(node);
            return true;
        case '(': {
            StringBuffer name;
            // A missing ')' is tolerated: "(id)" and "(id" both ask for the attribute "id".
            const char* close = std::strchr(cmd + 1, ')');
            (void)name.appendN(cmd + 1, close != nullptr ? static_cast<uint32_t>(close - cmd - 1)
                                                         : static_cast<uint32_t>(
                                                               std::strlen(cmd + 1)));
            plog.data("ReturnAttribute", name.getString());
            StringBuffer value;
            if (!node->getAttributeValue(name.getString(), value)) {
                plog.error("Attribute not found");
                plog.data("attrName", name.getString());
                return false;
            }
            return out.appendSbUtf8(value);
        }
        // A bare tag ends up here as well: "title" has no '|', so the whole of it is the command
        // and no step is walked. Its content is reached with "title|*".
        default:
            plog.error("Invalid return command in Zavora XML path.");
            return false;
    }
}

}  // namespace zavora
