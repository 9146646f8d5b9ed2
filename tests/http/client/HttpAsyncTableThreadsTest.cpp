// The HTTP object's task functions run through tasks on the thread pool:
// each row once, against nginx on 127.0.0.1 with its typed arguments, an
// invalid caller, a missing object argument, the table's order.

#include "http/client/HttpAsyncTable.h"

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
#include "core/base/ClsByteData.h"
#include "core/base/ClsTextBuilder.h"
#include "core/buffer/DataBuffer.h"
#include "core/text/AsciiChar.h"
#include "core/text/XString.h"
#include "http/client/ClsHttp.h"
#include "doc/json/ClsJsonObject.h"
#include "http/client/ClsHttpRequest.h"
#include "http/client/ClsHttpResponse.h"
#include "http/client/ServiceEndpoints.h"
#include "pki/x509/ClsCert.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/TempDir.h"

using namespace zavora;
using namespace zvtest;

namespace {

class HttpAsyncTable : public QuietPoolTest {};

int compareNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        int ca = asciiToLower(static_cast<unsigned char>(*a));
        int cb = asciiToLower(static_cast<unsigned char>(*b));
        if (ca != cb || ca == 0) {
            return ca - cb;
        }
    }
}

}  // namespace

TEST(HttpAsyncTableOrder, RowsAreInAlphabeticalOrder) {
    ASSERT_GT(kHttpAsyncTableSize, 0);
    for (int i = 1; i < kHttpAsyncTableSize; ++i) {
        EXPECT_LT(compareNoCase(kHttpAsyncTable[i - 1].method, kHttpAsyncTable[i].method), 0)
            << kHttpAsyncTable[i].method;
    }
    EXPECT_EQ(httpAsyncFunction("Download"), &asyncDownload);
    EXPECT_EQ(httpAsyncFunction("download"), nullptr);
}

namespace {

std::string bytesOf(const DataBuffer& db) {
    return std::string(reinterpret_cast<const char*>(db.getData()), db.getSize());
}

// nginx serving a binary file and a text; PUT and DELETE are refused (405).
class HttpAsyncTableNginx : public QuietPoolTest {
protected:
    void SetUp() override {
        QuietPoolTest::SetUp();
        if (access("/usr/sbin/nginx", X_OK) != 0) {
            GTEST_SKIP() << "nginx is not installed";
        }
        mkdir(m_dir.file("www").c_str(), 0755);
        mkdir(m_dir.file("tmp").c_str(), 0777);
        const Bytes block = randomBytes(70000, 23);
        m_file.assign(block.begin(), block.end());
        put("file.bin", m_file);
        put("text.txt", "hello text");
        const std::string d = m_dir.path();
        ASSERT_TRUE(startDaemon(
            m_nginx,
            [&](uint16_t port) {
                m_dir.write(
                    "nginx.conf",
                    "user nobody nogroup;\nworker_processes 1;\ndaemon off;\n"
                    "pid " + d + "/nginx.pid;\nerror_log " + d + "/nginx.err;\n"
                    "events {}\nhttp {\n access_log off;\n"
                    " client_body_temp_path " + d + "/tmp;\n proxy_temp_path " + d + "/tmp;\n"
                    " fastcgi_temp_path " + d + "/tmp;\n uwsgi_temp_path " + d + "/tmp;\n"
                    " scgi_temp_path " + d + "/tmp;\n"
                    " types { text/plain txt; application/octet-stream bin; }\n"
                    " server { listen 127.0.0.1:" + std::to_string(port) + "; root " + d +
                        "/www;\n"
                    "  location ~ ^/(token|o/oauth2/token)$ { default_type application/json;"
                    " return 200 '{\"access_token\": \"tok\"}'; }\n"
                    " }\n}\n");
                return std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c",
                                                d + "/nginx.conf"};
            },
            m_port))
            << TempDir::read(m_dir.file("nginx.err"));
    }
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
        return out.substr(0, out.find(' '));
    }

    OpenDir m_dir;
    TempDir m_out;
    PeerProcess m_nginx;
    uint16_t m_port = 0;
    std::string m_file;
};

}  // namespace

TEST_F(HttpAsyncTableNginx, EveryRowRunsThroughATask) {
    enum ObjArg { kNone, kBd, kSb, kReq, kJson };
    struct Case {
        const char* method;
        std::vector<std::string> args;  // string arguments 0.. (before the object)
        ObjArg obj;                     // the object argument that follows them
        int32_t resultType;             // 0 when the method must not be called
        bool resultBool;
        // Checks the stored value (and the files or objects the call filled).
        std::function<void(ClsTask&, ClsBase*)> check;
        const char* logAs = nullptr;  // the name in the method's log, when another
        // Pushes the arguments instead of `args` and `obj` when set.
        std::function<void(ClsTask&)> push = nullptr;
    };
    const std::string outPath = m_out.file("out.bin");
    const std::string appendPath = m_out.file("append.bin");
    const std::string resumePath = m_out.file("resume.bin");
    m_out.write("append.bin", "ab");
    m_out.write("resume.bin", m_file.substr(0, 1000));
    auto text = [](const char* want) {
        return [want](ClsTask& t, ClsBase*) {
            XString s;
            EXPECT_TRUE(t.getResultString(s));
            EXPECT_EQ(std::string(s.getUtf8()), want);
        };
    };
    auto noText = [](ClsTask& t, ClsBase*) {
        XString s;
        EXPECT_FALSE(t.getResultString(s));
    };
    auto fileIs = [](const std::string& path, const std::string& want) {
        return [path, want](ClsTask&, ClsBase*) { EXPECT_TRUE(TempDir::read(path) == want); };
    };
    auto bdIsFile = [this](ClsTask&, ClsBase* o) {
        EXPECT_TRUE(bytesOf(static_cast<ClsByteData*>(o)->getDb()) == m_file);
    };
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
    auto status = [](int32_t want) {
        return [want](ClsTask& t, ClsBase*) {
            auto* r = dynamic_cast<ClsHttpResponse*>(t.getResultObject());
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->getStatusCode(), want);
        };
    };
    const std::string digest = sha256sum();
    Ref<ClsCert> cert(zvtest::makeRsaTestCert());
    ASSERT_NE(cert.get(), nullptr);
    Ref<ClsHashtable> claims(ClsHashtable::createNew());
    ASSERT_TRUE(claims->addStr("iss", "i") && claims->addStr("scope", "s") &&
                claims->addStr("aud", url("/token").c_str()));
    auto pushStrings = [](ClsTask& t, std::vector<std::string> v) {
        for (const std::string& a : v) {
            XString x(a.c_str());
            ASSERT_TRUE(t.pushStringArg(x));
        }
    };
    // The lifetime argument (an int) stays a placeholder of another type,
    // which reads as 0.
    const std::string base = url("");
    setServiceBaseUrlsForTest(base.c_str(), base.c_str());
    struct ResetSeam {
        ~ResetSeam() { setServiceBaseUrlsForTest(nullptr, nullptr); }
    } resetSeam;
    auto pushOauth = [&](ClsTask& t) {
        pushStrings(t, {"i", "s", "", "lifetime"});
        ASSERT_TRUE(t.pushObjectArg(cert.get()));
    };
    auto pushOauth2 = [&](ClsTask& t) {
        ASSERT_TRUE(t.pushObjectArg(claims.get()));
        pushStrings(t, {"lifetime"});
        ASSERT_TRUE(t.pushObjectArg(cert.get()));
    };
    auto pushOauth2NoCert = [&](ClsTask& t) {
        ASSERT_TRUE(t.pushObjectArg(claims.get()));
        pushStrings(t, {"lifetime"});
    };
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
        // Without "aud" the token request goes to the identity provider,
        // which the test seam points at nginx.
        {"G_SvcOauthAccessToken", {}, kNone, 5, true, text("tok"), "G_SvcOauthAccessToken2",
         pushOauth},
        {"G_SvcOauthAccessToken2", {}, kNone, 5, true, text("tok"), nullptr, pushOauth2},
        {"G_SvcOauthAccessToken2", {}, kNone, 0, false, nullptr, nullptr, pushOauth2NoCert},
        {"GetHead", {url("/text.txt")}, kNone, 7, true, response(200, "")},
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
        {"XmlRpc", {url("/text.txt"), "<methodCall/>"}, kNone, 5, false, noText},
        {"XmlRpcPut", {url("/text.txt"), "<methodCall/>"}, kNone, 5, false, noText},
    };
    std::vector<std::string> covered;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + (c.args.empty() ? "" : c.args[0]));
        covered.emplace_back(c.method);
        Ref<ClsHttp> http(ClsHttp::createNew());
        Ref<ClsTask> task(ClsTask::createNew());
        if (c.push) {
            c.push(*task.get());
        }
        for (const std::string& a : c.args) {
            XString x(a.c_str());
            ASSERT_TRUE(task->pushStringArg(x));
        }
        Ref<ClsByteData> bd(ClsByteData::createNew());
        Ref<ClsTextBuilder> sb(ClsTextBuilder::createNew());
        Ref<ClsHttpRequest> req(ClsHttpRequest::createNew());
        Ref<ClsJsonObject> json(ClsJsonObject::createNew());
        ClsBase* obj = c.obj == kBd     ? static_cast<ClsBase*>(bd.get())
                       : c.obj == kSb   ? static_cast<ClsBase*>(sb.get())
                       : c.obj == kReq  ? static_cast<ClsBase*>(req.get())
                       : c.obj == kJson ? static_cast<ClsBase*>(json.get())
                                        : nullptr;
        if (obj != nullptr) {
            ASSERT_TRUE(task->pushObjectArg(obj));
        }
        ClsTask::TaskFunction fn = httpAsyncFunction(c.method);
        ASSERT_NE(fn, nullptr);
        task->setTaskFunction(http.get(), fn);
        ASSERT_TRUE(task->Run());
        ASSERT_TRUE(waitUntil([&] { return task->isFinished(); }, std::chrono::seconds(30)));
        EXPECT_EQ(task->getResultType(), c.resultType);
        EXPECT_EQ(task->GetResultBool(), c.resultBool);
        // A called method leaves its frame in the object's log; one that was
        // not called leaves nothing.
        EXPECT_EQ(logText(*http.get()).find(c.logAs != nullptr ? c.logAs : c.method) !=
                      std::string::npos,
                  c.resultType != 0);
        if (c.check) {
            c.check(*task.get(), obj);
        }
    }
    // Every row of the table ran.
    for (int i = 0; i < kHttpAsyncTableSize; ++i) {
        bool found = false;
        for (const std::string& m : covered) {
            found = found || m == kHttpAsyncTable[i].method;
        }
        EXPECT_TRUE(found) << kHttpAsyncTable[i].method;
    }
}

TEST_F(HttpAsyncTable, InvalidCallerIsNotCalled) {
    // A caller that is not an HTTP object: the function refuses to call.
    Ref<ClsTask> other(ClsTask::createNew());
    Ref<ClsTask> task(ClsTask::createNew());
    EXPECT_FALSE(asyncDownload(other.get(), task.get()));
    EXPECT_FALSE(asyncDownload(nullptr, task.get()));
    Ref<ClsHttp> http(ClsHttp::createNew());
    EXPECT_FALSE(asyncCloseAllConnections(http.get(), nullptr));
    EXPECT_FALSE(task->GetResultBool());
}
