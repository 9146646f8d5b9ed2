#pragma once
// Reading a field or the body of raw header text without parsing it into
// fields.

#include <cstdint>

namespace zavora {

class DataBuffer;
class StringBuffer;

// Used where a header is read without building fields (the answer of an HTTP
// proxy to CONNECT, the headers of a PEM block).

// Appends the bytes after the first CR LF CR LF of the text to out. False for
// a null text, a length below 5, a NUL byte before the separator, or when the
// separator is absent or is not followed by at least one byte.
bool getBodyAfterHeader(const char* text, uint32_t length, DataBuffer& out);

// Appends the raw value of the field `name` (ASCII case ignored) of a header
// text: what follows the colon and one blank, up to and including the line
// end, continuation lines included. The caller trims. False for a null text
// or name, or when the field is absent.
bool getHeaderFieldValue(const char* headerText, const char* name, StringBuffer& out);

// The copying step of getHeaderFieldValue for a text that starts at a field:
// after the first ':' and one blank (a blank only, not a tab), every byte up
// to and including the first LF not followed by a blank or tab, or to the
// end. False when the text has no ':'.
bool copyHeaderFieldValue(const char* text, StringBuffer& out);

}  // namespace zavora
