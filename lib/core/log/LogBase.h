#pragma once
// The diagnostic log every internal operation writes its reasons into.

#include <cstdint>

#include "core/log/zvCngHandles.h"
#include "core/text/StringBuffer.h"

namespace zavora {

class DataBuffer;
class ClsJsonObject;
class LogBase;

// The log interface. Nearly every operation of the library takes a LogBase&
// as its last argument and writes into it what it does and why it failed.
// LogBase itself records nothing: every virtual operation answers success and
// the renderings leave their output untouched. The recording logger overrides
// them; LogNull is the log passed where nothing is wanted.
//
// Every log, whatever its kind, carries the verbosity, the null-logging switch
// and its stack, the option-keyword text of its public object, a cache of
// hashing-provider handles and a JSON record of named facts.
//
// A log is used by one thread at a time (its owner's lock covers it).
class LogBase {
public:
    static constexpr int kNullLoggingStackSize = 64;

    LogBase();
    // Releases the JSON record's reference, closes the cached hashing
    // handles and destroys the option text; deletes nothing else.
    virtual ~LogBase();
    LogBase(const LogBase&) = delete;
    LogBase& operator=(const LogBase&) = delete;

    // ---- Virtual operations (recording kinds override them) ----

    // Renderings of the log as XML, HTML and indented text, appended to out.
    // Here: nothing, out untouched.
    virtual void getLogXml(StringBuffer& out);
    virtual void getLogHtml(StringBuffer& out);
    virtual void getLogText(StringBuffer& out);
    // Writes the XML rendering to a file. Here: true.
    virtual bool saveXmlToFile(const char* path);
    // Adds an error line, an information line, a line of raw XML.
    virtual bool logError(const char* text);
    virtual bool logInfo(const char* text);
    virtual bool logXml(const char* text);
    // Discards everything and starts a new root.
    virtual bool clearLog();
    // Opens a child context named `name` and makes it current; `timed` is
    // passed as true by the guards (the recording logger times a context
    // exactly when its verbose flag is on).
    virtual bool enterContext(const char* name, bool timed);
    // Closes the current context.
    virtual bool leaveContext();
    // Adds a named value. Every typed value writer below ends here.
    virtual bool logData(const char* name, const char* value);
    // Write to the debug log file only (not affected by null-logging in the
    // recording logger).
    virtual bool logToFile(const char* text);
    virtual bool logDataToFile(const char* name, const char* value);
    virtual bool logIntToFile(const char* name, int32_t value);

    // ---- Typed value writers ----
    // Each returns true at once, recording nothing, when null-logging is on;
    // otherwise it builds the value text and hands name and text to logData
    // (the result is logData's).

    // The buffer's text.
    bool logDataSb(const char* name, const StringBuffer& sb);
    // The text when shorter than maxLen; otherwise its first maxLen bytes
    // followed by "..." (also when it is exactly maxLen long).
    bool logDataSbMax(const char* name, const StringBuffer& sb, uint32_t maxLen);
    // "[" text "]".
    bool logDataBracketed(const char* name, const char* text);
    // "True" or "False".
    bool logDataBool(const char* name, bool value);
    // Decimal.
    bool logDataLong(const char* name, int32_t value);
    bool logDataUint32(const char* name, uint32_t value);
    bool logDataInt64(const char* name, int64_t value);
    // "0x" and the value in lower-case hex without leading zeros.
    bool logDataHex32(const char* name, uint32_t value);
    // Upper-case hex pairs without separators; "(empty)" for no bytes.
    bool logDataHex(const char* name, const void* data, uint32_t n);
    bool logDataHexDb(const char* name, const DataBuffer& db);
    // "Elapsed time: %u millisec" since the start tick (os::getTickCount);
    // nothing when the tick count wrapped since (current below start) or the
    // difference is 900,000,000 ms or more. Always true.
    bool logElapsedMs(const char* name, uint32_t startTick);

    // ==== Encoded values (LogBase_Encoded.cpp) ====
    // As the typed writers above: true at once, nothing computed or recorded,
    // when null-logging is on; otherwise the value text is built and handed
    // to logData.

    // The UTF-8 form; false and nothing recorded when x fails its validity
    // mark.
    bool logDataX(const char* name, class XString& x);
    // ANSI (process code page) text recorded as UTF-8.
    bool logDataAnsi(const char* name, const char* ansiText);
    // The bytes in base64.
    bool logDataBase64(const char* name, const void* data, uint32_t n);
    // "[" the bytes quoted-printable encoded with line length 2048 "]".
    bool logDataQp(const char* name, const void* data, uint32_t n);
    // The text quoted-printable encoded (line length 76), no brackets. False,
    // logging nothing, for a text of 4 GiB or more.
    bool logDataQpText(const char* name, const char* text);
    bool logDataQpSb(const char* name, const StringBuffer& sb);
    // The digest of the bytes under the named algorithm (hashAlgIdFromName),
    // written in the named encoding ("hex", "base64", ...). For a digest the
    // library does not compute the value is "Unsupported hash algorithm." and
    // the result false.
    bool logDataHash(const char* name, const char* hashAlgName, const char* encodingName,
                     const void* data, uint32_t n);

    // ==== end of encoded values ====

    // ---- Other operations ----

    // "WindowsError" with the message text of the calling thread's last
    // error and "WindowsErrorCode" as "0x%x". Nothing with null-logging on.
    void logLastWindowsError();
    // "WindowsError" with the message text of the code; nothing for code 0.
    void logWindowsError(uint32_t code);
    // The error "Memory allocation failed." and the values "failurePoint"
    // and "numBytes".
    void logMemoryAllocFailure(int32_t failurePoint, uint32_t numBytes);
    // When flag is 1: the three errors explaining a use of the library after
    // its global clean-up.
    void logCleanupMemoryMisuse(int32_t flag);

    // Saves the null-logging flag and sets it to `on`; when 64 entries are
    // already saved, does nothing at all.
    void pushNullLogging(bool on);
    // Restores the flag from the last saved entry; nothing when none is saved.
    void popNullLogging();

    // Stores `value` in the JSON record at path + "." + name (the path buffer
    // is cut back to its former length afterwards). Creates the record on
    // first use; when that fails, nothing happens.
    void updateJsonPath(StringBuffer& path, const char* name, const char* value);
    void updateJsonInt(StringBuffer& path, const char* name, int32_t value);
    // The same at a complete dotted path.
    void updateJsonValue(const char* fullPath, const char* value);
    // Releases the JSON record's reference and forgets it.
    void releaseJson();
    // The JSON record (null until first written). The log keeps its reference.
    ClsJsonObject* getJsonRecord() const { return m_json; }

    // ---- Data every log carries ----

    // Option keywords set on the owning public object; routines search it.
    StringBuffer m_uncommonOptions;
    // Cached handles of the system's hashing provider.
    _zvCngHandles m_cngHandles;
    // When true, every recording operation returns at once (success).
    bool m_nullLogging = false;
    // VerboseLogging: gates detail lines and turns on the timing of contexts.
    bool m_verboseLogging = false;
    // The debug flag: key-material hex dumps (secrets, nonces, tags) that
    // interop tests compare with a peer's key log. Never set by the library.
    bool m_debugLogging = false;
    // Per-area detail switches. All false when a log is made; no operation of
    // the library sets one.
    bool m_verboseTlsHandshake = false;
    bool m_verboseTls13Kex = false;
    bool m_verboseSshTransport = false;
    bool m_verboseMimeFields = false;
    bool m_verboseMimeData = false;
    bool m_verboseRateMeasure = false;
    bool m_verboseAsn1 = false;
    bool m_verboseCodePage = false;
    // When set, the next abort check of a progress monitor reports an abort
    // and clears it; cleared at the start of every public method.
    bool m_abortRequested = false;

    int32_t getNullLoggingDepth() const { return m_nullStackDepth; }

private:
    // The one place the JSON record is created; false when it cannot be.
    bool ensureJsonRecord();

    int32_t m_nullStackDepth = 0;
    bool m_nullStack[kNullLoggingStackSize] = {};
    ClsJsonObject* m_json = nullptr;
};

}  // namespace zavora
