#pragma once
// E-mail addresses in header values: the address record, the list parser and
// the list writer.

#include <cstdint>

#include "core/base/ZavoraObject.h"
#include "core/text/XString.h"

namespace zavora {

class ExtPtrArray;
class LogBase;
class StringBuffer;

// One address of a list: a display name (may be empty) and the address.
class _zvEmailAddress : public ZavoraObject {
public:
    _zvEmailAddress() = default;
    ~_zvEmailAddress() override = default;
    _zvEmailAddress(const _zvEmailAddress&) = delete;
    _zvEmailAddress& operator=(const _zvEmailAddress&) = delete;

    // A new empty address, or null when memory runs out.
    static _zvEmailAddress* createNew();

    // Fills this address (name and address cleared first) from a text that
    // holds one address, such as `"Smith, John" <j@example.com>`. Display
    // names holding ',' or '@' and quoted local parts ("j s"@example.com)
    // are protected before the text is parsed as a list. False when nothing
    // was parsed.
    bool loadSingleEmailAddr(const char* text, LogBase& log);

    XString m_friendlyName;
    XString m_address;
};

// Address-list tokens.
enum class AddrToken : uint8_t {
    End,
    Comma,
    LeftAngle,
    RightAngle,
    EncodedWord,  // =?charset?B|Q?text?= as it stands
    BrokenWord,   // a "=?" that does not make a whole encoded word
    Quoted,       // the text between double quotes, backslash escapes removed
    Atom,
};

// Skips blanks, tabs, CR and LF at the cursor and reads one token; `out` is
// cleared first and receives the token's text. The cursor moves past the
// token (it stays on the NUL at the end).
AddrToken getNextAddrToken(const char*& cursor, StringBuffer& out);

// Appends the addresses of a UTF-8 list such as
// `John <j@example.com>, "Doe, Jane" <jd@example.com>, x@example.com` to
// `out` (which owns them). A display name without any address becomes the
// address of its entry; display names holding encoded words are decoded.
// True when the end of the text was reached; false for a null text or when a
// new entry cannot be created (the entries parsed so far stay).
bool parseEmailAddressList(const char* text, ExtPtrArray& out, LogBase& log);

// Appends the list as a header value: entries joined by ", ", folded with
// CR LF and a blank before an entry that would pass column 69. Display names
// that are 8-bit or hold line breaks become one encoded word in the code page
// (0 means 65001) when `encode` is set: a Q word when `useQ`, else a B word;
// others are double-quoted when `quote` is set and they hold a character
// special in addresses.
bool emitAsMimeField(ExtPtrArray& list, uint32_t codePage, bool quote, bool encode, bool useQ,
                     StringBuffer& out, LogBase& log);

}  // namespace zavora
