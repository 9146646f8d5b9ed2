/*
 * Turns each log call into one tagged string appended to `lines`, in call order, so that a test
 * can compare the whole trace through text(). The save and file operations touch no file; they add
 * a line like the others and report success. clearLog adds its own line too and keeps what was
 * recorded before it; reset() is what empties the record.
 */
#include "support/RecordingLog.h"

namespace zvtest {

namespace {

// Building a std::string from a null pointer is undefined, so null is given a visible marker
// first.
std::string str(const char* s) { return s != nullptr ? std::string(s) : std::string("(NULL)"); }

}  // namespace

bool RecordingLog::saveXmlToFile(const char* path) {
    lines.push_back("save: " + str(path));
    return true;
}

bool RecordingLog::logError(const char* text) {
    lines.push_back("error: " + str(text));
    return true;
}

bool RecordingLog::logInfo(const char* text) {
    lines.push_back("info: " + str(text));
    return true;
}

bool RecordingLog::logXml(const char* text) {
    lines.push_back("xml: " + str(text));
    return true;
}

bool RecordingLog::clearLog() {
    lines.push_back("clear");
    return true;
}

bool RecordingLog::enterContext(const char* name, bool /*timed*/) {
    lines.push_back("enter: " + str(name));
    return true;
}

bool RecordingLog::leaveContext() {
    lines.push_back("leave");
    return true;
}

bool RecordingLog::logData(const char* name, const char* value) {
    lines.push_back("data: " + str(name) + " = " + str(value));
    return true;
}

bool RecordingLog::logToFile(const char* text) {
    lines.push_back("file: " + str(text));
    return true;
}

bool RecordingLog::logDataToFile(const char* name, const char* value) {
    lines.push_back("filedata: " + str(name) + " = " + str(value));
    return true;
}

bool RecordingLog::logIntToFile(const char* name, int32_t value) {
    lines.push_back("fileint: " + str(name) + " = " + std::to_string(value));
    return true;
}

std::string RecordingLog::text() const {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        // The separator goes before every line but the first: "clear" and "leave" give
        // "clear\nleave", and an empty record gives "".
        if (i > 0) {
            out += '\n';
        }
        out += lines[i];
    }
    return out;
}

}  // namespace zvtest
