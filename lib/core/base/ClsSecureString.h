#pragma once
// The public secure-string object: a secret text held enciphered in memory.

#include "core/base/ClsBase.h"
#include "core/buffer/DataBuffer.h"
#include "core/buffer/zvSecureString.h"

namespace zavora {

class LogBase;
class XString;

// A text kept enciphered under a key of its own (both wiped with the object).
// Methods that take a password as such an object read it through
// getSecureStringText. Every access takes the object's lock.
class ClsSecureString : public ClsBase {
public:
    // A new empty object with one reference; null when memory runs out.
    static ClsSecureString* createNew();
    ~ClsSecureString() override;

    // Replaces the held text by the UTF-8 form of `text`.
    bool setSecureText(XString& text, LogBase& log);

private:
    friend bool getSecureStringText(ClsSecureString& obj, XString& out, LogBase& log);
    ClsSecureString() = default;
    DataBuffer m_key;
    zvSecureString m_text;
};

// Under the object's lock, the deciphered text into out (marked secure);
// getString's result.
bool getSecureStringText(ClsSecureString& obj, XString& out, LogBase& log);

}  // namespace zavora
