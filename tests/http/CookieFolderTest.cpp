// A cookie folder shared with other programs: documents that are no regular
// file (a symbolic link, a FIFO, a folder), a symbolic link planted where
// older versions put their temporary file, an empty document, documents far
// larger than the bounds allow, processes that save into one folder at once
// while another reads it, a lock file that a clean-up removes, one that is a
// link or another account's, and the temporary file of a saver that was
// killed. Each beside a regular document or plain saves that keep working.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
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
// inside the root that pass the bound once unescaped go (a '>' inside a
// quoted attribute, a comment, a CDATA section and a self-closing element
// are read as such; an element of 4,000 escaped '&', 76 KB as written, holds
// 12 KB and stays; 70,000 "&amp;" hold 70,000 bytes and go); a text of 1 MiB
// or less is never looked at.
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
    std::string amps, tag;
    for (int i = 0; i < 4000; ++i) {
        amps += "&amp;";
        tag += "__x26__";
    }
    const std::string keep3 =
        "<cookie key=\"a.example,/," + amps + "\" v=\"0\"><" + tag + ">v</" + tag + "></cookie>";
    std::string manyAmps;
    for (int i = 0; i < 70000; ++i) {
        manyAmps += "&amp;";
    }
    const std::string cut4 = "<cookie key=\"a\"><n>" + manyAmps + "</n></cookie>";
    const Row rows[] = {
        {"<cookies>" + keep1 + cut1 + keep2 + "</cookies>" + pad,
         "<cookies>" + keep1 + keep2 + "</cookies>" + pad},
        {"<?xml version=\"1.0\"?><cookies>" + cut2 + keep1 + cut3 + "</cookies>" + pad,
         "<?xml version=\"1.0\"?><cookies>" + keep1 + "</cookies>" + pad},
        // Cut short: the element that never ends goes with the text.
        {"<cookies>" + keep1 + pad + "<cookie><n>" + big, "<cookies>" + keep1 + pad},
        {"<cookies>" + keep1 + keep2 + "</cookies>" + pad, ""},
        {"<cookies>" + keep3 + cut4 + keep1 + "</cookies>" + pad,
         "<cookies>" + keep3 + keep1 + "</cookies>" + pad},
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

// At the bound of 150 cookies, this process's object U sends the site's
// cookies (a load, and the marks of their use), and another process sets s
// (of another path, so that U's requests to "/" never send it), evicting
// its oldest, c000. When s comes after U's load, U's next response sets u
// and its save evicts the cookie U used least recently, not s: a cookie
// written after the saving object's load counts as used at its write.
// Before, U's marks, which knew only what U sent, made s the least recently
// used, and the save evicted the newest cookie of the store. When U sent
// only half of the cookies, the save evicts the first of the others (c075),
// by U's order of use rather than the document's (c001). Beside a later
// request of U, whose load saw s already and which sent the others after:
// its save evicts s, the least recently used then; unless the other process
// deleted s after that load and set it again exactly as it was: s is then
// newer than U's view, as a new cookie is (before, its element read as the
// one U had seen, and s was evicted).
TEST(CookieFolderProcesses, ACookieSetAfterTheSavingRequestsLoadOutlivesTheSave) {
    struct Row {
        const char* what;
        bool sAfterTheLoad;
        bool sentAll;  // else U's requests send c000 to c074 alone
        size_t sent;
        const char* evicted;
        bool setAgain = false;  // s deleted and set again as it was after U's load
    };
    const Row rows[] = {
        {"s set after U's load", true, true, 150, "c001"},
        {"s set after U's load, half of the cookies sent", true, false, 75, "c075"},
        {"s set before U's load (control)", false, true, 149, "s"},
        {"s set before U's load, deleted and set again as it was after it", false, true, 149,
         "c001", true},
    };
    const char* kHost = "www.example.com";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        zvtest::TempDir dir;
        const std::string folder = dir.path();
        const std::string doc = dir.file("example_com.xml");
        zvtest::CookieObject u(folder, kHost);
        std::string fields;
        char line[64];
        for (int i = 0; i < 150; ++i) {
            std::snprintf(line, sizeof(line), "Set-Cookie: c%03d=1; Path=/%s\r\n", i,
                          r.sentAll || i < 75 ? "" : "b");
            fields += line;
        }
        ASSERT_TRUE(u.respond(fields));
        const std::string go = dir.file("go");
        const std::string again = r.setAgain ? dir.file("again") : std::string();
        const std::string once = dir.file("once");
        zvtest::ChildProcess other(
            [folder, go, again, once, kHost] {
                LogNull quiet;
                // Set, and sent (a use in that process).
                auto setAndSend = [&](const char* before) {
                    return (before == nullptr ||
                            saveResponse(folder, nullptr, kHost, before, false, quiet)) &&
                           saveResponse(folder, nullptr, kHost, "Set-Cookie: s=1; Path=/s\r\n",
                                        false, quiet) &&
                           sendFrom(folder, nullptr, kHost, "/s", false, quiet).find("s=1") !=
                               std::string::npos;
                };
                if (!zvtest::waitUntil([&] { return fs::exists(go); }, std::chrono::seconds(30))) {
                    return std::string("no start");
                }
                if (!setAndSend(nullptr)) {
                    return std::string("failed");
                }
                if (again.empty()) {
                    return std::string("set");
                }
                std::ofstream(once) << "";
                if (!zvtest::waitUntil([&] { return fs::exists(again); },
                                       std::chrono::seconds(30))) {
                    return std::string("no start");
                }
                return std::string(
                    setAndSend("Set-Cookie: s=; Path=/s; Expires=Thu, 01 Jan 1970 00:00:00 GMT\r\n")
                        ? "set"
                        : "failed");
            },
            30000);
        if (!r.sAfterTheLoad) {
            dir.write("go", "");
            if (r.setAgain) {
                ASSERT_TRUE(zvtest::waitUntil([&] { return fs::exists(once); }));
            } else {
                ASSERT_EQ(other.collect().output, "set");
            }
        }
        EXPECT_EQ(cookieNames(u.cookieLine()).size(), r.sent);
        if (r.sAfterTheLoad) {
            dir.write("go", "");
            ASSERT_EQ(other.collect().output, "set");
        }
        if (r.setAgain) {
            dir.write("again", "");
            ASSERT_EQ(other.collect().output, "set");
        }
        EXPECT_EQ(zvtest::TempDir::read(doc).find("<c000>"), std::string::npos);
        ASSERT_TRUE(u.respond("Set-Cookie: u=1; Path=/\r\n"));
        EXPECT_TRUE(u.logged("numEvicted = 1")) << u.log.text();
        const std::string after = zvtest::TempDir::read(doc);
        EXPECT_EQ(zvtest::cookieElements(after), 150u);
        for (const char* name : {"s", "c001", "c075", "u"}) {
            const std::string tag = "<" + std::string(name) + ">";
            EXPECT_EQ(after.find(tag) != std::string::npos, std::strcmp(name, r.evicted) != 0)
                << name;
        }
    }
}

// The names in the folder, sorted.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Eight processes, each an HTTP object, save 15 responses of a new cookie
// each into one folder while this one, as a clean-up would, removes the
// folder's lock file every 20 ms: no cookie is lost. Savers that waited on a
// lock file that was removed take the new one; one whose lock file is gone
// when it is about to replace the document keeps its cookies for its next
// save (here, one more response after the clean-up stopped). Before, the
// savers that had waited on the old file wrote beside those of the new one,
// and some 14 to 27 of 120 cookies were lost. Beside the same with the lock
// file left alone.
TEST(CookieFolderProcesses, ARemovedLockFileLeavesNothingStale) {
    constexpr int kSavers = 8;
    constexpr int kResponses = 15;
    for (const bool cleanUp : {false, true}) {
        SCOPED_TRACE(cleanUp ? "lock file removed every 20 ms" : "lock file left alone");
        zvtest::TempDir dir;
        const std::string folder = dir.path();
        const std::string lockFile = dir.file(CookieFolder::kLockFileName);
        std::vector<std::unique_ptr<zvtest::ChildProcess>> children;
        for (int p = 0; p < kSavers; ++p) {
            children.push_back(std::make_unique<zvtest::ChildProcess>(
                [p, &dir, folder]() {
                    if (!zvtest::waitUntil([&] { return fs::exists(dir.file("go")); })) {
                        return std::string("no start");
                    }
                    zvtest::CookieObject object(folder, "www.example.com");
                    for (int i = 0; i < kResponses; ++i) {
                        char line[64];
                        std::snprintf(line, sizeof(line), "Set-Cookie: w%d_%02d=1; Path=/\r\n", p,
                                      i);
                        (void)object.respond(line);
                    }
                    dir.write("done" + std::to_string(p), "");
                    if (!zvtest::waitUntil([&] { return fs::exists(dir.file("stop")); },
                                           std::chrono::seconds(30))) {
                        return std::string("no stop");
                    }
                    (void)object.respond("Set-Cookie: end" + std::to_string(p) + "=1; Path=/\r\n");
                    return std::string(object.logged("the cookies wait in the process") ? "kept"
                                                                                        : "ok");
                },
                60000));
        }
        dir.write("go", "");
        int removals = 0;
        auto allDone = [&] {
            for (int p = 0; p < kSavers; ++p) {
                if (!fs::exists(dir.file("done" + std::to_string(p)))) {
                    return false;
                }
            }
            return true;
        };
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!allDone() && std::chrono::steady_clock::now() < end) {
            if (cleanUp && ::unlink(lockFile.c_str()) == 0) {
                ++removals;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        dir.write("stop", "");
        for (auto& child : children) {
            const zvtest::ChildResult r = child->collect();
            EXPECT_TRUE(r.finished);
            EXPECT_EQ(r.output, "ok");
        }
        EXPECT_EQ(removals > 0, cleanUp);
        LogNull quiet;
        const std::vector<std::string> names =
            cookieNames(sendFrom(folder, nullptr, "www.example.com", "/", false, quiet));
        std::set<std::string> want;
        for (int p = 0; p < kSavers; ++p) {
            want.insert("end" + std::to_string(p));
            for (int i = 0; i < kResponses; ++i) {
                char name[16];
                std::snprintf(name, sizeof(name), "w%d_%02d", p, i);
                want.insert(name);
            }
        }
        std::vector<std::string> missing;
        for (const std::string& n : want) {
            if (std::find(names.begin(), names.end(), n) == names.end()) {
                missing.push_back(n);
            }
        }
        EXPECT_TRUE(missing.empty()) << missing.size() << " lost, first " << missing.front() << " ("
                                     << removals << " removals)";
        EXPECT_EQ(names.size(), want.size());
    }
}

// A clean-up that removes the lock file just as a save took its lock (a
// hook between the lock and the save's look at the name): the save finds
// that the name no longer names the file it locked, takes the new one and
// writes at once. Had it kept the lock of the removed file, a writer of the
// new one could write beside it, and its check before the rename would
// find the lock lost and keep the cookies rather than write them. Beside
// the same save with the lock file left alone.
TEST_F(CookieFolderFiles, ALockFileRemovedAsItIsTakenIsTakenAgain) {
    static std::string s_lockFile;
    static std::atomic<bool> s_remove{false};
    static std::atomic<int> s_taken{0};
    for (const bool remove : {false, true}) {
        SCOPED_TRACE(remove ? "lock file removed as it is taken" : "lock file left alone");
        zvtest::TempDir dir;
        ASSERT_TRUE(saveResponse(dir.path(), nullptr, "good.example", "Set-Cookie: a=1; Path=/\r\n",
                                 false, log));
        s_lockFile = dir.file(CookieFolder::kLockFileName);
        s_remove = remove;
        s_taken = 0;
        log.reset();
        {
            const zvtest::LockHook hook([](CookieFolder::LockStep step) {
                if (step == CookieFolder::LockStep::Taken && s_taken++ == 0 && s_remove) {
                    (void)::unlink(s_lockFile.c_str());
                }
            });
            EXPECT_TRUE(saveResponse(dir.path(), nullptr, "good.example",
                                     "Set-Cookie: b=1; Path=/\r\n", false, log))
                << log.text();
        }
        EXPECT_EQ(s_taken, remove ? 2 : 1);
        EXPECT_FALSE(logged("removed or replaced while it was held")) << log.text();
        EXPECT_EQ(sendFrom(dir.path(), nullptr, "good.example", "/", false, log), "a=1; b=1");
        EXPECT_TRUE(fs::is_regular_file(s_lockFile));
    }
}

// A document is removed (a purge or a move that empties it) only while the
// folder's lock file is still the one locked: once it was removed, another
// writer may hold the folder and may just have written the document.
TEST_F(CookieFolderFiles, ADocumentIsRemovedOnlyWhileTheLockIsStillNamed) {
    for (const bool removeLock : {false, true}) {
        SCOPED_TRACE(removeLock ? "lock file removed while held" : "lock file in place");
        zvtest::TempDir dir;
        ASSERT_TRUE(saveResponse(dir.path(), nullptr, "good.example", "Set-Cookie: a=1; Path=/\r\n",
                                 false, log));
        const std::string doc = dir.file("good_example.xml");
        ASSERT_TRUE(fs::is_regular_file(doc));
        LogNull quiet;
        CookieFolder folder;
        ASSERT_EQ(folder.openLocked(dir.path().c_str(), 0, quiet), CookieFolder::Lock::Held);
        if (removeLock) {
            ASSERT_EQ(::unlink(dir.file(CookieFolder::kLockFileName).c_str()), 0);
        }
        EXPECT_EQ(folder.removeDocument("good_example.xml"), !removeLock);
        EXPECT_EQ(folder.lockLost(), removeLock);
        EXPECT_EQ(fs::exists(doc), removeLock);
    }
}

// What stands at the lock file's name decides whether a save writes: a
// regular file of the user with one name is locked and written as always;
// a hard link to another file of the user (whose first bytes the count of
// changes would overwrite) in a folder other accounts may write, a symbolic
// link, and a file of another account (which would hold every save for
// good) are refused, said so in the log, and what they lead to is left as
// it was. The response's cookies then wait as for a busy folder: the
// process sends them. Loads never need the lock.
TEST_F(CookieFolderFiles, ALockFileThatIsNoPlainFileOfTheUserIsRefused) {
    enum class Kind { Regular, HardLink, SymbolicLink, OtherAccount };
    struct Row {
        const char* what;
        Kind kind;
    };
    const Row rows[] = {
        {"a regular file of the user", Kind::Regular},
        {"a hard link to another file of the user", Kind::HardLink},
        {"a symbolic link to another file of the user", Kind::SymbolicLink},
        {"a file of another account", Kind::OtherAccount},
    };
    const std::string precious = "precious contents of another file\n";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.kind == Kind::OtherAccount && ::geteuid() != 0) {
            continue;  // only root can give a file to another account
        }
        zvtest::TempDir dir;
        log.reset();
        const std::string lockFile = dir.file(CookieFolder::kLockFileName);
        const std::string victim = dir.write("victim.txt", precious);
        switch (r.kind) {
            case Kind::Regular:
                break;
            case Kind::HardLink:
                fs::create_hard_link(victim, lockFile);
                // Where another account could have made the link.
                fs::permissions(dir.path(), fs::perms::others_write, fs::perm_options::add);
                break;
            case Kind::SymbolicLink:
                fs::create_symlink(victim, lockFile);
                break;
            case Kind::OtherAccount:
                dir.write(CookieFolder::kLockFileName, "");
                ASSERT_EQ(::chown(lockFile.c_str(), zvtest::unusedUid(), static_cast<gid_t>(-1)),
                          0);
                break;
        }
        const bool plain = r.kind == Kind::Regular;
        EXPECT_TRUE(saveResponse(dir.path(), nullptr, "good.example", "Set-Cookie: a=1; Path=/\r\n",
                                 false, log));
        EXPECT_EQ(logged("error: The lock file of the cookie folder is not a regular file of this "
                         "user with one link"),
                  !plain)
            << log.text();
        EXPECT_EQ(logged("the cookies wait in the process"), !plain) << log.text();
        EXPECT_EQ(sendFrom(dir.path(), nullptr, "good.example", "/", false, log), "a=1");
        EXPECT_EQ(fs::exists(dir.file("good_example.xml")), plain);
        EXPECT_EQ(zvtest::TempDir::read(victim), precious);
        if (r.kind == Kind::HardLink) {
            EXPECT_EQ(fs::hard_link_count(victim), 2u);
        }
        if (r.kind == Kind::SymbolicLink) {
            EXPECT_TRUE(fs::is_symlink(lockFile));
        }
    }
}

// A copy of the cookie folder made by linking its files (cp -al, as a
// snapshot or a tool that links identical files makes it) gives the lock
// file a second name. In a folder of the user that no other account may
// write, the next save sets the lock file aside (the copy's file, linked to
// it, unchanged), makes it anew and writes, and so do the saves after it: a
// new object sends the cookies. Before, every save was refused for good and
// its cookies dropped while the request reported success. Where another
// account could have made the link (a folder others may write) the refusal
// stays, said in the request's log, and the response's cookie waits as for
// a busy folder: every object of the process sends it, and the folder's
// document is left as it was. Beside the same saves with no copy.
TEST_F(CookieFolderFiles, AHardLinkCopyOfTheFolderDoesNotStopItsSaves) {
    if (!zvtest::haveCommand("cp")) {
        GTEST_SKIP() << "cp is missing";
    }
    struct Row {
        const char* what;
        bool copy;          // cp -al of the folder after its first save
        bool openToOthers;  // the folder lets others write
    };
    const Row rows[] = {
        {"no copy", false, false},
        {"a copy by cp -al", true, false},
        {"a copy by cp -al of a folder others may write", true, true},
    };
    const char* kHost = "www.example.com";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        zvtest::TempDir dir;
        const std::string folder = dir.file("jar");
        fs::create_directories(folder);
        ASSERT_TRUE(zvtest::CookieObject(folder, kHost).respond("Set-Cookie: a=1; Path=/\r\n"));
        const std::string copy = dir.file("copy");
        const std::string copiedLock = copy + "/" + CookieFolder::kLockFileName;
        std::string lockBytes, docBytes;
        if (r.copy) {
            bool ok = false;
            (void)zvtest::runCommand("cp -al '" + folder + "' '" + copy + "'", &ok);
            ASSERT_TRUE(ok);
            ASSERT_EQ(fs::hard_link_count(copiedLock), 2u);
            lockBytes = zvtest::TempDir::read(copiedLock);
            docBytes = zvtest::TempDir::read(copy + "/example_com.xml");
        }
        if (r.openToOthers) {
            fs::permissions(folder, fs::perms::others_write, fs::perm_options::add);
        }
        const bool setAside = r.copy && !r.openToOthers;
        const bool refused = r.copy && r.openToOthers;
        zvtest::CookieObject o(folder, kHost);
        for (const char* name : {"b", "c"}) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(o.respond("Set-Cookie: " + std::string(name) + "=1; Path=/\r\n"));
            EXPECT_EQ(o.logged("it is set aside, unchanged, and made anew"),
                      setAside && name[0] == 'b')
                << o.log.text();
            EXPECT_EQ(o.logged("error: The lock file of the cookie folder is not a regular file"),
                      refused)
                << o.log.text();
            EXPECT_EQ(o.logged("the cookies wait in the process"), refused) << o.log.text();
        }
        EXPECT_EQ(zvtest::CookieObject(folder, kHost).cookieLine(), "a=1; b=1; c=1");
        EXPECT_EQ(zvtest::cookieElements(zvtest::TempDir::read(folder + "/example_com.xml")),
                  refused ? 1u : 3u);
        if (r.copy) {
            EXPECT_EQ(zvtest::TempDir::read(copiedLock), lockBytes);
            EXPECT_EQ(zvtest::TempDir::read(copy + "/example_com.xml"), docBytes);
            EXPECT_EQ(fs::hard_link_count(copiedLock), 2u);
            const std::string setAsideAs = folder + "/" + CookieFolder::kSetAsideName;
            EXPECT_EQ(fs::exists(setAsideAs), setAside);
            EXPECT_TRUE(fs::equivalent(
                copiedLock, setAside ? setAsideAs : folder + "/" + CookieFolder::kLockFileName));
        }
        EXPECT_EQ(fs::hard_link_count(folder + "/" + CookieFolder::kLockFileName),
                  refused ? 2u : 1u);
    }
}

// A saver killed between the create of its temporary file and its rename
// (here a process that made one as a saver does, with cookie values in it,
// and was killed) leaves the file; the next save, which holds the folder's
// lock, removes it. A temporary file that a live saver holds, and names of
// other patterns (an older version's, anyone's) are left alone. Beside
// plain saves, which leave no temporary file behind.
TEST_F(CookieFolderFiles, AKilledSaversTemporaryFileIsGoneAfterTheNextSave) {
    ASSERT_TRUE(set("www.example.com", "a"));
    ASSERT_TRUE(set("www.example.com", "b"));
    EXPECT_EQ(namesIn(tmp.path()),
              (std::vector<std::string>{CookieFolder::kLockFileName, "example_com.xml"}));

    // The name a saver gives its file: the document's, its process id, a
    // random figure of its process and a count.
    auto temporaryName = [](int pid, int count) {
        return ".example_com.xml." + std::to_string(pid) + "-0123456789abcdef-" +
               std::to_string(count) + ".tmp";
    };
    const std::string ready = tmp.file("ready");
    const pid_t saver = ::fork();
    ASSERT_GE(saver, 0);
    if (saver == 0) {
        // Only calls a forked child of a threaded process may make.
        char name[128];
        std::snprintf(name, sizeof(name), "%s/.example_com.xml.%d-0123456789abcdef-1.tmp",
                      tmp.path().c_str(), static_cast<int>(::getpid()));
        const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 && ::flock(fd, LOCK_EX) == 0) {
            const char text[] = "<cookies><cookie key=\"www.example.com,/,sid\"><sid>s3cr3t";
            (void)::write(fd, text, sizeof(text) - 1);
            (void)::close(::open(ready.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        }
        for (;;) {
            ::pause();
        }
    }
    const bool made = zvtest::waitUntil([&] { return fs::exists(ready); });
    ::kill(saver, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(saver, &status, 0), saver);
    ASSERT_TRUE(made);
    fs::remove(ready);
    const std::string dead = temporaryName(saver, 1);
    ASSERT_TRUE(fs::exists(tmp.file(dead)));

    // A live saver's file, held by this process's own descriptor.
    const std::string live = temporaryName(::getpid() + 1, 7);
    const int liveFd = ::open(tmp.write(live, "<cookies>").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(liveFd, 0);
    ASSERT_EQ(::flock(liveFd, LOCK_EX), 0);
    const std::vector<std::string> others = {"example_com.xml.tmp", ".example_com.xml.tmp",
                                             ".notes.1-2-3.tmp", "mine.tmp"};
    for (const std::string& n : others) {
        tmp.write(n, "x");
    }

    ASSERT_TRUE(set("www.example.com", "c"));
    ::close(liveFd);
    std::vector<std::string> want = others;
    want.push_back(CookieFolder::kLockFileName);
    want.push_back("example_com.xml");
    want.push_back(live);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(namesIn(tmp.path()), want);
    EXPECT_EQ(sent("www.example.com"), "a=1; b=1; c=1");
}

// A document of small cookies far past the bounds (2 MiB, 30,000 cookies of
// one site, as an older version or another program may leave it: ten times
// what the store holds in all, past the size at which a document is looked
// over before its parse) costs the first request its parse, once: that load
// trims it to the bound of the site, as a save would, and writes it back.
// The next request, of this process or another, reads a small document and
// sends what the first sent.
TEST_F(CookieFolderFiles, ADocumentPastTheBoundsIsTrimmedByItsFirstLoad) {
    constexpr int kCookies = 30000;
    std::string doc = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<cookies>\n";
    doc.reserve(kCookies * 80 + 64);
    char element[96];
    for (int i = 0; i < kCookies; ++i) {
        std::snprintf(element, sizeof(element),
                      "<cookie key=\"good.example,/,c%06d\" v=\"0\"><c%06d>1</c%06d></cookie>\n", i,
                      i, i);
        doc += element;
    }
    doc += "</cookies>\n";
    ASSERT_GT(doc.size(), 2u * 1024 * 1024);
    const std::string path = tmp.write("good_example.xml", doc);
    doc.clear();

    const std::string first = sent("good.example");
    EXPECT_TRUE(logged("The cookie document held more than the bounds allow: it is trimmed"))
        << log.text();
    EXPECT_LT(fs::file_size(path), 64u * 1024);
    const std::vector<std::string> names = cookieNames(first);
    ASSERT_EQ(names.size(), CookieMgr::kMaxCookiesPerDomain);
    // The ones a save keeps: the last of the document.
    std::snprintf(element, sizeof(element), "c%06d",
                  kCookies - static_cast<int>(CookieMgr::kMaxCookiesPerDomain));
    EXPECT_EQ(names.front(), element);

    log.reset();
    const int64_t t0 = zvtest::steadyMs();
    EXPECT_EQ(sent("good.example"), first);
    EXPECT_LT(zvtest::steadyMs() - t0, 2000);
    EXPECT_FALSE(logged("trimDocument")) << log.text();
    const std::string folder = tmp.path();
    const zvtest::ChildResult other = zvtest::runInChild(
        [folder]() {
            LogNull quiet;
            const int64_t start = zvtest::steadyMs();
            std::string line = sendFrom(folder, nullptr, "good.example", "/", false, quiet);
            return zvtest::steadyMs() - start < 2000 ? line : std::string("slow");
        },
        20000);
    EXPECT_EQ(other.output, first);
}

// A cookie of 4,000 '&' in its name is stored as an element of some 76 KB
// (each '&' is "__x26__" twice in the tags and "&amp;" in the key), more
// than the bound of 64 KiB an element is cut at in a document past 1 MiB;
// once unescaped it holds 4 KB, as any cookie may, and is kept and sent.
// Beside an element of a value far larger than any cookie, which is cut.
TEST_F(CookieFolderFiles, ALargeEscapedCookieIsSentPastOneMiB) {
    const std::string name(4000, '&');
    ASSERT_TRUE(saveResponse(tmp.path(), nullptr, "good.example",
                             "Set-Cookie: " + name + "=v; Path=/\r\n", false, log));
    const std::string path = tmp.file("good_example.xml");
    std::string doc = zvtest::TempDir::read(path);
    ASSERT_GT(doc.size(), 70000u);
    const size_t close = doc.rfind("</cookies>");
    ASSERT_NE(close, std::string::npos);
    doc.insert(close, "<cookie key=\"good.example,/,big\" v=\"0\"><big>" +
                          std::string(70 * 1024, 'x') + "</big></cookie>\n" +
                          std::string(1024 * 1024, ' '));
    tmp.write("good_example.xml", doc);
    log.reset();
    EXPECT_EQ(sent("good.example"), name + "=v");
    EXPECT_TRUE(logged("numLeftOut = 1")) << log.text();
}


// The lock file's journal of changes is read back from a file any program of
// the user may have written: damaged (cut short, bits flipped, its words
// pointing anywhere) it is read as far as it holds together or as none,
// never past what was read, and the next save writes and the next request
// sends as always. Beside the journal as a save left it.
TEST_F(CookieFolderFiles, ADamagedJournalIsReadAsFarAsItHoldsTogether) {
    ASSERT_TRUE(set("good.example", "a"));
    ASSERT_TRUE(saveResponse(tmp.path(), nullptr, "good.example",
                             "Set-Cookie: b=1; Path=/\r\nSet-Cookie: a=; Max-Age=0; Path=/\r\n",
                             false, log));
    const std::string lockPath = tmp.file(CookieFolder::kLockFileName);
    const std::string good = zvtest::TempDir::read(lockPath);
    ASSERT_GT(good.size(), size_t{CookieFolder::kJournalStart});
    {
        LogNull quiet;
        CookieFolder folder;
        ASSERT_TRUE(folder.open(tmp.path().c_str(), quiet));
        CookieFolder::Changes changes;
        ASSERT_TRUE(folder.readChanges(changes));
        EXPECT_NE(changes.lastOf.size(), 0u);
    }

    auto word = [](std::string bytes, size_t at, uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            bytes[at + i] = static_cast<char>(v >> (8 * i));
        }
        return bytes;
    };
    std::vector<std::pair<std::string, std::string>> mutants = {{"as saved", good}};
    for (size_t n : {size_t{0}, size_t{7}, size_t{8}, size_t{40}, size_t{47}, size_t{48},
                     size_t{63}, size_t{64}, size_t{70}, size_t{78}, good.size() - 1}) {
        mutants.emplace_back("cut at " + std::to_string(n), good.substr(0, n));
    }
    const uint64_t big = uint64_t{1} << 62;
    const struct {
        const char* what;
        size_t at;
        uint64_t v;
    } words[] = {
        {"start before the records", 16, 8},       {"start past the end", 16, big},
        {"end far past the file", 24, 64 + 4096},  {"end at the largest journal", 24, 64 + (16u << 20)},
        {"end past the largest journal", 24, big}, {"end at the top", 24, ~uint64_t{0}},
        {"last stamp at the top", 8, ~uint64_t{0}}, {"covered since the top", 32, ~uint64_t{0}},
        {"uses at the top", 40, ~uint64_t{0}},
    };
    for (const auto& w : words) {
        mutants.emplace_back(w.what, word(good, w.at, w.v));
    }
    // A record's length and the length of its document's name: none, one
    // short, one past, and the largest.
    for (uint32_t len : {0u, 14u, 15u, 16u, 0xffffu, 0xffffffffu}) {
        std::string m = good;
        for (int i = 0; i < 4; ++i) {
            m[CookieFolder::kJournalStart + i] = static_cast<char>(len >> (8 * i));
        }
        mutants.emplace_back("record length " + std::to_string(len), m);
        std::string d = good;
        d[CookieFolder::kJournalStart + 13] = static_cast<char>(len);
        d[CookieFolder::kJournalStart + 14] = static_cast<char>(len >> 8);
        mutants.emplace_back("name length " + std::to_string(len & 0xffff), d);
    }
    // Every bit of the header and of the first record, and a byte of every
    // record after it.
    for (size_t at = 0; at < std::min(good.size(), size_t{CookieFolder::kJournalStart} + 40); ++at) {
        std::string m = good;
        const int bit = static_cast<int>(at % 8);
        m[at] = static_cast<char>(m[at] ^ (1 << bit));
        mutants.emplace_back("bit " + std::to_string(bit) + " of byte " + std::to_string(at), m);
    }
    for (size_t at = CookieFolder::kJournalStart + 40; at < good.size(); at += 7) {
        std::string m = good;
        m[at] = static_cast<char>(m[at] ^ 0x80);
        mutants.emplace_back("byte " + std::to_string(at), m);
    }

    int round = 0;
    for (const auto& [what, bytes] : mutants) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(zvtest::TempDir::read(tmp.write(CookieFolder::kLockFileName, bytes)) == bytes);
        {
            LogNull quiet;
            CookieFolder folder;
            ASSERT_TRUE(folder.open(tmp.path().c_str(), quiet));
            CookieFolder::Changes changes;
            (void)folder.readChanges(changes);
            (void)folder.view();
        }
        const std::string value = std::to_string(round++);
        ASSERT_TRUE(saveResponse(tmp.path(), nullptr, "good.example",
                                 "Set-Cookie: c=" + value + "; Path=/\r\n", false, log));
        const std::string line = sent("good.example");
        EXPECT_NE(line.find("c=" + value), std::string::npos) << line;
        EXPECT_NE(line.find("b=1"), std::string::npos) << line;
        EXPECT_EQ(line.find("a=1"), std::string::npos) << line;
        // What the save left holds together again.
        LogNull quiet;
        CookieFolder folder;
        ASSERT_TRUE(folder.open(tmp.path().c_str(), quiet));
        CookieFolder::Changes changes;
        EXPECT_TRUE(folder.readChanges(changes));
        EXPECT_NE(changes.last, 0u);
        EXPECT_TRUE(std::any_of(changes.lastOf.begin(), changes.lastOf.end(),
                                [&](const auto& kv) { return kv.second == changes.last; }))
            << "the save's change is in the journal";
    }
}

}  // namespace
}  // namespace zavora
