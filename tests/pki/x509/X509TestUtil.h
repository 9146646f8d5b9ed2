#pragma once
// Helpers shared by the certificate tests: certificates in and out of files,
// openssl runs in a temporary folder, a scoped certificate reference.

#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/text/XString.h"
#include "pki/x509/ZavoraX509.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"

namespace zvtest {

// The DER of every certificate block of a PEM text, in order.
std::vector<Bytes> pemCertificates(const std::string& pem);
// The DER of the first block of a PEM file ("" when there is none).
Bytes firstPemDer(const std::string& path);

// Holds one reference to a certificate object for the scope.
class CertRef {
public:
    CertRef();
    ~CertRef();
    CertRef(const CertRef&) = delete;
    CertRef& operator=(const CertRef&) = delete;
    zavora::ZavoraX509* operator->() const { return m_cert; }
    zavora::ZavoraX509& operator*() const { return *m_cert; }
    zavora::ZavoraX509* get() const { return m_cert; }
    // loadX509Der of the bytes.
    bool load(const Bytes& der, zavora::LogBase& log);
    bool load(const Bytes& der);

private:
    zavora::ZavoraX509* m_cert;
};

// Runs the shell command in the folder; fails the test (and returns "") when
// it does not exit 0.
std::string runIn(const std::string& dir, const std::string& cmd);
// The UTF-8 text of an XString as a std::string.
std::string utf8(zavora::XString& x);

}  // namespace zvtest
