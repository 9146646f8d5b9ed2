#pragma once
// The HTTP authentication schemes the library answers challenges with, one
// row each: the request drivers (a 401's WWW-Authenticate) and the proxy
// code (a 407's Proxy-Authenticate, the CONNECT handshake) read this table.

#include <cstddef>
#include <cstdint>

namespace zavora {

class ClsNtlm;
class LogBase;
class StringBuffer;
class XString;
class ZavoraSSPI;

// What a scheme computes its Authorization value from.
struct HttpAuthInput {
    XString& login;
    // The plain password; the caller wipes it.
    const StringBuffer& password;
    XString& domain;
    // Request method and target (Digest hashes them).
    const char* method;
    const char* uri;
    // The whole challenge field value that offers the scheme.
    const StringBuffer& challenge;
    // Answers the server's challenge of a handshake's first round.
    bool secondStep;
    // Security-package state (NTLM without a login, Negotiate, Kerberos);
    // null: those schemes fail with "notSupported" logged.
    ZavoraSSPI* sspi;
};

struct HttpAuthScheme {
    enum Rounds : uint8_t {
        // One value answers the challenge.
        kOneRound,
        // A first message, then the answer to the server's challenge (NTLM).
        kTwoRounds,
        // As many rounds as the security package asks for.
        kPackageRounds,
    };
    // The scheme word (RFC 9110 11.1), matched without regard to case.
    const char* name;
    Rounds rounds;
    // Chosen by itself only over TLS: elsewhere the password would travel
    // readable (Basic).
    bool needsTls;
    // The "HttpAuth" progress note when the scheme is chosen, or null.
    const char* progressNote;
    // The complete value ("<name> ..."), appended to `out`; `finished` is set
    // when a package's handshake is complete. False with the reason logged.
    bool (*compute)(HttpAuthInput& in, bool& finished, StringBuffer& out, LogBase& log);
};

// The schemes in the order a response offering several is answered:
// Digest, NTLM (the own NTLM with a login, else the security package),
// Negotiate, Kerberos, Basic.
const HttpAuthScheme* httpAuthSchemes(size_t& count);
// The scheme whose name begins `value` (an Authorization or challenge
// value, case ignored); null when none.
const HttpAuthScheme* findHttpAuthScheme(const char* value);

// "Basic " and the base64 of login ":" password (the bytes as given).
void appendBasicCredentials(const StringBuffer& login, const StringBuffer& password,
                            StringBuffer& out);
// An NTLM client as every own NTLM exchange sets it up: the credentials,
// NTLMv2 and LMv2 responses, this computer as the workstation, then the test
// hook below. Null when memory runs out; the caller releases it
// (decRefCountChecked).
ClsNtlm* newNtlmClient(XString& login, XString& password, XString& domain);
// Tests only: called on each NTLM client newNtlmClient prepares (to fix its
// client challenge and time stamp); null removes it.
using NtlmPrepareFn = void (*)(ClsNtlm& ntlm);
void setNtlmPrepareForTest(NtlmPrepareFn fn);

}  // namespace zavora
