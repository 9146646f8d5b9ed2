// The PEM container on texts written by openssl: pkcs12 -nodes output with
// its bag attributes, traditionally encrypted keys, PKCS #7 bundles and
// certificate requests, the writer's output, and mutated texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/pk/zvPublicKey.h"
#include "encoding/codec/ContentCoding.h"
#include "pki/pkcs/ClsPem.h"
#include "pki/store/CertStoreTestUtil.h"
#include "pki/x509/Certificate.h"
#include "pki/x509/CertificateHolder.h"
#include "pki/x509/X509TestUtil.h"
#include "support/Hex.h"
#include "support/Mutate.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

using namespace zavora;
using namespace zvtest;

namespace {

struct PemRef {
    PemRef() : pem(ClsPem::createNew()) {}
    ~PemRef() { pem->decRefCountChecked(); }
    ClsPem* operator->() const { return pem; }
    ClsPem* pem;
};

bool load(ClsPem* pem, const std::string& text, const std::string& password, LogBase& log) {
    XString t(text.c_str());
    XString pw(password.c_str());
    return pem->loadPem(t, pw, log);
}

std::string privateDer(ClsPem* pem, int index) {
    _zvPublicKey key;
    DataBuffer der;
    LogNull log;
    if (!pem->loadPrivateKey(index, key, log) || !key.toPrivKeyDer(true, der, log)) {
        return "";
    }
    return std::string(reinterpret_cast<const char*>(der.getData()), der.getSize());
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    for (std::string l : splitLines(text)) {
        while (!l.empty() && (l.back() == ' ' || l.back() == '\r')) {
            l.pop_back();
        }
        out.push_back(l);
    }
    return out;
}

TEST(ClsPem, OpensslPkcs12OutputLoadsAndIsWrittenBack) {
    PemRef pem;
    RecordingLog log;
    ASSERT_TRUE(load(pem.pem, certstoreBytes("leaf_p12_nodes.pem"), "", log)) << log.text();
    ASSERT_EQ(pem->numPrivateKeys(), 1);
    ASSERT_EQ(pem->numCerts(), 2);
    EXPECT_EQ(privateDer(pem.pem, 0), certstoreBytes("leaf_key_pkcs1.der"));
    auto* key = static_cast<UnshroudedKey2*>(pem->privateKeys().elementAt(0));
    EXPECT_EQ(std::string(key->m_attributes.m_friendlyName.getString()), "Zv <Leaf> & Co");
    EXPECT_EQ(key->m_attributes.m_attributes.getSize(), 2);  // CSP name, local key set
    Certificate* leaf = CertificateHolder::getNthCert(pem->certs(), 0, log);
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(derOf(leaf), certstoreBytes("leaf.der"));
    EXPECT_EQ(std::string(leaf->m_bagAttributes.m_friendlyName.getString()), "Zv <Leaf> & Co");
    Certificate* inter = CertificateHolder::getNthCert(pem->certs(), 1, log);
    EXPECT_FALSE(inter->m_bagAttributes.hasAny());  // "Bag Attributes: <No Attributes>"

    XString cipher;
    XString pw;
    XString out;
    ASSERT_TRUE(pem->toPem(true, false, false, false, cipher, pw, out, log));
    const std::vector<std::string> written = lines(out.getUtf8());
    const std::vector<std::string> original = lines(certstoreBytes("leaf_p12_nodes.pem"));
    // Every bag attribute line and every certificate line openssl wrote is
    // written again.
    for (const std::string& l : original) {
        if (l.rfind("    ", 0) == 0 || (l.size() == 64 && l.find(' ') == std::string::npos)) {
            EXPECT_NE(std::find(written.begin(), written.end(), l), written.end()) << l;
        }
    }
    const std::string text = out.getUtf8();
    EXPECT_NE(text.find("subject=/C=DE/ST=Bayern/O=Zv Leaf/"), std::string::npos) << text;
    EXPECT_NE(text.find("issuer=/O=Zv Test/CN=Zv Test Intermediate CA\r\n"), std::string::npos);
    EXPECT_NE(text.find("-----BEGIN PRIVATE KEY-----\r\n"), std::string::npos);

    // First certificate only.
    log.reset();
    ASSERT_TRUE(pem->toPem(false, true, false, true, cipher, pw, out, log));
    EXPECT_EQ(std::string(out.getUtf8()), [] {
        std::string pemText = certstoreBytes("leaf.pem");
        std::string crlf;
        for (char ch : pemText) {
            if (ch == '\n') {
                crlf += '\r';
            }
            crlf += ch;
        }
        return crlf;
    }());
    EXPECT_NE(log.text().find("info: Only exporting the client cert..."), std::string::npos);
}

class ClsPemOpenssl : public TempDirTest {
protected:
    void SetUp() override {
        tmp.write("key.der", certstoreBytes("leaf_key_pkcs1.der"));
        runIn(tmp.path(), "openssl rsa -inform DER -in key.der -out key.pem");
    }
};

TEST_F(ClsPemOpenssl, TraditionalEncryptedKeysDecrypt) {
    const char* forms[] = {"-aes128", "-aes192", "-aes256", "-des3",
                           "-des -provider legacy -provider default"};
    for (const char* f : forms) {
        runIn(tmp.path(), std::string("openssl rsa -in key.pem -traditional ") + f +
                              " -passout pass:secret -out enc.pem");
        const std::string text = TempDir::read(tmp.file("enc.pem"));
        ASSERT_NE(text.find("DEK-Info:"), std::string::npos) << f;
        PemRef pem;
        RecordingLog log;
        EXPECT_TRUE(load(pem.pem, text, "secret", log)) << f << "\n" << log.text();
        EXPECT_EQ(privateDer(pem.pem, 0), certstoreBytes("leaf_key_pkcs1.der")) << f;
        // Through the key loader's entry point as well.
        _zvPublicKey key;
        XString t(text.c_str());
        XString pw("secret");
        EXPECT_TRUE(key.loadPem2(true, pw, t, log)) << f;
    }
    // A cipher outside the table.
    std::string text = TempDir::read(tmp.file("enc.pem"));
    const size_t at = text.find("DEK-Info: ") + 10;
    text.replace(at, text.find(',', at) - at, "BF-CBC");
    PemRef pem;
    RecordingLog log;
    EXPECT_FALSE(load(pem.pem, text, "secret", log));
    EXPECT_NE(log.text().find("error: Unsupported PEM encryption algorithm"), std::string::npos);
    EXPECT_NE(log.text().find("data: algorithm = BF-CBC"), std::string::npos);
}

TEST_F(ClsPemOpenssl, MixedTextBundlesRequestsAndRewrap) {
    runIn(tmp.path(),
          "openssl pkcs8 -topk8 -in key.pem -v2 aes-256-cbc -passout pass:pw -out p8.pem && "
          "openssl req -new -key key.pem -subj /CN=zv.request -out req.pem");
    std::string req = TempDir::read(tmp.file("req.pem"));
    // The request's body re-wrapped at 40 characters: written back at 64.
    std::string body = req.substr(req.find('\n') + 1);
    body = body.substr(0, body.find("-----END"));
    std::string flat;
    for (char ch : body) {
        if (ch != '\n') {
            flat += ch;
        }
    }
    std::string narrow;
    for (size_t i = 0; i < flat.size(); i += 40) {
        narrow += flat.substr(i, 40) + "\n";
    }
    const std::string text = certstoreBytes("root.pem") + TempDir::read(tmp.file("p8.pem")) +
                             certstoreBytes("chain.p7b.pem") +
                             "-----BEGIN CERTIFICATE REQUEST-----\n" + narrow +
                             "-----END CERTIFICATE REQUEST-----\n"
                             "-----BEGIN SOMETHING ELSE-----\nAAAA\n-----END SOMETHING ELSE-----\n";
    PemRef pem;
    RecordingLog log;
    ASSERT_TRUE(load(pem.pem, text, "pw", log)) << log.text();
    EXPECT_EQ(pem->numPrivateKeys(), 1);
    EXPECT_EQ(pem->numCerts(), 4);  // root, then the bundle's three
    EXPECT_EQ(pem->numCsrs(), 1);
    EXPECT_EQ(privateDer(pem.pem, 0), certstoreBytes("leaf_key_pkcs1.der"));

    XString cipher;
    XString pw;
    XString out;
    ASSERT_TRUE(pem->toPem(false, true, true, false, cipher, pw, out, log));
    std::string crlf;
    for (char ch : req) {
        if (ch == '\n') {
            crlf += '\r';
        }
        crlf += ch;
    }
    EXPECT_EQ(std::string(out.getUtf8()), crlf);
}

TEST(ClsPem, EdgeCases) {
    // No BEGIN line: base64 of one DER key.
    const std::string der = certstoreBytes("leaf_key_pkcs1.der");
    StringBuffer b64;
    (void)ContentCoding::encodeBase64(der.data(), static_cast<uint32_t>(der.size()), b64);
    PemRef pem;
    LogNull log;
    EXPECT_TRUE(load(pem.pem, b64.getString(), "", log));
    EXPECT_EQ(pem->numPrivateKeys(), 1);

    // A body holding ':' that is not encrypted is still read as base64.
    std::string key = "-----BEGIN RSA PRIVATE KEY-----\nComment: none\n" +
                      std::string(b64.getString()) + "\n-----END RSA PRIVATE KEY-----\n";
    RecordingLog rlog;
    PemRef plain;
    (void)load(plain.pem, key, "", rlog);
    EXPECT_NE(rlog.text().find("error: Failed to decrypt OPENSSH PEM."), std::string::npos);

    // A PKCS7 block whose first element is no OID loads nothing and does not
    // fail.
    PemRef p7;
    EXPECT_TRUE(load(p7.pem, "-----BEGIN PKCS7-----\nMAMCAQE=\n-----END PKCS7-----\n", "", log));
    EXPECT_EQ(p7->numCerts(), 0);
}

TEST(ClsPem, MutatedTextsFailSafely) {
    std::string base = certstoreBytes("leaf_p12_nodes.pem");
    // The first block's attribute, subject and BEGIN lines and the start of
    // its body; truncations everywhere.
    const size_t cut = base.find("-----BEGIN CERTIFICATE-----") + 40;
    std::string head = base.substr(0, cut);
    int loaded = 0;
    forEachBitFlip(head, [&](const std::string& m) {
        // Every third byte's flips keep the run short.
        size_t at = 0;
        while (at < m.size() && m[at] == head[at]) {
            ++at;
        }
        if (at % 3 != 0) {
            return;
        }
        PemRef pem;
        LogNull log;
        if (load(pem.pem, m + base.substr(cut), "", log)) {
            ++loaded;
        }
        XString out;
        (void)pem->toText(out);
    });
    forEachTruncation(base, [&](const std::string& t) {
        if (t.size() % 29 == 0) {
            PemRef pem;
            LogNull log;
            (void)load(pem.pem, t, "", log);
        }
    });
    EXPECT_GT(loaded, 0);
}

}  // namespace
