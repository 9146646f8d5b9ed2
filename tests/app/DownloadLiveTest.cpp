// The download dialog over the library's HTTP object against nginx over HTTPS
// on 127.0.0.1: a test CA made with openssl signs a certificate for
// localhost and 127.0.0.1, trusted only through SSL_CERT_FILE. The manifest
// and the files are fetched, verified and the installer handed to a
// recording xdg-open; a certificate of another CA is refused; a cancel ends
// the dialog quickly. nginx is started on a port chosen at run time and
// stopped by its id. The window backend is the fake one, its ticks paced in
// real time.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/res/Resources.h"
#include "app/src/App.h"
#include "app/src/DownloadClient.h"
#include "app/src/DownloadDlg.h"
#include "app/src/MessageFormat.h"
#include "app/ui/FakeUi.h"
#include "app/ui/WideText.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/ScopedEnv.h"
#include "support/TestPaths.h"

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

// The parts every live test shares: a test CA ("ca") that signs the
// server's certificate for localhost and 127.0.0.1 (server.pem, server.key),
// another CA ("other"), the destination folder, a recording xdg-open first on
// PATH, the application object and the fake window backend with its ticks
// paced in real time.
class LiveDialog : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(makeCa("ca") && makeCa("other"));
        ASSERT_TRUE(run("openssl req -newkey rsa:2048 -nodes -sha256 -subj /CN=localhost "
                        "-keyout server.key -out server.csr") &&
                    run("printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf") &&
                    run("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
                        "-CAcreateserial -days 2 -sha256 -extfile ext.cnf -out server.pem") &&
                    run("chmod 644 server.key"));
        // The folder is open to every account (nginx's workers write here):
        // the sticky bit keeps them from renaming what is not theirs, so the
        // destination's path is one no other account can redirect.
        chmod(m_dir.path().c_str(), 01777);
        m_dest = m_dir.path() + "/dest/";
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

    // The address of the product's folder on the server.
    virtual std::wstring base() const = 0;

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
        // The fake backend's clock runs ten times faster than the real one,
        // so a handshake that takes six seconds on a loaded machine would
        // look like a minute without progress: the stall rule is off unless
        // a test sets it.
        m_dlg->m_stallMs = 3600000;
        if (m_configure) {
            m_configure(*m_dlg);
        }
        m_app.m_pMainWnd = m_dlg.get();
        int result = m_dlg->DoModal();
        m_app.m_pMainWnd = nullptr;
        EXPECT_FALSE(m_fake.ui.stalled);
        m_fake.ui.answers.clear();
        return result;
    }

    // The dialog's log as UTF-8.
    std::string log() {
        return zvtest::runCommand("iconv -f UTF-16LE -t UTF-8 '" + m_dest + "downloader.log'");
    }
    // The names left in the destination folder, sorted.
    std::vector<std::string> leftInDest() {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(m_dest)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    zvtest::OpenDir m_dir;
    std::string m_dest;
    std::unique_ptr<zvtest::ScopedEnv> m_path;
    zavora::ui::FakeUiScope m_fake;
    zavora::App m_app;
    std::unique_ptr<zavora::DownloadDlg> m_dlg;
    std::function<void(zavora::ui::FakeWindow&)> m_onStep;
    std::function<void(zavora::DownloadDlg&)> m_configure;
};

class DownloadLive : public LiveDialog {
protected:
    void SetUp() override {
        if (access("/usr/sbin/nginx", X_OK) != 0) {
            GTEST_SKIP() << "nginx is not installed";
        }
        LiveDialog::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        const std::string d = m_dir.path();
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
    }

    void publish(const std::string& name, const std::string& body) {
        m_dir.write(std::string("www/") + kProduct + name, body);
        chmod(m_dir.file(std::string("www/") + kProduct + name).c_str(), 0644);
    }

    std::wstring base() const override {
        return fromUtf8("https://localhost:" + std::to_string(m_port) + "/" + kProduct);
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

    zvtest::PeerProcess m_nginx;
    uint16_t m_port = 0;
    std::string m_rate = "0";
    std::vector<std::pair<std::string, std::string>> m_files;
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
    // Each transfer's ".part" file was renamed; nothing else is left.
    EXPECT_EQ(leftInDest(),
              (std::vector<std::string>{"big.bin", "caff\xC3\xA8.txt", "downloader.log",
                                        "manifest.dat", "setup.exe"}));

    // Everything is there: the next run asks for the manifest only.
    EXPECT_EQ(runDialog("ca"), zavora::ui::IDOK);
    const std::vector<std::string> again = requests(5);
    ASSERT_EQ(again.size(), 5u);
    EXPECT_EQ(again.back(), folder + "manifest.dat");
}

TEST_F(DownloadLive, ACertificateOfAnotherCaIsRefused) {
    EXPECT_EQ(runDialog("other"), zavora::ui::IDCANCEL);
    ASSERT_EQ(m_fake.ui.boxes.size(), 1u);
    // No empty manifest is left behind.
    EXPECT_EQ(leftInDest(), std::vector<std::string>{"downloader.log"});
    // Box 108, then the reason on its own line; the log names it first.
    EXPECT_EQ(m_fake.ui.boxes[0].text,
              zavora::res::LoadString(108) + L"\n" + zavora::res::LoadString(153));
    EXPECT_NE(log().find("Reason: the server's certificate is not trusted\r\n"), std::string::npos)
        << log();
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(zvtest::TempDir::read(m_dir.file("launched")), "");
    // The HTTP object's reason reaches the log.
    EXPECT_NE(log().find("certificate"), std::string::npos) << log();
}

// The folder is renamed after the dialog opened it, and a symbolic link to
// another folder takes its path, before anything is fetched: the manifest and
// every file go through the library into the folder the dialog holds, never
// by the path into the other folder; the launch, which walks the path again,
// finds the link and starts nothing.
TEST_F(DownloadLive, TransfersGoIntoTheFolderHeldNotWhereItsPathNowLeads) {
    const std::string folder = m_dest.substr(0, m_dest.size() - 1);
    const std::string held = folder + ".held";
    const std::string elsewhere = m_dir.file("elsewhere");
    mkdir(elsewhere.c_str(), 0700);
    m_configure = [&](zavora::DownloadDlg&) {
        // Start-up's own descriptor, through which the log is written.
        m_app.m_destFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(m_app.m_destFd, 0);
        std::filesystem::rename(folder, held);
        std::filesystem::create_directory_symlink(elsewhere, folder);
    };
    EXPECT_EQ(runDialog("ca"), zavora::ui::IDCANCEL);
    for (const auto& [name, body] : m_files) {
        EXPECT_TRUE(zvtest::TempDir::read(held + "/" + name) == body) << name;
    }
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_EQ(zvtest::TempDir::read(m_dir.file("launched")), "");
    ASSERT_EQ(m_fake.ui.boxes.size(), 2u);
    EXPECT_EQ(
        m_fake.ui.boxes[1].text,
        zavora::FormatString(zavora::res::LoadString(170).c_str(), fromUtf8(m_dest + "setup.exe"),
                             zavora::FormatString(zavora::res::LoadString(171).c_str(),
                                                  fromUtf8(m_dest), zavora::res::LoadString(143))));
    const std::string heldLog =
        zvtest::runCommand("iconv -f UTF-16LE -t UTF-8 '" + held + "/downloader.log'");
    EXPECT_NE(heldLog.find("can no longer be used, because it is a symbolic link"),
              std::string::npos)
        << heldLog;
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

// ---- A scripted server (tests/app/scripted_https_server.py) ----

// The python server answers each path as script.json says: gzip bombs,
// bodies that trickle or stop, a TLS 1.1-only server, or only recording the
// ClientHello. It logs every request line as it arrives.
class DownloadScripted : public LiveDialog {
protected:
    void SetUp() override {
        LiveDialog::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        std::filesystem::create_directories(m_dir.file("srv/www/p"));
        std::filesystem::copy_file(m_dir.file("server.pem"), m_dir.file("srv/cert.pem"));
        std::filesystem::copy_file(m_dir.file("server.key"), m_dir.file("srv/key.pem"));
    }

    // Starts the server with the script (JSON) and the files (path below
    // /p/, body).
    void serve(const std::string& script,
               const std::vector<std::pair<std::string, std::string>>& files) {
        m_dir.write("srv/script.json", script);
        for (const auto& [name, body] : files) {
            m_dir.write("srv/www/p/" + name, body);
        }
        ASSERT_TRUE(m_server.startListening(
            {"python3", zvtest::sourceDir() + "/tests/app/scripted_https_server.py", "{port}",
             m_dir.file("srv")},
            "127.0.0.1", 20000));
    }

    std::wstring base() const override {
        return fromUtf8("https://localhost:" + std::to_string(m_server.port()) + "/p/");
    }

    // Before each case of a table: the server stopped, the destination folder
    // empty, no box recorded.
    void freshCase() {
        m_server.stop();
        std::filesystem::remove_all(m_dest);
        std::filesystem::create_directories(m_dest);
        m_fake.ui.boxes.clear();
    }

    // The request lines the server received, in order.
    std::vector<std::string> requests() {
        std::vector<std::string> out;
        std::string text = zvtest::TempDir::read(m_dir.file("srv/requests.log"));
        for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1) {
            out.push_back(text.substr(start, end - start));
        }
        return out;
    }

    // Waits (30 s at most) until the server saw n connections end.
    bool connectionsClosed(size_t n) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            const std::string text = zvtest::TempDir::read(m_dir.file("srv/closed.log"));
            if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= n) {
                return true;
            }
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    static std::string manifest(const std::vector<std::pair<std::string, std::string>>& files) {
        std::string m = "Files=" + std::to_string(files.size()) + "\r\n";
        for (const auto& [name, body] : files) {
            m += name + "=" + std::to_string(body.size()) + "," + std::to_string(checksumOf(body)) +
                 "\r\n";
        }
        return m;
    }

    zvtest::PeerProcess m_server;
};

TEST_F(DownloadScripted, TheClientHelloOffersTls13AndNoWeakSuite) {
    ASSERT_NO_FATAL_FAILURE(serve(R"({"hello_only": true})", {}));
    EXPECT_EQ(runDialog("ca"), zavora::ui::IDCANCEL);
    std::string hello = zvtest::TempDir::read(m_dir.file("srv/hello.json"));
    ASSERT_FALSE(hello.empty());
    // The server's parse, checked by python again: TLS 1.3 (0x0304) among the
    // versions, and no RC4, single or triple DES suite (by their IANA
    // numbers). The TLS 1.2 minimum is enforced on the server's choice (the
    // next test).
    bool ok = false;
    std::string verdict = zvtest::runCommand(
        "python3 -c '\n"
        "import json, sys\n"
        "h = json.loads(open(sys.argv[1]).readline())\n"
        "weak = {0x0004, 0x0005, 0x0009, 0x000A, 0x0012, 0x0013, 0x0015, 0x0016, 0xC007,\n"
        "        0xC008, 0xC011, 0xC012, 0x0018, 0x001B, 0xC002, 0xC003, 0xC00C, 0xC00D}\n"
        "print(sorted(h[\"versions\"]), [hex(s) for s in h[\"suites\"] if s in weak])\n"
        "sys.exit(0 if 0x0304 in h[\"versions\"]\n"
        "         and not [s for s in h[\"suites\"] if s in weak] else 1)' '" +
            m_dir.file("srv/hello.json") + "'",
        &ok);
    EXPECT_TRUE(ok) << verdict << hello;
}

TEST_F(DownloadScripted, ATls11OnlyServerIsRefused) {
    const std::vector<std::pair<std::string, std::string>> files{{"setup.exe", "MZ setup"}};
    ASSERT_NO_FATAL_FAILURE(
        serve(R"({"max_tls": "1.1"})", {{"manifest.dat", manifest(files)}, files[0]}));
    EXPECT_EQ(runDialog("ca"), zavora::ui::IDCANCEL);
    ASSERT_EQ(m_fake.ui.boxes.size(), 1u);
    EXPECT_EQ(m_fake.ui.boxes[0].text.substr(0, zavora::res::LoadString(108).size()),
              zavora::res::LoadString(108));
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(leftInDest(), std::vector<std::string>{"downloader.log"});
}

// A gzip-coded body inflating far past the size the manifest gives is
// stopped and removed, three times, then the file's error box; a manifest
// inflating past 1 MiB is refused.
TEST_F(DownloadScripted, GzipBombsAreStoppedAndLeaveNothing) {
    const std::vector<std::pair<std::string, std::string>> files{
        {"setup.exe", std::string(1000, 'x')}};
    ASSERT_NO_FATAL_FAILURE(
        serve(R"({"/p/setup.exe": {"gzip": 8388608}})", {{"manifest.dat", manifest(files)}}));
    EXPECT_EQ(runDialog("ca"), zavora::ui::IDCANCEL);
    ASSERT_EQ(m_fake.ui.boxes.size(), 1u);
    EXPECT_EQ(m_fake.ui.boxes[0].text,
              L"Errore download setup.exe. Contatta Quorvia Software per assistenza.");
    EXPECT_NE(log().find("setup.exe: more than the 1000 bytes expected"), std::string::npos)
        << log();
    EXPECT_EQ(leftInDest(), (std::vector<std::string>{"downloader.log", "manifest.dat"}));
}

TEST_F(DownloadScripted, AManifestOverOneMebibyteIsRefused) {
    ASSERT_NO_FATAL_FAILURE(serve(R"({"/p/manifest.dat": {"gzip": 2097152}})", {}));
    EXPECT_EQ(runDialog("ca"), zavora::ui::IDCANCEL);
    ASSERT_EQ(m_fake.ui.boxes.size(), 1u);
    EXPECT_EQ(m_fake.ui.boxes[0].text,
              zavora::ui::fromUtf8("Error reading " + m_dest + "manifest.dat"));
    EXPECT_EQ(leftInDest(), std::vector<std::string>{"downloader.log"});
}

// The manifest trickles one byte a second: the window keeps ticking, the
// cancel box comes at once, and nothing further is asked of the server.
TEST_F(DownloadScripted, CancelWhileTheManifestTricklesIsAnsweredAtOnce) {
    ASSERT_NO_FATAL_FAILURE(serve(R"({"/p/manifest.dat": {"trickle": 1.0}})",
                                  {{"manifest.dat", "Files=1\r\nsetup.exe=10,0\r\n"}}));
    // The fake backend's clock runs ten times faster than the real one here:
    // no stall rule during this test.
    m_configure = [](zavora::DownloadDlg& dlg) { dlg.m_stallMs = 3600000; };
    auto last = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point asked{};
    std::chrono::steady_clock::duration longestGap{};
    bool cancelled = false;
    m_onStep = [&](zavora::ui::FakeWindow&) {
        auto now = std::chrono::steady_clock::now();
        longestGap = std::max(longestGap, now - last);
        last = now;
        if (asked == std::chrono::steady_clock::time_point{} && requests().size() == 1) {
            asked = now;
        }
        // Two seconds into the manifest's body: two bytes of it came.
        if (!cancelled && asked != std::chrono::steady_clock::time_point{} &&
            now - asked > std::chrono::seconds(2)) {
            cancelled = true;
            m_dlg->OnCancel();
        }
    };
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(runDialog("ca"), zavora::ui::IDCANCEL);
    ASSERT_TRUE(cancelled) << log();
    EXPECT_LT(longestGap, std::chrono::seconds(1));
    ASSERT_EQ(m_fake.ui.boxes.size(), 1u);
    EXPECT_EQ(m_fake.ui.boxes[0].text, zavora::res::LoadString(117));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    // Once the server saw the manifest's connection end, the library has let
    // go of the transfer: no further request can come from it.
    ASSERT_TRUE(connectionsClosed(1)) << log();
    EXPECT_EQ(requests(), std::vector<std::string>{"GET /p/manifest.dat HTTP/1.1"});
    EXPECT_TRUE(leftInDest().empty());
}

// A body that trickles below the minimum rate fails like a cut transfer
// (the rule shortened here): the retry box of a file. The fake backend's
// clock, which the rule reads, runs ten times faster than the real one.
TEST_F(DownloadScripted, AStalledTransferFailsWithTheRetryBox) {
    const std::vector<std::pair<std::string, std::string>> files{
        {"setup.exe", std::string(5000, 'x')}};
    ASSERT_NO_FATAL_FAILURE(serve(R"({"/p/setup.exe": {"trickle": 0.05}})",
                                  {{"manifest.dat", manifest(files)}, files[0]}));
    m_configure = [](zavora::DownloadDlg& dlg) { dlg.m_stallMs = 3600000; };
    m_onStep = [&](zavora::ui::FakeWindow&) {
        if (!m_dlg->m_files.empty()) {
            m_dlg->m_stallMs = 20000;  // 2 s of real time, once the manifest is read
        }
    };
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(runDialog("ca"), zavora::ui::IDCANCEL);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    ASSERT_EQ(m_fake.ui.boxes.size(), 1u);
    const std::wstring s109 = zavora::res::LoadString(109);
    EXPECT_EQ(m_fake.ui.boxes[0].text.substr(0, s109.size()), s109);
    EXPECT_NE(log().find("setup.exe: fewer than 1024 bytes a second for 20 seconds"),
              std::string::npos)
        << log();
    EXPECT_EQ(leftInDest(), (std::vector<std::string>{"downloader.log", "manifest.dat"}));
}

// A manifest in UTF-8 after a byte-order mark, and one in UTF-8 without it,
// give names with their accents intact.
TEST_F(DownloadScripted, Utf8ManifestsWithAndWithoutAMarkAreRead) {
    const std::vector<std::pair<std::string, std::string>> files{{"setup.exe", "MZ setup"},
                                                                 {"caff\xC3\xA8.txt", "note"}};
    ASSERT_NO_FATAL_FAILURE(serve("{}", {{"manifest.dat", "\xEF\xBB\xBF" + manifest(files)},
                                         files[0],
                                         {"caff\xC3\xA8.txt", "note"}}));
    EXPECT_EQ(runDialog("ca"), zavora::ui::IDOK) << log();
    EXPECT_EQ(zvtest::TempDir::read(m_dest + "caff\xC3\xA8.txt"), "note");
    std::filesystem::remove(m_dest + "caff\xC3\xA8.txt");
    m_dir.write("srv/www/p/manifest.dat", manifest(files));
    EXPECT_EQ(runDialog("ca"), zavora::ui::IDOK) << log();
    EXPECT_EQ(zvtest::TempDir::read(m_dest + "caff\xC3\xA8.txt"), "note");
    EXPECT_EQ(requests().back(), "GET /p/caff%C3%A8.txt HTTP/1.1");
}

// A name of 255 bytes, the most a file system allows, is downloaded (its
// temporary name is short) and launched by its full path; so is one of 255
// bytes of UTF-8.
TEST_F(DownloadScripted, NamesOfTwoHundredFiftyFiveBytesAreDownloadedAndLaunched) {
    const std::string exe = std::string(251, 'a') + ".exe";
    std::string accented;
    for (int i = 0; i < 127; ++i) {
        accented += "\xC3\xA8";
    }
    accented += "z";
    ASSERT_EQ(exe.size(), 255u);
    ASSERT_EQ(accented.size(), 255u);
    const std::vector<std::pair<std::string, std::string>> files{
        {accented, "readme"}, {exe, "MZ" + std::string(3000, '\0') + "long"}};
    ASSERT_NO_FATAL_FAILURE(
        serve("{}", {{"manifest.dat", "\xEF\xBB\xBF" + manifest(files)}, files[0], files[1]}));
    EXPECT_EQ(runDialog("ca"), zavora::ui::IDOK) << log();
    for (const auto& [name, body] : files) {
        EXPECT_EQ(zvtest::TempDir::read(m_dest + name), body) << name.substr(0, 10);
    }
    // The full path, in the file's folder.
    EXPECT_EQ(zvtest::TempDir::read(m_dir.file("launched")),
              m_dest.substr(0, m_dest.size() - 1) + "|" + m_dest + exe + "\n");
    // No temporary file is left (the log is there only when a line was due).
    std::vector<std::string> left = leftInDest();
    left.erase(std::remove(left.begin(), left.end(), "downloader.log"), left.end());
    std::vector<std::string> expected{accented, exe, "manifest.dat"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

// A ".gz" file served with "Content-Encoding: gzip" (as servers commonly
// label such files) is saved as it is stored, byte for byte; a file of
// another name with that coding is saved decoded. The manifest gives the
// sizes and sums of the files as stored.
TEST_F(DownloadScripted, GzipCodedFilesAreSavedAsTheFilesTheyName) {
    const zvtest::Bytes random = zvtest::randomBytes(20000, 5);
    const std::string data(random.begin(), random.end());
    m_dir.write("data.tar", data);
    ASSERT_TRUE(run("gzip -9 -n -c data.tar > data.tar.gz"));
    const std::string gz = zvtest::TempDir::read(m_dir.file("data.tar.gz"));
    ASSERT_GT(gz.size(), 20u);
    const std::vector<std::pair<std::string, std::string>> files{
        {"dati.tar.gz", gz}, {"ARCHIVIO.TGZ", gz}, {"setup.exe", "MZ" + data}};
    const std::string script = R"({"/p/dati.tar.gz": {"encoding": "gzip"},
                                   "/p/ARCHIVIO.TGZ": {"encoding": "gzip"},
                                   "/p/setup.exe": {"gzip_file": true}})";
    ASSERT_NO_FATAL_FAILURE(
        serve(script, {{"manifest.dat", manifest(files)}, files[0], files[1], files[2]}));
    EXPECT_EQ(runDialog("ca"), zavora::ui::IDOK) << log();
    for (const auto& [name, body] : files) {
        EXPECT_TRUE(zvtest::TempDir::read(m_dest + name) == body) << name;
    }
    // Nothing failed its check (a mismatch would have started the log).
    EXPECT_FALSE(std::filesystem::exists(m_dest + "downloader.log") &&
                 log().find("mismatch") != std::string::npos);
}

// The longer cases of refused transfers, a suite of their own so that they
// run beside the others.
class DownloadRefusals : public DownloadScripted {};

// Bodies far larger than the manifest says, gzip-coded or without end (read
// until the server closes, or chunked): the library stops each before its
// file passes the manifest's size by more than one read (64 KiB), as a file
// sampled while it is written shows. Once the first transfer was stopped and
// the next one started, the test cancels.
TEST_F(DownloadRefusals, NoFileOnDiskPassesTheManifestSizeByMoreThanOneRead) {
    constexpr uint64_t kSize = 300000;
    constexpr uint64_t kBound = kSize + 65536;
    struct Case {
        const char* how;
        bool streamed;  // the raw body itself lands in the file while it comes
    };
    for (const Case& c :
         {Case{R"({"gzip": 16777216})", false}, Case{R"({"endless": "close"})", true},
          Case{R"({"endless": "chunked"})", true}}) {
        SCOPED_TRACE(c.how);
        freshCase();
        const std::vector<std::pair<std::string, std::string>> files{
            {"setup.exe", std::string(kSize, 'x')}};
        ASSERT_NO_FATAL_FAILURE(serve(std::string(R"({"/p/setup.exe": )") + c.how + "}",
                                      {{"manifest.dat", manifest(files)}}));
        // Samples the size of every file in the folder until the dialog ends,
        // and keeps each file it sees alive under a second name (a hard link
        // in a folder beside it): a file only grows while it is written, so
        // the linked copy's size after the run is the largest it ever had,
        // even when it grew and was deleted between two samples.
        const std::string kept = m_dir.path() + "/kept/";
        std::filesystem::remove_all(kept);
        std::filesystem::create_directories(kept);
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> largest{0};
        std::atomic<unsigned> samples{0};
        std::thread sampler([&] {
            while (!stop.load()) {
                std::error_code ec;
                for (const auto& e : std::filesystem::directory_iterator(m_dest, ec)) {
                    const std::string name = e.path().filename().string();
                    if (name == "manifest.dat" || name == "downloader.log") {
                        continue;
                    }
                    struct stat st {};
                    if (lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                        continue;
                    }
                    // One link per file (by inode); EEXIST once it has one.
                    (void)link(e.path().c_str(),
                               (kept + std::to_string(static_cast<uint64_t>(st.st_ino))).c_str());
                    if (static_cast<uint64_t>(st.st_size) > largest.load()) {
                        largest.store(static_cast<uint64_t>(st.st_size));
                    }
                    samples.fetch_add(1);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        bool cancelled = false;
        m_onStep = [&](zavora::ui::FakeWindow&) {
            if (!cancelled && !m_dlg->m_files.empty() && m_dlg->m_files[0].attempts >= 2) {
                cancelled = true;
                m_dlg->OnCancel();
            }
        };
        const int result = runDialog("ca");
        stop.store(true);
        sampler.join();
        unsigned keptFiles = 0;
        for (const auto& e : std::filesystem::directory_iterator(kept)) {
            const uint64_t size = std::filesystem::file_size(e.path());
            if (size > largest.load()) {
                largest.store(size);
            }
            ++keptFiles;
        }
        std::filesystem::remove_all(kept);
        EXPECT_GT(keptFiles, 0u);
        EXPECT_EQ(result, zavora::ui::IDCANCEL);
        EXPECT_TRUE(cancelled);
        ASSERT_EQ(m_fake.ui.boxes.size(), 1u);
        EXPECT_EQ(m_fake.ui.boxes[0].text, zavora::res::LoadString(117));
        EXPECT_NE(log().find("setup.exe: more than the 300000 bytes expected"), std::string::npos)
            << log();
        EXPECT_GT(samples.load(), 0u);
        EXPECT_LE(largest.load(), kBound);
        if (c.streamed) {
            EXPECT_GT(largest.load(), kSize);  // the bound, not the file's end, stopped it
        }
        EXPECT_EQ(leftInDest(), (std::vector<std::string>{"downloader.log", "manifest.dat"}));
    }
}

// Each way the server's certificate can fail gives its own line under the
// retry box, in the interface's language, and its English words in the log.
TEST_F(DownloadRefusals, EachCertificateFailureGivesItsReason) {
    struct Case {
        const char* what;
        const char* options;  // of issue_cert.py
        unsigned reason;      // the string under the box
        const char* logged;
    };
    const Case cases[] = {
        {"not yet valid", "--valid=1,3", 152, "the server's certificate is not yet valid"},
        {"for another host", "--dns elsewhere.example", 150,
         "the server's certificate is for another host"},
        {"outside its issuer's name constraints", "--constrained example.com", 156,
         "the server's certificate names a host its issuer may not certify"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshCase();
        ASSERT_TRUE(run("/usr/bin/python3 '" + zvtest::sourceDir() +
                        "/tests/app/issue_cert.py' ca.pem ca.key srv/cert.pem srv/key.pem " +
                        c.options));
        ASSERT_NO_FATAL_FAILURE(serve("{}", {{"manifest.dat", "Files=1\r\nsetup.exe=1,1\r\n"}}));
        EXPECT_EQ(runDialog("ca"), zavora::ui::IDCANCEL);
        ASSERT_EQ(m_fake.ui.boxes.size(), 1u);
        EXPECT_EQ(m_fake.ui.boxes[0].text,
                  zavora::res::LoadString(108) + L"\n" + zavora::res::LoadString(c.reason));
        EXPECT_NE(log().find(std::string("Reason: ") + c.logged + "\r\n"), std::string::npos)
            << log();
        EXPECT_TRUE(requests().empty());
    }
}

// A redirect the library refuses (too many, to another scheme, from HTTPS to
// HTTP) shows the retry box with its reason. The library's log goes into the
// program's log with its refusal at the end, however long the addresses
// before it: sixteen of nearly 2,000 characters, or one of 65,000.
TEST_F(DownloadRefusals, ARefusedRedirectShowsItsReason) {
    struct Case {
        const char* what;
        std::string location;
        unsigned reason;
        const char* logged;  // the library's refusal, in the log after the abort
    };
    const Case cases[] = {
        {"too many", "/p/manifest.dat?n={n}&pad=" + std::string(1900, 'q'), 161,
         "Too many redirects."},
        {"to another scheme", "ftp://localhost/p/manifest.dat?pad=" + std::string(65000, 'q'), 162,
         "Redirect to a scheme other than http or https refused."},
        {"from HTTPS to HTTP", "http://localhost:1/p/manifest.dat", 163,
         "Redirect from HTTPS to HTTP refused while certificate verification is required."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshCase();
        ASSERT_NO_FATAL_FAILURE(
            serve(R"({"/p/manifest.dat": {"redirect": ")" + c.location + R"("}})", {}));
        EXPECT_EQ(runDialog("ca"), zavora::ui::IDCANCEL);
        ASSERT_EQ(m_fake.ui.boxes.size(), 1u);
        EXPECT_EQ(m_fake.ui.boxes[0].text,
                  zavora::res::LoadString(108) + L"\n" + zavora::res::LoadString(c.reason));
        // The refusal, and the end of the library's log after it.
        const std::string text = log();
        const size_t refusal = text.find(c.logged);
        EXPECT_NE(refusal, std::string::npos);
        EXPECT_NE(text.find("--ZavoraLog", refusal), std::string::npos);
        EXPECT_LT(text.size(), 3u * 65536);
        if (c.location.size() > 65000) {
            EXPECT_NE(text.find(std::string(900, 'q') + " [... "), std::string::npos);
        }
    }
}

// A server that sends 100,000 "100 Continue" interim responses, and one that
// takes the ClientHello and never answers, each get the retry box with the
// reason on its own line and in the log. The silent server is stopped by the
// stall rule, shortened here to two seconds of real time (the library's own
// handshake time-out of 60 s names the stage the same way).
TEST_F(DownloadRefusals, AServerThatNeverAnswersGetsItsReason) {
    struct Case {
        const char* what;
        const char* script;
        unsigned reason;
        const char* logged;
    };
    const Case cases[] = {
        {"100,000 interim responses", R"({"/p/manifest.dat": {"continues": 100000}})", 169,
         "the server sent too many interim (1xx) responses"},
        {"no answer to the ClientHello", R"({"hello_silent": true})", 168,
         "the server did not complete the secure connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        freshCase();
        ASSERT_NO_FATAL_FAILURE(
            serve(c.script, {{"manifest.dat", "Files=1\r\nsetup.exe=1,1\r\n"}}));
        m_configure = [](zavora::DownloadDlg& dlg) { dlg.m_stallMs = 20000; };
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(runDialog("ca"), zavora::ui::IDCANCEL);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        ASSERT_EQ(m_fake.ui.boxes.size(), 1u);
        EXPECT_EQ(m_fake.ui.boxes[0].text,
                  zavora::res::LoadString(108) + L"\n" + zavora::res::LoadString(c.reason));
        EXPECT_NE(log().find(std::string("Reason: ") + c.logged + "\r\n"), std::string::npos)
            << log();
        EXPECT_EQ(leftInDest(), std::vector<std::string>{"downloader.log"});
    }
}

}  // namespace
