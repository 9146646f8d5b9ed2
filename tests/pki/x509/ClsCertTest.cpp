// The public certificate object: its repository, injection and clones, its
// text form, and the private key it hands out.

#include <gtest/gtest.h>

#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/pk/ClsPrivateKey.h"
#include "pki/store/CertStoreTestUtil.h"
#include "pki/store/SystemCerts.h"
#include "pki/winsys/SysServices.h"
#include "pki/x509/Certificate.h"
#include "pki/x509/ClsCert.h"
#include "support/RecordingLog.h"

using namespace zavora;
using namespace zvtest;

namespace {

// Owns one reference to a ClsCert and gives it back at the end of the scope, so an ASSERT that
// leaves a test early does not leak the object. A null pointer is allowed, because createFromCert
// returns null when it has no certificate to wrap.
struct ClsCertRef {
    explicit ClsCertRef(ClsCert* c) : obj(c) {}
    ~ClsCertRef() {
        if (obj != nullptr) {
            obj->decRefCountChecked();
        }
    }
    ClsCert* obj;
};

TEST(ClsCert, CreatedFromACertificateItsRepositoryHoldsIt) {
    LogNull log;
    EXPECT_EQ(ClsCert::createFromCert(nullptr, log), nullptr);
    CertObj leaf("leaf.der");
    ClsCertRef c(ClsCert::createFromCert(leaf.get(), log));
    ASSERT_NE(c.obj, nullptr);
    EXPECT_EQ(c.obj->getCertificate(), leaf.get());
    XString values;
    XString names;
    ASSERT_TRUE(leaf->getSubjectDNValues(values, log));
    ASSERT_TRUE(leaf->getSubjectDN(names, log));
    // The lookup uses the leaf's own subject in both text forms. Getting the same pointer back
    // shows that createFromCert also put the certificate into the object's repository.
    EXPECT_EQ(c.obj->getSystemCerts()->findBySubjectDN(values, names, true, log), leaf.get());
}

TEST(ClsCert, InjectTwiceAndClone) {
    RecordingLog log;
    CertObj a("leaf.der");
    CertObj b("root.der");
    ClsCertRef c(ClsCert::createNew());
    ASSERT_TRUE(c.obj->injectCert(a.get(), log));
    // One reference belongs to the CertObj and one to c. Injecting b must release the second,
    // which takes a back to 1.
    EXPECT_EQ(a->getRefCount(), 2);
    ASSERT_TRUE(c.obj->injectCert(b.get(), log));
    EXPECT_EQ(a->getRefCount(), 1);
    EXPECT_EQ(b->getRefCount(), 2);
    // A refused null leaves the earlier certificate in place, so b is still there afterwards.
    EXPECT_FALSE(c.obj->injectCert(nullptr, log));
    EXPECT_NE(log.text().find("error: certificate is null"), std::string::npos);
    EXPECT_EQ(c.obj->getCertificate(), b.get());

    c.obj->AvoidWindowPkAccess = true;
    ClsCertRef copy(c.obj->clone(log));
    ASSERT_NE(copy.obj, nullptr);
    EXPECT_EQ(copy.obj->getCertificate(), b.get());  // shared, not copied
    EXPECT_TRUE(copy.obj->AvoidWindowPkAccess);
    // The clone uses the very same repository object, not a second one with equal content.
    EXPECT_EQ(copy.obj->getSystemCerts(), c.obj->getSystemCerts());

    // Cloning does not need a certificate: the copy is just as empty but still shares the
    // repository.
    ClsCertRef empty(ClsCert::createNew());
    ClsCertRef emptyCopy(empty.obj->clone(log));
    EXPECT_EQ(emptyCopy.obj->getCertificate(), nullptr);
    EXPECT_EQ(emptyCopy.obj->getSystemCerts(), empty.obj->getSystemCerts());
}

TEST(ClsCert, TextIsTheBase64OfTheDer) {
    ClsCertRef empty(ClsCert::createNew());
    // The text starts non-empty so that the check below proves toText clears its output even when
    // it fails.
    XString text("x");
    EXPECT_FALSE(empty.obj->toText(text));
    EXPECT_TRUE(text.isEmpty());
    LogNull log;
    CertObj root("root.der");
    ClsCertRef c(ClsCert::createFromCert(root.get(), log));
    ASSERT_TRUE(c.obj->toText(text));
    std::string pem = certstoreBytes("root.pem");
    // Cuts the PEM down to its base64 lines: the BEGIN line goes, and so does everything from the
    // END marker on. The line break before END stays, so toText has to end with one too.
    std::string body = pem.substr(pem.find('\n') + 1);
    body = body.substr(0, body.find("-----END"));
    std::string crlf;
    // The expected text has CRLF line ends, so "AB\n" becomes "AB\r\n".
    for (char ch : body) {
        if (ch == '\n') {
            crlf += '\r';
        }
        crlf += ch;
    }
    EXPECT_EQ(std::string(text.getUtf8()), crlf);
}

TEST(ClsCert, ExportPrivateKey) {
    RecordingLog log;
    ClsCertRef none(ClsCert::createNew());
    EXPECT_EQ(none.obj->exportPrivateKey(log), nullptr);
    EXPECT_NE(log.text().find("error: No certificate"), std::string::npos);

    // A held key is returned.
    CertObj leaf("leaf.der");
    DataBuffer keyDer;
    loadFixture("leaf_key_pkcs1.der", keyDer);
    ASSERT_TRUE(leaf->setPrivateKeyDer(keyDer, log));
    ClsCertRef withKey(ClsCert::createFromCert(leaf.get(), log));
    // With the property set, the key stores are out of reach, so a returned key can only be the
    // one held by the certificate.
    withKey.obj->AvoidWindowPkAccess = true;
    ClsPrivateKey* key = withKey.obj->exportPrivateKey(log);
    ASSERT_NE(key, nullptr) << log.text();
    DataBuffer back;
    ASSERT_TRUE(key->m_key.toPrivKeyDer(true, back, log));
    EXPECT_TRUE(back.equals(keyDer));
    // The caller owns the reference that exportPrivateKey hands out and must release it.
    key->decRefCountChecked();

    // Without a held key: refused without touching the key stores, or
    // fetched from them and not found.
    CertObj root("root.der");
    ClsCertRef c(ClsCert::createFromCert(root.get(), log));
    c.obj->AvoidWindowPkAccess = true;
    // The count is taken before the call. If it is unchanged afterwards, the refusal came before
    // any attempt to acquire a key.
    const uint32_t calls = winsys::privateKeyAcquireCalls();
    log.reset();
    EXPECT_EQ(c.obj->exportPrivateKey(log), nullptr);
    EXPECT_NE(log.text().find("error: Avoiding Windows private key access because the "
                              "AvoidWindowPkAccess property is true."),
              std::string::npos);
    EXPECT_EQ(winsys::privateKeyAcquireCalls(), calls);
    c.obj->AvoidWindowPkAccess = false;
    log.reset();
    EXPECT_EQ(c.obj->exportPrivateKey(log), nullptr);
    EXPECT_NE(log.text().find("error: Failed to export private key."), std::string::npos);
}

}  // namespace
