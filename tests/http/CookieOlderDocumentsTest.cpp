// Documents an older version named by its built-in base-domain rule (every
// site under github.io in github_io.xml, a.city.ca.us apart from the other
// hosts of city.ca.us in a_city_ca_us.xml) in a folder of today: a sibling's
// deletion or value reaches them, one past the bounds costs one load, a load
// never writes their cookies into today's document, and their move writes no
// more than the store keeps. Each beside the same cookies under today's names.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "http/CookieTestUtil.h"
#include "http/cookies/CookieFolder.h"
#include "http/cookies/CookieMgr.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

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

// The cookie documents of the folder.
std::vector<std::string> documentsIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string n = e.path().filename().string();
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".xml") == 0) {
            names.push_back(n);
        }
    }
    return names;
}

// What a request of the host sends, its cookies sorted ("" for none).
std::string sends(const zvtest::TempDir& dir, const char* host, LogBase& log) {
    const std::string line = sendFrom(dir.path(), nullptr, host, "/", true, log);
    return line == "<no jar>" ? std::string() : sortedCookies(line);
}

// a.city.ca.us's own cookie h and the cookie d of city.ca.us, which an older
// version kept in a_city_ca_us.xml (its document for a.city.ca.us alone),
// or today's city_ca_us.xml holds (control). b.city.ca.us deletes d, or sets
// it again: a no longer sends d=old, neither before its next save nor after
// it (which moved the older document's cookies into city_ca_us.xml, where
// b's deletion had not reached them, so that b was sent d=old again).
TEST(CookieOlderDocuments, ASiblingsDeletionOrValueReachesTheOlderDocumentsOfItsDomain) {
    struct Row {
        const char* document;
        const char* change;  // b.city.ca.us's Set-Cookie value
        const char* after;   // what a sends then, without its own x
    };
    const Row rows[] = {
        {"a_city_ca_us.xml", "d=; Domain=city.ca.us; Path=/; Max-Age=0", "h=1"},
        {"city_ca_us.xml", "d=; Domain=city.ca.us; Path=/; Max-Age=0", "h=1"},
        {"a_city_ca_us.xml", "d=new; Domain=city.ca.us; Path=/", "d=new; h=1"},
        {"city_ca_us.xml", "d=new; Domain=city.ca.us; Path=/", "d=new; h=1"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.document) + ": " + r.change);
        zvtest::RecordingLog log;
        zvtest::TempDir dir;
        dir.write(r.document, document(element("a.city.ca.us,/,h", "h", "1", true) +
                                       element("city.ca.us,/,d", "d", "old", false)));
        ASSERT_EQ(sends(dir, "a.city.ca.us", log), "d=old; h=1");

        ASSERT_TRUE(saveResponse(dir.path(), nullptr, "b.city.ca.us",
                                 std::string("Set-Cookie: ") + r.change + "\r\n", true, log));
        const std::string b = std::string(r.after).find("d=new") == 0 ? "d=new" : "";
        EXPECT_EQ(sends(dir, "b.city.ca.us", log), b);
        EXPECT_EQ(sends(dir, "a.city.ca.us", log), r.after);

        ASSERT_TRUE(saveResponse(dir.path(), nullptr, "a.city.ca.us", "Set-Cookie: x=1; Path=/\r\n",
                                 true, log));
        EXPECT_EQ(sends(dir, "a.city.ca.us", log), sortedCookies(std::string(r.after) + "; x=1"));
        EXPECT_EQ(sends(dir, "b.city.ca.us", log), b);
        for (const std::string& name : documentsIn(dir.path())) {
            EXPECT_EQ(zvtest::TempDir::read(dir.file(name)).find("<d>old</d>"), std::string::npos)
                << name;
        }
    }
}

// An older github_io.xml naming 10,000 sites of one cookie each, moved by
// the first save of one of them: the move writes no more than the store
// keeps (before, 10,001 documents in one save, 7,301 of them emptied by the
// purge that followed). Beside 3,010 sites of one cookie each in documents
// of today, brought down by the store's purge: a document it empties goes
// (before, 301 empty documents stayed). Either way no document is left
// without a cookie, and the cookie just set stays.
TEST(CookieOlderDocuments, AMoveWritesNoMoreThanTheStoreKeeps) {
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
        ASSERT_TRUE(saveResponse(dir.path(), nullptr, "s5.github.io",
                                 "Set-Cookie: mine=1; Path=/\r\n", true, log));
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
