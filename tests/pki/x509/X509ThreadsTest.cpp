// One certificate read by several threads at once: every operation moves the
// tree's single current node under the certificate's lock, so concurrent
// readers must see exactly what a lone reader sees. A leaf is verified
// against its issuer at the same time (the leaf's lock, then the issuer's).

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "pki/x509/X509TestUtil.h"
#include "support/TempDir.h"

using zavora::LogNull;
using zavora::StringBuffer;
using zavora::XString;
using zavora::ZavoraX509;

namespace {

// What one reader gets from the certificate, as one text.
std::string readAll(ZavoraX509& cert, ZavoraX509& leaf) {
    LogNull log;
    std::string out;
    XString x;
    StringBuffer sb;
    (void)cert.dn_getDN(true, true, x, log);
    out += zvtest::utf8(x) + "|";
    (void)cert.getIssuerCN(x, log);
    out += zvtest::utf8(x) + "|";
    x.clear();
    (void)cert.getSerialNumber(x);
    out += zvtest::utf8(x) + "|";
    (void)cert.getSubjectKeyIdentifier(sb, log);
    out += std::string(sb.getString()) + "|";
    (void)cert.getRfc822Name(x, log);
    out += zvtest::utf8(x) + "|";
    x.clear();
    (void)cert.getSpkiFingerprint(StringBuffer("sha256"), StringBuffer("base64"), x, log);
    out += zvtest::utf8(x) + "|";
    out += cert.isExpired(log) ? "expired|" : "valid|";
    out += leaf.isIssuedBy(cert, log) ? "issued|" : "not issued|";
    out += leaf.verifyCertSignature(&cert, log) ? "verified" : "not verified";
    return out;
}

TEST(X509Threads, ConcurrentReadersSeeWhatOneReaderSees) {
    zvtest::TempDir dir;
    (void)zvtest::runIn(
        dir.path(),
        "openssl ecparam -name prime256v1 -genkey -noout -out k.pem && "
        "openssl req -x509 -new -key k.pem -subj '/O=Shared/CN=Shared CA' -days 30 "
        "-addext subjectAltName=DNS:a.example,DNS:b.example -out ca.pem && "
        "openssl req -new -key k.pem -subj /CN=leaf -out leaf.csr && "
        "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey k.pem -days 1 -out leaf.pem");
    zvtest::CertRef ca;
    zvtest::CertRef leaf;
    ASSERT_TRUE(ca.load(zvtest::firstPemDer(dir.file("ca.pem"))));
    ASSERT_TRUE(leaf.load(zvtest::firstPemDer(dir.file("leaf.pem"))));
    const std::string expected = readAll(*ca, *leaf);
    ASSERT_NE(expected.find("Shared CA"), std::string::npos);

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                if (readAll(*ca, *leaf) != expected) {
                    mismatches.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
