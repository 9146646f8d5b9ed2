// The download dialog over the library's HTTP object against nginx over HTTPS
// on 127.0.0.1: a test CA made with openssl signs a certificate for
// localhost and 127.0.0.1, trusted only through SSL_CERT_FILE. The manifest
// and the files are fetched, verified and the installer handed to a
// recording xdg-open; a certificate of another CA is refused; a cancel ends
// the dialog quickly. nginx is started on a port chosen at run time and
// stopped by its id. The window backend is the fake one, its ticks paced in
// real time.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/res/Resources.h"
#include "app/src/App.h"
#include "app/src/DownloadClient.h"
#include "app/src/DownloadDlg.h"
#include "app/ui/FakeUi.h"
#include "app/ui/WideText.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/ScopedEnv.h"

namespace {

using zavora::ui::fromUtf8;

constexpr const char* kProduct = "vxo/2319/";

uint32_t checksumOf(const std::string& body) {
    uint32_t sum = 0;
    for (size_t i = 0; i < body.size(); ++i) {
        uint8_t b = static_cast<uint8_t>(body[i]);
        sum += b != 0 ? b : static_cast<uint32_t>(i);
    }
    return sum;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
        text.replace(pos, from.size(), to);
    }
}

class DownloadLive : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/sbin/nginx", X_OK) != 0) {
            GTEST_SKIP() << "nginx is not installed";
        }
        const std::string d = m_dir.path();
        ASSERT_TRUE(makeCa("ca") && makeCa("other"));
        ASSERT_TRUE(run("openssl req -newkey rsa:2048 -nodes -sha256 -subj /CN=localhost "
                        "-keyout server.key -out server.csr") &&
                    run("printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf") &&
                    run("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
                        "-CAcreateserial -days 2 -sha256 -extfile ext.cnf -out server.pem") &&
                    run("chmod 644 server.key"));
        mkdir(m_dir.file("www").c_str(), 0755);
        mkdir(m_dir.file("www/vxo").c_str(), 0755);
        mkdir(m_dir.file("www/vxo/2319").c_str(), 0755);
        mkdir(m_dir.file("tmp").c_str(), 0777);
        // 20 MB of pseudo-random bytes.
        const zvtest::Bytes block = zvtest::randomBytes(1 << 20, 7);
        std::string big;
        for (int i = 0; i < 20; ++i) {
            big.append(block.begin(), block.end());
            big[static_cast<size_t>(i) << 20] = static_cast<char>(i + 1);
        }
        m_files = {{"setup.exe", "MZ" + std::string(40000, '\0') + "installer"},
                   {"big.bin", big},
                   {"caff\xC3\xA8.txt", "note"}};
        // The manifest in UTF-16LE (byte-order mark first).
        std::string manifest = "Files=3\r\n";
        for (const auto& [name, body] : m_files) {
            publish(name, body);
            manifest += name + "=" + std::to_string(body.size()) + "," +
                        std::to_string(checksumOf(body)) + "\r\n";
        }
        std::string utf16 = "\xFF\xFE";
        zavora::ui::appendUtf16Le(fromUtf8(manifest), utf16);
        publish("manifest.dat", utf16);

        ASSERT_TRUE(zvtest::startDaemon(
            m_nginx,
            [&](uint16_t port) {
                std::string conf = zvtest::nginxConfigHead(d) + R"(    access_log @D/access.log;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:@PORT ssl;
        server_name localhost;
        ssl_certificate @D/server.pem;
        ssl_certificate_key @D/server.key;
        root @D/www;
        location ~ big\.bin$ { limit_rate @RATE; }
    }
}
)";
                replaceAll(conf, "@D", d);
                replaceAll(conf, "@PORT", std::to_string(port));
                replaceAll(conf, "@RATE", m_rate);
                m_dir.write("nginx.conf", conf);
                return zvtest::nginxArgv(d);
            },
            m_port))
            << zvtest::TempDir::read(m_dir.file("nginx.err"));

        m_dest = d + "/dest/";
        mkdir(m_dest.c_str(), 0755);
        mkdir(m_dir.file("bin").c_str(), 0755);
        m_dir.write("bin/xdg-open",
                    "#!/bin/sh\necho \"$PWD|$*\" >> '" + m_dir.file("launched") + "'\n");
        chmod(m_dir.file("bin/xdg-open").c_str(), 0755);
        m_path = std::make_unique<zvtest::ScopedEnv>(
            "PATH", m_dir.file("bin") + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
        m_app.MakeCurrent();
        m_app.m_logPath = fromUtf8(m_dest + "downloader.log");
        // The ticks come every 20 ms of real time; a minute at most.
        m_fake.ui.maxSteps = 3000;
        m_fake.ui.step = [this](zavora::ui::FakeWindow& w) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (m_onStep) {
                m_onStep(w);
            }
        };
    }

    bool run(const std::string& cmd) {
        bool ok = false;
        zvtest::runCommand("cd '" + m_dir.path() + "' && " + cmd + " 2>&1", &ok);
        return ok;
    }
    bool makeCa(const std::string& name) {
        return run("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj /CN=" + name +
                   "-ca -keyout " + name + ".key -out " + name + ".pem");
    }
    void publish(const std::string& name, const std::string& body) {
        m_dir.write(std::string("www/") + kProduct + name, body);
        chmod(m_dir.file(std::string("www/") + kProduct + name).c_str(), 0644);
    }

    // Runs the dialog trusting the CA `ca`; returns its result.
    // A retry box is answered with Cancel (unless the test queued other
    // answers), so that a failure ends with the HTTP object's reason in the
    // log.
    int runDialog(const std::string& ca) {
        if (m_fake.ui.answers.empty()) {
            m_fake.ui.answerNextBox(zavora::ui::IDCANCEL);
        }
        zvtest::ScopedEnv trust("SSL_CERT_FILE", m_dir.file(ca + ".pem"));
        m_dlg = std::make_unique<zavora::DownloadDlg>(fromUtf8(m_dest), base(), L"Quorvia Verdalia",
                                                      0xFFFFFF);
        m_app.m_pMainWnd = m_dlg.get();
        int result = m_dlg->DoModal();
        m_app.m_pMainWnd = nullptr;
        EXPECT_FALSE(m_fake.ui.stalled);
        m_fake.ui.answers.clear();
        return result;
    }

    std::wstring base() const {
        return fromUtf8("https://localhost:" + std::to_string(m_port) + "/" + kProduct);
    }

    // The dialog's log as UTF-8.
    std::string log() {
        return zvtest::runCommand("iconv -f UTF-16LE -t UTF-8 '" + m_dest + "downloader.log'");
    }

    // The paths nginx was asked for, in order, once there are at least
    // `atLeast` (nginx writes each line a moment after the answer went out;
    // 10 s at most).
    std::vector<std::string> requests(size_t atLeast = 0) {
        std::vector<std::string> out = requestsSoFar();
        for (int i = 0; i < 500 && out.size() < atLeast; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            out = requestsSoFar();
        }
        return out;
    }
    std::vector<std::string> requestsSoFar() {
        std::string text = zvtest::TempDir::read(m_dir.file("access.log"));
        std::vector<std::string> out;
        size_t pos = 0;
        while ((pos = text.find("\"GET ", pos)) != std::string::npos) {
            size_t end = text.find(' ', pos + 5);
            out.push_back(text.substr(pos + 5, end - pos - 5));
            pos = end;
        }
        return out;
    }

    zvtest::OpenDir m_dir;
    zvtest::PeerProcess m_nginx;
    uint16_t m_port = 0;
    std::string m_rate = "0";
    std::string m_dest;
    std::vector<std::pair<std::string, std::string>> m_files;
    std::unique_ptr<zvtest::ScopedEnv> m_path;
    zavora::ui::FakeUiScope m_fake;
    zavora::App m_app;
    std::unique_ptr<zavora::DownloadDlg> m_dlg;
    std::function<void(zavora::ui::FakeWindow&)> m_onStep;
};

TEST_F(DownloadLive, TheManifestAndItsFilesAreFetchedVerifiedAndLaunched) {
    ASSERT_EQ(runDialog("ca"), zavora::ui::IDOK) << log();
    for (const auto& [name, body] : m_files) {
        EXPECT_TRUE(zvtest::TempDir::read(m_dest + name) == body) << name;
    }
    const std::string folder = "/" + std::string(kProduct);
    EXPECT_EQ(requests(4),
              (std::vector<std::string>{folder + "manifest.dat", folder + "setup.exe",
                                        folder + "big.bin", folder + "caff%C3%A8.txt"}));
    EXPECT_EQ(zvtest::TempDir::read(m_dir.file("launched")),
              m_dest.substr(0, m_dest.size() - 1) + "|" + m_dest + "setup.exe\n");

    // Everything is there: the next run asks for the manifest only.
    EXPECT_EQ(runDialog("ca"), zavora::ui::IDOK);
    const std::vector<std::string> again = requests(5);
    ASSERT_EQ(again.size(), 5u);
    EXPECT_EQ(again.back(), folder + "manifest.dat");
}

TEST_F(DownloadLive, ACertificateOfAnotherCaIsRefused) {
    EXPECT_EQ(runDialog("other"), zavora::ui::IDCANCEL);
    ASSERT_EQ(m_fake.ui.boxes.size(), 1u);
    EXPECT_EQ(m_fake.ui.boxes[0].text, zavora::res::LoadString(108));
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(zvtest::TempDir::read(m_dir.file("launched")), "");
    // The HTTP object's reason reaches the log.
    EXPECT_NE(log().find("certificate"), std::string::npos) << log();
}

// The big file comes at 2 MB/s, so a cancel lands in the middle of it.
class DownloadLiveSlow : public DownloadLive {
protected:
    void SetUp() override {
        m_rate = "2m";
        DownloadLive::SetUp();
    }
};

TEST_F(DownloadLiveSlow, ACancelDuringADownloadEndsTheDialogQuickly) {
    std::chrono::steady_clock::time_point cancelled;
    bool done = false;
    m_onStep = [&](zavora::ui::FakeWindow& w) {
        if (!done && w.items[124].text.rfind(L"Downloading: big.bin (", 0) == 0) {
            done = true;
            cancelled = std::chrono::steady_clock::now();
            m_dlg->OnCancel();
        }
    };
    EXPECT_EQ(runDialog("ca"), zavora::ui::IDCANCEL);
    ASSERT_TRUE(done);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(2));
    EXPECT_EQ(zvtest::TempDir::read(m_dir.file("launched")), "");
}

}  // namespace
