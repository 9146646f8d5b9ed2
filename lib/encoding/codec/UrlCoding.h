#pragma once
// URL percent-encoding and decoding. Each encoder passes ASCII letters, digits
// and its own set of marks unchanged and writes every other byte as '%' and
// two upper-case hexadecimal digits.

#include <cstdint>

namespace zavora {

class DataBuffer;
class StringBuffer;

// Marks kept: , - . _ ~
bool urlEncodeBytes(const DataBuffer& bytes, StringBuffer& out);
// Marks kept: , - . _ ~
bool urlEncodeRfc3986(const void* data, uint32_t length, StringBuffer& out);
// Marks kept: ! $ ' ( ) * + , - . _
bool urlEncodeRfc1738(const void* data, uint32_t length, StringBuffer& out);
// Marks kept: ! ' ( ) * - . _ ~
bool urlEncodeRfc2396(const void* data, uint32_t length, StringBuffer& out);
// Marks kept: - . _ ~ (the unreserved characters, for OAuth 1.0 signatures)
bool urlEncodeUnreserved(const void* data, uint32_t length, StringBuffer& out);
// Replaces the buffer's text by its encoding; marks kept: , - . _ ~
bool urlEncodeInPlace(StringBuffer& sb);

// Appends the decoded bytes of a NUL-terminated text: '+' gives a space and
// "%ab" the byte of the two hexadecimal digits (not validated). A '%' with
// fewer than two characters after it ends the decoding.
bool urlDecodeToBytes(const char* text, DataBuffer& out);
// Replaces the text by its decoded form, which ends at a decoded NUL byte.
bool urlDecodeInPlace(StringBuffer& sb);

}  // namespace zavora
