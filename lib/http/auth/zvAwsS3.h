#pragma once
// Credentials and scope of the S3 methods, and the two AWS request-signing
// schemes (Signature Version 2 and Version 4).

#include <cstdint>

#include "core/text/StringBuffer.h"

namespace zavora {

class LogBase;
class MimeHeader;

// Holds what an HTTP object signs its S3 requests with and computes the
// value of their "Authorization" header. It sends nothing: the caller hands
// it the verb, the resource (Version 2) or canonical URI and query
// (Version 4), the object's default request header and the body, and puts
// the returned value into the default request header. Version 4 also writes
// "x-amz-date" and "x-amz-content-sha256" into that header, which the
// request then carries.
//
// Object names go into the resource and the canonical URI already encoded
// by awsEncodeObjectKey (the same text the request line carries): the path
// encoders applied here leave that text as it is.
//
// The strings are 8-bit texts used byte for byte; the secret key is kept in
// a secure buffer, wiped when it is replaced and when the object goes. No
// lock of its own: it runs under the lock of the HTTP object that owns it.
class _zvAwsS3 {
public:
    _zvAwsS3();
    // Wipes the secret key.
    virtual ~_zvAwsS3();
    _zvAwsS3(const _zvAwsS3&) = delete;
    _zvAwsS3& operator=(const _zvAwsS3&) = delete;

    // ---- Settings ----

    // The secret key; the old bytes are wiped first. Null clears it.
    void setSecretAccessKey(const char* secret);
    void setAccessKeyId(const char* id) { accessKeyId.setString(id != nullptr ? id : ""); }
    void setRegionName(const char* region) {
        regionName.setString(region != nullptr ? region : "");
    }
    void setServiceName(const char* service) {
        serviceName.setString(service != nullptr ? service : "");
    }
    void setSignatureVersion(int32_t version) { signatureVersion = version; }

    // 2 selects Signature Version 2, 4 Version 4.
    int32_t signatureVersion = 4;
    StringBuffer accessKeyId;
    // Secure: wiped on replacement and destruction.
    StringBuffer secretAccessKey;
    StringBuffer regionName;
    StringBuffer serviceName;

    // ---- Signatures ----

    // Version 2. `resource` is the bucket and object path with an optional
    // "?" and sub-resources (null: none). `body`/`bodyLen` are the bytes in
    // memory (null and 0 when none); `givenMd5` a base64 Content-MD5 of a body
    // not passed, such as a file (or null); `contentType` may be null;
    // `dateText` is the "Date" header the request carries. Clears both
    // outputs; `outMd5` receives the Content-MD5 that was signed (empty when
    // none) and `outValue` "AWS " id ":" signature. Always true.
    bool awsAuthHeaderV2(const char* verb, const MimeHeader& header, const char* resource,
                         const uint8_t* body, uint32_t bodyLen, const char* givenMd5,
                         const char* contentType, const char* dateText, StringBuffer& outMd5,
                         StringBuffer& outValue, LogBase& log);

    // Version 4. `canonicalUri` is "/" or "/" followed by the encoded object
    // name; `canonicalQuery` the query without "?" (empty or null when none).
    // Sets "x-amz-date" and "x-amz-content-sha256" in the header and switches
    // off the folding of every signed field. `payloadHash`: used unchanged
    // when not empty on entry, otherwise filled with the lower-case hex
    // SHA-256 of the body (of empty input without a body). `outValue` is
    // cleared first. False, with the reason in the log and `outValue` empty,
    // when the header has no "Host" or no "x-amz-content-sha256" field.
    bool awsAuthHeaderV4(const char* verb, const char* canonicalUri, const char* canonicalQuery,
                         MimeHeader& header, const uint8_t* body, uint32_t bodyLen,
                         StringBuffer& payloadHash, StringBuffer& outValue, LogBase& log);

    // ---- Steps (public for the S3 methods and tests) ----

    // Appends the canonical x-amz- lines of Version 2: every field whose name
    // begins with "x-amz-" except "x-amz-date", name lower-cased, sorted by
    // name; the values of fields sharing a name joined by ',' in header
    // order; names and values trimmed; each line "name:value" LF.
    static bool buildAmzHeadersV2(const MimeHeader& header, StringBuffer& out);

    // Clears `out` and writes the Version 2 string to sign (see
    // awsAuthHeaderV2 for the arguments); `outMd5` receives the Content-MD5
    // line's text.
    static bool s3_buildStringToSign(const char* verb, const MimeHeader& header,
                                     const char* resource, const uint8_t* body, uint32_t bodyLen,
                                     const char* givenMd5, const char* contentType,
                                     const char* dateText, StringBuffer& outMd5, StringBuffer& out,
                                     LogBase& log);

    // Clears both outputs and writes the Version 4 canonical header lines
    // (each "name:value" LF) and the signed-header list ("a;b;c") of the
    // fields named "host", "content-type", "content-md5" or beginning with
    // "x-amz-" (ASCII case ignored), sorted by lower-cased name. Fields that
    // share a name give one line, their values joined by ','; each value is
    // rendered as the request writes it in UTF-8, trimmed, with runs of
    // blanks and tabs made one blank. Switches off each signed field's
    // folding. False with the message in the log when "host" or
    // "x-amz-content-sha256" is missing.
    static bool constructAmzHeadersV4(MimeHeader& header, StringBuffer& canonicalHeaders,
                                      StringBuffer& signedHeaders, LogBase& log);

    // Appends the Version 4 canonical form of a query text (without "?"):
    // split at every '&' (empty pieces dropped), each piece read as name,
    // '=' and value (a piece without '=' has an empty value), both encoded
    // by awsUriEncode, sorted by encoded name then encoded value, and
    // written as "name=value" joined by '&'.
    static bool canonicalizeQueryString(const char* query, StringBuffer& out);

    // Appends the Version 4 encoding of n bytes of a query name or value:
    // A-Z a-z 0-9 - . _ ~ as they are; an escape already present ('%' and
    // two hex digits) read as its byte, so text already encoded is not
    // encoded again ("%2f" gives "%2F", "%7E" gives "~"); every other byte (a blank, '/', a stray
    // '%', each byte of a UTF-8 sequence) as '%' and two upper-case hex digits.
    static bool awsUriEncode(const char* text, uint32_t n, StringBuffer& out);

    // Appends an object name encoded once for the URL path, the Version 2
    // resource and the Version 4 canonical URI: A-Z a-z 0-9 - . _ ~ and '/'
    // as they are, every other byte (including '%') as '%' and two
    // upper-case hex digits.
    static bool awsEncodeObjectKey(const char* key, StringBuffer& out);

    // ---- Clock ----

    // Replaces `out` with the current UTC time as an RFC 822 date, the
    // "Date" header of a signed request.
    static void currentRfc822Date(StringBuffer& out);
    // Replaces `out` with the current UTC time as 20130524T000000Z.
    static void currentCompactTimestamp(StringBuffer& out);
    // Tests only: the source of the current time in seconds since 1970 (null
    // restores the system clock).
    using ClockFn = int64_t (*)();
    static void setClockForTest(ClockFn fn);
};

}  // namespace zavora
