#pragma once
// HTTP Digest authentication (RFC 2617, MD5 and MD5-sess, qop absent or
// "auth"): the value of the "Authorization" field answering a 401 response
// whose "WWW-Authenticate" field carries a Digest challenge.

#include <cstdint>

namespace zavora {

class LogBase;
class StringBuffer;

// Computes the "Authorization" value for the Digest challenge in
// `wwwAuthenticate` (the whole field value, beginning with the scheme word).
// The challenge is read as RFC 7235 auth-params: name=token or
// name=quoted-string (quoted-pairs undone), comma-separated; quoted values
// keep their commas. `login`, `method` and `uri` enter the hashes as given;
// `password` is used, never logged. `out` is cleared first and holds the
// complete value beginning with "Digest", or stays empty when the call fails:
// a qop other than empty or "auth", an algorithm other than MD5 or MD5-sess,
// or a failing random source. Every call draws a new client nonce and uses
// the nonce count 1.
[[nodiscard]] bool calcDigestAuthHeader(const char* login, const char* password,
                                        const char* method, const char* uri,
                                        const char* wwwAuthenticate, StringBuffer& out,
                                        LogBase& log);

// Draws the client nonce (8 lower-case hex digits of 4 random bytes) into
// `cnonce`, computes HA1 (the session variant when `algorithm` equals
// "md5-sess" without regard to case) and the response (32 lower-case hex
// digits) into `response`. False when the random source fails.
[[nodiscard]] bool digestHa1(const char* algorithm, const char* nonce, const char* user,
                             const char* realm, const char* password, const char* method,
                             const char* qop, const char* uri, StringBuffer& cnonce,
                             StringBuffer& response, LogBase& log);

// The request digest from the 16-byte HA1 as 32 lower-case hex digits and a
// terminating zero in `out`: MD5(HA1:nonce:nc:cnonce:qop:HA2) with a
// non-empty qop, else MD5(HA1:nonce:HA2), HA2 being MD5(method:uri).
void digestResponse(const uint8_t ha1[16], const char* nonce, const char* nonceCount,
                    const char* cnonce, const char* qop, const char* method, const char* uri,
                    char out[33]);

// Test seam: when set, the client nonce's 4 bytes come from `fn` instead of
// the random source (a false return is a failing source). Null restores the
// random source.
using DigestNonceSource = bool (*)(uint8_t out[4]);
void setDigestNonceSourceForTest(DigestNonceSource fn);

}  // namespace zavora
