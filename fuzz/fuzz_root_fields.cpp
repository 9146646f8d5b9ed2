// Fuzz target: what the index of the system trust list reads of a
// certificate without parsing it (the subject Name and key identifier), and
// the canonical form of a Name whose hash names a folder's links. The input
// is a certificate's DER, or any bytes.
//
// Checked: nothing is read past the input; when the reader takes the bytes
// and the full certificate parser loads them too, both see the same subject
// Name (for one input in eight, chosen by its bytes: the full parse costs
// some hundred times the reader's and would set the pace); the canonical
// form of a Name, put in a SEQUENCE again, is a Name whose canonical form is
// the same bytes (canonicalising is idempotent, so that two spellings of one
// Name meet in one hash).

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "pki/store/RootCertFields.h"
#include "pki/x509/ZavoraX509.h"

namespace {

// The DER of a SEQUENCE holding the bytes.
std::string inSequence(const std::string& body) {
    std::string out(1, '\x30');
    size_t n = body.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else {
        std::string len;
        for (; n != 0; n >>= 8) {
            len.insert(len.begin(), static_cast<char>(n & 0xFF));
        }
        out += static_cast<char>(0x80 | len.size());
        out += len;
    }
    return out + body;
}

void checkCanonical(const uint8_t* name, size_t n) {
    std::string canonical;
    if (!zavora::canonicalName(name, n, canonical)) {
        return;
    }
    (void)zavora::canonicalNameHash(canonical);
    const std::string again = inSequence(canonical);
    std::string twice;
    ZV_FUZZ_CHECK(
        zavora::canonicalName(reinterpret_cast<const uint8_t*>(again.data()), again.size(), twice),
        "a canonical Name reads as a Name");
    ZV_FUZZ_CHECK(twice == canonical, "canonicalising a canonical Name changes nothing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const zvfuzz::ExactCopy input(data, size);
    if (!input.ok()) {
        return 0;
    }
    // The input read as a Name of its own.
    checkCanonical(input.data(), size);

    zavora::RootCertFields fields;
    if (!zavora::readRootCertFields(input.data(), size, fields)) {
        return 0;
    }
    ZV_FUZZ_CHECK(fields.subject >= input.data() && fields.subjectLength <= size &&
                      fields.subject + fields.subjectLength <= input.data() + size,
                  "the subject lies inside the input");
    checkCanonical(fields.subject, fields.subjectLength);

    uint32_t fnv = 2166136261u;
    for (size_t i = 0; i < size; ++i) {
        fnv = (fnv ^ input.data()[i]) * 16777619u;
    }
    if ((fnv & 7u) != 0) {
        return 0;
    }
    zavora::LogNull log;
    zavora::ZavoraX509* x = zavora::ZavoraX509::createNew();
    if (x == nullptr) {
        return 0;
    }
    x->incRefCount();
    zavora::DataBuffer der;
    zavora::DataBuffer subject;
    if (der.append(input.data(), input.size()) && x->loadX509Der(der, log) &&
        x->getSubjectNameDer(subject, log)) {
        const std::string full(reinterpret_cast<const char*>(subject.getData()), subject.getSize());
        const std::string read(reinterpret_cast<const char*>(fields.subject), fields.subjectLength);
        ZV_FUZZ_CHECK(full == read, "the reader and the full parse see one subject");
    }
    x->decRefCount();
    return 0;
}
