#pragma once
// Helpers shared by the cipher tests: running our ciphers one-shot or in
// pieces, and running `openssl enc` as the reference.

#include <string>
#include <vector>

#include "support/Hex.h"

namespace zavora {
class _zvCrypt;
class _zvCryptContext;
class _zvSymSettings;
}  // namespace zavora

namespace zvtest {

// Runs the AES one-shot operation (mode, padding scheme) and returns the
// output; `ok` receives the result.
Bytes aesAll(bool encrypt, int mode, int padding, const Bytes& key, const Bytes& iv,
             const Bytes& data, bool* ok = nullptr);
// The segment operation of a cipher whose context is initialised, over the
// data cut into pieces of the given sizes (cycled until the data is used
// up); `ok` false when a piece failed (the pieces after it are not run).
Bytes segmentPieces(zavora::_zvCrypt& c, zavora::_zvCryptContext& ctx, zavora::_zvSymSettings& s,
                    bool encrypt, const Bytes& data, const std::vector<size_t>& pieceSizes,
                    bool* ok = nullptr);
// AES through segmentPieces with one kept context.
Bytes aesPieces(bool encrypt, int mode, const Bytes& key, const Bytes& iv, const Bytes& data,
                const std::vector<size_t>& pieceSizes);
// `openssl enc -<cipher> -nopad` over the data (iv may be empty); `ok` false
// when openssl failed. `extraArgs` go on the command line as they are (for
// example "-provider legacy -provider default" for the legacy ciphers).
Bytes opensslEnc(const std::string& cipher, bool encrypt, const Bytes& key, const Bytes& iv,
                 const Bytes& data, bool* ok = nullptr, const std::string& extraArgs = "");

}  // namespace zvtest
