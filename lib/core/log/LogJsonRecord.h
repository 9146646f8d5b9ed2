#pragma once
// What the log needs of the JSON object in which it keeps named facts about
// the current public call. The JSON subsystem (doc/json) defines these
// functions; the log calls them directly, so the record works in every
// program that links the library, whatever its link or start-up order.

#include <cstdint>

namespace zavora {

class ClsJsonObject;
class LogBase;

namespace logjson {

// A new object with reference count 1 and no document yet, or null.
ClsJsonObject* createRecord();
// Sets the member at the dotted path to a quoted string; false on failure.
bool setString(ClsJsonObject* rec, const char* path, const char* value, LogBase& log);
// Sets the member at the dotted path to a decimal integer; false on failure.
bool setInt(ClsJsonObject* rec, const char* path, int32_t value, LogBase& log);
// Gives up one reference (the object deletes itself at zero); null is ignored.
void releaseRecord(ClsJsonObject* rec);

}  // namespace logjson
}  // namespace zavora
