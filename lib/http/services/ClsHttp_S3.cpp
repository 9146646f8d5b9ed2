// The HTTP object's S3 methods: signed requests to the virtual host of a
// bucket, sent through the object's ordinary request routines.

#include <cstring>

#include "core/base/ClsByteData.h"
#include "core/base/ClsStringArray.h"
#include "core/base/CritSecExitor.h"
#include "core/fs/FileHelpers.h"
#include "core/io/zvFileDataSource.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/Clock.h"
#include "crypto/hash/zvMd5.h"
#include "crypto/hash/zvSha2.h"
#include "doc/xml/ClsXml.h"
#include "encoding/codec/ContentCoding.h"
#include "http/object/ClsHttp.h"
#include "http/object/ClsHttpResponse.h"
#include "http/conn/HttpConnPool.h"
#include "http/url/UrlObject.h"
#include "http/conn/zvHttpRequest.h"

namespace zavora {

namespace {

// An error body longer than this is logged only when the log is verbose.
constexpr uint32_t kMaxLoggedErrorBody = 8192;
// A file hash taking longer than this may have let kept connections time out.
constexpr uint32_t kSlowHashMs = 8000;

// The names of one request: the bucket lower-cased, the object name without
// leading '/' and encoded once for the URL path and both signatures.
struct S3Names {
    StringBuffer bucket;
    StringBuffer key;

    // A null objectName marks a request on the bucket itself: key stays empty, so canonicalUri
    // gives "/" and resource ends in the slash after the bucket.
    S3Names(XString& bucketName, XString* objectName) {
        bucket.append(bucketName.getUtf8());
        bucket.toLowerCase();
        if (objectName != nullptr) {
            const char* name = objectName->getUtf8();
            // Leading slashes go before encoding, because host() and canonicalUri() supply the one
            // slash that separates host and key. "//a/b.txt" is encoded from "a/b.txt", and a name
            // made of slashes alone leaves an empty key.
            while (*name == '/') {
                ++name;
            }
            _zvAwsS3::awsEncodeObjectKey(name, key);
        }
    }

    // bucket "." endpoint.
    void host(const StringBuffer& endpoint, StringBuffer& out) const {
        // The buffer is emptied first, so one that already holds text can be passed again. Bucket
        // "Logs" with an endpoint E gives "logs.E", since the constructor has lower-cased the
        // bucket.
        out.clear();
        out.appendSb(bucket);
        out.appendChar('.');
        out.appendSb(endpoint);
    }

    // "/" bucket "/" key, then "?" and the sub-resources. A "//" left by an
    // empty bucket name becomes "/"; the key keeps its own empty segments,
    // as the request line carries them.
    void resource(const StringBuffer& subResources, StringBuffer& out) const {
        out.clear();
        out.appendChar('/');
        out.appendSb(bucket);
        out.appendChar('/');
        // This has to run before the key is appended. Done afterwards, it would also shorten a key
        // such as "a//b" to "a/b", and the signed resource would differ from the path in the URL.
        out.replaceAll("//", "/");
        out.appendSb(key);
        // The '?' is added here, so the sub-resource text is expected without one: bucket "logs",
        // key "a.txt" and "acl" give "/logs/a.txt?acl". Without sub-resources there is no trailing
        // '?'.
        if (subResources.getSize() != 0) {
            out.appendChar('?');
            out.appendSb(subResources);
        }
    }

    // "/" key.
    void canonicalUri(StringBuffer& out) const {
        out.clear();
        out.appendChar('/');
        out.appendSb(key);
    }
};

void logBodyIfError(int32_t status, const DataBuffer& body, LogBase& log) {
    // Status 0, which stands for no response, also returns here, so a failed connection logs no
    // body.
    if (status <= 299) {
        return;
    }
    // The size is logged even when the text below is held back. A body of 8192 bytes is still
    // printed in a normal log; one of 8193 needs the verbose log.
    log.logDataLong("responseBodySize", static_cast<int32_t>(body.getSize()));
    if (body.getSize() != 0 && (log.m_verboseLogging || body.getSize() <= kMaxLoggedErrorBody)) {
        StringBuffer text;
        text.appendN(reinterpret_cast<const char*>(body.getData()), body.getSize());
        log.logDataSb("errResponseBody", text);
    }
}

// Writes two digits per byte, high half first, so 0x3A becomes "3a" or "3A". The caller must
// supply at least n readable bytes.
void appendHex(StringBuffer& out, const uint8_t* bytes, uint32_t n, bool lower) {
    const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    for (uint32_t i = 0; i < n; ++i) {
        out.appendChar2(digits[bytes[i] >> 4], digits[bytes[i] & 15]);
    }
}

}  // namespace

// ---- Settings ----

void ClsHttp::getS3Endpoint(XString& out) {
    CritSecExitor lock(this);
    out.setFromSbUtf8(m_s3Endpoint);
}

void ClsHttp::setS3Endpoint(XString& endpoint) {
    CritSecExitor lock(this);
    m_s3Endpoint.setString(endpoint.getUtf8());
    // Stray blanks at either end would otherwise become part of the host name, which goes into the
    // URL and the signature alike.
    m_s3Endpoint.trim();
}

bool ClsHttp::getS3UseTls() {
    CritSecExitor lock(this);
    return m_s3UseTls;
}

void ClsHttp::setS3UseTls(bool on) {
    CritSecExitor lock(this);
    m_s3UseTls = on;
}

void ClsHttp::getS3SubResources(XString& out) {
    CritSecExitor lock(this);
    out.setFromSbUtf8(m_s3SubResources);
}

void ClsHttp::setS3SubResources(XString& text) {
    CritSecExitor lock(this);
    // The text is kept as given. It serves both as the tail of the Version 2 resource, where
    // S3Names::resource puts the '?' before it, and as the Version 4 canonical query.
    m_s3SubResources.setString(text.getUtf8());
}

void ClsHttp::getAwsAccessKey(XString& out) {
    CritSecExitor lock(this);
    out.setFromSbUtf8(m_awsS3.accessKeyId);
}

void ClsHttp::setAwsAccessKey(XString& id) {
    CritSecExitor lock(this);
    m_awsS3.setAccessKeyId(id.getUtf8());
}

void ClsHttp::setAwsSecretKey(XString& secret) {
    CritSecExitor lock(this);
    m_awsS3.setSecretAccessKey(secret.getUtf8());
}

void ClsHttp::getAwsRegion(XString& out) {
    CritSecExitor lock(this);
    out.setFromSbUtf8(m_awsS3.regionName);
}

void ClsHttp::setAwsRegion(XString& region) {
    CritSecExitor lock(this);
    m_awsS3.setRegionName(region.getUtf8());
}

void ClsHttp::getAwsService(XString& out) {
    CritSecExitor lock(this);
    out.setFromSbUtf8(m_awsS3.serviceName);
}

void ClsHttp::setAwsService(XString& service) {
    CritSecExitor lock(this);
    m_awsS3.setServiceName(service.getUtf8());
}

int32_t ClsHttp::getAwsSignatureVersion() {
    CritSecExitor lock(this);
    return m_awsS3.signatureVersion;
}

void ClsHttp::setAwsSignatureVersion(int32_t version) {
    CritSecExitor lock(this);
    m_awsS3.setSignatureVersion(version);
}

// ---- Signing ----

bool ClsHttp::s3Sign(_s3SaveRestore& scope, const char* verb, const char* host,
                     const char* resource, const char* canonicalUri, const char* canonicalQuery,
                     const uint8_t* body, uint32_t bodyLen, const char* givenMd5,
                     const char* contentType, bool v4ForOthers, StringBuffer& payloadHash,
                     StringBuffer& signedMd5, LogBase& log) {
    // Signs one request and leaves the result in the shared default header, where the request
    // routines pick it up. The caller owns scope and must keep it alive until the request has been
    // sent, because the headers saved in it belong to the object and not to this request. A false
    // return means nothing may be sent.
    MimeHeader& defaults = m_httpControl.defaultHeader;
    const int32_t version = m_awsS3.signatureVersion;
    StringBuffer date;
    // The date is taken once. Version 2 signs this text and the Date field below carries the same
    // text; a second reading of the clock could differ by a second and break the signature.
    _zvAwsS3::currentRfc822Date(date);
    StringBuffer value;
    signedMd5.clear();
    // Version 2 identifies the bucket through resource, so it needs no host and is computed before
    // the scope is entered. It fills signedMd5 from givenMd5 or from the body, and the caller gets
    // that value back to send as Content-MD5.
    if (version == 2) {
        m_awsS3.awsAuthHeaderV2(verb, defaults, resource, body, bodyLen, givenMd5, contentType,
                                date.getString(), signedMd5, value, log);
    }
    // This comes before the Version 4 signing because that signature covers the Host header, and
    // save() is the step that is given the host. It also comes before the first change to the
    // default header below, so the saved copy is the user's own.
    if (!scope.save(&m_httpControl, host)) {
        log.logError("Out of memory saving the default request headers.");
        return false;
    }
    // Version 4 runs for version 4, and for versions other than 2 when v4ForOthers is set. With
    // version 3, say, a bucket listing made by s3ListBucketsImpl is signed this way, while a
    // delete leaves value empty. payloadHash may arrive already filled, as it does for a file
    // upload whose content was hashed beforehand.
    if (version == 4 || (v4ForOthers && version != 2)) {
        if (!m_awsS3.awsAuthHeaderV4(verb, canonicalUri, canonicalQuery, defaults, body, bodyLen,
                                     payloadHash, value, log)) {
            return false;
        }
    }
    log.logDataSb("Authorization", value);
    // An empty value means no signer ran or produced anything. The field is then removed, so that
    // an Authorization header from the user's defaults does not go out with the S3 request.
    if (value.getSize() != 0) {
        defaults.replaceField("Authorization", value.getString(), log);
    } else {
        defaults.removeField("Authorization", true);
    }
    defaults.replaceField("Date", date.getString(), log);
    // A Content-MD5 left in the defaults would describe some other body. A caller that wants the
    // field must set it after this method returns, as s3UploadData does.
    defaults.removeField("Content-MD5", true);
    return true;
}

// ---- Buckets ----

bool ClsHttp::S3_CreateBucket(XString& bucketName, ProgressEvent* ev) {
    CritSecExitor lock(this);
    bool result = false;
    // When bgEntry returns true it has dealt with the call and result is what to return; otherwise
    // the work is done right here. The number 29 must match the case in runBgS3Method, and the
    // arguments must be pushed in the order in which that case reads them. The same holds for the
    // other public methods that use bgEntry.
    if (bgEntry(
            "S3_CreateBucket", 29, [&] { pushArgString(bucketName); }, result)) {
        return result;
    }
    return s3CreateBucketImpl(bucketName, ev, m_log);
}

bool ClsHttp::s3CreateBucketImpl(XString& bucketName, ProgressEvent* ev, LogBase& log) {
    // The public method already holds this lock when it gets here, so the lock must allow the same
    // thread to enter again. It is taken here as well because runBgS3Method calls the method
    // directly.
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, log, "S3_CreateBucket");
    log.logDataX("bucketName", bucketName);
    S3Names names(bucketName, nullptr);
    StringBuffer host, resource, uri, hash, md5;
    names.host(m_s3Endpoint, host);
    names.resource(m_s3SubResources, resource);
    names.canonicalUri(uri);
    // The scope lives in this function and not inside s3Sign, so that the signed headers are still
    // in place when httpRequestStr builds the request below.
    _s3SaveRestore scope;
    if (!s3Sign(scope, "PUT", host.getString(), resource.getString(), uri.getString(),
                m_s3SubResources.getString(), nullptr, 0, nullptr, nullptr, false, hash, md5,
                log)) {
        return frame.done(false);
    }
    XString url;
    url.appendUtf8(m_s3UseTls ? "https://" : "http://");
    url.appendSbUtf8(host);
    url.appendUtf8("/");
    // The request has no body, so progress is measured on the response. s3UploadData sets the
    // opposite, and the flag belongs to the shared control object, so each operation sets it anew.
    m_httpControl.percentDoneOnReceive = true;
    HttpProgressFrame progress(*this, ev);
    XString out;
    // Success is whatever the request routine reports, and the response text in out is dropped.
    return frame.done(httpRequestStr("PUT", url, out, progress.getPm(), log));
}

bool ClsHttp::S3_DeleteBucket(XString& bucketName, ProgressEvent* ev) {
    CritSecExitor lock(this);
    bool result = false;
    if (bgEntry(
            "S3_DeleteBucket", 19, [&] { pushArgString(bucketName); }, result)) {
        return result;
    }
    // The null object name turns the shared delete into a bucket delete: the key stays empty and
    // the URL ends at "/".
    return s3DeleteImpl("S3_DeleteBucket", bucketName, nullptr, ev, m_log);
}

bool ClsHttp::S3_DeleteObject(XString& bucketName, XString& objectName, ProgressEvent* ev) {
    CritSecExitor lock(this);
    bool result = false;
    if (bgEntry(
            "S3_DeleteObject", 20,
            [&] {
                pushArgString(bucketName);
                pushArgString(objectName);
            },
            result)) {
        return result;
    }
    return s3DeleteImpl("S3_DeleteObject", bucketName, &objectName, ev, m_log);
}

bool ClsHttp::s3DeleteImpl(const char* method, XString& bucketName, XString* objectName,
                           ProgressEvent* ev, LogBase& log) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, log, method);
    log.logDataX("bucketName", bucketName);
    // The pointer is null for a bucket delete, so it must be tested before it is dereferenced.
    if (objectName != nullptr) {
        log.logDataX("objectName", *objectName);
    }
    S3Names names(bucketName, objectName);
    StringBuffer host, resource, uri, hash, md5;
    names.host(m_s3Endpoint, host);
    names.resource(m_s3SubResources, resource);
    names.canonicalUri(uri);
    _s3SaveRestore scope;
    if (!s3Sign(scope, "DELETE", host.getString(), resource.getString(), uri.getString(),
                m_s3SubResources.getString(), nullptr, 0, nullptr, nullptr, false, hash, md5,
                log)) {
        return frame.done(false);
    }
    XString url;
    url.appendUtf8(m_s3UseTls ? "https://" : "http://");
    url.appendSbUtf8(host);
    url.appendUtf8("/");
    // The URL takes the same encoded key that was signed. Encoding the name a second time, or
    // using the raw one, would make the service compute a different signature.
    url.appendSbUtf8(names.key);
    m_httpControl.percentDoneOnReceive = true;
    HttpProgressFrame progress(*this, ev);
    XString out;
    (void)httpRequestStr("DELETE", url, out, progress.getPm(), log);
    StringBuffer header;
    lastResponse.m_responseHeader.getHeaderText(header, 65001, log);
    log.logDataSb("responseHeader", header);
    log.logDataX("responseBody", out);
    // The return value of the request is ignored because the status decides. A delete is answered
    // with 204 (No Content); any other status, 200 and 404 included, returns false.
    return frame.done(lastResponse.m_responseHeader.getStatusCode() == 204);
}

// ---- Object reads ----

bool ClsHttp::s3ReadCore(const char* verb, XString& bucketName, XString& objectName,
                         const char* localPath, DataBuffer& out, int32_t& status, ProgressEvent* ev,
                         LogBase& log) {
    // Shared by the downloads and the existence check. status and out are reset before anything
    // can fail, so a signing failure returns with status 0, which s3FileExistsImpl reads as "no
    // answer". The caller holds the lock and has opened the method log.
    status = 0;
    out.clear();
    m_httpControl.percentDoneOnReceive = true;
    S3Names names(bucketName, &objectName);
    StringBuffer host, resource, uri, hash, md5;
    names.host(m_s3Endpoint, host);
    names.resource(m_s3SubResources, resource);
    names.canonicalUri(uri);
    _s3SaveRestore scope;
    if (!s3Sign(scope, verb, host.getString(), resource.getString(), uri.getString(),
                m_s3SubResources.getString(), nullptr, 0, nullptr, nullptr, false, hash, md5,
                log)) {
        return false;
    }
    XString url;
    url.appendUtf8(m_s3UseTls ? "https://" : "http://");
    url.appendSbUtf8(host);
    url.appendUtf8("/");
    url.appendSbUtf8(names.key);
    // With a local path the content goes to that file and out stays empty. httpDownload takes no
    // verb, so a caller that passes a path must also pass "GET", or the signed verb would not be
    // the one sent.
    if (localPath != nullptr) {
        XString path(localPath);
        (void)httpDownload(url, path, false, ev, log);
        status = lastResponse.m_responseHeader.getStatusCode();
    } else {
        // Without this, a request that never reached the server could leave the status of an
        // earlier call in lastResponse, and an old 200 would pass for success.
        clearLastResponse();
        (void)quickRequestDb(verb, url, lastResponse, out, ev, log);
        status = lastResponse.m_responseHeader.getStatusCode();
        // out is not emptied on an error status, so after a false return it can hold the service's
        // error text in place of object data.
        logBodyIfError(status, out, log);
    }
    log.logDataLong("responseStatus", status);
    // Nothing but 200 counts as a successful read; even 206 or 304 gives false.
    return status == 200;
}

bool ClsHttp::S3_DownloadBytes(XString& bucketName, XString& objectName, DataBuffer& out,
                               ProgressEvent* ev) {
    CritSecExitor lock(this);
    bool result = false;
    // If the call goes to the background, out is left alone: the bytes are stored in
    // m_bgResultData by case 21 of runBgS3Method.
    if (bgEntry(
            "S3_DownloadBytes", 21,
            [&] {
                pushArgString(bucketName);
                pushArgString(objectName);
            },
            result)) {
        return result;
    }
    return s3DownloadBytesImpl("S3_DownloadBytes", bucketName, objectName, out, ev, m_log);
}

bool ClsHttp::S3_DownloadBd(XString& bucketName, XString& objectName, ClsByteData& bd,
                            ProgressEvent* ev) {
    CritSecExitor lock(this);
    // The order is this object first, then the byte object, as in S3_UploadBd. Two methods taking
    // the two locks in opposite orders could wait for each other for ever. There is no bgEntry
    // here, so the download runs on the calling thread.
    CritSecExitor bdLock(&bd);
    return s3DownloadBytesImpl("S3_DownloadBd", bucketName, objectName, bd.getDb(), ev, m_log);
}

bool ClsHttp::s3DownloadBytesImpl(const char* method, XString& bucketName, XString& objectName,
                                  DataBuffer& out, ProgressEvent* ev, LogBase& log) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, log, method);
    log.logDataX("bucketName", bucketName);
    log.logDataX("objectName", objectName);
    int32_t status = 0;
    return frame.done(s3ReadCore("GET", bucketName, objectName, nullptr, out, status, ev, log));
}

bool ClsHttp::S3_DownloadFile(XString& bucketName, XString& objectName, XString& localPath,
                              ProgressEvent* ev) {
    CritSecExitor lock(this);
    bool result = false;
    if (bgEntry(
            "S3_DownloadFile", 22,
            [&] {
                pushArgString(bucketName);
                pushArgString(objectName);
                pushArgString(localPath);
            },
            result)) {
        return result;
    }
    return s3DownloadFileImpl(bucketName, objectName, localPath, ev, m_log);
}

bool ClsHttp::s3DownloadFileImpl(XString& bucketName, XString& objectName, XString& localPath,
                                 ProgressEvent* ev, LogBase& log) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, log, "S3_DownloadFile");
    log.logDataX("bucketName", bucketName);
    log.logDataX("objectName", objectName);
    log.logDataX("localFilePath", localPath);
    // s3ReadCore needs a buffer to clear, but the file branch puts nothing in it.
    DataBuffer unused;
    int32_t status = 0;
    return frame.done(
        s3ReadCore("GET", bucketName, objectName, localPath.getUtf8(), unused, status, ev, log));
}

bool ClsHttp::S3_DownloadString(XString& bucketName, XString& objectName, XString& charset,
                                XString& out, ProgressEvent* ev) {
    CritSecExitor lock(this);
    bool result = false;
    if (bgEntry(
            "S3_DownloadString", 23,
            [&] {
                pushArgString(bucketName);
                pushArgString(objectName);
                pushArgString(charset);
            },
            result)) {
        return result;
    }
    return s3DownloadStringImpl(bucketName, objectName, charset, out, ev, m_log);
}

bool ClsHttp::s3DownloadStringImpl(XString& bucketName, XString& objectName, XString& charset,
                                   XString& out, ProgressEvent* ev, LogBase& log) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, log, "S3_DownloadString");
    // Clearing first means that a failed request leaves the caller with an empty string and not
    // the text of an earlier call.
    out.clear();
    log.logDataX("bucketName", bucketName);
    log.logDataX("objectName", objectName);
    log.logDataX("charset", charset);
    DataBuffer bytes;
    int32_t status = 0;
    // The bytes are received into a separate buffer and converted only after a 200, so an error
    // document is never returned as the object's text.
    if (!s3ReadCore("GET", bucketName, objectName, nullptr, bytes, status, ev, log)) {
        return frame.done(false);
    }
    log.logDataLong("numContentBytes", static_cast<int32_t>(bytes.getSize()));
    return frame.done(out.setFromCharsetBytes(charset.getUtf8(), bytes, &log));
}

int32_t ClsHttp::S3_FileExists(XString& bucketName, XString& objectName, ProgressEvent* ev) {
    CritSecExitor lock(this);
    bool result = false;
    if (bgEntry(
            "S3_FileExists", 32,
            [&] {
                pushArgString(bucketName);
                pushArgString(objectName);
            },
            result)) {
        // The answer has more than two values: 1 for present, 0 for not present, -1 for a failed
        // check, and 2 when bgEntry took the call and reported success. A caller must therefore
        // not treat the result as a plain bool.
        return result ? 2 : -1;
    }
    return s3FileExistsImpl(bucketName, objectName, ev, m_log);
}

int32_t ClsHttp::s3FileExistsImpl(XString& bucketName, XString& objectName, ProgressEvent* ev,
                                  LogBase& log) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, log, "S3_FileExists");
    log.logDataX("bucketName", bucketName);
    log.logDataX("objectName", objectName);
    DataBuffer unused;
    int32_t status = 0;
    (void)s3ReadCore("HEAD", bucketName, objectName, nullptr, unused, status, ev, log);
    // The return value of s3ReadCore is of no use here, as it is true for 200 alone. By status: 0
    // gives -1, 200 and 304 give 1, 404, 403 and 500 give 0.
    const int32_t exists = status == 0 ? -1 : (status >= 200 && status <= 399 ? 1 : 0);
    // An object that is not there is still a successful check, so the log frame records failure
    // for -1 alone.
    frame.done(exists >= 0);
    return exists;
}

// ---- Listings ----

bool ClsHttp::S3_ListBucketObjects(XString& bucketName, XString& out, ProgressEvent* ev) {
    CritSecExitor lock(this);
    bool result = false;
    if (bgEntry(
            "S3_ListBucketObjects", 24, [&] { pushArgString(bucketName); }, result)) {
        return result;
    }
    return s3ListBucketObjectsImpl(bucketName, out, ev, m_log);
}

bool ClsHttp::s3ListBucketObjectsImpl(XString& bucketName, XString& out, ProgressEvent* ev,
                                      LogBase& log) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, log, "S3_ListBucketObjects");
    out.clear();
    log.logDataX("bucketName", bucketName);
    // The bucket name may carry query parameters. "logs?prefix=a" is split into the bucket "logs"
    // and params "?prefix=a", the '?' staying with params so that it can be appended to the URL
    // unchanged.
    StringBuffer bucketText(bucketName.getUtf8());
    StringBuffer params;
    const char* q = std::strchr(bucketText.getString(), '?');
    if (q != nullptr) {
        log.logInfo("Using params...");
        // q points into the buffer of bucketText, so the parameters must be copied out before
        // chopAtFirstChar cuts that buffer.
        params.append(q);
        log.logDataSb("params", params);
        bucketText.chopAtFirstChar('?');
    }
    XString bucketOnly;
    bucketOnly.setFromSbUtf8(bucketText);
    S3Names names(bucketOnly, nullptr);
    StringBuffer host, resource, uri, hash, md5;
    names.host(m_s3Endpoint, host);
    names.resource(m_s3SubResources, resource);
    names.canonicalUri(uri);
    // The signed query has no '?', hence the + 1: "?prefix=a" is signed as "prefix=a", and a lone
    // "?" as an empty query. Parameters in the bucket name take the place of the sub-resources
    // here. The pointer refers to params or to the member, and both outlast the signing.
    const char* canonicalQuery =
        params.getSize() != 0 ? params.getString() + 1 : m_s3SubResources.getString();
    _s3SaveRestore scope;
    if (!s3Sign(scope, "GET", host.getString(), resource.getString(), uri.getString(),
                canonicalQuery, nullptr, 0, nullptr, nullptr, false, hash, md5, log)) {
        return frame.done(false);
    }
    XString url;
    url.appendUtf8(m_s3UseTls ? "https://" : "http://");
    url.appendSbUtf8(host);
    url.appendUtf8("/");
    url.appendSbUtf8(params);
    m_httpControl.percentDoneOnReceive = true;
    HttpProgressFrame progress(*this, ev);
    (void)httpRequestStr("GET", url, out, progress.getPm(), log);
    // out receives the response text whatever the status, so on a false return it can hold an
    // error document and not a listing.
    return frame.done(lastResponse.m_responseHeader.getStatusCode() == 200);
}

bool ClsHttp::S3_ListBuckets(XString& out, ProgressEvent* ev) {
    CritSecExitor lock(this);
    bool result = false;
    if (bgEntry(
            "S3_ListBuckets", 25, [] {}, result)) {
        return result;
    }
    return s3ListBucketsImpl(out, ev, m_log);
}

bool ClsHttp::s3ListBucketsImpl(XString& out, ProgressEvent* ev, LogBase& log) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, log, "S3_ListBuckets");
    out.clear();
    StringBuffer hash, md5;
    _s3SaveRestore scope;
    // No bucket is involved, so the host is the endpoint itself and both resource and path are
    // "/". The sub-resources setting is not used. The true argument asks for Version 4 whenever
    // the version is not 2.
    if (!s3Sign(scope, "GET", m_s3Endpoint.getString(), "/", "/", "", nullptr, 0, nullptr, nullptr,
                true, hash, md5, log)) {
        return frame.done(false);
    }
    XString url;
    url.appendUtf8(m_s3UseTls ? "https://" : "http://");
    url.appendSbUtf8(m_s3Endpoint);
    url.appendUtf8("/");
    m_httpControl.percentDoneOnReceive = true;
    HttpProgressFrame progress(*this, ev);
    bool ok = httpRequestStr("GET", url, out, progress.getPm(), log);
    if (ok) {
        log.logDataX("responseBody", out);
    }
    return frame.done(ok);
}

// ---- Uploads ----

bool ClsHttp::s3UploadData(XString& bucketName, XString& objectName, const DataBuffer& data,
                           const char* localPath, const char* fileDigest, XString& contentType,
                           ProgressEvent* ev, LogBase& log) {
    // Sends one object with PUT, from memory or from a file. A non-null localPath selects the
    // file; data is then empty, and fileDigest must match the signature version: the Base64 MD5
    // for Version 2, the lower-case hex SHA-256 otherwise. The caller holds the lock and has
    // opened the method log.
    LogContextExitor ctx(log, "s3__uploadData");
    m_httpControl.percentDoneOnReceive = false;
    S3Names names(bucketName, &objectName);
    StringBuffer host, resource, uri;
    names.host(m_s3Endpoint, host);
    names.resource(m_s3SubResources, resource);
    names.canonicalUri(uri);
    const bool fromFile = localPath != nullptr;
    // For a file the signer gets no bytes at all. The digest made beforehand stands in for them,
    // so the content need not be loaded into memory to be signed.
    const uint8_t* body = fromFile ? nullptr : data.getData();
    const uint32_t bodyLen = fromFile ? 0 : data.getSize();
    const bool v2 = m_awsS3.signatureVersion == 2;
    // The request carries no Content-Type without a body, so an empty
    // upload signs none either.
    bool sized = false;
    XString pathX(localPath != nullptr ? localPath : "");
    const bool hasBody = fromFile ? fileSize64X(pathX, nullptr, sized) > 0 : bodyLen > 0;
    const char* signedType = hasBody ? contentType.getUtf8() : nullptr;
    XString url;
    url.appendUtf8(m_s3UseTls ? "https://" : "http://");
    url.appendSbUtf8(host);
    url.appendUtf8("/");
    url.appendSbUtf8(names.key);
    XString out;
    // A 307 names the host that holds the bucket: the same PUT goes there
    // once more, signed for that host. The engine's own redirects would
    // carry this bucket's Host and signature to the other host, so they are
    // off for the upload.
    struct FollowOff {
        // A reference to the live setting plus its old value. The destructor puts the value back
        // on every way out, including the early return when signing fails, so the user's redirect
        // setting survives the upload.
        bool& flag;
        bool saved;
        explicit FollowOff(bool& f) : flag(f), saved(f) { flag = false; }
        ~FollowOff() { flag = saved; }
    } followOff(m_httpControl.followRedirects);
    // At most two passes: the first to the bucket's own host, the second to the host named by a
    // 307. resource and uri stay the same in both, since the bucket and key do not change; host
    // and url are replaced between them.
    for (int attempt = 0; attempt < 2; ++attempt) {
        StringBuffer hash;
        // The buffer is new in each pass and filled again, because s3Sign takes it by reference
        // and may write to it. For data in memory it starts out empty and the signer works from
        // the bytes.
        if (fromFile && !v2 && fileDigest != nullptr) {
            hash.append(fileDigest);
        }
        StringBuffer md5;
        // Declared inside the loop so that it ends with each pass. The second pass then signs from
        // the user's own default headers and not from those left by the first signature.
        _s3SaveRestore scope;
        if (!s3Sign(scope, "PUT", host.getString(), resource.getString(), uri.getString(),
                    m_s3SubResources.getString(), body, bodyLen,
                    fromFile && v2 ? fileDigest : nullptr, signedType, false, hash, md5, log)) {
            return false;
        }
        // Version 2 signs the Content-MD5 value, so the request must carry exactly that value. It
        // is set here because s3Sign removes the field as its last step.
        if (v2 && md5.getSize() != 0) {
            m_httpControl.defaultHeader.replaceField("Content-MD5", md5.getString(), log);
        }
        (void)binaryRequestX("PUT", url, localPath, data, contentType, false, false, lastResponse,
                             out, ev, log);
        // The second pass always ends here, whatever its status, so a service that keeps answering
        // 307 cannot cause an endless loop.
        if (attempt != 0 || lastResponse.m_responseHeader.getStatusCode() != 307) {
            break;
        }
        XString location;
        getRedirectLocation(location);
        UrlObject u;
        // Without a usable Location there is nowhere to go. lastResponse still holds the 307, so
        // the method returns false below.
        if (location.isEmpty() || !u.urlObject_loadUrl(location.getUtf8(), log)) {
            break;
        }
        log.logDataX("redirectLocation", location);
        url.copyFromX(location);
        host.clear();
        host.appendSb(u.m_host);
        // The signed host must match the Host header, which leaves out a default port. A Location
        // on port 9000 is signed as the host followed by ":9000"; with 80 or 443 the bare name is
        // used.
        if (u.m_port != 80 && u.m_port != 443) {
            host.appendChar(':');
            host.appendInt(u.m_port);
        }
    }
    log.logDataX("responseBody", out);
    // This is the status of the last pass made, so after a followed 307 the second host decides
    // the result.
    const int32_t status = lastResponse.m_responseHeader.getStatusCode();
    log.logDataLong("responseStatus", status);
    return status == 200;
}

bool ClsHttp::S3_UploadBytes(DataBuffer& data, XString& contentType, XString& bucketName,
                             XString& objectName, ProgressEvent* ev) {
    CritSecExitor lock(this);
    bool result = false;
    if (bgEntry(
            "S3_UploadBytes", 26,
            [&] {
                // The position of each argument matters: runBgS3Method reads the bytes at 0, then
                // content type, bucket and object at 1 to 3.
                pushArgBytes(data);
                pushArgString(contentType);
                pushArgString(bucketName);
                pushArgString(objectName);
            },
            result)) {
        return result;
    }
    return s3UploadBytesImpl("S3_UploadBytes", data, contentType, bucketName, objectName, ev,
                             m_log);
}

bool ClsHttp::S3_UploadBd(ClsByteData& bd, XString& contentType, XString& bucketName,
                          XString& objectName, ProgressEvent* ev) {
    CritSecExitor lock(this);
    // The lock is held for the whole upload, so another thread that locks the byte object cannot
    // change the data between signing and sending. The locking order is the same as in
    // S3_DownloadBd.
    CritSecExitor bdLock(&bd);
    return s3UploadBytesImpl("S3_UploadBd", bd.getDb(), contentType, bucketName, objectName, ev,
                             m_log);
}

bool ClsHttp::s3UploadBytesImpl(const char* method, const DataBuffer& data, XString& contentType,
                                XString& bucketName, XString& objectName, ProgressEvent* ev,
                                LogBase& log) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, log, method);
    log.logDataX("bucketName", bucketName);
    log.logDataX("objectName", objectName);
    log.logDataX("contentType", contentType);
    log.logDataLong("numBytes", static_cast<int32_t>(data.getSize()));
    return frame.done(
        s3UploadData(bucketName, objectName, data, nullptr, nullptr, contentType, ev, log));
}

bool ClsHttp::S3_UploadString(XString& text, XString& charset, XString& contentType,
                              XString& bucketName, XString& objectName, ProgressEvent* ev) {
    CritSecExitor lock(this);
    bool result = false;
    if (bgEntry(
            "S3_UploadString", 28,
            [&] {
                pushArgString(text);
                pushArgString(charset);
                pushArgString(contentType);
                pushArgString(bucketName);
                pushArgString(objectName);
            },
            result)) {
        return result;
    }
    return s3UploadStringImpl(text, charset, contentType, bucketName, objectName, ev, m_log);
}

bool ClsHttp::s3UploadStringImpl(XString& text, XString& charset, XString& contentType,
                                 XString& bucketName, XString& objectName, ProgressEvent* ev,
                                 LogBase& log) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, log, "S3_UploadString");
    log.logDataX("bucketName", bucketName);
    log.logDataX("objectName", objectName);
    log.logDataX("charset", charset);
    log.logDataX("contentType", contentType);
    DataBuffer bytes;
    // The text is converted before anything is signed, since the signature covers the bytes sent
    // and not the characters. An "é" is one byte in ISO-8859-1 and two in UTF-8, so the count
    // logged below can differ from the length of the text.
    if (!text.getConvertedToCharset(charset.getUtf8(), false, bytes)) {
        log.logError("Character encoding conversion failed.");
        return frame.done(false);
    }
    log.logDataLong("numBytesToUpload", static_cast<int32_t>(bytes.getSize()));
    return frame.done(
        s3UploadData(bucketName, objectName, bytes, nullptr, nullptr, contentType, ev, log));
}

bool ClsHttp::S3_UploadFile(XString& localPath, XString& contentType, XString& bucketName,
                            XString& objectName, ProgressEvent* ev) {
    CritSecExitor lock(this);
    bool result = false;
    if (bgEntry(
            "S3_UploadFile", 27,
            [&] {
                pushArgString(localPath);
                pushArgString(contentType);
                pushArgString(bucketName);
                pushArgString(objectName);
            },
            result)) {
        return result;
    }
    return s3UploadFileImpl(localPath, contentType, bucketName, objectName, ev, m_log);
}

bool ClsHttp::s3UploadFileImpl(XString& localPath, XString& contentType, XString& bucketName,
                               XString& objectName, ProgressEvent* ev, LogBase& log) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, log, "S3_UploadFile");
    log.logDataX("localFilePath", localPath);
    log.logDataX("contentType", contentType);
    log.logDataX("bucketName", bucketName);
    log.logDataX("objectName", objectName);
    // s3UploadData tests the version again to decide how to read the digest. Both tests agree
    // because the lock is held from here to the end of the upload.
    const bool v2 = m_awsS3.signatureVersion == 2;
    StringBuffer digest;
    {
        // The file is read twice: here for its digest, which has to be in the headers ahead of the
        // body, and again when it is sent. It must not change in between, or the content no longer
        // matches the signature. The block ends the hashing progress frame and the data source
        // before the upload begins.
        LogContextExitor ctx(log, "hashFile");
        bool sized = false;
        const int64_t size = fileSize64X(localPath, &log, sized);
        _zvFileDataSource src;
        // Both the size and an open file are needed to go on. If either is missing the method
        // fails before any request is made.
        if (!sized || !src.openDataSourceFile(localPath, log)) {
            log.logError("Failed to open the file for its size.");
            return frame.done(false);
        }
        const uint32_t startTick = os::getTickCount();
        HttpProgressFrame progress(*this, ev);
        ProgressMonitor* pm = progress.getPm();
        // pm can be null, as when no progress is wanted. Otherwise the file size becomes the
        // total, so hashing reports its own progress over the whole file.
        if (pm != nullptr) {
            pm->progressReset(size, log);
        }
        if (v2) {
            uint8_t md5[16];
            _zvMd5 hasher;
            if (!hasher.digestDataSource(src, pm, log, md5, nullptr)) {
                return frame.done(false);
            }
            // Content-MD5 carries the 16 raw digest bytes in Base64, which makes 24 characters,
            // and not the usual 32 hex digits.
            ContentCoding::encodeBase64(md5, sizeof md5, digest);
            log.logDataSb("fileMd5", digest);
        } else {
            uint8_t sha[32];
            if (!_zvSha2::sha256DataSource(src, sha, pm, log, nullptr)) {
                return frame.done(false);
            }
            // The upper-case form is for the log alone. The 64 lower-case digits in digest are
            // what s3UploadData hands to the signer as the payload hash.
            StringBuffer upper;
            appendHex(upper, sha, sizeof sha, false);
            log.logDataSb("fileSha256", upper);
            // The service compares the header with its own lower-case hex.
            appendHex(digest, sha, sizeof sha, true);
        }
        const uint32_t now = os::getTickCount();
        // The first test guards the unsigned subtraction: if the tick counter has wrapped, now is
        // smaller than startTick and the check is skipped. Started at 1000 and done at 9500,
        // hashing took 8500 ms, so the bucket's kept connections are closed and the upload does
        // not start on one the server may have dropped. Exactly 8000 ms does not count as slow.
        if (now >= startTick && now - startTick > kSlowHashMs && m_connPool != nullptr) {
            S3Names names(bucketName, nullptr);
            StringBuffer host;
            names.host(m_s3Endpoint, host);
            // The pool knows the host without an endpoint's port.
            host.chopAtFirstChar(':');
            m_connPool->closeConnectionForDomain(host, *this, log);
        }
    }
    // An empty buffer fills the data parameter; the path passed along makes s3UploadData take the
    // content from the file.
    DataBuffer none;
    return frame.done(s3UploadData(bucketName, objectName, none, localPath.getUtf8(),
                                   digest.getString(), contentType, ev, log));
}

// ---- Multi-object delete ----

ClsHttpResponse* ClsHttp::S3_DeleteMultipleObjects(XString& bucketName, ClsStringArray& objectNames,
                                                   ProgressEvent* ev) {
    CritSecExitor lock(this);
    return s3DeleteMultipleImpl(bucketName, objectNames, ev, m_log);
}

ClsHttpResponse* ClsHttp::s3DeleteMultipleImpl(XString& bucketName, ClsStringArray& objectNames,
                                               ProgressEvent* ev, LogBase& log) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, log, "S3_DeleteMultipleObjects");
    log.logDataX("bucketName", bucketName);
    // The XML object is reference-counted, so every return between here and the release after
    // getXmlSb must give it back first.
    ClsXml* xml = ClsXml::createNew();
    if (xml == nullptr) {
        frame.done(false);
        return nullptr;
    }
    xml->setTag("Delete");
    // In quiet mode the service reports the keys it could not delete and leaves out the ones it
    // did.
    xml->newChild("Quiet", "true");
    const int32_t n = objectNames.get_Count();
    for (int32_t i = 0; i < n; ++i) {
        StringBuffer name;
        objectNames.getUtf8(i, name);
        StringBuffer versionId;
        // An entry may name a version after a semicolon: "a.txt;VersionId=7" becomes Key "a.txt"
        // and VersionId "7". A name with a semicolon but no "VersionId=", such as "a;b.txt", is
        // kept whole. semi points into name, so the pair is copied before name is cut.
        const char* semi = std::strchr(name.getString(), ';');
        if (semi != nullptr && std::strstr(name.getString(), "VersionId=") != nullptr) {
            StringBuffer pair(semi + 1);
            StringBuffer pairName;
            pair.parseNameValue(pairName, versionId, true);
            name.chopAtFirstChar(';');
        }
        ClsXml* obj = xml->newChildAsCls("Object", "");
        // The child from the previous round has already been released, so xml is the one reference
        // to give back here.
        if (obj == nullptr) {
            xml->decRefCount();
            frame.done(false);
            return nullptr;
        }
        // The key is XML text and not part of a URL, so it goes in as listed, without the slash
        // stripping and encoding that S3Names applies.
        obj->newChild("Key", name.getString());
        if (versionId.getSize() != 0) {
            obj->newChild("VersionId", versionId.getString());
        }
        // Releases this method's reference to the child; the element itself remains in the tree
        // and appears in the text taken below.
        obj->decRefCount();
    }
    StringBuffer bodyText;
    xml->getXmlSb(false, bodyText);
    xml->decRefCount();
    log.logDataSb("xmlBody", bodyText);
    DataBuffer body;
    // These exact bytes are used for the MD5, for the signature and as the request body.
    // Rebuilding the XML at a later step could change them and break the match.
    if (!body.append(bodyText.getString(), bodyText.getSize())) {
        frame.done(false);
        return nullptr;
    }

    S3Names names(bucketName, nullptr);
    StringBuffer host, resource;
    names.host(m_s3Endpoint, host);
    // The resource is put together by hand because the sub-resource is fixed to "delete" and the
    // object's own setting must not take part. Bucket "Logs" gives "/logs/?delete".
    resource.append("/");
    resource.appendSb(names.bucket);
    resource.append("/?delete");
    const bool v2 = m_awsS3.signatureVersion == 2;
    _s3SaveRestore scope;
    // Version 4 signs the Content-MD5 the service requires of this request:
    // it goes into the default header between entering the scope and
    // signing, which s3Sign does in one step, so Version 4 is signed here.
    StringBuffer date;
    _zvAwsS3::currentRfc822Date(date);
    StringBuffer value, md5;
    MimeHeader& defaults = m_httpControl.defaultHeader;
    // The content type signed here must stay equal to the one given to buildBinaryRequest below.
    // No MD5 is passed in, so the signer works it out from the body and returns it in md5 for the
    // Content-MD5 field.
    if (v2) {
        m_awsS3.awsAuthHeaderV2("POST", defaults, resource.getString(), body.getData(),
                                body.getSize(), nullptr, "application/xml", date.getString(), md5,
                                value, log);
    }
    if (!scope.save(&m_httpControl, host.getString())) {
        log.logError("Out of memory saving the default request headers.");
        frame.done(false);
        return nullptr;
    }
    if (v2) {
        defaults.replaceField("Content-MD5", md5.getString(), log);
    } else {
        defaults.removeField("Content-MD5", true);
    }
    if (m_awsS3.signatureVersion == 4) {
        uint8_t digest[16];
        _zvMd5 hasher;
        hasher.digestBytes(body.getData(), body.getSize(), digest);
        StringBuffer b64;
        ContentCoding::encodeBase64(digest, sizeof digest, b64);
        defaults.replaceField("Content-MD5", b64.getString(), log);
        StringBuffer hash;
        // The URL ends in "?delete", but Version 4 writes a parameter without a value with an
        // equals sign in its canonical query, hence "delete=". The path is "/" because the bucket
        // is in the host name.
        if (!m_awsS3.awsAuthHeaderV4("POST", "/", "delete=", defaults, body.getData(),
                                     body.getSize(), hash, value, log)) {
            frame.done(false);
            return nullptr;
        }
    }
    log.logDataSb("Authorization", value);
    // As in s3Sign, a version that no signer handled leaves value empty, and an Authorization
    // field from the defaults is then taken out.
    if (value.getSize() != 0) {
        defaults.replaceField("Authorization", value.getString(), log);
    } else {
        defaults.removeField("Authorization", true);
    }
    defaults.replaceField("Date", date.getString(), log);

    XString url;
    url.appendUtf8(m_s3UseTls ? "https://" : "http://");
    url.appendSbUtf8(host);
    url.appendUtf8("/?delete");
    url.applyTemplateVars(urlTemplateVars, 4);
    UrlObject u;
    if (!u.urlObject_loadUrl(url.getUtf8(), log)) {
        frame.done(false);
        return nullptr;
    }
    _zvHttpRequest req;
    if (!req.buildBinaryRequest("POST", u, nullptr, body, "application/xml", false, false, log)) {
        frame.done(false);
        return nullptr;
    }
    finalizeRequestHeader(req, u.m_host, u.m_port, log);
    // A small request reports progress on the response and a larger one on the sending: 8192 bytes
    // still counts as small, 8193 does not. The limit is the one used for logging error bodies, so
    // changing that constant changes this choice too.
    m_httpControl.percentDoneOnReceive = body.getSize() <= kMaxLoggedErrorBody;
    ClsHttpResponse* resp = fullRequestObj(u, req, ev, log);
    StringBuffer header;
    // Without a response there is no header to read; an empty one is logged and null is returned.
    if (resp != nullptr) {
        resp->getHttpResult().m_responseHeader.getHeaderText(header, 65001, log);
    }
    log.logDataSb("responseHeader", header);
    // Success here means that a response arrived. It may carry an error status, which the caller
    // has to read from the returned object.
    frame.done(resp != nullptr);
    return resp;
}

// ---- Background runs ----

bool ClsHttp::runBgS3Method(int32_t code) {
    // Runs the method that bgEntry recorded under code, with the arguments it pushed. The Impl
    // methods are called with a null event and with m_bgLog, so the foreground log is not written.
    // The return value tells whether the code is one of the S3 methods, not whether the method
    // succeeded. When an argument is missing, the case returns true without running anything or
    // storing a result.
    auto haveArgs = [&](int32_t n) {
        for (int32_t i = 0; i < n; ++i) {
            if (getArg(i) == nullptr) {
                return false;
            }
        }
        return true;
    };
    switch (code) {
        case 19:
        case 29: {
            // Both codes take the bucket name alone: 19 deletes the bucket and 29 creates it.
            if (!haveArgs(1)) {
                return true;
            }
            XString bucket;
            getArgString(0, bucket);
            m_bgResultSuccess.store(
                code == 19 ? s3DeleteImpl("S3_DeleteBucket", bucket, nullptr, nullptr, m_bgLog)
                           : s3CreateBucketImpl(bucket, nullptr, m_bgLog));
            return true;
        }
        case 20:
        case 21:
        case 32: {
            if (!haveArgs(2)) {
                return true;
            }
            XString bucket, object;
            getArgString(0, bucket);
            getArgString(1, object);
            if (code == 20) {
                m_bgResultSuccess.store(
                    s3DeleteImpl("S3_DeleteObject", bucket, &object, nullptr, m_bgLog));
            } else if (code == 21) {
                m_bgResultSuccess.store(s3DownloadBytesImpl("S3_DownloadBytes", bucket, object,
                                                            m_bgResultData, nullptr, m_bgLog));
            } else {
                m_bgResultInt = s3FileExistsImpl(bucket, object, nullptr, m_bgLog);
                // The detailed answer goes to m_bgResultInt. The flag is true for both 1 and 0,
                // since finding no object is a completed check, and false for -1.
                m_bgResultSuccess.store(m_bgResultInt >= 0);
            }
            return true;
        }
        case 22:
        case 23: {
            if (!haveArgs(3)) {
                return true;
            }
            // The third argument depends on the code: the local path for 22, the charset for 23.
            XString bucket, object, third;
            getArgString(0, bucket);
            getArgString(1, object);
            getArgString(2, third);
            if (code == 22) {
                m_bgResultSuccess.store(
                    s3DownloadFileImpl(bucket, object, third, nullptr, m_bgLog));
            } else {
                XString out;
                const bool ok = s3DownloadStringImpl(bucket, object, third, out, nullptr, m_bgLog);
                // The text is copied whether or not the download worked. After a failure it is
                // empty, because s3DownloadStringImpl clears it at the start, so no text from an
                // earlier run remains.
                m_bgResultString.copyFromX(out);
                m_bgResultSuccess.store(ok);
            }
            return true;
        }
        case 24:
        case 25: {
            // Code 25 lists all buckets and pushes no arguments, so the check applies to 24 alone.
            if (code == 24 && !haveArgs(1)) {
                return true;
            }
            XString bucket, out;
            getArgString(0, bucket);
            const bool ok = code == 24 ? s3ListBucketObjectsImpl(bucket, out, nullptr, m_bgLog)
                                       : s3ListBucketsImpl(out, nullptr, m_bgLog);
            // Here the text can be non-empty even when ok is false, since a listing keeps the body
            // of an error response.
            m_bgResultString.copyFromX(out);
            m_bgResultSuccess.store(ok);
            return true;
        }
        case 26:
        case 27: {
            if (!haveArgs(4)) {
                return true;
            }
            XString contentType, bucket, object;
            // Arguments 1 to 3 are the same for both codes. Argument 0 is bytes for 26 and a path
            // for 27, so it is read inside the branches with the matching getter.
            getArgString(1, contentType);
            getArgString(2, bucket);
            getArgString(3, object);
            if (code == 26) {
                DataBuffer data;
                getArgBytes(0, data);
                m_bgResultSuccess.store(s3UploadBytesImpl("S3_UploadBytes", data, contentType,
                                                          bucket, object, nullptr, m_bgLog));
            } else {
                XString path;
                getArgString(0, path);
                m_bgResultSuccess.store(
                    s3UploadFileImpl(path, contentType, bucket, object, nullptr, m_bgLog));
            }
            return true;
        }
        case 28: {
            if (!haveArgs(5)) {
                return true;
            }
            XString text, charset, contentType, bucket, object;
            // The order follows the pushes in S3_UploadString. All five are strings, so a swapped
            // index would compile and upload the wrong values unnoticed.
            getArgString(0, text);
            getArgString(1, charset);
            getArgString(2, contentType);
            getArgString(3, bucket);
            getArgString(4, object);
            m_bgResultSuccess.store(
                s3UploadStringImpl(text, charset, contentType, bucket, object, nullptr, m_bgLog));
            return true;
        }
        default:
            // The code is not an S3 one; false tells the caller that nothing was run.
            return false;
    }
}

}  // namespace zavora
