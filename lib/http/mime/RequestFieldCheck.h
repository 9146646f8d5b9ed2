#pragma once
// The one check that caller text passes before it becomes part of a request
// head: field names and methods are tokens, values hold no line break.

#include <cstdint>

namespace zavora {

class LogBase;
class StringBuffer;

// True when the n bytes are a non-empty token (RFC 9110 5.6.2): a method or
// a field name.
bool isHttpToken(const char* text, uint32_t n);

// Checks one field before it is written into a request head: the name must
// be a token and the value must hold no CR, LF or NUL, any of which would end
// the line early and let the rest start a field (or a request) of its own.
// On failure logs an error naming the field and returns false; the caller
// then sends nothing.
[[nodiscard]] bool checkRequestField(const StringBuffer& name, const StringBuffer& value,
                                     LogBase& log);
[[nodiscard]] bool checkRequestField(const char* name, const StringBuffer& value, LogBase& log);
[[nodiscard]] bool checkRequestField(const char* name, const char* value, LogBase& log);

// Checks the method of a request line: a token. Logs an error and returns
// false otherwise.
[[nodiscard]] bool checkRequestMethod(const char* verb, LogBase& log);

// Checks the text a request target is made of before it goes on the request
// line: `path` (the part after its first '?' is its query) and `query`, text
// appended after it as it stands (either may be null). A control character
// (below 0x20, or 0x7F) in either part would end or split the request line
// (RFC 9112 section 3.2), as would a blank in `query`, which nothing encodes;
// a blank in `path` is percent-encoded with the rest of it. On failure logs
// "Refused the request target: its path (or query) holds a control
// character." (or "a blank"), naming the part and never the text, which may
// come from a URL that holds a password, and returns false; the caller then
// sends nothing.
[[nodiscard]] bool checkRequestTarget(const char* path, const char* query, LogBase& log);

}  // namespace zavora
