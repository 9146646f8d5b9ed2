// Deterministic mutations of certificate and key DER through both decoders,
// their writers and the XML form: nothing may crash, hang or leak (ASan
// watches). Every bit of every identifier and length octet is flipped, one
// bit of every content byte (a different one from byte to byte), and the
// input is cut at every length.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "crypto/asn1/Asn1.h"
#include "crypto/asn1/AsnItem.h"
#include "doc/xml/ClsXml.h"
#include "pki/asn1/Asn1TestUtil.h"
#include "support/Mutate.h"

using zavora::Asn1;
using zavora::DataBuffer;
using zavora::StringBuffer;

namespace {

const char* const kFixtures[] = {"cert_plain.der", "rsa1024_pkcs1.der", "rsa1024_spki.der",
                                 "p256_sec1.der", "p256_pkcs8_encrypted.der"};

// Every reader over one input; returns how many of them accepted it.
int exercise(const std::string& input, bool withXmlObject) {
    const auto* p = reinterpret_cast<const uint8_t*>(input.data());
    const auto n = static_cast<uint32_t>(input.size());
    zavora::LogNull log;
    int accepted = 0;

    uint32_t consumed = 0;
    Asn1* full = zavora::DecodeToAsn(p, n, consumed, log);
    if (full != nullptr) {
        ++accepted;
        EXPECT_LE(consumed, n);
        DataBuffer der;
        (void)full->encodeToDer(der, true, log);
        full->decRefCount();
    }

    Asn1* lazy = zavora::decodeToAsnQuiet(p, n, log);
    if (lazy != nullptr) {
        (void)lazy->decodeDeferred(false, log);
        for (int32_t i = 0; i < lazy->numParts(); ++i) {
            (void)lazy->getPart(i)->decodeDeferred(true, log);
        }
        DataBuffer der;
        (void)lazy->encodeToDer(der, false, log);
        lazy->decRefCount();
    }

    zavora::AsnItem* item = zavora::decodeAsn(p, n, consumed, log);
    if (item != nullptr) {
        ++accepted;
        EXPECT_LE(consumed, n);
        StringBuffer xml;
        (void)item->toXml(xml);
        DataBuffer der;
        (void)item->encodeDer(der);
        delete item;
    }

    DataBuffer in;
    (void)in.ensureCapacity(n);
    (void)in.append(p, n);
    // Lenient with the first element only (as certificates are read), and
    // strict with every element.
    for (bool strict : {false, true}) {
        StringBuffer xml;
        if (zavora::der_to_xml(in, strict, !strict, xml, log) && !strict) {
            ++accepted;
            if (withXmlObject) {
                zavora::ClsXml* x = zavora::ClsXml::createNew();
                DataBuffer back;
                if (x->loadXmlSb(xml, false, log)) {
                    (void)zavora::xml_to_der(*x, back, log);
                }
                x->decRefCountChecked();
            }
        }
    }
    return accepted;
}

// Marks the identifier and length octets of every node of the tree.
void markHeaders(Asn1* node, uint32_t offset, std::vector<bool>& header) {
    DataBuffer der;
    zavora::LogNull log;
    ASSERT_TRUE(node->encodeToDer(der, false, log));
    const uint32_t content = node->m_primitive ? node->m_contentLength : [&] {
        uint32_t sum = 0;
        for (int32_t i = 0; i < node->numParts(); ++i) {
            DataBuffer child;
            (void)node->getPart(i)->encodeToDer(child, false, log);
            sum += child.getSize();
        }
        return sum;
    }();
    const uint32_t hl = der.getSize() - content;
    for (uint32_t i = 0; i < hl; ++i) {
        header[offset + i] = true;
    }
    uint32_t at = offset + hl;
    for (int32_t i = 0; i < node->numParts(); ++i) {
        DataBuffer child;
        (void)node->getPart(i)->encodeToDer(child, false, log);
        markHeaders(node->getPart(i), at, header);
        at += child.getSize();
    }
}

}  // namespace

// One test per fixture, so that CTest runs them side by side.
class Asn1Mutation : public ::testing::TestWithParam<const char*> {};

TEST_P(Asn1Mutation, BitFlipsAndTruncations) {
    const zvtest::Bytes bytes = zvtest::fixture(GetParam());
    ASSERT_FALSE(bytes.empty());
    const std::string base(bytes.begin(), bytes.end());
    EXPECT_EQ(exercise(base, true), 3);

    uint32_t consumed = 0;
    zavora::LogNull log;
    zvtest::NodeRef tree(
        zavora::DecodeToAsn(bytes.data(), static_cast<uint32_t>(bytes.size()), consumed, log));
    ASSERT_NE(tree.get(), nullptr);
    std::vector<bool> header(bytes.size(), false);
    markHeaders(tree.get(), 0, header);

    size_t runs = 0;
    for (size_t i = 0; i < base.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            if (!header[i] && bit != static_cast<int>(i % 8)) {
                continue;
            }
            std::string m = base;
            m[i] = static_cast<char>(m[i] ^ (1 << bit));
            // The XML object reads the text back where the structure changed.
            (void)exercise(m, header[i]);
            ++runs;
        }
    }
    zvtest::forEachTruncation(base, [&](const std::string& m) {
        (void)exercise(m, false);
        ++runs;
    });
    EXPECT_GT(runs, base.size() * 2);
}

INSTANTIATE_TEST_SUITE_P(CertificatesAndKeys, Asn1Mutation, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             std::string name = p.param;
                             for (char& c : name) {
                                 if (c == '.') {
                                     c = '_';
                                 }
                             }
                             return name;
                         });
