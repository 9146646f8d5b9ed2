#include "core/log/LogEntry2.h"

#include <cstring>
#include <new>

#include "core/containers/ExtPtrArray.h"
#include "core/os/Clock.h"
#include "core/text/StringBuffer.h"

namespace zavora {

namespace {

void indent(StringBuffer& out, int32_t depth) {
    if (depth > 0) {
        out.appendCharN(' ', static_cast<uint32_t>(depth) * 2);
    }
}

// Text that would break the XML rendering is wrapped in a CDATA section,
// unless it already carries one.
bool needsCdata(const char* s) {
    if (std::strpbrk(s, "\n\t&<>") == nullptr) {
        return false;
    }
    return !(std::strstr(s, "<![CDATA[") != nullptr && std::strstr(s, "]]>") != nullptr);
}

void appendXmlText(StringBuffer& out, const char* s) {
    if (needsCdata(s)) {
        out.append3("<![CDATA[", s, "]]>");
    } else {
        out.append(s);
    }
}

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

bool replaceCopy(StringBuffer& slot, bool& has, const char* s) {
    slot.clear();
    has = slot.append(s != nullptr ? s : "");
    return has;
}

}  // namespace

LogEntry2::~LogEntry2() {
    deleteChildren();
    delete m_children;
    m_children = nullptr;
    dropStrings();
    m_alive = 0;
}

LogEntry2* LogEntry2::createNew() { return new (std::nothrow) LogEntry2(); }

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
    for (int32_t i = 0; i < n; ++i) {
        deleteEntry(static_cast<LogEntry2*>(m_children->elementAt(i)));
    }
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
    m_time = timed ? os::getTickCount() : 0;
    // A tick count of exactly 0 would read as untimed; 1 ms off is harmless.
    if (timed && m_time == 0) {
        m_time = 1;
    }
    return m_hasTag && m_children != nullptr;
}

bool LogEntry2::initError(const char* text) {
    if (!isAlive()) {
        return false;
    }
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
    bool a = replaceCopy(m_tag, m_hasTag, name);
    bool b = replaceCopy(m_text, m_hasText, value);
    return a && b;
}

bool LogEntry2::canAddChild() const {
    return isAlive() && m_children != nullptr && m_children->getSize() < kMaxChildren;
}

bool LogEntry2::addChild(LogEntry2* entry) {
    if (entry == nullptr || !isAlive() || !entry->isAlive() || entry->m_attached == 's' ||
        m_children == nullptr) {
        return false;
    }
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
    if (m_timeFinal) {
        return m_time;
    }
    uint32_t now = os::getTickCount();
    m_time = now > m_time ? now - m_time : 0;
    m_timeFinal = true;
    return m_time;
}

void LogEntry2::pruneEmptyLastChild() {
    if (!isAlive() || m_children == nullptr || m_children->getSize() == 0) {
        return;
    }
    auto* last = static_cast<LogEntry2*>(m_children->lastElement());
    if (last == nullptr || !last->isAlive() || last->m_kind != 'C' || last->numChildren() != 0) {
        return;
    }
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

uint32_t LogEntry2::shownMs() const { return m_timeFinal ? m_time : 0; }

void LogEntry2::renderText(StringBuffer& out, int32_t depth) const {
    if (!isAlive()) {
        return;
    }
    switch (m_kind) {
        case 'C':
            if (!m_hasTag || m_children == nullptr) {
                return;
            }
            indent(out, depth);
            out.appendSb(m_tag);
            if (shownMs() != 0) {
                out.appendChar('(');
                out.appendUInt(shownMs());
                out.append("ms)");
            }
            out.append(":\r\n");
            for (int32_t i = 0; i < m_children->getSize(); ++i) {
                if (LogEntry2* c = childAt(i)) {
                    c->renderText(out, depth + 1);
                }
            }
            indent(out, depth);
            out.append("--");
            out.appendSb(m_tag);
            out.append("\r\n");
            return;
        case 'T':
            if (!m_hasTag || !m_hasText) {
                return;
            }
            indent(out, depth);
            out.appendSb(m_tag);
            out.append(": ");
            out.appendSb(m_text);
            out.append("\r\n");
            return;
        default:
            if (!m_hasText) {
                return;
            }
            indent(out, depth);
            out.appendSb(m_text);
            out.append("\r\n");
            return;
    }
}

void LogEntry2::renderHtml(StringBuffer& out) const {
    if (!isAlive()) {
        return;
    }
    switch (m_kind) {
        case 'C':
            if (!m_hasTag || m_children == nullptr) {
                return;
            }
            out.appendSb(m_tag);
            if (shownMs() != 0) {
                out.appendChar('(');
                out.appendUInt(shownMs());
                out.append("ms)");
            }
            out.append(":<blockquote>\r\n");
            for (int32_t i = 0; i < m_children->getSize(); ++i) {
                if (LogEntry2* c = childAt(i)) {
                    c->renderHtml(out);
                }
            }
            out.append("</blockquote>\r\n");
            return;
        case 'T':
            if (!m_hasTag || !m_hasText) {
                return;
            }
            out.appendSb(m_tag);
            out.append(": ");
            appendHtmlEncoded(out, m_text.getString());
            out.append("<br>\r\n");
            return;
        default:
            if (!m_hasText) {
                return;
            }
            appendHtmlEncoded(out, m_text.getString());
            out.append("<br>\r\n");
            return;
    }
}

void LogEntry2::renderXml(StringBuffer& out, int32_t depth) const {
    if (!isAlive()) {
        return;
    }
    switch (m_kind) {
        case 'C':
            if (!m_hasTag || m_children == nullptr) {
                return;
            }
            indent(out, depth);
            out.appendChar('<');
            out.appendSb(m_tag);
            if (shownMs() != 0) {
                out.append(" ms=\"");
                out.appendUInt(shownMs());
                out.appendChar('"');
            }
            out.append(">\r\n");
            for (int32_t i = 0; i < m_children->getSize(); ++i) {
                if (LogEntry2* c = childAt(i)) {
                    c->renderXml(out, depth + 1);
                }
            }
            indent(out, depth);
            out.append("</");
            out.appendSb(m_tag);
            out.append(">\r\n");
            return;
        case 'T':
            if (!m_hasTag || !m_hasText) {
                return;
            }
            indent(out, depth);
            out.appendChar('<');
            out.appendSb(m_tag);
            out.appendChar('>');
            appendXmlText(out, m_text.getString());
            out.append("</");
            out.appendSb(m_tag);
            out.append(">\r\n");
            return;
        case 'E':
        case 'I':
            if (!m_hasText) {
                return;
            }
            indent(out, depth);
            out.append(m_kind == 'E' ? "<error>" : "<info>");
            appendXmlText(out, m_text.getString());
            out.append(m_kind == 'E' ? "</error>\r\n" : "</info>\r\n");
            return;
        default:
            if (!m_hasText) {
                return;
            }
            indent(out, depth);
            out.appendSb(m_text);
            out.append("\r\n");
            return;
    }
}

}  // namespace zavora
