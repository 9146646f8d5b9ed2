/*
 * Filters a byte run down to tag characters in place, and compares tags with queries that may
 * leave the prefix open.
 */
#include "doc/xml/XmlChars.h"

#include <cstring>

#include "core/text/ZvStr.h"

namespace zavora {

uint32_t xmlKeepNameChars(char* s, uint32_t n) {
    uint32_t i = 0;
    while (i < n && xmlIsTagChar(static_cast<unsigned char>(s[i]))) {
        ++i;
    }
    // Bytes before the first bad one stay where they are; from here kept trails i, so "a b$c"
    // closes up to "abc".
    uint32_t kept = i;
    for (; i < n; ++i) {
        if (xmlIsTagChar(static_cast<unsigned char>(s[i]))) {
            s[kept++] = s[i];
        }
    }
    // With nothing dropped this writes s[n], so the buffer must hold n + 1 bytes.
    s[kept] = 0;
    return kept;
}

bool xmlTagQueryMatches(const char* tag, const char* query, bool caseInsensitive) {
    if (tag == nullptr || query == nullptr) {
        return false;
    }
    auto same = [caseInsensitive](const char* a, const char* b) {
        return caseInsensitive ? cstrICmp(a, b) == 0 : std::strcmp(a, b) == 0;
    };
    if (query[0] == '*' && query[1] == ':') {
        const char* local = query + 2;
        if (same(tag, local)) {
            return true;
        }
        const char* colon = std::strchr(tag, ':');
        return colon != nullptr && same(colon + 1, local);
    }
    return same(tag, query);
}

}  // namespace zavora
