// The certificate repository, its lookups through the system ROOT stores,
// the trust-anchor test and the two process-wide caches, on certificates made
// by openssl (tests/data/pki/certstore/make_fixtures.sh).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "pki/store/CertCaches.h"
#include "pki/store/CertStoreTestUtil.h"
#include "pki/store/SystemCerts.h"
#include "pki/store/SystemCertsHolder.h"
#include "pki/store/SystemCertsRoots.h"
#include "pki/winsys/SysServices.h"
#include "pki/x509/Certificate.h"
#include "pki/x509/ZavoraX509.h"
#include "support/RecordingLog.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

using namespace zavora;
using namespace zvtest;

namespace {

// The current user's ROOT store shows the given PEM file for the scope; the
// local machine's shows the system bundle unless a test says otherwise.
class ScopedUserRoots {
public:
    explicit ScopedUserRoots(const std::string& path) { winsys::setCurrentUserRootPath(path.c_str()); }
    ~ScopedUserRoots() { winsys::setCurrentUserRootPath(""); }
};

std::string keyOf(Certificate* cert) {
    XString dn;
    XString key;
    LogNull log;
    (void)cert->getSubjectDNValues(dn, log);
    (void)constructSerialIssuerHashKey(nullptr, cert, dn, key, log);
    return key.getUtf8();
}

std::string listedKey(SystemCerts* repo, int i) {
    StringBuffer* sb = repo->repository().m_keys.sbAt(i);
    return sb != nullptr ? sb->getString() : "";
}

std::string skiOf(Certificate* cert) {
    StringBuffer ski;
    LogNull log;
    (void)cert->getSubjectKeyId(ski, log);
    return ski.getString();
}

class SystemCertsTest : public ::testing::Test {
protected:
    SystemCertsHolder holder;
    SystemCerts* repo = holder.getSystemCerts();
    LogNull quiet;
};

TEST_F(SystemCertsTest, IssuerSerialKeys) {
    const struct {
        const char* file;
        const char* key;
    } cases[] = {
        {"leaf.der", "4001:Zv Test Intermediate CA"},
        {"root.der", "1001:Zv Test Root CA"},            // self-issued: its own CN
        {"nocn.der", "6001:Zv NoCN, Unit 7"},            // self-issued without CN
        {"highserial.der", "0080A1:Zv Test Intermediate CA"},
    };
    for (const auto& c : cases) {
        CertObj cert(c.file);
        EXPECT_EQ(keyOf(cert.get()), c.key) << c.file;
    }
}

TEST_F(SystemCertsTest, AddedTwice) {
    CertObj leaf("leaf.der");
    ASSERT_TRUE(repo->addCertificate_2(leaf.get(), quiet));
    ASSERT_TRUE(repo->addCertificate_2(leaf.get(), quiet));
    EXPECT_EQ(repo->repository().m_keys.getSize(), 2);
    EXPECT_EQ(listedKey(repo, 0), listedKey(repo, 1));
    // One holder under the key and one under the identifier, each with its
    // own reference, plus this scope's.
    EXPECT_EQ(leaf->getRefCount(), 3);
    EXPECT_EQ(repo->repository().findByIssuerSerialKey(listedKey(repo, 0).c_str(), quiet),
              leaf.get());
    EXPECT_EQ(repo->repository().crpFindBySubjectKeyId(skiOf(leaf.get()).c_str(), quiet),
              leaf.get());
}

TEST_F(SystemCertsTest, SameIssuerSerialWithAnotherKey) {
    CertObj first("twin1.der");
    CertObj second("twin2.der");
    ASSERT_EQ(keyOf(first.get()), keyOf(second.get()));
    ASSERT_TRUE(repo->addCertificate_2(first.get(), quiet));
    RecordingLog log;
    EXPECT_TRUE(repo->addCertificate_2(second.get(), log));
    EXPECT_NE(log.text().find("error: Warning: Certificates found having the same "
                              "issuer:serialNum but with a different public keys!"),
              std::string::npos);
    EXPECT_NE(log.text().find("data: hashKey = 5001:Zv Test Intermediate CA"), std::string::npos);
    CertRepository& r = repo->repository();
    EXPECT_EQ(r.findByIssuerSerialKey("5001:Zv Test Intermediate CA", quiet), second.get());
    // The first subject still leads to the key, which now holds the second.
    EXPECT_EQ(r.findBySubjectDNKey(subjectValues(first.get()).c_str(), quiet), second.get());
    EXPECT_EQ(r.findBySubjectDNKey(subjectValues(second.get()).c_str(), quiet), nullptr);
    EXPECT_EQ(r.crpFindBySubjectKeyId(skiOf(second.get()).c_str(), quiet), nullptr);
    EXPECT_EQ(r.crpFindBySubjectKeyId(skiOf(first.get()).c_str(), quiet), first.get());
    EXPECT_EQ(r.m_keys.getSize(), 1);
}

TEST_F(SystemCertsTest, LeadingZerosRule) {
    CertObj leaf("leaf.der");
    CertObj high("highserial.der");
    ASSERT_TRUE(repo->addCertificate_2(leaf.get(), quiet));
    ASSERT_TRUE(repo->addCertificate_2(high.get(), quiet));
    CertRepository& r = repo->repository();
    EXPECT_EQ(r.findByIssuerSerialKey("004001:Zv Test Intermediate CA", quiet), leaf.get());
    EXPECT_EQ(r.findByIssuerSerialKey("0080A1:Zv Test Intermediate CA", quiet), high.get());
    EXPECT_EQ(r.findByIssuerSerialKey("80A1:Zv Test Intermediate CA", quiet), nullptr);
    EXPECT_EQ(r.findBySubjectDNKey(("00" + subjectValues(leaf.get())).c_str(), quiet), nullptr);
}

TEST_F(SystemCertsTest, DuplicateBringsItsPrivateKey) {
    CertObj stored("leaf.der");
    CertObj withKey("leaf.der");
    DataBuffer key;
    loadFixture("leaf_key_pkcs1.der", key);
    ASSERT_TRUE(withKey->setPrivateKeyDer(key, quiet));
    ASSERT_TRUE(repo->addCertificate_2(stored.get(), quiet));
    RecordingLog log;
    ASSERT_TRUE(repo->addCertificate_2(withKey.get(), log));
    EXPECT_NE(log.text().find("info: Adding the private key to the cached cert."),
              std::string::npos);
    DataBuffer out;
    ASSERT_TRUE(stored->getPrivateKeyDer(out, quiet));
    EXPECT_TRUE(out.equals(key));
}

TEST_F(SystemCertsTest, EmptyCachesAnswerAsSpecifiedAndStoresAreAskedNext) {
    XString dn("Zv Test, Zv Test Root CA");
    DataBuffer der;
    bool notFound = false;
    EXPECT_TRUE(trustedRootCacheFindBySubjectDN(&dn, der, notFound));
    EXPECT_TRUE(notFound);
    EXPECT_EQ(der.getSize(), 0u);
    EXPECT_FALSE(extraCertCacheFindBySubjectDN(&dn, der));
    EXPECT_FALSE(trustedRootCacheFindBySubjectDN(nullptr, der, notFound));
    EXPECT_FALSE(repo->addFromTrustedRootsBySubjectDN(dn, quiet));
}

TEST_F(SystemCertsTest, CachePositions) {
    certCachesResetForTest();
    DataBuffer ders[7];
    const char* files[] = {"root.der", "other.der", "inter.der", "leaf.der",
                           "ec.der",   "dsa.der",   "nocn.der"};
    for (int i = 0; i < 7; ++i) {
        loadFixture(files[i], ders[i]);
        ASSERT_TRUE(trustedRootCacheAddForTest(("dn" + std::to_string(i)).c_str(), ders[i]));
        ASSERT_TRUE(extraCertCacheAddForTest(("dn" + std::to_string(i)).c_str(), ders[i]));
    }
    // A hit at index 5 stays; a hit at index 6 moves to the front, so the
    // next lookups see dn5 at index 6 and move it.
    XString dn5("dn5");
    XString dn6("dn6");
    XString missing("dn7");
    DataBuffer der;
    bool notFound = true;
    ASSERT_TRUE(trustedRootCacheFindBySubjectDN(&dn5, der, notFound));
    EXPECT_FALSE(notFound);
    EXPECT_TRUE(der.equals(ders[5]));
    EXPECT_EQ(trustedRootCacheIndexForTest("dn5"), 5);
    ASSERT_TRUE(trustedRootCacheFindBySubjectDN(&dn6, der, notFound));
    EXPECT_TRUE(der.equals(ders[6]));
    EXPECT_EQ(trustedRootCacheIndexForTest("dn6"), 0);
    EXPECT_EQ(trustedRootCacheIndexForTest("dn5"), 6);
    EXPECT_FALSE(trustedRootCacheFindBySubjectDN(&missing, der, notFound));
    EXPECT_TRUE(notFound);
    ASSERT_TRUE(extraCertCacheFindBySubjectDN(&dn6, der));
    EXPECT_TRUE(der.equals(ders[6]));

    // A root found in the cache is added to the repository, so the issuer
    // lookup by DN finds it without the stores.
    XString rootDn("dn0");
    EXPECT_TRUE(repo->addFromTrustedRootsBySubjectDN(rootDn, quiet));
    EXPECT_EQ(repo->repository().m_keys.getSize(), 1);

    // After the clean-up both lookups answer false.
    trustedRootCacheCleanup();
    extraCertCacheCleanup();
    EXPECT_FALSE(trustedRootCacheFindBySubjectDN(&dn5, der, notFound));
    EXPECT_TRUE(notFound);
    EXPECT_FALSE(extraCertCacheFindBySubjectDN(&dn5, der));
    EXPECT_FALSE(trustedRootCacheAddForTest("dn8", ders[0]));
    certCachesResetForTest();
}

TEST_F(SystemCertsTest, IssuerLookupsFallBackToTheRootStores) {
    ScopedUserRoots roots(certstoreFile("root.pem"));
    CertObj inter("inter.der");
    CertObj root("root.der");
    DataBuffer aki;
    XString akiText;
    ASSERT_TRUE(inter->getAuthorityKeyId(aki, &akiText, quiet));
    RecordingLog log;
    log.m_verboseLogging = true;
    Certificate* found = repo->findBySubjectKeyId(akiText.getUtf8(), log);
    ASSERT_NE(found, nullptr) << log.text();
    EXPECT_EQ(derOf(found), derOf(root.get()));
    EXPECT_NE(log.text().find("Found match in ROOT current-user certificate store."),
              std::string::npos);
    // Found again in the repository: added once.
    EXPECT_EQ(repo->findBySubjectKeyId(akiText.getUtf8(), quiet), found);
    EXPECT_EQ(repo->repository().m_keys.getSize(), 1);

    // Without an identifier: by the issuer DN.
    SystemCertsHolder other;
    CertObj noAki("noaki.der");
    XString values;
    XString names;
    ASSERT_TRUE(noAki->getIssuerDNValues(values, quiet));
    ASSERT_TRUE(noAki->getIssuerDN(names, quiet));
    found = other.getSystemCerts()->findBySubjectDN(values, names, true, quiet);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(derOf(found), derOf(root.get()));
    EXPECT_EQ(other.getSystemCerts()->findBySubjectDN(values, names, true, quiet), found);
    EXPECT_EQ(other.getSystemCerts()->repository().m_keys.getSize(), 1);

    // An empty values text skips the repository and the caches; the store
    // search by names still adds the root, but the values lookup finds none.
    SystemCertsHolder third;
    XString empty;
    EXPECT_EQ(third.getSystemCerts()->findBySubjectDN(empty, names, true, quiet), nullptr);
    EXPECT_EQ(third.getSystemCerts()->repository().m_keys.getSize(), 1);
}

TEST_F(SystemCertsTest, LocalMachineRootsFromSslCertFile) {
    ScopedEnv file("SSL_CERT_FILE", certstoreFile("root.pem"));
    ScopedEnv dir("SSL_CERT_DIR", nullptr);
    CertObj inter("inter.der");
    CertObj root("root.der");
    XString akiText;
    DataBuffer aki;
    ASSERT_TRUE(inter->getAuthorityKeyId(aki, &akiText, quiet));
    RecordingLog log;
    log.m_verboseLogging = true;
    Certificate* found = repo->findBySubjectKeyId(akiText.getUtf8(), log);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(derOf(found), derOf(root.get()));
    EXPECT_NE(log.text().find("Found match in ROOT local-machine certificate store."),
              std::string::npos);
    EXPECT_TRUE(repo->isTrustAnchor(*root->getX509(), quiet));
}

TEST_F(SystemCertsTest, CrossSignedCaIsReplacedByItsRoot) {
    ScopedUserRoots roots(certstoreFile("root.pem"));
    CertObj cross("cross.der");
    CertObj root("root.der");
    // The server sent the cross-signed copy; the identifier lookup finds it
    // in the repository and swaps it for the stored self-signed root.
    ASSERT_TRUE(repo->addCertificate_2(cross.get(), quiet));
    const std::string ski = skiOf(cross.get());
    ASSERT_EQ(ski, skiOf(root.get()));
    RecordingLog log;
    Certificate* found = repo->findBySubjectKeyId(ski.c_str(), log);
    EXPECT_EQ(derOf(found), derOf(root.get()));
    EXPECT_NE(log.text().find("data: xCN = Zv Test Root CA"), std::string::npos);

    // A CA name ending in a mixed-case "Ca" does not qualify; one signed by
    // its own key is returned as it is.
    CertObj mixed("mixedca.der");
    log.reset();
    EXPECT_EQ(repo->checkReplaceCaCert(skiOf(mixed.get()).c_str(), mixed.get(), log), mixed.get());
    EXPECT_EQ(log.text().find("xCN"), std::string::npos);
    log.reset();
    EXPECT_EQ(repo->checkReplaceCaCert(ski.c_str(), root.get(), log), root.get());
    EXPECT_EQ(log.text().find("xCN"), std::string::npos);
    // " CA" with another identifier triggers the ROOT search, which finds
    // nothing for the intermediate.
    CertObj inter("inter.der");
    log.reset();
    EXPECT_EQ(repo->checkReplaceCaCert(skiOf(inter.get()).c_str(), inter.get(), log), inter.get());
    EXPECT_NE(log.text().find("data: xCN = Zv Test Intermediate CA"), std::string::npos);
}

TEST_F(SystemCertsTest, TrustAnchors) {
    ScopedEnv file("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
    CertObj root("root.der");
    CertObj cross("cross.der");
    CertObj impostor("impostor.der");
    CertObj inter("inter.der");
    {
        // Only added to the repository, as a server would send it: no anchor.
        ASSERT_TRUE(repo->addCertificate_2(root.get(), quiet));
        ASSERT_TRUE(repo->addCertificate_2(cross.get(), quiet));
        EXPECT_FALSE(repo->isTrustAnchor(*root->getX509(), quiet));
        EXPECT_FALSE(repo->isTrustAnchor(*cross->getX509(), quiet));
    }
    ScopedUserRoots roots(certstoreFile("root.pem"));
    SystemCertsHolder fresh;
    SystemCerts* sc = fresh.getSystemCerts();
    const struct {
        Certificate* cert;
        bool anchor;
        const char* what;
    } cases[] = {
        {root.get(), true, "the stored root"},
        {cross.get(), true, "same subject and key, another issuer"},
        {impostor.get(), false, "same subject, another key"},
        {inter.get(), false, "signed by the root"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sc->isTrustAnchor(*c.cert->getX509(), quiet), c.anchor) << c.what;
    }
}

TEST_F(SystemCertsTest, HolderSharesTheRepository) {
    SystemCertsHolder a;
    SystemCertsHolder b;
    SystemCerts* shared = a.getSystemCerts();
    EXPECT_EQ(shared->getRefCount(), 1);
    b.setSystemCerts(shared);
    EXPECT_EQ(shared->getRefCount(), 2);
    b.setSystemCerts(shared);
    b.setSystemCerts(nullptr);
    EXPECT_EQ(shared->getRefCount(), 2);
    EXPECT_EQ(b.getSystemCerts(), shared);
}

}  // namespace

TEST_F(SystemCertsTest, SystemRootsAreReadOnceAndAgainWhenTheirSourceChanges) {
    TempDir tmp;
    const std::string bundle = tmp.write("roots.pem", TempDir::read(certstoreFile("root.pem")));
    const std::string empty = tmp.write("empty.pem", "");
    ScopedEnv file("SSL_CERT_FILE", bundle);
    ScopedEnv dir("SSL_CERT_DIR", nullptr);
    CertObj inter("inter.der");
    CertObj root("root.der");
    DataBuffer aki;
    XString akiText;
    ASSERT_TRUE(inter->getAuthorityKeyId(aki, &akiText, quiet));

    // Each new repository (as each new TLS settings object) finds the root,
    // but the list is read once for all of them.
    const uint32_t before = SystemRootSnapshot::loadCount();
    for (int i = 0; i < 3; ++i) {
        SystemCertsHolder h;
        Certificate* found = h.getSystemCerts()->findBySubjectKeyId(akiText.getUtf8(), quiet);
        ASSERT_NE(found, nullptr) << i;
        EXPECT_EQ(derOf(found), derOf(root.get()));
        EXPECT_TRUE(h.getSystemCerts()->isTrustAnchor(*root->getX509(), quiet));
    }
    EXPECT_EQ(SystemRootSnapshot::loadCount(), before + 1);
    EXPECT_EQ(SystemRootSnapshot::current()->size(), 1u);

    // A new modification time: read again, once.
    std::filesystem::last_write_time(
        bundle, std::filesystem::last_write_time(bundle) + std::chrono::seconds(10));
    {
        SystemCertsHolder h;
        EXPECT_TRUE(h.getSystemCerts()->isTrustAnchor(*root->getX509(), quiet));
        EXPECT_TRUE(h.getSystemCerts()->isTrustAnchor(*root->getX509(), quiet));
    }
    EXPECT_EQ(SystemRootSnapshot::loadCount(), before + 2);

    // Another file named: its (empty) list replaces the old one, even for a
    // repository made before the change.
    SystemCertsHolder kept;
    EXPECT_TRUE(kept.getSystemCerts()->isTrustAnchor(*root->getX509(), quiet));
    {
        ScopedEnv other("SSL_CERT_FILE", empty);
        EXPECT_FALSE(kept.getSystemCerts()->isTrustAnchor(*root->getX509(), quiet));
        SystemCertsHolder h;
        EXPECT_EQ(h.getSystemCerts()->findBySubjectKeyId(akiText.getUtf8(), quiet), nullptr);
        EXPECT_EQ(SystemRootSnapshot::current()->size(), 0u);
    }
    EXPECT_EQ(SystemRootSnapshot::loadCount(), before + 3);
}

TEST_F(SystemCertsTest, SystemRootsFromAFolderBySubject) {
    // SSL_CERT_DIR alone (with SSL_CERT_FILE naming an empty file): the
    // search by subject DN finds the root among the folder's files, and a
    // file added to the folder is seen by the next search.
    TempDir tmp;
    const std::string empty = tmp.write("empty.pem", "");
    ASSERT_TRUE(std::filesystem::create_directory(tmp.file("certs")));
    ScopedEnv file("SSL_CERT_FILE", empty);
    ScopedEnv dir("SSL_CERT_DIR", tmp.file("certs"));
    CertObj noAki("noaki.der");
    CertObj root("root.der");
    XString values;
    XString names;
    ASSERT_TRUE(noAki->getIssuerDNValues(values, quiet));
    ASSERT_TRUE(noAki->getIssuerDN(names, quiet));
    {
        SystemCertsHolder h;
        EXPECT_EQ(h.getSystemCerts()->findBySubjectDN(values, names, true, quiet), nullptr);
    }
    (void)tmp.write("certs/root.pem", TempDir::read(certstoreFile("root.pem")));
    // The folder's time may not move within its clock's resolution.
    std::filesystem::last_write_time(
        tmp.file("certs"),
        std::filesystem::last_write_time(tmp.file("certs")) + std::chrono::seconds(10));
    SystemCertsHolder h;
    Certificate* found = h.getSystemCerts()->findBySubjectDN(values, names, true, quiet);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(derOf(found), derOf(root.get()));
}
