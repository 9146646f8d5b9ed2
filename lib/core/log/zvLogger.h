#pragma once
// The recording log: a tree of what a call logged, and the debug log file.

#include <cstdint>

#include "core/base/ZavoraCritSec.h"
#include "core/log/LogBase.h"
#include "core/text/XString.h"

namespace zavora {

class _zvErrorLog;

// The LogBase that every public object owns. It keeps what a call logged as
// a tree of named contexts holding errors, information lines, named values
// and raw XML lines (_zvErrorLog), and renders it as indented text (the
// object's last-error text), HTML or XML. With a debug log file set, every
// line is also appended at once to that file, opened and closed per line, so
// a call that never returns still leaves a trace on disk.
//
// A context is timed exactly when the verbose flag is on (the timed argument
// of enterContext is not used). Every operation that touches the tree or the
// debug file path runs under the logger's own recursive lock.
class _zvLogger : public LogBase, public ZavoraCritSec {
public:
    _zvLogger();
    ~_zvLogger() override;

    bool clearLog() override;
    bool enterContext(const char* name, bool timed) override;
    bool leaveContext() override;
    bool logError(const char* text) override;
    bool logInfo(const char* text) override;
    bool logXml(const char* text) override;
    // The name is trimmed of spaces, tabs, CR and LF at both ends and inner
    // spaces become '_'; an empty name records nothing and returns false. A
    // null value is recorded as "(NULL)".
    bool logData(const char* name, const char* value) override;
    bool logToFile(const char* text) override;
    bool logDataToFile(const char* name, const char* value) override;
    bool logIntToFile(const char* name, int32_t value) override;
    // Empty out and render into it (out untouched when the tree cannot exist).
    void getLogText(StringBuffer& out) override;
    void getLogHtml(StringBuffer& out) override;
    void getLogXml(StringBuffer& out) override;
    // Writes the XML rendering as the whole content of the file.
    bool saveXmlToFile(const char* path) override;

    // An empty path removes the debug log file; otherwise it is stored.
    void setDebugLogPath(XString& path);
    void setDebugLogPathUtf8(const char* path);
    // A copy of the path, or empty.
    void getDebugLogPath(XString& out);
    // Creates the tree on first use; false when memory runs out.
    bool ensureErrorLog();

    // The tree (null until first used); for tests and renderers.
    _zvErrorLog* getErrorLog() const { return m_errorLog; }

private:
    // Appends one line to the debug log file (when set), opened in `mode`.
    void writeDebugLine(const char* mode, const char* text);
    void debugIndent(StringBuffer& sb) const;
    // logError and logInfo: the entry (error or information) plus its debug-file line.
    bool logLine(bool isError, const char* text);

    _zvErrorLog* m_errorLog = nullptr;
    int32_t m_debugDepth = 0;
    XString* m_debugLogPath = nullptr;
    XString m_rootName;
};

}  // namespace zavora
