/*
 * Turns a DER certificate, with an optional DER key, into a chain inside a reference-counted
 * holder. Load failures are recorded as gtest expectations, so the function runs on and still
 * returns a holder.
 */
#include "support/CertChain.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "core/buffer/DataBuffer.h"
#include "pki/x509/CertChainRef.h"
#include "pki/x509/Certificate.h"
#include "pki/x509/ClsCertChain.h"
#include "support/TempDir.h"

namespace zvtest {

zavora::CertChainRef* chainOfDerFiles(const std::string& certFile, const std::string& keyFile,
                                      zavora::LogBase& log) {
    const std::string der = TempDir::read(certFile);
    zavora::Certificate* cert =
        zavora::Certificate::createFromBinary(reinterpret_cast<const uint8_t*>(der.data()),
                                              static_cast<uint32_t>(der.size()), nullptr, log);
    EXPECT_NE(cert, nullptr) << certFile;
    zavora::ClsCertChain* chain = zavora::ClsCertChain::createNew();
    // EXPECT_NE does not stop the function, so a null certificate has to be skipped here; the
    // chain then stays empty.
    if (cert != nullptr) {
        if (!keyFile.empty()) {
            const std::string key = TempDir::read(keyFile);
            zavora::DataBuffer keyDer;
            (void)keyDer.append(key.data(), static_cast<uint32_t>(key.size()));
            EXPECT_TRUE(cert->setPrivateKeyDer(keyDer, log)) << keyFile;
        }
        EXPECT_TRUE(chain->appendCert(cert)) << certFile;
    }
    zavora::CertChainRef* ref = zavora::CertChainRef::createNew();
    ref->incRefCount();
    ref->setChain(chain);
    // Gives up the local reference only after the holder has been given the chain.
    chain->decRefCount();
    return ref;
}

}  // namespace zvtest
