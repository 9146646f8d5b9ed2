#pragma once
// Helpers shared by the cipher tests: running our ciphers one-shot or in
// pieces, and running `openssl enc` as the reference.

#include <cstdint>
#include <string>
#include <vector>

#include "support/Hex.h"

namespace zavora {
class LogBase;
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
// A block cipher set up for a test: algorithm id, mode, key length in bits
// (stored as given), key, IV (none when empty) and RC2 effective bits.
struct CipherSpec {
    int id = 0;
    int mode = 0;
    int keyBits = 0;
    Bytes key;
    Bytes iv;
    int rc2Bits = 128;
};
// The one-shot operation of the cipher made by createNewCrypt (padding scheme
// given); `ok` receives the result. The input must come back at its length.
Bytes cipherAll(const CipherSpec& spec, bool encrypt, int padding, const Bytes& data,
                bool* ok = nullptr);
// The segment operation through segmentPieces with one kept context, loaded
// and initialised as the one-shot operation does.
Bytes cipherPieces(const CipherSpec& spec, bool encrypt, const Bytes& data,
                   const std::vector<size_t>& pieceSizes);
// initCrypt (encrypt direction, no context) with keyLengthBits and the
// secretKey bytes as given.
bool keyCipher(zavora::_zvCrypt& c, int32_t bits, const Bytes& key, zavora::LogBase& log);
// `openssl enc -<cipher> -nopad` over the data (iv may be empty); `ok` false
// when openssl failed. `extraArgs` go on the command line as they are (for
// example "-provider legacy -provider default" for the legacy ciphers).
Bytes opensslEnc(const std::string& cipher, bool encrypt, const Bytes& key, const Bytes& iv,
                 const Bytes& data, bool* ok = nullptr, const std::string& extraArgs = "");

}  // namespace zvtest
