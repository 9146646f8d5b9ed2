// The key container's calls into the certificate layer: the PEM container of
// lib/pki/pkcs and the PVK import of the software key provider.

#include "crypto/pk/KeyPemHooks.h"

#include "core/log/LogBase.h"
#include "pki/pkcs/ClsPem.h"
#include "pki/winsys/KeyBlobs.h"

namespace zavora {

bool keyHookLoadPem(bool wantPrivate, XString& password, XString& text, _zvPublicKey& key,
                    LogBase& log) {
    ClsPem* pem = ClsPem::createNew();
    if (pem == nullptr) {
        return false;
    }
    (void)pem->loadPem(text, password, log);
    const bool ok = wantPrivate ? pem->getFirstValidPrivateKey(key, log)
                                : pem->getFirstValidPublicKey(key, log);
    pem->decRefCountChecked();
    return ok;
}

bool keyHookImportPvk(const DataBuffer& pvk, XString& password, DataBuffer& der,
                      bool& notExportable, LogBase& log) {
    return importPvk(pvk, password, der, notExportable, log);
}

}  // namespace zavora
