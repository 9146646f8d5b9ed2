#pragma once
// The strict DER reader of DSA and ECDSA signatures: SEQUENCE { INTEGER r, INTEGER s }.

#include <cstdint>

namespace zavora {

class LogBase;
class mp_int;

// Reads a signature in strict DER: one SEQUENCE holding exactly two INTEGERs and nothing
// after it, definite lengths in their shortest form, and INTEGERs minimally encoded and
// non-negative. Anything else (BER forms, extra data, a third element, negative or padded
// INTEGERs) is refused, so that one signature has one encoding. On failure the result is
// false with one of these errors:
//   "Failed to ASN.1 decode DSA signature"            the outer element is malformed, or bytes
//                                                     follow it;
//   "Top-level ASN.1 item is not a constructed item."  the outer element is not a SEQUENCE;
//   "ASN.1 structure is invalid (1)" / "(3)"           the first / second INTEGER is missing;
//   "ASN.1 structure is invalid (2)" / "(4)"           the first / second element is not a
//                                                     strict INTEGER;
//   "ASN.1 structure is invalid (5)"                   the SEQUENCE holds more than two elements.
// r and s are then unspecified.
bool decodeDerSignature(const uint8_t* der, uint32_t len, mp_int& r, mp_int& s, LogBase& log);

}  // namespace zavora
