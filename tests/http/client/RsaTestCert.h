#pragma once
// A self-signed RSA test certificate made by openssl once per process, and
// the public object that holds it with its private key.

#include <gtest/gtest.h>

#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "pki/x509/Certificate.h"
#include "pki/x509/ClsCert.h"
#include "support/Hex.h"
#include "support/TempDir.h"

namespace zvtest {

// cert.der, key.der (PKCS #1) and pub.pem (the certificate's public key) in a
// folder that lives as long as the process.
struct RsaTestCertFiles {
    TempDir dir;
    bool ok = false;
    RsaTestCertFiles() {
        runCommand("cd " + dir.path() +
                       " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem"
                       " -subj /CN=service-account -days 2 -out cert.pem"
                       " && openssl x509 -in cert.pem -outform DER -out cert.der"
                       " && openssl rsa -in key.pem -outform DER -traditional -out key.der"
                       " && openssl x509 -in cert.pem -pubkey -noout > pub.pem 2>&1",
                   &ok);
    }
    static RsaTestCertFiles& get() {
        static RsaTestCertFiles files;
        return files;
    }
};

// A new certificate object (one reference for the caller) holding the test
// certificate, with its private key unless withKey is false; null on failure.
inline zavora::ClsCert* makeRsaTestCert(bool withKey = true) {
    RsaTestCertFiles& files = RsaTestCertFiles::get();
    if (!files.ok) {
        return nullptr;
    }
    zavora::LogNull log;
    const std::string der = TempDir::read(files.dir.file("cert.der"));
    zavora::Certificate* cert =
        zavora::Certificate::createFromBinary(reinterpret_cast<const uint8_t*>(der.data()),
                                              static_cast<uint32_t>(der.size()), nullptr, log);
    if (cert == nullptr) {
        return nullptr;
    }
    if (withKey) {
        const std::string key = TempDir::read(files.dir.file("key.der"));
        zavora::DataBuffer keyDer;
        (void)keyDer.append(key.data(), static_cast<uint32_t>(key.size()));
        if (!cert->setPrivateKeyDer(keyDer, log)) {
            cert->incRefCount();
            cert->decRefCount();
            return nullptr;
        }
    }
    return zavora::ClsCert::createFromCert(cert, log);
}

}  // namespace zvtest
