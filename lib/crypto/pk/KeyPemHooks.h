#pragma once
// What the key container needs of the certificate layer (lib/pki): the PEM
// container, which may hold certificates as well as keys, and the PVK import
// of the software key provider. The certificate layer defines these functions
// (pki/pkcs/KeyPemHooks.cpp); the key code calls them directly, so the key
// loaders work in every program that links the library, whatever its link or
// start-up order, and include nothing from the layer above.

#include <cstdint>

namespace zavora {

class DataBuffer;
class LogBase;
class XString;
class _zvPublicKey;

// Loads PEM text (with the password for encrypted blocks) through the PEM
// container and copies its first usable private key (wantPrivate) or public
// key into the container.
bool keyHookLoadPem(bool wantPrivate, XString& password, XString& text, _zvPublicKey& key,
                    LogBase& log);
// A PVK file (optionally RC4-encrypted under the SHA-1 of salt and password)
// to PKCS #1 RSAPrivateKey DER, through the software key provider. A key that
// may not leave its provider sets notExportable.
bool keyHookImportPvk(const DataBuffer& pvk, XString& password, DataBuffer& der,
                      bool& notExportable, LogBase& log);

}  // namespace zavora
