/*
 * Runs ClsHttp methods on behalf of tasks. The functions defined here check the caller and the
 * task, read the arguments from the task by index, call the method and store its outcome in the
 * task. They return false only when the method was not called; a method that ran and failed still
 * returns true, with the failure in the stored result. Methods of the same shape share a helper
 * that takes a member pointer or a flag. httpAsyncFunction finds a function by method name, and
 * whoever builds the task must push the arguments in the index order read here.
 */
#include "http/async/HttpAsyncTable.h"

#include <cstring>

#include "core/base/ClsByteData.h"
#include "core/base/ClsTextBuilder.h"
#include "core/base/ClsHashtable.h"
#include "core/base/ClsSecureString.h"
#include "core/buffer/DataBuffer.h"
#include "core/text/XString.h"
#include "doc/json/ClsJsonObject.h"
#include "http/object/ClsHttp.h"
#include "http/object/ClsHttpRequest.h"
#include "http/object/ClsHttpResponse.h"
#include "pki/x509/ClsCert.h"

namespace zavora {

namespace {

// The caller as the HTTP object, when both it and the task are live.
ClsHttp* liveHttp(ClsBase* caller, ClsTask* task) {
    // The null tests come first because the validity checks are calls on the two pointers.
    if (caller == nullptr || task == nullptr || !caller->checkObjectValidity() ||
        !task->checkObjectValidity()) {
        return nullptr;
    }
    // Gives null when the caller is an object of another class, so the functions below need only
    // one test for all these cases.
    return dynamic_cast<ClsHttp*>(caller);
}

}  // namespace

// Takes no arguments from the task. The bool that ClsHttp answers becomes the task's result, while
// the return value only says that the call was made.
bool asyncCloseAllConnections(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveHttp(caller, task);
    if (http == nullptr) {
        return false;
    }
    task->setResultBool(http->CloseAllConnections(task->getProgressEvent()));
    return true;
}

namespace {

// The rows whose method takes a URL and a local path and returns a bool.
using UrlPathMethod = bool (ClsHttp::*)(XString&, XString&, ProgressEvent*);

// Argument 0 is the URL and argument 1 the local path, for all three download rows that come
// through here.
bool runUrlPath(ClsBase* caller, ClsTask* task, UrlPathMethod method) {
    ClsHttp* http = liveHttp(caller, task);
    if (http == nullptr) {
        return false;
    }
    XString url, localPath;
    task->getArgString(0, url);
    task->getArgString(1, localPath);
    // A failed download is stored as a false result and the function still returns true, because
    // the method did run.
    task->setResultBool((http->*method)(url, localPath, task->getProgressEvent()));
    return true;
}

}  // namespace

// The function that ZvHttpW::DownloadAsync puts into its task.
bool asyncDownload(ClsBase* caller, ClsTask* task) {
    return runUrlPath(caller, task, &ClsHttp::Download);
}

// Reads the same arguments as asyncDownload; only the member pointer differs.
bool asyncDownloadAppend(ClsBase* caller, ClsTask* task) {
    return runUrlPath(caller, task, &ClsHttp::DownloadAppend);
}

bool asyncResumeDownload(ClsBase* caller, ClsTask* task) {
    return runUrlPath(caller, task, &ClsHttp::ResumeDownload);
}

namespace {

// The rows whose method takes a URL and writes a text.
using UrlTextMethod = bool (ClsHttp::*)(XString&, XString&, ProgressEvent*);

// The text is collected in a local and handed to the task as its result, so argument 0 is the only
// one read.
bool runUrlText(ClsBase* caller, ClsTask* task, UrlTextMethod method) {
    ClsHttp* http = liveHttp(caller, task);
    if (http == nullptr) {
        return false;
    }
    XString url, out;
    task->getArgString(0, url);
    bool ok = (http->*method)(url, out, task->getProgressEvent());
    // ok goes along with the text, since an empty text alone would not tell a failed request from
    // an empty response.
    task->setResultString(ok, out);
    return true;
}

// The rows whose method takes a URL and fills the byte container given as
// argument 1.
using UrlBdMethod = bool (ClsHttp::*)(XString&, ClsByteData&, ProgressEvent*);

bool runUrlBd(ClsBase* caller, ClsTask* task, UrlBdMethod method) {
    ClsHttp* http = liveHttp(caller, task);
    if (http == nullptr) {
        return false;
    }
    // The cast gives null for a missing object as well as for one of another class. Testing it
    // here means no request is sent when there is nowhere to put the bytes.
    auto* bd = dynamic_cast<ClsByteData*>(task->getArgObject(1));
    if (bd == nullptr) {
        return false;
    }
    XString url;
    task->getArgString(0, url);
    // The bytes go straight into the caller's container, so the task itself keeps just the bool.
    task->setResultBool((http->*method)(url, *bd, task->getProgressEvent()));
    return true;
}

}  // namespace

bool asyncDownloadBd(ClsBase* caller, ClsTask* task) {
    return runUrlBd(caller, task, &ClsHttp::DownloadBd);
}

// Has three text inputs, at indexes 0 to 2, and a text result, a shape that none of the shared
// helpers covers.
bool asyncDownloadHash(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveHttp(caller, task);
    if (http == nullptr) {
        return false;
    }
    XString url, hashAlg, encoding, out;
    task->getArgString(0, url);
    task->getArgString(1, hashAlg);
    task->getArgString(2, encoding);
    bool ok = http->DownloadHash(url, hashAlg, encoding, out, task->getProgressEvent());
    task->setResultString(ok, out);
    return true;
}

bool asyncQuickDeleteStr(ClsBase* caller, ClsTask* task) {
    return runUrlText(caller, task, &ClsHttp::QuickDeleteStr);
}

// The response bytes become the task's own result here, whereas asyncQuickGetBd fills a container
// supplied as an argument.
bool asyncQuickGet(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveHttp(caller, task);
    if (http == nullptr) {
        return false;
    }
    XString url;
    DataBuffer out;
    task->getArgString(0, url);
    bool ok = http->QuickGet(url, out, task->getProgressEvent());
    task->setResultBytes(ok, out);
    return true;
}

bool asyncQuickGetBd(ClsBase* caller, ClsTask* task) {
    return runUrlBd(caller, task, &ClsHttp::QuickGetBd);
}

// The result is the response object itself. There is no separate success flag: a null pointer
// stands for failure.
bool asyncQuickGetObj(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveHttp(caller, task);
    if (http == nullptr) {
        return false;
    }
    XString url;
    task->getArgString(0, url);
    task->setResultObject(http->QuickGetObj(url, task->getProgressEvent()));
    return true;
}

// Like runUrlBd, but the object at index 1 must be a text builder. It is checked before the URL is
// read or a request made.
bool asyncQuickGetSb(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveHttp(caller, task);
    if (http == nullptr) {
        return false;
    }
    auto* sb = dynamic_cast<ClsTextBuilder*>(task->getArgObject(1));
    if (sb == nullptr) {
        return false;
    }
    XString url;
    task->getArgString(0, url);
    task->setResultBool(http->QuickGetSb(url, *sb, task->getProgressEvent()));
    return true;
}

bool asyncQuickGetStr(ClsBase* caller, ClsTask* task) {
    return runUrlText(caller, task, &ClsHttp::QuickGetStr);
}

bool asyncQuickPutStr(ClsBase* caller, ClsTask* task) {
    return runUrlText(caller, task, &ClsHttp::QuickPutStr);
}

// The verb comes first, so the URL is at index 1 here and not at 0 as in the other Quick
// functions.
bool asyncQuickRequest(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveHttp(caller, task);
    if (http == nullptr) {
        return false;
    }
    XString verb, url;
    task->getArgString(0, verb);
    task->getArgString(1, url);
    task->setResultObject(http->QuickRequest(verb, url, task->getProgressEvent()));
    return true;
}

namespace {

// The rows whose method takes string arguments 0..n-1 and answers a response
// object (null when the transfer failed).
template <int N, class M>
bool runStringsObj(ClsBase* caller, ClsTask* task, M method) {
    // N is given by the caller and M is deduced from the member pointer, which lets methods with
    // one, two or three text arguments share this body. N must equal the number of XString
    // parameters of the method.
    ClsHttp* http = liveHttp(caller, task);
    if (http == nullptr) {
        return false;
    }
    XString a[N];
    // Index i of the task goes to a[i], so the push order must be the parameter order of the
    // method.
    for (int i = 0; i < N; ++i) {
        task->getArgString(i, a[i]);
    }
    ClsHttpResponse* r = nullptr;
    // if constexpr is needed, not a plain if: the branches for other counts would not compile
    // against this method type, and here they are discarded.
    if constexpr (N == 1) {
        r = (http->*method)(a[0], task->getProgressEvent());
    } else if constexpr (N == 2) {
        r = (http->*method)(a[0], a[1], task->getProgressEvent());
    } else {
        // Reached for any N other than 1 or 2, but it reads a[2], so 3 is the only other count
        // that fits.
        r = (http->*method)(a[0], a[1], a[2], task->getProgressEvent());
    }
    task->setResultObject(r);
    return true;
}

// The rows whose method takes a URL and a request text and writes a text.
using UrlInTextMethod = bool (ClsHttp::*)(XString&, XString&, XString&, ProgressEvent*);

// in is argument 1 and out is a separate local, so the request text and the response text do not
// share a buffer.
bool runUrlInText(ClsBase* caller, ClsTask* task, UrlInTextMethod method) {
    ClsHttp* http = liveHttp(caller, task);
    if (http == nullptr) {
        return false;
    }
    XString url, in, out;
    task->getArgString(0, url);
    task->getArgString(1, in);
    bool ok = (http->*method)(url, in, out, task->getProgressEvent());
    task->setResultString(ok, out);
    return true;
}

}  // namespace

// The charset takes index 1, which moves the builder to index 2; in asyncQuickGetSb it is at 1.
bool asyncDownloadSb(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveHttp(caller, task);
    if (http == nullptr) {
        return false;
    }
    auto* sb = dynamic_cast<ClsTextBuilder*>(task->getArgObject(2));
    if (sb == nullptr) {
        return false;
    }
    XString url, charset;
    task->getArgString(0, url);
    task->getArgString(1, charset);
    task->setResultBool(http->DownloadSb(url, charset, *sb, task->getProgressEvent()));
    return true;
}

// The indexes run through mixed types: texts at 0 to 2, a number at 3 and the certificate at 4.
// The certificate is checked first, so a wrong object stops the call before any text is read.
bool asyncG_SvcOauthAccessToken(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveHttp(caller, task);
    if (http == nullptr) {
        return false;
    }
    auto* cert = dynamic_cast<ClsCert*>(task->getArgObject(4));
    if (cert == nullptr) {
        return false;
    }
    XString iss, scope, sub, token;
    // Marked before the method writes to it, so the setting is already in force when the token
    // arrives.
    token.setSecure(true);
    task->getArgString(0, iss);
    task->getArgString(1, scope);
    task->getArgString(2, sub);
    bool ok = http->G_SvcOauthAccessToken(iss, scope, sub, task->getArgInt(3), *cert, token,
                                          task->getProgressEvent());
    task->setResultString(ok, token);
    // Comes after setResultString, because clearing earlier would hand over an empty token. It
    // runs on failure as well, so whatever the method left in the local is cleared too.
    token.secureClear();
    return true;
}

// Here the claims come as one object at index 0 in place of three texts, so the number moves to
// index 1 and the certificate to 2.
bool asyncG_SvcOauthAccessToken2(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveHttp(caller, task);
    if (http == nullptr) {
        return false;
    }
    auto* claims = dynamic_cast<ClsHashtable*>(task->getArgObject(0));
    auto* cert = dynamic_cast<ClsCert*>(task->getArgObject(2));
    // Both objects are required; if either is missing or of another class, no token is requested.
    if (claims == nullptr || cert == nullptr) {
        return false;
    }
    XString token;
    token.setSecure(true);
    bool ok = http->G_SvcOauthAccessToken2(*claims, task->getArgInt(1), *cert, token,
                                           task->getProgressEvent());
    task->setResultString(ok, token);
    token.secureClear();
    return true;
}

bool asyncGetHead(ClsBase* caller, ClsTask* task) {
    return runStringsObj<1>(caller, task, &ClsHttp::GetHead);
}

bool asyncPostJson(ClsBase* caller, ClsTask* task) {
    return runStringsObj<2>(caller, task, &ClsHttp::PostJson);
}

bool asyncPostJson2(ClsBase* caller, ClsTask* task) {
    return runStringsObj<3>(caller, task, &ClsHttp::PostJson2);
}

// Argument 2 is a JSON object and not a text, which is why this does not go through
// runStringsObj<3> as asyncPostJson2 does.
bool asyncPostJson3(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveHttp(caller, task);
    if (http == nullptr) {
        return false;
    }
    auto* json = dynamic_cast<ClsJsonObject*>(task->getArgObject(2));
    if (json == nullptr) {
        return false;
    }
    XString url, contentType;
    task->getArgString(0, url);
    task->getArgString(1, contentType);
    task->setResultObject(http->PostJson3(url, contentType, *json, task->getProgressEvent()));
    return true;
}

// The request object at index 1 is passed by reference, so it has to be checked for null before it
// is dereferenced.
bool asyncPostUrlEncoded(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveHttp(caller, task);
    if (http == nullptr) {
        return false;
    }
    auto* req = dynamic_cast<ClsHttpRequest*>(task->getArgObject(1));
    if (req == nullptr) {
        return false;
    }
    XString url;
    task->getArgString(0, url);
    task->setResultObject(http->PostUrlEncoded(url, *req, task->getProgressEvent()));
    return true;
}

// Shares the three-text form with asyncPostJson2, so both read indexes 0, 1 and 2 as texts.
bool asyncPostXml(ClsBase* caller, ClsTask* task) {
    return runStringsObj<3>(caller, task, &ClsHttp::PostXml);
}

bool asyncResumeDownloadBd(ClsBase* caller, ClsTask* task) {
    return runUrlBd(caller, task, &ClsHttp::ResumeDownloadBd);
}

bool asyncXmlRpc(ClsBase* caller, ClsTask* task) {
    return runUrlInText(caller, task, &ClsHttp::XmlRpc);
}

bool asyncXmlRpcPut(ClsBase* caller, ClsTask* task) {
    return runUrlInText(caller, task, &ClsHttp::XmlRpcPut);
}

// The port is read as a number from index 1, and the object answered by the method becomes the
// result.
bool asyncGetServerSslCert(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveHttp(caller, task);
    if (http == nullptr) {
        return false;
    }
    XString domain;
    task->getArgString(0, domain);
    const int32_t port = task->getArgInt(1);
    task->setResultObject(http->GetServerSslCert(domain, port, task->getProgressEvent()));
    return true;
}

namespace {

// The rows that send a body with a verb: the verb and the URL as string
// arguments 0 and 1, the body as argument 2, then the content type and the
// Content-MD5 and gzip flags; the response object is the result.
bool runVerbBody(ClsBase* caller, ClsTask* task, bool bodyInObject) {
    // Serves two forms of the same request. Index 2 holds either raw bytes or a ClsByteData
    // object, and bodyInObject says which; the other indexes are the same for both.
    ClsHttp* http = liveHttp(caller, task);
    if (http == nullptr) {
        return false;
    }
    ClsByteData* bd = nullptr;
    if (bodyInObject) {
        bd = dynamic_cast<ClsByteData*>(task->getArgObject(2));
        // After this test bd is non-null exactly when bodyInObject is true, so the choice of
        // method below can go by bd alone.
        if (bd == nullptr) {
            return false;
        }
    }
    XString verb, url, contentType;
    DataBuffer body;
    task->getArgString(0, verb);
    task->getArgString(1, url);
    // Bytes are asked for only when index 2 holds bytes. In the object form body stays empty and
    // is not passed on.
    if (!bodyInObject) {
        task->getArgBytes(2, body);
    }
    task->getArgString(3, contentType);
    const bool md5 = task->getArgBool(4);
    const bool gzip = task->getArgBool(5);
    ProgressEvent* ev = task->getProgressEvent();
    task->setResultObject(bd != nullptr
                              ? http->PBinaryBd(verb, url, *bd, contentType, md5, gzip, ev)
                              : http->PBinary(verb, url, body, contentType, md5, gzip, ev));
    return true;
}

// The rows that send bytes to a URL and write the response text: the URL,
// the bytes, the content type, the Content-MD5 and gzip flags.
using UrlBytesMethod = bool (ClsHttp::*)(XString&, DataBuffer&, XString&, bool, bool, XString&,
                                         ProgressEvent*);

// There is no verb argument, so the indexes sit one lower than in runVerbBody: the content type is
// at 2 and the flags are at 3 and 4, not at 3, 4 and 5.
bool runUrlBytes(ClsBase* caller, ClsTask* task, UrlBytesMethod method) {
    ClsHttp* http = liveHttp(caller, task);
    if (http == nullptr) {
        return false;
    }
    XString url, contentType, out;
    DataBuffer body;
    task->getArgString(0, url);
    task->getArgBytes(1, body);
    task->getArgString(2, contentType);
    const bool md5 = task->getArgBool(3);
    const bool gzip = task->getArgBool(4);
    bool ok = (http->*method)(url, body, contentType, md5, gzip, out, task->getProgressEvent());
    task->setResultString(ok, out);
    return true;
}

// The rows that send a text with a verb: the verb and the URL, the text as
// argument 2, then the charset, the content type and the Content-MD5 and
// gzip flags; the response object is the result.
bool runVerbText(ClsBase* caller, ClsTask* task, bool textInObject) {
    // Built like runVerbBody, but the charset at index 3 pushes the content type to 4 and the two
    // flags to 5 and 6.
    ClsHttp* http = liveHttp(caller, task);
    if (http == nullptr) {
        return false;
    }
    ClsTextBuilder* sb = nullptr;
    if (textInObject) {
        sb = dynamic_cast<ClsTextBuilder*>(task->getArgObject(2));
        // A missing builder must stop the call here. Otherwise the null sb would select PText
        // below and send an empty text.
        if (sb == nullptr) {
            return false;
        }
    }
    XString verb, url, text, charset, contentType;
    task->getArgString(0, verb);
    task->getArgString(1, url);
    if (!textInObject) {
        task->getArgString(2, text);
    }
    task->getArgString(3, charset);
    task->getArgString(4, contentType);
    const bool md5 = task->getArgBool(5);
    const bool gzip = task->getArgBool(6);
    ProgressEvent* ev = task->getProgressEvent();
    task->setResultObject(sb != nullptr
                              ? http->PTextSb(verb, url, *sb, charset, contentType, md5, gzip, ev)
                              : http->PText(verb, url, text, charset, contentType, md5, gzip, ev));
    return true;
}

}  // namespace

// The flag false means that index 2 holds the bytes themselves.
bool asyncPBinary(ClsBase* caller, ClsTask* task) { return runVerbBody(caller, task, false); }

// The flag true means that index 2 holds a ClsByteData object; anything else there makes the
// function return false.
bool asyncPBinaryBd(ClsBase* caller, ClsTask* task) { return runVerbBody(caller, task, true); }

bool asyncPostBinary(ClsBase* caller, ClsTask* task) {
    return runUrlBytes(caller, task, &ClsHttp::PostBinary);
}

// Reads index 2 as a text, while asyncPTextSb expects a text builder there.
bool asyncPText(ClsBase* caller, ClsTask* task) { return runVerbText(caller, task, false); }

bool asyncPTextSb(ClsBase* caller, ClsTask* task) { return runVerbText(caller, task, true); }

bool asyncPutBinary(ClsBase* caller, ClsTask* task) {
    return runUrlBytes(caller, task, &ClsHttp::PutBinary);
}

// Answers the response as a text and has no verb argument, so runVerbText does not fit. Without
// the verb the flags are at 4 and 5.
bool asyncPutText(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveHttp(caller, task);
    if (http == nullptr) {
        return false;
    }
    XString url, text, charset, contentType, out;
    task->getArgString(0, url);
    task->getArgString(1, text);
    task->getArgString(2, charset);
    task->getArgString(3, contentType);
    const bool md5 = task->getArgBool(4);
    const bool gzip = task->getArgBool(5);
    bool ok =
        http->PutText(url, text, charset, contentType, md5, gzip, out, task->getProgressEvent());
    task->setResultString(ok, out);
    return true;
}

bool asyncSharePointOnlineAuth(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveHttp(caller, task);
    if (http == nullptr) {
        return false;
    }
    // The password comes as a ClsSecureString object and is passed on as such, so this function
    // makes no XString of it.
    auto* password = dynamic_cast<ClsSecureString*>(task->getArgObject(2));
    auto* extra = dynamic_cast<ClsJsonObject*>(task->getArgObject(3));
    // The JSON object is as necessary as the password: a task without it returns false and no
    // sign-in is tried.
    if (password == nullptr || extra == nullptr) {
        return false;
    }
    XString siteUrl, userName;
    task->getArgString(0, siteUrl);
    task->getArgString(1, userName);
    task->setResultBool(
        http->SharePointOnlineAuth(siteUrl, userName, *password, *extra, task->getProgressEvent()));
    return true;
}

// The target is given in parts, with the host at 0, the port at 1 and the TLS flag at 2, and the
// request object follows at 3.
bool asyncSynchronousRequest(ClsBase* caller, ClsTask* task) {
    ClsHttp* http = liveHttp(caller, task);
    if (http == nullptr) {
        return false;
    }
    auto* req = dynamic_cast<ClsHttpRequest*>(task->getArgObject(3));
    if (req == nullptr) {
        return false;
    }
    XString domain;
    task->getArgString(0, domain);
    const int32_t port = task->getArgInt(1);
    const bool tls = task->getArgBool(2);
    task->setResultObject(
        http->SynchronousRequest(domain, port, tls, *req, task->getProgressEvent()));
    return true;
}

// The names are the keys that httpAsyncFunction searches for, so they must match the text callers
// pass. The search does not depend on the order of the rows, except that the first of two equal
// names would win.
const HttpAsyncRow kHttpAsyncTable[] = {
    {"CloseAllConnections", &asyncCloseAllConnections},
    {"Download", &asyncDownload},
    {"DownloadAppend", &asyncDownloadAppend},
    {"DownloadBd", &asyncDownloadBd},
    {"DownloadHash", &asyncDownloadHash},
    {"DownloadSb", &asyncDownloadSb},
    {"G_SvcOauthAccessToken", &asyncG_SvcOauthAccessToken},
    {"G_SvcOauthAccessToken2", &asyncG_SvcOauthAccessToken2},
    {"GetHead", &asyncGetHead},
    {"GetServerSslCert", &asyncGetServerSslCert},
    {"PBinary", &asyncPBinary},
    {"PBinaryBd", &asyncPBinaryBd},
    {"PostBinary", &asyncPostBinary},
    {"PostJson", &asyncPostJson},
    {"PostJson2", &asyncPostJson2},
    {"PostJson3", &asyncPostJson3},
    {"PostUrlEncoded", &asyncPostUrlEncoded},
    {"PostXml", &asyncPostXml},
    {"PText", &asyncPText},
    {"PTextSb", &asyncPTextSb},
    {"PutBinary", &asyncPutBinary},
    {"PutText", &asyncPutText},
    {"QuickDeleteStr", &asyncQuickDeleteStr},
    {"QuickGet", &asyncQuickGet},
    {"QuickGetBd", &asyncQuickGetBd},
    {"QuickGetObj", &asyncQuickGetObj},
    {"QuickGetSb", &asyncQuickGetSb},
    {"QuickGetStr", &asyncQuickGetStr},
    {"QuickPutStr", &asyncQuickPutStr},
    {"QuickRequest", &asyncQuickRequest},
    {"ResumeDownload", &asyncResumeDownload},
    {"ResumeDownloadBd", &asyncResumeDownloadBd},
    {"S3_CreateBucket", &asyncS3_CreateBucket},
    {"S3_DeleteBucket", &asyncS3_DeleteBucket},
    {"S3_DeleteMultipleObjects", &asyncS3_DeleteMultipleObjects},
    {"S3_DeleteObject", &asyncS3_DeleteObject},
    {"S3_DownloadBd", &asyncS3_DownloadBd},
    {"S3_DownloadBytes", &asyncS3_DownloadBytes},
    {"S3_DownloadFile", &asyncS3_DownloadFile},
    {"S3_DownloadString", &asyncS3_DownloadString},
    {"S3_FileExists", &asyncS3_FileExists},
    {"S3_ListBucketObjects", &asyncS3_ListBucketObjects},
    {"S3_ListBuckets", &asyncS3_ListBuckets},
    {"S3_UploadBd", &asyncS3_UploadBd},
    {"S3_UploadBytes", &asyncS3_UploadBytes},
    {"S3_UploadFile", &asyncS3_UploadFile},
    {"S3_UploadString", &asyncS3_UploadString},
    {"SharePointOnlineAuth", &asyncSharePointOnlineAuth},
    {"SynchronousRequest", &asyncSynchronousRequest},
    {"XmlRpc", &asyncXmlRpc},
    {"XmlRpcPut", &asyncXmlRpcPut},
};
// Computed from the array, so adding a row needs no second change.
const int kHttpAsyncTableSize =
    static_cast<int>(sizeof(kHttpAsyncTable) / sizeof(kHttpAsyncTable[0]));

// Walks the table from the start and compares whole names, case included: "Download" finds
// asyncDownload, "download" finds nothing. An unknown name gives null, which the caller has to
// expect.
ClsTask::TaskFunction httpAsyncFunction(const char* method) {
    // strcmp must not be given a null pointer, so a null name is answered like an unknown one.
    if (method == nullptr) {
        return nullptr;
    }
    for (const HttpAsyncRow& row : kHttpAsyncTable) {
        if (std::strcmp(row.method, method) == 0) {
            return row.fn;
        }
    }
    return nullptr;
}

}  // namespace zavora
