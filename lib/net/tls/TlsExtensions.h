#pragma once
// The hello extensions, one small function each: the server's reading of the
// extensions of a received ClientHello, the client's reading of those of a
// received ServerHello (or HelloRetryRequest) and EncryptedExtensions, and
// the client's building of those of its ClientHello. Internal to the TLS
// engine.
//
// A reading function gets exactly the extension's data on a bounded reader
// and the message object it fills; it returns false with the reason in the
// log and the alert to send set. The checks that need the whole extension
// block (a repeated type, an extension not offered, what a message may carry,
// one extension against another) are the callers'.

#include <cstdint>

namespace zavora {

class DataBuffer;
class LogBase;
class StringBuffer;
class TlsClientHello;
class TlsReader;
class TlsServerHello;

namespace tls {

// A failed parse: the reason in the log, the alert to send in `alert`.
struct Refusal {
    uint8_t& alert;
    LogBase& log;
    bool operator()(const char* text, uint8_t code) const;
};

// ---- A server reading a ClientHello ----

// Reads one extension of a received ClientHello into hello. The extensions
// the server acts on, and the ones whose malformed bodies peers are expected
// to refuse, must add up exactly (decode_error; illegal_parameter for a
// well-formed value that is not allowed); any other type is skipped.
bool readClientHelloExtension(uint32_t type, TlsReader data, TlsClientHello& hello, uint8_t& alert,
                              LogBase& log);

// ---- A client reading a ServerHello or EncryptedExtensions ----

// Reads one extension of a received ServerHello into hello, whose
// m_helloRetryRequest is already known. Types it does not read are true.
bool readServerHelloExtension(uint32_t type, TlsReader data, TlsServerHello& hello,
                              const Refusal& refuse);

// Checks one extension of a received EncryptedExtensions: those whose body
// the client reads the same way there and in a ServerHello.
bool readEncryptedExtension(uint32_t type, TlsReader data, const Refusal& refuse);

}  // namespace tls
}  // namespace zavora
