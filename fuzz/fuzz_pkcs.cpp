// Fuzz target: password-protected private keys with the fixed password
// "fuzz": PKCS #8 EncryptedPrivateKeyInfo under PBES1, PBES2 and the PKCS #12
// schemes (as found in PFX bags), and the JKS key protector. Iteration counts
// are capped in the fuzz build. The first byte picks the reader.
//
// Checked: a DER value protected with PBES2 under the password comes back
// unchanged, and not under another password.

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "crypto/asn1/Asn1.h"
#include "crypto/cipher/zvSymSettings.h"
#include "crypto/pk/Pkcs8.h"
#include "crypto/pk/zvPublicKey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1u << 16) {
        return 0;
    }
    zvfuzz::resetDeterminism();
    zvfuzz::ExactCopy in(data + 1, size - 1);
    zavora::LogNull log;
    zavora::XString password;
    (void)password.setFromUtf8("fuzz");

    switch (data[0] % 3) {
        case 0: {
            uint32_t consumed = 0;
            zavora::Asn1* root = zavora::DecodeToAsn(in.data(), in.size(), consumed, log);
            if (root == nullptr) {
                break;
            }
            zavora::DataBuffer out;
            out.m_secure = true;
            int failPoint = 0;
            zavora::_zvPublicKey key;
            (void)zavora::Pkcs8::isPkcs8Encrypted(*root, log);
            (void)zavora::Pkcs8::pkcs8_decrypt(*root, password, out, &key, failPoint, log);
            root->decRefCount();
            break;
        }
        case 1: {
            zavora::DataBuffer protectedKey;
            (void)protectedKey.append(in.data(), in.size());
            zavora::DataBuffer out;
            (void)zavora::Pkcs8::jksDecrypt(password, protectedKey, out, log);
            break;
        }
        default: {
            // The input protected as a key and opened again.
            static const zavora::CipherAlgorithmId kCiphers[] = {zavora::cipher::kAes, zavora::cipher::kTripleDes,
                                                                 zavora::cipher::kRc2};
            const zavora::CipherAlgorithmId cipher = kCiphers[(data[0] >> 2) % 3];
            const int32_t bits = cipher == zavora::cipher::kAes ? 256 : (cipher == zavora::cipher::kRc2 ? 128 : 192);
            // The bytes as the content of a DER OCTET STRING: what is opened
            // must decode as DER.
            zavora::DataBuffer keyDer;
            (void)keyDer.appendByte(0x04);
            if (in.size() < 0x80) {
                (void)keyDer.appendByte(static_cast<uint8_t>(in.size()));
            } else if (in.size() < 0x100) {
                (void)keyDer.appendTwoBytes(0x81, static_cast<uint8_t>(in.size()));
            } else {
                (void)keyDer.appendByte(0x82);
                (void)keyDer.appendTwoBytes(static_cast<uint8_t>(in.size() >> 8),
                                            static_cast<uint8_t>(in.size()));
            }
            (void)keyDer.append(in.data(), in.size());
            zavora::DataBuffer iv;
            (void)iv.appendByteN(0x42, cipher == zavora::cipher::kAes ? 16 : 8);
            zavora::DataBuffer salt;
            (void)salt.appendByteN(0x24, 8);
            zavora::DataBuffer enc;
            if (!zavora::Pkcs8::encapsulatePbes2(keyDer, "fuzz", cipher, bits, 128, iv, salt, 16,
                                                 enc, log)) {
                break;
            }
            uint32_t consumed = 0;
            zavora::Asn1* root = zavora::DecodeToAsn(enc.getData(), enc.getSize(), consumed, log);
            ZV_FUZZ_CHECK(root != nullptr, "an EncryptedPrivateKeyInfo we wrote decodes");
            zavora::DataBuffer out;
            int failPoint = 0;
            ZV_FUZZ_CHECK(zavora::Pkcs8::pkcs8_decrypt(*root, password, out, nullptr, failPoint,
                                                       log),
                          "what we protected opens with the password");
            ZV_FUZZ_CHECK(out.equals(keyDer), "what we protected comes back unchanged");
            zavora::XString wrong;
            (void)wrong.setFromUtf8("fuzZ");
            zavora::DataBuffer other;
            if (zavora::Pkcs8::pkcs8_decrypt(*root, wrong, other, nullptr, failPoint, log)) {
                // CBC padding may pass by chance; the bytes must still differ.
                ZV_FUZZ_CHECK(!other.equals(keyDer) || keyDer.getSize() == 0,
                              "another password does not open what we protected");
            }
            root->decRefCount();
            break;
        }
    }
    return 0;
}
