/*
 * Records log calls in a tree created on first use and mirrors most of them to an optional debug
 * file. A typical call returns early under null logging, takes the lock, makes sure the tree
 * exists, adds to it, then builds an indented line for writeDebugLine. The ToFile methods skip
 * both the null-logging test and the tree and touch only the file. The indentation follows its own
 * depth counter, which has to move in step with enterContext and leaveContext.
 */
#include "core/log/zvLogger.h"

#include <cstdio>
#include <new>

#include "core/base/CritSecExitor.h"
#include "core/fs/FileHelpers.h"
#include "core/log/zvErrorLog.h"
#include "core/text/StringBuffer.h"

namespace zavora {

namespace {

constexpr const char* kRootName = "ZavoraLog";

// The cleaned form of a value name: trimmed of space, tab, CR and LF at both
// ends, inner spaces turned into '_'.
void cleanName(const char* name, StringBuffer& out) {
    out.setString(name);
    out.trim();
    out.replaceChar(' ', '_');
}

}  // namespace

_zvLogger::_zvLogger() : m_rootName(kRootName) {}

_zvLogger::~_zvLogger() {
    // The guard ends with this body, before the base class that supplies the lock is destroyed.
    CritSecExitor lock(this);
    delete m_errorLog;
    m_errorLog = nullptr;
    delete m_debugLogPath;
    m_debugLogPath = nullptr;
}

// Takes no lock itself; the methods here call it with the lock held. A failed allocation leaves
// the pointer null, so the next call tries again. True means only that the log object exists: if
// its root could not be made, calls still succeed but record nothing.
bool _zvLogger::ensureErrorLog() {
    if (m_errorLog == nullptr) {
        m_errorLog = new (std::nothrow) _zvErrorLog();
    }
    return m_errorLog != nullptr;
}

void _zvLogger::debugIndent(StringBuffer& sb) const {
    if (m_debugDepth > 0) {
        // Four spaces per open context: depth 3 gives 12.
        sb.appendCharN(' ', static_cast<uint32_t>(m_debugDepth) * 4);
    }
}

void _zvLogger::writeDebugLine(const char* mode, const char* text) {
    if (m_debugLogPath == nullptr) {
        return;
    }
    StringBuffer line(text);
    // Text mode on Windows writes each LF as CR LF; do the same here so that
    // every line of the file ends with CR LF whichever mode wrote it.
    if (mode[0] == 'a' && mode[1] != 'b') {
        line.toCRLF();
    }
    // The file is always opened in binary append mode; `mode` only decides the conversion above.
    // Lines passed with "ab" must therefore bring their own CR LF.
    FILE* f = fopenUtf8(m_debugLogPath->getUtf8(), "ab");
    if (f == nullptr) {
        return;  // skipped silently for this line
    }
    std::fwrite(line.getString(), 1, line.getSize(), f);
    std::fclose(f);
}

bool _zvLogger::clearLog() {
    CritSecExitor lock(this);
    if (!ensureErrorLog()) {
        return false;
    }
    m_errorLog->reset(m_rootName.getUtf8());
    // Leaves still to come from contexts opened before the clear find only the root and a depth of
    // 0, so they close nothing and the depth stays at 0.
    m_debugDepth = 0;
    return true;
}

bool _zvLogger::enterContext(const char* name, bool /*timed*/) {
    if (m_nullLogging) {
        return true;
    }
    CritSecExitor lock(this);
    if (!ensureErrorLog()) {
        return false;
    }
    m_errorLog->enter(name, m_verboseLogging);
    if (m_debugLogPath != nullptr) {
        StringBuffer line;
        debugIndent(line);
        line.append2(name != nullptr ? name : "", ":\n");
        // Written before the depth goes up, so the name stands at the outer level. A context
        // entered at depth 0 has its name at column 0 and its entries at column 4.
        writeDebugLine("a", line.getString());
    }
    // Counted even with no debug file set and even when the tree refused the enter, so that a file
    // set later is indented correctly and each leave has a level to take back.
    ++m_debugDepth;
    return true;
}

bool _zvLogger::leaveContext() {
    if (m_nullLogging) {
        return true;
    }
    CritSecExitor lock(this);
    if (!ensureErrorLog()) {
        return false;
    }
    uint32_t elapsed = m_errorLog->leave(m_verboseLogging);
    if (m_debugLogPath != nullptr) {
        StringBuffer line;
        debugIndent(line);
        // An elapsed time of 0 also stands for an untimed or refused context, so no figure is
        // printed for it.
        if (m_verboseLogging && elapsed != 0) {
            line.append("(leaveContext ");
            line.appendUInt(elapsed);
            line.append("ms)\n");
        } else {
            line.append("(leaveContext)\n");
        }
        // Written before the depth goes down, which lines the closing text up with the context's
        // entries and not with its name.
        writeDebugLine("a", line.getString());
    }
    if (m_debugDepth > 0) {
        --m_debugDepth;
    }
    return true;
}

bool _zvLogger::logError(const char* text) { return logLine(true, text); }

bool _zvLogger::logInfo(const char* text) { return logLine(false, text); }

bool _zvLogger::logLine(bool isError, const char* text) {
    // Null text counts as success and leaves no entry and no file line.
    if (m_nullLogging || text == nullptr) {
        return true;
    }
    CritSecExitor lock(this);
    if (!ensureErrorLog()) {
        return false;
    }
    if (isError) {
        m_errorLog->addError(text);
    } else {
        m_errorLog->addInfo(text);
    }
    if (m_debugLogPath != nullptr) {
        StringBuffer line;
        debugIndent(line);
        line.append2(text, "\n");
        writeDebugLine("a", line.getString());
    }
    return true;
}

bool _zvLogger::logXml(const char* text) {
    if (m_nullLogging || text == nullptr) {
        return true;
    }
    CritSecExitor lock(this);
    if (!ensureErrorLog()) {
        return false;
    }
    // Raw XML goes to the tree only; no debug file line is written for it.
    m_errorLog->addXml(text);
    return true;
}

bool _zvLogger::logData(const char* name, const char* value) {
    if (m_nullLogging) {
        return true;
    }
    StringBuffer clean;
    cleanName(name, clean);
    // Tested after cleaning, so a name of blanks alone is refused too, while " a b " becomes
    // "a_b". Under null logging this test is not reached and the call returns true.
    if (clean.getSize() == 0) {
        return false;
    }
    if (value == nullptr) {
        value = "(NULL)";
    }
    CritSecExitor lock(this);
    if (!ensureErrorLog()) {
        return false;
    }
    m_errorLog->addNameValue(clean.getString(), value);
    if (m_debugLogPath != nullptr) {
        StringBuffer line;
        debugIndent(line);
        line.append3(clean.getString(), ": ", value);
        line.append("\r\n");
        writeDebugLine("ab", line.getString());
    }
    return true;
}

bool _zvLogger::logToFile(const char* text) {
    CritSecExitor lock(this);
    if (text == nullptr || m_debugLogPath == nullptr) {
        return true;
    }
    StringBuffer line(text);
    line.append("\n");
    writeDebugLine("a", line.getString());
    return true;
}

bool _zvLogger::logDataToFile(const char* name, const char* value) {
    StringBuffer clean;
    cleanName(name, clean);
    // A bad name fails even when no debug file is set, since this test comes before the path is
    // looked at.
    if (clean.getSize() == 0) {
        return false;
    }
    CritSecExitor lock(this);
    if (m_debugLogPath == nullptr) {
        return true;
    }
    StringBuffer line;
    line.append3(clean.getString(), ": ", value != nullptr ? value : "(NULL)");
    line.append("\r\n");
    writeDebugLine("ab", line.getString());
    return true;
}

bool _zvLogger::logIntToFile(const char* name, int32_t value) {
    StringBuffer v;
    v.appendInt(value);
    return logDataToFile(name, v.getString());
}

void _zvLogger::getLogText(StringBuffer& out) {
    CritSecExitor lock(this);
    if (ensureErrorLog()) {
        // Cleared only once the tree exists, so a failure leaves the caller's text as it was.
        out.clear();
        m_errorLog->renderText(out);
    }
}

void _zvLogger::getLogHtml(StringBuffer& out) {
    CritSecExitor lock(this);
    if (ensureErrorLog()) {
        out.clear();
        m_errorLog->renderHtml(out);
    }
}

void _zvLogger::getLogXml(StringBuffer& out) {
    CritSecExitor lock(this);
    if (ensureErrorLog()) {
        out.clear();
        m_errorLog->renderXml(out);
    }
}

bool _zvLogger::saveXmlToFile(const char* path) {
    CritSecExitor lock(this);
    StringBuffer xml;
    // Without a tree the rendering stays empty and the write goes ahead with no content. The lock
    // is held until the file is written.
    if (ensureErrorLog()) {
        m_errorLog->renderXml(xml);
    }
    return writeFileUtf8(path, xml.getString(), xml.getSize(), nullptr);
}

void _zvLogger::setDebugLogPathUtf8(const char* path) {
    CritSecExitor lock(this);
    if (path == nullptr || path[0] == '\0') {
        delete m_debugLogPath;
        m_debugLogPath = nullptr;
        return;
    }
    if (m_debugLogPath == nullptr) {
        m_debugLogPath = XString::createNew();
        if (m_debugLogPath == nullptr) {
            return;
        }
    }
    // If the new path cannot be stored, the debug file is switched off; lines do not go on to the
    // previous path.
    if (!m_debugLogPath->setFromUtf8(path)) {
        delete m_debugLogPath;
        m_debugLogPath = nullptr;
    }
}

void _zvLogger::setDebugLogPath(XString& path) { setDebugLogPathUtf8(path.getUtf8()); }

void _zvLogger::getDebugLogPath(XString& out) {
    CritSecExitor lock(this);
    if (m_debugLogPath == nullptr) {
        out.clear();
        return;
    }
    out.copyFromX(*m_debugLogPath);
}

}  // namespace zavora
