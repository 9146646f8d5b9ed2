/*
 * Reads certificates out of a system store opened read-only, and turns names, buffers and index
 * ranges into plain values that a test can compare. A listing keeps its own references until it is
 * destroyed, and the store is closed after them.
 */
#include "pki/winsys/WinsysTestUtil.h"

#include "core/text/XString.h"

using namespace zavora;
using namespace zavora::winsys;

namespace zvtest {

StoreListing::StoreListing(uint32_t location, const char16_t* name) {
    m_store = CertOpenStore(kStoreProvSystemW, 0, 0, location | kStoreReadOnlyFlag, name);
    if (m_store == nullptr) {
        return;
    }
    SysCertContext* c = nullptr;
    while ((c = CertEnumCertificatesInStore(m_store, c)) != nullptr) {
        // The next enumeration call frees the context passed to it, so the list needs a reference
        // of its own.
        m_contexts.push_back(CertDuplicateCertificateContext(c));
    }
}

StoreListing::~StoreListing() {
    for (SysCertContext* c : m_contexts) {
        (void)CertFreeCertificateContext(c);
    }
    (void)CertCloseStore(m_store, kCloseStoreCheckFlag);
}

std::string nameToStr(const DataBuffer& nameBlob) {
    uint32_t n = CertNameToStrW(kX509Asn1Encoding, nameBlob, 3, nullptr, 0);
    if (n == 0) {
        return "<failed>";
    }
    // n counts the terminating null, which is why c_str() is used below.
    std::u16string w(n, u'\0');
    uint32_t got = CertNameToStrW(kX509Asn1Encoding, nameBlob, 3, w.data(), n);
    if (got != n) {
        return "<length differs>";
    }
    XString x;
    (void)x.appendUtf16(w.c_str());
    return x.getUtf8();
}

Bytes bytesOf(const DataBuffer& b) { return Bytes(b.getData(), b.getData() + b.getSize()); }

std::vector<size_t> sampleIndexes(size_t n, size_t count) {
    std::vector<size_t> out;
    if (n == 0) {
        return out;
    }
    if (count > n) {
        count = n;
    }
    for (size_t i = 0; i < count; ++i) {
        // For n = 10 and count = 3 this gives 0, 3, 6; with count capped at n, no index repeats.
        out.push_back(i * n / count);
    }
    return out;
}

}  // namespace zvtest
