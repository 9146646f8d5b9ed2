#pragma once
// Helpers shared by the cipher tests: running our ciphers one-shot or in
// pieces, and running `openssl enc` as the reference.

#include <string>
#include <vector>

#include "support/Hex.h"

namespace zvtest {

// Runs the AES one-shot operation (mode, padding scheme) and returns the
// output; `ok` receives the result.
Bytes aesAll(bool encrypt, int mode, int padding, const Bytes& key, const Bytes& iv,
             const Bytes& data, bool* ok = nullptr);
// Runs the segment operation with one kept context over the data cut into
// pieces of the given sizes (cycled until the data is used up).
Bytes aesPieces(bool encrypt, int mode, const Bytes& key, const Bytes& iv, const Bytes& data,
                const std::vector<size_t>& pieceSizes);
// `openssl enc -<cipher> -nopad` over the data (iv may be empty); `ok` false
// when openssl failed.
Bytes opensslEnc(const std::string& cipher, bool encrypt, const Bytes& key, const Bytes& iv,
                 const Bytes& data, bool* ok = nullptr);

}  // namespace zvtest
