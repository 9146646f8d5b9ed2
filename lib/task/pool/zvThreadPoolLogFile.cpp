/*
 * Appends timestamped lines to an optional log file whose path can be changed at run time. The
 * helpers for names, numbers and LogBase entries build text that ends in threadPoolLogLine, which
 * adds the time and the source and passes the line to writeLine. The builders first test an atomic
 * flag, so a disabled log costs one load. writeLine then checks the path again under the lock,
 * because the log may have been turned off in between. Setting a path must come first, since that
 * creates the lock.
 */
#include "task/pool/zvThreadPoolLogFile.h"

#include <atomic>
#include <cstdio>
#include <new>

#include "core/base/CritSecExitor.h"
#include "core/fs/FileHelpers.h"
#include "core/text/BufPrintf.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "core/time/ZavoraSysTime.h"

namespace zavora {

namespace {

// The log lock, made by the first setThreadPoolLogPath. The path is read and
// written only under it; g_logOn lets a line be skipped without the lock.
std::atomic<ZavoraCritSec*> g_logLock{nullptr};
XString* g_logPath = nullptr;
std::atomic<bool> g_logOn{false};

// Threads may race here without a lock. Each loser of the exchange deletes its own object and
// returns the winner's, which the failed exchange has stored in the local pointer. Null means that
// creation failed.
ZavoraCritSec* ensureLogLock() {
    ZavoraCritSec* lock = g_logLock.load(std::memory_order_acquire);
    if (lock != nullptr) {
        return lock;
    }
    ZavoraCritSec* made = ZavoraCritSec::createNew();
    if (made == nullptr) {
        return nullptr;
    }
    if (!g_logLock.compare_exchange_strong(lock, made, std::memory_order_acq_rel)) {
        delete made;  // another thread made it first
        return lock;
    }
    return made;
}

// "2023-04-04T10:15:30.125", the current local time.
void appendLocalTimestamp(StringBuffer& out) {
    ZavoraSysTime now;
    now.getCurrentLocal();
    char buf[32];
    const void* args[] = {&now.m_year,   &now.m_month,  &now.m_day,         &now.m_hour,
                          &now.m_minute, &now.m_second, &now.m_milliseconds};
    // The values go in by address, in the order of the format, and the count 7 must match both.
    // The result takes 23 characters and a terminator, so 32 bytes are enough.
    bufPrintfN(buf, sizeof(buf), "%04w-%02w-%02wT%02w:%02w:%02w.%03w", 7, args);
    out.append(buf);
}

void writeLine(const StringBuffer& line) {
    ZavoraCritSec* lock = g_logLock.load(std::memory_order_acquire);
    if (lock == nullptr) {
        return;
    }
    CritSecExitor guard(lock);
    if (g_logPath == nullptr) {
        return;
    }
    FILE* f = fopenUtf8(g_logPath->getUtf8(), "a");
    if (f == nullptr) {
        return;
    }
    std::fwrite(line.getString(), 1, line.getSize(), f);
    std::fclose(f);
}

}  // namespace

// Relaxed order is enough because the flag guards no data: the path is read under the lock, and a
// stale true ends in writeLine without output.
bool threadPoolLogEnabled() { return g_logOn.load(std::memory_order_relaxed); }

void threadPoolLogLine(int32_t index, const char* text, const char* detail) {
    if (!threadPoolLogEnabled()) {
        return;
    }
    StringBuffer line;
    appendLocalTimestamp(line);
    if (index == 0) {
        line.append(" ThreadPool: ");
    } else {
        line.append(" Thread ");
        line.appendInt(index);
        line.append(": ");
    }
    line.append(text != nullptr ? text : "");
    if (detail != nullptr) {
        line.append3(" (", detail, ")");
    }
    line.appendChar('\n');
    writeLine(line);
}

void threadPoolLogNameValue(int32_t index, const char* name, const char* value) {
    if (!threadPoolLogEnabled()) {
        return;
    }
    StringBuffer text;
    text.append3(name != nullptr ? name : "", ": ", value != nullptr ? value : "");
    threadPoolLogLine(index, text.getString());
}

void threadPoolLogNameInt(int32_t index, const char* name, int64_t number) {
    if (!threadPoolLogEnabled()) {
        return;
    }
    StringBuffer value;
    if (number < 0) {
        value.appendChar('-');
        // Negating as unsigned avoids signed overflow. For -5 the subtraction wraps round to 5,
        // and the lowest int64_t gives 9223372036854775808, which has no positive int64_t form.
        value.appendUInt64(0 - static_cast<uint64_t>(number));
    } else {
        value.appendUInt64(static_cast<uint64_t>(number));
    }
    threadPoolLogNameValue(index, name, value.getString());
}

bool setThreadPoolLogPath(const char* utf8Path) {
    ZavoraCritSec* lock = ensureLogLock();
    if (lock == nullptr) {
        return false;
    }
    CritSecExitor guard(lock);
    // The flag goes down before the old path is deleted and comes back up only once the new one is
    // stored, so a failure below leaves the log off.
    g_logOn.store(false, std::memory_order_relaxed);
    delete g_logPath;
    g_logPath = nullptr;
    if (utf8Path == nullptr || utf8Path[0] == '\0') {
        return true;
    }
    g_logPath = new (std::nothrow) XString();
    if (g_logPath == nullptr || !g_logPath->setFromUtf8(utf8Path)) {
        delete g_logPath;
        g_logPath = nullptr;
        return false;
    }
    g_logOn.store(true, std::memory_order_relaxed);
    return true;
}

bool getThreadPoolLogPath(XString& out) {
    out.clear();
    ZavoraCritSec* lock = g_logLock.load(std::memory_order_acquire);
    if (lock == nullptr) {
        return false;
    }
    CritSecExitor guard(lock);
    // The copy is made while the lock is held, so the path cannot be replaced or freed halfway
    // through it.
    return g_logPath != nullptr && out.copyFromX(*g_logPath);
}

void threadPoolLogRelease(bool keepLock) {
    ZavoraCritSec* lock = g_logLock.load(std::memory_order_acquire);
    if (lock == nullptr) {
        return;
    }
    {
        // Entering the lock waits for a line being written.
        CritSecExitor guard(lock);
        g_logOn.store(false, std::memory_order_relaxed);
        delete g_logPath;
        g_logPath = nullptr;
    }
    // The guard's block has to end first, as the guard still uses the lock. Once the pointer is
    // null, later calls return early and a later setThreadPoolLogPath makes a new lock.
    if (!keepLock) {
        g_logLock.store(nullptr, std::memory_order_release);
        delete lock;
    }
}

bool _zvThreadPoolLogFile::logError(const char* text) {
    threadPoolLogNameValue(0, "Error", text);
    return true;
}

bool _zvThreadPoolLogFile::logInfo(const char* text) {
    threadPoolLogNameValue(0, "Info", text);
    return true;
}

bool _zvThreadPoolLogFile::logXml(const char* text) {
    threadPoolLogNameValue(0, "Xml", text);
    return true;
}

bool _zvThreadPoolLogFile::logData(const char* name, const char* value) {
    threadPoolLogNameValue(0, name, value);
    return true;
}

}  // namespace zavora
