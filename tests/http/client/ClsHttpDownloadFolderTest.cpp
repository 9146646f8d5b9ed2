// A file download into a folder the caller checked and holds open
// (ClsHttp::setDownloadFolder): the file, the decoded copy of a gzip-coded
// body and their removal go through the folder's descriptor. The folder is
// renamed and another put in its place (a folder, or a symbolic link to
// someone else's) after it was opened, as another account could where the
// path let it: the body lands in the folder held, never at its old path.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "http/client/ScriptedHttpFixture.h"
#include "support/Hex.h"

namespace {

using zvtest::X;
namespace fs = std::filesystem;

std::string gzipped(const std::string& text) {
    return zvtest::runPython(
        "import sys, gzip\nsys.stdout.buffer.write(gzip.compress(bytes.fromhex('" +
        zvtest::hexOf(text) + "'), mtime=0))");
}

std::string response(int code, const std::string& body, const std::string& fields = "") {
    return zvtest::send("HTTP/1.1 " + std::to_string(code) + " X\r\n" + fields +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The names in a folder, sorted, joined by blanks.
std::string namesIn(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names) {
        out += (out.empty() ? "" : " ") + n;
    }
    return out;
}

class DownloadFolder : public zvtest::ScriptedHttpTest {
protected:
    std::string held = m_dir.file("dest");        // the folder opened
    std::string moved = m_dir.file("dest.held");  // where it is renamed to
    std::string theirs = m_dir.file("theirs");    // what a link in its place leads to
    int m_fd = -1;

    void SetUp() override {
        ScriptedHttpTest::SetUp();
        fs::create_directory(held);
        fs::create_directory(theirs);
        m_fd = open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(m_fd, 0);
        ASSERT_TRUE(m_http->setDownloadFolder(m_fd));
        // The object holds its own duplicate: the caller's may go.
        close(m_fd);
        m_fd = -1;
    }
};

TEST_F(DownloadFolder, TheBodyGoesThroughTheFolderHeldOpen) {
    const std::string plain = "the installer body\n" + std::string(5000, 'z');
    const std::string page = "<h1>not found</h1>";
    start({
        {"/plain", response(200, plain)},
        {"/coded", response(200, gzipped(plain), "Content-Encoding: gzip\r\n")},
        {"/stored.gz", response(200, gzipped(plain), "Content-Encoding: gzip\r\n")},
        {"/missing", response(404, page)},
    });
    struct Case {
        const char* what;
        const char* path;
        const char* name;
        std::function<void()> before;  // in the folder held, before the download
        bool ok;
        std::string content;  // of the name in the folder held; "" when absent
    };
    const Case cases[] = {
        {"a body", "/plain", "a.bin", [] {}, true, plain},
        {"a gzip-coded body, decoded beside it", "/coded", "b.bin", [] {}, true, plain},
        {"a .gz name keeps the coded body", "/stored.gz", "c.gz", [] {}, true, gzipped(plain)},
        {"a 404: the file made is removed", "/missing", "d.bin", [] {}, false, ""},
        {"a symbolic link of the name is replaced, not followed", "/plain", "e.bin",
         [&] { fs::create_symlink(theirs + "/target", moved + "/e.bin"); }, true, plain},
    };
    // The folder moves away after it was opened, and a link to another
    // folder takes its path.
    fs::rename(held, moved);
    fs::create_directory_symlink(theirs, held);
    m_dir.write("theirs/target", "theirs");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.before();
        X url(this->url(c.path));
        X name(c.name);
        EXPECT_EQ(m_http->Download(url, name, nullptr), c.ok) << lastError();
        const std::string at = moved + "/" + c.name;
        if (c.content.empty()) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
        } else {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
            EXPECT_EQ(zvtest::TempDir::read(at), c.content);
            struct stat st {};
            ASSERT_EQ(stat(at.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        EXPECT_NE(lastError().find("Writing through the descriptor of the download folder."),
                  std::string::npos);
        // Nothing beside it, and nothing where the path now leads.
        EXPECT_EQ(namesIn(moved).find(".tmp"), std::string::npos) << namesIn(moved);
        EXPECT_EQ(namesIn(theirs), "target");
        EXPECT_EQ(zvtest::TempDir::read(theirs + "/target"), "theirs");
    }

    // A folder of the name is neither followed nor removed.
    fs::create_directory(moved + "/g");
    X url0(this->url("/plain"));
    X folderName("g");
    EXPECT_FALSE(m_http->Download(url0, folderName, nullptr));
    EXPECT_NE(lastError().find("Local path is not a regular file."), std::string::npos);
    EXPECT_TRUE(fs::is_directory(moved + "/g"));

    // A local path with a folder part is a path, as without the setting.
    X url(this->url("/plain"));
    X path(theirs + "/by-path.bin");
    EXPECT_TRUE(m_http->Download(url, path, nullptr)) << lastError();
    EXPECT_EQ(zvtest::TempDir::read(theirs + "/by-path.bin"), plain);
    // Without the setting a plain name is a path from the working folder.
    ASSERT_TRUE(m_http->setDownloadFolder(-1));
    const fs::path cwd = fs::current_path();
    fs::current_path(theirs);
    X name("f.bin");
    EXPECT_TRUE(m_http->Download(url, name, nullptr)) << lastError();
    fs::current_path(cwd);
    EXPECT_EQ(zvtest::TempDir::read(theirs + "/f.bin"), plain);
    EXPECT_FALSE(fs::exists(moved + "/f.bin"));
}

}  // namespace
