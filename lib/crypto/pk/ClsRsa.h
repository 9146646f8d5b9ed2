#pragma once
// An imported RSA private key that signs data: what the HTTP client uses to
// sign service-account tokens.

#include <cstdint>

#include "core/base/ClsBase.h"
#include "crypto/pk/rsa_key.h"
#include "encoding/codec/clsEncode.h"

namespace zavora {

class ClsPrivateKey;
class DataBuffer;
class LogBase;
class XString;

// Holds one RSA key, empty until a key is imported. Signatures are PKCS #1
// v1.5 with the DigestInfo of the hash. The import methods take the object's
// lock; hashAndSign and put_LittleEndian do not (the one caller holds the
// object alone).
class ClsRsa : public _clsEncode, public ClsBase {
public:
    // A new object with the creator's reference; null when memory runs out.
    static ClsRsa* createNewCls();
    ~ClsRsa() override;

    // Public method "ImportPrivateKeyObj": the other object's key, as its
    // private XML, through importPrivateKey.
    bool ImportPrivateKeyObj(ClsPrivateKey& key);
    // Loads the key text (any form loadAnyString reads, the first private
    // key of PEM text); a key of another kind fails with "Was not an RSA
    // key.". Log context "importPrivateKey".
    bool importPrivateKey(XString& keyText, LogBase& log);
    // Hashes the data with the named hash (an unknown name means SHA-1) and
    // signs the digest with the imported key into the output, reversed when
    // the little-endian flag is set. "No signature key." without a key. Log
    // context "hashAndSign".
    bool hashAndSign(const char* hashName, const DataBuffer& data, DataBuffer& sig, LogBase& log);
    void put_LittleEndian(bool littleEndian) { m_littleEndian = littleEndian; }

    rsa_key m_key;
    bool m_littleEndian = false;

private:
    ClsRsa() = default;
};

}  // namespace zavora
