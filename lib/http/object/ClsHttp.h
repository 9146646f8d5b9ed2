#pragma once
// The library's public HTTP client object.

#include <cstdint>
#include <functional>

#include "core/io/ProgressMonitor.h"
#include "http/auth/zvAwsS3.h"
#include "http/object/clsBgTask.h"
#include "http/object/clsHttpBase.h"

namespace zavora {

class ClsByteData;
class ClsCert;
class ClsHashtable;
class ClsHttpRequest;
class ClsJsonObject;
class ClsSecureString;
class ClsHttpResponse;
class ClsStringArray;
class ClsTextBuilder;
class DataBuffer;
class LogBase;
class ProgressEvent;
class XString;
class UrlObject;
class _zvHttpRequest;

// The HTTP object: connection settings, request settings, default headers,
// the last response, the background-method slot and the request methods.
//
// Frames. A public entry (a method with a background form) trims its URL
// when it takes one, takes the object's lock for the whole call, refuses to
// run while a background method of the object runs, starts the background
// thread when background mode is on, and otherwise runs the implementation
// with the object's own log and the caller's event. An implementation takes
// the lock again, writes the method-entry header on the log it was given
// (clearing it), does its work on that log and ends with "Success." or
// "Failed.". The object's log therefore describes the last foreground call;
// the background log the last background call.
//
// Progress. Each request runs under an HttpProgressFrame: the event
// historian is cleared and pointed at the caller's event, a monitor is built
// over the historian with the object's heartbeat and scale, and the monitor
// goes down in the call's SocketParams. When the caller's event is a task's
// progress sink the monitor is marked as running in a task and the historian
// passes the sink's cancel on, so a cancelled task stops in its socket waits
// within one short slice.
//
// Lifetime: reference-counted through ClsBase; a background thread holds a
// reference from the entry until it has stored its results.
class ClsHttp : public _clsHttp, public _clsBgTask {
public:
    // A new object with one reference for the caller; null when memory runs
    // out.
    static ClsHttp* createNew();
    // Releases bgResultObject under the lock.
    ~ClsHttp() override;

    // ---- Connection closing and limits ----

    // Closes the pooled connections (quickly with "QuickDisconnect" in the
    // uncommon options), keeping their TLS sessions. Refused with "Cannot
    // close connections while a background task is running." while a
    // background method runs. No "Success." line.
    bool CloseAllConnections(ProgressEvent* ev);
    // Closes the pooled connections without monitor and forgets the TLS
    // sessions.
    void closeAllConnectionsQuiet() override;
    // The ClsBase hook: under the lock, closes the pooled connections with a
    // silent log.
    void releaseHeldResources() override;
    void setSendBandwidthLimit(int32_t bytesPerSec) override;
    void setRecvBandwidthLimit(int32_t bytesPerSec) override;
    // The server certificate chain must verify (off by default).
    void setRequireSslCertVerify(bool on);
    // MaxResponseSize: the largest response body accepted, before and after
    // decoding (0, the default, is no limit for a file).
    void setMaxResponseSize(int64_t bytes);
    // The folder, open at `folderFd`, that later file downloads write into
    // when their local path is a plain file name (no '/' or '\'): the file,
    // the decoded copy the library writes beside it and their removal all go
    // through the folder's descriptor (openat, renameat, unlinkat), never
    // through a path or a symbolic link, so a folder renamed or replaced
    // after the caller checked it is never written into. The object keeps a
    // duplicate of the descriptor until the next call or its destruction; the
    // caller's stays the caller's. -1 (the default) takes local paths as
    // paths again. False when the descriptor cannot be duplicated (the
    // setting is then -1).
    bool setDownloadFolder(int folderFd);

    // ---- Default request headers and cookie settings ----

    // Sets (or, with an empty value, removes) a default request header
    // field for all later requests. "Host" turns AddHostHeader off; an empty
    // value keeps one empty field when the uncommon options hold
    // "AllowEmptyHeaders"; "Content-Type" notes whether quick requests carry
    // it. Log context "SetRequestHeader" without a "Success." line; no
    // background form and never refused.
    void SetRequestHeader(XString& name, XString& value);
    // The work of SetRequestHeader on the given log.
    void setRequestHeaderImpl(XString& name, XString& value, LogBase& log);
    // Removes every default field of the name, without logging. "Host" turns
    // AddHostHeader on, "Content-Type" clears the quick-request note and
    // "Content-Encoding" stops the "identity" field of JSON posts for good
    // (setting the field again does not bring it back).
    void removeRequestHeader(XString& name);
    // "CookieDir" into out (replacing it).
    void getCookieDir(StringBuffer& out);
    void setCookieDir(XString& dir);
    // Store the switch without the lock: the caller runs inside a public
    // method that holds it.
    void setSendCookies(bool on) { m_httpControl.sendCookies = on; }
    void setSaveCookies(bool on) { m_httpControl.saveCookies = on; }
    // The file that receives the raw traffic of every connection taken from
    // the pool from now on (empty: none).
    void setSessionLogFilename(XString& path);

    // ---- Request methods ----

    // Downloads the URL into the file at localPath (replaced).
    bool Download(XString& url, XString& localPath, ProgressEvent* ev);
    // The same, appending to the file.
    bool DownloadAppend(XString& url, XString& localPath, ProgressEvent* ev);
    // Continues the file from its current size with a range request.
    bool ResumeDownload(XString& url, XString& localPath, ProgressEvent* ev);

    // ---- Quick requests (no request body, the response in memory) ----

    bool QuickGet(XString& url, DataBuffer& out, ProgressEvent* ev);
    bool QuickGetBd(XString& url, ClsByteData& bd, ProgressEvent* ev);
    bool QuickGetStr(XString& url, XString& out, ProgressEvent* ev);
    bool QuickGetSb(XString& url, ClsTextBuilder& sb, ProgressEvent* ev);
    bool QuickDeleteStr(XString& url, XString& out, ProgressEvent* ev);
    bool QuickPutStr(XString& url, XString& out, ProgressEvent* ev);
    // A new response (also for a status of 400 or more); null only when the
    // transfer failed.
    ClsHttpResponse* QuickGetObj(XString& url, ProgressEvent* ev);
    ClsHttpResponse* QuickRequest(XString& verb, XString& url, ProgressEvent* ev);
    // The body into the container, replacing its contents; the error body of
    // a status of 400 or more stays there and the call fails.
    bool DownloadBd(XString& url, ClsByteData& bd, ProgressEvent* ev);

    // The body text, decoded from the charset (empty: UTF-8), appended to
    // the builder; a status of 400 or more fails.
    bool DownloadSb(XString& url, XString& charset, ClsTextBuilder& sb, ProgressEvent* ev);
    // Continues the container from its size with a range request for this
    // call only (the resume point is restored afterwards): a 206 must start
    // at that point and is appended; a 200 (the range ignored) replaces the
    // contents; any other status fails and leaves the container unchanged.
    bool ResumeDownloadBd(XString& url, ClsByteData& bd, ProgressEvent* ev);
    // A HEAD request with the default headers but none of User-Agent,
    // Accept, Accept-Language, Content-Type and Content-Length; null only
    // when the request failed.
    ClsHttpResponse* GetHead(XString& url, ProgressEvent* ev);
    // The certificate the server presents on a TLS connection to
    // domain:port (through the object's proxy, SOCKS and TLS settings);
    // null when the connection or handshake fails or none came.
    ClsCert* GetServerSslCert(XString& domain, int32_t port, ProgressEvent* ev);

    // The body's digest under the named algorithm (SHA-1 when unknown),
    // encoded by name into out (empty for an unknown encoding, which still
    // succeeds).
    bool DownloadHash(XString& url, XString& hashAlg, XString& encoding, XString& out,
                      ProgressEvent* ev);

    // ---- Requests with a body (the response in memory) ----

    // Bool methods fail for a status of 400 or more, the response text
    // (an error page too) staying in `out` / lastResponseText. The
    // response-returning methods return the response also for such a status;
    // null when no complete response came back.
    bool PostBinary(XString& url, DataBuffer& body, XString& contentType, bool md5, bool gzip,
                    XString& out, ProgressEvent* ev);
    bool PutBinary(XString& url, DataBuffer& body, XString& contentType, bool md5, bool gzip,
                   XString& out, ProgressEvent* ev);
    ClsHttpResponse* PBinary(XString& verb, XString& url, DataBuffer& body, XString& contentType,
                             bool md5, bool gzip, ProgressEvent* ev);
    ClsHttpResponse* PBinaryBd(XString& verb, XString& url, ClsByteData& bd, XString& contentType,
                               bool md5, bool gzip, ProgressEvent* ev);
    // The text is sent converted to the charset (no byte-order mark).
    ClsHttpResponse* PText(XString& verb, XString& url, XString& text, XString& charset,
                           XString& contentType, bool md5, bool gzip, ProgressEvent* ev);
    ClsHttpResponse* PTextSb(XString& verb, XString& url, ClsTextBuilder& sb, XString& charset,
                             XString& contentType, bool md5, bool gzip, ProgressEvent* ev);
    bool PutText(XString& url, XString& text, XString& charset, XString& contentType, bool md5,
                 bool gzip, XString& out, ProgressEvent* ev);
    ClsHttpResponse* PostXml(XString& url, XString& xml, XString& charset, ProgressEvent* ev);
    ClsHttpResponse* PostJson(XString& url, XString& json, ProgressEvent* ev);
    ClsHttpResponse* PostJson2(XString& url, XString& contentType, XString& json,
                               ProgressEvent* ev);
    // The caller's request as a url-encoded form POST to the URL: it takes
    // the URL's path and query parameters, the verb POST and the form
    // content type (it keeps them); no default headers are added.
    ClsHttpResponse* PostUrlEncoded(XString& url, ClsHttpRequest& request, ProgressEvent* ev);
    // The JSON object written with its own emit options, posted as
    // PostJson2 does (no background form).
    ClsHttpResponse* PostJson3(XString& url, XString& contentType, ClsJsonObject& json,
                               ProgressEvent* ev);
    // The XML in the charset of its own encoding declaration (UTF-8 without
    // one), as "text/xml".
    bool XmlRpc(XString& url, XString& xml, XString& out, ProgressEvent* ev);
    bool XmlRpcPut(XString& url, XString& xml, XString& out, ProgressEvent* ev);
    // The caller's request sent as it is to domain:port (no default headers
    // added); the domain must not be a URL.
    ClsHttpResponse* SynchronousRequest(XString& domain, int32_t port, bool tls,
                                        ClsHttpRequest& request, ProgressEvent* ev);

    // The full-request core: the pooled connection for host, port and TLS,
    // the request driver with its lost-connection retry. A failed exchange
    // whose last response was still read to its end and decoded (the driver
    // stopped by its own rules) counts as done; the status is not judged.
    bool fullRequest(const StringBuffer& host, int32_t port, bool tls, bool ipv6,
                     _zvHttpRequest& req, HttpResult& result, DataBuffer& body, ProgressEvent* ev,
                     LogBase& log);
    ClsHttpResponse* fullRequestObj(UrlObject& url, _zvHttpRequest& req, ProgressEvent* ev,
                                    LogBase& log);
    // The cores of the sign-in steps, without a method frame of their own
    // (they log into the caller's context). Each returns a new response
    // (also for a status of 400 or more), or null when none came back.
    // A quick request of the verb (default headers and cookies included).
    ClsHttpResponse* quickRequestResponse(const char* verb, XString& url, ProgressEvent* ev,
                                          LogBase& log);
    // The request's parameters as a url-encoded form POST to the URL (its
    // path and query taken into the request), values in UTF-8; no default
    // headers are added.
    ClsHttpResponse* postUrlEncodedUtf8(XString& url, ClsHttpRequest& request, ProgressEvent* ev,
                                        LogBase& log);
    // The text as the body of a POST with the default headers (whose
    // Content-Type names it).
    ClsHttpResponse* postBody(XString& url, const StringBuffer& body, ProgressEvent* ev,
                              LogBase& log);
    // A POST to the URL once its template variables are applied and it
    // parses (else null, the reason logged): the request carries the URL's
    // path, then `fill(req)` gives it its body and headers, then the default
    // headers are added and it goes through fullRequestObj. Defined and used
    // in ClsHttp_Body.cpp.
    template <class Fill>
    ClsHttpResponse* postRequest(XString& url, ProgressEvent* ev, LogBase& log, Fill fill);
    // The default request headers, Host (with the port unless 80 or 443)
    // unless a default names it, and Accept-Encoding ("gzip", or empty with
    // AllowGzip off) unless the request has one.
    void finalizeRequestHeader(_zvHttpRequest& req, const StringBuffer& host, int32_t port,
                               LogBase& log);
    bool binaryRequest(const char* verb, XString& url, const char* bodyPath,
                       const DataBuffer& body, XString& contentType, bool md5, bool gzip,
                       HttpResult& result, DataBuffer& out, ProgressEvent* ev, LogBase& log);
    bool binaryRequestX(const char* verb, XString& url, const char* bodyPath,
                        const DataBuffer& body, XString& contentType, bool md5, bool gzip,
                        HttpResult& result, XString& out, ProgressEvent* ev, LogBase& log);
    bool textRequest(const char* verb, XString& url, XString& text, XString& charset,
                     XString& contentType, bool md5, bool gzip, XString& out, ProgressEvent* ev,
                     LogBase& log);

    // The core: the request through the pooled connection, the body into
    // `body`, the outcome into `result`, and the response-text rule applied.
    // The status is not judged here.
    bool quickRequestDb(const char* verb, XString& url, HttpResult& result, DataBuffer& body,
                        ProgressEvent* ev, LogBase& log);
    // lastResponseText from the body: when the body is not empty and within
    // the size rule, for a status outside 2xx or a Content-Type naming text,
    // xml or json; decoded by the response charset (UTF-8 without one).
    void applyResponseTextRule(HttpResult& result, DataBuffer& body);

    // ---- OAuth 2.0 service-account token ----

    // An access token by the JWT bearer grant (RFC 7523): the claims "iss"
    // and "scope" (required), "sub" and "aud" (optional; "aud" is also the
    // URL posted to, the identity provider's token endpoint by default) are
    // put into a JWT signed with RS256 by the certificate's private key,
    // which is posted as a url-encoded form; the "access_token" value of the
    // answer goes to `token` (cleared first). Background code 33: the entry
    // keeps a reference to the claims and a copy of the certificate.
    bool G_SvcOauthAccessToken2(ClsHashtable& claims, int32_t lifetimeSec, ClsCert& cert,
                                XString& token, ProgressEvent* ev);
    // The same with issuer, scope and subject (empty: no "sub") as texts and
    // the default audience.
    bool G_SvcOauthAccessToken(XString& iss, XString& scope, XString& sub, int32_t lifetimeSec,
                               ClsCert& cert, XString& token, ProgressEvent* ev);
    // The implementation of both, with the method header
    // "G_SvcOauthAccessToken2".
    bool svcOauthAccessToken2(ClsHashtable& claims, int32_t lifetimeSec, ClsCert& cert,
                              XString& token, ProgressEvent* ev, LogBase& log);
    // Tests only: the clock that dates the token (null: the system clock).
    using OauthClockFn = int64_t (*)();
    static void setOauthClockForTest(OauthClockFn fn);

    // ---- SharePoint Online sign-in ----

    // Signs the user in to the site (see SharePointAuth) and leaves the
    // site's authentication cookie in this object's cookie store: sending and
    // saving cookies are switched on, the cookie directory becomes "memory"
    // when none is set, and the default headers are as before the call.
    // `extra` is accepted and not read. No background form; not refused
    // while a background method runs.
    bool SharePointOnlineAuth(XString& siteUrl, XString& userName, ClsSecureString& password,
                              ClsJsonObject& extra, ProgressEvent* ev);

    // ---- S3 object store ----

    // Each request goes to the virtual host of its bucket (the lower-cased
    // bucket name, ".", the S3 endpoint), signed with AWS Signature Version
    // 2 or 4 by the object's credentials. Object names lose their leading
    // '/' and are encoded once per byte ('/' kept) for the URL path and both
    // signatures. The signed fields are default request headers for the
    // length of the call only: after it, successful or not, the default
    // headers are exactly those before it.
    bool S3_CreateBucket(XString& bucketName, ProgressEvent* ev);
    // True on status 204 only.
    bool S3_DeleteBucket(XString& bucketName, ProgressEvent* ev);
    // One POST deleting every named object ("name;VersionId=v" names a
    // version); the response, or null when no complete response came. No
    // background form.
    ClsHttpResponse* S3_DeleteMultipleObjects(XString& bucketName, ClsStringArray& objectNames,
                                              ProgressEvent* ev);
    // True on status 204 only.
    bool S3_DeleteObject(XString& bucketName, XString& objectName, ProgressEvent* ev);
    // The object's bytes; true on status 200 only (an error body stays in
    // the output). S3_DownloadBd has no background form.
    bool S3_DownloadBd(XString& bucketName, XString& objectName, ClsByteData& bd,
                       ProgressEvent* ev);
    bool S3_DownloadBytes(XString& bucketName, XString& objectName, DataBuffer& out,
                          ProgressEvent* ev);
    bool S3_DownloadFile(XString& bucketName, XString& objectName, XString& localPath,
                         ProgressEvent* ev);
    // The object's bytes decoded from the charset.
    bool S3_DownloadString(XString& bucketName, XString& objectName, XString& charset,
                           XString& out, ProgressEvent* ev);
    // A HEAD request: 1 for a status of 200 to 399, 0 for any other status,
    // -1 without a status (or refused); 2 when started in the background.
    int32_t S3_FileExists(XString& bucketName, XString& objectName, ProgressEvent* ev);
    // The listing XML as sent; the bucket name may be followed by "?" and a
    // query ("photos?prefix=a/&max-keys=10"). True on status 200 only.
    bool S3_ListBucketObjects(XString& bucketName, XString& out, ProgressEvent* ev);
    // The bucket list XML of the endpoint.
    bool S3_ListBuckets(XString& out, ProgressEvent* ev);
    // Uploads: true on status 200 only; a 307 with a location is sent once
    // more, there. S3_UploadBd has no background form.
    bool S3_UploadBd(ClsByteData& bd, XString& contentType, XString& bucketName,
                     XString& objectName, ProgressEvent* ev);
    bool S3_UploadBytes(DataBuffer& data, XString& contentType, XString& bucketName,
                        XString& objectName, ProgressEvent* ev);
    // The file is hashed first (MD5 for Version 2, SHA-256 otherwise, with
    // progress), then sent as the body.
    bool S3_UploadFile(XString& localPath, XString& contentType, XString& bucketName,
                       XString& objectName, ProgressEvent* ev);
    // The text converted to the charset (a byte-order mark only when the
    // charset name asks for one).
    bool S3_UploadString(XString& text, XString& charset, XString& contentType,
                         XString& bucketName, XString& objectName, ProgressEvent* ev);

    // S3 settings, each under the lock. The endpoint is the host that
    // follows the bucket label (and the whole host of the bucket list),
    // "s3.amazonaws.com" at first, a ":port" allowed; TLS is on at first;
    // the sub-resources are signed with every request but not sent.
    void getS3Endpoint(XString& out);
    void setS3Endpoint(XString& endpoint);
    bool getS3UseTls();
    void setS3UseTls(bool on);
    void getS3SubResources(XString& out);
    void setS3SubResources(XString& text);
    void getAwsAccessKey(XString& out);
    void setAwsAccessKey(XString& id);
    // The secret key is write-only; the old bytes are wiped.
    void setAwsSecretKey(XString& secret);
    void getAwsRegion(XString& out);
    void setAwsRegion(XString& region);
    void getAwsService(XString& out);
    void setAwsService(XString& service);
    // 2 or 4 (4 at first); with any other value requests go unsigned.
    int32_t getAwsSignatureVersion();
    void setAwsSignatureVersion(int32_t version);

    // ---- Background mode ----

    // Starts bgThreadProc on a thread of its own (never joined). False with
    // "Failed to start thread" when the thread cannot be made (running
    // cleared, finished left false).
    bool startBgThread(LogBase& log);
    // The background thread's body: runs the method named by the method code
    // with the stored arguments and the background log, stores its results,
    // then clears running and sets finished.
    static void bgThreadProc(ClsHttp* http);
    // Under the lock: replaces bgResultObject, taking over the caller's
    // reference (null allowed).
    void setBgResultObject(ClsBase* obj);

    // Accessors of the background slot (no caller in the library).
    void setBackgroundMode(bool on);
    bool bgIsRunning() const { return isBgRunning(); }
    bool bgIsFinished() const { return isBgFinished(); }
    bool bgSucceeded() const { return m_bgResultSuccess.load(); }
    void bgResultText(XString& out);
    void bgResultBytes(DataBuffer& out);
    int32_t bgResultInteger();
    // bgResultObject with one reference for the caller, or null.
    ClsBase* bgResultObject();
    uint32_t bgPercentDone() const { return m_eventHistorian.getLastPercentDone(); }
    void bgLogText(XString& out);
    // Asks the running background method to stop.
    void bgAbort() { m_eventHistorian.setAbortAnswer(true); }

    // Tests only: the next thread starts fail as if the system refused them.
    static void failThreadStartsForTest(bool on);
    // Tests only: createNew answers null as if memory ran out.
    static void failCreatesForTest(bool on);

protected:
    // Steps 3 and 4 of the entry frame. True when the call was handled here
    // (refused, or started in the background); `result` is then the value a
    // boolean method returns. False: run the implementation.
    bool bgEntry(const char* method, int32_t code, const std::function<void()>& capture,
                 bool& result);

    // The implementations, run with the given log.
    bool downloadImpl(XString& url, XString& localPath, ProgressEvent* ev, LogBase& log);
    bool downloadAppendImpl(XString& url, XString& localPath, ProgressEvent* ev, LogBase& log);
    bool resumeDownloadImpl(XString& url, XString& localPath, ProgressEvent* ev, LogBase& log);
    // Download and DownloadAppend: the frame named `method` around
    // httpDownload.
    bool fileDownload(const char* method, XString& url, XString& localPath, bool append,
                      ProgressEvent* ev, LogBase& log);
    // The common file download: the pooled connection for the URL, the
    // download driver with its lost-connection retry, and success only on a
    // 2xx status.
    bool httpDownload(XString& url, XString& localPath, bool append, ProgressEvent* ev,
                      LogBase& log, bool resume = false);

    bool quickGetImpl(XString& url, DataBuffer& out, ProgressEvent* ev, LogBase& log);
    bool downloadHashImpl(XString& url, XString& hashAlg, XString& encoding, XString& out,
                          ProgressEvent* ev, LogBase& log);
    // QuickGetStr, QuickDeleteStr, QuickPutStr (and QuickGetSb): the frame
    // named `method` around httpRequestStr.
    bool quickStrImpl(const char* method, const char* verb, XString& url, XString& out,
                      ProgressEvent* ev, LogBase& log);
    ClsHttpResponse* quickRequestObj(const char* method, const char* verb, XString& url,
                                     ProgressEvent* ev, LogBase& log);

    // The body as text by the response's charset (ANSI without one).
    static void decodeResponseBody(HttpResult& result, DataBuffer& body, XString& out);
    // The stored arguments of the binary-body methods: URL, body, content
    // type, Content-MD5, gzip.
    void captureBinary(XString& url, const DataBuffer& body, XString& contentType, bool md5,
                       bool gzip);
    bool postBinaryImpl(XString& url, const DataBuffer& body, XString& contentType, bool md5,
                        bool gzip, XString& out, ProgressEvent* ev, LogBase& log);
    bool putBinaryImpl(XString& url, const DataBuffer& body, XString& contentType, bool md5,
                       bool gzip, XString& out, ProgressEvent* ev, LogBase& log);
    ClsHttpResponse* pBinaryCore(const char* method, XString& verb, XString& url,
                                 const DataBuffer& body, XString& contentType, bool md5, bool gzip,
                                 ProgressEvent* ev, LogBase& log);
    ClsHttpResponse* pTextCore(const char* method, XString& verb, XString& url, XString& text,
                               XString& charset, XString& contentType, bool md5, bool gzip,
                               ProgressEvent* ev, LogBase& log);
    bool putTextImpl(XString& url, XString& text, XString& charset, XString& contentType,
                     bool md5, bool gzip, XString& out, ProgressEvent* ev, LogBase& log);
    ClsHttpResponse* postXmlImpl(XString& url, XString& xml, XString& charset, ProgressEvent* ev,
                                 LogBase& log);
    ClsHttpResponse* postJson2Impl(XString& url, XString& contentType, XString& json,
                                   ProgressEvent* ev, LogBase& log);
    bool xmlRpcCore(const char* method, const char* verb, XString& url, XString& xml,
                    XString& out, ProgressEvent* ev, LogBase& log);
    ClsHttpResponse* synchronousRequestImpl(XString& domain, int32_t port, bool tls,
                                            ClsHttpRequest& request, ProgressEvent* ev,
                                            LogBase& log);
    ClsHttpResponse* postUrlEncodedImpl(XString& url, ClsHttpRequest& request, ProgressEvent* ev,
                                        LogBase& log);
    // The form POST of PostUrlEncoded in the request's own charset, without
    // a frame.
    ClsHttpResponse* postUrlEncodedCore(XString& url, ClsHttpRequest& request, ProgressEvent* ev,
                                        LogBase& log);
    // The background run of the body methods (codes 5, 6, 7, 8, 9, 15, 16,
    // 17, 31, 34 and 35); false when the code is not one of them.
    bool runBgBodyMethod(int32_t code);
    ClsHttpResponse* getHeadImpl(XString& url, ProgressEvent* ev, LogBase& log);

    // ---- S3 implementations (ClsHttp_S3.cpp) ----

    bool s3CreateBucketImpl(XString& bucketName, ProgressEvent* ev, LogBase& log);
    // S3_DeleteBucket (objectName null) and S3_DeleteObject.
    bool s3DeleteImpl(const char* method, XString& bucketName, XString* objectName,
                      ProgressEvent* ev, LogBase& log);
    bool s3DownloadBytesImpl(const char* method, XString& bucketName, XString& objectName,
                             DataBuffer& out, ProgressEvent* ev, LogBase& log);
    bool s3DownloadFileImpl(XString& bucketName, XString& objectName, XString& localPath,
                            ProgressEvent* ev, LogBase& log);
    bool s3DownloadStringImpl(XString& bucketName, XString& objectName, XString& charset,
                              XString& out, ProgressEvent* ev, LogBase& log);
    int32_t s3FileExistsImpl(XString& bucketName, XString& objectName, ProgressEvent* ev,
                             LogBase& log);
    bool s3ListBucketObjectsImpl(XString& bucketName, XString& out, ProgressEvent* ev,
                                 LogBase& log);
    bool s3ListBucketsImpl(XString& out, ProgressEvent* ev, LogBase& log);
    bool s3UploadBytesImpl(const char* method, const DataBuffer& data, XString& contentType,
                           XString& bucketName, XString& objectName, ProgressEvent* ev,
                           LogBase& log);
    bool s3UploadFileImpl(XString& localPath, XString& contentType, XString& bucketName,
                          XString& objectName, ProgressEvent* ev, LogBase& log);
    bool s3UploadStringImpl(XString& text, XString& charset, XString& contentType,
                            XString& bucketName, XString& objectName, ProgressEvent* ev,
                            LogBase& log);
    ClsHttpResponse* s3DeleteMultipleImpl(XString& bucketName, ClsStringArray& objectNames,
                                          ProgressEvent* ev, LogBase& log);

    // The signing shared by every S3 request. Computes the Version 2 value
    // before `scope` is entered with `host` and the Version 4 value after
    // (Version 4 also for other versions when `v4ForOthers`), then sets the
    // default headers "Authorization" (removed when there is no value) and
    // "Date" and removes "Content-MD5". `resource` is the Version 2
    // resource; `canonicalUri` and `canonicalQuery` those of Version 4.
    // `payloadHash` in/out as awsAuthHeaderV4 takes it; `signedMd5` receives
    // the Content-MD5 of a Version 2 signature. False when the scope cannot
    // be entered or the Version 4 signature fails.
    bool s3Sign(_s3SaveRestore& scope, const char* verb, const char* host, const char* resource,
                const char* canonicalUri, const char* canonicalQuery, const uint8_t* body,
                uint32_t bodyLen, const char* givenMd5, const char* contentType,
                bool v4ForOthers, StringBuffer& payloadHash, StringBuffer& signedMd5,
                LogBase& log);
    // The object reads: GET (or HEAD) of bucket/key into out, or into the
    // file at localPath when not null. `status` receives the last status.
    // True on status 200.
    bool s3ReadCore(const char* verb, XString& bucketName, XString& objectName,
                    const char* localPath, DataBuffer& out, int32_t& status, ProgressEvent* ev,
                    LogBase& log);
    // The uploads: PUT of the bytes, or of the file at localPath (not null)
    // whose digest the caller gives (base64 MD5 for Version 2, lower-case hex
    // SHA-256 otherwise). True on status 200.
    bool s3UploadData(XString& bucketName, XString& objectName, const DataBuffer& data,
                      const char* localPath, const char* fileDigest, XString& contentType,
                      ProgressEvent* ev, LogBase& log);
    // The background run of the S3 methods (codes 19 to 29 and 32); false
    // when the code is not one of them.
    bool runBgS3Method(int32_t code);

    _zvAwsS3 m_awsS3;
    StringBuffer m_s3SubResources;
    StringBuffer m_s3Endpoint;
    bool m_s3UseTls = true;

    // Runs the implementation of `code` for the background thread.
    void runBgMethod(int32_t code);
    // The background run of the service-account token (code 33).
    void runBgOauthToken();

    ClsBase* m_bgResultObject = nullptr;

private:
    ClsHttp();
};

// The progress frame of one request of the HTTP object: clears the
// historian, aims it at the caller's event, builds the monitor over it (total
// 0) and, for a task's sink, marks the monitor as running in a task. The
// destructor unhooks the caller's event from the historian.
class HttpProgressFrame {
public:
    HttpProgressFrame(ClsHttp& http, ProgressEvent* callerEvent);
    ~HttpProgressFrame();
    HttpProgressFrame(const HttpProgressFrame&) = delete;
    HttpProgressFrame& operator=(const HttpProgressFrame&) = delete;

    ProgressMonitor* getPm() { return m_pm.getPm(); }
    void consumeRemaining(LogBase& log) { m_pm.consumeRemaining(log); }

private:
    ClsHttp& m_http;
    ProgressMonitorPtr m_pm;
};

// Opens a method-entry frame on a log (the header lines, after clearing it)
// and closes the context when it ends.
class HttpMethodLog {
public:
    HttpMethodLog(ClsBase& obj, LogBase& log, const char* method);
    ~HttpMethodLog();
    HttpMethodLog(const HttpMethodLog&) = delete;
    HttpMethodLog& operator=(const HttpMethodLog&) = delete;

    // "Success." or "Failed."; returns success.
    bool done(bool success);

private:
    LogBase& m_log;
};

}  // namespace zavora
