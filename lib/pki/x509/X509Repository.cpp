#include "pki/x509/X509Repository.h"

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"

namespace zavora {

// The certificate repository is not built yet: nothing can be added.
bool addCertDerToRepository(SystemCerts& /*repository*/, const DataBuffer& /*der*/,
                            LogBase& log) {
    log.logError("Certificate repository is not available.");
    return false;
}

// The trusted-root cache is not built yet, so it is empty.
bool findTrustedRootBySubject(XString& /*subjectDn*/, DataBuffer& rootDer, LogBase& /*log*/) {
    rootDer.clear();
    return false;
}

}  // namespace zavora
