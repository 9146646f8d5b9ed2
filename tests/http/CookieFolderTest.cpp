// A cookie folder shared with other programs: documents that are no regular
// file (a symbolic link, a FIFO, a folder), a symbolic link planted where
// older versions put their temporary file, an empty document, documents far
// larger than the bounds allow, and processes that save into one folder at
// once while another reads it. Each beside a regular document that keeps
// working.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/containers/zvHashMap.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "doc/xml/ClsXml.h"
#include "http/CookieTestUtil.h"
#include "http/cookies/CookieFolder.h"
#include "http/cookies/CookieMgr.h"
#include "support/ForkChild.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace zavora {
namespace {

using zvtest::cookieNames;
using zvtest::saveResponse;
using zvtest::sendFrom;

namespace fs = std::filesystem;

class CookieFolderFiles : public ::testing::Test {
protected:
    // Saves "name=1" set by the host into the folder.
    bool set(const std::string& host, const std::string& name) {
        return saveResponse(tmp.path(), nullptr, host.c_str(),
                            "Set-Cookie: " + name + "=1; Path=/\r\n", false, log);
    }
    std::string sent(const std::string& host) {
        return sendFrom(tmp.path(), nullptr, host.c_str(), "/", false, log);
    }
    bool logged(const std::string& line) const {
        return log.text().find(line) != std::string::npos;
    }

    zvtest::RecordingLog log;
    zvtest::TempDir tmp;
};

// What stands at good_example.xml decides what a load and a save do; the
// document of other.example beside it is read and written as always.
// Nothing that is no regular file is followed, read (a FIFO would block the
// request for good) or replaced; an empty document (what a program that died
// while writing leaves) is one without cookies, and the next save writes it.
TEST_F(CookieFolderFiles, OnlyARegularDocumentIsReadOrReplaced) {
    enum class Kind { Regular, Empty, Blank, SymbolicLink, Fifo, Folder };
    struct Row {
        const char* what;
        Kind kind;
        const char* sentBefore;  // by good.example before the save
        bool saved;
        const char* sentAfter;
    };
    const Row rows[] = {
        {"a regular document", Kind::Regular, "old=1", true, "old=1; new=1"},
        {"an empty document", Kind::Empty, "<no jar>", true, "new=1"},
        {"a document of white space", Kind::Blank, "<no jar>", true, "new=1"},
        {"a symbolic link to a document", Kind::SymbolicLink, "<no jar>", false, "<no jar>"},
        {"a FIFO", Kind::Fifo, "<no jar>", false, "<no jar>"},
        {"a folder", Kind::Folder, "<no jar>", false, "<no jar>"},
    };
    const std::string oldDocument =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<cookies>\n"
        "<cookie key=\"good.example,/,old\" v=\"0\"><old>1</old></cookie>\n</cookies>\n";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        zvtest::TempDir dir;
        log.reset();
        const std::string doc = dir.file("good_example.xml");
        const std::string elsewhere = dir.file("target.xml");
        switch (r.kind) {
            case Kind::Regular:
                dir.write("good_example.xml", oldDocument);
                break;
            case Kind::Empty:
                dir.write("good_example.xml", "");
                break;
            case Kind::Blank:
                dir.write("good_example.xml", "\r\n  \n");
                break;
            case Kind::SymbolicLink:
                dir.write("target.xml", oldDocument);
                fs::create_symlink(elsewhere, doc);
                break;
            case Kind::Fifo:
                ASSERT_EQ(zvtest::runCommand("mkfifo '" + doc + "' && echo ok"), "ok\n");
                break;
            case Kind::Folder:
                fs::create_directory(doc);
                break;
        }
        const std::string where = dir.path();
        ASSERT_TRUE(saveResponse(where, nullptr, "other.example", "Set-Cookie: o=1; Path=/\r\n",
                                 false, log));
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(sendFrom(where, nullptr, "good.example", "/", false, log), r.sentBefore);
        EXPECT_EQ(saveResponse(where, nullptr, "good.example", "Set-Cookie: new=1; Path=/\r\n",
                               false, log),
                  r.saved);
        EXPECT_EQ(sendFrom(where, nullptr, "good.example", "/", false, log), r.sentAfter);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        EXPECT_EQ(sendFrom(where, nullptr, "other.example", "/", false, log), "o=1");
        const bool refused =
            r.kind == Kind::SymbolicLink || r.kind == Kind::Fifo || r.kind == Kind::Folder;
        EXPECT_EQ(log.text().find("error: The cookie document is not a regular file") !=
                      std::string::npos,
                  refused)
            << log.text();
        switch (r.kind) {
            case Kind::SymbolicLink:
                EXPECT_TRUE(fs::is_symlink(doc));
                EXPECT_EQ(zvtest::TempDir::read(elsewhere), oldDocument);
                break;
            case Kind::Fifo:
                EXPECT_TRUE(fs::is_fifo(doc));
                break;
            case Kind::Folder:
                EXPECT_TRUE(fs::is_directory(doc));
                break;
            default:
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(doc)));
                EXPECT_EQ(fs::status(doc).permissions() & fs::perms::all,
                          fs::perms::owner_read | fs::perms::owner_write);
        }
    }
}

// Older versions wrote every document through "<document>.tmp", opened the
// ordinary way: a symbolic link planted there had the next save overwrite
// the file it points to. That name is never used now (nor any name that is
// taken), and the link and its target stay as they were.
TEST_F(CookieFolderFiles, APlantedTemporaryNameIsLeftAlone) {
    const std::string victim = tmp.write("victim.txt", "precious\n");
    fs::create_symlink(victim, tmp.file("good_example.xml.tmp"));
    ASSERT_TRUE(set("good.example", "a"));
    ASSERT_TRUE(set("good.example", "b"));
    EXPECT_EQ(zvtest::TempDir::read(victim), "precious\n");
    EXPECT_TRUE(fs::is_symlink(tmp.file("good_example.xml.tmp")));
    EXPECT_EQ(sent("good.example"), "a=1; b=1");
    // No temporary file is left behind.
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(tmp.path())) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{CookieFolder::kLockFileName, "good_example.xml",
                                               "good_example.xml.tmp", "victim.txt"}));
}

// A document an older version left with a cookie of megabytes is read in
// one pass over its bytes: the element is left out unparsed, the cookies
// beside it are sent, and the next save writes the document without it. A
// document larger than any store within the bounds (here a sparse file of
// 300 MB) is refused unread, and left as it is.
TEST_F(CookieFolderFiles, DocumentsFarPastTheBoundsAreTrimmedOrRefused) {
    const std::string huge(4 * 1024 * 1024, 'v');
    tmp.write("good_example.xml",
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<cookies>\n"
              "    <cookie key=\"good.example,/,a\" v=\"0\">\n        <a>1</a>\n    </cookie>\n"
              "    <cookie key=\"good.example,/,huge\" v=\"0\">\n        <huge>" +
                  huge +
                  "</huge>\n    </cookie>\n"
                  "    <cookie key=\"good.example,/,b\" v=\"0\"><b a=\"x>y\">2</b></cookie>\n"
                  "</cookies>\n");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(sent("good.example"), "a=1; b=2");
    EXPECT_TRUE(logged("numLeftOut = 1")) << log.text();
    ASSERT_TRUE(set("good.example", "c"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_LT(fs::file_size(tmp.file("good_example.xml")), 1024u);
    EXPECT_EQ(sent("good.example"), "a=1; b=2; c=1");

    zvtest::TempDir other;
    const std::string big = other.file("good_example.xml");
    { std::ofstream(big) << "<cookies>"; }
    fs::resize_file(big, 300u * 1024 * 1024);
    log.reset();
    EXPECT_EQ(sendFrom(other.path(), nullptr, "good.example", "/", false, log), "<no jar>");
    EXPECT_FALSE(
        saveResponse(other.path(), nullptr, "good.example", "Set-Cookie: c=1\r\n", false, log));
    EXPECT_TRUE(logged("error: The cookie document is larger than the bounds of the store allow"))
        << log.text();
    EXPECT_EQ(fs::file_size(big), 300u * 1024 * 1024);
}

// The pass that cuts oversized elements out, on its own: only elements
// inside the root that pass the bound go (a '>' inside a quoted attribute,
// a comment, a CDATA section and a self-closing element are read as such);
// a text of 1 MiB or less is never looked at.
TEST(CookieFolderTrim, OversizedElementsAreCutInOnePass) {
    const std::string big(kMaxCookieElementBytes, 'x');
    const std::string pad(1024 * 1024, ' ');
    struct Row {
        std::string text;
        std::string want;  // empty: unchanged
    };
    const std::string keep1 = "<cookie key=\"a>b\"><n>1</n></cookie>";
    const std::string keep2 = "<cookie key=\"c\"/>";
    const std::string cut1 = "<cookie key=\"big\"><n>" + big + "</n></cookie>";
    const std::string cut2 = "<cookie key=\"" + big + "\"/>";
    const std::string cut3 =
        "<cookie><!-- </cookie> --><n><![CDATA[</cookie>" + big + "]]></n></cookie>";
    const Row rows[] = {
        {"<cookies>" + keep1 + cut1 + keep2 + "</cookies>" + pad,
         "<cookies>" + keep1 + keep2 + "</cookies>" + pad},
        {"<?xml version=\"1.0\"?><cookies>" + cut2 + keep1 + cut3 + "</cookies>" + pad,
         "<?xml version=\"1.0\"?><cookies>" + keep1 + "</cookies>" + pad},
        // Cut short: the element that never ends goes with the text.
        {"<cookies>" + keep1 + pad + "<cookie><n>" + big, "<cookies>" + keep1 + pad},
        {"<cookies>" + keep1 + keep2 + "</cookies>" + pad, ""},
        {"<cookies><cookie><n>" + std::string(1000 * 1000, 'x') + "</n></cookie></cookies>", ""},
    };
    for (const Row& r : rows) {
        StringBuffer text;
        ASSERT_TRUE(text.appendN(r.text.data(), static_cast<uint32_t>(r.text.size())));
        const uint32_t cut = dropOversizedCookieElements(text);
        const std::string want = r.want.empty() ? r.text : r.want;
        EXPECT_EQ(cut == 0, r.want.empty());
        EXPECT_TRUE(zvtest::str(text) == want) << zvtest::str(text).substr(0, 200);
    }
}

// Two, then three processes save 40 cookies each, one response at a time,
// into one document of one folder, while this one reads the document over
// and over: no save fails, no cookie is lost, and every reading is a whole
// document (never empty, always parsed, never fewer cookies than the one
// before). Before, they lost up to two thirds of the cookies and a reader
// saw the document empty or torn.
TEST(CookieFolderProcesses, ProcessesSavingIntoOneFolderLoseNothing) {
    constexpr int kPerWriter = 40;
    for (int writers : {2, 3}) {
        SCOPED_TRACE(std::to_string(writers) + " writers");
        zvtest::TempDir dir;
        const std::string folder = dir.path();
        const std::string go = dir.file("go");
        std::vector<std::unique_ptr<zvtest::ChildProcess>> children;
        for (int w = 0; w < writers; ++w) {
            children.push_back(std::make_unique<zvtest::ChildProcess>(
                [w, folder, go]() {
                    // All start together.
                    if (!zvtest::waitUntil([&] { return fs::exists(go); },
                                           std::chrono::seconds(10))) {
                        return std::string("no start");
                    }
                    LogNull quiet;
                    int failed = 0;
                    for (int i = 0; i < kPerWriter; ++i) {
                        char line[64];
                        std::snprintf(line, sizeof(line), "Set-Cookie: w%d_%02d=v; Path=/\r\n", w,
                                      i);
                        if (!saveResponse(folder, nullptr, "www.example.com", line, false, quiet)) {
                            ++failed;
                        }
                    }
                    return std::to_string(failed);
                },
                30000));
        }
        dir.write("go", "");
        const size_t all = static_cast<size_t>(writers * kPerWriter);
        const std::string doc = dir.file("example_com.xml");
        size_t readings = 0;
        size_t last = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (last < all && std::chrono::steady_clock::now() < end) {
            if (!fs::exists(doc)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const std::string text = zvtest::TempDir::read(doc);
            ++readings;
            ASSERT_FALSE(text.empty()) << "reading " << readings;
            ClsXml* xml = ClsXml::createNew();
            StringBuffer sb;
            ASSERT_TRUE(sb.append(text.c_str()));
            LogNull quiet;
            const bool parsed = xml->loadXmlText(sb, true, quiet) && xml->tagEquals("cookies");
            const size_t n = parsed ? static_cast<size_t>(xml->getNumChildren()) : 0;
            xml->decRefCountChecked();
            ASSERT_TRUE(parsed) << text;
            ASSERT_GE(n, last) << text;
            last = n;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (auto& child : children) {
            const zvtest::ChildResult r = child->collect();
            EXPECT_TRUE(r.finished);
            EXPECT_EQ(r.output, "0");
        }
        EXPECT_GT(readings, 0u);
        LogNull quiet;
        const std::vector<std::string> names =
            cookieNames(sendFrom(folder, nullptr, "www.example.com", "/", false, quiet));
        EXPECT_EQ(names.size(), all);
        for (int w = 0; w < writers; ++w) {
            for (int i = 0; i < kPerWriter; ++i) {
                char name[16];
                std::snprintf(name, sizeof(name), "w%d_%02d", w, i);
                EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
            }
        }
    }
}

// What other programs put in the folder counts in the store's bound: here
// documents of 19 sites written by hand (no lock taken, no generation
// counted) and a 20th site's saved by another process, 2,999 cookies beside
// the one this process saved first. Its next save knows of them all, finds
// the store past its bound, and brings it down to 2,700 from the sites that
// hold the most.
TEST_F(CookieFolderFiles, OtherProgramsCookiesCountInTheStoresBound) {
    ASSERT_TRUE(set("www.small.com", "s"));
    for (int site = 0; site < 19; ++site) {
        char host[32];
        std::snprintf(host, sizeof(host), "www.site%02d.com", site);
        std::string doc = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<cookies>\n";
        for (int i = 0; i < 150; ++i) {
            const std::string name = "c" + std::to_string(i);
            doc += "<cookie key=\"" + std::string(host) + ",/," + name +
                   "\" v=\"0\" hostOnly=\"yes\"><" + name + ">1</" + name + "></cookie>\n";
        }
        tmp.write(std::string(host + 4, std::strlen(host) - 8) + "_com.xml", doc + "</cookies>\n");
    }
    const std::string folder = tmp.path();
    zvtest::ChildProcess child(
        [folder]() {
            std::string fields;
            for (int i = 0; i < 149; ++i) {
                fields += "Set-Cookie: c" + std::to_string(i) + "=1; Path=/\r\n";
            }
            LogNull quiet;
            return std::string(saveResponse(folder, nullptr, "www.site19.com", fields, false, quiet)
                                   ? "ok"
                                   : "failed");
        },
        20000);
    ASSERT_EQ(child.collect().output, "ok");
    ASSERT_TRUE(set("www.small.com", "t"));
    EXPECT_TRUE(logged("The cookie store is full")) << log.text();
    EXPECT_EQ(sent("www.small.com"), "s=1; t=1");
    size_t total = 2;
    for (int site = 0; site < 20; ++site) {
        char host[32];
        std::snprintf(host, sizeof(host), "www.site%02d.com", site);
        total += cookieNames(sent(host)).size();
    }
    EXPECT_EQ(total, 2700u);
}

}  // namespace
}  // namespace zavora
