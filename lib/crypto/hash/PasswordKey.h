#pragma once
// A 32-byte symmetric key derived from a password, for the library's
// password-based AES buffer encryption.

namespace zavora {

class DataBuffer;

// Clears out, then appends MD5(password) followed by MD5 of the password's
// standard base64 text (one line, "=" padded): 32 bytes. out is marked secure.
// False (out empty) only when memory runs out.
[[nodiscard]] bool passwordBytesToKey32(const DataBuffer& password, DataBuffer& out);
// The same over the bytes of a NUL-terminated text (null is the empty text).
[[nodiscard]] bool passwordToKey32(const char* password, DataBuffer& out);

}  // namespace zavora
