/*
 * Turns PEM text into DER byte vectors, loads them into a reference-counted certificate object and
 * runs shell commands for the tests. pemCertificates does the scan that firstPemDer builds on, and
 * one element of its result is what CertRef::load takes. CertRef takes its reference in the
 * constructor and gives it up in the destructor, so a pointer from get() must not be used after
 * that without a reference of its own.
 */
#include "pki/x509/X509TestUtil.h"

#include <gtest/gtest.h>

#include "core/log/LogNull.h"
#include "encoding/codec/ContentCoding.h"
#include "support/TempDir.h"

namespace zvtest {

std::vector<Bytes> pemCertificates(const std::string& pem) {
    std::vector<Bytes> out;
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    const std::string end = "-----END CERTIFICATE-----";
    size_t at = 0;
    while ((at = pem.find(begin, at)) != std::string::npos) {
        const size_t body = at + begin.size();
        const size_t stop = pem.find(end, body);
        // A begin marker without an end marker stops the scan; blocks found before it are still
        // returned.
        if (stop == std::string::npos) {
            break;
        }
        zavora::DataBuffer der;
        (void)zavora::ContentCoding::decodeBase64(pem.data() + body,
                                                  static_cast<uint32_t>(stop - body), der);
        out.emplace_back(der.getData(), der.getData() + der.getSize());
        at = stop + end.size();
    }
    return out;
}

Bytes firstPemDer(const std::string& path) {
    std::vector<Bytes> all = pemCertificates(TempDir::read(path));
    return all.empty() ? Bytes() : all.front();
}

CertRef::CertRef() : m_cert(zavora::ZavoraX509::createNew()) {
    if (m_cert != nullptr) {
        m_cert->incRefCount();
    }
}

CertRef::~CertRef() {
    if (m_cert != nullptr) {
        m_cert->decRefCount();
    }
}

bool CertRef::load(const Bytes& der, zavora::LogBase& log) {
    zavora::DataBuffer db;
    (void)db.append(der.data(), static_cast<uint32_t>(der.size()));
    return m_cert->loadX509Der(db, log);
}

bool CertRef::load(const Bytes& der) {
    zavora::LogNull log;
    return load(der, log);
}

std::string runIn(const std::string& dir, const std::string& cmd) {
    bool ok = false;
    // The parentheses put every step of a chained command under 2>&1, so the messages of each
    // reach the failure text.
    const std::string out = runCommand("cd '" + dir + "' && (" + cmd + ") 2>&1", &ok);
    EXPECT_TRUE(ok) << cmd << "\n" << out;
    return ok ? out : std::string();
}

std::string utf8(zavora::XString& x) { return std::string(x.getUtf8(), x.getSizeUtf8()); }

}  // namespace zvtest
