#pragma once
// What the index of the system trust list reads of a certificate without
// parsing it: the subject Name, the Name's canonical form and hash (the hash
// that names the links of a certificate folder), the subject key identifier.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zavora {

// The fields of one DER certificate, read by walking its TBSCertificate
// (strict DER only: definite minimal lengths, one-byte tags). Pointers point
// into the certificate's bytes.
struct RootCertFields {
    const uint8_t* subject = nullptr;  // the subject Name, tag and length included
    size_t subjectLength = 0;
    // The subject key identifier (the octets inside the extension's value);
    // skiKnown false when an extension of that type is not a plain OCTET
    // STRING (the full parse then decides).
    bool skiKnown = true;
    std::string ski;
};

// Reads the fields; false when the bytes are not a certificate in strict DER
// (the full parse then decides what they are).
bool readRootCertFields(const uint8_t* der, size_t n, RootCertFields& out);

// The canonical form of a DER Name: for each RDN, a SET of its attributes
// sorted as DER sorts them, each attribute's value of a string type (UTF8,
// BMP, Universal, Printable, T61, IA5, Visible) rewritten as a UTF8String of
// its text with ASCII letters in lower case, white space at both ends dropped
// and inner runs of white space made one blank; other values unchanged; the
// RDNs one after another without the outer SEQUENCE. Two Names that compare
// equal under it name the same entity (RFC 5280 7.1) as OpenSSL compares
// them. False when the bytes are not a Name in strict DER.
bool canonicalName(const uint8_t* name, size_t n, std::string& out);

// The first four bytes of the SHA-1 of a canonical Name, read little-endian:
// the hash `openssl rehash` names a certificate's link after ("%08x.N").
uint32_t canonicalNameHash(const std::string& canonical);

}  // namespace zavora
