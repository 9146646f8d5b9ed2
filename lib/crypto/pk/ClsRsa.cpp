/*
 * Imports an RSA private key and signs data with it. A key object is passed on as private XML, so
 * both import paths end in the same text parser and the same check that the key is RSA. Signing
 * needs an earlier import: it hashes the data, pads and signs the digest with the held key, and
 * then applies the byte order flag.
 */
#include "crypto/pk/ClsRsa.h"

#include <new>

#include "core/base/CritSecExitor.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/text/XString.h"
#include "crypto/hash/HashAlgorithm.h"
#include "crypto/pk/ClsPrivateKey.h"
#include "crypto/pk/RsaOperations.h"
#include "crypto/pk/zvPublicKey.h"

namespace zavora {

namespace {

constexpr int32_t kPaddingPkcs1v15 = 1;
constexpr int32_t kPrivateKeyChoice = 1;

}  // namespace

ClsRsa* ClsRsa::createNewCls() { return new (std::nothrow) ClsRsa(); }

ClsRsa::~ClsRsa() { m_key.clearRsaKey(); }

bool ClsRsa::ImportPrivateKeyObj(ClsPrivateKey& key) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "ImportPrivateKeyObj");
    XString xml;
    xml.setSecure(true);
    // getXml takes the key object's lock while this object's lock is held, so the order is this
    // object first, then the key. Import is skipped when the export fails.
    const bool ok = key.getXml(xml, m_log) && importPrivateKey(xml, m_log);
    logSuccessFailed(ok);
    return ok;
}

bool ClsRsa::importPrivateKey(XString& keyText, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "importPrivateKey");
    // Parsing goes into a temporary container, so unreadable text or a key of another kind leaves
    // the held key as it was.
    _zvPublicKey tmp;
    if (!tmp.loadAnyString(true, keyText, log)) {
        return false;
    }
    if (tmp.m_rsa == nullptr) {
        log.logError("Was not an RSA key.");
        return false;
    }
    return m_key.copyFrom(*tmp.m_rsa);
}

bool ClsRsa::hashAndSign(const char* hashName, const DataBuffer& data, DataBuffer& sig,
                         LogBase& log) {
    LogContextExitor ctx(log, "hashAndSign");
    // A modulus of zero bits is how an empty key shows itself.
    const uint32_t bits = m_key.getModulusBitLen();
    if (bits == 0) {
        log.logError("No signature key.");
        return false;
    }
    if (log.m_verboseLogging) {
        log.logDataUint32("modulus_bitlen", bits);
    }
    HashAlgorithmId hashId = 0;
    if (!hashAlgIdFromNameChecked(hashName, hashId, log)) {
        return false;
    }
    DataBuffer digest;
    hashBytes(data.getData(), data.getSize(), hashId, digest);
    if (log.m_verboseLogging) {
        log.logDataHexDb("hashBytes", digest);
    }
    // The hash id goes along with the digest because the PKCS #1 v1.5 padding names the hash that
    // was used.
    const bool ok = padAndSignHash(digest.getData(), digest.getSize(), kPaddingPkcs1v15, hashId, -1,
                                   m_key, kPrivateKeyChoice, false, sig, log);
    if (log.m_verboseLogging) {
        log.logData("byteOrder", m_littleEndian ? "LittleEndian" : "BigEndian");
    }
    // The signature is made with its most significant byte first. For a 2048-bit key, the reversal
    // moves byte 0 to byte 255 of 256.
    if (ok && m_littleEndian) {
        sig.reverseBytes();
    }
    return ok;
}

}  // namespace zavora
