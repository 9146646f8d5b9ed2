#pragma once
// File-extension content types, the text-type test and the multipart boundary
// of request bodies.

namespace zavora {

class StringBuffer;

// The content type of a file extension (without its '.'), looked up with
// ASCII case ignored in a fixed table of common types; an unknown or null
// extension gives "application/octet-stream".
const char* lookupContentType(const char* extension);

// True when the type begins with "text/" (ASCII case ignored), or is one of
// "application/xml", "application/json" and "application/x-javascript".
bool isTextContentType(const StringBuffer& contentType);

// Replaces out with a new multipart boundary: twelve '-', then twelve pairs of
// '0' and a random decimal digit (36 characters).
void generateMimeBoundary(StringBuffer& out);

}  // namespace zavora
