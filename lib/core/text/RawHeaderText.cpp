// Functions on raw header text that read a field or the body without building
// a MimeHeader.

#include "core/text/RawHeaderText.h"

#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/ZvStr.h"

namespace zavora {

bool getBodyAfterHeader(const char* text, uint32_t length, DataBuffer& out) {
    if (text == nullptr || length < 5) {
        return false;
    }
    // The separator must leave at least one byte after it.
    for (uint32_t i = 0; length - i >= 5; ++i) {
        if (text[i] == 0) {
            return false;
        }
        if (std::memcmp(text + i, "\r\n\r\n", 4) == 0) {
            return out.append(text + i + 4, length - i - 4);
        }
    }
    return false;
}

bool getHeaderFieldValue(const char* headerText, const char* name, StringBuffer& out) {
    if (headerText == nullptr || name == nullptr) {
        return false;
    }
    StringBuffer pattern;
    if (!pattern.appendChar('\n') || !pattern.append(name) || !pattern.appendChar(':')) {
        return false;
    }
    // The field either opens the text or follows a line end.
    const char* at = headerText;
    if (!cstrEqualsNoCaseN(headerText, pattern.getString() + 1, pattern.getSize() - 1)) {
        at = cstrIStr(headerText, pattern.getString());
        if (at == nullptr) {
            return false;
        }
        ++at;
    }
    return copyHeaderFieldValue(at, out);
}

bool copyHeaderFieldValue(const char* text, StringBuffer& out) {
    if (text == nullptr) {
        return false;
    }
    const char* p = std::strchr(text, ':');
    if (p == nullptr) {
        return false;
    }
    ++p;
    if (*p == ' ') {
        ++p;
    }
    const char* start = p;
    // Up to the LF that no blank or tab continues.
    for (;;) {
        const char* lf = std::strchr(p, '\n');
        if (lf == nullptr) {
            p += std::strlen(p);
            break;
        }
        p = lf + 1;
        if (*p != ' ' && *p != '\t') {
            break;
        }
    }
    return p == start || out.appendN(start, static_cast<uint32_t>(p - start));
}

}  // namespace zavora
