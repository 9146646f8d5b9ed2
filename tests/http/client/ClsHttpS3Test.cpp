// The HTTP object's S3 methods against a scripted python peer
// (tests/http/scripted_http_server.py) that records every request as it
// arrives: the URL and host of each request, the statuses each method takes
// as success, the upload bodies and digests, the redirect of an upload, the
// multi-object delete body, and the default headers after every call.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/base/ClsByteData.h"
#include "core/base/ClsStringArray.h"
#include "core/buffer/DataBuffer.h"
#include "core/os/Socket.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/MimeTestUtil.h"
#include "http/auth/zvAwsS3.h"
#include "http/client/ScriptedHttpFixture.h"
#include "http/object/ClsHttp.h"
#include "http/object/ClsHttpResponse.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/TestPaths.h"

using namespace zavora;

namespace {

// The SHA-256 of empty input, expected in x-amz-content-sha256 for requests without a body: the
// signed GETs and the upload of an empty file.
constexpr char kEmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// 15849 days of 86400 seconds. A fixed time makes the date fields and the credential scope
// predictable: 20130524T000000Z in x-amz-date and 20130524 in the scope.
int64_t fixedClock() { return 1369353600; }  // 2013-05-24T00:00:00Z

// Every host name is the loopback: the bucket hosts reach the peer.
uint32_t loopbackResolver(const char*, const char* service, const os::AddrHints& hints,
                          os::AddrInfo** out) {
    // With no IPv6 address on offer, the client is left with the IPv4 loopback address below.
    if (hints.family == os::kAfInet6) {
        return os::kWsaHostNotFound;
    }
    uint8_t b[4] = {127, 0, 0, 1};
    os::SockAddr sa;
    // The port comes from the service string, so the port in the endpoint decides which peer is
    // reached. A null service gives port 0.
    os::makeSockAddrIpv4(b, static_cast<uint16_t>(service != nullptr ? std::atoi(service) : 0), sa);
    *out = os::newAddrInfo(os::kAfInet, os::kSockStream, os::kIpProtoTcp, sa);
    return 0;
}

using zvtest::hexOf;
using zvtest::Received;
using zvtest::X;

// Adds default arguments, so a case can be written as reply(204). The third argument holds raw
// header lines, each with its own CRLF, as the redirect tests pass them.
std::string reply(int code, const std::string& body = "", const std::string& fields = "") {
    return zvtest::reply(code, body, fields);
}

// Cuts the recorded head at its first CRLF, for example to "HEAD /found HTTP/1.1". A head without
// CRLF comes back whole, because find then gives npos.
std::string requestLine(const Received& r) { return r.head.substr(0, r.head.find("\r\n")); }

// Extends the scripted peer fixture with what S3 needs: a fixed signing clock, bucket hosts that
// resolve to the loopback, test credentials and plain HTTP. A test scripts its answers with
// start(), calls methods on m_http and then compares what received() recorded.
class ClsHttpS3 : public zvtest::ScriptedHttpTest {
protected:
    void SetUp() override {
        // The clock and the resolver are global hooks, not settings of m_http. They are installed
        // before the base SetUp and removed after the base TearDown, so they cover the whole life
        // of the fixture.
        _zvAwsS3::setClockForTest(fixedClock);
        os::setAddrInfoResolverForTest(&loopbackResolver);
        ScriptedHttpTest::SetUp();
        // The key id shows up in the expected Authorization values, and python recomputes a
        // signature with this same secret, so a change here must be made there too.
        X id("AKIDEXAMPLE"), secret("secret/key");
        m_http->setAwsAccessKey(id);
        m_http->setAwsSecretKey(secret);
        m_http->setS3UseTls(false);
    }
    void TearDown() override {
        // The base goes first, so the hooks are still in place while it shuts down.
        ScriptedHttpTest::TearDown();
        os::setAddrInfoResolverForTest(nullptr);
        _zvAwsS3::setClockForTest(nullptr);
    }
    // The peer, and the endpoint at its port.
    void start(const std::map<std::string, std::string>& cases) {
        // The base call has to come first, since the port is known once the peer runs. This method
        // hides the base version, so tests of this class get the endpoint set as well.
        ScriptedHttpTest::start(cases);
        X endpoint("s3.amazonaws.com:" + std::to_string(m_peer.port()));
        m_http->setS3Endpoint(endpoint);
    }
    // The port is not the default for HTTP, so it is part of the Host field: bucket "b" on port
    // 4000 gives "b.s3.amazonaws.com:4000".
    std::string hostOf(const std::string& bucket) {
        return bucket + ".s3.amazonaws.com:" + std::to_string(m_peer.port());
    }
    std::string logText() { return lastError(); }
};

}  // namespace

// The status each method takes as its answer: HEAD gives 1 for 2xx and 3xx,
// 0 for 404 and 403, -1 without any status; a delete succeeds on 204 only.
TEST_F(ClsHttpS3, StatusesOfFileExistsAndDelete) {
    // The script is keyed by path, so the object name chosen in a call selects the status that it
    // meets.
    start({{"/found", reply(200)},
           {"/moved", reply(304)},
           {"/missing", reply(404)},
           {"/forbidden", reply(403)},
           {"/gone204", reply(204)},
           {"/gone200", reply(200)}});
    X bucket("b");
    struct Case {
        const char* object;
        int32_t exists;
    };
    for (const Case& c :
         {Case{"found", 1}, Case{"moved", 1}, Case{"missing", 0}, Case{"forbidden", 0}}) {
        X object(c.object);
        EXPECT_EQ(m_http->S3_FileExists(bucket, object, nullptr), c.exists) << c.object;
    }
    X gone204("gone204"), gone200("gone200");
    EXPECT_TRUE(m_http->S3_DeleteObject(bucket, gone204, nullptr));
    // A 200 would pass as success for most HTTP calls, but the delete reports failure for it.
    EXPECT_FALSE(m_http->S3_DeleteObject(bucket, gone200, nullptr));
    const std::vector<Received> got = received();
    // Four HEAD requests and two DELETE requests, one per call, so index 4 is the first delete. A
    // retry or an extra request would break the count.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(requestLine(got[0]), "HEAD /found HTTP/1.1");
    EXPECT_EQ(requestLine(got[4]), "DELETE /gone204 HTTP/1.1");

    // Nothing listens: no status at all.
    X endpoint("s3.amazonaws.com:" + std::to_string(zvtest::freeTcpPort()));
    // The endpoint moves to a port that was just found free, so the connection itself fails and
    // there is no status to judge.
    m_http->setS3Endpoint(endpoint);
    m_http->m_httpControl.readTimeoutMs = 2000;
    X object("found");
    EXPECT_EQ(m_http->S3_FileExists(bucket, object, nullptr), -1);
}

// Where each request goes: the lower-cased bucket as the first label of the
// host, the object name without its leading '/' and encoded once in the
// request line, the listing's query in the URL and canonically in the
// Version 4 signature.
TEST_F(ClsHttpS3, RequestTargetsAndHosts) {
    // The keys are request targets as they appear on the wire, query included. A name that was
    // encoded twice or not at all would not match its entry.
    start({{"/a/b.txt", reply(200, "AB")},
           {"/q%3Fh%23p%2Bc%25d%20e%C3%A9", reply(200, "Q")},
           {"/?prefix=photos/&max-keys=10", reply(200, "<ListBucketResult/>")},
           {"/", reply(200, "<x/>")}});
    // Switched on before the calls, because the checks below look for bucketName and
    // canonicalQueryString in the log.
    m_http->getLog().m_verboseLogging = true;
    X bucket("MyBucket"), slashName("/a/b.txt"), odd("q?h#p+c%d e\xC3\xA9"), out;
    DataBuffer bytes;
    ASSERT_TRUE(m_http->S3_DownloadBytes(bucket, slashName, bytes, nullptr));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.getData()), bytes.getSize()), "AB");
    // The log keeps the bucket name as the caller wrote it, although the host checked below
    // carries "mybucket".
    EXPECT_NE(logText().find("bucketName: MyBucket"), std::string::npos) << logText();
    ASSERT_TRUE(m_http->S3_DownloadBytes(bucket, odd, bytes, nullptr));
    X listing("photos?prefix=photos/&max-keys=10");
    ASSERT_TRUE(m_http->S3_ListBucketObjects(listing, out, nullptr));
    EXPECT_STREQ(out.getUtf8(), "<ListBucketResult/>");
    // The canonical form sorts the parameters by name and encodes the '/' in the value, so
    // "prefix=photos/&max-keys=10" becomes "max-keys=10&prefix=photos%2F". The request line keeps
    // the caller's order and spelling.
    EXPECT_NE(logText().find("canonicalQueryString: max-keys=10&prefix=photos%2F"),
              std::string::npos)
        << logText();
    ASSERT_TRUE(m_http->S3_ListBuckets(out, nullptr));

    const std::vector<Received> got = received();
    // Asserted before the loop, which indexes the four-entry table with the position of the
    // request.
    ASSERT_EQ(got.size(), 4u);
    struct Expect {
        const char* line;
        std::string host;
    };
    // Listed in the order of the calls above. Listing the buckets names no bucket, so that request
    // goes to the bare endpoint host.
    const Expect expect[] = {
        {"GET /a/b.txt HTTP/1.1", hostOf("mybucket")},
        {"GET /q%3Fh%23p%2Bc%25d%20e%C3%A9 HTTP/1.1", hostOf("mybucket")},
        {"GET /?prefix=photos/&max-keys=10 HTTP/1.1", hostOf("photos")},
        {"GET / HTTP/1.1", "s3.amazonaws.com:" + std::to_string(m_peer.port())},
    };
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(requestLine(got[i]), expect[i].line);
        EXPECT_EQ(got[i].field("Host"), expect[i].host) << i;
        // These values follow from the fixed clock, whatever the day on which the test runs.
        EXPECT_EQ(got[i].field("x-amz-date"), "20130524T000000Z");
        EXPECT_EQ(got[i].field("x-amz-content-sha256"), kEmptyHash);
        EXPECT_EQ(got[i].field("Date"), "Fri, 24 May 2013 00:00:00 GMT");
        // rfind with position 0 tests for a prefix. It pins the algorithm, the credential scope
        // and the signed header list, and stops before the signature, whose value is not compared
        // here.
        EXPECT_EQ(got[i]
                      .field("Authorization")
                      .rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20130524/us-east-1/s3/"
                             "aws4_request,SignedHeaders=host;x-amz-content-sha256;x-amz-date,"
                             "Signature=",
                             0),
                  0u)
            << got[i].field("Authorization");
    }
}

// Uploads: the body and its digest in each signature version (an empty file
// gives the digest of empty input), a missing file fails before any request.
TEST_F(ClsHttpS3, UploadBodiesAndDigests) {
    start({{"/k", reply(200)}});
    const std::string empty = m_dir.write("empty.bin", "");
    const std::string text = "Welcome to Amazon S3.";
    const std::string full = m_dir.write("full.txt", text);
    X ct("text/plain"), bucket("b"), key("k");
    struct Case {
        int version;
        std::function<bool()> call;
        std::string body;
        std::string md5;     // Content-MD5 sent, base64
        std::string sha256;  // x-amz-content-sha256 sent
    };
    // Version 4 carries the body's SHA-256 and no Content-MD5, version 2 the reverse. The same
    // text goes through the file, string and byte-data methods, so their digests must agree. The
    // lambdas capture by reference, so the locals above must outlive this list.
    const std::vector<Case> cases = {
        {4,
         [&] {
             X p(empty);
             return m_http->S3_UploadFile(p, ct, bucket, key, nullptr);
         },
         "", "<none>", kEmptyHash},
        {2,
         [&] {
             X p(empty);
             return m_http->S3_UploadFile(p, ct, bucket, key, nullptr);
         },
         "", "1B2M2Y8AsgTpgAmY7PhCfg==", "<none>"},
        {4,
         [&] {
             X p(full);
             return m_http->S3_UploadFile(p, ct, bucket, key, nullptr);
         },
         text, "<none>", "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
        {2,
         [&] {
             X p(full);
             return m_http->S3_UploadFile(p, ct, bucket, key, nullptr);
         },
         text, "1EfQ6PKJ8WoS/2AnznfCWA==", "<none>"},
        {2,
         [&] {
             X t(text), cs("utf-8");
             return m_http->S3_UploadString(t, cs, ct, bucket, key, nullptr);
         },
         text, "1EfQ6PKJ8WoS/2AnznfCWA==", "<none>"},
        {4,
         [&] {
             ClsByteData* bd = ClsByteData::createNew();
             (void)bd->getDb().append(text.data(), static_cast<uint32_t>(text.size()));
             // The result is kept in a local so that the byte object can be released before
             // returning.
             bool ok = m_http->S3_UploadBd(*bd, ct, bucket, key, nullptr);
             bd->decRefCount();
             return ok;
         },
         text, "<none>", "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
    };
    // received() returns the requests recorded so far, not just the new ones. The counter
    // therefore grows by one per call, and got.back() is the request of the current case.
    size_t seen = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        m_http->setAwsSignatureVersion(cases[i].version);
        ASSERT_TRUE(cases[i].call()) << i << logText();
        const std::vector<Received> got = received();
        ASSERT_EQ(got.size(), ++seen) << i;
        const Received& r = got.back();
        EXPECT_EQ(requestLine(r), "PUT /k HTTP/1.1");
        EXPECT_EQ(r.body, cases[i].body) << i;
        // An upload of an empty file must still state its length, as "0".
        EXPECT_EQ(r.field("Content-Length"), std::to_string(cases[i].body.size())) << i;
        // No body, no Content-Type (and none signed).
        EXPECT_EQ(r.field("Content-Type"), cases[i].body.empty() ? "<none>" : "text/plain") << i;
        EXPECT_EQ(r.field("Content-MD5"), cases[i].md5) << i;
        EXPECT_EQ(r.field("x-amz-content-sha256"), cases[i].sha256) << i;
        // The scheme name at the start of the field tells the versions apart: "AWS " with the key
        // id for 2, "AWS4-HMAC-SHA256 " for 4.
        EXPECT_EQ(r.field("Authorization")
                      .rfind(cases[i].version == 2 ? "AWS AKIDEXAMPLE:" : "AWS4-HMAC-SHA256 ", 0),
                  0u);
    }
    X missing(m_dir.file("missing.bin"));
    EXPECT_FALSE(m_http->S3_UploadFile(missing, ct, bucket, key, nullptr));
    // The count has not moved, so the missing file was noticed before a request went out.
    EXPECT_EQ(received().size(), seen);
}

// A 307 with a location sends the same PUT there once, signed for that host;
// a second 307 is the answer.
TEST_F(ClsHttpS3, UploadFollowsOneTemporaryRedirect) {
    // The location names the peer's own port, known once the port is chosen.
    uint16_t port = 0;
    // Builds the peer's command line for a given port and writes its script first. The fixture's
    // start() takes finished replies, while these Location fields need the port inside them, so
    // this test starts the daemon itself and sets the endpoint by hand.
    auto casesFor = [&](uint16_t p) {
        auto loc = [&](const char* host, const char* path) {
            return std::string("Location: http://") + host +
                   ".s3.amazonaws.com:" + std::to_string(p) + path + "\r\n";
        };
        // Two chains. "/k" redirects to "/k2", which answers 200, so that upload succeeds after
        // one hop. "/r" redirects to "/r2", which redirects again, so that upload must end with
        // the second 307.
        std::string json = "{\"/k\": [" + reply(307, "", loc("other", "/k2")) + "],\n";
        json += "\"/k2\": [" + reply(200) + "],\n";
        json += "\"/r\": [" + reply(307, "", loc("third", "/r2")) + "],\n";
        json += "\"/r2\": [" + reply(307, "", loc("fourth", "/r3")) + "],\n";
        // This entry would answer 200, so a client that followed the second redirect would report
        // success and fail the test.
        json += "\"/r3\": [" + reply(200) + "]}";
        const std::string file = m_dir.write("cases.json", json);
        return std::vector<std::string>{"/usr/bin/python3",
                                        zvtest::sourceDir() + "/tests/http/scripted_http_server.py",
                                        std::to_string(p), file, m_dir.file("record.jsonl")};
    };
    ASSERT_TRUE(zvtest::startDaemon(m_peer, casesFor, port));
    X endpoint("s3.amazonaws.com:" + std::to_string(port)), ct("text/plain"), bucket("b");
    m_http->setS3Endpoint(endpoint);
    DataBuffer data;
    ASSERT_TRUE(data.append("body", 4));
    // The method sends the PUT once more itself, signed for the new host,
    // whether the engine's own redirects are on or off (the setting is
    // left as it was).
    for (bool follow : {false, true}) {
        // With the engine's redirects on, a second hop could be taken below the S3 method. Trying
        // both settings shows that the method's own single resend is what happens either way.
        m_http->m_httpControl.followRedirects = follow;
        for (int version : {2, 4}) {
            m_http->setAwsSignatureVersion(version);
            X k("k"), r("r");
            EXPECT_TRUE(m_http->S3_UploadBytes(data, ct, bucket, k, nullptr)) << logText();
            EXPECT_FALSE(m_http->S3_UploadBytes(data, ct, bucket, r, nullptr));
            // A setting changed for the duration of the call must be put back, after the
            // successful upload as well as after the failed one.
            EXPECT_EQ(m_http->m_httpControl.followRedirects, follow);
        }
    }
    const std::vector<Received> got = received();
    // Two redirect settings times two versions times two uploads of two requests each.
    ASSERT_EQ(got.size(), 16u);
    const std::string p = ":" + std::to_string(port);
    const std::pair<const char*, std::string> expect[] = {
        {"PUT /k HTTP/1.1", "b.s3.amazonaws.com" + p},
        {"PUT /k2 HTTP/1.1", "other.s3.amazonaws.com" + p},
        {"PUT /r HTTP/1.1", "b.s3.amazonaws.com" + p},
        {"PUT /r2 HTTP/1.1", "third.s3.amazonaws.com" + p},
    };
    // The same four requests repeat in each round, hence the index modulo 4: request 5 is the
    // "/k2" upload of the second round. A request for "/r3" would match none of the entries.
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(requestLine(got[i]), expect[i % 4].first) << i;
        EXPECT_EQ(got[i].field("Host"), expect[i % 4].second) << i;
        // The body has to be sent again in full to the new host, not just the request headers.
        EXPECT_EQ(got[i].body, "body") << i;
    }
}

// The multi-object delete: the XML body as python reads it, its MD5 in
// Content-MD5, POST to "/?delete" with the XML content type.
TEST_F(ClsHttpS3, DeleteMultipleObjectsBody) {
    // The query is part of the key here, so a POST to plain "/" would not match.
    start({{"/?delete", reply(200, "<DeleteResult/>")}});
    ClsStringArray* names = ClsStringArray::createNew();
    ASSERT_NE(names, nullptr);
    ASSERT_TRUE(names->appendUtf8("a.txt"));
    // The part after ';' selects a version of the object. It must leave the key and become a
    // VersionId element, which python prints as 'b.txt' 3.
    ASSERT_TRUE(names->appendUtf8("b.txt;VersionId=3"));
    // These characters are markup in XML. Unescaped, they would make the body unparsable or change
    // the key that python reads back.
    ASSERT_TRUE(names->appendUtf8("c & <d>.txt"));
    X bucket("b");
    for (int version : {2, 4}) {
        m_http->setAwsSignatureVersion(version);
        ClsHttpResponse* resp = m_http->S3_DeleteMultipleObjects(bucket, *names, nullptr);
        ASSERT_NE(resp, nullptr) << logText();
        // The caller owns the returned response and releases it. The array of names is reused for
        // both versions and released after the loop.
        resp->decRefCount();
    }
    names->decRefCount();
    const std::vector<Received> got = received();
    ASSERT_EQ(got.size(), 2u);
    for (const Received& r : got) {
        EXPECT_EQ(requestLine(r), "POST /?delete HTTP/1.1");
        EXPECT_EQ(r.field("Content-Type"), "application/xml");
        bool ok = false;
        // The body is handed over as hex, so its quotes and angle brackets need no escaping inside
        // the script. Python prints the MD5 of the exact bytes first, then the root tag with
        // Quiet, then one line per object with its key and version.
        const std::string py = zvtest::runPython(
            "import base64, hashlib, xml.etree.ElementTree as ET\n"
            "b = bytes.fromhex('" +
                hexOf(r.body) +
                "')\n"
                "print(base64.b64encode(hashlib.md5(b).digest()).decode())\n"
                "root = ET.fromstring(b)\n"
                "print(root.tag, root.find('Quiet').text)\n"
                "for o in root.findall('Object'):\n"
                "    v = o.find('VersionId')\n"
                "    print(repr(o.find('Key').text), None if v is None else v.text)\n",
            &ok);
        ASSERT_TRUE(ok) << py;
        // The first printed line must equal the Content-MD5 field that was sent; the remaining
        // lines follow the order in which the names were appended.
        EXPECT_EQ(py, r.field("Content-MD5") +
                          "\nDelete true\n'a.txt' None\n'b.txt' 3\n'c & <d>.txt' None\n");
    }
    // The requests are in loop order, so index 0 is version 2 and index 1 is version 4.
    EXPECT_EQ(got[0].field("Authorization").rfind("AWS AKIDEXAMPLE:", 0), 0u);
    // Signed header names are listed in sorted order. Content-type would fall between content-md5
    // and host, so this text also shows that it is not among the signed ones.
    EXPECT_NE(got[1].field("Authorization").find("SignedHeaders=content-md5;host;"),
              std::string::npos);
}

// After every S3 call, whether it succeeded, failed on its status or could
// not sign, the default headers and the AddHostHeader switch are exactly
// those before it: no signature, key id or date stays behind.
TEST_F(ClsHttpS3, DefaultHeadersUnchangedAfterEveryCall) {
    // The answers are mixed on purpose, with "/bad" giving a 500, so that the headers are checked
    // after failed calls as well as after successful ones.
    start({{"/ok", reply(200, "x")},
           {"/head", reply(200)},
           {"/", reply(200, "<x/>")},
           {"/?delete", reply(200, "<x/>")},
           {"/gone", reply(204)},
           {"/bad", reply(500, "err")}});
    const std::string file = m_dir.write("f.txt", "file body");
    // A reference to the live headers, not a copy, so fieldsOf(defaults) after each call sees
    // their current state.
    MimeHeader& defaults = m_http->m_httpControl.defaultHeader;
    // Host and Content-Type are fields that an S3 request also sets for itself, and
    // x-amz-meta-user has the prefix that S3 signing treats specially. Plain removal of the signed
    // fields afterwards would lose the caller's values, which the comparison would show.
    X host("orig.example"), ct("text/x-mine"), custom("1"), meta("v");
    m_http->setDefaultRequestHeader("Host", host);
    m_http->setDefaultRequestHeader("Content-Type", ct);
    m_http->setDefaultRequestHeader("X-Custom", custom);
    m_http->setDefaultRequestHeader("x-amz-meta-user", meta);
    // Taken after the four defaults are set and before the first call; each later comparison uses
    // this one snapshot.
    const zvtest::Fields before = zvtest::fieldsOf(defaults);
    const bool addHostBefore = m_http->m_httpControl.addHostHeader;

    X bucket("b"), ok("ok"), head("head"), bad("bad"), gone("gone"), path(file), cs("utf-8"),
        text("t"), out;
    ClsStringArray* names = ClsStringArray::createNew();
    ASSERT_TRUE(names->appendUtf8("ok"));
    // The results are dropped, since several calls are meant to fail and what counts is the state
    // they leave. The lambdas capture by reference, so the objects above, names included, must
    // live until the last loop has ended.
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"CreateBucket", [&] { m_http->S3_CreateBucket(bucket, nullptr); }},
        {"DeleteBucket", [&] { m_http->S3_DeleteBucket(bucket, nullptr); }},
        {"DeleteObject", [&] { m_http->S3_DeleteObject(bucket, gone, nullptr); }},
        {"DownloadBytes",
         [&] {
             DataBuffer d;
             m_http->S3_DownloadBytes(bucket, ok, d, nullptr);
         }},
        {"DownloadBytes 500",
         [&] {
             DataBuffer d;
             m_http->S3_DownloadBytes(bucket, bad, d, nullptr);
         }},
        {"DownloadFile",
         [&] {
             X local(m_dir.file("down.bin"));
             m_http->S3_DownloadFile(bucket, ok, local, nullptr);
         }},
        {"DownloadString", [&] { m_http->S3_DownloadString(bucket, ok, cs, out, nullptr); }},
        {"FileExists", [&] { m_http->S3_FileExists(bucket, head, nullptr); }},
        {"ListBucketObjects", [&] { m_http->S3_ListBucketObjects(bucket, out, nullptr); }},
        {"ListBuckets", [&] { m_http->S3_ListBuckets(out, nullptr); }},
        {"UploadBytes",
         [&] {
             DataBuffer d;
             (void)d.append("abc", 3);
             m_http->S3_UploadBytes(d, ct, bucket, ok, nullptr);
         }},
        {"UploadFile", [&] { m_http->S3_UploadFile(path, ct, bucket, ok, nullptr); }},
        {"UploadString", [&] { m_http->S3_UploadString(text, cs, ct, bucket, ok, nullptr); }},
        {"UploadString 500", [&] { m_http->S3_UploadString(text, cs, ct, bucket, bad, nullptr); }},
        {"DeleteMultipleObjects",
         [&] {
             ClsHttpResponse* r = m_http->S3_DeleteMultipleObjects(bucket, *names, nullptr);
             // The response can be null, since the list runs again after the peer has stopped.
             if (r != nullptr)
                 r->decRefCount();
         }},
    };
    for (int version : {4, 2}) {
        m_http->setAwsSignatureVersion(version);
        for (const auto& [name, call] : calls) {
            call();
            // The comparison follows each single call, so a leftover header is reported under the
            // name of the method that left it.
            EXPECT_EQ(zvtest::fieldsOf(defaults), before) << name << " v" << version;
            EXPECT_EQ(m_http->m_httpControl.addHostHeader, addHostBefore) << name;
        }
    }
    // A Version 4 signature that cannot be made (no Host after the scope is
    // impossible here, so the request's own failure: nothing listens).
    m_peer.stop();
    m_http->m_httpControl.readTimeoutMs = 1000;
    m_http->setAwsSignatureVersion(4);
    for (const auto& [name, call] : calls) {
        call();
        EXPECT_EQ(zvtest::fieldsOf(defaults), before) << name << " without peer";
    }
    // Not earlier, because the last entry of the list still uses the array in the loop above.
    names->decRefCount();
    // The requests carried the signed fields while they ran.
    bool sawSigned = false;
    for (const Received& r : received()) {
        // Guards against an empty proof: if no request had been signed, unchanged defaults would
        // say nothing about cleaning up.
        sawSigned = sawSigned || r.field("Authorization") != "<none>";
    }
    EXPECT_TRUE(sawSigned);
}

// Refused while a background method runs: false, and -1 for FileExists.
TEST_F(ClsHttpS3, RefusedWhileBackgroundRuns) {
    // Marks a background task as running without starting one, so the refusal is tested without a
    // thread or a timing race. No peer is started either.
    m_http->setBgRunningFinished(true, false);
    X bucket("b"), object("o"), out;
    EXPECT_FALSE(m_http->S3_CreateBucket(bucket, nullptr));
    EXPECT_FALSE(m_http->S3_ListBuckets(out, nullptr));
    EXPECT_EQ(m_http->S3_FileExists(bucket, object, nullptr), -1);
    EXPECT_NE(logText().find("Cannot do this while background HTTP task"), std::string::npos);
    // Takes the mark away again, so the fixture does not tear down an object that looks busy.
    m_http->setBgRunningFinished(false, true);
}

// Background mode: each method with a background form stores its arguments,
// returns at once (FileExists with 2) and leaves its result in the slot.
TEST_F(ClsHttpS3, BackgroundForms) {
    // Creating, deleting and listing buckets all use "/" and so share its empty 204 answer. This
    // is why the listing below expects an empty text.
    start({{"/", reply(204)},
           {"/gone", reply(204)},
           {"/data", reply(200, "bytes!")},
           {"/head", reply(200)},
           {"/?list=1", reply(200, "<L/>")},
           {"/up", reply(200)}});
    const std::string src = m_dir.write("src.txt", "file body");
    const std::string dst = m_dir.file("dst.bin");
    m_http->setBackgroundMode(true);
    X bucket("b"), gone("gone"), data("data"), head("head"), up("up"), cs("utf-8"),
        ct("text/plain"), list("b?list=1"), srcX(src), dstX(dst), text("string body"), out;
    // bytes is the input of an upload. sink and out are passed as output arguments and must still
    // be empty at the end.
    DataBuffer bytes, sink;
    ASSERT_TRUE(bytes.append("bytes body", 10));
    // Tells the loop which result slot to read after a call. kNone is for methods whose outcome is
    // just success or failure.
    enum Result { kNone, kText, kBytes, kInt };
    // line and body are what the peer should have recorded; value is the stored result written as
    // text, so an integer 1 is expected as "1".
    struct Case {
        const char* name;
        std::function<bool()> call;
        std::string line;
        Result result;
        std::string value;
        std::string body;
    };
    // The order counts, since case i is matched with request i. S3_FileExists returns 2 for
    // "started", so its lambda compares with 2, and the real answer 1 is read later from the
    // integer slot.
    const std::vector<Case> cases = {
        {"S3_CreateBucket", [&] { return m_http->S3_CreateBucket(bucket, nullptr); },
         "PUT / HTTP/1.1", kNone, "", ""},
        {"S3_DeleteBucket", [&] { return m_http->S3_DeleteBucket(bucket, nullptr); },
         "DELETE / HTTP/1.1", kNone, "", ""},
        {"S3_DeleteObject", [&] { return m_http->S3_DeleteObject(bucket, gone, nullptr); },
         "DELETE /gone HTTP/1.1", kNone, "", ""},
        {"S3_DownloadBytes", [&] { return m_http->S3_DownloadBytes(bucket, data, sink, nullptr); },
         "GET /data HTTP/1.1", kBytes, "bytes!", ""},
        {"S3_DownloadFile", [&] { return m_http->S3_DownloadFile(bucket, data, dstX, nullptr); },
         "GET /data HTTP/1.1", kNone, "", ""},
        {"S3_DownloadString",
         [&] { return m_http->S3_DownloadString(bucket, data, cs, out, nullptr); },
         "GET /data HTTP/1.1", kText, "bytes!", ""},
        {"S3_FileExists", [&] { return m_http->S3_FileExists(bucket, head, nullptr) == 2; },
         "HEAD /head HTTP/1.1", kInt, "1", ""},
        {"S3_ListBucketObjects", [&] { return m_http->S3_ListBucketObjects(list, out, nullptr); },
         "GET /?list=1 HTTP/1.1", kText, "<L/>", ""},
        {"S3_ListBuckets", [&] { return m_http->S3_ListBuckets(out, nullptr); }, "GET / HTTP/1.1",
         kText, "", ""},
        {"S3_UploadBytes", [&] { return m_http->S3_UploadBytes(bytes, ct, bucket, up, nullptr); },
         "PUT /up HTTP/1.1", kNone, "", "bytes body"},
        {"S3_UploadFile", [&] { return m_http->S3_UploadFile(srcX, ct, bucket, up, nullptr); },
         "PUT /up HTTP/1.1", kNone, "", "file body"},
        {"S3_UploadString",
         [&] { return m_http->S3_UploadString(text, cs, ct, bucket, up, nullptr); },
         "PUT /up HTTP/1.1", kNone, "", "string body"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        ASSERT_TRUE(c.call()) << c.name;
        // Polls every 5 ms for at most about 20 seconds. The wait must end before the next case,
        // because a call made while a task runs is refused.
        for (int waited = 0; !m_http->bgIsFinished() && waited < 20000; waited += 5) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_TRUE(m_http->bgIsFinished()) << c.name;
        // Finished and succeeded are separate questions: a task that ended in failure is finished
        // too.
        EXPECT_TRUE(m_http->bgSucceeded()) << c.name;
        XString log;
        m_http->bgLogText(log);
        // The background log must name the method that ran, so a log left over from the previous
        // case would be noticed.
        EXPECT_NE(std::string(log.getUtf8()).find(c.name), std::string::npos) << c.name;
        if (c.result == kText) {
            XString t;
            m_http->bgResultText(t);
            EXPECT_EQ(std::string(t.getUtf8()), c.value) << c.name;
        } else if (c.result == kBytes) {
            DataBuffer b;
            m_http->bgResultBytes(b);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.getData()), b.getSize()),
                      c.value);
        } else if (c.result == kInt) {
            EXPECT_EQ(std::to_string(m_http->bgResultInteger()), c.value);
        }
        const std::vector<Received> got = received();
        // One request per case so far. A method that ran both in the foreground and in the
        // background would add two.
        ASSERT_EQ(got.size(), i + 1) << c.name;
        EXPECT_EQ(requestLine(got.back()), c.line) << c.name;
        EXPECT_EQ(got.back().body, c.body) << c.name;
    }
    // The file method has no result slot to check, so its outcome is read from the disk.
    EXPECT_EQ(zvtest::TempDir::read(dst), "bytes!");
    // The output arguments were not touched by the background runs.
    EXPECT_EQ(sink.getSize(), 0u);
    EXPECT_TRUE(out.isEmpty());
}

// The settings as a new object has them, and sub-resources that are signed
// but not sent: the Version 2 value on the wire is python's HMAC-SHA-1 over
// the string to sign with "?acl" after the resource, the request line has
// no query.
TEST_F(ClsHttpS3, SettingsAndSignedSubResources) {
    // A separate object is needed, because SetUp has already changed the TLS setting and the
    // credentials of m_http.
    ClsHttp* fresh = ClsHttp::createNew();
    ASSERT_NE(fresh, nullptr);
    XString text;
    fresh->getS3Endpoint(text);
    EXPECT_STREQ(text.getUtf8(), "s3.amazonaws.com");
    EXPECT_TRUE(fresh->getS3UseTls());
    EXPECT_EQ(fresh->getAwsSignatureVersion(), 4);
    fresh->getAwsRegion(text);
    EXPECT_STREQ(text.getUtf8(), "us-east-1");
    fresh->getAwsService(text);
    EXPECT_STREQ(text.getUtf8(), "s3");
    fresh->getS3SubResources(text);
    EXPECT_TRUE(text.isEmpty());
    fresh->getAwsAccessKey(text);
    EXPECT_TRUE(text.isEmpty());
    fresh->decRefCount();

    start({{"/photos/a%20b.jpg", reply(200, "J")}});
    // The bucket is given in upper case and the key with a blank. The signed resource below has
    // "/b/" and "%20", so the signature covers the lower-cased, encoded form.
    X sub("acl"), bucket("B"), key("photos/a b.jpg");
    m_http->setS3SubResources(sub);
    m_http->setAwsSignatureVersion(2);
    DataBuffer out;
    ASSERT_TRUE(m_http->S3_DownloadBytes(bucket, key, out, nullptr)) << logText();
    const std::vector<Received> got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(requestLine(got[0]), "GET /photos/a%20b.jpg HTTP/1.1");
    bool ok = false;
    // The string to sign is GET, two empty lines for the absent Content-MD5 and Content-Type, the
    // date, and then the resource. The date is taken from the recorded request, so both sides sign
    // the same text. The doubled backslashes leave the line-break escapes for python to read.
    const std::string py = zvtest::runPython(
        "import base64, hashlib, hmac\n"
        "s = 'GET\\n\\n\\n' + '" +
            got[0].field("Date") +
            "' + '\\n/b/photos/a%20b.jpg?acl'\n"
            "print('AWS AKIDEXAMPLE:' + base64.b64encode(hmac.new(b'secret/key', s.encode(), "
            "hashlib.sha1).digest()).decode())\n",
        &ok);
    ASSERT_TRUE(ok) << py;
    // The added newline matches the one that python's print writes.
    EXPECT_EQ(got[0].field("Authorization") + "\n", py);
}

// A signed GET redirected to another host is not followed: the other host
// never sees the signature or the access key id. A redirect on the same
// host is followed; the setting is the caller's again afterwards.
TEST_F(ClsHttpS3, SignedReadsNeverFollowARedirectToAnotherHost) {
    uint16_t port = 0;
    // The script needs the port inside its Location fields, so it is written once the port is
    // chosen.
    auto casesFor = [&](uint16_t p) {
        auto loc = [&](const char* host, const char* path) {
            return std::string("Location: http://") + host +
                   ".s3.amazonaws.com:" + std::to_string(p) + path + "\r\n";
        };
        // "/away" and "/away307" point to another bucket's host, with 302 and 307, while "/near"
        // stays on the host of bucket "b". "/stolen" would answer 200, so a redirect that was
        // followed would show both as a successful download and in the record.
        std::string json = "{\"/away\": [" + reply(302, "", loc("other", "/stolen")) + "],\n";
        json += "\"/away307\": [" + reply(307, "", loc("other", "/stolen")) + "],\n";
        json += "\"/near\": [" + reply(302, "", loc("b", "/here")) + "],\n";
        json += "\"/here\": [" + reply(200, "near body") + "],\n";
        json += "\"/stolen\": [" + reply(200, "stolen") + "]}";
        const std::string file = m_dir.write("cases.json", json);
        return std::vector<std::string>{"/usr/bin/python3",
                                        zvtest::sourceDir() + "/tests/http/scripted_http_server.py",
                                        std::to_string(p), file, m_dir.file("record.jsonl")};
    };
    ASSERT_TRUE(zvtest::startDaemon(m_peer, casesFor, port));
    X endpoint("s3.amazonaws.com:" + std::to_string(port)), bucket("b");
    m_http->setS3Endpoint(endpoint);
    for (int version : {2, 4}) {
        SCOPED_TRACE(version);
        m_http->setAwsSignatureVersion(version);
        for (const char* name : {"away", "away307"}) {
            X object(name);
            DataBuffer out;
            EXPECT_FALSE(m_http->S3_DownloadBytes(bucket, object, out, nullptr));
            // The log text tells this refusal apart from a download that failed for some other
            // reason.
            EXPECT_NE(logText().find(
                          "Redirect to another host refused for a request signed for its host."),
                      std::string::npos)
                << logText();
            X path(m_dir.file("s3.out"));
            // The download to a file has to refuse the redirect just as the one to memory does.
            EXPECT_FALSE(m_http->S3_DownloadFile(bucket, object, path, nullptr));
        }
        X near("near");
        DataBuffer out;
        EXPECT_TRUE(m_http->S3_DownloadBytes(bucket, near, out, nullptr)) << logText();
        // The mark must not outlast the call, or later requests on this object would still count
        // as signed for one host.
        EXPECT_FALSE(m_http->m_httpControl.signedForHost);
    }
    int here = 0;
    // Looks through everything the peer recorded, since a refused redirect must leave no trace:
    // neither the path nor the other host may appear.
    for (const Received& r : received()) {
        SCOPED_TRACE(r.head);
        EXPECT_EQ(r.head.find("/stolen"), std::string::npos);
        EXPECT_EQ(r.field("Host").find("other."), std::string::npos);
        here += requestLine(r) == "GET /here HTTP/1.1" ? 1 : 0;
    }
    // One followed "/near" per signature version makes two.
    EXPECT_EQ(here, 2) << "the same-host redirect is followed";
}
