#pragma once
// The optional log file of the thread pool.

#include <cstdint>

#include "core/log/LogBase.h"

namespace zavora {

class XString;

// A LogBase whose error, information, XML and name/value entries become
// pool log lines (index 0) made of a name, ": " and the text: "Error",
// "Info" and "Xml" for the first three, the value's own name for the
// fourth. Every other entry records nothing. Lines are written only while a
// thread-pool log path is set.
class _zvThreadPoolLogFile : public LogBase {
public:
    _zvThreadPoolLogFile() = default;
    ~_zvThreadPoolLogFile() override = default;

    bool logError(const char* text) override;
    bool logInfo(const char* text) override;
    bool logXml(const char* text) override;
    bool logData(const char* name, const char* value) override;
};

// One line of the pool log, appended to the file named by the thread-pool log
// path (opened, written and closed for every line, under the log lock):
//   <local time> ThreadPool: <text>[ (<detail>)]     for index 0
//   <local time> Thread <index>: <text>[ (<detail>)] for a worker's index
// The time reads 2023-04-04T10:15:30.125 (local time, milliseconds, no zone).
// Nothing is written while no path is set; a file that cannot be opened
// loses the line.
void threadPoolLogLine(int32_t index, const char* text, const char* detail = nullptr);
// A line whose text is the name, ": " and the value.
void threadPoolLogNameValue(int32_t index, const char* name, const char* value);
void threadPoolLogNameInt(int32_t index, const char* name, int64_t number);
// True while a log path is set (a cheap test before building a line).
bool threadPoolLogEnabled();

// Sets the file the pool log goes to (a UTF-8 path), creating the log lock
// on first use. Null or empty turns the log off. False when the lock or the
// path cannot be made (the log is then off).
bool setThreadPoolLogPath(const char* utf8Path);
// A copy of the log path; false (output empty) while the log is off.
bool getThreadPoolLogPath(XString& out);
// Turns the log off and frees the path, waiting for a line being written.
// The lock is deleted too unless `keepLock`: a pool thread that is still
// running may yet take it to find that no path is set.
void threadPoolLogRelease(bool keepLock);

}  // namespace zavora
