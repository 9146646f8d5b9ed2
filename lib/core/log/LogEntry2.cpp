/*
 * Builds and renders a tree of log entries, in which contexts own their children and the other
 * kinds carry only text or a name with its text. An entry is created blank, given its kind by one
 * of the init methods, and then handed to a context, which from then on deletes it. A timed
 * context holds its start tick until finishElapsed turns that same field into a duration, and no
 * time is shown before then. All three renderings share one recursive walk that decides what is
 * shown and at which depth, while a format type supplies the strings.
 */
#include "core/log/LogEntry2.h"

#include <cstring>
#include <new>

#include "core/containers/ExtPtrArray.h"
#include "core/os/Clock.h"
#include "core/text/StringBuffer.h"

namespace zavora {

namespace {

// Two spaces a level, so depth 3 gives six. The test also keeps a negative depth from becoming a
// huge unsigned count in the cast.
void indent(StringBuffer& out, int32_t depth) {
    if (depth > 0) {
        out.appendCharN(' ', static_cast<uint32_t>(depth) * 2);
    }
}

// Text that would break the XML rendering is wrapped in a CDATA section,
// unless it already carries one.
bool needsCdata(const char* s) {
    // Quotes are not in the set because these texts are written as element content, never inside
    // an attribute.
    if (std::strpbrk(s, "\n\t&<>") == nullptr) {
        return false;
    }
    // CDATA sections cannot nest: a second wrapping would already end at the inner "]]>".
    return !(std::strstr(s, "<![CDATA[") != nullptr && std::strstr(s, "]]>") != nullptr);
}

void appendXmlText(StringBuffer& out, const char* s) {
    if (needsCdata(s)) {
        out.append3("<![CDATA[", s, "]]>");
    } else {
        out.append(s);
    }
}

// Works on one source character at a time, so the ampersand of an inserted entity is never encoded
// again: "<&" becomes "&lt;&amp;".
void appendHtmlEncoded(StringBuffer& out, const char* s) {
    for (; *s != '\0'; ++s) {
        switch (*s) {
            case '&':
                out.append("&amp;");
                break;
            case '<':
                out.append("&lt;");
                break;
            case '>':
                out.append("&gt;");
                break;
            case '"':
                out.append("&quot;");
                break;
            default:
                out.appendChar(*s);
                break;
        }
    }
}

// A null s is stored as an empty text and still counts as set, which differs from a slot never
// filled. The slot is emptied before the copy, so s must not point into it.
bool replaceCopy(StringBuffer& slot, bool& has, const char* s) {
    slot.clear();
    has = slot.append(s != nullptr ? s : "");
    return has;
}

}  // namespace

LogEntry2::~LogEntry2() {
    // The children go first because they are reached through the list, and deleting the list frees
    // none of them.
    deleteChildren();
    delete m_children;
    m_children = nullptr;
    dropStrings();
    m_alive = 0;
}

LogEntry2* LogEntry2::createNew() { return new (std::nothrow) LogEntry2(); }

// Does not touch the list of a parent. The caller has to drop the pointer there, as
// pruneEmptyLastChild does before the call and deleteChildren after it.
void LogEntry2::deleteEntry(LogEntry2* entry) {
    if (entry != nullptr && entry->isAlive()) {
        entry->m_attached = 'o';
        delete entry;
    }
}

void LogEntry2::dropStrings() {
    m_tag.clear();
    m_hasTag = false;
    m_text.clear();
    m_hasText = false;
}

void LogEntry2::deleteChildren() {
    if (m_children == nullptr) {
        return;
    }
    // The children are deleted here, one by one, so each is marked detached
    // first; the list itself never owns them.
    int32_t n = m_children->getSize();
    // Each child's destructor runs this same function on its own list, so the recursion goes as
    // deep as the contexts are nested.
    for (int32_t i = 0; i < n; ++i) {
        deleteEntry(static_cast<LogEntry2*>(m_children->elementAt(i)));
    }
    // Forgets the pointers that are now dangling but keeps the list itself, which initContext can
    // then fill again.
    m_children->removeAllNoDelete();
}

bool LogEntry2::initContext(const char* name, bool timed) {
    if (!isAlive()) {
        return false;
    }
    if (m_children != nullptr) {
        deleteChildren();
    } else {
        m_children = ExtPtrArray::createNew();
    }
    replaceCopy(m_tag, m_hasTag, name);
    m_text.clear();
    m_hasText = false;
    m_kind = 'C';
    m_timeFinal = false;
    // Zero stands for untimed, and finishElapsed relies on that.
    m_time = timed ? os::getTickCount() : 0;
    // A tick count of exactly 0 would read as untimed; 1 ms off is harmless.
    if (timed && m_time == 0) {
        m_time = 1;
    }
    // The kind is already 'C' when this answers false. Such an entry renders as nothing, because
    // the walk asks for both the tag and the list.
    return m_hasTag && m_children != nullptr;
}

bool LogEntry2::initError(const char* text) {
    if (!isAlive()) {
        return false;
    }
    // Clears the tag as well, so an entry that was a named value before does not keep its old
    // name.
    dropStrings();
    m_kind = 'E';
    return replaceCopy(m_text, m_hasText, text);
}

bool LogEntry2::initInfo(const char* text) {
    if (!isAlive()) {
        return false;
    }
    dropStrings();
    m_kind = 'I';
    return replaceCopy(m_text, m_hasText, text);
}

bool LogEntry2::initXml(const char* text) {
    if (!isAlive()) {
        return false;
    }
    dropStrings();
    m_kind = 'X';
    return replaceCopy(m_text, m_hasText, text);
}

bool LogEntry2::initNameValue(const char* name, const char* value) {
    if (!isAlive()) {
        return false;
    }
    dropStrings();
    m_kind = 'T';
    // Both copies run before the results are combined, so a failed name does not leave the value
    // out. The walk shows the entry only when both are set.
    bool a = replaceCopy(m_tag, m_hasTag, name);
    bool b = replaceCopy(m_text, m_hasText, value);
    return a && b;
}

bool LogEntry2::canAddChild() const {
    // Only initContext creates a list, so having one is what marks an entry as able to take
    // children. With 9,999 children the answer is still true, with 10,000 it is false.
    return isAlive() && m_children != nullptr && m_children->getSize() < kMaxChildren;
}

bool LogEntry2::addChild(LogEntry2* entry) {
    // An entry marked 's' already belongs to a context, and a second owner would delete it twice.
    // The child limit is not tested here, so callers ask canAddChild first.
    if (entry == nullptr || !isAlive() || !entry->isAlive() || entry->m_attached == 's' ||
        m_children == nullptr) {
        return false;
    }
    // On failure the entry stays detached and remains the caller's to delete.
    if (!m_children->appendObject(entry)) {
        return false;
    }
    entry->m_attached = 's';
    return true;
}

uint32_t LogEntry2::finishElapsed() {
    if (!isAlive() || m_time == 0) {
        return 0;
    }
    // A second call must not subtract again, since m_time is by now a duration and no longer a
    // tick count.
    if (m_timeFinal) {
        return m_time;
    }
    uint32_t now = os::getTickCount();
    // The start tick is overwritten by the difference: start 5000 and now 5120 leave 120. A tick
    // count that wrapped is below the start and gives 0.
    m_time = now > m_time ? now - m_time : 0;
    m_timeFinal = true;
    return m_time;
}

void LogEntry2::pruneEmptyLastChild() {
    if (!isAlive() || m_children == nullptr || m_children->getSize() == 0) {
        return;
    }
    auto* last = static_cast<LogEntry2*>(m_children->lastElement());
    // Only a context without children qualifies; an error, a value or a context with content
    // stays.
    if (last == nullptr || !last->isAlive() || last->m_kind != 'C' || last->numChildren() != 0) {
        return;
    }
    // Taken off the list before it is deleted, so the list never holds a dead pointer.
    m_children->pop();
    deleteEntry(last);
}

int32_t LogEntry2::numChildren() const {
    return (isAlive() && m_children != nullptr) ? m_children->getSize() : 0;
}

LogEntry2* LogEntry2::childAt(int32_t index) const {
    if (!isAlive() || m_children == nullptr) {
        return nullptr;
    }
    return static_cast<LogEntry2*>(m_children->elementAt(index));
}

// Until the time is final, m_time is a raw start tick, which would read as an absurd duration.
uint32_t LogEntry2::shownMs() const { return m_timeFinal ? m_time : 0; }

namespace {

// The three renderings, each as what it writes for one entry the walk
// (LogEntry2::render) shows: the opening of a context (its name and the
// milliseconds shown after it, 0 for none) and its closing, a named value,
// and an entry of another kind ('E' an error, 'I' information, 'X' a raw
// XML line) with its text. `depth` is the nesting level.

// A context's name with its milliseconds, "name(12ms)", as the text and
// HTML forms show it.
void appendNameWithMs(StringBuffer& out, const StringBuffer& tag, uint32_t ms) {
    out.appendSb(tag);
    // Zero covers an untimed context, one still open and one that took less than a millisecond.
    if (ms != 0) {
        out.appendChar('(');
        out.appendUInt(ms);
        out.append("ms)");
    }
}

// Two spaces of indent a level, CR LF line ends.
struct TextFormat {
    // At depth 1 a context "connect" of 12 ms opens as "  connect(12ms):" and closes as "
    // --connect".
    static void open(StringBuffer& out, int32_t depth, const StringBuffer& tag, uint32_t ms) {
        indent(out, depth);
        appendNameWithMs(out, tag, ms);
        out.append(":\r\n");
    }
    static void close(StringBuffer& out, int32_t depth, const StringBuffer& tag) {
        indent(out, depth);
        out.append("--");
        out.appendSb(tag);
        out.append("\r\n");
    }
    static void nameValue(StringBuffer& out, int32_t depth, const StringBuffer& tag,
                          const StringBuffer& text) {
        indent(out, depth);
        out.appendSb(tag);
        out.append(": ");
        out.appendSb(text);
        out.append("\r\n");
    }
    static void line(StringBuffer& out, int32_t depth, char, const StringBuffer& text) {
        indent(out, depth);
        out.appendSb(text);
        out.append("\r\n");
    }
};

// Contexts as blockquotes, no indent; texts HTML-encoded.
struct HtmlFormat {
    // Depth is ignored because the nested blockquotes produce the indentation when displayed.
    static void open(StringBuffer& out, int32_t, const StringBuffer& tag, uint32_t ms) {
        appendNameWithMs(out, tag, ms);
        out.append(":<blockquote>\r\n");
    }
    static void close(StringBuffer& out, int32_t, const StringBuffer&) {
        out.append("</blockquote>\r\n");
    }
    static void nameValue(StringBuffer& out, int32_t, const StringBuffer& tag,
                          const StringBuffer& text) {
        out.appendSb(tag);
        out.append(": ");
        appendHtmlEncoded(out, text.getString());
        out.append("<br>\r\n");
    }
    static void line(StringBuffer& out, int32_t, char, const StringBuffer& text) {
        appendHtmlEncoded(out, text.getString());
        out.append("<br>\r\n");
    }
};

// Contexts as elements with an "ms" attribute, errors and information as
// <error> and <info>, raw XML lines as they are; indented as the text form.
struct XmlFormat {
    static void open(StringBuffer& out, int32_t depth, const StringBuffer& tag, uint32_t ms) {
        indent(out, depth);
        out.appendChar('<');
        out.appendSb(tag);
        // The attribute is left out entirely when there is no time to show, so no element carries
        // ms="0".
        if (ms != 0) {
            out.append(" ms=\"");
            out.appendUInt(ms);
            out.appendChar('"');
        }
        out.append(">\r\n");
    }
    static void close(StringBuffer& out, int32_t depth, const StringBuffer& tag) {
        indent(out, depth);
        out.append("</");
        out.appendSb(tag);
        out.append(">\r\n");
    }
    static void nameValue(StringBuffer& out, int32_t depth, const StringBuffer& tag,
                          const StringBuffer& text) {
        indent(out, depth);
        out.appendChar('<');
        out.appendSb(tag);
        out.appendChar('>');
        // A value "a&b" under the name "host" comes out as <host><![CDATA[a&b]]></host>.
        appendXmlText(out, text.getString());
        out.append("</");
        out.appendSb(tag);
        out.append(">\r\n");
    }
    static void line(StringBuffer& out, int32_t depth, char kind, const StringBuffer& text) {
        indent(out, depth);
        // The walk sends contexts and named values elsewhere, so what falls through here is kind
        // 'X', written unchanged because it is already markup.
        if (kind == 'E' || kind == 'I') {
            out.append(kind == 'E' ? "<error>" : "<info>");
            appendXmlText(out, text.getString());
            out.append(kind == 'E' ? "</error>\r\n" : "</info>\r\n");
            return;
        }
        out.appendSb(text);
        out.append("\r\n");
    }
};

}  // namespace

// Format is a set of static functions chosen at compile time. A new rendering needs only such a
// type and a small wrapper like those below.
template <class Format>
void LogEntry2::render(StringBuffer& out, int32_t depth) const {
    if (!isAlive()) {
        return;
    }
    switch (m_kind) {
        case 'C':
            // Returns before the opening is written, so an incomplete context never leaves an
            // opening without its closing.
            if (!m_hasTag || m_children == nullptr) {
                return;
            }
            Format::open(out, depth, m_tag, shownMs());
            // Children are written in the order they were added, one level deeper, and the closing
            // returns to the context's own depth.
            for (int32_t i = 0; i < m_children->getSize(); ++i) {
                if (LogEntry2* c = childAt(i)) {
                    c->render<Format>(out, depth + 1);
                }
            }
            Format::close(out, depth, m_tag);
            return;
        case 'T':
            if (!m_hasTag || !m_hasText) {
                return;
            }
            Format::nameValue(out, depth, m_tag, m_text);
            return;
        default:
            // An entry fresh from createNew has kind 'I' but no text, and so shows nothing until
            // it is initialised.
            if (!m_hasText) {
                return;
            }
            Format::line(out, depth, m_kind, m_text);
            return;
    }
}

void LogEntry2::renderText(StringBuffer& out, int32_t depth) const {
    render<TextFormat>(out, depth);
}

void LogEntry2::renderHtml(StringBuffer& out) const { render<HtmlFormat>(out, 0); }

void LogEntry2::renderXml(StringBuffer& out, int32_t depth) const { render<XmlFormat>(out, depth); }

}  // namespace zavora
