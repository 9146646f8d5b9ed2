#pragma once
// The charset setting that text operations carry: a name, its code page and a
// byte-order-mark mode.

#include <cstdint>

#include "core/base/ZavoraObject.h"
#include "core/text/StringBuffer.h"
#include "encoding/charset/CharsetNames.h"

namespace zavora {

class DataBuffer;
class LogBase;
class XString;

// A charset setting. Code page 0 means none is set; 1 to 99 are the encoding
// ids of the binary-to-text coder used as pseudo code pages (37, EBCDIC
// "ibm037", lies in that range too). The name is the page's preferred name
// (codePageToCharsetName), or empty.
//
// The BOM mode says whether the conversion of text into this charset's bytes
// writes a byte-order mark: 0 when its caller asks for one, 1 always (name
// given with the prefix "bom-" or "bom:"), 2 never ("no-bom-" or "no-bom:").
// It changes only through setByName.
//
// One owner, used under the owner's lock; no lock of its own.
class _zvCharset : public ZavoraObject {
public:
    static constexpr int32_t kBomAsAsked = 0;
    static constexpr int32_t kBomAlways = 1;
    static constexpr int32_t kBomNever = 2;

    _zvCharset() = default;
    ~_zvCharset() override = default;

    // Code page 0 and an empty name (the BOM mode stays).
    void clear();
    uint32_t getCodePage() const { return m_codePage; }
    // The preferred name, never null (empty when none is set).
    const char* getName() const { return m_name.getString(); }
    int32_t getBomMode() const { return m_bomMode; }

    // Stores the page with its preferred name; a page without a preferred
    // name stores page 0 and an empty name. The BOM mode stays.
    void setByCodePage(uint32_t codePage);

    // Sets the charset from a name. Null or empty means "ansi" (the process
    // ANSI page). A leading "bom-"/"bom:" sets BOM mode 1, "no-bom-"/"no-bom:"
    // mode 2 (case-sensitive). "default" and "x-user-defined" clear the
    // setting and return true; "ansi" and "oem" (any case) select the process
    // ANSI and OEM pages. Any other name is looked up: when known, the page
    // and its preferred name are stored (a page without a preferred name
    // stores an empty name) and the result is true; otherwise the setting is
    // cleared and the result is false.
    bool setByName(const char* name);

    // ---- Text argument to bytes (zvCharset_XString.cpp) ----

    // Marks out and text secure, then appends the text's bytes in the
    // charset: with a byte-order mark when the BOM mode is not "never" and
    // either the caller wants one or the mode is "always"; otherwise without,
    // ISO-8859-1 (28591) being produced as Windows-1252. On failure logs
    // "Character encoding conversion failed." with "Charset" and
    // "ConvertedToNumBytes", the charset advice when `advise`, and, when
    // `endFrame`, "Failed." and a leaveContext that ends the caller's public
    // method frame. True on success.
    static bool convertXStringToBytes(const _zvCharset& charset, XString& text, DataBuffer& out,
                                      bool preambleWanted, bool advise, bool endFrame,
                                      LogBase& log);

private:
    StringBuffer m_name;
    uint32_t m_codePage = 0;
    int32_t m_bomMode = kBomAsAsked;
};

}  // namespace zavora
