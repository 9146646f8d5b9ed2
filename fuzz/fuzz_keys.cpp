// Fuzz target: PEM text and the key loaders. The first byte picks the reader
// of the rest: any key text (private or public wanted), any DER (plain, and
// with the password "fuzz" for encrypted PKCS #8 and raw EC scalars), JWK,
// XML key values, the PEM container with the password "fuzz" (traditional
// encrypted PEM included), PuTTY files, SSH public and private key blobs,
// one-line OpenSSH and RFC 4716 public keys, openssh-key-v1 files, PVK.
// Iteration and round counts are capped in the fuzz build.
//
// Checked: a key that loads exports to DER, and that DER loads into a key
// that exports the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FuzzSupport.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/pk/SshKeyBlobs.h"
#include "crypto/pk/zvPublicKey.h"
#include "pki/pkcs/ClsPem.h"
#include "pki/winsys/KeyBlobs.h"

namespace {

bool contains(const uint8_t* p, uint32_t n, const char* what) {
    const size_t w = std::strlen(what);
    for (uint32_t i = 0; i + w <= n; ++i) {
        if (std::memcmp(p + i, what, w) == 0) {
            return true;
        }
    }
    return false;
}

// The key's DER loads back into a key with the same DER.
void checkRoundTrip(zavora::_zvPublicKey& key) {
    if (key.isEmpty()) {
        return;
    }
    zavora::LogNull log;
    const bool priv = key.isPrivateKey();
    zavora::DataBuffer der;
    if (!(priv ? key.toPrivKeyDer(false, der, log) : key.toPubKeyDer(false, der, log)) ||
        der.getSize() == 0) {
        return;
    }
    zavora::_zvPublicKey again;
    ZV_FUZZ_CHECK(again.loadAnyDer(der, log), "an exported key's DER loads");
    zavora::DataBuffer der2;
    ZV_FUZZ_CHECK(priv ? again.toPrivKeyDer(false, der2, log) : again.toPubKeyDer(false, der2, log),
                  "a reloaded key exports");
    ZV_FUZZ_CHECK(der2.equals(der), "a reloaded key exports the same DER");
    zavora::StringBuffer pem;
    (void)key.toPem(false, pem, log);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1u << 16) {
        return 0;
    }
    zvfuzz::resetDeterminism();
    zvfuzz::ExactCopy in(data + 1, size - 1);
    const uint8_t* p = in.data();
    const uint32_t n = in.size();
    zavora::LogNull log;
    zavora::DataBuffer bytes;
    bytes.borrowData(p, n);
    zavora::XString text;
    (void)text.setFromUtf8N(reinterpret_cast<const char*>(p), n);
    zavora::XString password;
    (void)password.setFromUtf8("fuzz");
    zavora::XString comment;
    zavora::_zvPublicKey key;

    switch (data[0] % 14) {
        case 0:
            (void)key.loadAnyString(true, text, log);
            break;
        case 1:
            (void)key.loadAnyString(false, text, log);
            break;
        case 2:
            (void)key.loadAnyDer(bytes, log);
            break;
        case 3:
            (void)key.loadAnyDerPw(bytes, password, log);
            break;
        case 4: {
            zavora::StringBuffer sb;
            (void)sb.appendN(reinterpret_cast<const char*>(p), n);
            (void)key.loadAnyJwk(sb, log);
            break;
        }
        case 5: {
            zavora::StringBuffer sb;
            (void)sb.appendN(reinterpret_cast<const char*>(p), n);
            (void)key.loadAnyXml(sb, log);
            break;
        }
        case 6:
            (void)key.loadPem2(true, password, text, log);
            break;
        case 7:
            (void)zavora::fromPuttyPrivateKey(text, password, key, comment, log);
            break;
        case 8: {
            // A public blob, then (after a 0xff byte) PuTTY's private blob.
            uint32_t split = 0;
            while (split < n && p[split] != 0xff) {
                ++split;
            }
            zavora::DataBuffer pub;
            (void)pub.append(p, split);
            zavora::DataBuffer priv;
            if (split < n) {
                (void)priv.append(p + split + 1, n - split - 1);
            }
            (void)zavora::publicKeyBlobsToKey(pub, priv, split == n, key, log);
            break;
        }
        case 9: {
            zavora::DataBuffer blob;
            (void)blob.append(p, n);
            (void)zavora::privKeyBlobToKey(blob, key, log);
            break;
        }
        case 10: {
            zavora::DataBuffer der;
            bool notExportable = false;
            if (zavora::importPvk(bytes, password, der, notExportable, log)) {
                (void)key.loadAnyDer(der, log);
            }
            break;
        }
        case 11:
            // Short texts without a key marker are taken as file names: keep
            // to texts that are read as keys.
            if (contains(p, n, "ssh-") || contains(p, n, "ecdsa-sha2-") || n >= 200) {
                (void)key.loadOpenSshPublicKey(text, comment, log);
            }
            break;
        case 12:
            if (contains(p, n, "BEGIN") || n >= 100) {
                (void)key.loadRfc4716PublicKey(text, comment, log);
            }
            break;
        default: {
            (void)key.loadOpenSshKeyV1(bytes, password, log);
            checkRoundTrip(key);
            zavora::ClsPem* pem = zavora::ClsPem::createNew();
            if (pem != nullptr) {
                (void)pem->loadPem(text, password, log);
                for (int i = 0; i < pem->numPrivateKeys() && i < 4; ++i) {
                    zavora::_zvPublicKey k;
                    if (pem->loadPrivateKey(i, k, log)) {
                        checkRoundTrip(k);
                    }
                }
                pem->decRefCountChecked();
            }
            break;
        }
    }
    checkRoundTrip(key);
    bytes.dropData();
    return 0;
}
