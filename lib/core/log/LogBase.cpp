/*
 * Gives every log the same set of writers on top of a few virtual operations that do nothing here.
 * The typed writers turn a value into text and pass it to the virtual logData, so a derived log
 * that overrides logData receives them all. While m_nullLogging is on they return true before
 * formatting anything; pushNullLogging and popNullLogging switch that flag in nested fashion.
 * Separately, a JSON record of named facts is created on the first update and lives until
 * releaseJson or the destructor.
 */
#include "core/log/LogBase.h"

#include <cinttypes>
#include <cstdio>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogJsonRecord.h"
#include "core/log/LogNull.h"
#include "core/os/Clock.h"
#include "core/os/ErrorText.h"

namespace zavora {

namespace {

// An elapsed time this large is taken as a confused start tick, not a wait.
constexpr uint32_t kMaxElapsedMs = 900000000u;

}  // namespace

LogBase::LogBase() = default;

// The JSON record is held by a plain pointer and has to be released by hand, unlike the members
// that clean up after themselves.
LogBase::~LogBase() {
    releaseJson();
    // m_cngHandles closes its handles and m_uncommonOptions frees its text
    // as members.
}

// ---- Virtual operations: a plain log records nothing and never fails ----

void LogBase::getLogXml(StringBuffer& /*out*/) {}
void LogBase::getLogHtml(StringBuffer& /*out*/) {}
void LogBase::getLogText(StringBuffer& /*out*/) {}
bool LogBase::saveXmlToFile(const char* /*path*/) { return true; }
bool LogBase::logError(const char* /*text*/) { return true; }
bool LogBase::logInfo(const char* /*text*/) { return true; }
bool LogBase::logXml(const char* /*text*/) { return true; }
bool LogBase::clearLog() { return true; }
bool LogBase::enterContext(const char* /*name*/, bool /*timed*/) { return true; }
bool LogBase::leaveContext() { return true; }
// The typed writers below all end here, directly or through one another, so an override sees their
// values as finished text.
bool LogBase::logData(const char* /*name*/, const char* /*value*/) { return true; }
bool LogBase::logToFile(const char* /*text*/) { return true; }
bool LogBase::logDataToFile(const char* /*name*/, const char* /*value*/) { return true; }
bool LogBase::logIntToFile(const char* /*name*/, int32_t /*value*/) { return true; }

// ---- Typed value writers ----

bool LogBase::logDataSb(const char* name, const StringBuffer& sb) {
    // Tested before any work, so a muted log costs no formatting or allocation. Success is
    // reported because muting is not a failure.
    if (m_nullLogging) {
        return true;
    }
    return logData(name, sb.getString());
}

bool LogBase::logDataSbMax(const char* name, const StringBuffer& sb, uint32_t maxLen) {
    if (m_nullLogging) {
        return true;
    }
    // A text shorter than maxLen is passed on without a copy. Otherwise the first maxLen bytes are
    // kept and dots mark the cut: 500 bytes with a limit of 100 are logged as 103.
    if (sb.getSize() < maxLen) {
        return logData(name, sb.getString());
    }
    StringBuffer cut;
    cut.appendN(sb.getString(), maxLen);
    cut.append("...");
    return logData(name, cut.getString());
}

// The brackets make blanks at either end, and an empty value, visible in the log: "ab " appears as
// "[ab ]".
bool LogBase::logDataBracketed(const char* name, const char* text) {
    if (m_nullLogging) {
        return true;
    }
    StringBuffer v;
    v.appendChar('[');
    v.append(text);
    v.appendChar(']');
    return logData(name, v.getString());
}

bool LogBase::logDataBool(const char* name, bool value) {
    if (m_nullLogging) {
        return true;
    }
    return logData(name, value ? "True" : "False");
}

bool LogBase::logDataLong(const char* name, int32_t value) {
    if (m_nullLogging) {
        return true;
    }
    // Enough for the longest case, -2147483648, which takes 11 characters and the terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%" PRId32, value);
    return logData(name, text);
}

bool LogBase::logDataUint32(const char* name, uint32_t value) {
    if (m_nullLogging) {
        return true;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%" PRIu32, value);
    return logData(name, text);
}

bool LogBase::logDataInt64(const char* name, int64_t value) {
    if (m_nullLogging) {
        return true;
    }
    // The longest value, -9223372036854775808, needs 20 characters and the terminator.
    char text[24];
    std::snprintf(text, sizeof text, "%" PRId64, value);
    return logData(name, text);
}

bool LogBase::logDataHex32(const char* name, uint32_t value) {
    if (m_nullLogging) {
        return true;
    }
    char text[16];
    // Lower-case digits without leading zeros: 255 is logged as 0xff. The dump made by logDataHex
    // differs, with upper-case pairs and no prefix.
    std::snprintf(text, sizeof text, "0x%" PRIx32, value);
    return logData(name, text);
}

bool LogBase::logDataHex(const char* name, const void* data, uint32_t n) {
    if (m_nullLogging) {
        return true;
    }
    // An explicit marker tells an empty block apart from a value that was lost.
    if (n == 0 || data == nullptr) {
        return logData(name, "(empty)");
    }
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const auto* p = static_cast<const uint8_t*>(data);
    StringBuffer hex;
    // Hex is built in small pieces so a large dump makes few allocations but
    // needs no size arithmetic of its own.
    char piece[256];
    uint32_t used = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // High half first, so the byte 0x4F becomes "4F". Every byte yields two digits, with no
        // separator between bytes.
        piece[used++] = kDigits[p[i] >> 4];
        piece[used++] = kDigits[p[i] & 0x0F];
        // The equality test relies on the piece having an even size: digits come in pairs, so used
        // lands exactly on 256 after 128 bytes. An odd size would be stepped over and the buffer
        // overrun.
        if (used == sizeof piece) {
            if (!hex.appendN(piece, used)) {
                break;  // out of memory: record what was built
            }
            used = 0;
        }
    }
    // Writes the last, partly filled piece: 300 bytes make two full pieces and a rest of 88
    // digits.
    if (used > 0) {
        hex.appendN(piece, used);
    }
    return logData(name, hex.getString());
}

bool LogBase::logDataHexDb(const char* name, const DataBuffer& db) {
    if (m_nullLogging) {
        return true;
    }
    return logDataHex(name, db.getData(), db.getSize());
}

// startTick must come from os::getTickCount, the clock read here. A start of 1000 and a present
// tick of 3500 give "Elapsed time: 2500 millisec". A figure that can't be relied on is left out,
// still with true.
bool LogBase::logElapsedMs(const char* name, uint32_t startTick) {
    if (m_nullLogging) {
        return true;
    }
    uint32_t now = os::getTickCount();
    if (now < startTick) {
        return true;  // the counter wrapped since the start: no sound figure
    }
    uint32_t elapsed = now - startTick;
    // The limit is a little over ten days, and a span that reaches it is not logged.
    if (elapsed >= kMaxElapsedMs) {
        return true;
    }
    char text[48];
    std::snprintf(text, sizeof text, "Elapsed time: %" PRIu32 " millisec", elapsed);
    logData(name, text);
    return true;
}

// ---- Other operations ----

void LogBase::logLastWindowsError() {
    // Read the code before anything else can change the thread's last error.
    uint32_t code = os::lastWinError();
    // Muting is checked only after the code has been read, and nothing is recorded then.
    if (m_nullLogging) {
        return;
    }
    StringBuffer text;
    text.appendErrorText(code);
    logData("WindowsError", text.getString());
    // The number is kept beside the text, so the error can still be identified if the text is
    // unhelpful or in another language.
    logDataHex32("WindowsErrorCode", code);
}

// For a code the caller already holds; the thread's last error is not read. Zero means no error
// and records nothing.
void LogBase::logWindowsError(uint32_t code) {
    if (code == 0 || m_nullLogging) {
        return;
    }
    StringBuffer text;
    text.appendErrorText(code);
    logData("WindowsError", text.getString());
}

// The message goes to logError whatever the null-logging flag says, while the two figures pass
// through writers that honour it.
void LogBase::logMemoryAllocFailure(int32_t failurePoint, uint32_t numBytes) {
    logError("Memory allocation failed.");
    logDataLong("failurePoint", failurePoint);
    logDataUint32("numBytes", numBytes);
}

// Only a flag of exactly 1 produces the messages; any other value returns silently.
void LogBase::logCleanupMemoryMisuse(int32_t flag) {
    if (flag != 1) {
        return;
    }
    logError(
        "IMPORTANT: An application should only call ZvSettings::cleanupMemory after all Zavora "
        "objects are destructed and just before exiting.");
    logError(
        "The cleanupMemory function is provided to help in diagnosing application memory leaks.  "
        "It is not necessary to call before exiting.");
    logError(
        "The above error is caused by trying to use a Zavora object after calling "
        "cleanupMemory.");
}

// Saves the current setting before replacing it, so sections can nest: from off, push(true) then
// push(false) leaves logging on, one pop mutes it again and a second restores the original state.
// When the stack is full the call changes nothing, which keeps the write inside the array.
void LogBase::pushNullLogging(bool on) {
    if (m_nullStackDepth >= kNullLoggingStackSize) {
        return;
    }
    m_nullStack[m_nullStackDepth++] = m_nullLogging;
    m_nullLogging = on;
}

void LogBase::popNullLogging() {
    // A pop without a saved setting leaves the flag as it is, instead of reading before the start
    // of the array.
    if (m_nullStackDepth <= 0) {
        return;
    }
    m_nullLogging = m_nullStack[--m_nullStackDepth];
}

// ---- JSON record of named facts ----

bool LogBase::ensureJsonRecord() {
    // Created on first use, so a log that records no facts never allocates a record. On failure
    // m_json stays null, the caller drops its fact and the next update tries again.
    if (m_json != nullptr) {
        return true;
    }
    m_json = logjson::createRecord();
    return m_json != nullptr;
}

// The caller's path serves as a reusable prefix: with "a.b" and the name "c" the value is stored
// under "a.b.c", and path is "a.b" again on return.
void LogBase::updateJsonPath(StringBuffer& path, const char* name, const char* value) {
    if (!ensureJsonRecord()) {
        return;
    }
    uint32_t oldLen = path.getSize();
    if (path.appendChar('.') && path.append(name)) {
        // The setter gets a log of its own, so its messages don't end up in the log being written.
        LogNull quiet;
        logjson::setString(m_json, path.getString(), value, quiet);
    }
    // Runs even when an append failed, so a dot added without its name is removed too.
    path.shortenTo(oldLen);
}

// Same borrowing and restoring of path as in updateJsonPath, but the value is stored as a number,
// not as text.
void LogBase::updateJsonInt(StringBuffer& path, const char* name, int32_t value) {
    if (!ensureJsonRecord()) {
        return;
    }
    uint32_t oldLen = path.getSize();
    if (path.appendChar('.') && path.append(name)) {
        LogNull quiet;
        logjson::setInt(m_json, path.getString(), value, quiet);
    }
    path.shortenTo(oldLen);
}

// Takes the complete path as given, so there is no prefix to extend or restore.
void LogBase::updateJsonValue(const char* fullPath, const char* value) {
    if (!ensureJsonRecord()) {
        return;
    }
    LogNull quiet;
    logjson::setString(m_json, fullPath, value, quiet);
}

// Clearing the pointer makes a second call harmless, including the one from the destructor, and
// lets a later update start a fresh record.
void LogBase::releaseJson() {
    if (m_json == nullptr) {
        return;
    }
    logjson::releaseRecord(m_json);
    m_json = nullptr;
}

}  // namespace zavora
