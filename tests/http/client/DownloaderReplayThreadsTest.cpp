// The downloader's use of the library replayed through the public wrapper
// header alone, against nginx over HTTPS on 127.0.0.1 with a test CA made by
// openssl and trusted only through SSL_CERT_FILE: the response cache off,
// verification on, a small manifest fetched synchronously, then a 100 MB file
// as a task polled every 200 ms, and the global clean-up at the end. The
// program runs in a child process of its own, as the downloader does; the
// digests are those of coreutils' sha256sum.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/api/ZvHttpW.h"
#include "support/ForkChild.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

using namespace zvtest;

namespace {

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

class DownloaderReplay : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/sbin/nginx", X_OK) != 0) {
            GTEST_SKIP() << "nginx is not installed";
        }
        ASSERT_TRUE(run("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 "
                        "-subj /CN=replay-ca -keyout ca.key -out ca.pem") &&
                    run("openssl req -newkey rsa:2048 -nodes -sha256 -subj /CN=localhost "
                        "-keyout server.key -out server.csr") &&
                    run("printf 'subjectAltName=DNS:localhost\\n' > ext.cnf") &&
                    run("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
                        "-CAcreateserial -days 2 -sha256 -extfile ext.cnf -out server.pem") &&
                    run("chmod 644 server.key"));
        mkdir(m_dir.file("www").c_str(), 0755);
        mkdir(m_dir.file("tmp").c_str(), 0777);
        ASSERT_TRUE(run("head -c 104857600 /dev/urandom > www/big.bin && chmod 644 www/big.bin"));
        m_dir.write("www/manifest.txt", "big.bin 104857600\n");
        chmod(m_dir.file("www/manifest.txt").c_str(), 0644);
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
    std::string sha256(const std::string& path) {
        const std::string out = runCommand("sha256sum '" + path + "'");
        return out.substr(0, out.find(' '));
    }
    std::string url(const std::string& name) {
        return "https://localhost:" + std::to_string(m_port) + "/" + name;
    }

    OpenDir m_dir;
    TempDir m_out;
    PeerProcess m_nginx;
    uint16_t m_port = 0;
};

}  // namespace

TEST_F(DownloaderReplay, ManifestThenBigFileAsATaskOverHttps) {
    const std::string caFile = m_dir.file("ca.pem");
    const std::string noDir = m_dir.file("nonexistent");
    const std::wstring manifestUrl = wide(url("manifest.txt"));
    const std::wstring bigUrl = wide(url("big.bin"));
    const std::wstring manifestPath = wide(m_out.file("manifest.txt"));
    const std::wstring bigPath = wide(m_out.file("big.bin"));
    // The child's trace: one token per observation, so a failure shows where.
    static const char kPolledWell[] =
        "manifest;status 2;3 or 4;rising;finished;status 7;true;percent 100;";
    ChildResult r = runInChild(
        [&] {
            ScopedEnv trust("SSL_CERT_FILE", caFile);
            ScopedEnv dir("SSL_CERT_DIR", noDir);
            std::string s;
            auto http = std::make_unique<zavora::ZvHttpW>();
            http->setBoolOption1(false);
            http->setRequireSslCertVerify(true);
            s += http->Download(manifestUrl.c_str(), manifestPath.c_str()) ? "manifest;"
                                                                           : "manifest failed;";
            std::unique_ptr<zavora::ZvTaskW> task(
                http->DownloadAsync(bigUrl.c_str(), bigPath.c_str()));
            if (task == nullptr) {
                return s + "no task";
            }
            s += "status " + std::to_string(task->StatusValue()) + ";";
            if (!task->Run()) {
                return s + "not run";
            }
            uint32_t last = 0, polls = 0, zeroWhileRunning = 0;
            bool statusOk = true, monotonic = true, midway = false;
            std::string seen;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(240);
            while (!task->Finished() && std::chrono::steady_clock::now() < end) {
                const int32_t st = task->StatusValue();
                // The last poll may already see the final status.
                statusOk = statusOk && (st == 3 || st == 4 || st == 7);
                const uint32_t p = task->PercentDone();
                monotonic = monotonic && p >= last;
                midway = midway || (p > 0 && p < 100);
                zeroWhileRunning += st == 4 && p == 0 ? 1 : 0;
                last = p;
                ++polls;
                seen += " " + std::to_string(st) + ":" + std::to_string(p);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            s += statusOk ? "3 or 4;" : "other status;";
            s += monotonic ? "rising;" : "percent fell;";
            s += task->Finished() ? "finished;" : "not finished;";
            s += "status " + std::to_string(task->StatusValue()) + ";";
            s += task->GetResultBool() ? "true;" : "false;";
            s += "percent " + std::to_string(task->PercentDone()) + ";";
            // Progress is reported while the body arrives, not only at its
            // end. A fast machine moves the whole body between two polls (0
            // while queued, then 100 while the task ends), so what shows a
            // fault is a task seen running at 0 on two polls and never
            // midway: the transfer outlasted a poll and was not reported.
            if (zeroWhileRunning >= 2 && !midway) {
                s += "percent stuck at 0 while running;";
            }
            // A failure shows every poll.
            if (s != kPolledWell) {
                s += "polls (status:percent):" + seen + ";";
            }
            task.reset();
            http.reset();
            zavora::finalizeLibraryGlobals();
            return s + "clean";
        },
        300000);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, std::string(kPolledWell) + "clean");
    EXPECT_EQ(TempDir::read(m_out.file("manifest.txt")), "big.bin 104857600\n");
    EXPECT_EQ(sha256(m_out.file("big.bin")), sha256(m_dir.file("www/big.bin")));
}
