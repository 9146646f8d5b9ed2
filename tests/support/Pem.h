#pragma once
// PEM text for tests that feed DER to the library's PEM readers.

#include <string>

#include "support/Hex.h"

namespace zvtest {

// PEM text of DER bytes under the label ("PUBLIC KEY" ...): base64 written
// here, independently of the library's encoder, in lines of 64.
std::string pemOf(const std::string& label, const Bytes& der);

}  // namespace zvtest
