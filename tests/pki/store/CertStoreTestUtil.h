#pragma once
// Helpers of the certificate object and repository tests: the fixture files
// made by tests/data/pki/certstore/make_fixtures.sh, and certificates made
// from them.

#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/text/XString.h"

namespace zavora {
class Certificate;
class SystemCerts;
}  // namespace zavora

namespace zvtest {

// Path and bytes of a fixture file.
std::string certstoreFile(const std::string& name);
std::string certstoreBytes(const std::string& name);
// A DataBuffer holding the fixture's bytes.
void loadFixture(const std::string& name, zavora::DataBuffer& out);

// One reference on a Certificate made from a fixture's DER (null when it
// does not load), released at scope end.
class CertObj {
public:
    explicit CertObj(const std::string& derFile);
    explicit CertObj(zavora::Certificate* cert);  // takes over a count-0 object
    ~CertObj();
    CertObj(const CertObj&) = delete;
    CertObj& operator=(const CertObj&) = delete;
    zavora::Certificate* get() const { return m_cert; }
    zavora::Certificate* operator->() const { return m_cert; }

private:
    zavora::Certificate* m_cert = nullptr;
};

// The DER of a certificate as a std::string ("" for null).
std::string derOf(zavora::Certificate* cert);
// The subject DN (values or names form) of a certificate.
std::string subjectValues(zavora::Certificate* cert);

}  // namespace zvtest
