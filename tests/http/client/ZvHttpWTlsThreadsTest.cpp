// The public wrapper over HTTPS against nginx on 127.0.0.1 with a test CA made
// by openssl, trusted only through SSL_CERT_FILE: DownloadAsync succeeds with
// verification on, and is refused for a name the certificate does not carry
// or a root that is not trusted; the global clean-up with pooled TLS
// connections still open, then the wrapper destroyed.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "PoolFixture.h"
#include "http/api/ZvHttpW.h"
#include "support/ForkChild.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

using namespace zavora;
using namespace zvtest;

// LeakSanitizer's on-demand check, present only in sanitizer builds.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace {

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string narrow(const wchar_t* w) {
    std::string s;
    for (; w != nullptr && *w != 0; ++w) {
        s += *w < 0x80 ? static_cast<char>(*w) : '?';
    }
    return s;
}

class ZvHttpWTls : public PoolTest {
protected:
    void SetUp() override {
        PoolTest::SetUp();
        if (access("/usr/sbin/nginx", X_OK) != 0) {
            GTEST_SKIP() << "nginx is not installed";
        }
        // The server's certificate names localhost only (no IP address).
        ASSERT_TRUE(makeCa("ca") && makeCa("other"));
        ASSERT_TRUE(run("openssl req -newkey rsa:2048 -nodes -sha256 -subj /CN=localhost "
                        "-keyout server.key -out server.csr") &&
                    run("printf 'subjectAltName=DNS:localhost\\n' > ext.cnf") &&
                    run("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
                        "-CAcreateserial -days 2 -sha256 -extfile ext.cnf -out server.pem") &&
                    run("chmod 644 server.key"));
        mkdir(m_dir.file("www").c_str(), 0755);
        mkdir(m_dir.file("tmp").c_str(), 0777);
        const Bytes block = randomBytes(200000, 5);
        m_file.assign(block.begin(), block.end());
        m_dir.write("www/file.bin", m_file);
        chmod(m_dir.file("www/file.bin").c_str(), 0644);
        const std::string d = m_dir.path();
        ASSERT_TRUE(startDaemon(
            m_nginx,
            [&](uint16_t port) {
                m_dir.write(
                    "nginx.conf",
                    zvtest::nginxConfigHead(d) + " access_log off;\n"
                    " default_type application/octet-stream;\n"
                    " server { listen 127.0.0.1:" + std::to_string(port) + " ssl;\n"
                    "  server_name localhost;\n"
                    "  ssl_certificate " + d + "/server.pem;\n"
                    "  ssl_certificate_key " + d + "/server.key;\n"
                    "  root " + d + "/www; }\n}\n");
                return zvtest::nginxArgv(d);
            },
            m_port))
            << TempDir::read(m_dir.file("nginx.err"));
    }

    bool run(const std::string& cmd) {
        bool ok = false;
        runCommand("cd '" + m_dir.path() + "' && " + cmd + " 2>&1", &ok);
        return ok;
    }
    bool makeCa(const std::string& name) {
        return run("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj /CN=" + name +
                   "-ca -keyout " + name + ".key -out " + name + ".pem");
    }
    std::string url(const std::string& host) {
        return "https://" + host + ":" + std::to_string(m_port) + "/file.bin";
    }

    OpenDir m_dir;
    TempDir m_out;
    PeerProcess m_nginx;
    uint16_t m_port = 0;
    std::string m_file;
};

}  // namespace

TEST_F(ZvHttpWTls, VerificationThroughDownloadAsync) {
    struct Case {
        const char* name;
        const char* host;
        const char* trust;  // the CA named by SSL_CERT_FILE
        bool verify;
        bool ok;
        const char* reason;  // in the last-error text of a refusal
    } cases[] = {
        {"trusted root, right name", "localhost", "ca", true, true, ""},
        {"name the certificate lacks", "127.0.0.1", "ca", true, false,
         "The server certificate does not match the host name."},
        {"unknown root", "localhost", "other", true, false,
         "Unable to build certificate chain to root"},
        {"unknown root, verification off", "localhost", "other", false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv trust("SSL_CERT_FILE", m_dir.file(std::string(c.trust) + ".pem"));
        ScopedEnv noDir("SSL_CERT_DIR", m_dir.file("nonexistent"));
        ZvHttpW http;
        http.setBoolOption1(false);
        http.setRequireSslCertVerify(c.verify);
        const std::string path = m_out.file("out.bin");
        unlink(path.c_str());
        std::unique_ptr<ZvTaskW> task(
            http.DownloadAsync(wide(url(c.host)).c_str(), wide(path).c_str()));
        ASSERT_NE(task, nullptr);
        EXPECT_EQ(task->StatusValue(), 2);
        ASSERT_TRUE(task->Run());
        ASSERT_TRUE(waitUntil([&] { return task->Finished(); }, std::chrono::seconds(60)));
        EXPECT_EQ(task->StatusValue(), 7);
        EXPECT_EQ(task->GetResultBool(), c.ok);
        const std::string err = narrow(http.lastErrorText());
        if (c.ok) {
            EXPECT_TRUE(TempDir::read(path) == m_file);
        } else {
            EXPECT_NE(err.find(c.reason), std::string::npos) << err;
            EXPECT_NE(err.find("Server certificate validation failed"), std::string::npos);
            EXPECT_FALSE(TempDir::read(path) == m_file);
        }
    }
}

TEST_F(ZvHttpWTls, CleanUpWithPooledTlsConnections) {
    // In a child, since the clean-up ends the library for the process: two
    // downloads leave TLS connections in the object's pool, the library is
    // finalised, and only then is the wrapper destroyed (closing them). A
    // use after free would end the child with a sanitizer report; under
    // LeakSanitizer the child then checks that nothing leaked.
    const std::string caFile = m_dir.file("ca.pem");
    const std::wstring u = wide(url("localhost"));
    const std::string path = m_out.file("child.bin");
    ChildResult r = runInChild(
        [&] {
            ScopedEnv trust("SSL_CERT_FILE", caFile);
            std::string s;
            auto* http = new ZvHttpW();
            http->setRequireSslCertVerify(true);
            s += http->Download(u.c_str(), wide(path).c_str()) ? "sync;" : "sync failed;";
            std::unique_ptr<ZvTaskW> task(http->DownloadAsync(u.c_str(), wide(path).c_str()));
            if (task != nullptr && task->Run() &&
                waitUntil([&] { return task->Finished(); }, std::chrono::seconds(60))) {
                s += task->GetResultBool() ? "async;" : "async failed;";
            }
            task.reset();
            finalizeLibraryGlobals();
            delete http;
            s += "destroyed";
            if (&__lsan_do_recoverable_leak_check != nullptr &&
                __lsan_do_recoverable_leak_check() != 0) {
                s += ";leaks";
            }
            return s;
        },
        120000);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "sync;async;destroyed");
    EXPECT_TRUE(TempDir::read(path) == m_file);
}
