// _zvAwsS3: AWS Signature Version 2 and Version 4 of S3 requests.

#include "http/auth/zvAwsS3.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/SecureZero.h"
#include "core/text/AsciiChar.h"
#include "core/time/UnixTime.h"
#include "core/time/ZavoraSysTime.h"
#include "crypto/hash/Hmac.h"
#include "crypto/hash/zvMd5.h"
#include "crypto/hash/zvSha2.h"
#include "encoding/codec/ContentCoding.h"
#include "http/mime/MimeControl.h"
#include "http/mime/MimeField.h"
#include "http/mime/MimeHeader.h"

namespace zavora {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
// The SHA-256 of zero bytes in lower-case hex, used as the payload hash of a request without a
// body.
constexpr char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kHostMissing[] =
    "The AWS Signature Version 4 algorithm requires the HOST header to be present.";
constexpr char kSha256Missing[] =
    "The AWS Signature Version 4 algorithm requires the x-amz-content-sha256 header to be present.";

// One clock is shared by all objects in the process, and null selects the system clock. It is
// atomic because it may be replaced while another thread is signing.
std::atomic<_zvAwsS3::ClockFn> g_clock{nullptr};

int64_t nowSeconds() {
    // The pointer is loaded once into a local, so the function that was tested is also the one
    // called, even if the clock is changed in between.
    _zvAwsS3::ClockFn fn = g_clock.load();
    if (fn != nullptr) {
        return fn();
    }
    ZavoraSysTime t;
    t.getCurrentGmt();
    return t.toUnixTime64();
}

void nowSysTime(ZavoraSysTime& out) {
    UnixTime u;
    u.m_seconds = nowSeconds();
    // Seconds that cannot be converted to a calendar time are replaced by the current system time.
    if (!u.toSysTime(out)) {
        out.getCurrentGmt();
    }
}

// These are the unreserved characters of RFC 3986. The slash is not among them, so awsUriEncode
// escapes it, while awsEncodeObjectKey has to let it through explicitly.
bool isUnreserved(unsigned char c) {
    return asciiIsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool appendEscape(StringBuffer& out, unsigned char c) {
    // The high four bits come first: a blank, 0x20, becomes "%20". The digits are upper-case
    // because Version 4 compares escapes as text, and "%2f" would sign differently from "%2F".
    return out.appendChar3('%', kHexUpper[c >> 4], kHexUpper[c & 15]);
}

// Each byte gives two digits, so a 32-byte digest becomes 64 characters. Version 4 expects its
// hashes and its signature in lower case.
bool appendLowerHex(StringBuffer& out, const uint8_t* bytes, uint32_t n) {
    static constexpr char kHexLower[] = "0123456789abcdef";
    for (uint32_t i = 0; i < n; ++i) {
        if (!out.appendChar2(kHexLower[bytes[i] >> 4], kHexLower[bytes[i] & 15])) {
            return false;
        }
    }
    return true;
}

std::string lowerAscii(const char* s, uint32_t n) {
    std::string out(s, n);
    for (char& c : out) {
        c = static_cast<char>(asciiToLower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string trimmed(const char* s, uint32_t n) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    uint32_t b = 0;
    while (b < n && blank(s[b])) {
        ++b;
    }
    // This loop stops at b, so text made up of blanks alone gives an empty string and n - b cannot
    // go below zero.
    while (n > b && blank(s[n - 1])) {
        --n;
    }
    return std::string(s + b, n - b);
}

// Runs of blanks and tabs become one blank, and the ends are trimmed (the
// header value rule of Version 4: the server reads the value that way).
std::string collapsedBlanks(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        bool blank = c == ' ' || c == '\t';
        if (blank) {
            // A blank is written only after a character that is not a blank, which drops leading
            // blanks and shortens runs. " a \t b " becomes "a b " here, and the loop below removes
            // the last blank.
            if (!out.empty() && out.back() != ' ') {
                out.push_back(' ');
            }
        } else {
            out.push_back(c);
        }
    }
    while (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return out;
}

// The fields of the header whose lower-cased names `select` accepts, grouped
// by name: (name, indexes of its fields in header order), sorted by name.
template <typename Select>
std::vector<std::pair<std::string, std::vector<int32_t>>> groupFields(const MimeHeader& header,
                                                                      Select select) {
    std::vector<std::pair<std::string, std::vector<int32_t>>> groups;
    for (int32_t i = 0; i < header.getNumFields(); ++i) {
        MimeField* f = header.getFieldAt(i);
        if (f == nullptr) {
            continue;
        }
        // The name is lower-cased and trimmed before select sees it, so selectors compare with
        // lower-case literals, and "X-Amz-Acl" and "x-amz-acl" fall into one group.
        std::string name = lowerAscii(f->getName().getString(), f->getName().getSize());
        name = trimmed(name.data(), static_cast<uint32_t>(name.size()));
        if (!select(name)) {
            continue;
        }
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const auto& g) { return g.first == name; });
        // The first field with a name opens a group and later ones add their index, which keeps
        // repeated fields in header order. The indexes hold only as long as no field is added to
        // or removed from the header.
        if (it == groups.end()) {
            groups.push_back({name, {i}});
        } else {
            it->second.push_back(i);
        }
    }
    // Names are unique among the groups, so comparing names alone settles the order. Both
    // signature versions require the header lines sorted this way.
    std::sort(groups.begin(), groups.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return groups;
}

// Searching backwards from position 0 can match only at the very start, so the rest of the name is
// not scanned.
bool startsWithAmz(const std::string& lowerName) { return lowerName.rfind("x-amz-", 0) == 0; }

}  // namespace

// The region and service go into the Version 4 scope and signing key, so a bucket in another
// region needs regionName changed before signing. Version 2 uses neither.
_zvAwsS3::_zvAwsS3() {
    secretAccessKey.setSecure(true);
    regionName.setString("us-east-1");
    serviceName.setString("s3");
}

_zvAwsS3::~_zvAwsS3() { secretAccessKey.secureClear(); }

void _zvAwsS3::setSecretAccessKey(const char* secret) {
    // The old secret is wiped before the new one is written, and a null argument therefore leaves
    // the secret empty.
    secretAccessKey.secureClear();
    if (secret != nullptr) {
        secretAccessKey.append(secret);
    }
}

// ---------------------------------------------------------------------------
// Encodings

bool _zvAwsS3::awsUriEncode(const char* text, uint32_t n, StringBuffer& out) {
    // The bytes are read as unsigned, since a negative char would give a wrong index into the hex
    // digits for bytes from 0x80 up.
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (uint32_t i = 0; i < n; ++i) {
        unsigned char c = p[i];
        bool ok = true;
        // A '%' counts as an escape only when two hex digits follow within the n bytes: for "%7E",
        // n - i is 3 and passes. A lone '%' falls to the last branch and becomes "%25".
        if (isUnreserved(c)) {
            ok = out.appendChar(static_cast<char>(c));
        } else if (c == '%' && n - i > 2 && asciiIsHexDigit(p[i + 1]) &&
                   asciiIsHexDigit(p[i + 2])) {
            // An escape already present is read as the byte it stands for, as
            // the server reads it: an unreserved character is written plain
            // ("%7E" is "~"), any other byte escaped with upper-case digits.
            auto b =
                static_cast<unsigned char>(asciiHexValue(p[i + 1]) * 16 + asciiHexValue(p[i + 2]));
            ok = isUnreserved(b) ? out.appendChar(static_cast<char>(b)) : appendEscape(out, b);
            // Steps over the two digits; the loop's own increment steps over the '%'.
            i += 2;
        } else {
            ok = appendEscape(out, c);
        }
        if (!ok) {
            return false;
        }
    }
    return true;
}

// A key is plain text, so a '%' in it is always escaped: "a%20b" becomes "a%2520b", where
// awsUriEncode would keep "%20". Slashes stay as they are because they separate the parts of the
// path. A null key adds nothing and counts as success.
bool _zvAwsS3::awsEncodeObjectKey(const char* key, StringBuffer& out) {
    if (key == nullptr) {
        return true;
    }
    for (const auto* p = reinterpret_cast<const unsigned char*>(key); *p != 0; ++p) {
        bool ok = isUnreserved(*p) || *p == '/' ? out.appendChar(static_cast<char>(*p))
                                                : appendEscape(out, *p);
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool _zvAwsS3::canonicalizeQueryString(const char* query, StringBuffer& out) {
    if (query == nullptr) {
        return true;
    }
    // The server splits at every '&' and reads a piece without '=' as a name
    // with an empty value ("delete" is signed as "delete="), then sorts by
    // encoded name and value: sorting whole raw pieces would put "a-b=1"
    // before "a=2".
    std::vector<std::pair<std::string, std::string>> pairs;
    // Each turn takes the piece up to the next '&' or the end. "b=2&a&a-b=1" gives the pairs (b,
    // 2), (a, empty) and (a-b, 1), which sort and join to "a=&a-b=1&b=2".
    const char* p = query;
    for (;;) {
        const char* end = std::strchr(p, '&');
        uint32_t len =
            end != nullptr ? static_cast<uint32_t>(end - p) : static_cast<uint32_t>(std::strlen(p));
        // Empty pieces, as left by "&&" or a trailing '&', are dropped.
        if (len != 0) {
            const char* eq = static_cast<const char*>(std::memchr(p, '=', len));
            // Only the first '=' separates name and value. A later one belongs to the value and is
            // escaped, so "a=b=c" becomes "a=b%3Dc".
            uint32_t nameLen = eq != nullptr ? static_cast<uint32_t>(eq - p) : len;
            StringBuffer name;
            StringBuffer value;
            if (!awsUriEncode(p, nameLen, name)) {
                return false;
            }
            // The value is what remains after the name and the '=': for "ab=cde" that is 6 - 2 - 1
            // = 3 bytes.
            if (eq != nullptr && !awsUriEncode(eq + 1, len - nameLen - 1, value)) {
                return false;
            }
            pairs.emplace_back(std::string(name.getString(), name.getSize()),
                               std::string(value.getString(), value.getSize()));
        }
        if (end == nullptr) {
            break;
        }
        p = end + 1;
    }
    std::sort(pairs.begin(), pairs.end());
    for (size_t i = 0; i < pairs.size(); ++i) {
        if ((i != 0 && !out.appendChar('&')) ||
            !out.appendN(pairs[i].first.data(), static_cast<uint32_t>(pairs[i].first.size())) ||
            !out.appendChar('=') ||
            !out.appendN(pairs[i].second.data(), static_cast<uint32_t>(pairs[i].second.size()))) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Version 2

bool _zvAwsS3::buildAmzHeadersV2(const MimeHeader& header, StringBuffer& out) {
    auto groups = groupFields(
        header, [](const std::string& n) { return startsWithAmz(n) && n != "x-amz-date"; });
    for (const auto& g : groups) {
        // Fields sharing a name are one line, their values joined by ','.
        std::string line = g.first + ":";
        // Fields "x-amz-meta-a: 1" and "X-Amz-Meta-A: 2" give the line "x-amz-meta-a:1,2". Only
        // the ends of each value are trimmed; blanks inside it stay, unlike in Version 4.
        for (size_t k = 0; k < g.second.size(); ++k) {
            const StringBuffer& v = header.getFieldAt(g.second[k])->getValue();
            if (k != 0) {
                line.push_back(',');
            }
            line += trimmed(v.getString(), v.getSize());
        }
        line.push_back('\n');
        if (!out.appendN(line.data(), static_cast<uint32_t>(line.size()))) {
            return false;
        }
    }
    return true;
}

// The parts follow a fixed order: verb, MD5, content type, date, x-amz lines, resource. A missing
// MD5 or content type still leaves its empty line, because the server builds the same text and
// tells these parts apart by their position.
bool _zvAwsS3::s3_buildStringToSign(const char* verb, const MimeHeader& header,
                                    const char* resource, const uint8_t* body, uint32_t bodyLen,
                                    const char* givenMd5, const char* contentType,
                                    const char* dateText, StringBuffer& outMd5, StringBuffer& out,
                                    LogBase& log) {
    LogContextExitor ctx(log, "s3_buildStringToSign");
    out.clear();
    outMd5.clear();
    out.append(verb);
    out.appendChar('\n');

    // The MD5 of a body that is present takes precedence over givenMd5. Either way outMd5 returns
    // the text that was signed, and the request has to carry that same value.
    if (body != nullptr && bodyLen > 0) {
        uint8_t md5[_zvMd5::kDigestLen];
        _zvMd5 digest;
        digest.digestBytes(body, bodyLen, md5);
        ContentCoding::encodeBase64(md5, sizeof md5, outMd5);
    } else if (givenMd5 != nullptr) {
        outMd5.append(givenMd5);
    }
    out.appendSb(outMd5);
    out.appendChar('\n');

    if (contentType != nullptr) {
        out.append(contentType);
    }
    out.appendChar('\n');

    // A date carried in "x-amz-date" stands in the date line.
    StringBuffer amzDate;
    header.getFieldValueByName("x-amz-date", amzDate);
    amzDate.trim();
    out.append(amzDate.getSize() != 0 ? amzDate.getString() : dateText);
    out.appendChar('\n');

    StringBuffer amzLines;
    buildAmzHeadersV2(header, amzLines);
    // The trim also removes the newline of the last line, which is put back only when there are
    // lines. Without any x-amz field the resource thus follows the date line directly.
    amzLines.trim();
    if (amzLines.getSize() != 0) {
        amzLines.appendChar('\n');
    }
    if (log.m_verboseLogging) {
        log.logDataSb("sbAmzHeaders", amzLines);
    }
    out.appendSb(amzLines);

    if (resource == nullptr) {
        if (log.m_verboseLogging) {
            log.logInfo("resource is NULL.");
        }
    } else {
        if (log.m_verboseLogging) {
            log.logData("resource", resource);
        }
        // Path and query are encoded by different rules, so they are split at the first '?'. The
        // query keeps its '?': "/b/k?acl" is handled as "/b/k" and "?acl".
        const char* q = std::strchr(resource, '?');
        StringBuffer path;
        path.appendN(resource, q != nullptr ? static_cast<uint32_t>(q - resource)
                                            : static_cast<uint32_t>(std::strlen(resource)));
        path.urlEncodePathStrict();
        out.appendSb(path);
        if (q != nullptr) {
            StringBuffer query(q);
            query.urlEncodeQueryStrict();
            out.appendSb(query);
        }
    }
    if (log.m_verboseLogging) {
        log.logDataSb("stringToSign", out);
    }
    return true;
}

bool _zvAwsS3::awsAuthHeaderV2(const char* verb, const MimeHeader& header, const char* resource,
                               const uint8_t* body, uint32_t bodyLen, const char* givenMd5,
                               const char* contentType, const char* dateText, StringBuffer& outMd5,
                               StringBuffer& outValue, LogBase& log) {
    LogContextExitor ctx(log, "awsAuthHeaderV2");
    outValue.clear();
    StringBuffer toSign;
    s3_buildStringToSign(verb, header, resource, body, bodyLen, givenMd5, contentType, dateText,
                         outMd5, toSign, log);
    // An HMAC-SHA-1 value has 20 bytes, which become 28 Base64 characters after the colon.
    uint8_t mac[20];
    Hmac::hmacSha1(secretAccessKey.getString(), secretAccessKey.getSize(), toSign.getString(),
                   toSign.getSize(), mac);
    outValue.append("AWS ");
    outValue.appendSb(accessKeyId);
    outValue.appendChar(':');
    ContentCoding::encodeBase64(mac, sizeof mac, outValue);
    return true;
}

// ---------------------------------------------------------------------------
// Version 4

bool _zvAwsS3::constructAmzHeadersV4(MimeHeader& header, StringBuffer& canonicalHeaders,
                                     StringBuffer& signedHeaders, LogBase& log) {
    LogContextExitor ctx(log, "constructAmzHeadersV4");
    canonicalHeaders.clear();
    signedHeaders.clear();
    // Only these fields are covered by the signature; other fields may still change after signing,
    // but these must be sent as they stand.
    auto groups = groupFields(header, [](const std::string& n) {
        return startsWithAmz(n) || n == "host" || n == "content-type" || n == "content-md5";
    });
    auto has = [&](const char* name) {
        return std::any_of(groups.begin(), groups.end(),
                           [&](const auto& g) { return g.first == name; });
    };
    // Nothing in the signing code adds a host field, so the caller must put it in the header
    // first. The payload hash field tested next is set by awsAuthHeaderV4 before it calls this
    // method.
    if (!has("host")) {
        log.logError(kHostMissing);
        return false;
    }
    if (!has("x-amz-content-sha256")) {
        log.logError(kSha256Missing);
        return false;
    }
    // The header lines and the list of signed names are built in one pass over the sorted groups,
    // so they agree in content and order. A typical list is
    // "host;x-amz-content-sha256;x-amz-date".
    for (size_t gi = 0; gi < groups.size(); ++gi) {
        const auto& g = groups[gi];
        std::string line = g.first + ":";
        for (size_t k = 0; k < g.second.size(); ++k) {
            MimeField* f = header.getFieldAt(g.second[k]);
            // The request must carry the field on one line, as signed.
            f->setAllowFolding(false);
            StringBuffer rendered;
            // The value is signed as it is emitted, not as it is stored, so that any encoding
            // applied on output is part of the signature.
            if (!f->emitMfEncodedValue(rendered, 65001, header.m_control, log)) {
                return false;
            }
            if (k != 0) {
                line.push_back(',');
            }
            line += collapsedBlanks(std::string(rendered.getString(), rendered.getSize()));
        }
        line.push_back('\n');
        if (!canonicalHeaders.appendN(line.data(), static_cast<uint32_t>(line.size())) ||
            (gi != 0 && !signedHeaders.appendChar(';')) || !signedHeaders.append(g.first.c_str())) {
            return false;
        }
    }
    return true;
}

// The header is changed as well as read: its x-amz-date and x-amz-content-sha256 fields are
// replaced, so the request must be sent with this header after the call. The method builds the
// canonical request, hashes it into the string to sign, derives the signing key and formats the
// result. It returns false when constructAmzHeadersV4 fails, and outValue is then empty.
bool _zvAwsS3::awsAuthHeaderV4(const char* verb, const char* canonicalUri,
                               const char* canonicalQuery, MimeHeader& header, const uint8_t* body,
                               uint32_t bodyLen, StringBuffer& payloadHash, StringBuffer& outValue,
                               LogBase& log) {
    LogContextExitor ctx(log, "awsAuthHeaderV4");
    outValue.clear();
    const bool verbose = log.m_verboseLogging;

    StringBuffer timestamp;
    // The clock is read once, and this text serves the date field, the scope, the string to sign
    // and the key. A second reading could fall in the next second or the next day, and the parts
    // would no longer match.
    currentCompactTimestamp(timestamp);
    header.replaceField("x-amz-date", timestamp.getString(), log);

    // A hash supplied by the caller is used as it is, without looking at the body. The computed
    // hash is left in payloadHash, so a buffer reused for another body must be cleared first, or
    // the old hash would be signed.
    if (payloadHash.getSize() == 0) {
        if (body != nullptr && bodyLen > 0) {
            LogContextExitor hashCtx(log, "sha256_hash");
            uint8_t digest[32];
            _zvSha2::sha256Bytes(body, bodyLen, digest);
            appendLowerHex(payloadHash, digest, sizeof digest);
        } else {
            payloadHash.append(kEmptySha256);
        }
    }
    // Both x-amz fields must be in place before constructAmzHeadersV4 runs, since it collects the
    // fields to sign and fails without this one.
    header.replaceField("x-amz-content-sha256", payloadHash.getString(), log);

    StringBuffer canonicalHeaders;
    StringBuffer signedHeaders;
    if (!constructAmzHeadersV4(header, canonicalHeaders, signedHeaders, log)) {
        return false;
    }

    StringBuffer request;
    StringBuffer verbText(verb != nullptr ? verb : "");
    verbText.trim();
    for (uint32_t i = 0; i < verbText.getSize(); ++i) {
        request.appendChar(
            static_cast<char>(asciiToUpper(static_cast<unsigned char>(verbText.charAt(i)))));
    }
    request.appendChar('\n');

    // A null or empty path is signed as "/", since a request always names at least the root.
    StringBuffer uri(canonicalUri != nullptr && *canonicalUri != 0 ? canonicalUri : "/");
    uri.urlEncodePathStrict();
    StringBuffer query;
    canonicalizeQueryString(canonicalQuery, query);
    if (verbose) {
        log.logDataSb("canonicalUri", uri);
        log.logDataSb("canonicalQueryString", query);
        log.logDataSb("sbSignedHeaders", signedHeaders);
    }
    request.appendSb(uri);
    request.appendChar('\n');
    request.appendSb(query);
    request.appendChar('\n');
    // These lines already end in a newline, so the one added next makes the empty line that
    // Version 4 requires between the headers and the signed names.
    request.appendSb(canonicalHeaders);
    request.appendChar('\n');
    request.appendSb(signedHeaders);
    request.appendChar('\n');
    request.appendSb(payloadHash);
    if (verbose) {
        log.logDataSb("canonicalRequest", request);
    }

    StringBuffer scope;
    // The first 8 characters of the compact timestamp are its date: "YYYYMMDDTHHMMSSZ" gives
    // "YYYYMMDD", and with the defaults the scope is "YYYYMMDD/us-east-1/s3/aws4_request".
    scope.appendN(timestamp.getString(), 8);
    scope.appendChar('/');
    scope.appendSb(regionName);
    scope.appendChar('/');
    scope.appendSb(serviceName);
    scope.append("/aws4_request");

    uint8_t requestHash[32];
    // The string to sign holds only the hash of the canonical request, so any difference from the
    // request the server sees, even one blank, changes the signature.
    _zvSha2::sha256Bytes(request.getString(), request.getSize(), requestHash);
    StringBuffer toSign("AWS4-HMAC-SHA256\n");
    toSign.appendSb(timestamp);
    toSign.appendChar('\n');
    toSign.appendSb(scope);
    toSign.appendChar('\n');
    appendLowerHex(toSign, requestHash, sizeof requestHash);

    // Signing key: HMAC-SHA-256 chained over date, region, service and
    // "aws4_request", starting from "AWS4" and the secret.
    StringBuffer rootKey;
    rootKey.setSecure(true);
    rootKey.append("AWS4");
    rootKey.appendSb(secretAccessKey);
    uint8_t key[32];
    uint8_t next[32];
    // The date in the key is the same 8 characters as in the scope, because the server derives its
    // key from the scope it receives.
    Hmac::hmacSha256(rootKey.getString(), rootKey.getSize(), timestamp.getString(), 8, key);
    // The root key contains the whole secret and is not needed after the first step, so it is
    // wiped at once.
    rootKey.secureClear();
    const StringBuffer* parts[] = {&regionName, &serviceName};
    for (const StringBuffer* part : parts) {
        // Each result is written to a second buffer and then copied back, so the key is not
        // overwritten while it is in use. Region must come before service, as each step is keyed
        // with the result of the one before.
        Hmac::hmacSha256(key, sizeof key, part->getString(), part->getSize(), next);
        std::memcpy(key, next, sizeof key);
    }
    // The last step of the chain leaves the signing key in next, and it is this key, not the one
    // in key, that signs the text below. The 12 is the length of "aws4_request".
    Hmac::hmacSha256(key, sizeof key, "aws4_request", 12, next);
    uint8_t signature[32];
    Hmac::hmacSha256(next, sizeof next, toSign.getString(), toSign.getSize(), signature);
    // Both buffers hold derived keys, which can sign requests for this date, region and service
    // without the secret, so they are wiped as soon as the signature exists.
    os::secureZero(key, sizeof key);
    os::secureZero(next, sizeof next);

    StringBuffer sigHex;
    appendLowerHex(sigHex, signature, sizeof signature);
    log.logDataSb("finalSignature", sigHex);

    // The result is only the value of the Authorization field; setting that field is left to the
    // caller. The scope and signed names repeat exactly what was signed, as the server rebuilds
    // the signature from them.
    outValue.append("AWS4-HMAC-SHA256 Credential=");
    outValue.appendSb(accessKeyId);
    outValue.appendChar('/');
    outValue.appendSb(scope);
    outValue.append(",SignedHeaders=");
    outValue.appendSb(signedHeaders);
    outValue.append(",Signature=");
    outValue.appendSb(sigHex);
    log.logDataSb("authHeaderValue", outValue);
    return true;
}

// ---------------------------------------------------------------------------
// Clock

void _zvAwsS3::currentRfc822Date(StringBuffer& out) {
    ZavoraSysTime t;
    // The time comes through nowSysTime, so a replaced clock governs this date as well as the
    // Version 4 timestamp.
    nowSysTime(t);
    t.getRfc822DateString(out);
}

void _zvAwsS3::currentCompactTimestamp(StringBuffer& out) {
    ZavoraSysTime t;
    nowSysTime(t);
    // The buffer is emptied first, since awsAuthHeaderV4 takes the first 8 characters as the date
    // and older text in front would spoil it.
    out.clear();
    t.getCompactIsoTimestamp(out);
}

// The new clock applies to every object in the process until it is replaced; passing null brings
// back the system clock.
void _zvAwsS3::setClockForTest(ClockFn fn) { g_clock.store(fn); }

}  // namespace zavora
