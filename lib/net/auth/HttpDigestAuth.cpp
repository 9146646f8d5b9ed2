/*
 * Builds the Authorization value that answers an HTTP Digest challenge. calcDigestAuthHeader
 * drives the work: it parses the challenge into a DigestChallenge, turns away an algorithm or qop
 * it cannot compute, obtains the client nonce and the response from digestHa1, and writes the
 * parameters out. digestHa1 hashes the login data and hands the result to digestResponse, which
 * mixes in the nonces, method and URI. What is hashed must be what is sent, because the server
 * recomputes the response from the header. The only changeable state shared between calls is the
 * atomic nonce source.
 */
#include "net/auth/HttpDigestAuth.h"

#include <atomic>
#include <cstring>
#include <initializer_list>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/SecureZero.h"
#include "core/text/AsciiChar.h"
#include "core/text/StringBuffer.h"
#include "core/text/ZvStr.h"
#include "crypto/hash/zvMd5.h"
#include "crypto/random/RandomSource.h"

namespace zavora {

namespace {

// Atomic so that it can be replaced while another thread computes a digest. digestHa1 loads it
// once per call and so tests and calls the same pointer.
std::atomic<DigestNonceSource> g_nonceSource{nullptr};

// Hashed into the response and also sent as nc, so both places must use this same eight-digit
// text.
constexpr char kNonceCount[] = "00000001";

// `out` needs 2 * n + 1 bytes. The high half of a byte comes first, so 0xA7 becomes "a7". The
// lower case matters, because these digits are themselves hashed again.
void hexLower(const uint8_t* bytes, uint32_t n, char* out) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (uint32_t i = 0; i < n; ++i) {
        out[2 * i] = kHex[bytes[i] >> 4];
        out[2 * i + 1] = kHex[bytes[i] & 0x0F];
    }
    out[2 * n] = '\0';
}

// MD5 of the parts joined with ':' (a null part is empty).
void md5Joined(std::initializer_list<const char*> parts, uint8_t out[16]) {
    _zvMd5 md5;
    bool first = true;
    for (const char* part : parts) {
        // The separator precedes every part but the first, also when a part is null or empty: the
        // parts "a", null, "b" are hashed as "a::b". Dropping it for empty parts would change the
        // digest.
        if (!first) {
            md5.update(":", 1);
        }
        first = false;
        if (part != nullptr) {
            md5.update(part, static_cast<uint32_t>(std::strlen(part)));
        }
    }
    md5.final(out);
}

// The auth-params of a Digest challenge this client reads.
struct DigestChallenge {
    StringBuffer realm;
    StringBuffer nonce;
    StringBuffer algorithm;
    StringBuffer qop;
    StringBuffer opaque;
    // Tells a parameter that was present from one that was left out: algorithm="" sets this while
    // the string stays empty.
    bool hasAlgorithm = false;
};

// Reads the auth-params after the scheme word (RFC 7235 section 2.1):
//   auth-param = token BWS "=" BWS ( token / quoted-string )
// separated by commas with optional white space. The first occurrence of a
// name counts. Reading stops at the end, at a parameter without "=" (the
// next challenge's scheme) or at a syntax error, keeping what was read.
void parseChallenge(const char* s, DigestChallenge& ch) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    while (asciiIsWhite(*p)) {
        ++p;
    }
    // The scheme word.
    if (cstrNICmp(reinterpret_cast<const char*>(p), "Digest", 6) == 0 &&
        (p[6] == '\0' || asciiIsWhite(p[6]))) {
        // Skipped only as a whole word. Any other scheme is read as a parameter name, so "Basic
        // realm=x" ends the parsing at once: no "=" follows "Basic".
        p += 6;
    }
    // Indexed like kNames and targets below. A flag is needed besides the stored string, since an
    // empty first value must still block a later duplicate.
    bool seen[5] = {};
    StringBuffer value;
    for (;;) {
        while (*p == ',' || asciiIsWhite(*p)) {
            ++p;
        }
        // Points into the challenge and has no terminator of its own, so the length goes with it
        // into the comparison below.
        const unsigned char* name = p;
        while (asciiIsTokenChar(*p)) {
            ++p;
        }
        const uint32_t nameLen = static_cast<uint32_t>(p - name);
        if (nameLen == 0) {
            return;
        }
        while (asciiIsBlank(*p)) {
            ++p;
        }
        if (*p != '=') {
            return;
        }
        ++p;
        while (asciiIsBlank(*p)) {
            ++p;
        }
        value.clear();
        if (*p == '"') {
            ++p;
            const unsigned char* start = p;
            for (;;) {
                if (*p == '\0') {
                    return;  // unterminated quoted-string
                }
                if (*p == '"') {
                    break;
                }
                // The run before the backslash is copied, then the escaped character alone, and
                // `start` moves past both. For a\"b the appends are "a", then the quote, then "b"
                // with the closing run.
                if (*p == '\\') {
                    // A backslash as the last character has nothing to escape, and stepping over
                    // two bytes would pass the terminating zero.
                    if (p[1] == '\0') {
                        return;
                    }
                    if (!value.appendN(start, static_cast<uint32_t>(p - start)) ||
                        !value.appendChar(static_cast<char>(p[1]))) {
                        return;
                    }
                    p += 2;
                    start = p;
                    continue;
                }
                ++p;
            }
            if (!value.appendN(start, static_cast<uint32_t>(p - start))) {
                return;
            }
            ++p;
        } else {
            const unsigned char* start = p;
            while (asciiIsTokenChar(*p)) {
                ++p;
            }
            if (!value.appendN(start, static_cast<uint32_t>(p - start))) {
                return;
            }
        }
        static constexpr const char* kNames[5] = {"realm", "nonce", "algorithm", "qop",
                                                  "opaque"};
        StringBuffer* targets[5] = {&ch.realm, &ch.nonce, &ch.algorithm, &ch.qop, &ch.opaque};
        for (int i = 0; i < 5; ++i) {
            // The length has to match as well, or a parameter named "q" would be taken for "qop".
            // A name that is not in the table matches nothing and its value is dropped.
            if (!seen[i] && std::strlen(kNames[i]) == nameLen &&
                cstrNICmp(reinterpret_cast<const char*>(name), kNames[i], nameLen) == 0) {
                seen[i] = true;
                if (!targets[i]->setString(value.getString())) {
                    return;
                }
                if (i == 2) {
                    ch.hasAlgorithm = true;
                }
                break;
            }
        }
        // After a value: white space, then a comma or the end.
        while (asciiIsWhite(*p)) {
            ++p;
        }
        // The value is already stored at this point, so nonce="a" followed by a stray word still
        // leaves the nonce "a".
        if (*p != ',' && *p != '\0') {
            return;
        }
    }
}

// Appends `name="value"` with '"' and '\' escaped as quoted-pairs.
bool appendQuoted(StringBuffer& out, const char* name, const char* value, bool first = false) {
    // `first` leaves out the separator for the parameter that directly follows the scheme word.
    if (!first && !out.append(", ")) {
        return false;
    }
    if (!out.append2(name, "=\"")) {
        return false;
    }
    for (const char* q = value; *q; ++q) {
        if ((*q == '"' || *q == '\\') && !out.appendChar('\\')) {
            return false;
        }
        if (!out.appendChar(*q)) {
            return false;
        }
    }
    return out.appendChar('"');
}

}  // namespace

void setDigestNonceSourceForTest(DigestNonceSource fn) { g_nonceSource.store(fn); }

void digestResponse(const uint8_t ha1[16], const char* nonce, const char* nonceCount,
                    const char* cnonce, const char* qop, const char* method, const char* uri,
                    char out[33]) {
    uint8_t digest[16];
    char ha2Hex[33];
    // `digest` is used twice: HA2 must be saved as hex before the final hash overwrites it.
    md5Joined({method, uri}, digest);
    hexLower(digest, 16, ha2Hex);
    char ha1Hex[33];
    hexLower(ha1, 16, ha1Hex);
    if (qop != nullptr && *qop != '\0') {
        md5Joined({ha1Hex, nonce, nonceCount, cnonce, qop, ha2Hex}, digest);
    } else {
        md5Joined({ha1Hex, nonce, ha2Hex}, digest);
    }
    hexLower(digest, 16, out);
    // Whoever holds HA1 can compute responses without the password, so the hex copy is wiped.
    os::secureZero(ha1Hex, sizeof(ha1Hex));
}

// Yields the finished response; HA1 itself stays inside and is wiped. The client nonce goes back
// to the caller because the server needs the same value to check the response. A failed append
// also returns false.
bool digestHa1(const char* algorithm, const char* nonce, const char* user, const char* realm,
               const char* password, const char* method, const char* qop, const char* uri,
               StringBuffer& cnonce, StringBuffer& response, LogBase& log) {
    cnonce.clear();
    response.clear();
    uint8_t rnd[4];
    const DigestNonceSource source = g_nonceSource.load();
    const bool drawn = source != nullptr ? source(rnd) : genRandomFill(4, rnd);
    if (!drawn) {
        log.logError("Failed to generate random bytes.");
        return false;
    }
    char cnonceHex[9];
    hexLower(rnd, 4, cnonceHex);
    if (!cnonce.append(cnonceHex)) {
        return false;
    }

    uint8_t ha1[16];
    md5Joined({user, realm, password}, ha1);
    StringBuffer alg;
    if (!alg.append(algorithm)) {
        // This exit does not reach the wipe further down, so it needs its own.
        os::secureZero(ha1, sizeof(ha1));
        return false;
    }
    if (alg.equalsIgnoreCase("md5-sess")) {
        // RFC 2617 3.2.2.2: A1 = H(user:realm:password) ":" nonce ":" cnonce.
        char ha1Hex[33];
        hexLower(ha1, 16, ha1Hex);
        // The result replaces the plain HA1, so the call below serves both variants unchanged.
        md5Joined({ha1Hex, nonce, cnonceHex}, ha1);
        os::secureZero(ha1Hex, sizeof(ha1Hex));
    }

    char resp[33];
    digestResponse(ha1, nonce, kNonceCount, cnonceHex, qop, method, uri, resp);
    os::secureZero(ha1, sizeof(ha1));
    return response.append(resp);
}

bool calcDigestAuthHeader(const char* login, const char* password, const char* method,
                          const char* uri, const char* wwwAuthenticate, StringBuffer& out,
                          LogBase& log) {
    out.clear();
    // appendQuoted reads its value without a null check, so null arguments become empty strings
    // here.
    login = login != nullptr ? login : "";
    password = password != nullptr ? password : "";
    method = method != nullptr ? method : "";
    uri = uri != nullptr ? uri : "";
    wwwAuthenticate = wwwAuthenticate != nullptr ? wwwAuthenticate : "";
    {
        LogContextExitor ctx(log, "params");
        log.logData("login", login);
        log.logData("httpMethod", method);
        log.logData("httpUri", uri);
    }
    log.logData("WwwAuthenticate", wwwAuthenticate);

    DigestChallenge ch;
    parseChallenge(wwwAuthenticate, ch);
    log.logData("realm", ch.realm.getString());
    log.logData("nonce", ch.nonce.getString());
    log.logData("algorithm", ch.algorithm.getString());
    log.logData("qop", ch.qop.getString());

    ch.algorithm.trim();
    // A challenge without an algorithm means MD5. The pointer may look into ch.algorithm, which
    // must therefore stay unchanged until digestHa1 has returned.
    const char* algorithm = ch.algorithm.getSize() != 0 ? ch.algorithm.getString() : "md5";
    if (!ch.algorithm.equalsIgnoreCase("md5") && !ch.algorithm.equalsIgnoreCase("md5-sess") &&
        ch.algorithm.getSize() != 0) {
        log.logError("Unsupported algorithm for HTTP digest authentication.");
        return false;
    }
    // An absent qop passes and later selects the shorter digest, without nc and cnonce.
    if (ch.qop.getSize() != 0 && !ch.qop.equalsIgnoreCase("auth")) {
        log.logError("Unsupported qop for HTTP digest authentication.");
        return false;
    }

    StringBuffer cnonce;
    StringBuffer response;
    if (!digestHa1(algorithm, ch.nonce.getString(), login, ch.realm.getString(), password, method,
                   ch.qop.getString(), uri, cnonce, response, log)) {
        return false;
    }

    // The same condition as in digestResponse, so qop, nc and cnonce are sent exactly when they
    // were hashed.
    const bool withQop = ch.qop.getSize() != 0;
    // The chain stops at the first failed append. A full value reads: Digest username="u",
    // realm="r", nonce="n", uri="/a", algorithm="MD5", qop=auth, nc=00000001, cnonce="...",
    // response="...", opaque="...".
    bool ok = out.append("Digest ") && appendQuoted(out, "username", login, true) &&
              appendQuoted(out, "realm", ch.realm.getString()) &&
              appendQuoted(out, "nonce", ch.nonce.getString()) &&
              appendQuoted(out, "uri", uri);
    // Echoed only when the challenge named one; the md5 fallback is not written.
    if (ok && ch.hasAlgorithm && ch.algorithm.getSize() != 0) {
        ok = appendQuoted(out, "algorithm", ch.algorithm.getString());
    }
    if (ok && withQop) {
        // RFC 2617 3.2.2: qop and nc are unquoted; nc and cnonce go only with qop.
        ok = out.append3(", qop=", ch.qop.getString(), ", nc=") && out.append(kNonceCount) &&
             appendQuoted(out, "cnonce", cnonce.getString());
    }
    if (ok) {
        ok = appendQuoted(out, "response", response.getString());
    }
    if (ok && ch.opaque.getSize() != 0) {
        ok = appendQuoted(out, "opaque", ch.opaque.getString());
    }
    if (!ok) {
        // Removes the parameters appended before the failure, so the caller never sees half a
        // header value.
        out.clear();
        return false;
    }
    if (log.m_verboseLogging) {
        log.logData("AuthorizationHdr", out.getString());
    }
    return true;
}

}  // namespace zavora
