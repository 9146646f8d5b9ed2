#pragma once
// The OAuth 1.0a Authorization value of a request (RFC 5849).

#include <cstdint>

namespace zavora {

class DataBuffer;
class ExtPtrArray;
class HttpControl;
class HttpRequestData;
class LogBase;
class StringBuffer;

// Computes the OAuth 1.0a Authorization value of one request from the
// request settings' OAuth1Params and appends it to `out` ("OAuth " and the
// quoted parameters; no header name, no line end). `fullUrl` is the URL the
// request goes to (its query parameters are signed); `body` and
// `bodyContentType` are the request's parameters and content type, or null
// when the request has none: the parameters are signed only when the content
// type is "application/x-www-form-urlencoded" (ASCII case ignored).
//
// Writes into the settings: the timestamp, the nonce and the signature; an
// empty callback becomes "oob" and an empty signature method "HMAC-SHA1".
// Methods: "HMAC-SHA1", "HMAC-SHA256" and the "RSA-" methods (SHA-256 for
// those beginning with "RSA-SHA2", else SHA-1, signed with the DER key).
// False with the reason in the log (`out` may then hold part of the value)
// for PLAINTEXT, an unknown method, an RSA method without a usable key or
// signature, a URL that gives no base string URI, or a random source that
// fails.
bool addOAuth1Header(HttpControl& control, const char* fullUrl, const char* verb,
                     const HttpRequestData* body, const char* bodyContentType, StringBuffer& out,
                     LogBase& log);

// The signature base string of RFC 5849 §3.4.1: the upper-cased verb, the
// base string URI of the URL and the normalised parameters, each encoded
// (§3.6) and joined by '&'. The parameters are the URL's query parameters
// (read as a form: '+' is a blank, a piece without '=' has an empty value,
// empty pieces and empty names are skipped) and `params` (StringPair items,
// plain text); all are encoded, then sorted by name and value. `out` is
// replaced. False with "Failed to get base string URI" when the URL is not
// an http or https URL.
bool oauth1SignatureBaseString(const char* verb, const char* fullUrl, const ExtPtrArray& params,
                               StringBuffer& out, LogBase& log);

// RSASSA-PKCS1-v1_5 signature of the bytes with the DER private key and the
// digest id (1 SHA-1, 7 SHA-256), appended to `sig`. False with a message
// when the key does not load ("Failed to parse RSA key for OAUTH
// RSA-SHA1.") or the signature cannot be made.
bool oauth1RsaSign(const DataBuffer& derKey, int32_t hashId, const StringBuffer& data,
                   DataBuffer& sig, LogBase& log);

// Tests only: the source of the timestamp (seconds since 1970) and of the
// nonce text; null restores the clock and the random nonce.
using OAuth1ClockFn = int64_t (*)();
using OAuth1NonceFn = void (*)(StringBuffer& nonce);
void setOAuth1ClockForTest(OAuth1ClockFn fn);
void setOAuth1NonceForTest(OAuth1NonceFn fn);

}  // namespace zavora
