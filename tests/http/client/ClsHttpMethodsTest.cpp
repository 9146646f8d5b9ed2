// Every public method of the HTTP object through one table: the name its log
// starts with, whether it trims its URL in place, its background code (each
// method with one is refused while a background method runs and runs on a
// thread of its own in background mode; the others run in the foreground).
// The requests go to a closed port of the loopback, so every transfer fails
// at once; what is checked is the frame around it. The asynchronous forms
// run in HttpAsyncTableThreadsTest.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "RsaTestCert.h"
#include "core/base/ClsByteData.h"
#include "core/base/ClsHashtable.h"
#include "core/base/ClsSecureString.h"
#include "core/base/ClsStringArray.h"
#include "core/base/ClsTextBuilder.h"
#include "core/buffer/DataBuffer.h"
#include "core/text/XString.h"
#include "doc/json/ClsJsonObject.h"
#include "http/object/ClsHttp.h"
#include "http/object/ClsHttpRequest.h"
#include "http/object/ClsHttpResponse.h"
#include "pki/x509/ClsCert.h"

using namespace zavora;

namespace {

// Matched as a substring of the log. It must appear for methods with a background code while a
// task runs, and must be absent in the foreground test. CloseAllConnections words its own refusal
// differently, so this text does not match it.
constexpr const char* kRefusal =
    "Cannot do this while background HTTP task on this object instance is running.";
// A URL with the blanks a trimming method removes; nothing listens there.
constexpr const char* kPaddedUrl = " \t http://127.0.0.1:1/x \r\n";
// The exact text a trimming method must leave behind when given kPaddedUrl. It also serves as the
// input for methods that do not trim and as the aud claim, so that a token request built from the
// claims is aimed at the closed port as well.
constexpr const char* kTrimmedUrl = "http://127.0.0.1:1/x";

// The objects the methods take, made once per call.
struct Objects {
    // Takes one reference to each object, which the destructor gives back. The byte data, text
    // builder, JSON object and secure string stay empty, because the tests look at the log and the
    // URL argument and not at what a transfer delivers.
    Objects() {
        bd = ClsByteData::createNew();
        sb = ClsTextBuilder::createNew();
        req = ClsHttpRequest::createNew();
        json = ClsJsonObject::createNew();
        names = ClsStringArray::createNew();
        claims = ClsHashtable::createNew();
        secret = ClsSecureString::createNew();
        cert = zvtest::makeRsaTestCert();
        (void)names->appendUtf8("a");
        (void)claims->addStr("iss", "i");
        (void)claims->addStr("scope", "s");
        (void)claims->addStr("aud", kTrimmedUrl);
    }
    // The pointers are raw and are released here, so an Objects value has to be passed by
    // reference: a copy would release the same objects a second time.
    ~Objects() {
        // The explicit ClsBase* element type lets one loop release objects of different classes. A
        // pointer added to the struct must be added to this list too, or its reference is never
        // given back.
        for (ClsBase* o :
             std::initializer_list<ClsBase*>{bd, sb, req, json, names, claims, secret, cert}) {
            if (o != nullptr) {
                o->decRefCount();
            }
        }
    }
    ClsByteData* bd;
    ClsTextBuilder* sb;
    ClsHttpRequest* req;
    ClsJsonObject* json;
    ClsStringArray* names;
    ClsHashtable* claims;
    ClsSecureString* secret;
    ClsCert* cert;
};

// True for a bool result, or an object result that came (released).
bool got(ClsBase* obj) {
    // The result is only compared with null after the release, never dereferenced, because
    // decRefCount may already have destroyed the object.
    if (obj != nullptr) {
        obj->decRefCount();
    }
    return obj != nullptr;
}

using Call = std::function<void(ClsHttp&, XString& url, Objects& o)>;

// One row of the table that the tests loop over. A row describes expected behaviour, so changing a
// method's trimming, log name or background code means changing its row here.
struct Method {
    const char* name;
    // Differs from name where one method logs under another's name: PostJson2 and PostJson3 log as
    // PostJson, XmlRpc as XmlRpcPost, and G_SvcOauthAccessToken as G_SvcOauthAccessToken2.
    const char* logName;  // the name the log starts with
    // When true, the foreground test passes kPaddedUrl and expects the caller's own string to come
    // back as kTrimmedUrl. When false, the method gets the URL without blanks and the argument is
    // not checked afterwards.
    bool trims;
    // Two methods may share a code: PostJson and PostJson2 both use 31, and both
    // G_SvcOauthAccessToken forms use 33. The code therefore identifies the background operation
    // and not the row.
    int32_t code;  // 0: no background form
    // Returns nothing: each lambda discards the method's result, since the transfers are expected
    // to fail and the tests judge by the log, the flags and the URL.
    Call call;
};

// Shortens a declaration with its initial text: S(p)("/x") expands to XString p("/x"). The macro
// is undefined right after the table so that the one-letter name does not reach later code.
#define S(v) XString v
// The calls, in the order of the method list.
const Method kMethods[] = {
    {"CloseAllConnections", "CloseAllConnections", false, 0,
     [](ClsHttp& h, XString&, Objects&) { (void)h.CloseAllConnections(nullptr); }},
    {"Download", "Download", true, 1,
     [](ClsHttp& h, XString& u, Objects&) {
         // The folder is not expected to exist, so the row does not depend on a writable place on
         // disk.
         S(p)("/nonexistent-dir/x");
         (void)h.Download(u, p, nullptr);
     }},
    {"DownloadAppend", "DownloadAppend", true, 3,
     [](ClsHttp& h, XString& u, Objects&) {
         S(p)("/nonexistent-dir/x");
         (void)h.DownloadAppend(u, p, nullptr);
     }},
    {"DownloadBd", "DownloadBd", true, 0,
     [](ClsHttp& h, XString& u, Objects& o) { (void)h.DownloadBd(u, *o.bd, nullptr); }},
    {"DownloadHash", "DownloadHash", true, 30,
     [](ClsHttp& h, XString& u, Objects&) {
         S(alg)("sha256");
         S(enc)("hex");
         XString out;
         (void)h.DownloadHash(u, alg, enc, out, nullptr);
     }},
    {"DownloadSb", "DownloadSb", true, 0,
     [](ClsHttp& h, XString& u, Objects& o) {
         S(cs)("utf-8");
         (void)h.DownloadSb(u, cs, *o.sb, nullptr);
     }},
    {"G_SvcOauthAccessToken2", "G_SvcOauthAccessToken2", false, 33,
     [](ClsHttp& h, XString&, Objects& o) {
         XString token;
         (void)h.G_SvcOauthAccessToken2(*o.claims, 60, *o.cert, token, nullptr);
     }},
    {"G_SvcOauthAccessToken", "G_SvcOauthAccessToken2", false, 33,
     [](ClsHttp& h, XString&, Objects& o) {
         // Passes the issuer and scope as strings where the row above passes a claims table. The
         // expected log name and the code 33 are those of G_SvcOauthAccessToken2, so this form
         // must not open a context of its own in front of it.
         S(iss)("i");
         S(scope)("s");
         XString sub, token;
         (void)h.G_SvcOauthAccessToken(iss, scope, sub, 60, *o.cert, token, nullptr);
     }},
    {"GetHead", "GetHead", true, 4,
     [](ClsHttp& h, XString& u, Objects&) { (void)got(h.GetHead(u, nullptr)); }},
    {"GetServerSslCert", "GetServerSslCert", false, 0,
     [](ClsHttp& h, XString&, Objects&) {
         // Takes a host and a port instead of a URL, so the url argument goes unused. Port 1 is
         // the same closed port that kTrimmedUrl names.
         S(d)("127.0.0.1");
         (void)got(h.GetServerSslCert(d, 1, nullptr));
     }},
    {"PBinary", "PBinary", false, 34,
     [](ClsHttp& h, XString& u, Objects&) {
         S(v)("PUT");
         S(ct)("application/octet-stream");
         // The body is left empty; the frame around the call is the same with or without data.
         DataBuffer b;
         (void)got(h.PBinary(v, u, b, ct, false, false, nullptr));
     }},
    {"PBinaryBd", "PBinaryBd", false, 0,
     [](ClsHttp& h, XString& u, Objects& o) {
         S(v)("PUT");
         S(ct)("application/octet-stream");
         (void)got(h.PBinaryBd(v, u, *o.bd, ct, false, false, nullptr));
     }},
    {"PText", "PText", false, 35,
     [](ClsHttp& h, XString& u, Objects&) {
         S(v)("PUT");
         S(t)("text");
         S(cs)("utf-8");
         S(ct)("text/plain");
         (void)got(h.PText(v, u, t, cs, ct, false, false, nullptr));
     }},
    {"PTextSb", "PTextSb", false, 0,
     [](ClsHttp& h, XString& u, Objects& o) {
         S(v)("PUT");
         S(cs)("utf-8");
         S(ct)("text/plain");
         (void)got(h.PTextSb(v, u, *o.sb, cs, ct, false, false, nullptr));
     }},
    {"PostBinary", "PostBinary", false, 5,
     [](ClsHttp& h, XString& u, Objects&) {
         S(ct)("application/octet-stream");
         DataBuffer b;
         XString out;
         (void)h.PostBinary(u, b, ct, false, false, out, nullptr);
     }},
    {"PostJson", "PostJson", true, 31,
     [](ClsHttp& h, XString& u, Objects&) {
         S(j)("{}");
         (void)got(h.PostJson(u, j, nullptr));
     }},
    {"PostJson2", "PostJson", true, 31,
     [](ClsHttp& h, XString& u, Objects&) {
         S(ct)("application/json");
         S(j)("{}");
         (void)got(h.PostJson2(u, ct, j, nullptr));
     }},
    {"PostJson3", "PostJson", false, 0,
     [](ClsHttp& h, XString& u, Objects& o) {
         // Shares the log name of PostJson but has code 0. Unlike PostJson and PostJson2, it must
         // still run while a background task is active, and it stays in the caller's thread in
         // background mode.
         S(ct)("application/json");
         (void)got(h.PostJson3(u, ct, *o.json, nullptr));
     }},
    {"PostUrlEncoded", "PostUrlEncoded", true, 6,
     [](ClsHttp& h, XString& u, Objects& o) { (void)got(h.PostUrlEncoded(u, *o.req, nullptr)); }},
    {"PostXml", "PostXml", false, 7,
     [](ClsHttp& h, XString& u, Objects&) {
         S(x)("<a/>");
         S(cs)("utf-8");
         (void)got(h.PostXml(u, x, cs, nullptr));
     }},
    {"PutBinary", "PutBinary", false, 8,
     [](ClsHttp& h, XString& u, Objects&) {
         S(ct)("application/octet-stream");
         DataBuffer b;
         XString out;
         (void)h.PutBinary(u, b, ct, false, false, out, nullptr);
     }},
    {"PutText", "PutText", false, 9,
     [](ClsHttp& h, XString& u, Objects&) {
         S(t)("text");
         S(cs)("utf-8");
         S(ct)("text/plain");
         XString out;
         (void)h.PutText(u, t, cs, ct, false, false, out, nullptr);
     }},
    {"QuickDeleteStr", "QuickDeleteStr", true, 10,
     [](ClsHttp& h, XString& u, Objects&) {
         XString out;
         (void)h.QuickDeleteStr(u, out, nullptr);
     }},
    {"QuickGet", "QuickGet", true, 11,
     [](ClsHttp& h, XString& u, Objects&) {
         DataBuffer out;
         (void)h.QuickGet(u, out, nullptr);
     }},
    {"QuickGetBd", "QuickGetBd", true, 0,
     [](ClsHttp& h, XString& u, Objects& o) { (void)h.QuickGetBd(u, *o.bd, nullptr); }},
    {"QuickGetObj", "QuickGetObj", true, 12,
     [](ClsHttp& h, XString& u, Objects&) { (void)got(h.QuickGetObj(u, nullptr)); }},
    {"QuickGetSb", "QuickGetSb", true, 0,
     [](ClsHttp& h, XString& u, Objects& o) { (void)h.QuickGetSb(u, *o.sb, nullptr); }},
    {"QuickGetStr", "QuickGetStr", true, 2,
     [](ClsHttp& h, XString& u, Objects&) {
         XString out;
         (void)h.QuickGetStr(u, out, nullptr);
     }},
    {"QuickPutStr", "QuickPutStr", true, 13,
     [](ClsHttp& h, XString& u, Objects&) {
         XString out;
         (void)h.QuickPutStr(u, out, nullptr);
     }},
    {"QuickRequest", "QuickRequest", true, 0,
     [](ClsHttp& h, XString& u, Objects&) {
         S(v)("GET");
         (void)got(h.QuickRequest(v, u, nullptr));
     }},
    {"ResumeDownload", "ResumeDownload", true, 14,
     [](ClsHttp& h, XString& u, Objects&) {
         S(p)("/nonexistent-dir/x");
         (void)h.ResumeDownload(u, p, nullptr);
     }},
    {"ResumeDownloadBd", "ResumeDownloadBd", true, 0,
     [](ClsHttp& h, XString& u, Objects& o) { (void)h.ResumeDownloadBd(u, *o.bd, nullptr); }},
    {"SetRequestHeader", "SetRequestHeader", false, 0,
     [](ClsHttp& h, XString&, Objects&) {
         // Makes no transfer, so its log comes from the method frame alone. It is still expected
         // to open a context with its own name.
         S(n)("X-A");
         S(v)("1");
         h.SetRequestHeader(n, v);
     }},
    {"SharePointOnlineAuth", "SharePointOnlineAuth", false, 0,
     [](ClsHttp& h, XString& u, Objects& o) {
         S(user)("u");
         (void)h.SharePointOnlineAuth(u, user, *o.secret, *o.json, nullptr);
     }},
    {"SynchronousRequest", "SynchronousRequest", false, 15,
     [](ClsHttp& h, XString&, Objects& o) {
         // The target is given as host, port and a TLS flag of false, so the url argument goes
         // unused and the file URL test has to skip this method.
         S(d)("127.0.0.1");
         (void)got(h.SynchronousRequest(d, 1, false, *o.req, nullptr));
     }},
    {"XmlRpc", "XmlRpcPost", true, 16,
     [](ClsHttp& h, XString& u, Objects&) {
         S(x)("<methodCall/>");
         XString out;
         (void)h.XmlRpc(u, x, out, nullptr);
     }},
    {"XmlRpcPut", "XmlRpcPut", true, 17,
     [](ClsHttp& h, XString& u, Objects&) {
         S(x)("<methodCall/>");
         XString out;
         (void)h.XmlRpcPut(u, x, out, nullptr);
     }},
    // The S3 methods: the bucket and object names stand where a URL would.
    {"S3_CreateBucket", "S3_CreateBucket", false, 29,
     [](ClsHttp& h, XString& u, Objects&) { (void)h.S3_CreateBucket(u, nullptr); }},
    {"S3_DeleteBucket", "S3_DeleteBucket", false, 19,
     [](ClsHttp& h, XString& u, Objects&) { (void)h.S3_DeleteBucket(u, nullptr); }},
    {"S3_DeleteMultipleObjects", "S3_DeleteMultipleObjects", false, 0,
     [](ClsHttp& h, XString& u, Objects& o) {
         (void)got(h.S3_DeleteMultipleObjects(u, *o.names, nullptr));
     }},
    {"S3_DeleteObject", "S3_DeleteObject", false, 20,
     [](ClsHttp& h, XString& u, Objects&) {
         S(k)("key");
         (void)h.S3_DeleteObject(u, k, nullptr);
     }},
    {"S3_DownloadBd", "S3_DownloadBd", false, 0,
     [](ClsHttp& h, XString& u, Objects& o) {
         S(k)("key");
         (void)h.S3_DownloadBd(u, k, *o.bd, nullptr);
     }},
    {"S3_DownloadBytes", "S3_DownloadBytes", false, 21,
     [](ClsHttp& h, XString& u, Objects&) {
         S(k)("key");
         DataBuffer out;
         (void)h.S3_DownloadBytes(u, k, out, nullptr);
     }},
    {"S3_DownloadFile", "S3_DownloadFile", false, 22,
     [](ClsHttp& h, XString& u, Objects&) {
         S(k)("key");
         S(p)("/nonexistent-dir/x");
         (void)h.S3_DownloadFile(u, k, p, nullptr);
     }},
    {"S3_DownloadString", "S3_DownloadString", false, 23,
     [](ClsHttp& h, XString& u, Objects&) {
         S(k)("key");
         S(cs)("utf-8");
         XString out;
         (void)h.S3_DownloadString(u, k, cs, out, nullptr);
     }},
    {"S3_FileExists", "S3_FileExists", false, 32,
     [](ClsHttp& h, XString& u, Objects&) {
         S(k)("key");
         (void)h.S3_FileExists(u, k, nullptr);
     }},
    {"S3_ListBucketObjects", "S3_ListBucketObjects", false, 24,
     [](ClsHttp& h, XString& u, Objects&) {
         XString out;
         (void)h.S3_ListBucketObjects(u, out, nullptr);
     }},
    {"S3_ListBuckets", "S3_ListBuckets", false, 25,
     [](ClsHttp& h, XString&, Objects&) {
         XString out;
         (void)h.S3_ListBuckets(out, nullptr);
     }},
    {"S3_UploadBd", "S3_UploadBd", false, 0,
     [](ClsHttp& h, XString& u, Objects& o) {
         // The S3 uploads take the data and content type first, then the bucket (u) and the key.
         // These are all XString arguments here, so a swapped pair would still compile.
         S(ct)("text/plain");
         S(k)("key");
         (void)h.S3_UploadBd(*o.bd, ct, u, k, nullptr);
     }},
    {"S3_UploadBytes", "S3_UploadBytes", false, 26,
     [](ClsHttp& h, XString& u, Objects&) {
         S(ct)("text/plain");
         S(k)("key");
         DataBuffer b;
         (void)h.S3_UploadBytes(b, ct, u, k, nullptr);
     }},
    {"S3_UploadFile", "S3_UploadFile", false, 27,
     [](ClsHttp& h, XString& u, Objects&) {
         S(ct)("text/plain");
         S(k)("key");
         // Names a source file that is not expected to exist. The row holds even if the upload
         // stops before it connects, because the log must start with the method's name either way.
         S(p)("/nonexistent-dir/x");
         (void)h.S3_UploadFile(p, ct, u, k, nullptr);
     }},
    {"S3_UploadString", "S3_UploadString", false, 28,
     [](ClsHttp& h, XString& u, Objects&) {
         S(t)("text");
         S(cs)("utf-8");
         S(ct)("text/plain");
         S(k)("key");
         (void)h.S3_UploadString(t, cs, ct, u, k, nullptr);
     }},
};
#undef S

// An object whose S3 requests go to the closed port too.
ClsHttp* newHttp() {
    // The caller owns the returned reference and must release it. A null from createNew is passed
    // on, and the tests assert on it before using the object.
    ClsHttp* h = ClsHttp::createNew();
    if (h != nullptr) {
        XString endpoint;
        // The S3 rows pass a bucket name instead of a URL, so kTrimmedUrl cannot steer them. The
        // endpoint set here sends them to the loopback instead of to the public service.
        endpoint.setFromUtf8("127.0.0.1:1");
        h->setS3Endpoint(endpoint);
        h->setS3UseTls(false);
    }
    return h;
}

std::string logOf(ClsHttp& h) {
    XString x;
    h.getErrorLogText(x);
    // The return type makes this a copy of the text, so it stays valid after x is destroyed.
    return x.getUtf8();
}

// The name of the log's first context (the line after the root's).
std::string firstContext(const std::string& log) {
    // Skips the root line. For "Root:\n  PostJson:\n" the newline is at 5, the first non-blank
    // after it at 8 and the next colon at 16, which gives the 8 characters "PostJson". A log
    // without a newline gives an empty string.
    const size_t start = log.find('\n');
    if (start == std::string::npos) {
        return "";
    }
    size_t b = log.find_first_not_of(' ', start + 1);
    size_t e = log.find_first_of(":\r\n", b);
    // If only blanks follow the root line, b is npos and substr would throw, hence the test. If no
    // colon or line end follows the name, e is npos and substr stops at the end of the log.
    return b == std::string::npos ? "" : log.substr(b, e - b);
}

// Polls every 2 ms for at most 30 seconds, so that a thread which never finishes fails the test
// instead of hanging it. The steady clock keeps the limit unaffected by changes to the system
// time.
bool waitFinished(ClsHttp& h) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!h.bgIsFinished() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Asks once more instead of returning false at the deadline, so a task that finishes during
    // the last sleep still counts.
    return h.bgIsFinished();
}

}  // namespace

// In the foreground: the log starts with the method's name, and a trimming
// method leaves its URL argument trimmed.
TEST(ClsHttpMethods, ForegroundFrame) {
    for (const Method& m : kMethods) {
        SCOPED_TRACE(m.name);
        // A new object for each row, so that no log text, flags or header settings carry over from
        // the row before.
        ClsHttp* h = newHttp();
        ASSERT_NE(h, nullptr);
        Objects o;
        XString url;
        url.setFromUtf8(m.trims ? kPaddedUrl : kTrimmedUrl);
        m.call(*h, url, o);
        const std::string log = logOf(*h);
        EXPECT_EQ(firstContext(log), m.logName) << log;
        if (m.trims) {
            EXPECT_STREQ(url.getUtf8(), kTrimmedUrl);
        }
        EXPECT_EQ(log.find(kRefusal), std::string::npos) << log;
        h->decRefCount();
    }
}

// While a background method runs, the methods with a background code are
// refused with the message; the others run (CloseAllConnections refuses with
// its own message).
TEST(ClsHttpMethods, RefusedWhileBackgroundRuns) {
    for (const Method& m : kMethods) {
        SCOPED_TRACE(m.name);
        ClsHttp* h = newHttp();
        ASSERT_NE(h, nullptr);
        Objects o;
        XString url;
        url.setFromUtf8(kTrimmedUrl);
        // Sets only the running and finished flags; no thread is started. That makes the refusal
        // certain, where a real task could end before the call is made.
        h->setBgRunningFinished(true, false);
        m.call(*h, url, o);
        // Puts the flags back to idle before the log is read and the object is released.
        h->setBgRunningFinished(false, true);
        const std::string log = logOf(*h);
        const bool refused = log.find(kRefusal) != std::string::npos;
        // Checks both directions: Download with code 1 must be refused, DownloadBd with code 0
        // must not. CloseAllConnections also has code 0, so the general message must be absent
        // there and its own message is checked next.
        EXPECT_EQ(refused, m.code != 0) << log;
        if (std::string(m.name) == "CloseAllConnections") {
            EXPECT_NE(log.find("Cannot close connections while a background task is running."),
                      std::string::npos)
                << log;
        } else if (m.code == 0) {
            EXPECT_EQ(firstContext(log), m.logName) << log;
        }
        h->decRefCount();
    }
}

// In background mode a method with a code starts a thread that runs it under
// that code; one without runs in the caller's thread.
TEST(ClsHttpMethods, BackgroundCodes) {
    for (const Method& m : kMethods) {
        SCOPED_TRACE(m.name);
        ClsHttp* h = newHttp();
        ASSERT_NE(h, nullptr);
        {
            // The inner block keeps the arguments alive until waitFinished has returned, so the
            // background thread is done before url and o are destroyed.
            Objects o;
            XString url;
            url.setFromUtf8(kTrimmedUrl);
            h->setBackgroundMode(true);
            m.call(*h, url, o);
            // Read before the wait, so the code must already be set when the call returns. For a
            // row with code 0 it must still be 0 on this new object.
            EXPECT_EQ(h->m_bgMethodCode, m.code);
            // Runs for rows without a background form too, so bgIsFinished must also hold on an
            // object that has started no task.
            ASSERT_TRUE(waitFinished(*h));
        }
        XString bgLog;
        // The background run is read from this log and not from the one logOf returns. Only the
        // presence of the name is tested here, not that it comes first.
        h->bgLogText(bgLog);
        if (m.code != 0) {
            // The background log tells the method that ran.
            EXPECT_NE(std::string(bgLog.getUtf8()).find(m.logName), std::string::npos)
                << bgLog.getUtf8();
        } else {
            EXPECT_EQ(firstContext(logOf(*h)), m.logName);
        }
        h->decRefCount();
    }
}

// Every method of the list is in the table above once.
TEST(ClsHttpMethods, TableCoversTheMethodList) {
    // Compares the number of rows only. A new method needs a row and a higher number here, and if
    // it takes a URL, the count at the end of the next test rises as well.
    EXPECT_EQ(sizeof(kMethods) / sizeof(kMethods[0]), 52u);
}

// A file URL names a file of this machine: no method sends a request for
// it. Each method that takes a URL refuses it before any connection, also
// where the splitter would read a host and port in it (the URL's "host"
// 127.0.0.1:1 is a folder name).
TEST(ClsHttpMethods, FileUrlsAreRefusedBeforeAnyConnection) {
    // The methods whose URL argument is no URL (or that take none).
    const std::set<std::string> noUrl = {"CloseAllConnections",   "G_SvcOauthAccessToken2",
                                         "G_SvcOauthAccessToken", "GetServerSslCert",
                                         "SetRequestHeader",      "SynchronousRequest"};
    int checked = 0;
    for (const Method& m : kMethods) {
        // rfind with position 0 can only match at the start, so this tests for the prefix "S3_".
        // Those rows use the argument as a bucket name or not at all.
        if (noUrl.count(m.name) != 0 || std::string(m.name).rfind("S3_", 0) == 0) {
            continue;
        }
        // The second text has the scheme in capitals, so the refusal must ignore case, and its
        // path has no part that looks like a host and port.
        for (const char* text : {"file:///127.0.0.1:1/x", "FILE:///etc/passwd"}) {
            SCOPED_TRACE(std::string(m.name) + " " + text);
            ClsHttp* h = newHttp();
            ASSERT_NE(h, nullptr);
            Objects o;
            XString url;
            url.setFromUtf8(text);
            m.call(*h, url, o);
            const std::string log = logOf(*h);
            EXPECT_NE(log.find("A file URL names a local file: no HTTP request is sent for it."),
                      std::string::npos)
                << log;
            // The refusal message alone would not show when the check ran. The absence of this
            // line shows that no connection attempt was logged before it.
            EXPECT_EQ(log.find("Opening connection"), std::string::npos) << log;
            h->decRefCount();
        }
        ++checked;
    }
    // Counts methods, not URLs: 52 rows less the 6 in noUrl and the 15 S3 rows leave 31. A
    // misspelt name in noUrl or an unexpected skip changes the sum.
    EXPECT_EQ(checked, 31);
}
