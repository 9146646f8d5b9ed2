// The S3 methods against s3rver 3.7.1 (node, installed by tools/test.sh
// under /opt/s3rver) on 127.0.0.1, with the bucket host names resolved to
// the loopback. s3rver checks the access key id of every request and the
// Content-MD5 of uploads. It cannot check our signatures: it reads a
// Version 4 value without checking it, and its Version 2 check signs an
// empty date line and a bucket's own resource without its trailing '/'
// (the AWS documentation's example signs "GET\n\n\n<date>\n/johnsmith/"),
// so it refuses every correct Version 2 header signature. It therefore runs
// with --allow-mismatched-signatures; the signatures themselves are checked
// against the AWS examples and botocore.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "core/base/ClsStringArray.h"
#include "core/buffer/DataBuffer.h"
#include "core/os/Socket.h"
#include "core/text/XString.h"
#include "http/object/ClsHttp.h"
#include "http/object/ClsHttpResponse.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/TempDir.h"

using namespace zavora;

namespace {

// Both this script and /usr/bin/node must exist, or SetUp skips the tests instead of failing them.
const char* const kS3rver = "/opt/s3rver/node_modules/s3rver/bin/s3rver.js";

// The host name argument is ignored, so a bucket host such as zv-live-v4.s3.amazonaws.com needs no
// DNS entry. The service string supplies the port: "8080" gives 8080, a null service gives 0.
uint32_t loopbackResolver(const char*, const char* service, const os::AddrHints& hints,
                          os::AddrInfo** out) {
    if (hints.family == os::kAfInet6) {
        return os::kWsaHostNotFound;
    }
    uint8_t b[4] = {127, 0, 0, 1};
    os::SockAddr sa;
    os::makeSockAddrIpv4(b, static_cast<uint16_t>(service != nullptr ? std::atoi(service) : 0), sa);
    *out = os::newAddrInfo(os::kAfInet, os::kSockStream, os::kIpProtoTcp, sa);
    return 0;
}

// Builds an XString from UTF-8 text in one expression. The text travels as a C string, so it ends
// at the first NUL byte.
struct X : XString {
    X() = default;
    explicit X(const std::string& s) { setFromUtf8(s.c_str()); }
};

// A directory counts as existing too, and a path that stat cannot examine counts as absent.
bool exists(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

// Hashes with python's hashlib, independently of the library under test. The path is pasted into a
// single-quoted python literal, so it must hold no quote or backslash. The result keeps the
// newline that print adds, which does no harm while both compared values come from here.
std::string sha256File(const std::string& path) {
    bool ok = false;
    std::string out = zvtest::runPython(
        "import hashlib\nprint(hashlib.sha256(open('" + path + "','rb').read()).hexdigest())\n",
        &ok);
    return ok ? out : "<python failed>";
}

class ClsHttpS3Live : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp but gtest still runs TearDown, which then finds m_http
        // null.
        if (!exists("/usr/bin/node") || !exists(kS3rver)) {
            GTEST_SKIP() << "s3rver is not installed (tools/test.sh installs it with npm into "
                            "/opt/s3rver; the network was not reachable)";
        }
        // Set before the start, because the failure message of the next assertion reads this log.
        m_peer.logPath = m_dir.file("s3rver.log");
        ASSERT_TRUE(m_peer.startListening(
            {"/usr/bin/node", kS3rver, "-d", m_dir.file("data"), "-a", "127.0.0.1", "-p", "{port}",
             "-s", "--allow-mismatched-signatures"},
            "127.0.0.1", 15000))
            << zvtest::TempDir::read(m_peer.logPath);
        // The override belongs to the process and not to m_http, so it would outlive the test if
        // TearDown did not clear it.
        os::setAddrInfoResolverForTest(&loopbackResolver);
        m_http = ClsHttp::createNew();
        ASSERT_NE(m_http, nullptr);
        m_http->m_httpControl.readTimeoutMs = 20000;
        // The endpoint keeps the real S3 host name and adds the peer's port, so the server must
        // already be running. Bucket hosts are then built as in production, and the resolver
        // brings them back to the loopback.
        X id("S3RVER"), secret("S3RVER"),
            endpoint("s3.amazonaws.com:" + std::to_string(m_peer.port()));
        m_http->setAwsAccessKey(id);
        m_http->setAwsSecretKey(secret);
        m_http->setS3Endpoint(endpoint);
        // A new object has TLS on, while this server is started without a certificate.
        m_http->setS3UseTls(false);
    }
    void TearDown() override {
        if (m_http != nullptr) {
            m_http->decRefCountChecked();
        }
        os::setAddrInfoResolverForTest(nullptr);
        m_peer.stop();
    }
    std::string logText() {
        XString x;
        m_http->getErrorLogText(x);
        return x.getUtf8();
    }

    zvtest::TempDir m_dir;
    zvtest::PeerProcess m_peer;
    ClsHttp* m_http = nullptr;
};

}  // namespace

// The bucket name carries the version, so the two rounds share no objects. Within a round the
// order matters: S3 refuses to delete a bucket that still holds objects, so the three uploads are
// removed before S3_DeleteBucket.
TEST_F(ClsHttpS3Live, RoundTripsWithEachSignatureVersion) {
    // 10 MB of varied bytes.
    std::string big(10 * 1024 * 1024, '\0');
    // A linear congruential generator with a fixed seed gives the same file on each run. The
    // arithmetic wraps at 32 bits: the first step yields 3554416254, whose top byte is 211. The
    // top byte is used because the low bits of such a generator repeat after short periods.
    uint32_t x = 12345;
    for (char& c : big) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    const std::string bigPath = m_dir.write("big.bin", big);
    const std::string bigSha = sha256File(bigPath);
    X ct("application/octet-stream"), textCt("text/plain; charset=utf-8"), utf8("utf-8");
    for (int version : {2, 4}) {
        SCOPED_TRACE("version " + std::to_string(version));
        m_http->setAwsSignatureVersion(version);
        X bucket("zv-live-v" + std::to_string(version)), bigKey("dir/big.bin"), out;
        ASSERT_TRUE(m_http->S3_CreateBucket(bucket, nullptr))
            << logText() << m_http->lastResponseText.getUtf8();

        X bigLocal(bigPath);
        ASSERT_TRUE(m_http->S3_UploadFile(bigLocal, ct, bucket, bigKey, nullptr)) << logText();
        // One target file per version, so the second round cannot pass on what the first one left
        // behind.
        X local(m_dir.file("down-v" + std::to_string(version) + ".bin"));
        ASSERT_TRUE(m_http->S3_DownloadFile(bucket, bigKey, local, nullptr)) << logText();
        EXPECT_EQ(sha256File(local.getUtf8()), bigSha);

        // The accented letter is spelled as its two UTF-8 bytes, C3 A9, so the test does not
        // depend on the encoding of the source file.
        X text("caf\xC3\xA9 au lait"), textKey("notes/t.txt");
        ASSERT_TRUE(m_http->S3_UploadString(text, utf8, textCt, bucket, textKey, nullptr))
            << logText();
        ASSERT_TRUE(m_http->S3_DownloadString(bucket, textKey, utf8, out, nullptr)) << logText();
        EXPECT_STREQ(out.getUtf8(), "caf\xC3\xA9 au lait");

        // A name with '?', '#', '+', '%' and a blank comes back under that name.
        X odd("odd/q?h#p+c%d e.txt");
        DataBuffer data;
        ASSERT_TRUE(data.append("odd bytes", 9));
        ASSERT_TRUE(m_http->S3_UploadBytes(data, ct, bucket, odd, nullptr)) << logText();
        DataBuffer back;
        ASSERT_TRUE(m_http->S3_DownloadBytes(bucket, odd, back, nullptr)) << logText();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.getData()), back.getSize()),
                  "odd bytes");

        // Bucket and query share one argument, here "zv-live-v2?prefix=odd/" in the first round.
        X listing(std::string(bucket.getUtf8()) + "?prefix=odd/");
        ASSERT_TRUE(m_http->S3_ListBucketObjects(listing, out, nullptr)) << logText();
        EXPECT_NE(std::string(out.getUtf8()).find("<Key>odd/q?h#p+c%d e.txt</Key>"),
                  std::string::npos)
            << out.getUtf8();
        // The big file is still in the bucket, so its absence here shows that the prefix reached
        // the server.
        EXPECT_EQ(std::string(out.getUtf8()).find("big.bin"), std::string::npos);
        ASSERT_TRUE(m_http->S3_ListBucketObjects(bucket, out, nullptr)) << logText();
        EXPECT_NE(std::string(out.getUtf8()).find("<Key>dir/big.bin</Key>"), std::string::npos);
        ASSERT_TRUE(m_http->S3_ListBuckets(out, nullptr)) << logText();
        EXPECT_NE(std::string(out.getUtf8()).find(bucket.getUtf8()), std::string::npos);

        EXPECT_EQ(m_http->S3_FileExists(bucket, odd, nullptr), 1);
        EXPECT_TRUE(m_http->S3_DeleteObject(bucket, odd, nullptr)) << logText();
        EXPECT_EQ(m_http->lastResponse.m_responseHeader.getStatusCode(), 204);
        EXPECT_EQ(m_http->S3_FileExists(bucket, odd, nullptr), 0);

        ClsStringArray* names = ClsStringArray::createNew();
        ASSERT_NE(names, nullptr);
        ASSERT_TRUE(names->appendUtf8("dir/big.bin"));
        ASSERT_TRUE(names->appendUtf8("notes/t.txt"));
        ClsHttpResponse* resp = m_http->S3_DeleteMultipleObjects(bucket, *names, nullptr);
        // Released before the assertion on resp, so a failed call does not leak the array.
        names->decRefCount();
        ASSERT_NE(resp, nullptr) << logText();
        EXPECT_EQ(resp->getHttpResult().m_responseHeader.getStatusCode(), 200);
        resp->decRefCount();
        // S3 can answer 200 to a multi-object delete although single keys failed, so the status
        // alone does not prove that the objects are gone.
        EXPECT_EQ(m_http->S3_FileExists(bucket, bigKey, nullptr), 0);
        EXPECT_EQ(m_http->S3_FileExists(bucket, textKey, nullptr), 0);
        EXPECT_TRUE(m_http->S3_DeleteBucket(bucket, nullptr)) << logText();
    }
}

// An unknown access key id is refused, for each signature version.
TEST_F(ClsHttpS3Live, UnknownKeyIdIsRefused) {
    // The bucket is created with the valid key id, so the refused upload below is not due to a
    // missing bucket.
    X bucket("zv-keys"), key("k"), ct("text/plain"), out;
    ASSERT_TRUE(m_http->S3_CreateBucket(bucket, nullptr)) << logText();
    DataBuffer data;
    ASSERT_TRUE(data.append("x", 1));
    for (int version : {2, 4}) {
        m_http->setAwsSignatureVersion(version);
        X wrong("NOTAKEY"), right("S3RVER");
        m_http->setAwsAccessKey(wrong);
        EXPECT_FALSE(m_http->S3_UploadBytes(data, ct, bucket, key, nullptr));
        EXPECT_EQ(m_http->lastResponse.m_responseHeader.getStatusCode(), 403);
        EXPECT_FALSE(m_http->S3_ListBuckets(out, nullptr));
        EXPECT_NE(std::string(m_http->lastResponseText.getUtf8()).find("InvalidAccessKeyId"),
                  std::string::npos)
            << m_http->lastResponseText.getUtf8();
        // The same upload succeeds once the valid id is back, which ties the 403 to the key id and
        // shows that a refusal leaves the object usable.
        m_http->setAwsAccessKey(right);
        EXPECT_TRUE(m_http->S3_UploadBytes(data, ct, bucket, key, nullptr)) << logText();
    }
}
