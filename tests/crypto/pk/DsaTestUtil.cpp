/*
 * Helpers the DSA tests share to turn fixture files into DER bytes, DER bytes into a loaded key,
 * and big numbers into byte strings that can be compared.
 */
#include "DsaTestUtil.h"

#include <fstream>
#include <sstream>

#include "core/buffer/DataBuffer.h"
#include "crypto/asn1/Asn1.h"
#include "encoding/codec/ContentCoding.h"
#include "support/TestPaths.h"

namespace dsatest {

bool loadDer(const zvtest::Bytes& der, zavora::dsa_key& key, zavora::LogBase& log) {
    uint32_t consumed = 0;
    zavora::Asn1* root =
        zavora::DecodeToAsn(der.data(), static_cast<uint32_t>(der.size()), consumed, log);
    if (root == nullptr) {
        return false;
    }
    // The part count is tested first and the loop stops at the first part that is not an INTEGER,
    // so getPart is asked only for indexes 0 to 5 of a node with six parts.
    bool sixIntegers = root->numParts() == 6;
    for (int32_t i = 0; sixIntegers && i < 6; ++i) {
        sixIntegers = root->getPart(i)->isInteger();
    }
    const bool ok = sixIntegers ? key.loadDsaPkcs1Asn(*root, log) : key.loadDsaPkcs8Asn(*root, log);
    // The loader reads from the tree, so the reference is given up only after it has returned, on
    // success and failure alike.
    root->decRefCount();
    return ok;
}

std::string fixturePath(const std::string& name) {
    return zvtest::testDataDir() + "/crypto/dsakey/" + name;
}

zvtest::Bytes fixtureDer(const std::string& name) {
    std::ifstream f(fixturePath(name));
    std::string line;
    std::string b64;
    while (std::getline(f, line)) {
        // Drops the BEGIN and END lines; the rest is joined into one base64 string.
        if (line.rfind("-----", 0) != 0) {
            b64 += line;
        }
    }
    zavora::DataBuffer db;
    (void)zavora::ContentCoding::decodeBase64(b64.data(), static_cast<uint32_t>(b64.size()), db);
    return zvtest::Bytes(db.getData(), db.getData() + db.getSize());
}

zvtest::Bytes numberBytes(const zavora::mp_int& v) {
    zavora::DataBuffer db;
    if (!v.appendUnsignedBytes(db)) {
        return {};
    }
    return zvtest::Bytes(db.getData(), db.getData() + db.getSize());
}

}  // namespace dsatest
