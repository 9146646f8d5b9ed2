#pragma once
// Helpers shared by the date tests: table reading, a zone switch and a log
// that records its messages.

#include <fstream>
#include <string>
#include <vector>

#include "core/log/LogBase.h"
#include "core/os/SysTime.h"
#include "support/TestPaths.h"

namespace zvtest {

// The lines of a table in tests/data/core, without '#' comments.
inline std::vector<std::string> readDateTable(const std::string& name) {
    std::vector<std::string> lines;
    std::ifstream in(zvtest::testDataDir() + "/core/" + name);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != '#') {
            lines.push_back(line);
        }
    }
    return lines;
}

// Runs a scope in another time zone and restores the original one after.
class ZoneScope {
public:
    explicit ZoneScope(const char* tz) { zavora::os::setTimeZoneForTest(tz); }
    ~ZoneScope() { zavora::os::setTimeZoneForTest(nullptr); }
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;
};

// Records error texts and named values, in order, as "E:text" and "D:name=value".
class RecordingDateLog : public zavora::LogBase {
public:
    bool logError(const char* text) override {
        entries.push_back(std::string("E:") + text);
        return true;
    }
    bool logData(const char* name, const char* value) override {
        entries.push_back(std::string("D:") + name + "=" + value);
        return true;
    }
    bool enterContext(const char* name, bool) override {
        entries.push_back(std::string("C:") + name);
        return true;
    }
    bool leaveContext() override {
        entries.push_back("L");
        return true;
    }
    std::vector<std::string> entries;
};

}  // namespace zvtest
