#pragma once
// The key container's calls into the PKCS #8 protection and the PEM container
// of the certificate layer (lib/pki). Each hook is one narrow call so that the
// key loaders and writers stay independent of how those are built; until the
// certificate layer provides them, the hooks fail with their own message.

#include <cstdint>

namespace zavora {

class Asn1;
class DataBuffer;
class LogBase;
class XString;
class _zvPublicKey;

// True when the decoded tree has the shape of an EncryptedPrivateKeyInfo.
bool keyHookIsPkcs8Encrypted(Asn1& root, LogBase& log);
// Decrypts an EncryptedPrivateKeyInfo with the password and loads the key it
// holds into the container; failPoint tells where a failure happened.
bool keyHookPkcs8Decrypt(Asn1& root, XString& password, _zvPublicKey& key, int32_t& failPoint,
                         LogBase& log);
// Wraps a PrivateKeyInfo's DER in a PBES2 EncryptedPrivateKeyInfo (DER into
// out) with the cipher, key bits and IV length given.
bool keyHookPkcs8Encrypt(DataBuffer& keyDer, XString& password, int32_t cipherAlg, int32_t keyBits,
                         int32_t ivLen, DataBuffer& out, LogBase& log);
// Loads PEM text (with the password for encrypted blocks) through the PEM
// container and copies its first usable private key (wantPrivate) or public
// key into the container.
bool keyHookLoadPem(bool wantPrivate, XString& password, XString& text, _zvPublicKey& key,
                    LogBase& log);

}  // namespace zavora
