/*
 * Supplies the frame that public methods run in: lock, log header, result line and the mark test.
 * enterMethodLog resets a log and writes the header, enterMethod points it at the object's own
 * log, and the LogContextExitor constructor at the end calls that, so declaring the guard opens
 * the frame. The lock has to be taken before the guard is declared, because the header already
 * writes to the shared m_log.
 */
#include "core/base/ClsBase.h"

#include "core/base/CritSecExitor.h"
#include "core/log/LogContextExitor.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"

namespace zavora {

namespace {

// Two levels are needed because # quotes its argument unexpanded: ZV_STR2(__GNUC__) alone gives
// "__GNUC__", while ZV_STR expands the macro first and gives its number, such as "13".
#define ZV_STR2(x) #x
#define ZV_STR(x) ZV_STR2(x)

#if defined(__clang__)
#define ZV_COMPILER "clang " ZV_STR(__clang_major__) "." ZV_STR(__clang_minor__)
#elif defined(__GNUC__)
#define ZV_COMPILER "g++ " ZV_STR(__GNUC__) "." ZV_STR(__GNUC_MINOR__)
#else
#define ZV_COMPILER "unknown compiler"
#endif

static_assert(sizeof(void*) == 8, "the library is built for a 64-bit target");

constexpr const char* kDllDate = "Feb 25 2020";
constexpr const char* kVersion = "0.1.0.0";
constexpr const char* kLanguage = "C++20, " ZV_COMPILER ", Linux x86-64";

}  // namespace

ClsBase::ClsBase() {
    // The creator holds the first reference.
    incRefCount();
}

// The mark is volatile, so this store is kept even though the object is about to end.
ClsBase::~ClsBase() { m_clsMark = 0; }

const char* ClsBase::libraryVersion() { return kVersion; }

const char* ClsBase::toolchainText() { return kLanguage; }

bool ClsBase::checkObjectValidity() const { return m_clsMark == kClsMark; }

void ClsBase::decRefCountChecked() {
    if (checkObjectValidity()) {
        decRefCount();
    }
}

bool ClsBase::toText(XString& out) {
    out.clear();
    return false;
}

void ClsBase::logLibVersion(LogBase& log) { log.logData("ZavoraVersion", kVersion); }

void ClsBase::logArchitecture(LogBase& log) {
    log.logData("Architecture", "Little Endian; 64-bit");
    log.logData("Language", kLanguage);
}

void ClsBase::enterMethodLog(const char* methodName, LogBase& log) {
    log.clearLog();
    log.enterContext(methodName, true);
    log.logData("DllDate", kDllDate);
    logLibVersion(log);
    logArchitecture(log);
    log.logDataLong("VerboseLogging", log.m_verboseLogging ? 1 : 0);
    log.releaseJson();
    // A request to abort an earlier call must not stop the one that starts here.
    log.m_abortRequested = false;
}

void ClsBase::enterMethod(const char* methodName) { enterMethodLog(methodName, m_log); }

void ClsBase::logSuccessOrFailure(bool success, LogBase& log) {
    if (success) {
        log.logInfo("Success.");
    } else {
        log.logError("Failed.");
    }
}

void ClsBase::logSuccessFailed(bool success) { logSuccessOrFailure(success, m_log); }

void ClsBase::logSuccessInContext(const char* methodName, bool success) {
    // Declared before ctx and so destroyed after it: the context is closed while the lock is still
    // held. Opening the context clears the log, so lines logged by an earlier call are gone
    // afterwards.
    CritSecExitor lock(this);
    LogContextExitor ctx(this, methodName);
    logSuccessFailed(success);
}

void ClsBase::logErrorInContext(const char* methodName, const char* text) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, methodName);
    m_log.logError(text);
}

void ClsBase::setOptionKeywords(XString& text) {
    CritSecExitor lock(this);
    m_log.m_uncommonOptions.setString(text.getUtf8());
    // Reads the copy just stored in the log. The switch it sets is process-wide, so the keywords
    // reach beyond this object.
    applyThreadingOptionKeywords(m_log.m_uncommonOptions.getString());
}

bool ClsBase::getVerboseLogging() {
    // Tested before the lock is taken, since the lock is part of the object and must not be
    // touched once the mark is gone.
    if (!checkObjectValidity()) {
        return false;
    }
    CritSecExitor lock(this);
    return m_log.m_verboseLogging;
}

void ClsBase::setVerboseLogging(bool on) {
    if (!checkObjectValidity()) {
        return;
    }
    CritSecExitor lock(this);
    m_log.m_verboseLogging = on;
}

void ClsBase::releaseHeldResources() {}

void ClsBase::getDebugLogPath(XString& out) {
    if (!checkObjectValidity()) {
        out.clear();
        return;
    }
    CritSecExitor lock(this);
    m_log.getDebugLogPath(out);
}

void ClsBase::setDebugLogPath(XString& path) {
    if (!checkObjectValidity()) {
        return;
    }
    CritSecExitor lock(this);
    m_log.setDebugLogPath(path);
}

void ClsBase::getErrorLogText(XString& out) {
    if (!checkObjectValidity()) {
        out.clear();
        return;
    }
    CritSecExitor lock(this);
    StringBuffer text;
    m_log.getLogText(text);
    out.setFromSbUtf8(text);
}

// The guard of a public method: the object writes the method header into its
// own log (clearing it and opening the method's context); the destructor
// closes that context.
LogContextExitor::LogContextExitor(ClsBase* obj, const char* methodName) {
    if (obj != nullptr) {
        m_log = &obj->getLog();
        obj->enterMethod(methodName);
    }
}

}  // namespace zavora
