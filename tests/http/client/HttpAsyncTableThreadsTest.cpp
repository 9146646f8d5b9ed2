// The HTTP object's task functions run through tasks on the thread pool:
// each row once, against nginx on 127.0.0.1 with its typed arguments, an
// invalid caller, a missing object argument, the table's order.

#include "http/async/HttpAsyncTable.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "PoolFixture.h"
#include "RsaTestCert.h"
#include "core/base/ClsHashtable.h"
#include "core/base/ClsSecureString.h"
#include "core/base/ClsByteData.h"
#include "core/base/ClsStringArray.h"
#include "core/base/ClsTextBuilder.h"
#include "core/buffer/DataBuffer.h"
#include "core/text/AsciiChar.h"
#include "core/text/XString.h"
#include "http/object/ClsHttp.h"
#include "doc/json/ClsJsonObject.h"
#include "http/object/ClsHttpRequest.h"
#include "http/object/ClsHttpResponse.h"
#include "http/services/ServiceEndpoints.h"
#include "core/base/zvWeakPtr.h"
#include "core/log/LogNull.h"
#include "core/os/Socket.h"
#include "task/wrap/PevCallbackRouter.h"
#include "task/wrap/ZvCallbacks.h"
#include "pki/x509/Certificate.h"
#include "pki/x509/ClsCert.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/TempDir.h"

using namespace zavora;
using namespace zvtest;

namespace {

// Gives the caller checks a suite name of their own on the plain pool fixture, so they run even
// where nginx is not installed. The nginx rows use a separate fixture, because their SetUp may
// skip the test.
class HttpAsyncTable : public QuietPoolTest {};

// Every host name is the loopback, so the S3 rows' bucket hosts reach nginx,
// except those of a bucket named "nohost".
uint32_t loopbackResolver(const char* host, const char* service, const os::AddrHints& hints,
                          os::AddrInfo** out) {
    if (hints.family == os::kAfInet6 || std::strncmp(host, "nohost.", 7) == 0) {
        return os::kWsaHostNotFound;
    }
    uint8_t b[4] = {127, 0, 0, 1};
    os::SockAddr sa;
    // The service is the port as decimal text, so "8080" becomes port 8080; a null service gives
    // port 0.
    os::makeSockAddrIpv4(b, static_cast<uint16_t>(service != nullptr ? std::atoi(service) : 0),
                         sa);
    *out = os::newAddrInfo(os::kAfInet, os::kSockStream, os::kIpProtoTcp, sa);
    return 0;
}

// Orders two names by their lower-cased bytes: negative, zero or positive like strcmp. The shorter
// of two names with a common start comes first, because its terminating zero meets a real
// character: "PostJson" against "PostJson2" gives 0 - '2' = -50.
int compareNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        int ca = asciiToLower(static_cast<unsigned char>(*a));
        int cb = asciiToLower(static_cast<unsigned char>(*b));
        // Two equal characters end the loop only when both are the terminator, so neither pointer
        // runs past its string.
        if (ca != cb || ca == 0) {
            return ca - cb;
        }
    }
}

}  // namespace

// Pins the size and the sort order of the table and the way it is looked up by name.
TEST(HttpAsyncTableOrder, RowsAreInAlphabeticalOrder) {
    // One row for each public method that has an asynchronous form.
    ASSERT_EQ(kHttpAsyncTableSize, 51);
    for (int i = 1; i < kHttpAsyncTableSize; ++i) {
        // Strictly less also rules out two rows whose names differ only in case. Folding matters
        // for the order: "PostXml" must come before "PText" because 'o' is below 't', whereas a
        // comparison by raw bytes would put the capital 'T' first.
        EXPECT_LT(compareNoCase(kHttpAsyncTable[i - 1].method, kHttpAsyncTable[i].method), 0)
            << kHttpAsyncTable[i].method;
    }
    EXPECT_EQ(httpAsyncFunction("Download"), &asyncDownload);
    // The order ignores case but the lookup does not: a name in the wrong case finds no function
    // rather than a near match.
    EXPECT_EQ(httpAsyncFunction("download"), nullptr);
}

namespace {

// Takes the length from the buffer and not from a terminator, so file contents with zero bytes
// compare whole.
std::string bytesOf(const DataBuffer& db) {
    return std::string(reinterpret_cast<const char*>(db.getData()), db.getSize());
}

// nginx serving a binary file and a text (PUT and DELETE are refused with
// 405 there), storing what is PUT under /up/, answering a POST to /posted
// with "posted", redirecting /moved to the text, logging every request, and
// on a second port speaking TLS with a certificate made by openssl.
class HttpAsyncTableNginx : public QuietPoolTest {
protected:
    // The directories, certificate and served files must exist before nginx starts, since its
    // configuration names the key pair and the root. A failed ASSERT or the skip leaves SetUp
    // early, and the test body then does not run.
    void SetUp() override {
        QuietPoolTest::SetUp();
        if (access("/usr/sbin/nginx", X_OK) != 0) {
            GTEST_SKIP() << "nginx is not installed";
        }
        mkdir(m_dir.file("www").c_str(), 0755);
        mkdir(m_dir.file("tmp").c_str(), 0777);
        mkdir(m_dir.file("www/up").c_str(), 0777);
        // The mode given to mkdir is cut by the process umask (0777 becomes 0755 under 022), so it
        // is set again with chmod; otherwise an nginx worker under another account could not store
        // the uploads.
        chmod(m_dir.file("www/up").c_str(), 0777);
        bool made = false;
        // The steps are joined with &&, so a failure in one stops the rest. The key is made
        // readable for others because the server may run under another account, and the DER copy
        // is what the GetServerSslCert row compares with.
        runCommand("cd '" + m_dir.path() +
                       "' && openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 "
                       "-subj /CN=table.test -keyout tls.key -out tls.pem 2>&1 && "
                       "chmod 644 tls.key && openssl x509 -in tls.pem -outform der -out tls.der",
                   &made);
        ASSERT_TRUE(made);
        // The same 70000 bytes are kept in m_file and served as file.bin, so each download can be
        // compared with memory. They are arbitrary binary, which shows up a path that treats the
        // body as text.
        const Bytes block = randomBytes(70000, 23);
        m_file.assign(block.begin(), block.end());
        put("file.bin", m_file);
        put("text.txt", "hello text");
        // What the S3 listings read at "/".
        put("index.html", "<ListBucketResult/>");
        const std::string d = m_dir.path();
        // The lambda gets the port to listen on, writes the configuration for it and only then
        // returns the command line, so the file is in place when nginx reads it. If the start
        // fails, nginx's own error output is shown.
        ASSERT_TRUE(startDaemon(
            m_nginx,
            [&](uint16_t port) {
                // Besides the static files, fixed locations play the remote services. Both /token
                // and /o/oauth2/token answer with the access token "tok", one for a claim set that
                // names its audience and one for the default identity provider. The /sp/site,
                // GetUserRealm.srf, extSTS.srf and idcrl.svc locations together serve the
                // SharePoint sign-in. The TLS port is picked while the text is built, so m_tlsPort
                // is not valid before this runs.
                m_dir.write(
                    "nginx.conf",
                    zvtest::nginxConfigHead(d) + " access_log " + d + "/access.log;\n"
                    " types { text/plain txt; application/octet-stream bin; }\n"
                    " server { listen 127.0.0.1:" + std::to_string(port) + "; root " + d +
                        "/www;\n"
                    "  location /up/ { dav_methods PUT; }\n"
                    "  location = /posted { return 200 \"posted\"; }\n"
                    "  location ~ ^/(token|o/oauth2/token)$ { default_type application/json;"
                    " return 200 '{\"access_token\": \"tok\"}'; }\n"
                    "  location = /sp/site { add_header WWW-Authenticate"
                    " 'IDCRL Type=\"BPOSIDCRL\", EndPoint=\"/_vti_bin/idcrl.svc/\"' always;"
                    " return 401; }\n"
                    "  location = /GetUserRealm.srf { return 200 '{\"NameSpaceType\":\"Managed\"}'; }\n"
                    "  location = /extSTS.srf { return 200 '<r><wsse:BinarySecurityToken>t=1"
                    "</wsse:BinarySecurityToken></r>'; }\n"
                    "  location = /sp/site/_vti_bin/idcrl.svc/ { add_header Set-Cookie"
                    " 'SPOIDCRL=c; path=/'; return 200 'in'; }\n"
                    "  location = /moved { return 302 /text.txt; } }\n"
                    " server { listen 127.0.0.1:" + std::to_string(m_tlsPort = freeTcpPort()) +
                        " ssl;\n"
                    "  ssl_certificate " + d + "/tls.pem;\n  ssl_certificate_key " + d +
                        "/tls.key;\n  root " + d + "/www; }\n}\n");
                return zvtest::nginxArgv(d);
            },
            m_port))
            << TempDir::read(m_dir.file("nginx.err"));
        // The start call is given only the plain port, so the TLS listener is waited for on its
        // own; a handshake sent too early would be refused.
        ASSERT_TRUE(waitUntil([&] { return m_nginx.listensOn(m_tlsPort); }));
    }
    // Stores a file under the web root. The explicit 0644 keeps it readable for the server
    // whatever the umask is.
    void put(const std::string& name, const std::string& content) {
        m_dir.write("www/" + name, content);
        chmod(m_dir.file("www/" + name).c_str(), 0644);
    }
    std::string url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    // The digest of the served file by coreutils.
    std::string sha256sum() {
        std::string out;
        FILE* f = popen(("sha256sum " + m_dir.file("www/file.bin")).c_str(), "r");
        char buf[256];
        while (f != nullptr && fgets(buf, sizeof buf, f) != nullptr) {
            out += buf;
        }
        if (f != nullptr) {
            pclose(f);
        }
        // sha256sum prints the digest, blanks and the path, so the text before the first blank is
        // the digest. If the command could not be started the result is empty and the DownloadHash
        // row fails on the comparison.
        return out.substr(0, out.find(' '));
    }

    // The server's side: configuration, logs, key pair and the www tree.
    OpenDir m_dir;
    // The client's side: the local files that downloads write and uploads read.
    TempDir m_out;
    // Declared after both directories, so it is destroyed before them and the directories outlast
    // the process object that works in them.
    PeerProcess m_nginx;
    uint16_t m_port = 0;
    // Chosen while the configuration is written, not by the daemon start as m_port is.
    uint16_t m_tlsPort = 0;
    std::string m_file;
};

// One typed task argument of a row: a string, int, bool or bytes value, or
// the place of the row's object argument.
struct Arg {
    enum Kind { kStr, kInt, kBool, kBytes, kObj };
    // The string constructors are implicit on purpose, so that a row can list plain strings beside
    // intArg() and the other helpers.
    Arg(const std::string& s) : kind(kStr), text(s) {}  // NOLINT: rows list strings bare
    // Needed next to the std::string form: inside a braced list a literal would otherwise need two
    // user-defined conversions, to std::string and then to Arg, and C++ allows only one.
    Arg(const char* s) : kind(kStr), text(s) {}         // NOLINT
    // Integers and bools travel in value, bytes in text together with their length, so a body with
    // zero bytes is kept whole.
    Arg(Kind k, const std::string& t, int32_t n) : kind(k), text(t), value(n) {}
    Kind kind;
    std::string text;
    int32_t value = 0;
};
Arg intArg(int32_t n) { return Arg(Arg::kInt, "", n); }
Arg boolArg(bool b) { return Arg(Arg::kBool, "", b ? 1 : 0); }
Arg bytesArg(const std::string& b) { return Arg(Arg::kBytes, b, 0); }
// A marker, not a value: the run loop pushes the row's object at this position instead of after
// the last argument.
const Arg kObjHere(Arg::kObj, "", 0);

// The bytes gzip -d makes of a file.
std::string gunzipFile(const std::string& path) {
    std::string out;
    FILE* f = popen(("gzip -dc < '" + path + "'").c_str(), "r");
    char buf[4096];
    size_t n = 0;
    // A null stream from a failed popen skips the loop and the pclose below, leaving the result
    // empty.
    while (f != nullptr && (n = fread(buf, 1, sizeof buf, f)) > 0) {
        out.append(buf, n);
    }
    if (f != nullptr) {
        pclose(f);
    }
    return out;
}

}  // namespace

// Each row of the case table gets new argument objects and a new HTTP object, pushes its arguments
// to a task in order, runs the table's function on the pool and then compares the result type, the
// bool, the log and whatever the row's own check looks at. At the end the names that ran are held
// against the table itself.
TEST_F(HttpAsyncTableNginx, EveryRowRunsThroughATask) {
    enum ObjArg { kNone, kBd, kSb, kReq, kJson, kNames, kCert, kSecure };
    struct Case {
        const char* method;
        std::vector<Arg> args;  // arguments 0..; the object goes at kObjHere, else last
        ObjArg obj;             // the object argument
        // The rows pair 1 with an integer result, 5 with a string, 6 with bytes, 7 with an object
        // and 4 with the bool alone. A method that ran and failed keeps its type and has a false
        // bool, which sets it apart from the 0 of a call that was refused.
        int32_t resultType;             // 0 when the method must not be called
        // What GetResultBool gives. For the integer method S3_FileExists the rows expect it to be
        // true for 1 and -1 and false for 0, so it does not mean "found" there.
        bool resultBool;
        // Checks the stored value (and the files or objects the call filled).
        std::function<void(ClsTask&, ClsBase*)> check;
        const char* logAs = nullptr;  // the name in the method's log, when another
        // Fills the object argument before the call.
        std::function<void(ClsBase*)> init = nullptr;
        // Push arguments of their own before `args` and after everything
        // else, when set.
        std::function<void(ClsTask&)> pre = nullptr;
        // Lets a row pass a second object: SharePointOnlineAuth has its secure string at kObjHere
        // and the JSON object after everything else.
        std::function<void(ClsTask&)> post = nullptr;
    };
    const std::string outPath = m_out.file("out.bin");
    const std::string appendPath = m_out.file("append.bin");
    const std::string resumePath = m_out.file("resume.bin");
    const std::string s3Path = m_out.file("s3.bin");
    const std::string s3Source = m_out.write("s3src.txt", "file upload");
    // The resolver hook is global to the process, so it must be taken back when this test ends.
    os::setAddrInfoResolverForTest(&loopbackResolver);
    struct ResolverBack {
        // A destructor does it because a failed ASSERT returns from the middle of the test, and
        // later tests must not inherit the loopback answers.
        ~ResolverBack() { os::setAddrInfoResolverForTest(nullptr); }
    } resolverBack;
    // The appending row must keep these two bytes: 2 + 70000 = 70002 bytes are expected
    // afterwards.
    m_out.write("append.bin", "ab");
    // The first 1000 of the 70000 bytes are already there, so a resume has 69000 left. Fetching
    // the whole file and appending it would give 71000 bytes and fail the comparison.
    m_out.write("resume.bin", m_file.substr(0, 1000));
    // Builds a check that a string result exists and equals the wanted text. The lambda keeps only
    // the pointer, so the argument must outlive the table, as a literal does.
    auto text = [](const char* want) {
        return [want](ClsTask& t, ClsBase*) {
            XString s;
            EXPECT_TRUE(t.getResultString(s));
            EXPECT_EQ(std::string(s.getUtf8()), want);
        };
    };
    // For failed calls: there is no string result at all, which differs from a successful call
    // with an empty one, checked by text("").
    auto noText = [](ClsTask& t, ClsBase*) {
        XString s;
        EXPECT_FALSE(t.getResultString(s));
    };
    // Path and content are captured by value because the lambda outlives this call. The file is
    // read when the check runs, after the task. A mismatch is reported without printing 70000 raw
    // bytes.
    auto fileIs = [](const std::string& path, const std::string& want) {
        return [path, want](ClsTask&, ClsBase*) { EXPECT_TRUE(TempDir::read(path) == want); };
    };
    // The cast is unchecked, so this check fits only rows whose object argument is kBd.
    auto bdIsFile = [this](ClsTask&, ClsBase* o) {
        EXPECT_TRUE(bytesOf(static_cast<ClsByteData*>(o)->getDb()) == m_file);
    };
    // The dynamic_cast gives null both for no object and for an object of another class. The
    // ASSERT leaves only the lambda, so the remaining rows still run.
    auto response = [](int32_t status, const char* body) {
        return [status, body](ClsTask& t, ClsBase*) {
            auto* r = dynamic_cast<ClsHttpResponse*>(t.getResultObject());
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->getStatusCode(), status);
            XString b;
            r->BodyStr(b);
            EXPECT_EQ(std::string(b.getUtf8()), body);
        };
    };
    // For answers whose body is the server's own error page, or does not matter: only the status
    // is compared.
    auto status = [](int32_t want) {
        return [want](ClsTask& t, ClsBase*) {
            auto* r = dynamic_cast<ClsHttpResponse*>(t.getResultObject());
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->getStatusCode(), want);
        };
    };
    // Computed before the table is built, since the DownloadHash check refers to it.
    const std::string digest = sha256sum();
    // One certificate object serves all the kCert rows; the other object arguments are made anew
    // for each row.
    Ref<ClsCert> signer(zvtest::makeRsaTestCert());
    ASSERT_NE(signer.get(), nullptr);
    Ref<ClsHashtable> claims(ClsHashtable::createNew());
    // The audience is the /token location, so the token request made from these claims stays on
    // the local server.
    ASSERT_TRUE(claims->addStr("iss", "i") && claims->addStr("scope", "s") &&
                claims->addStr("aud", url("/token").c_str()));
    // The identity services of the sign-in methods are nginx here.
    const std::string base = url("");
    setServiceBaseUrlsForTest(base.c_str(), base.c_str());
    struct ResetSeam {
        // Declared after base, so it runs before that string is destroyed and the overrides are
        // gone while their text still exists. It also covers an early return from an ASSERT.
        ~ResetSeam() { setServiceBaseUrlsForTest(nullptr, nullptr); }
    } resetSeam;
    // Used as pre, so the claims become argument 0, the 3600 argument 1 and the certificate,
    // pushed last, argument 2.
    auto pushClaims = [&](ClsTask& t) { ASSERT_TRUE(t.pushObjectArg(claims.get())); };
    Ref<ClsJsonObject> extra(ClsJsonObject::createNew());
    auto pushJson = [&](ClsTask& t) { ASSERT_TRUE(t.pushObjectArg(extra.get())); };
    // The fields are positional, so a row that needs init, pre or post must fill the earlier ones
    // with nullptr. Rows that expect type 0 leave out the object or give one of another class; the
    // remaining arguments may be cut short there, as the method is not reached.
    const Case cases[] = {
        {"CloseAllConnections", {}, kNone, 4, true, nullptr},
        {"Download", {url("/file.bin"), outPath}, kNone, 4, true, fileIs(outPath, m_file)},
        {"Download", {url("/none"), outPath}, kNone, 4, false, nullptr},
        {"DownloadAppend", {url("/file.bin"), appendPath}, kNone, 4, true,
         fileIs(appendPath, "ab" + m_file)},
        {"DownloadBd", {url("/file.bin")}, kBd, 4, true, bdIsFile},
        {"DownloadBd", {url("/file.bin")}, kNone, 0, false, nullptr},
        {"DownloadHash", {url("/file.bin"), "sha256", "hex"}, kNone, 5, true,
         [&](ClsTask& t, ClsBase*) {
             XString s;
             EXPECT_TRUE(t.getResultString(s));
             std::string got = s.getUtf8();
             for (char& ch : got) {
                 // The letter case of the hex digits is not what is tested, so both sides are
                 // compared in lower case. tolower needs the value as unsigned char, since a
                 // negative char is undefined there.
                 ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
             }
             EXPECT_EQ(got, digest);
         }},
        {"DownloadHash", {url("/none"), "sha256", "hex"}, kNone, 5, false, noText},
        {"DownloadSb", {url("/text.txt"), "utf-8"}, kSb, 4, true,
         [](ClsTask&, ClsBase* o) {
             EXPECT_EQ(std::string(static_cast<ClsTextBuilder*>(o)->getText().getUtf8()),
                       "hello text");
         }},
        {"DownloadSb", {url("/text.txt"), "utf-8"}, kBd, 0, false, nullptr},
        // Without "aud" the token request goes to the identity provider.
        {"G_SvcOauthAccessToken", {"i", "s", "", intArg(3600)}, kCert, 5, true, text("tok"),
         "G_SvcOauthAccessToken2"},
        {"G_SvcOauthAccessToken", {"i", "s", "", intArg(3600)}, kNone, 0, false, nullptr},
        {"G_SvcOauthAccessToken2", {intArg(3600)}, kCert, 5, true, text("tok"), nullptr, nullptr,
         pushClaims},
        {"G_SvcOauthAccessToken2", {intArg(3600)}, kCert, 0, false, nullptr},
        {"GetHead", {url("/text.txt")}, kNone, 7, true, response(200, "")},
        // The certificate byte for byte as openssl wrote its DER.
        {"GetServerSslCert", {"127.0.0.1", intArg(m_tlsPort)}, kNone, 7, true,
         [&](ClsTask& t, ClsBase*) {
             auto* cert = dynamic_cast<ClsCert*>(t.getResultObject());
             ASSERT_NE(cert, nullptr);
             DataBuffer der;
             ASSERT_NE(cert->getCertificate(), nullptr);
             ASSERT_TRUE(cert->getCertificate()->getDer(der));
             EXPECT_TRUE(bytesOf(der) == TempDir::read(m_dir.file("tls.der")));
         }},
        {"GetServerSslCert", {"127.0.0.1", intArg(m_port)}, kNone, 7, false, nullptr},
        // Stored gzip-coded: the bool arguments reach the method.
        {"PBinary",
         {"PUT", url("/up/pb.bin"), bytesArg(m_file), "application/octet-stream",
          boolArg(false), boolArg(true)},
         kNone, 7, true,
         [&](ClsTask& t, ClsBase* o) {
             // 201 means the file was newly created; nginx answers 204 when a PUT replaces an
             // existing file. Each upload row that expects 201 therefore needs a file name of its
             // own.
             status(201)(t, o);
             // The two bools differ so that a swap shows: false, true stores gzip data here, while
             // true, false in the PBinaryBd row stores the body as it is.
             EXPECT_TRUE(gunzipFile(m_dir.file("www/up/pb.bin")) == m_file);
         }},
        {"PBinaryBd",
         {"PUT", url("/up/pbd.bin"), kObjHere, "application/octet-stream", boolArg(true),
          boolArg(false)},
         kBd, 7, true,
         [&](ClsTask& t, ClsBase* o) {
             status(201)(t, o);
             EXPECT_TRUE(TempDir::read(m_dir.file("www/up/pbd.bin")) == "bd body\x01\x02");
         },
         nullptr,
         [](ClsBase* o) {
             // Nine bytes: seven of "bd body" and the two control bytes, without the literal's
             // terminator.
             EXPECT_TRUE(static_cast<ClsByteData*>(o)->getDb().append("bd body\x01\x02", 9));
         }},
        {"PBinaryBd", {"PUT", url("/up/pbd.bin"), kObjHere, "text/plain"}, kNone, 0, false,
         nullptr},
        {"PostBinary",
         {url("/posted"), bytesArg(std::string("\0\xff\x80", 3)), "application/octet-stream",
          boolArg(true), boolArg(false)},
         kNone, 5, true, text("posted")},
        // Static files refuse a POST with 405: the response object still comes.
        {"PostJson", {url("/text.txt"), "{}"}, kNone, 7, true, status(405)},
        {"PostJson2", {url("/text.txt"), "application/json", "{}"}, kNone, 7, true, status(405),
         "PostJson"},
        {"PostJson3", {url("/text.txt"), "application/json"}, kJson, 7, true, status(405),
         "PostJson"},
        {"PostJson3", {url("/text.txt"), "application/json"}, kNone, 0, false, nullptr},
        {"PostUrlEncoded", {url("/text.txt")}, kReq, 7, true, status(405)},
        {"PostUrlEncoded", {url("/text.txt")}, kNone, 0, false, nullptr},
        {"PostXml", {url("/text.txt"), "<a/>", "utf-8"}, kNone, 7, true, status(405)},
        // The text sent in the charset argument's encoding.
        {"PText",
         {"PUT", url("/up/pt.txt"), "gr\xc3\xbc\xc3\x9f", "iso-8859-1", "text/plain",
          boolArg(false), boolArg(false)},
         kNone, 7, true,
         [&](ClsTask& t, ClsBase* o) {
             status(201)(t, o);
             // The six UTF-8 bytes 67 72 C3 BC C3 9F become the four bytes 67 72 FC DF: each
             // accented letter is one byte in iso-8859-1.
             EXPECT_EQ(TempDir::read(m_dir.file("www/up/pt.txt")), "gr\xfc\xdf");
         }},
        {"PTextSb",
         {"PUT", url("/up/ptsb.txt"), kObjHere, "utf-8", "text/plain", boolArg(true),
          boolArg(true)},
         kSb, 7, true,
         [&](ClsTask& t, ClsBase* o) {
             status(201)(t, o);
             EXPECT_EQ(gunzipFile(m_dir.file("www/up/ptsb.txt")), "sb text");
         },
         nullptr, [](ClsBase* o) { static_cast<ClsTextBuilder*>(o)->getText().appendUtf8("sb text"); }},
        {"PTextSb", {"PUT", url("/up/ptsb.txt"), kObjHere, "utf-8"}, kBd, 0, false, nullptr},
        {"PutBinary",
         {url("/up/put.bin"), bytesArg(m_file), "application/octet-stream", boolArg(true),
          boolArg(false)},
         kNone, 5, true,
         [&](ClsTask& t, ClsBase* o) {
             // The 201 answer has no body, so success shows as a string result that is present but
             // empty.
             text("")(t, o);
             // The upload is compared unpacked and whole, which also shows that the last bool,
             // false here, left the body uncoded.
             EXPECT_TRUE(TempDir::read(m_dir.file("www/up/put.bin")) == m_file);
         }},
        {"PutBinary",
         {url("/text.txt"), bytesArg("x"), "text/plain", boolArg(false), boolArg(false)}, kNone,
         5, false, noText},
        {"PutText",
         {url("/up/put.txt"), "put text", "utf-8", "text/plain", boolArg(false), boolArg(true)},
         kNone, 5, true,
         [&](ClsTask& t, ClsBase* o) {
             text("")(t, o);
             EXPECT_EQ(gunzipFile(m_dir.file("www/up/put.txt")), "put text");
         }},
        {"QuickDeleteStr", {url("/text.txt")}, kNone, 5, false, noText},
        {"QuickGet", {url("/file.bin")}, kNone, 6, true,
         [&](ClsTask& t, ClsBase*) {
             DataBuffer db;
             EXPECT_TRUE(t.getResultBytes(db));
             EXPECT_TRUE(bytesOf(db) == m_file);
         }},
        {"QuickGetBd", {url("/file.bin")}, kBd, 4, true, bdIsFile},
        {"QuickGetBd", {url("/file.bin")}, kSb, 0, false, nullptr},
        {"QuickGetObj", {url("/text.txt")}, kNone, 7, true, response(200, "hello text")},
        {"QuickGetSb", {url("/text.txt")}, kSb, 4, true,
         [](ClsTask&, ClsBase* o) {
             EXPECT_EQ(std::string(static_cast<ClsTextBuilder*>(o)->getText().getUtf8()), "hello text");
         }},
        {"QuickGetSb", {url("/text.txt")}, kNone, 0, false, nullptr},
        {"QuickGetStr", {url("/text.txt")}, kNone, 5, true, text("hello text")},
        {"QuickGetStr", {url("/none")}, kNone, 5, false, noText},
        {"QuickPutStr", {url("/text.txt")}, kNone, 5, false, noText},
        {"QuickRequest", {"GET", url("/text.txt")}, kNone, 7, true, response(200, "hello text")},
        {"QuickRequest", {"DELETE", url("/text.txt")}, kNone, 7, true,
         [](ClsTask& t, ClsBase*) {
             auto* r = dynamic_cast<ClsHttpResponse*>(t.getResultObject());
             ASSERT_NE(r, nullptr);
             EXPECT_EQ(r->getStatusCode(), 405);
         }},
        {"ResumeDownload", {url("/file.bin"), resumePath}, kNone, 4, true,
         fileIs(resumePath, m_file)},
        {"ResumeDownloadBd", {url("/file.bin")}, kBd, 4, true, bdIsFile},
        // The S3 rows reach nginx as bucket "b" (its static files answer a
        // PUT of "/" or a DELETE with 405 and store uploads under /up/ with
        // 201, which an S3 upload, wanting 200, reports as failed).
        {"S3_CreateBucket", {"b"}, kNone, 4, false, nullptr},
        {"S3_DeleteBucket", {"b"}, kNone, 4, false, nullptr},
        {"S3_DeleteMultipleObjects", {"b"}, kNames, 7, true, status(405), nullptr,
         [](ClsBase* o) { EXPECT_TRUE(static_cast<ClsStringArray*>(o)->appendUtf8("a.txt")); }},
        {"S3_DeleteMultipleObjects", {"b"}, kBd, 0, false, nullptr},
        {"S3_DeleteObject", {"b", "text.txt"}, kNone, 4, false, nullptr},
        {"S3_DownloadBd", {"b", "/file.bin"}, kBd, 4, true, bdIsFile},
        {"S3_DownloadBd", {"b", "file.bin"}, kNone, 0, false, nullptr},
        {"S3_DownloadBytes", {"b", "file.bin"}, kNone, 6, true,
         [&](ClsTask& t, ClsBase*) {
             DataBuffer db;
             EXPECT_TRUE(t.getResultBytes(db));
             EXPECT_TRUE(bytesOf(db) == m_file);
         }},
        {"S3_DownloadFile", {"b", "file.bin", s3Path}, kNone, 4, true, fileIs(s3Path, m_file)},
        {"S3_DownloadString", {"b", "text.txt", "utf-8"}, kNone, 5, true, text("hello text")},
        {"S3_DownloadString", {"b", "none", "utf-8"}, kNone, 5, false, noText},
        {"S3_FileExists", {"b", "text.txt"}, kNone, 1, true,
         [](ClsTask& t, ClsBase*) { EXPECT_EQ(t.getResultInt(), 1); }},
        {"S3_FileExists", {"b", "none"}, kNone, 1, false,
         [](ClsTask& t, ClsBase*) { EXPECT_EQ(t.getResultInt(), 0); }},
        // No status at all (the host is not found): -1.
        {"S3_FileExists", {"nohost", "text.txt"}, kNone, 1, true,
         [](ClsTask& t, ClsBase*) { EXPECT_EQ(t.getResultInt(), -1); }},
        {"S3_ListBucketObjects", {"b"}, kNone, 5, true, text("<ListBucketResult/>")},
        {"S3_ListBuckets", {}, kNone, 5, true, text("<ListBucketResult/>")},
        {"S3_UploadBd", {kObjHere, "text/plain", "b", "up/s3bd.txt"}, kBd, 4, false,
         fileIs(m_dir.file("www/up/s3bd.txt"), "bd upload"), nullptr,
         [](ClsBase* o) { EXPECT_TRUE(static_cast<ClsByteData*>(o)->getDb().append("bd upload", 9)); }},
        {"S3_UploadBd", {kObjHere, "text/plain", "b", "up/s3bd.txt"}, kSb, 0, false, nullptr},
        {"S3_UploadBytes", {bytesArg(m_file), "application/octet-stream", "b", "up/s3.bin"},
         kNone, 4, false, fileIs(m_dir.file("www/up/s3.bin"), m_file)},
        {"S3_UploadFile", {s3Source, "text/plain", "b", "up/s3f.txt"}, kNone, 4, false,
         fileIs(m_dir.file("www/up/s3f.txt"), "file upload")},
        {"S3_UploadString", {"gr\xc3\xbc\xc3\x9f", "iso-8859-1", "text/plain", "b", "up/s3s.txt"},
         kNone, 4, false, fileIs(m_dir.file("www/up/s3s.txt"), "gr\xfc\xdf")},
        // The site, the realm, the token service and the site's endpoint are
        // nginx locations; the cookie it sets is kept in memory.
        {"SharePointOnlineAuth", {url("/sp/site"), "user", kObjHere}, kSecure, 4, true, nullptr,
         nullptr, nullptr, nullptr, pushJson},
        {"SharePointOnlineAuth", {url("/sp/site"), "user", kObjHere}, kSecure, 0, false, nullptr},
        {"SynchronousRequest", {"127.0.0.1", intArg(m_port), boolArg(false)}, kReq, 7, true,
         response(200, "hello text"), nullptr,
         [](ClsBase* o) {
             // SynchronousRequest takes host, port and TLS as arguments, so the request object
             // supplies the verb, the path and the Host header.
             LogNull log;
             auto* req = static_cast<ClsHttpRequest*>(o);
             req->m_request.setVerb("GET");
             req->m_request.setPath("/text.txt");
             req->m_request.setHeaderField("Host", "127.0.0.1", false, log);
         }},
        // TLS asked of the plain port: the handshake fails, no response.
        {"SynchronousRequest", {"127.0.0.1", intArg(m_port), boolArg(true)}, kReq, 7, false,
         nullptr, nullptr,
         [](ClsBase* o) {
             // No Host header is set here: the handshake with the plain port fails before a
             // request could be sent.
             auto* req = static_cast<ClsHttpRequest*>(o);
             req->m_request.setVerb("GET");
             req->m_request.setPath("/text.txt");
         }},
        {"SynchronousRequest", {"127.0.0.1", intArg(m_port), boolArg(false)}, kNone, 0, false,
         nullptr},
        {"XmlRpc", {url("/text.txt"), "<methodCall/>"}, kNone, 5, false, noText},
        {"XmlRpcPut", {url("/text.txt"), "<methodCall/>"}, kNone, 5, false, noText},
    };
    // The method names that were run, repeats included, for the coverage check after the loop.
    std::vector<std::string> covered;
    for (const Case& c : cases) {
        // Names the row in failure messages by method and first argument. An integer or the object
        // marker in first place has empty text, so only the method shows.
        SCOPED_TRACE(std::string(c.method) + " " + (c.args.empty() ? "" : c.args[0].text));
        covered.emplace_back(c.method);
        // The HTTP object is new for each row because the log checks below search its whole log: a
        // frame left by an earlier row would pass for a call in this one.
        Ref<ClsHttp> http(ClsHttp::createNew());
        Ref<ClsTask> task(ClsTask::createNew());
        Ref<ClsByteData> bd(ClsByteData::createNew());
        Ref<ClsTextBuilder> sb(ClsTextBuilder::createNew());
        Ref<ClsHttpRequest> req(ClsHttpRequest::createNew());
        Ref<ClsJsonObject> json(ClsJsonObject::createNew());
        Ref<ClsSecureString> secret(ClsSecureString::createNew());
        Ref<ClsStringArray> names(ClsStringArray::createNew());
        XString endpoint(("s3.amazonaws.com:" + std::to_string(m_port)).c_str());
        http->setS3Endpoint(endpoint);
        http->setS3UseTls(false);
        // The casts give all branches one type, which the conditional operator needs for unrelated
        // smart pointer contents. A kNone row ends with a null pointer.
        ClsBase* obj = c.obj == kBd     ? static_cast<ClsBase*>(bd.get())
                       : c.obj == kSb   ? static_cast<ClsBase*>(sb.get())
                       : c.obj == kReq  ? static_cast<ClsBase*>(req.get())
                       : c.obj == kJson ? static_cast<ClsBase*>(json.get())
                       : c.obj == kNames ? static_cast<ClsBase*>(names.get())
                       : c.obj == kCert ? static_cast<ClsBase*>(signer.get())
                       : c.obj == kSecure ? static_cast<ClsBase*>(secret.get())
                                          : nullptr;
        // The object is filled before it is pushed and before the task runs, so the method sees
        // the finished content.
        if (obj != nullptr && c.init) {
            c.init(obj);
        }
        // Runs before the row's own arguments, because the order of the pushes is the argument
        // numbering the method reads.
        if (c.pre) {
            c.pre(*task.get());
        }
        bool objPlaced = false;
        for (const Arg& a : c.args) {
            switch (a.kind) {
                case Arg::kStr: {
                    // Built from a zero-terminated string, so text with a zero byte in it has to
                    // go through bytesArg instead.
                    XString x(a.text.c_str());
                    ASSERT_TRUE(task->pushStringArg(x));
                    break;
                }
                case Arg::kInt:
                    ASSERT_TRUE(task->pushIntArg(a.value));
                    break;
                case Arg::kBool:
                    ASSERT_TRUE(task->pushBoolArg(a.value != 0));
                    break;
                case Arg::kBytes: {
                    DataBuffer db;
                    ASSERT_TRUE(db.append(a.text.data(), static_cast<uint32_t>(a.text.size())));
                    ASSERT_TRUE(task->pushBytesArg(db));
                    break;
                }
                case Arg::kObj:
                    // Set even without an object, where nothing is pushed and the later arguments
                    // move up one place. In the PBinaryBd row without an object, "text/plain"
                    // lands at index 2, where the object should be, and the method must not be
                    // called.
                    objPlaced = true;
                    if (obj != nullptr) {
                        ASSERT_TRUE(task->pushObjectArg(obj));
                    }
                    break;
            }
        }
        // Rows without the marker get their object last: for DownloadBd the address is argument 0
        // and the byte object argument 1.
        if (obj != nullptr && !objPlaced) {
            ASSERT_TRUE(task->pushObjectArg(obj));
        }
        if (c.post) {
            c.post(*task.get());
        }
        ClsTask::TaskFunction fn = httpAsyncFunction(c.method);
        // Also catches a misspelt method name in a row, as the lookup returns null for an unknown
        // one.
        ASSERT_NE(fn, nullptr);
        // The function and the object it is called on must be set before Run, after which the pool
        // thread uses them.
        task->setTaskFunction(http.get(), fn);
        ASSERT_TRUE(task->Run());
        // Run only hands the work to the pool, so nothing of the result may be read before the
        // task reads as finished. The limit keeps a hung transfer from blocking the suite.
        ASSERT_TRUE(waitUntil([&] { return task->isFinished(); }, std::chrono::seconds(30)));
        EXPECT_EQ(task->getResultType(), c.resultType);
        EXPECT_EQ(task->GetResultBool(), c.resultBool);
        // A called method leaves its frame in the object's log; one that was
        // not called leaves nothing.
        EXPECT_EQ(logText(*http.get()).find(c.logAs != nullptr ? c.logAs : c.method) !=
                      std::string::npos,
                  c.resultType != 0);
        // A method that logs under another name does not log its own
        // (unless that name holds it).
        if (c.logAs != nullptr && std::strstr(c.logAs, c.method) == nullptr) {
            // PostJson2 logs as "PostJson", which does not contain "PostJson2", so its own name
            // must be absent. G_SvcOauthAccessToken logs as "G_SvcOauthAccessToken2", which does
            // contain it, so the condition above leaves that row out.
            EXPECT_EQ(logText(*http.get()).find(c.method), std::string::npos);
        }
        if (c.check) {
            // The object passed is the one the method was given, or null for kNone; checks that
            // cast it depend on the row's obj field.
            c.check(*task.get(), obj);
        }
    }
    // Every row of the table ran.
    for (int i = 0; i < kHttpAsyncTableSize; ++i) {
        // Works from the table towards the cases, so a row added to the table without a case here
        // fails by name.
        bool found = false;
        for (const std::string& m : covered) {
            found = found || m == kHttpAsyncTable[i].method;
        }
        EXPECT_TRUE(found) << kHttpAsyncTable[i].method;
    }
}

// Calls the functions directly, without the pool, to reach the caller and task checks that come
// before any work.
TEST_F(HttpAsyncTable, InvalidCallerIsNotCalled) {
    // A caller that is not an HTTP object: the function refuses to call.
    Ref<ClsTask> other(ClsTask::createNew());
    Ref<ClsTask> task(ClsTask::createNew());
    // The caller is a real object of the wrong class, a task, so a check for null alone would not
    // be enough.
    EXPECT_FALSE(asyncDownload(other.get(), task.get()));
    EXPECT_FALSE(asyncDownload(nullptr, task.get()));
    Ref<ClsHttp> http(ClsHttp::createNew());
    // Here the caller is valid and the task is null, so there is nowhere to store a result.
    EXPECT_FALSE(asyncCloseAllConnections(http.get(), nullptr));
    // The refused calls left the task's result at its initial false.
    EXPECT_FALSE(task->GetResultBool());
}

namespace {

// The application's callback objects, narrow and wide, that answer a
// redirect with abort (or let it go) and note the URLs they were shown.
struct RedirectN : ZvHttpProgress {
    // Set for each case; the event copies it into the abort flag.
    bool abortIt = true;
    std::vector<std::string> seen;
    void HttpRedirect(const char* from, const char* to, bool* abort) override {
        // The "from > to" form is shared with the wide version, so both are compared with the same
        // expected string.
        seen.push_back(std::string(from) + " > " + to);
        *abort = abortIt;
    }
};
// Has no switch, because the one case that uses the wide object aborts.
struct RedirectW : ZvHttpProgressW {
    std::vector<std::string> seen;
    void HttpRedirect(const wchar_t* from, const wchar_t* to, bool* abort) override {
        std::string s;
        // Cutting each wide character to a char loses nothing here, as the test's addresses are
        // plain ASCII.
        for (const wchar_t* p = from; *p != 0; ++p) s += static_cast<char>(*p);
        s += " > ";
        for (const wchar_t* p = to; *p != 0; ++p) s += static_cast<char>(*p);
        seen.push_back(s);
        *abort = true;
    }
};

}  // namespace

// A task whose application callback aborts the redirect: the request stops at
// the redirect response and the target is never asked for; a callback that
// lets it go (or a kind without the redirect event) gets the target.
TEST_F(HttpAsyncTableNginx, RedirectAbortedByTheApplicationsCallback) {
    // Kind 3 is tried with both answers and kind 13 with abort, through the wide object. Kind 1 is
    // set to abort and still followed, which shows that its callback is not asked.
    struct Case {
        int32_t kind;
        bool abortIt;
        bool followed;
    } cases[] = {{3, true, false}, {13, true, false}, {3, false, true}, {1, true, true}};
    const std::string moved = url("/moved");
    const std::string target = url("/text.txt");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + (c.abortIt ? " abort" : " follow"));
        RedirectN n;
        n.abortIt = c.abortIt;
        RedirectW w;
        // The pointer is converted to its progress base before it becomes void*. A void* carries
        // only an address, so a later cast back to the base is valid only if the base address went
        // in.
        _zvWeakPtr* wp = _zvWeakPtr::createNew(
            c.kind == 13 ? static_cast<void*>(static_cast<ZvProgressW*>(&w))
                         : static_cast<void*>(static_cast<ZvProgress*>(&n)));
        ASSERT_NE(wp, nullptr);
        // The access log grows over all the cases, so each case compares against its own starting
        // count. The blank after the path keeps longer paths that begin the same way from being
        // counted.
        const size_t before = countOf(TempDir::read(m_dir.file("access.log")), "GET /text.txt ");
        Ref<ClsHttp> http(ClsHttp::createNew());
        Ref<ClsTask> task(ClsTask::createNew());
        XString u(moved.c_str());
        ASSERT_TRUE(task->pushStringArg(u));
        // The router goes in before Run, so the events of the request already find it when the
        // redirect arrives.
        task->setCallbackRouter(PevCallbackRouter::createNew(wp, c.kind));
        task->setTaskFunction(http.get(), httpAsyncFunction("QuickGetStr"));
        ASSERT_TRUE(task->Run());
        ASSERT_TRUE(waitUntil([&] { return task->isFinished(); }, std::chrono::seconds(30)));
        // The same value is expected for all cases: an aborted redirect still ends the task in the
        // usual way, and only the result bool and the missing string tell the two outcomes apart.
        EXPECT_EQ(task->getStatusValue(), 7);
        EXPECT_EQ(task->GetResultBool(), c.followed);
        XString got;
        EXPECT_EQ(task->getResultString(got), c.followed);
        const std::string log = logText(*http.get());
        // The log must give the application's abort as the reason exactly when the redirect was
        // not followed, so another failure does not pass for an abort.
        EXPECT_EQ(log.find("Redirect aborted by application callback.") != std::string::npos,
                  !c.followed)
            << log;
        const std::vector<std::string>& seen = c.kind == 13 ? w.seen : n.seen;
        if (c.kind == 1) {
            EXPECT_TRUE(seen.empty());
        } else {
            // Exactly one entry, so the redirect is shown once. The target arrives as a full
            // address, although the configured redirect names only "/text.txt".
            EXPECT_EQ(seen, std::vector<std::string>{moved + " > " + target});
        }
        // nginx writes the access line a moment after the answer went out.
        const auto after = [&] {
            return countOf(TempDir::read(m_dir.file("access.log")), "GET /text.txt ");
        };
        // Waits only where a new line is expected. The wait's own result is dropped because the
        // count below reports a missing line.
        if (c.followed) {
            (void)waitUntil([&] { return after() > before; });
        }
        // The difference must be exact: one request for the target when followed, none when
        // aborted.
        EXPECT_EQ(after() - before, c.followed ? 1u : 0u);
        if (c.followed) {
            EXPECT_STREQ(got.getUtf8(), "hello text");
        }
        // The task may still be delivering TaskEnded on its thread after it
        // reads as finished: the callback object leaves the weak pointer
        // before it goes out of scope, as the wrappers do in their destructors.
        wp->setPtr(nullptr);
        // Releases the reference taken from createNew. It comes after the pointer is cleared,
        // because the object may be gone once the count drops.
        wp->decRefCount();
    }
}
