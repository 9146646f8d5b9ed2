#pragma once
// A log for tests: records every call that reaches it as one line of text.

#include <string>
#include <vector>

#include "core/log/LogBase.h"

namespace zvtest {

// Each virtual operation of LogBase appends one line, whatever the
// null-logging flag says (so a test sees exactly what reached the log):
//   error: <text>        info: <text>         xml: <text>
//   enter: <name>        leave                clear
//   data: <name> = <value>                    (a null value as "(NULL)")
//   file: <text>         filedata: <name> = <value>   fileint: <name> = <n>
//   save: <path>
// Renderings append nothing, as with a plain log.
class RecordingLog : public zavora::LogBase {
public:
    bool saveXmlToFile(const char* path) override;
    bool logError(const char* text) override;
    bool logInfo(const char* text) override;
    bool logXml(const char* text) override;
    bool clearLog() override;
    bool enterContext(const char* name, bool timed) override;
    bool leaveContext() override;
    bool logData(const char* name, const char* value) override;
    bool logToFile(const char* text) override;
    bool logDataToFile(const char* name, const char* value) override;
    bool logIntToFile(const char* name, int32_t value) override;

    // The lines joined with '\n' (no final newline).
    std::string text() const;
    void reset() { lines.clear(); }

    std::vector<std::string> lines;
};

}  // namespace zvtest
