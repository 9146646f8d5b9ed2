#pragma once
// The DER of a certificate decoded for the few operations that need its
// exact bytes.

namespace zavora {

class Asn1;
class DataBuffer;
class LogBase;

// The outer Certificate SEQUENCE decoded one level (tbsCertificate,
// signatureAlgorithm and signature kept undecoded, so they re-encode byte for
// byte), with one reference for the caller; null when the DER is no SEQUENCE
// of at least three elements.
Asn1* decodeCertificateTop(const DataBuffer& der, LogBase& log);

}  // namespace zavora
