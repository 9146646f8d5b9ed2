#pragma once
// A private key of any kind, loaded from bytes in any supported form.

#include <cstdint>

#include "core/base/ClsBase.h"
#include "crypto/pk/zvPublicKey.h"

namespace zavora {

class DataBuffer;
class LogBase;
class XString;

// Holds one private key in a key container. Loads replace the held key (the
// container is cleared first, so a failed load leaves none). Public methods
// take the object's lock for their whole run.
class ClsPrivateKey : public ClsBase {
public:
    // A new object with the creator's reference; null when memory runs out.
    static ClsPrivateKey* createNewCls();
    // Takes and releases the lock once (a method still running on another
    // thread ends first), then destroys the key.
    ~ClsPrivateKey() override;

    // Public method "LoadRsaDer": loadPrivateKey of the bytes (any form, not
    // only RSA DER: the form is detected from the content) with an empty
    // password. The input is marked secure.
    bool LoadRsaDer(DataBuffer& keyBytes);
    // Loads the key from bytes: a PuTTY file, PEM text, an XML key value, a
    // JWK, base64 of DER, DER (encrypted PKCS #8 with the password), or a
    // PVK file. Log context "loadPrivateKey".
    bool loadPrivateKey(const DataBuffer& keyBytes, XString& password, LogBase& log);
    // The held key's private XML ("RSAKeyValue", "DSAKeyValue" or
    // "ECCKeyValue") into the wiped, secure output.
    bool getXml(XString& out, LogBase& log);

    // The cipher of encrypted PEM output by name: trimmed and lower-cased,
    // "aes128", "aes192" and "aes256" give AES (2) with that many bits and a
    // 16-byte IV; any other name gives 3DES (7), 192 bits and an 8-byte IV.
    static void parseCipherName(XString& name, CipherAlgorithmId& alg, int32_t& keyBits,
                                int32_t& ivLen);

    _zvPublicKey m_key;

private:
    ClsPrivateKey() = default;
};

}  // namespace zavora
