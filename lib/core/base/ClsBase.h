#pragma once
// Base of the public implementation classes and the frame their methods run in.

#include <cstdint>

#include "core/base/RefCountedObject.h"
#include "core/base/ValidityMark.h"
#include "core/log/zvLogger.h"

namespace zavora {

class LogBase;
class XString;

// Every public implementation object (HTTP, task, certificate, XML, JSON ...)
// is a ClsBase: shared and reference-counted, its own recursive lock, and the
// owner of a recording log whose text rendering is its last-error text.
//
// A public method runs in this frame: the wrapper sets m_lastMethodOk false;
// the implementation takes the object's lock (CritSecExitor on this), opens
// the method's context with LogContextExitor(this, "Name") (which clears the
// log and writes the header lines), does the work on the object's log, ends
// with logSuccessFailed, and the wrapper stores the result in m_lastMethodOk.
class ClsBase : public RefCountedObject {
public:
    static constexpr uint32_t kClsMark = 0x991144aau;

    // The reference count starts at 1: the creator holds the first reference
    // and gives it up with decRefCountChecked.
    ClsBase();
    // Clears the mark; the log is destroyed after.
    ~ClsBase() override;

    // ---- Virtual operations every public class shares ----

    // The object's text form. Here: out emptied, false.
    virtual bool toText(XString& out);
    // Opens the method's frame on the object's log, logs "Success." or
    // "Failed." and closes the context.
    virtual void logSuccessInContext(const char* methodName, bool success);
    // Opens the method's frame and logs the text as an error, then closes it.
    virtual void logErrorInContext(const char* methodName, const char* text);
    // Under the lock: replaces the log's option-keyword text with the UTF-8
    // form of text; then "SingleThreaded" (ASCII case ignored) turns the
    // process-wide single-threaded switch on, otherwise "MultiThreaded" turns
    // it off. No mark test.
    virtual void setOptionKeywords(XString& text);
    // The log's verbose flag under the lock; false without the mark.
    virtual bool getVerboseLogging();
    // Sets the verbose flag under the lock; nothing without the mark.
    virtual void setVerboseLogging(bool on);
    // Lets an object drop what it holds between calls. Here: nothing.
    virtual void releaseHeldResources();
    // Under the lock, the debug log file path (empty when none); without the
    // mark the output is emptied.
    virtual void getDebugLogPath(XString& out);
    // Under the lock, sets the debug log file path (empty: none).
    virtual void setDebugLogPath(XString& path);

    // ---- Method frame ----

    // On the object's log: clearLog, enterContext(methodName), the header
    // lines "DllDate", "ZavoraVersion", "Architecture", "Language",
    // "VerboseLogging", then the log's JSON record is released and its
    // abort-requested flag cleared. LogContextExitor(ClsBase*, name) calls it.
    void enterMethod(const char* methodName);
    // The same header written into a log supplied by the caller.
    void enterMethodLog(const char* methodName, LogBase& log);
    // "Success." (information) or "Failed." (error) on the object's log.
    void logSuccessFailed(bool success);
    // The same on a given log.
    static void logSuccessOrFailure(bool success, LogBase& log);
    // "ZavoraVersion" = the library version.
    static void logLibVersion(LogBase& log);
    // "Architecture" and "Language".
    static void logArchitecture(LogBase& log);

    // The library version (four decimal numbers joined by dots) and the text
    // of the "Language" header line.
    static const char* libraryVersion();
    static const char* toolchainText();

    // ---- Accessors ----

    // Under the lock, the log rendered as text; without the mark, emptied.
    void getErrorLogText(XString& out);
    bool getLastMethodOk() const { return m_lastMethodOk; }
    void setLastMethodOk(bool ok) { m_lastMethodOk = ok; }
    LogBase& getLog() { return m_log; }
    // True when the object carries kClsMark.
    ZV_MARK_GUARDED bool checkObjectValidity() const;
    // decRefCount when the object carries the mark; otherwise nothing.
    void decRefCountChecked();

    // Interval of abort-check events in ms (0: none) and the value that
    // stands for 100 % in percent-done events.
    uint32_t m_abortPollMs = 0;
    uint32_t m_percentScale = 100;

protected:
    _zvLogger m_log;

private:
    volatile uint32_t m_clsMark = kClsMark;

public:
    // Outcome of the last public method call.
    bool m_lastMethodOk = true;
};

}  // namespace zavora
