#pragma once
// Secret text kept enciphered in memory.

#include "core/base/ZavoraObject.h"
#include "core/buffer/zvSecureData.h"

namespace zavora {

class LogBase;
class XString;

// A zvSecureData holding UTF-8 text. The key is the owner's, as for
// zvSecureData. No lock: the owner serialises access.
class zvSecureString : public ZavoraObject {
public:
    zvSecureString() = default;
    ~zvSecureString() override = default;
    zvSecureString(const zvSecureString&) = delete;
    zvSecureString& operator=(const zvSecureString&) = delete;

    // Marks key secure and stores the NUL-terminated text (without the NUL).
    // A text of 4 GiB or more is refused ("Text too long for a secure
    // string.").
    bool setString(DataBuffer& key, const char* textUtf8, LogBase& log);
    // Marks out secure and wipes it, then appends the deciphered text to its
    // UTF-8 form (taken for modification, so the other forms are dropped)
    // through a scratch buffer that wipes itself. Nothing stored: true with
    // out empty; an empty key: false.
    bool getString(DataBuffer& key, XString& out, LogBase& log);
    void secureClear() { m_data.secureClear(); }
    bool isEmpty() const { return m_data.isEmpty(); }

private:
    zvSecureData m_data;
};

}  // namespace zavora
