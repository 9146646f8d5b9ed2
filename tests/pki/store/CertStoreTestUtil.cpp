/*
 * Reads certificate fixtures from the test data folder and wraps them for the tests. A name
 * becomes a path, then bytes, then either a DataBuffer or a counted Certificate. Both CertObj
 * constructors take one reference and the destructor drops it, so the raw pointer from get() is
 * only sure to last as long as its CertObj.
 */
#include "pki/store/CertStoreTestUtil.h"

#include "core/log/LogNull.h"
#include "pki/x509/Certificate.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace zvtest {

std::string certstoreFile(const std::string& name) {
    return zvtest::testDataDir() + "/pki/certstore/" + name;
}

std::string certstoreBytes(const std::string& name) { return TempDir::read(certstoreFile(name)); }

void loadFixture(const std::string& name, zavora::DataBuffer& out) {
    const std::string b = certstoreBytes(name);
    // append adds to what is there, so a reused buffer has to be emptied first.
    out.clear();
    (void)out.append(b.data(), static_cast<uint32_t>(b.size()));
}

CertObj::CertObj(const std::string& derFile) {
    const std::string der = certstoreBytes(derFile);
    zavora::LogNull log;
    m_cert = zavora::Certificate::certCreateFromDer(reinterpret_cast<const uint8_t*>(der.data()),
                                                    static_cast<uint32_t>(der.size()), nullptr,
                                                    nullptr, log);
    if (m_cert != nullptr) {
        m_cert->incRefCount();
    }
}

CertObj::CertObj(zavora::Certificate* cert) : m_cert(cert) {
    if (m_cert != nullptr) {
        m_cert->incRefCount();
    }
}

CertObj::~CertObj() {
    if (m_cert != nullptr) {
        m_cert->decRefCount();
    }
}

std::string derOf(zavora::Certificate* cert) {
    zavora::DataBuffer der;
    // Null and failure both give "", so two failed certificates would compare equal.
    if (cert == nullptr || !cert->getDer(der)) {
        return "";
    }
    return std::string(reinterpret_cast<const char*>(der.getData()), der.getSize());
}

std::string subjectValues(zavora::Certificate* cert) {
    zavora::XString dn;
    zavora::LogNull log;
    if (cert == nullptr || !cert->getSubjectDNValues(dn, log)) {
        return "";
    }
    return dn.getUtf8();
}

}  // namespace zvtest
