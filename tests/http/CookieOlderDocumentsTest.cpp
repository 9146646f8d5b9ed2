// Documents an older version named by its built-in base-domain rule (every
// site under github.io in github_io.xml, a.city.ca.us apart from the other
// hosts of city.ca.us in a_city_ca_us.xml) in a folder of today: a sibling's
// deletion or value reaches them, one past the bounds costs one load, a load
// never writes their cookies into today's document, and their move writes no
// more than the store keeps. Each beside the same cookies under today's names
// (for the document past the bounds, the test of CookieFolderFiles).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/log/LogNull.h"
#include "http/CookieTestUtil.h"
#include "http/cookies/CookieFolder.h"
#include "http/cookies/CookieMgr.h"
#include "support/ForkChild.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace zavora {
namespace {

using zvtest::cookieElements;
using zvtest::saveResponse;
using zvtest::sendFrom;
using zvtest::sortedCookies;

namespace fs = std::filesystem;

// A "cookie" element as every version writes it.
std::string element(const std::string& key, const std::string& name, const std::string& value,
                    bool hostOnly) {
    return "<cookie key=\"" + key + "\" v=\"0\"" + (hostOnly ? " hostOnly=\"yes\"" : "") + "><" +
           name + ">" + value + "</" + name + "></cookie>\n";
}

std::string document(const std::string& elements) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<cookies>\n" + elements + "</cookies>\n";
}

// The inode of the file (0 when there is none): a document written anew has
// a new one.
uint64_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// The cookie documents of the folder, sorted.
std::vector<std::string> documentsIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string n = e.path().filename().string();
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".xml") == 0) {
            names.push_back(n);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// What a request of the host sends, its cookies sorted ("" for none).
std::string sends(const zvtest::TempDir& dir, const char* host, LogBase& log) {
    const std::string line = sendFrom(dir.path(), nullptr, host, "/", true, log);
    return line == "<no jar>" ? std::string() : sortedCookies(line);
}

// A host's own cookie h and the cookie d of its registrable domain, set by
// the host, in the document an older version kept them in, or in today's
// (control): a_city_ca_us.xml (the older version kept a.city.ca.us apart
// from the other hosts of city.ca.us) or city_ca_us.xml; blogspot_com.xml
// (it kept x.a.blogspot.com with every host under blogspot.com, and
// a.blogspot.com itself in a_blogspot_com.xml) or a_blogspot_com.xml.
// Another host of the domain deletes d, or sets it again: the first host no
// longer sends d=old, neither before its next save nor after it (which
// moved the older document's cookies into today's, where the deletion had
// not reached them, so that the other host was sent d=old again).
TEST(CookieOlderDocuments, ASiblingsDeletionOrValueReachesTheOlderDocumentsOfItsDomain) {
    struct Site {
        const char* older;   // the older version's document of `host`
        const char* today;   // today's
        const char* host;    // sets h and d, reads
        const char* other;   // deletes or sets d
        const char* domain;  // d's
    };
    const Site sites[] = {
        {"a_city_ca_us.xml", "city_ca_us.xml", "a.city.ca.us", "b.city.ca.us", "city.ca.us"},
        {"blogspot_com.xml", "a_blogspot_com.xml", "x.a.blogspot.com", "a.blogspot.com",
         "a.blogspot.com"},
    };
    for (const Site& site : sites) {
        for (const bool older : {true, false}) {
            for (const bool deleted : {true, false}) {
                const char* planted = older ? site.older : site.today;
                SCOPED_TRACE(std::string(planted) + (deleted ? ": deleted" : ": set again"));
                zvtest::RecordingLog log;
                zvtest::TempDir dir;
                dir.write(planted,
                          document(element(std::string(site.host) + ",/,h", "h", "1", true) +
                                   element(std::string(site.domain) + ",/,d", "d", "old", false)));
                ASSERT_EQ(sends(dir, site.host, log), "d=old; h=1");

                const std::string change = deleted ? "d=; Path=/; Max-Age=0" : "d=new; Path=/";
                ASSERT_TRUE(saveResponse(
                    dir.path(), nullptr, site.other,
                    "Set-Cookie: " + change + "; Domain=" + site.domain + "\r\n", true, log));
                const std::string d = deleted ? "" : "d=new";
                EXPECT_EQ(sends(dir, site.other, log), d);
                EXPECT_EQ(sends(dir, site.host, log), deleted ? "h=1" : "d=new; h=1");

                ASSERT_TRUE(saveResponse(dir.path(), nullptr, site.host,
                                         "Set-Cookie: x=1; Path=/\r\n", true, log));
                EXPECT_EQ(sends(dir, site.host, log), deleted ? "h=1; x=1" : "d=new; h=1; x=1");
                EXPECT_EQ(sends(dir, site.other, log), d);
                for (const std::string& name : documentsIn(dir.path())) {
                    EXPECT_EQ(zvtest::TempDir::read(dir.file(name)).find("<d>old</d>"),
                              std::string::npos)
                        << name;
                }
            }
        }
    }
}

// 2 MiB of 30,000 small cookies: 29,997 of 100 other sites under github.io
// (300 each, twice the bound of a site) and a.github.io's three, in the
// document an older version kept every site under github.io in. a.github.io
// only reads. Its first request pays for the document once: it is moved,
// each site's cookies within its bound and the store within its own. The
// later requests of this process and another read a.github.io's small
// document and write none (before, every request read and parsed the older
// document, and only a save moved it). The same with today's name is
// CookieFolderFiles.ADocumentPastTheBoundsIsTrimmedByItsFirstLoad.
TEST(CookieOlderDocuments, AnOlderDocumentPastTheBoundsIsMovedByItsFirstLoad) {
    std::string elements;
    elements.reserve(30000 * 80);
    char key[64];
    char name[16];
    for (int i = 0; i < 29997; ++i) {
        std::snprintf(key, sizeof(key), "n%02d.github.io,/,c%03d", i % 100, i / 100);
        std::snprintf(name, sizeof(name), "c%03d", i / 100);
        elements += element(key, name, "1", true);
    }
    for (const char* own : {"s0", "s1", "s2"}) {
        elements += element(std::string("a.github.io,/,") + own, own, "1", true);
    }
    zvtest::RecordingLog log;
    zvtest::TempDir dir;
    const std::string older = dir.write("github_io.xml", document(elements));
    elements.clear();
    ASSERT_GT(fs::file_size(older), 2u * 1024 * 1024);
    const std::string own = dir.file("a_github_io.xml");

    EXPECT_EQ(sends(dir, "a.github.io", log), "s0=1; s1=1; s2=1");
    EXPECT_TRUE(log.text().find("data: movedFrom = github_io.xml") != std::string::npos)
        << log.text();
    EXPECT_FALSE(fs::exists(older));
    EXPECT_EQ(cookieElements(zvtest::TempDir::read(own)), 3u);
    // The store's bound in all: 2,700 cookies after its purge.
    const std::vector<std::string> docs = documentsIn(dir.path());
    size_t cookies = 0;
    for (const std::string& n : docs) {
        cookies += cookieElements(zvtest::TempDir::read(dir.file(n)));
    }
    EXPECT_LE(cookies, CookieMgr::kMaxCookiesInAll);

    const uint64_t inode = inodeOf(own);
    for (int i = 0; i < 3; ++i) {
        log.reset();
        EXPECT_EQ(sends(dir, "a.github.io", log), "s0=1; s1=1; s2=1");
        EXPECT_EQ(log.text().find("moveOlderDocument"), std::string::npos) << log.text();
    }
    const std::string folder = dir.path();
    const zvtest::ChildResult other = zvtest::runInChild(
        [folder]() {
            LogNull quiet;
            const int64_t start = zvtest::steadyMs();
            const std::string line = sendFrom(folder, nullptr, "a.github.io", "/", true, quiet);
            return zvtest::steadyMs() - start < 2000 ? line : std::string("slow");
        },
        20000);
    EXPECT_EQ(sortedCookies(other.output), "s0=1; s1=1; s2=1");
    EXPECT_EQ(inodeOf(own), inode);
    EXPECT_EQ(documentsIn(dir.path()), docs);
}

// Loads of a.city.ca.us, whose older document a_city_ca_us.xml holds more of
// its cookies than the bound beside today's city_ca_us.xml: the first load
// moves them (city_ca_us.xml written once), the later ones write nothing
// (before, each load wrote the merged cookies into city_ca_us.xml, a new file
// per request, and the older document kept them). Beside an older document
// within the bounds, which no load changes, and today's document alone past
// the bound, trimmed once; and today's document past the bound beside an
// older one within the bounds: today's is trimmed before the older one's
// cookies are merged into what the load reads, so that none of them is
// written into today's (they stay in the older document).
TEST(CookieOlderDocuments, ALoadWritesNoCookieOfAnOlderDocumentIntoTodays) {
    std::string many;
    for (int i = 0; i < 200; ++i) {
        const std::string n = "m" + std::to_string(i);
        many += element("a.city.ca.us,/," + n, n, "1", true);
    }
    std::string few;
    for (int i = 0; i < 20; ++i) {
        const std::string n = "f" + std::to_string(i);
        few += element("a.city.ca.us,/," + n, n, "1", true);
    }
    const std::string mine = element("a.city.ca.us,/,t", "t", "1", true);
    struct Row {
        const char* what;
        std::string older;  // a_city_ca_us.xml ("": none)
        std::string today;  // city_ca_us.xml
        size_t sent;        // cookies a sends
        bool firstWrites;   // the first load writes city_ca_us.xml
        bool olderMoves;    // and empties a_city_ca_us.xml
    };
    const Row rows[] = {
        {"older past the bound", document(many), document(mine), CookieMgr::kMaxCookiesPerDomain,
         true, true},
        {"older within the bounds", document(few), document(mine), 21, false, false},
        {"today's past the bound", "", document(mine + many), CookieMgr::kMaxCookiesPerDomain, true,
         false},
        {"today's past the bound, older within the bounds", document(few), document(mine + many),
         CookieMgr::kMaxCookiesPerDomain, true, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        zvtest::RecordingLog log;
        zvtest::TempDir dir;
        const std::string today = dir.write("city_ca_us.xml", r.today);
        if (!r.older.empty()) {
            dir.write("a_city_ca_us.xml", r.older);
        }
        const uint64_t planted = inodeOf(today);
        const std::string first = sendFrom(dir.path(), nullptr, "a.city.ca.us", "/", true, log);
        EXPECT_EQ(zvtest::cookieNames(first).size(), r.sent);
        const uint64_t inode = inodeOf(today);
        EXPECT_EQ(inode != planted, r.firstWrites);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(sendFrom(dir.path(), nullptr, "a.city.ca.us", "/", true, log), first);
            EXPECT_EQ(inodeOf(today), inode);
        }
        EXPECT_LE(cookieElements(zvtest::TempDir::read(today)),
                  CookieMgr::kMaxCookiesPerDomain + 1);
        if (!r.older.empty()) {
            EXPECT_EQ(zvtest::TempDir::read(dir.file("a_city_ca_us.xml")),
                      r.olderMoves ? std::string() : r.older);
        }
        if (!r.olderMoves) {
            EXPECT_EQ(zvtest::TempDir::read(today).find("<f"), std::string::npos);
        }
    }
}

// An older github_io.xml naming 10,000 sites of one cookie each, moved by
// the first save of one of them: the move writes no more than the store
// keeps (before, 10,001 documents in one save, 7,301 of them emptied by the
// purge that followed): the documents written by the save are counted.
// Beside 3,010 sites of one cookie each in documents of today, brought down
// by the store's purge: a document it empties goes (before, 301 empty
// documents stayed). Either way no document is left without a cookie, and
// the cookie just set stays.
TEST(CookieOlderDocuments, AMoveWritesNoMoreThanTheStoreKeeps) {
    static std::atomic<size_t> s_written{0};
    const zvtest::LockHook hook([](CookieFolder::LockStep step) {
        if (step == CookieFolder::LockStep::Replacing) {
            ++s_written;
        }
    });
    for (const bool older : {true, false}) {
        SCOPED_TRACE(older ? "an older document of 10,000 sites" : "3,010 documents of today");
        zvtest::RecordingLog log;
        zvtest::TempDir dir;
        if (older) {
            std::string elements;
            for (int i = 0; i < 10000; ++i) {
                elements += element("s" + std::to_string(i) + ".github.io,/,c", "c", "1", true);
            }
            dir.write("github_io.xml", document(elements));
        } else {
            for (int i = 0; i < 3010; ++i) {
                dir.write(
                    "s" + std::to_string(i) + "_github_io.xml",
                    document(element("s" + std::to_string(i) + ".github.io,/,c", "c", "1", true)));
            }
        }
        s_written = 0;
        ASSERT_TRUE(saveResponse(dir.path(), nullptr, "s5.github.io",
                                 "Set-Cookie: mine=1; Path=/\r\n", true, log));
        EXPECT_LE(s_written.load(), CookieMgr::kMaxCookiesInAll);
        const std::vector<std::string> docs = documentsIn(dir.path());
        size_t cookies = 0;
        size_t empty = 0;
        for (const std::string& n : docs) {
            const size_t here = cookieElements(zvtest::TempDir::read(dir.file(n)));
            cookies += here;
            empty += here == 0 ? 1 : 0;
        }
        EXPECT_EQ(empty, 0u);
        EXPECT_LE(cookies, CookieMgr::kMaxCookiesInAll);
        EXPECT_LE(docs.size(), CookieMgr::kMaxCookiesInAll);
        EXPECT_FALSE(fs::exists(dir.file("github_io.xml")));
        EXPECT_NE(sends(dir, "s5.github.io", log).find("mine=1"), std::string::npos);
    }
}

}  // namespace
}  // namespace zavora
