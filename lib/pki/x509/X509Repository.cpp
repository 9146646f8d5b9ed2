#include "pki/x509/X509Repository.h"

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "pki/store/CertCaches.h"
#include "pki/store/SystemCerts.h"

namespace zavora {

bool addCertDerToRepository(SystemCerts& repository, const DataBuffer& der, LogBase& log) {
    return repository.addCertDer(der, log);
}

// Only an entry of the cache counts: an empty cache (or no entry for the
// subject) trusts nothing explicitly.
bool findTrustedRootBySubject(XString& subjectDn, DataBuffer& rootDer, LogBase& /*log*/) {
    bool notFound = true;
    if (!trustedRootCacheFindBySubjectDN(&subjectDn, rootDer, notFound) || notFound) {
        rootDer.clear();
        return false;
    }
    return rootDer.getSize() > 0;
}

}  // namespace zavora
