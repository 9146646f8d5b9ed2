// The index of the system trust list: subject Name hashes equal to OpenSSL's
// (the names of the links `openssl rehash` makes), and lookups that read a
// folder by those links yet answer as a search of the whole list does, in
// folders made by rehash and without links, with files that hold no
// certificate or one that does not read, names that share a hash, subjects
// held by several certificates, and a bundle beside a folder.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "pki/store/CertStoreTestUtil.h"
#include "pki/store/RootCertFields.h"
#include "pki/store/SystemCerts.h"
#include "pki/store/SystemCertsHolder.h"
#include "pki/store/SystemCertsRoots.h"
#include "pki/winsys/MsCertificate.h"
#include "pki/winsys/RuntimeBinding.h"
#include "pki/winsys/SysServices.h"
#include "pki/x509/Certificate.h"
#include "pki/x509/ZavoraX509.h"
#include "support/Hex.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

using namespace zavora;
using namespace zvtest;

namespace {

namespace fs = std::filesystem;

// The certificates of a PEM text, as DER.
std::vector<std::string> pemDers(const std::string& text) {
    DataBuffer db;
    EXPECT_TRUE(db.append(text.data(), static_cast<uint32_t>(text.size())));
    std::vector<std::string> ders;
    winsys::pemCertificates(db, ders);
    return ders;
}

// A buffer holding the bytes.
struct BufferOf : DataBuffer {
    explicit BufferOf(const std::string& s) {
        EXPECT_TRUE(append(s.data(), static_cast<uint32_t>(s.size())));
    }
};

// What the index reads of a certificate, and its hash.
struct Read {
    bool ok = false;
    std::string subject;
    std::string ski;
    uint32_t hash = 0;
};

Read readFields(const std::string& der) {
    Read r;
    RootCertFields f;
    std::string canonical;
    r.ok = readRootCertFields(reinterpret_cast<const uint8_t*>(der.data()), der.size(), f) &&
           canonicalName(f.subject, f.subjectLength, canonical);
    if (r.ok) {
        r.subject.assign(reinterpret_cast<const char*>(f.subject), f.subjectLength);
        r.ski = f.ski;
        r.hash = canonicalNameHash(canonical);
    }
    return r;
}

// The trustAnchorKey of a certificate's DER.
std::string anchorKeyOf(const std::string& der) {
    LogNull quiet;
    ZavoraX509* x = ZavoraX509::createNew();
    x->incRefCount();
    BufferOf db(der);
    std::string key;
    EXPECT_TRUE(x->loadX509Der(db, quiet) && trustAnchorKey(*x, key, quiet));
    x->decRefCount();
    return key;
}

std::string entryDer(const SystemRootEntry* e) { return e != nullptr ? e->der : "<none>"; }

std::string fixtureDer(const char* name) { return certstoreBytes(name); }

// A trust list of the folder alone (SSL_CERT_FILE naming an empty file).
class FolderTrust {
public:
    explicit FolderTrust(const TempDir& tmp, const std::string& folder)
        : m_file("SSL_CERT_FILE", tmp.write("empty-bundle", "")), m_dir("SSL_CERT_DIR", folder) {}

private:
    ScopedEnv m_file;
    ScopedEnv m_dir;
};

// A folder of PEM files, with or without the links of `openssl rehash`.
std::string makeFolder(const TempDir& tmp, const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& files, bool rehash) {
    const std::string dir = tmp.file(name);
    fs::create_directories(dir);
    for (const auto& [file, text] : files) {
        (void)tmp.write(name + "/" + file, text);
    }
    if (rehash) {
        bool ok = false;
        (void)runCommand("openssl rehash '" + dir + "' 2>&1", &ok);
        EXPECT_TRUE(ok);
    }
    // A folder's time may not move within its clock's resolution: a new
    // snapshot for every folder made.
    fs::last_write_time(dir, fs::file_time_type::clock::now() + std::chrono::seconds(1000));
    return dir;
}

// Each hash link of the system's certificate folder names the hash of the
// certificate it leads to; what the index reads without parsing equals what
// the full parse reads.
TEST(RootCertFields, SystemLinksNameTheHashOfTheirCertificates) {
    const fs::path folder = "/etc/ssl/certs";
    size_t checked = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() != 10 || name[8] != '.' || name[9] != '0' || !it->is_symlink()) {
            continue;
        }
        const std::vector<std::string> ders = pemDers(TempDir::read(it->path().string()));
        ASSERT_EQ(ders.size(), 1u) << name;
        const Read r = readFields(ders[0]);
        ASSERT_TRUE(r.ok) << name;
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08x", r.hash);
        EXPECT_EQ(name.substr(0, 8), hex) << it->path();
        LogNull quiet;
        winsys::SysCertContext* ctx = dynCertCreateCertificateContext(
            winsys::kX509Asn1Encoding, reinterpret_cast<const uint8_t*>(ders[0].data()),
            static_cast<uint32_t>(ders[0].size()), quiet);
        ASSERT_NE(ctx, nullptr) << name;
        DataBuffer ski;
        DataBuffer aki;
        msCertKeyIdentifier(ctx, ski, aki);
        EXPECT_EQ(r.ski, std::string(reinterpret_cast<const char*>(ski.getData()), ski.getSize()))
            << name;
        EXPECT_EQ(r.subject, std::string(reinterpret_cast<const char*>(ctx->subjectBlob.getData()),
                                         ctx->subjectBlob.getSize()))
            << name;
        (void)dynCertFreeCertificateContext(ctx, quiet);
        ++checked;
    }
    if (checked == 0) {
        GTEST_SKIP() << "no hash links in " << folder;
    }
    EXPECT_GT(checked, 50u);
}

// Subjects of every string type, with letters of both cases and runs of
// white space, multi-valued RDNs: the hash equals `openssl x509
// -subject_hash`.
TEST(RootCertFields, HashesEqualOpensslForEveryStringTypeAndSpacing) {
    TempDir tmp;
    struct Case {
        const char* mask;  // the string mask openssl encodes the values with
        const char* subject;
        bool multivalue;
    };
    const Case cases[] = {
        {"utf8only",
         "/CN=  Mixed   CASE\tName  /O=Zv \xc3\x9cnic\xc3\xb6"
         "de/C=DE",
         false},
        {"default", "/CN=Caf\xc3\xa9 BMP/OU=A  b   C/O=\xe4\xb8\xad Org", false},
        {"nombstr", "/CN=Caf\xc3\xa9 T61/O=Zv Org", false},
        {"pkix", "/CN=a+OU=B  b/O=c/emailAddress=Mixed@Example.TEST", true},
        {"utf8only", "/DC=org/DC=Example/CN= x ", false},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string stem = "c" + std::to_string(i++);
        const std::string base = tmp.file(stem);
        (void)tmp.write(stem + ".cnf", std::string("[req]\ndistinguished_name=dn\nstring_mask=") +
                                           c.mask + "\nutf8=yes\n[dn]\n");
        bool ok = false;
        (void)runCommand(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
            "-keyout '" +
                base + ".key' -out '" + base + ".pem' -days 2 -config '" + base + ".cnf' " +
                (c.multivalue ? "-multivalue-rdn " : "") + "-subj '" + c.subject + "' 2>&1",
            &ok);
        ASSERT_TRUE(ok) << c.subject;
        const std::string want =
            runCommand("openssl x509 -noout -subject_hash -in '" + base + ".pem'", &ok);
        ASSERT_TRUE(ok) << c.subject;
        const std::vector<std::string> ders = pemDers(TempDir::read(base + ".pem"));
        ASSERT_EQ(ders.size(), 1u);
        const Read r = readFields(ders[0]);
        ASSERT_TRUE(r.ok) << c.subject;
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08x\n", r.hash);
        EXPECT_EQ(want, hex) << c.subject << " (" << c.mask << ")";
    }
}

// Names and certificates the index cannot read without parsing: refused,
// never misread; every bit of a certificate flipped in turn reads or is
// refused without a read past its bytes (the sanitizer builds see one).
TEST(RootCertFields, RefusesWhatIsNotStrictDer) {
    const std::string der = fixtureDer("root.der");
    RootCertFields f;
    ASSERT_TRUE(readRootCertFields(reinterpret_cast<const uint8_t*>(der.data()), der.size(), f));
    std::string canonical;
    const std::string name(reinterpret_cast<const char*>(f.subject), f.subjectLength);
    ASSERT_TRUE(canonicalName(f.subject, f.subjectLength, canonical));
    for (size_t cut = 0; cut < der.size(); cut += 7) {
        EXPECT_FALSE(readRootCertFields(reinterpret_cast<const uint8_t*>(der.data()), cut, f))
            << cut;
    }
    for (size_t cut = 0; cut < name.size(); ++cut) {
        EXPECT_FALSE(canonicalName(reinterpret_cast<const uint8_t*>(name.data()), cut, canonical))
            << cut;
    }
    for (size_t i = 0; i < der.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            std::string flipped = der;
            flipped[i] = static_cast<char>(flipped[i] ^ (1 << bit));
            std::vector<uint8_t> exact(flipped.begin(), flipped.end());
            if (!readRootCertFields(exact.data(), exact.size(), f)) {
                continue;
            }
            // Read: the subject lies within the bytes, and it is the subject
            // the full parse finds whenever that parse takes the bytes too.
            ASSERT_TRUE(f.subject >= exact.data() &&
                        f.subjectLength <=
                            static_cast<size_t>(exact.data() + exact.size() - f.subject))
                << i << '/' << bit;
            (void)canonicalName(f.subject, f.subjectLength, canonical);
            ZavoraX509* x = ZavoraX509::createNew();
            ASSERT_NE(x, nullptr);
            x->incRefCount();
            DataBuffer whole;
            DataBuffer subject;
            LogNull log;
            if (whole.append(exact.data(), static_cast<uint32_t>(exact.size())) &&
                x->loadX509Der(whole, log) && x->getSubjectNameDer(subject, log)) {
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(subject.getData()),
                                      subject.getSize()),
                          std::string(reinterpret_cast<const char*>(f.subject), f.subjectLength))
                    << i << '/' << bit;
            }
            x->decRefCount();
        }
    }
    // A length in the long form where the short one is owed.
    std::string loose = name;
    loose.insert(1, 1, '\x81');
    EXPECT_FALSE(
        canonicalName(reinterpret_cast<const uint8_t*>(loose.data()), loose.size(), canonical));
    // An invalid UTF8String value.
    const std::string badUtf8 =
        std::string("\x30\x0c\x31\x0a\x30\x08\x06\x03\x55\x04\x03\x0c\x01", 13) + "\xff";
    EXPECT_FALSE(
        canonicalName(reinterpret_cast<const uint8_t*>(badUtf8.data()), badUtf8.size(), canonical));
}

// The fixtures of the index tests: a root, a copy of its subject and key
// signed by another root (cross), its subject with another key (impostor),
// the other root and an intermediate.
struct Fixtures {
    const std::string root = fixtureDer("root.der");
    const std::string cross = fixtureDer("cross.der");
    const std::string impostor = fixtureDer("impostor.der");
    const std::string other = fixtureDer("other.der");
    const std::string inter = fixtureDer("inter.der");
    const std::string leaf = fixtureDer("leaf.der");
    const Read rootRead = readFields(root);
    const Read otherRead = readFields(other);
    const Read leafRead = readFields(leaf);

    std::vector<std::pair<std::string, std::string>> files() const {
        return {{"root.pem", certstoreBytes("root.pem")},
                {"cross.pem", certstoreBytes("cross.pem")},
                {"impostor.pem", certstoreBytes("impostor.pem")},
                {"other.pem", certstoreBytes("other.pem")},
                {"inter.pem", certstoreBytes("inter.pem")},
                // Files that hold no certificate.
                {"README", "not a certificate\n"},
                {"root.der", certstoreBytes("root.der")},
                {"empty.pem", ""}};
    }
};

// What the lookups answer on a trust list holding the fixtures, checked
// against the searches of the whole list.
void checkAnswers(const SystemRootSnapshot& roots, const Fixtures& fx) {
    const BufferOf rootName(fx.rootRead.subject);
    const BufferOf rootSki(fx.rootRead.ski);
    for (bool prefer : {true, false}) {
        const SystemRootEntry* byName = roots.findBySubjectName(rootName, &rootSki, prefer);
        EXPECT_EQ(entryDer(byName), entryDer(roots.findBySubjectKeyId(rootSki, prefer)));
        if (prefer) {
            // The self-signed one wins over the cross-signed copy.
            EXPECT_EQ(entryDer(byName), fx.root);
        }
    }
    EXPECT_TRUE(roots.isAnchor(anchorKeyOf(fx.root)));
    EXPECT_TRUE(roots.isAnchor(anchorKeyOf(fx.cross)));
    EXPECT_TRUE(roots.isAnchor(anchorKeyOf(fx.impostor)));
    EXPECT_TRUE(roots.isAnchor(anchorKeyOf(fx.inter)));
    EXPECT_FALSE(roots.isAnchor(anchorKeyOf(fx.leaf)));
    const BufferOf otherName(fx.otherRead.subject);
    EXPECT_EQ(entryDer(roots.findBySubjectName(otherName, nullptr, false)), fx.other);
    const BufferOf leafName(fx.leafRead.subject);
    EXPECT_EQ(roots.findBySubjectName(leafName, nullptr, false), nullptr);
    // The subject lookup without a key identifier: the first (unexpired) of
    // the three of that subject, as the search by the subject's text finds.
    XString names;
    CertObj rootCert("root.der");
    LogNull quiet;
    ASSERT_TRUE(rootCert->getSubjectDN(names, quiet));
    EXPECT_EQ(entryDer(roots.findBySubjectName(rootName, nullptr, false)),
              entryDer(roots.findBySubjectPart("DN", names)));
}

// A folder made by `openssl rehash`: the files no link leads to are read
// with the list, the rest only when a lookup asks for their hash (the three
// certificates of the root's subject), a miss reads none; the answers are
// those of the whole list.
TEST(SystemRootIndex, RehashedFolderIsReadByHash) {
    Fixtures fx;
    TempDir tmp;
    const std::string dir = makeFolder(tmp, "certs", fx.files(), true);
    FolderTrust trust(tmp, dir);
    const std::shared_ptr<const SystemRootSnapshot> roots = SystemRootSnapshot::current();
    // README, root.der and empty.pem: no link leads to them.
    EXPECT_EQ(roots->folderFilesRead(), 3u);
    EXPECT_FALSE(roots->isAnchor(anchorKeyOf(fx.leaf)));
    EXPECT_EQ(roots->folderFilesRead(), 3u);
    const BufferOf rootName(fx.rootRead.subject);
    const BufferOf rootSki(fx.rootRead.ski);
    EXPECT_EQ(entryDer(roots->findBySubjectName(rootName, &rootSki, true)), fx.root);
    EXPECT_EQ(roots->folderFilesRead(), 6u);
    EXPECT_TRUE(roots->isAnchor(anchorKeyOf(fx.impostor)));
    EXPECT_EQ(roots->folderFilesRead(), 6u);
    checkAnswers(*roots, fx);
    EXPECT_EQ(roots->size(), 5u);
}

// Without links every file is read with the list; the answers are the same.
TEST(SystemRootIndex, FolderWithoutLinksIsReadWhole) {
    Fixtures fx;
    TempDir tmp;
    const std::vector<std::pair<std::string, std::string>> files = fx.files();
    const std::string dir = makeFolder(tmp, "plain", files, false);
    (void)fs::create_directory(dir + "/subfolder");
    FolderTrust trust(tmp, dir);
    const std::shared_ptr<const SystemRootSnapshot> roots = SystemRootSnapshot::current();
    EXPECT_EQ(roots->folderFilesRead(), files.size());
    checkAnswers(*roots, fx);
    EXPECT_EQ(roots->size(), 5u);
}

// A link whose hash is the root's holds another subject (as two subjects
// whose hashes collide would): read with the others of that hash and passed
// over; the other root is still found through its own link.
TEST(SystemRootIndex, LinksOfOneHashWithAnotherSubject) {
    Fixtures fx;
    TempDir tmp;
    const std::string dir = makeFolder(tmp, "certs", fx.files(), true);
    char collision[32];
    std::snprintf(collision, sizeof collision, "%08x.9", fx.rootRead.hash);
    (void)tmp.write(std::string("certs/") + collision, certstoreBytes("other.pem"));
    fs::last_write_time(dir, fs::file_time_type::clock::now() + std::chrono::seconds(2000));
    FolderTrust trust(tmp, dir);
    const std::shared_ptr<const SystemRootSnapshot> roots = SystemRootSnapshot::current();
    const size_t atLoad = roots->folderFilesRead();
    const BufferOf rootName(fx.rootRead.subject);
    const BufferOf rootSki(fx.rootRead.ski);
    EXPECT_EQ(entryDer(roots->findBySubjectName(rootName, &rootSki, true)), fx.root);
    EXPECT_EQ(roots->folderFilesRead(), atLoad + 4);
    checkAnswers(*roots, fx);
}

// Files whose certificates do not read (a PEM block with a line of its
// base64 missing, one cut short, one with a byte that is not base64), at
// links of the root's hash and among the files no link leads to: read and
// passed over, the good ones of that hash still found, the answers those of
// the whole list.
TEST(SystemRootIndex, MalformedFilesAmongGoodOnes) {
    Fixtures fx;
    TempDir tmp;
    const std::string dir = makeFolder(tmp, "certs", fx.files(), true);
    const std::string pem = certstoreBytes("root.pem");
    std::vector<std::string> lines;
    for (size_t at = 0; at < pem.size();) {
        const size_t end = pem.find('\n', at);
        lines.push_back(pem.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? pem.size() : end + 1;
    }
    ASSERT_GT(lines.size(), 12u);
    const auto joined = [&](size_t drop, size_t stopAt, bool badByte) {
        std::string out;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i == drop || (i >= stopAt && i + 1 < lines.size())) {
                continue;
            }
            std::string line = lines[i];
            if (badByte && i == 5) {
                line[10] = '!';
            }
            out += line + "\n";
        }
        return out;
    };
    const std::string missingLine = joined(8, lines.size(), false);
    const std::string cutShort = joined(lines.size(), 6, false);
    const std::string notBase64 = joined(lines.size(), lines.size(), true);
    ASSERT_TRUE(pemDers(missingLine).empty() || !readFields(pemDers(missingLine)[0]).ok);
    const struct {
        const char* slot;  // after the root's hash
        const std::string& text;
    } broken[] = {{".7", missingLine}, {".8", cutShort}, {".9", notBase64}};
    char name[32];
    for (const auto& b : broken) {
        std::snprintf(name, sizeof name, "%08x%s", fx.rootRead.hash, b.slot);
        (void)tmp.write(std::string("certs/") + name, b.text);
    }
    (void)tmp.write("certs/broken.pem", missingLine + cutShort);
    fs::last_write_time(dir, fs::file_time_type::clock::now() + std::chrono::seconds(3000));
    FolderTrust trust(tmp, dir);
    const std::shared_ptr<const SystemRootSnapshot> roots = SystemRootSnapshot::current();
    const size_t atLoad = roots->folderFilesRead();
    const BufferOf rootName(fx.rootRead.subject);
    const BufferOf rootSki(fx.rootRead.ski);
    EXPECT_EQ(entryDer(roots->findBySubjectName(rootName, &rootSki, true)), fx.root);
    // The three good certificates of that hash and the three broken files.
    EXPECT_EQ(roots->folderFilesRead(), atLoad + 6);
    checkAnswers(*roots, fx);
    EXPECT_EQ(roots->size(), 5u);
}

// The bundle comes first in the store order, then the folder; a certificate
// in both counts once.
TEST(SystemRootIndex, BundleBeforeFolder) {
    Fixtures fx;
    TempDir tmp;
    const std::string bundle =
        tmp.write("bundle.pem", certstoreBytes("cross.pem") + certstoreBytes("inter.pem"));
    const std::string dir = makeFolder(
        tmp, "certs",
        {{"root.pem", certstoreBytes("root.pem")}, {"inter.pem", certstoreBytes("inter.pem")}},
        true);
    ScopedEnv file("SSL_CERT_FILE", bundle);
    ScopedEnv folder("SSL_CERT_DIR", dir);
    const std::shared_ptr<const SystemRootSnapshot> roots = SystemRootSnapshot::current();
    const BufferOf rootName(fx.rootRead.subject);
    const BufferOf rootSki(fx.rootRead.ski);
    // The cross-signed copy of the bundle is the first of the root's key...
    EXPECT_EQ(entryDer(roots->findBySubjectName(rootName, &rootSki, false)), fx.cross);
    EXPECT_EQ(entryDer(roots->findBySubjectKeyId(rootSki, false)), fx.cross);
    // ... the self-signed root of the folder the one preferred.
    EXPECT_EQ(entryDer(roots->findBySubjectName(rootName, &rootSki, true)), fx.root);
    EXPECT_EQ(entryDer(roots->findBySubjectKeyId(rootSki, true)), fx.root);
    EXPECT_EQ(roots->size(), 3u);
}

// Every root of the system in three lists (a folder made by rehash, one
// without links, a bundle): each found by its subject and key identifier as
// the search by key identifier alone finds it, and an anchor.
TEST(SystemRootIndex, SystemRootsAnswerAlikeInEveryLayout) {
    std::vector<std::pair<std::string, std::string>> files;
    std::string bundleText;
    std::error_code ec;
    for (fs::directory_iterator it("/etc/ssl/certs", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() > 4 && name.substr(name.size() - 4) == ".pem") {
            files.push_back({name, TempDir::read(it->path().string())});
            bundleText += files.back().second;
        }
    }
    if (files.size() < 10) {
        GTEST_SKIP() << "too few system roots";
    }
    TempDir tmp;
    const std::string hashed = makeFolder(tmp, "hashed", files, true);
    const std::string plain = makeFolder(tmp, "plain", files, false);
    const std::string bundle = tmp.write("bundle.pem", bundleText);
    const std::string empty = tmp.write("empty.pem", "");
    const struct {
        std::string file;
        std::string dir;
    } layouts[] = {{empty, hashed}, {empty, plain}, {bundle, ""}};
    for (const auto& layout : layouts) {
        ScopedEnv file("SSL_CERT_FILE", layout.file);
        ScopedEnv dir("SSL_CERT_DIR", layout.dir.empty() ? nullptr : layout.dir.c_str());
        const std::shared_ptr<const SystemRootSnapshot> roots = SystemRootSnapshot::current();
        for (const auto& [name, text] : files) {
            const std::vector<std::string> ders = pemDers(text);
            ASSERT_EQ(ders.size(), 1u) << name;
            const Read r = readFields(ders[0]);
            ASSERT_TRUE(r.ok) << name;
            const BufferOf subject(r.subject);
            EXPECT_TRUE(roots->isAnchor(anchorKeyOf(ders[0]))) << name;
            if (r.ski.empty()) {
                EXPECT_NE(roots->findBySubjectName(subject, nullptr, false), nullptr) << name;
                continue;
            }
            const BufferOf ski(r.ski);
            EXPECT_EQ(entryDer(roots->findBySubjectName(subject, &ski, true)),
                      entryDer(roots->findBySubjectKeyId(ski, true)))
                << name << " in " << layout.file << " " << layout.dir;
        }
    }
}

// The repository's lookups for an issuer by its Name find the root of a
// folder made by rehash through its link alone, as the lookups without the
// Name find it; a cross-signed CA in the repository is replaced by its root
// there too.
TEST(SystemRootIndex, IssuerLookupsOfTheRepository) {
    Fixtures fx;
    TempDir tmp;
    const std::string dir = makeFolder(tmp, "certs",
                                       {{"root.pem", certstoreBytes("root.pem")},
                                        {"impostor.pem", certstoreBytes("impostor.pem")},
                                        {"other.pem", certstoreBytes("other.pem")}},
                                       true);
    FolderTrust trust(tmp, dir);
    LogNull quiet;
    CertObj inter("inter.der");
    CertObj noAki("noaki.der");
    DataBuffer aki;
    XString akiText;
    ASSERT_TRUE(inter->getAuthorityKeyId(aki, &akiText, quiet));
    DataBuffer issuer;
    ASSERT_TRUE(inter->getX509()->getIssuerNameDer(issuer, quiet));
    {
        SystemCertsHolder h;
        Certificate* found =
            h.getSystemCerts()->findIssuerBySubjectKeyId(akiText.getUtf8(), issuer, quiet);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(derOf(found), fx.root);
        EXPECT_EQ(SystemRootSnapshot::current()->folderFilesRead(), 2u);
    }
    XString values;
    XString names;
    ASSERT_TRUE(noAki->getIssuerDNValues(values, quiet));
    ASSERT_TRUE(noAki->getIssuerDN(names, quiet));
    SystemCertsHolder byName;
    SystemCertsHolder byText;
    Certificate* a =
        byName.getSystemCerts()->findIssuerBySubjectDN(values, names, issuer, true, quiet);
    Certificate* b = byText.getSystemCerts()->findBySubjectDN(values, names, true, quiet);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(derOf(a), derOf(b));

    // The cross-signed CA as a server would send it.
    SystemCertsHolder h;
    CertObj cross("cross.der");
    ASSERT_TRUE(h.getSystemCerts()->addCertificate_2(cross.get(), quiet));
    StringBuffer ski;
    ASSERT_TRUE(cross->getSubjectKeyId(ski, quiet));
    Certificate* replaced =
        h.getSystemCerts()->findIssuerBySubjectKeyId(ski.getString(), issuer, quiet);
    EXPECT_EQ(derOf(replaced), fx.root);
}

}  // namespace
