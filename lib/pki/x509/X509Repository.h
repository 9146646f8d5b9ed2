#pragma once
// What a certificate asks of the certificate repository and of the
// process-wide trusted-root cache.

namespace zavora {

class DataBuffer;
class LogBase;
class SystemCerts;
class XString;

// Offers one certificate DER (from a PKCS #7 bundle) to the repository.
bool addCertDerToRepository(SystemCerts& repository, const DataBuffer& der, LogBase& log);
// The DER of the explicitly trusted root whose values-only subject DN text is
// the given one, into the cleared output; false when the cache holds none.
bool findTrustedRootBySubject(XString& subjectDn, DataBuffer& rootDer, LogBase& log);

}  // namespace zavora
