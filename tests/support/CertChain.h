#pragma once
// Certificate chains for the TLS settings of tests (a client certificate, a
// server's chain) made from DER files.

#include <string>

namespace zavora {
class CertChainRef;
class LogBase;
}  // namespace zavora

namespace zvtest {

// A chain of the one certificate of the DER file `certFile`, with the
// private key of the DER file `keyFile` unless that is empty, and one
// reference held for the caller, who releases it with decRefCount. A
// certificate or key that does not load, or a certificate the chain does
// not take, fails the test (not fatally).
zavora::CertChainRef* chainOfDerFiles(const std::string& certFile, const std::string& keyFile,
                                      zavora::LogBase& log);

}  // namespace zvtest
