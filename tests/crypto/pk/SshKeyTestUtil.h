#pragma once
// Helpers of the SSH key-file tests: a key's numbers as text, the same text
// from python3-cryptography for a reference file, and key files made by
// ssh-keygen and puttygen.

#include <string>

#include "core/buffer/DataBuffer.h"
#include "crypto/pk/zvPublicKey.h"

namespace sshkeytest {

// The key's kind and numbers as lower-case hex without leading zeros,
// separated by spaces: "rsa n e [d p q]", "dsa p q g y [x]", "ec x y [d]",
// "ed25519 pub [seed]"; the bracketed private numbers only when withPrivate.
// "empty" for an empty container.
std::string keyNumbers(const zavora::_zvPublicKey& key, bool withPrivate);

// The same text for the private key in a PEM or OpenSSH file (unencrypted),
// printed by python3-cryptography; empty when python fails.
std::string pythonKeyNumbers(const std::string& path, bool withPrivate);

// The bytes of the first PEM block's base64 body of the text.
bool pemBody(const std::string& text, zavora::DataBuffer& out);

// Python defining openssh_fields(path): the fields of an OpenSSH private-key
// file encrypted under bcrypt, read with base64 and struct, as (cipher name,
// kdf name, salt, rounds, private section), the names and section as bytes.
extern const char* const kPythonOpenSshFields;

// Runs a shell command with a time bound; the test fails when it does.
std::string run(const std::string& cmd);

}  // namespace sshkeytest
