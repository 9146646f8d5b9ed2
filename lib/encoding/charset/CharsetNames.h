#pragma once
// The two directions between character-set names and code pages.

#include <cstdint>

namespace zavora {

class StringBuffer;

// The code page of a charset name or alias (MIME, HTML and XML spellings:
// "utf-8", "latin1", "shift_jis"), 0 when the name is not recognised. The
// names of binary-to-text encodings give their encoding ids below 100 (pseudo
// code pages). The buffer is normalised IN PLACE first (blanks trimmed,
// lower-cased, '_' -> '-', a "no-bom-" or "bom-" marker and every quote
// removed); callers that need their text unchanged pass a copy. A text
// shorter than 3 bytes, or "ansi", gives the process ANSI code page.
uint32_t charsetNameToCodePage(StringBuffer& name);

// True when charsetNameToCodePage gives a page other than 0 (normalising the
// buffer in place in the same way).
bool isKnownCharsetName(StringBuffer& name);

// Empties `out`, then writes the preferred name of the page ("utf-8",
// "iso-8859-1", "shift_jis", "ibm037" for 37, the encoding's name for the
// pseudo pages 1 to 99). False, with `out` empty, for a page without one
// (0 included).
bool codePageToCharsetName(uint32_t codePage, StringBuffer& out);

}  // namespace zavora
