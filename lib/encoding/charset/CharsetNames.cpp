/*
 * Maps charset names to code page numbers and back, using binary searches over two included
 * tables. A name is first rewritten to a canonical form in the caller's own buffer, then looked up
 * exactly; prefix tests run only after a miss. In the other direction, _clsEncode names 1 to 99
 * except 37, and the second table serves the rest.
 */
#include "encoding/charset/CharsetNames.h"

#include <cstring>

#include "core/os/CodePages.h"
#include "core/text/StringBuffer.h"
#include "encoding/codec/clsEncode.h"

namespace zavora {

namespace {

#include "encoding/charset/CharsetNames.inc"

constexpr size_t kNumNames = sizeof(kCharsetNames) / sizeof(kCharsetNames[0]);
constexpr size_t kNumPreferred = sizeof(kPreferredNames) / sizeof(kPreferredNames[0]);

// The lookup's canonical form: blanks trimmed, lower case, '_' as '-', a BOM
// marker and every quote removed.
void normaliseName(StringBuffer& name) {
    name.trim();
    name.toLowerCase();
    name.replaceChar('_', '-');
    // The longer marker is tried first: taking "bom-" out of "no-bom-utf-8" would leave
    // "no-utf-8".
    if (!name.replaceFirst("no-bom-", "", false)) {
        name.replaceFirst("bom-", "", false);
    }
    name.removeChar('"');
    name.removeChar('\'');
}

// Relies on kCharsetNames being in strcmp order; 0 means not found.
uint32_t lookupName(const char* text) {
    size_t lo = 0;
    size_t hi = kNumNames;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        int c = std::strcmp(kCharsetNames[mid].name, text);
        if (c == 0) {
            return kCharsetNames[mid].codePage;
        }
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return 0;
}

// Relies on kPreferredNames ascending by codePage.
const char* preferredName(uint32_t codePage) {
    size_t lo = 0;
    size_t hi = kNumPreferred;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (kPreferredNames[mid].codePage == codePage) {
            return kPreferredNames[mid].name;
        }
        if (kPreferredNames[mid].codePage < codePage) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return nullptr;
}

}  // namespace

uint32_t charsetNameToCodePage(StringBuffer& name) {
    normaliseName(name);
    // The size is taken after normalising, so an empty or blank name also gets the ANSI page, not
    // 0.
    if (name.getSize() < 3 || name.equals("ansi")) {
        return os::getAnsiCodePage();
    }
    uint32_t page = lookupName(name.getString());
    if (page != 0) {
        return page;
    }
    // Must come before the "hex" test, which matches these names too and would return 3.
    if (name.beginsWith("hexlower") || name.beginsWith("hex-lower")) {
        return 25;
    }
    if (name.beginsWith("hex")) {
        return 3;
    }
    if (name.beginsWith("quoted")) {
        return 2;
    }
    return 0;
}

bool isKnownCharsetName(StringBuffer& name) { return charsetNameToCodePage(name) != 0; }

bool codePageToCharsetName(uint32_t codePage, StringBuffer& out) {
    out.clear();
    if (codePage >= 1 && codePage <= 99 && codePage != 37) {
        return out.append(_clsEncode::encodingName(static_cast<int>(codePage)));
    }
    // A miss returns false with out already cleared.
    const char* name = preferredName(codePage);
    if (name == nullptr) {
        return false;
    }
    return out.append(name);
}

}  // namespace zavora
