// The downloader's calls through the public wrappers against nginx on
// 127.0.0.1: a synchronous download, DownloadAsync run on the pool and
// polled, and a cancel in the middle of a slow transfer.

#include "http/api/ZvHttpW.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PoolFixture.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/TempDir.h"

using namespace zavora;

namespace {

// Widens byte by byte, which is correct for ASCII only. The URLs built here are ASCII, and the
// temporary paths have to be as well.
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The steady clock has no fixed date but never jumps with the system time, so these values are
// good only for differences and deadlines.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class ZvHttpWNginx : public zvtest::PoolTest {
protected:
    void SetUp() override {
        zvtest::PoolTest::SetUp();
        // Skipping inside SetUp also keeps the test body from running, so no test meets a server
        // that was not started.
        if (access("/usr/sbin/nginx", X_OK) != 0) {
            GTEST_SKIP() << "nginx is not installed";
        }
        mkdir(m_dir.file("www").c_str(), 0755);
        mkdir(m_dir.file("tmp").c_str(), 0777);
        const zvtest::Bytes block = zvtest::randomBytes(4000000, 11);
        m_file.assign(block.begin(), block.end());
        m_dir.write("www/file.bin", m_file);
        // chmod sets the mode regardless of the umask, so a server process under another account
        // can still read the file.
        chmod(m_dir.file("www/file.bin").c_str(), 0644);
        m_dir.write("www/manifest.dat", "manifest line\n");
        chmod(m_dir.file("www/manifest.dat").c_str(), 0644);
        const std::string d = m_dir.path();
        ASSERT_TRUE(zvtest::startDaemon(
            m_nginx,
            [&](uint16_t port) {
                // The configuration is written in the callback because the port is known only
                // there. All three locations serve the same folder and differ in speed: the
                // 4,000,000 bytes take about 19.5 s under /slow/ (204,800 bytes a second) and just
                // under 1 s under /medium/.
                m_dir.write(
                    "nginx.conf",
                    zvtest::nginxConfigHead(d) + " access_log off;\n"
                    " types { application/octet-stream bin dat; }\n"
                    " server { listen 127.0.0.1:" + std::to_string(port) + "; root " + d +
                        "/www;\n  location /slow/ { alias " + d +
                        "/www/; limit_rate 200k; }\n  location /medium/ { alias " + d +
                        "/www/; limit_rate 4m; }\n }\n}\n");
                return zvtest::nginxArgv(d);
            },
            m_port))
            << zvtest::TempDir::read(m_dir.file("nginx.err"));
    }

    std::wstring url(const std::string& path) {
        return wide("http://127.0.0.1:" + std::to_string(m_port) + path);
    }

    zvtest::OpenDir m_dir;
    zvtest::TempDir m_out;
    // Declared after m_dir and therefore destroyed before it, while the folder with the
    // configuration still exists.
    zvtest::PeerProcess m_nginx;
    uint16_t m_port = 0;
    std::string m_file;
};

}  // namespace

TEST_F(ZvHttpWNginx, SynchronousThenAsyncDownload) {
    ZvHttpW http;
    http.setBoolOption1(false);
    const std::string manifest = m_out.file("manifest.dat");
    ASSERT_TRUE(http.Download(url("/manifest.dat").c_str(), wide(manifest).c_str()));
    EXPECT_EQ(zvtest::TempDir::read(manifest), "manifest line\n");

    const std::string path = m_out.file("file.bin");
    std::unique_ptr<ZvTaskW> task(http.DownloadAsync(url("/file.bin").c_str(), wide(path).c_str()));
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->StatusValue(), 2);
    ASSERT_TRUE(task->Run());
    uint32_t lastPercent = 0;
    const int64_t end = nowMs() + 60000;
    while (!task->Finished() && nowMs() < end) {
        const int32_t st = task->StatusValue();
        // 7 is allowed inside the loop because the task may complete between the Finished call and
        // this reading.
        EXPECT_TRUE(st == 3 || st == 4 || st == 7) << st;
        const uint32_t p = task->PercentDone();
        EXPECT_GE(p, lastPercent);
        lastPercent = p;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(task->Finished());
    EXPECT_EQ(task->StatusValue(), 7);
    EXPECT_TRUE(task->GetResultBool());
    EXPECT_EQ(task->PercentDone(), 100u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 4 MB.
    EXPECT_TRUE(zvtest::TempDir::read(path) == m_file);
}

TEST_F(ZvHttpWNginx, CancelDuringSlowTransfer) {
    ZvHttpW http;
    const std::string path = m_out.file("slow.bin");
    std::unique_ptr<ZvTaskW> task(http.DownloadAsync(url("/slow/file.bin").c_str(), wide(path).c_str()));
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(task->Run());
    // Progress above 0 shows that the transfer has begun, so the cancel hits a running download
    // and not a queued task.
    ASSERT_TRUE(zvtest::waitUntil([&] { return task->PercentDone() > 0; }));
    const int64_t t0 = nowMs();
    EXPECT_TRUE(task->Cancel());
    ASSERT_TRUE(zvtest::waitUntil([&] { return task->Finished(); }, std::chrono::seconds(5)));
    EXPECT_EQ(task->StatusValue(), 6);
    // The rest of the file would need many more seconds at this rate, so ending within one second
    // shows that the transfer was cut off.
    EXPECT_LT(nowMs() - t0, 1000);
    EXPECT_FALSE(task->GetResultBool());
    const int64_t t1 = nowMs();
    // A quick return shows that the canceled task no longer holds the object's lock, which this
    // call would have to wait for.
    EXPECT_TRUE(http.CloseAllConnections());
    EXPECT_LT(nowMs() - t1, 1000);
}

TEST_F(ZvHttpWNginx, TaskWrapperDestroyedWhileRunning) {
    ZvHttpW http;
    const std::string path = m_out.file("medium.bin");
    // A plain pointer, because the test itself deletes the wrapper in the middle of the download.
    ZvTaskW* task = http.DownloadAsync(url("/medium/file.bin").c_str(), wide(path).c_str());
    ASSERT_NE(task, nullptr);
    ASSERT_TRUE(task->Run());
    // Status 4 is set just before the method takes the object's lock; the
    // first percent comes from inside the method, so the lock is held.
    ASSERT_TRUE(zvtest::waitUntil([&] { return task->PercentDone() > 0; }));
    EXPECT_EQ(task->StatusValue(), 4);
    delete task;
    // The download goes on: closing the connections waits for it to end
    // (the task holds the object's lock), and the file is whole.
    EXPECT_TRUE(http.CloseAllConnections());
    // The comparison relies on the call above having waited: read earlier, the file could still be
    // incomplete.
    EXPECT_TRUE(zvtest::TempDir::read(path) == m_file);
}

