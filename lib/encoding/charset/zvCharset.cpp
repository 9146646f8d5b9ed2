/*
 * Turns a charset name or a code page number into the stored pair of page and preferred name.
 * setByName first splits off a byte-order-mark prefix, then settles the special names and leaves
 * the rest to the charset name table. A failed lookup leaves page 0 with an empty name.
 */
#include "encoding/charset/zvCharset.h"

#include <cstring>

#include "core/os/CodePages.h"

namespace zavora {

void _zvCharset::clear() {
    m_codePage = 0;
    m_name.clear();
}

void _zvCharset::setByCodePage(uint32_t codePage) {
    if (codePageToCharsetName(codePage, m_name)) {
        m_codePage = codePage;
    } else {
        m_codePage = 0;
        m_name.clear();
    }
    m_name.minimizeMemory();
}

bool _zvCharset::setByName(const char* name) {
    if (name == nullptr || *name == 0) {
        name = "ansi";
    }
    // A name without a prefix keeps the mode of an earlier call. "bom-utf-8" gives mode 1 and goes
    // on as "utf-8".
    if (std::strncmp(name, "bom-", 4) == 0 || std::strncmp(name, "bom:", 4) == 0) {
        m_bomMode = kBomAlways;
        name += 4;
    } else if (std::strncmp(name, "no-bom-", 7) == 0 || std::strncmp(name, "no-bom:", 7) == 0) {
        m_bomMode = kBomNever;
        name += 7;
    }
    // A prefix read above stays in force, so "bom-default" ends with page 0 and mode 1.
    if (std::strcmp(name, "default") == 0 || std::strcmp(name, "x-user-defined") == 0) {
        clear();
        return true;
    }
    StringBuffer rest(name);
    if (rest.equalsIgnoreCase("ansi")) {
        setByCodePage(os::getAnsiCodePage());
        return true;
    }
    if (rest.equalsIgnoreCase("oem")) {
        setByCodePage(os::getOemCodePage());
        return true;
    }
    if (!isKnownCharsetName(rest)) {
        clear();
        return false;
    }
    // The lookup normalised `rest` in place; looking it up again gives the
    // same page.
    m_codePage = charsetNameToCodePage(rest);
    codePageToCharsetName(m_codePage, m_name);
    m_name.minimizeMemory();
    return true;
}

}  // namespace zavora
