// CookieMgr: file names, the document layout, memory mode, expired saves,
// name escaping, byte-exact read-back, corrupt documents left alone, and the
// host-only flag beside files written before it existed.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArray.h"
#include "core/containers/zvHashMap.h"
#include "core/io/EventHistorian.h"
#include "core/io/ProgressEvent.h"
#include "core/io/ProgressMonitor.h"
#include "core/log/LogNull.h"
#include "core/log/zvLogger.h"
#include "core/text/StringBuffer.h"
#include "http/CookieTestUtil.h"
#include "http/MimeTestUtil.h"
#include "http/conn/HttpConnection.h"
#include "http/conn/HttpResult.h"
#include "http/cookies/CookieMgr.h"
#include "http/cookies/zvCookie.h"
#include "http/cookies/zvCookieJar.h"
#include "http/mime/MimeHeader.h"
#include "http/request/HttpControl.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace zavora {
namespace {

using zvtest::cookieElements;
using zvtest::cookieNames;
using zvtest::str;

constexpr int64_t kNow = 1700000000;
int64_t fixedNow() { return kNow; }
// A clock the bound tests move forward.
int64_t g_movingNow = kNow;
int64_t movingNow() { return g_movingNow; }

class CookieFiles : public ::testing::Test {
protected:
    void SetUp() override { _zvCookie::setClockForTest(&fixedNow); }
    void TearDown() override { _zvCookie::setClockForTest(nullptr); }

    static _zvCookie* make(const char* domain, const char* path, const char* name,
                           const char* value) {
        _zvCookie* c = _zvCookie::createNew();
        c->setDomain(domain);
        c->path.setString(path);
        c->setNameValue(name, value);
        return c;
    }

    bool save(const std::string& dir, _zvHashMap* mem, const char* domain, _zvCookie& c) {
        CookieMgr mgr;
        return mgr.saveCookie(dir.c_str(), mem, domain, c, log, nullptr);
    }

    _zvCookieJar* load(const std::string& dir, _zvHashMap* mem, const char* domain) {
        CookieMgr mgr;
        return mgr.loadCookieJar(dir.c_str(), mem, domain, "/", log);
    }

    zvtest::RecordingLog log;
    zvtest::TempDir tmp;
};

// A cookie store of its own: a folder, or a memory map ("memory").
struct Store {
    explicit Store(bool memory)
        : mem(31), where(memory ? "memory" : dir.path()), map(memory ? &mem : nullptr) {}
    // The text of the store's document of that file name: false when the
    // memory map holds none (a folder's missing file reads as empty).
    bool document(const char* name, std::string& text) const {
        if (map == nullptr) {
            text = zvtest::TempDir::read(dir.file(name));
            return true;
        }
        StringBuffer held;
        const bool found = mem.lookupString(name, held);
        text = str(held);
        return found;
    }

    zvtest::TempDir dir;
    _zvHashMap mem;
    const std::string where;
    _zvHashMap* const map;
};

// A response's Set-Cookie lines of 150 cookies, <prefix>0=1 to
// <prefix>149=1, all on "/".
std::string hundredFiftyCookies(const char* prefix) {
    std::string fields;
    for (int i = 0; i < 150; ++i) {
        fields += std::string("Set-Cookie: ") + prefix + std::to_string(i) + "=1; Path=/\r\n";
    }
    return fields;
}

TEST(CookieMgrNames, FileNamesAndPaths) {
    for (const char* d : {"www.example.com", ".Example.com:443", "example.com"}) {
        StringBuffer name;
        ASSERT_TRUE(CookieMgr::getCookieFilename(d, name)) << d;
        EXPECT_EQ(str(name), "example_com.xml") << d;
    }
    StringBuffer name;
    ASSERT_TRUE(CookieMgr::getCookieFilename("10.0.0.7", name));
    EXPECT_EQ(str(name), "10_0_0_7.xml");
    ASSERT_TRUE(CookieMgr::getCookieFilename("192.168.0.7", name));
    EXPECT_EQ(str(name), "192_168_0_7.xml");
    EXPECT_FALSE(CookieMgr::getCookieFilename("", name));
    EXPECT_FALSE(CookieMgr::getCookieFilename(".", name));

    StringBuffer path;
    for (const char* dir : {"/c", "/c/"}) {
        ASSERT_TRUE(CookieMgr::getCookieFilePath(dir, "example.com", path));
        EXPECT_EQ(str(path), "/c/example_com.xml");
    }
    ASSERT_TRUE(CookieMgr::getCookieFilePath("c:\\k\\", "example.com", path));
    EXPECT_EQ(str(path), "c:\\k\\example_com.xml");
}

// A host's file whatever spelling names the host: an address is read as
// the connect reads it, and one trailing dot names the same host; a name,
// by its registrable domain. A cookie saved under one spelling loads under
// every other, a port beside it.
TEST_F(CookieFiles, EverySpellingOfAHostNamesOneFile) {
    const std::pair<const char*, const char*> cases[] = {
        {"0x7f.0.0.2", "127_0_0_2.xml"},
        {"0177.0.0.2", "127_0_0_2.xml"},
        {"127.0.0.2", "127_0_0_2.xml"},
        {"0x7f.2", "127_0_0_2.xml"},
        {"0x7f.1.0.2", "127_1_0_2.xml"},
        {"0xa.0.0.2", "10_0_0_2.xml"},
        {"[0:0::1]:443", "__1.xml"},
        {"good.example.", "good_example.xml"},
        {"www.example.com.", "example_com.xml"},
        {"Good.Example.:80", "good_example.xml"},
        // The registrable domain of the Public Suffix List (libpsl), as the
        // bounds count: each site under github.io or ne.jp has a document
        // of its own, and the hosts of city.ca.us share one. The built-in
        // base-domain rule of older versions gave github_io.xml,
        // netlify_app.xml, ne_jp.xml and a_city_ca_us.xml.
        {"www.a.github.io", "a_github_io.xml"},
        {"b.github.io", "b_github_io.xml"},
        {"github.io", "github_io.xml"},
        {"victim.netlify.app", "victim_netlify_app.xml"},
        {"shop.example.ne.jp", "example_ne_jp.xml"},
        {"a.city.ca.us", "city_ca_us.xml"},
        {"b.city.ca.us", "city_ca_us.xml"},
        {"www.example.co.uk", "example_co_uk.xml"},
        {"localhost", "localhost.xml"},
    };
    for (const auto& [domain, file] : cases) {
        StringBuffer name;
        ASSERT_TRUE(CookieMgr::getCookieFilename(domain, name)) << domain;
        EXPECT_EQ(str(name), file) << domain;
    }

    // A domain that would name another place than one entry of the folder
    // (a separator, a control byte) makes no file name.
    for (const char* domain : {"x/y", "a\\b", "evil.com/..", "..\\..\\x", "a\tb", "a\x01"}) {
        StringBuffer name;
        EXPECT_FALSE(CookieMgr::getCookieFilename(domain, name)) << domain << " -> " << str(name);
    }

    _zvHashMap mem(31);
    _zvCookie* c = make("0x7f.0.0.2", "/", "a", "1");
    ASSERT_TRUE(save("memory", &mem, "0x7f.0.0.2", *c));
    delete c;
    for (const char* host : {"127.0.0.2", "0177.0.0.2:8080", "0x7f.2", "127.0.0.2."}) {
        CookieMgr mgr;
        _zvCookieJar* jar = mgr.loadCookieJar("memory", &mem, host, "/", log);
        ASSERT_NE(jar, nullptr) << host;
        StringBuffer value;
        jar->getCookieHeaderValue(host, false, "/", value, log);
        delete jar;
        EXPECT_EQ(str(value), "a=1") << host;
    }
}

TEST(CookieMgrNames, TagEscapingRoundTrips) {
    struct Case {
        const char* name;
        const char* tag;
    };
    const Case cases[] = {
        {"a|b", "a__VERTBAR__b"},
        {"*%[]", "__ASTERISK____PCT____LBRACK____RBRACK__"},
        {"a+b", "a__x2B__b"},
        {"$x", "__x24__x"},
        {"t#1", "t__x23__1"},
        {"1abc", "__x31__abc"},
        {"a b,c", "a__x20__b__x2C__c"},
        {"caf\xC3\xA9", "caf__xC3____xA9__"},
        {"plain-name_1.x", "plain-name_1.x"},
        {"__Host-id", "__Host-id"},
        // Names that spell an escape themselves.
        {"a__x41__b", "a__x5F___x41__b"},
        {"__PCT__", "__x5F___PCT__"},
        {"x___ASTERISK__", "x___x5F___ASTERISK__"},
        {"__x5F__", "__x5F___x5F__"},
        // Plain underscores that would join the next escape: every '_' is
        // escaped.
        {"x__VERTBAR_*", "x__x5F____x5F__VERTBAR__x5F____ASTERISK__"},
        {"__x41*", "__x5F____x5F__x41__ASTERISK__"},
        {"a_|", "a___VERTBAR__"},
    };
    for (const Case& k : cases) {
        StringBuffer name, tag, back;
        name.append(k.name);
        CookieMgr::nameToTag(name, tag);
        EXPECT_EQ(str(tag), k.tag) << k.name;
        CookieMgr::tagToName(tag.getString(), back);
        EXPECT_EQ(str(back), k.name);
    }
}

// Every token character RFC 6265 (RFC 2616 token) allows, and a name that
// starts with a digit, through a file and through the memory map.
TEST_F(CookieFiles, TokenNamesRoundTripThroughFileAndMap) {
    const char* names[] = {"!#$%&'*+-.^_`|~09AZaz", "9lives"};
    _zvHashMap mem(31);
    for (const char* name : names) {
        for (bool memory : {false, true}) {
            _zvCookie* c = make("example.com", "/", name, "v<&>\"1");
            ASSERT_TRUE(save(memory ? "memory" : tmp.path(), memory ? &mem : nullptr,
                             "www.example.com", *c));
            delete c;
            _zvCookieJar* jar =
                load(memory ? "Memory" : tmp.path(), memory ? &mem : nullptr, "example.com");
            ASSERT_NE(jar, nullptr);
            bool found = false;
            for (int i = 0; i < jar->cookies.getSize(); ++i) {
                auto* got = static_cast<_zvCookie*>(jar->cookies.elementAt(i));
                if (str(got->name) == name) {
                    found = true;
                    EXPECT_EQ(str(got->value), "v<&>\"1");
                }
            }
            EXPECT_TRUE(found) << name << (memory ? " (memory)" : " (file)");
            delete jar;
        }
    }
}

TEST_F(CookieFiles, DocumentLayoutAndByteExactReadBack) {
    _zvCookie* c = make(".example.com", "/p", "a|b", "1");
    c->expire.setString("Fri, 01 Jan 2038 00:00:00 GMT");
    c->priority.setString("High");
    c->secure = true;
    ASSERT_TRUE(save(tmp.path(), nullptr, "www.example.com", *c));
    std::string text = zvtest::TempDir::read(tmp.file("example_com.xml"));
    EXPECT_NE(text.find("<cookies>"), std::string::npos) << text;
    EXPECT_NE(text.find("key=\".example.com,/p,a|b\""), std::string::npos) << text;
    EXPECT_NE(text.find("v=\"0\""), std::string::npos);
    EXPECT_NE(text.find("secure=\"yes\""), std::string::npos);
    EXPECT_NE(text.find("<a__VERTBAR__b>1</a__VERTBAR__b>"), std::string::npos) << text;
    EXPECT_EQ(text.find("maxAge"), std::string::npos);

    // Saving the same cookie again rewrites the document to the same bytes.
    ASSERT_TRUE(save(tmp.path(), nullptr, "example.com", *c));
    EXPECT_EQ(zvtest::TempDir::read(tmp.file("example_com.xml")), text);

    // The memory map holds the same text under the file name.
    _zvHashMap mem(31);
    ASSERT_TRUE(save("", &mem, "www.example.com", *c));
    StringBuffer held;
    ASSERT_TRUE(mem.lookupString("example_com.xml", held));
    EXPECT_EQ(str(held), text);
    delete c;

    _zvCookieJar* jar = load(tmp.path(), nullptr, "example.com");
    ASSERT_NE(jar, nullptr);
    ASSERT_EQ(jar->cookies.getSize(), 1);
    auto* got = static_cast<_zvCookie*>(jar->cookies.elementAt(0));
    EXPECT_EQ(str(got->name), "a|b");
    EXPECT_EQ(str(got->priority), "High");
    EXPECT_TRUE(got->secure);
    delete jar;
}

// The element of a host-only cookie carries hostOnly="yes"; saving the same
// cookie as a domain cookie takes the attribute away again. Both read back
// as they were saved, in a folder and in the memory map, and a load under
// another spelling of the host finds them.
TEST_F(CookieFiles, HostOnlyFlagIsStoredAndReadBack) {
    for (bool memory : {false, true}) {
        SCOPED_TRACE(memory ? "memory" : "folder");
        Store store(memory);
        auto document = [&]() {
            std::string text;
            EXPECT_TRUE(store.document("good_example.xml", text));
            return text;
        };
        auto sent = [&](const char* host) {
            CookieMgr mgr;
            _zvCookieJar* jar = mgr.loadCookieJar(store.where.c_str(), store.map, host, "/", log);
            if (jar == nullptr) {
                return std::string("<no jar>");
            }
            StringBuffer value;
            jar->getCookieHeaderValue(host, true, "/", value, log);
            delete jar;
            return str(value);
        };

        _zvCookie* c = make("good.example", "/", "a", "1");
        c->hostOnly = true;
        ASSERT_TRUE(save(store.where, store.map, "good.example.", *c));
        EXPECT_NE(document().find("key=\"good.example,/,a\" v=\"0\" hostOnly=\"yes\""),
                  std::string::npos)
            << document();
        EXPECT_EQ(sent("good.example"), "a=1");
        EXPECT_EQ(sent("GOOD.EXAMPLE."), "a=1");
        EXPECT_EQ(sent("sub.good.example"), "");

        c->hostOnly = false;
        ASSERT_TRUE(save(store.where, store.map, "good.example", *c));
        EXPECT_EQ(document().find("hostOnly"), std::string::npos) << document();
        EXPECT_EQ(sent("sub.good.example"), "a=1");
        delete c;
    }
}

// A cookie folder's file as the library wrote it before cookies carried a
// host-only flag (tests/data/http/cookie-jar-before-host-only, made by the
// library of that time from the fields its README lists) loads and sends as
// it did: its cookies go to their domain and the hosts below it. A cookie
// the host sets again replaces its element, which then keeps the flag.
TEST_F(CookieFiles, AFileWrittenBeforeTheHostOnlyFlagSendsAsBefore) {
    const std::string before = zvtest::TempDir::read(
        zvtest::testDataDir() + "/http/cookie-jar-before-host-only/good_example.xml");
    ASSERT_NE(before.find("<cookies>"), std::string::npos);
    tmp.write("good_example.xml", before);
    _zvHashMap mem(31);
    ASSERT_TRUE(mem.insertString("good_example.xml", before.c_str()));

    struct Row {
        const char* host;
        bool secure;
        const char* path;
        const char* cookie;
    };
    auto check = [&](const std::vector<Row>& rows) {
        for (bool memory : {false, true}) {
            for (const Row& r : rows) {
                CookieMgr mgr;
                _zvCookieJar* jar = mgr.loadCookieJar(memory ? "memory" : tmp.path().c_str(),
                                                      memory ? &mem : nullptr, r.host, r.path, log);
                ASSERT_NE(jar, nullptr) << r.host;
                StringBuffer value;
                jar->getCookieHeaderValue(r.host, r.secure, r.path, value, log);
                delete jar;
                EXPECT_EQ(str(value), r.cookie)
                    << r.host << r.path << (memory ? " (memory)" : " (folder)");
            }
        }
    };
    check({{"good.example", false, "/", "sid=31d4; pref=dark; until=x"},
           {"sub.good.example", false, "/", "sid=31d4; pref=dark; until=x"},
           // RFC 6265 section 5.4: the longer path first.
           {"sub.good.example", true, "/docs/a", "lang=it; sid=31d4; pref=dark; until=x"},
           {"good.example", false, "/docs", "sid=31d4; pref=dark; until=x"}});

    // The host sets sid again: now a host-only cookie, in the same element.
    ExtPtrArray got;
    got.m_deleteItems = true;
    MimeHeader h;
    StringBuffer clue;
    ASSERT_TRUE(h.loadMimeHeaderText("Set-Cookie: sid=new; Path=/\r\n\r\n", nullptr, 0, clue, log));
    _zvCookie::getCookies(h, got, "good.example", "/", log);
    ASSERT_EQ(got.getSize(), 1);
    auto* sid = static_cast<_zvCookie*>(got.elementAt(0));
    ASSERT_TRUE(save(tmp.path(), nullptr, "good.example", *sid));
    ASSERT_TRUE(save("memory", &mem, "good.example", *sid));
    const std::string after = zvtest::TempDir::read(tmp.file("good_example.xml"));
    EXPECT_NE(after.find("key=\"good.example,/,sid\" v=\"0\" hostOnly=\"yes\""), std::string::npos)
        << after;
    EXPECT_EQ(after.find("31d4"), std::string::npos) << after;
    check({{"good.example", false, "/", "sid=new; pref=dark; until=x"},
           {"sub.good.example", false, "/", "pref=dark; until=x"}});
}

TEST_F(CookieFiles, MemoryModeCreatesNoFile) {
    _zvHashMap mem(31);
    _zvCookie* c = make("example.com", "/", "a", "1");
    ASSERT_TRUE(save("Memory", &mem, "example.com", *c));
    delete c;
    EXPECT_TRUE(mem.containsKey("example_com.xml"));
    EXPECT_EQ(zvtest::runCommand("ls -A '" + tmp.path() + "' | wc -l"), "0\n");
}

TEST_F(CookieFiles, ExpiredSavesDeleteAndWriteNothingElse) {
    _zvCookie* c = make("example.com", "/", "a", "1");
    ASSERT_TRUE(save(tmp.path(), nullptr, "example.com", *c));
    _zvCookie* other = make("example.com", "/", "b", "2");
    ASSERT_TRUE(save(tmp.path(), nullptr, "example.com", *other));
    delete other;

    c->expire.setString("Wed, 01 Jan 2020 00:00:00 GMT");
    ASSERT_TRUE(save(tmp.path(), nullptr, "example.com", *c));
    std::string after = zvtest::TempDir::read(tmp.file("example_com.xml"));
    EXPECT_EQ(after.find(",a\""), std::string::npos) << after;
    EXPECT_NE(after.find(",b\""), std::string::npos);
    EXPECT_NE(log.text().find("info: Cookie is expired.  Not saving and will delete if already "
                              "exists."),
              std::string::npos);
    // Again, and for a domain never stored: true, nothing written.
    ASSERT_TRUE(save(tmp.path(), nullptr, "example.com", *c));
    EXPECT_EQ(zvtest::TempDir::read(tmp.file("example_com.xml")), after);
    ASSERT_TRUE(save(tmp.path(), nullptr, "example.org", *c));
    EXPECT_EQ(zvtest::TempDir::read(tmp.file("example_org.xml")), "");
    delete c;
}

TEST_F(CookieFiles, LoadRulesForVersionKeysAndExpiry) {
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<cookies>\n"
        "<cookie key=\"example.com,/,zero\" v=\"0\" maxAge=\"60\" discard=\"yes\"><zero>1</zero>"
        "</cookie>\n"
        "<cookie key=\"example.com,/,one\" v=\"1\" maxAge=\"60\" discard=\"yes\"><one>1</one>"
        "</cookie>\n"
        "<cookie key=\"example.com,,nopath\" v=\"0\"><nopath>1</nopath></cookie>\n"
        "<cookie key=\",/,sid\" v=\"0\"><sid>1</sid></cookie>\n"
        "<cookie key=\"example.com,/,\" v=\"0\"><x>1</x></cookie>\n"
        "<cookie key=\"example.com/sid\" v=\"0\"><sid>1</sid></cookie>\n"
        "<cookie key=\"example.com,/,old\" v=\"0\" expire=\"Wed, 01 Jan 2020 00:00:00 GMT\">"
        "<old>1</old></cookie>\n"
        "<cookie key=\"example.com,/,empty\" v=\"0\"></cookie>\n"
        "</cookies>\n";
    tmp.write("example_com.xml", doc);
    _zvCookieJar* jar = load(tmp.path(), nullptr, "example.com");
    ASSERT_NE(jar, nullptr);
    ASSERT_EQ(jar->cookies.getSize(), 3);
    auto at = [jar](int i) { return static_cast<_zvCookie*>(jar->cookies.elementAt(i)); };
    EXPECT_EQ(str(at(0)->name), "zero");
    EXPECT_EQ(at(0)->maxAge, 0);
    EXPECT_FALSE(at(0)->discard);
    EXPECT_EQ(str(at(1)->name), "one");
    EXPECT_EQ(at(1)->maxAge, 60);
    EXPECT_TRUE(at(1)->discard);
    EXPECT_EQ(at(1)->version, 1);
    EXPECT_EQ(str(at(2)->name), "nopath");
    EXPECT_EQ(str(at(2)->path), "");
    EXPECT_NE(log.text().find("enter: expiredCookie"), std::string::npos);
    delete jar;
    // Loading leaves the document as it was.
    EXPECT_EQ(zvtest::TempDir::read(tmp.file("example_com.xml")), doc);

    tmp.write("example_org.xml",
              "<cookies><cookie key=\"example.org,/,old\" v=\"0\" expire=\"Wed, 01 Jan 2020 "
              "00:00:00 GMT\"><old>1</old></cookie></cookies>");
    EXPECT_EQ(load(tmp.path(), nullptr, "example.org"), nullptr);
    tmp.write("example_net.xml", "<cookies></cookies>");
    EXPECT_EQ(load(tmp.path(), nullptr, "example.net"), nullptr);
    EXPECT_NE(log.text().find("Cookie XML is empty"), std::string::npos);
}

TEST_F(CookieFiles, CorruptDocumentIsNeverOverwritten) {
    // (An empty document is no broken one: it holds no cookies.)
    const std::string brokenDocs[] = {"not xml at all", "<?xml version=\"1.0\"?>", "<",
                                      "<other><cookie key=\"example.com,/,a\"/></other>"};
    _zvCookie* c = make("example.com", "/", "b", "2");
    for (const std::string& broken : brokenDocs) {
        SCOPED_TRACE(broken);
        log.reset();
        tmp.write("example_com.xml", broken);
        EXPECT_FALSE(save(tmp.path(), nullptr, "example.com", *c));
        EXPECT_NE(log.text().find("error: Failed to load cookie jar XML."), std::string::npos);
        EXPECT_EQ(zvtest::TempDir::read(tmp.file("example_com.xml")), broken);

        _zvHashMap mem(31);
        ASSERT_TRUE(mem.insertString("example_com.xml", broken.c_str()));
        EXPECT_FALSE(save("memory", &mem, "example.com", *c));
        StringBuffer held;
        ASSERT_TRUE(mem.lookupString("example_com.xml", held));
        EXPECT_EQ(str(held), broken);
    }
    // A document that exists but cannot be read (here a folder of that name).
    zvtest::TempDir other;
    zvtest::runCommand("mkdir '" + other.file("example_com.xml") + "'");
    log.reset();
    EXPECT_FALSE(save(other.path(), nullptr, "example.com", *c));
    EXPECT_NE(log.text().find("error: Failed to load cookie jar XML."), std::string::npos);
    delete c;
}

using zvtest::responseCookies;
using zvtest::saveResponse;
using zvtest::sendFrom;

// The same for a store of its own.
std::string sendFrom(const Store& store, const char* host, const char* path, bool secure,
                     LogBase& log) {
    return sendFrom(store.where, store.map, host, path, secure, log);
}
bool saveResponse(const Store& store, const char* host, const std::string& fields, bool secure,
                  LogBase& log) {
    return saveResponse(store.where, store.map, host, fields, secure, log);
}

// One response's cookies saved at once make the same document as the same
// cookies saved one after another: new ones appended in order, one set twice
// keeping its first place, an expired one removing a stored element, a
// cookie removed and set again in the same response appended anew.
TEST_F(CookieFiles, AResponseSavedAtOnceWritesWhatOneSaveAfterAnotherWrites) {
    const std::string stored =
        "Set-Cookie: keep=1; Path=/\r\nSet-Cookie: gone=1; Path=/\r\n"
        "Set-Cookie: again=1; Path=/\r\nSet-Cookie: d=1; Domain=good.example; Path=/p\r\n";
    const std::string response =
        "Set-Cookie: n1=1; Path=/\r\n"
        "Set-Cookie: keep=2; Path=/; Secure\r\n"
        "Set-Cookie: gone=; Path=/; Expires=Wed, 01 Jan 2020 00:00:00 GMT\r\n"
        "Set-Cookie: again=; Path=/; Max-Age=0\r\n"
        "Set-Cookie: n2=1; Path=/x; Priority=High\r\n"
        "Set-Cookie: again=3; Path=/\r\n"
        "Set-Cookie: n1=4; Path=/\r\n"
        "Set-Cookie: never=1; Path=/; Max-Age=0\r\n"
        "Set-Cookie: d=2; Domain=good.example; Path=/p; Max-Age=60\r\n";
    for (bool memory : {false, true}) {
        SCOPED_TRACE(memory ? "memory" : "folder");
        std::string docs[2];
        for (int way = 0; way < 2; ++way) {
            Store store(memory);
            for (const std::string* fields : {&stored, &response}) {
                ExtPtrArray cookies;
                responseCookies(*fields, "good.example", cookies, log);
                CookieMgr mgr;
                if (way == 0) {
                    for (int i = 0; i < cookies.getSize(); ++i) {
                        ASSERT_TRUE(mgr.saveCookie(store.where.c_str(), store.map, "good.example",
                                                   *static_cast<_zvCookie*>(cookies.elementAt(i)),
                                                   log, nullptr));
                    }
                } else {
                    ASSERT_TRUE(mgr.saveCookies(store.where.c_str(), store.map, "good.example",
                                                cookies, true, log, nullptr));
                }
            }
            ASSERT_TRUE(store.document("good_example.xml", docs[way]));
        }
        EXPECT_EQ(docs[1], docs[0]);
        EXPECT_LT(docs[0].find("key=\"good.example,/,keep\""),
                  docs[0].find("key=\"good.example,/,n1\""))
            << docs[0];
        EXPECT_EQ(docs[0].find(",gone\""), std::string::npos) << docs[0];
        EXPECT_EQ(docs[0].find(",never\""), std::string::npos) << docs[0];
        EXPECT_LT(docs[0].find(",n2\""), docs[0].find(",again\"")) << docs[0];
    }
}

// A document keeps at most 150 cookies: past that the least recently used
// (set or sent) go first, expired ones before any other. Here a response of
// 150 cookies, two requests that send them (one of them last), an hour that
// expires one, and a response of 40 more.
TEST_F(CookieFiles, EachDocumentKeepsItsBoundLeastRecentlyUsedFirst) {
    for (bool memory : {false, true}) {
        SCOPED_TRACE(memory ? "memory" : "folder");
        g_movingNow = kNow;
        _zvCookie::setClockForTest(&movingNow);
        Store store(memory);
        // a000 .. a149 on "/a"; a001 expires after an hour; a005 alone on
        // "/s", so that a request for "/s" sends it alone.
        std::string first;
        for (int i = 0; i < 150; ++i) {
            char line[96];
            std::snprintf(line, sizeof(line), "Set-Cookie: a%03d=%d; Path=%s%s\r\n", i, i,
                          i == 5 ? "/s" : "/a", i == 1 ? "; Max-Age=3600" : "");
            first += line;
        }
        ASSERT_TRUE(saveResponse(store, "good.example", first, false, log));
        EXPECT_EQ(cookieNames(sendFrom(store, "good.example", "/a", false, log)).size(), 149u);
        // The request above used all but a005; this one uses a005 after
        // them.
        EXPECT_EQ(sendFrom(store, "good.example", "/s", false, log), "a005=5");
        g_movingNow = kNow + 7200;

        std::string second;
        for (int i = 0; i < 40; ++i) {
            second += "Set-Cookie: b" + std::to_string(i) + "=1; Path=/a\r\n";
        }
        ASSERT_TRUE(saveResponse(store, "good.example", second, false, log));
        EXPECT_NE(log.text().find("numEvicted"), std::string::npos);
        // Gone: the expired a001, then the 39 oldest uses, those of the
        // request for "/a" (in document order): a000, a002 .. a004 and
        // a006 .. a040. a005, set as early but sent last, stays.
        std::vector<std::string> want;
        for (int i = 41; i < 150; ++i) {
            char name[16];
            std::snprintf(name, sizeof(name), "a%03d", i);
            want.push_back(name);
        }
        for (int i = 0; i < 40; ++i) {
            want.push_back("b" + std::to_string(i));
        }
        EXPECT_EQ(cookieNames(sendFrom(store, "good.example", "/a", false, log)), want);
        EXPECT_EQ(sendFrom(store, "good.example", "/s", false, log), "a005=5");
        _zvCookie::setClockForTest(&fixedNow);
    }
}

// The documents of one store keep at most 3,000 cookies in all: past that
// the store goes down to 2,700 in one pass, the cookies of the registrable
// domains that hold the most going first, the least recently used of them
// first, whichever document holds them. Here a small site sets 3 cookies
// first, then 20 sites 150 each, the first of them sent before the last
// sets its own: the small site, whose cookies were used longest ago, keeps
// them; 15 cookies go from each big site, and one more from each of the
// three whose next cookies were used longest ago.
TEST_F(CookieFiles, TheStoreKeepsItsBoundInAll) {
    const std::string fields = hundredFiftyCookies("c");
    for (bool memory : {false, true}) {
        SCOPED_TRACE(memory ? "memory" : "folder");
        Store store(memory);
        auto site = [](int i) {
            char host[32];
            std::snprintf(host, sizeof(host), "www.site%02d.com", i);
            return std::string(host);
        };
        ASSERT_TRUE(saveResponse(store, "www.small.com",
                                 "Set-Cookie: s1=1; Path=/\r\nSet-Cookie: s2=1; Path=/\r\n"
                                 "Set-Cookie: s3=1; Path=/\r\n",
                                 false, log));
        for (int s = 0; s < 20; ++s) {
            if (s == 19) {
                EXPECT_EQ(cookieNames(sendFrom(store, site(0).c_str(), "/", false, log)).size(),
                          150u);
            }
            ASSERT_TRUE(saveResponse(store, site(s).c_str(), fields, false, log));
        }
        EXPECT_NE(log.text().find("The cookie store is full"), std::string::npos);
        EXPECT_EQ(sendFrom(store, "www.small.com", "/", false, log), "s1=1; s2=1; s3=1");
        size_t total = 3;
        for (int s = 0; s < 20; ++s) {
            const std::vector<std::string> sent =
                cookieNames(sendFrom(store, site(s).c_str(), "/", false, log));
            const bool oneMore = s >= 1 && s <= 3;
            EXPECT_EQ(sent.size(), oneMore ? 134u : 135u) << site(s);
            if (!sent.empty()) {
                EXPECT_EQ(sent.front(), oneMore ? "c16" : "c15") << site(s);
            }
            total += sent.size();
        }
        EXPECT_EQ(total, 2700u);
    }
}

// RFC 6265bis section 5.7 steps 14 to 16: a response to a request that did
// not go over TLS neither sets a Secure cookie nor replaces, shadows or
// deletes one of the same name whose domain and path cover its own.
TEST_F(CookieFiles, PlainResponsesLeaveSecureCookiesAlone) {
    struct Step {
        const char* host;
        bool secure;  // the response came over TLS
        const char* setCookie;
    };
    struct Row {
        const char* what;
        std::vector<Step> steps;
        const char* httpsSends;  // to good.example/ over TLS
        const char* httpSends;   // to good.example/ without
    };
    const std::vector<Row> rows = {
        {"a plain answer does not replace a Secure cookie",
         {{"good.example", true, "sid=good; Secure; Path=/"},
          {"good.example", false, "sid=evil; Path=/"},
          {"good.example", false, "plain=1; Path=/"}},
         "sid=good; plain=1",
         "plain=1"},
        {"nor shadow it on a longer path or from a host below",
         {{"good.example", true, "sid=good; Secure; Domain=good.example; Path=/"},
          {"good.example", false, "sid=evil; Path=/sub"},
          {"a.good.example", false, "sid=evil; Domain=good.example; Path=/"},
          {"good.example", false, "sid=evil; Domain=good.example; Path=/"}},
         "sid=good",
         "<none>"},
        {"nor delete it",
         {{"good.example", true, "sid=good; Secure; Path=/"},
          {"good.example", false, "sid=; Path=/; Max-Age=0"}},
         "sid=good",
         "<none>"},
        {"a plain answer sets no Secure cookie",
         {{"good.example", false, "sec=1; Secure; Path=/"},
          {"good.example", false, "plain=1; Path=/"}},
         "plain=1",
         "plain=1"},
        {"a Secure cookie on a path the plain one does not path-match is no obstacle",
         {{"good.example", true, "sid=admin; Secure; Path=/admin"},
          {"good.example", false, "sid=plain; Path=/"}},
         "sid=plain",
         "sid=plain"},
        {"an answer over TLS replaces and deletes as before",
         {{"good.example", true, "sid=good; Secure; Path=/"},
          {"good.example", true, "sid=new; Path=/"},
          {"good.example", true, "old=1; Secure; Path=/"},
          {"good.example", true, "old=; Secure; Path=/; Max-Age=0"}},
         "sid=new",
         "sid=new"},
    };
    for (const Row& r : rows) {
        for (bool memory : {false, true}) {
            SCOPED_TRACE(std::string(r.what) + (memory ? " (memory)" : " (folder)"));
            Store store(memory);
            for (const Step& st : r.steps) {
                ASSERT_TRUE(saveResponse(store, st.host,
                                         std::string("Set-Cookie: ") + st.setCookie + "\r\n",
                                         st.secure, log));
            }
            auto sends = [&](bool secure) {
                std::string v = sendFrom(store, "good.example", "/", secure, log);
                return v.empty() || v == "<no jar>" ? std::string("<none>") : v;
            };
            EXPECT_EQ(sends(true), r.httpsSends);
            EXPECT_EQ(sends(false), r.httpSends);
        }
    }
    EXPECT_NE(log.text().find("info: Secure cookie from a non-secure request ignored."),
              std::string::npos);
    EXPECT_NE(log.text().find("info: Cookie from a non-secure request would replace a Secure "
                              "cookie."),
              std::string::npos);
}

// A jar folder written before the public-suffix rule and the bounds: its
// documents are read by today's rules. A cookie of a public suffix without
// the host-only flag (".com", "github.io", ".kyoto.jp") reaches that exact
// name alone; a cookie no response could set today (more than 4,096 bytes)
// is not sent; a document of more than 150 cookies sends the last 150. The
// other cookies go as before, and loading changes no document.
TEST_F(CookieFiles, OldDocumentsAreJudgedByTodaysRules) {
    auto element = [](const std::string& key, const std::string& name, const std::string& value) {
        return "<cookie key=\"" + key + "\" v=\"0\"><" + name + ">" + value + "</" + name +
               "></cookie>\n";
    };
    auto document = [](const std::string& elements) {
        return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<cookies>\n" + elements +
               "</cookies>\n";
    };
    const std::string files[][2] = {
        {"good_com.xml",
         document(element(".com,/,tld", "tld", "1") + element("com,/,tld2", "tld2", "1") +
                  element(".good.com,/,ok", "ok", "1") +
                  element("good.com,/,big", "big", std::string(4093, 'v')) +
                  element("good.com,/,huge", "huge", std::string(4097, 'v')))},
        {"github_io.xml", document(element(".github.io,/,gh", "gh", "1") +
                                   element("a.github.io,/,mine", "mine", "1"))},
        {"kyoto_jp.xml", document(element(".kyoto.jp,/,ky", "ky", "1"))},
    };
    std::string many;
    for (int i = 0; i < 200; ++i) {
        many += element("good.example,/,m" + std::to_string(i), "m" + std::to_string(i), "1");
    }
    for (const auto& f : files) {
        tmp.write(f[0], f[1]);
    }
    tmp.write("good_example.xml", document(many));
    _zvHashMap mem(31);
    for (const auto& f : files) {
        ASSERT_TRUE(mem.insertString(f[0].c_str(), f[1].c_str()));
    }
    ASSERT_TRUE(mem.insertString("good_example.xml", document(many).c_str()));

    for (bool memory : {false, true}) {
        SCOPED_TRACE(memory ? "memory" : "folder");
        const std::string where = memory ? "memory" : tmp.path();
        _zvHashMap* map = memory ? &mem : nullptr;
        const std::string goodCom = "ok=1; big=" + std::string(4093, 'v');
        EXPECT_EQ(sendFrom(where, map, "a.good.com", "/", true, log), goodCom);
        EXPECT_EQ(sendFrom(where, map, "good.com", "/", true, log), goodCom);
        EXPECT_EQ(sendFrom(where, map, "a.github.io", "/", true, log), "mine=1");
        EXPECT_EQ(sendFrom(where, map, "b.github.io", "/", true, log), "");
        EXPECT_EQ(sendFrom(where, map, "github.io", "/", true, log), "gh=1");
        EXPECT_EQ(sendFrom(where, map, "a.kyoto.jp", "/", true, log), "");
        EXPECT_EQ(sendFrom(where, map, "kyoto.jp", "/", true, log), "ky=1");
        const std::vector<std::string> sent =
            cookieNames(sendFrom(where, map, "good.example", "/", true, log));
        ASSERT_EQ(sent.size(), 150u);
        EXPECT_EQ(sent.front(), "m50");
        EXPECT_EQ(sent.back(), "m199");
    }
    EXPECT_NE(log.text().find("info: Cookie longer than 4096 bytes ignored."), std::string::npos);
    for (const auto& f : files) {
        EXPECT_EQ(zvtest::TempDir::read(tmp.file(f[0])), f[1]);
    }
}

// The process keeps the order of use of 64 folders; a folder used again
// after 70 others is indexed anew from its files and still keeps its bound,
// its oldest cookie going first.
TEST_F(CookieFiles, AFolderUsedAgainAfterManyOthersKeepsItsBound) {
    std::vector<zvtest::TempDir> folders(70);
    for (zvtest::TempDir& d : folders) {
        ASSERT_TRUE(saveResponse(d.path(), nullptr, "good.example",
                                 "Set-Cookie: first=1; Path=/\r\n", false, log));
    }
    const std::string fields = hundredFiftyCookies("c");
    ASSERT_TRUE(saveResponse(folders[0].path(), nullptr, "good.example", fields, false, log));
    const std::vector<std::string> sent =
        cookieNames(sendFrom(folders[0].path(), nullptr, "good.example", "/", false, log));
    ASSERT_EQ(sent.size(), 150u);
    EXPECT_EQ(sent.front(), "c0");
}

// The bound of 150 counts the cookies of one registrable domain: sites
// under a public suffix of the list's private or ICANN part share a
// document (named by the built-in base-domain rule) but not a bound, so an
// attacker's 150 cookies leave the victim's session alone. The controls: a
// suffix the built-in rule knows too (co.uk), and two hosts of one
// registrable domain, which share one bound, the victim's cookie going as
// the least recently used.
TEST_F(CookieFiles, EachRegistrableDomainHasABoundOfItsOwn) {
    struct Row {
        const char* victim;
        const char* attacker;
        bool victimKept;
    };
    const Row rows[] = {
        {"victim.github.io", "attacker.github.io", true},
        {"victim.netlify.app", "attacker.netlify.app", true},
        {"victim.firebaseapp.com", "attacker.firebaseapp.com", true},
        {"victim.ac.uk", "attacker.ac.uk", true},
        {"victim.ne.jp", "attacker.ne.jp", true},
        {"victim.co.uk", "attacker.co.uk", true},
        {"victim.good.example", "attacker.good.example", false},
    };
    const std::string flood = hundredFiftyCookies("f");
    for (const Row& r : rows) {
        for (bool memory : {false, true}) {
            SCOPED_TRACE(std::string(r.attacker) + (memory ? " (memory)" : " (folder)"));
            Store store(memory);
            ASSERT_TRUE(saveResponse(store, r.victim, "Set-Cookie: sid=v; Path=/\r\n", true, log));
            ASSERT_TRUE(saveResponse(store, r.attacker, flood, false, log));
            EXPECT_EQ(sendFrom(store, r.victim, "/", true, log), r.victimKept ? "sid=v" : "");
            EXPECT_EQ(cookieNames(sendFrom(store, r.attacker, "/", true, log)).size(), 150u);
        }
    }
}

// RFC 6265bis section 5.7: past a domain's bound its expired cookies go
// first, then those without Secure, the least recently used first, and its
// Secure cookies last; past the store's bound, expired cookies of any
// domain go first.
TEST_F(CookieFiles, EvictionTakesExpiredThenPlainThenSecureCookies) {
    for (bool memory : {false, true}) {
        SCOPED_TRACE(memory ? "memory" : "folder");
        g_movingNow = kNow;
        _zvCookie::setClockForTest(&movingNow);
        Store store(memory);
        // Over TLS: s0 .. s9 with Secure (the oldest), then p0 .. p138
        // without, then e0 (expiring in an hour): set last, e0 goes first
        // only because it expired.
        std::string first;
        for (int i = 0; i < 10; ++i) {
            first += "Set-Cookie: s" + std::to_string(i) + "=1; Secure; Path=/\r\n";
        }
        for (int i = 0; i < 139; ++i) {
            first += "Set-Cookie: p" + std::to_string(i) + "=1; Path=/\r\n";
        }
        first += "Set-Cookie: e0=1; Max-Age=3600; Path=/\r\n";
        ASSERT_TRUE(saveResponse(store, "good.example", first, true, log));
        g_movingNow = kNow + 7200;
        // 12 more: e0 (expired) goes, then the 11 oldest without Secure.
        std::string second;
        for (int i = 0; i < 12; ++i) {
            second += "Set-Cookie: n" + std::to_string(i) + "=1; Path=/\r\n";
        }
        ASSERT_TRUE(saveResponse(store, "good.example", second, true, log));
        std::vector<std::string> sent =
            cookieNames(sendFrom(store, "good.example", "/", true, log));
        ASSERT_EQ(sent.size(), 150u);
        EXPECT_EQ(sent[0], "s0");
        EXPECT_EQ(sent[9], "s9");
        EXPECT_EQ(sent[10], "p11");
        EXPECT_EQ(sent.back(), "n11");
        // 150 more over TLS without Secure: every cookie without Secure set
        // before goes (the least recently used first), the Secure ones stay.
        std::string third;
        for (int i = 0; i < 150; ++i) {
            third += "Set-Cookie: q" + std::to_string(i) + "=1; Path=/\r\n";
        }
        ASSERT_TRUE(saveResponse(store, "good.example", third, true, log));
        sent = cookieNames(sendFrom(store, "good.example", "/", true, log));
        ASSERT_EQ(sent.size(), 150u);
        EXPECT_EQ(sent[0], "s0");
        EXPECT_EQ(sent[9], "s9");
        EXPECT_EQ(sent[10], "q10");
        _zvCookie::setClockForTest(&fixedNow);
    }
}

// The store's bound takes expired cookies of any domain before the
// cookies of the domains that hold the most.
TEST_F(CookieFiles, TheStoreTakesExpiredCookiesFirst) {
    for (bool memory : {false, true}) {
        SCOPED_TRACE(memory ? "memory" : "folder");
        g_movingNow = kNow;
        _zvCookie::setClockForTest(&movingNow);
        Store store(memory);
        ASSERT_TRUE(saveResponse(store, "www.small.com",
                                 "Set-Cookie: gone=1; Max-Age=60; Path=/\r\n"
                                 "Set-Cookie: kept=1; Path=/\r\n",
                                 false, log));
        const std::string fields = hundredFiftyCookies("c");
        g_movingNow = kNow + 120;
        for (int s = 0; s < 20; ++s) {
            ASSERT_TRUE(saveResponse(store, ("www.site" + std::to_string(s) + ".com").c_str(),
                                     fields, false, log));
        }
        // 3,002 cookies were set; the expired one went first, then 301 of
        // the big sites (15 of each, and one more).
        g_movingNow = kNow;
        EXPECT_EQ(sendFrom(store, "www.small.com", "/", false, log), "kept=1");
        size_t total = 1;
        for (int s = 0; s < 20; ++s) {
            total += cookieNames(sendFrom(store, ("www.site" + std::to_string(s) + ".com").c_str(),
                                          "/", false, log))
                         .size();
        }
        EXPECT_EQ(total, 2700u);
        _zvCookie::setClockForTest(&fixedNow);
    }
}

// A path (or a name, or a domain) holding a ',' keeps its cookie's scope:
// Path=/a,b goes to /a,b/x and not to /a/x, in a folder and in the memory
// map; a document of an older version, whose key "good.example,/a,b,pc"
// was read as the path /a, is read with the path /a,b; and the same cookie
// set again replaces its element.
TEST_F(CookieFiles, APathWithACommaKeepsItsScope) {
    for (bool memory : {false, true}) {
        SCOPED_TRACE(memory ? "memory" : "folder");
        Store store(memory);
        ASSERT_TRUE(saveResponse(store, "good.example",
                                 "Set-Cookie: pc=1; Path=/a,b\r\n"
                                 "Set-Cookie: n,c=2; Path=/a,b,\r\n"
                                 "Set-Cookie: plain=3; Path=/a\r\n",
                                 true, log));
        // (/a,b/x is no path below /a.)
        EXPECT_EQ(sendFrom(store, "good.example", "/a,b/x", true, log), "pc=1");
        EXPECT_EQ(sendFrom(store, "good.example", "/a,b,/x", true, log), "n,c=2");
        EXPECT_EQ(sendFrom(store, "good.example", "/a/x", true, log), "plain=3");
        ASSERT_TRUE(
            saveResponse(store, "good.example", "Set-Cookie: pc=4; Path=/a,b\r\n", true, log));
        EXPECT_EQ(sendFrom(store, "good.example", "/a,b/x", true, log), "pc=4");
        std::string text;
        ASSERT_TRUE(store.document("good_example.xml", text));
        EXPECT_NE(text.find("key=\"good.example,/a,b,pc\""), std::string::npos) << text;
        EXPECT_EQ(text.find("<pc>1</pc>"), std::string::npos) << text;
    }
    // A host name holding a ',' (reached through a proxy) has its domain in
    // an attribute of its own.
    Store store(false);
    _zvCookie* c = make("a,b.example", "/p,q", "x,y", "1");
    c->hostOnly = true;
    ASSERT_TRUE(save(store.where, nullptr, "a,b.example", *c));
    delete c;
    std::string text;
    ASSERT_TRUE(store.document("a,b_example.xml", text));
    EXPECT_NE(text.find("domain=\"a,b.example\""), std::string::npos) << text;
    EXPECT_EQ(sendFrom(store, "a,b.example", "/p,q/r", true, log), "x,y=1");
    EXPECT_EQ(sendFrom(store, "a,b.example", "/p/r", true, log), "");

    // Written so by an older version.
    const std::string old =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<cookies>\n"
        "<cookie key=\"good.example,/a,b,pc\" v=\"0\"><pc>1</pc></cookie>\n"
        "<cookie key=\"good.example,/,x,y\" v=\"0\"><x__x2C__y>2</x__x2C__y></cookie>\n"
        "</cookies>\n";
    tmp.write("good_example.xml", old);
    EXPECT_EQ(sendFrom(tmp.path(), nullptr, "good.example", "/a,b/x", true, log), "pc=1; x,y=2");
    EXPECT_EQ(sendFrom(tmp.path(), nullptr, "good.example", "/a/x", true, log), "x,y=2");
}

// A document of an older version, which named them by the built-in
// base-domain rule (github_io.xml for every site under github.io,
// a_city_ca_us.xml for a.city.ca.us alone, ne_jp.xml for the sites under
// ne.jp), is read for the hosts it served; the first save for such a host
// moves its cookies to the documents of today. A cookie then updated or
// deleted is updated or deleted once; a copy already in its new document
// (a save that died between its two writes) wins over the old one; a
// document left empty goes; a cookie an older version let one site set for
// another (bank.com's in a_city_ca_us.xml) stays where it was, sent to no
// new host. Loading changes no document.
TEST_F(CookieFiles, DocumentsOfAnOlderVersionAreReadThenMovedOnce) {
    auto element = [](const std::string& key, const std::string& name, const std::string& value,
                      bool hostOnly) {
        return "<cookie key=\"" + key + "\" v=\"0\"" + (hostOnly ? " hostOnly=\"yes\"" : "") +
               "><" + name + ">" + value + "</" + name + "></cookie>\n";
    };
    auto document = [](const std::string& elements) {
        return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<cookies>\n" + elements +
               "</cookies>\n";
    };
    const std::pair<std::string, std::string> planted[] = {
        {"github_io.xml", document(element(".github.io,/,gh", "gh", "1", false) +
                                   element("a.github.io,/,mine", "mine", "1", true) +
                                   element("a.github.io,/,dup", "dup", "old", true) +
                                   element(".b.github.io,/,theirs", "theirs", "1", false))},
        {"a_github_io.xml", document(element("a.github.io,/,dup", "dup", "new", true))},
        {"a_city_ca_us.xml", document(element("a.city.ca.us,/,h", "h", "1", true) +
                                      element(".city.ca.us,/,d", "d", "1", false) +
                                      element(".bank.com,/,stray", "stray", "1", false))},
        {"ne_jp.xml", document(element("shop.example.ne.jp,/,s", "s", "1", true))},
    };
    for (bool memory : {false, true}) {
        SCOPED_TRACE(memory ? "memory" : "folder");
        Store store(memory);
        for (const auto& [name, text] : planted) {
            if (memory) {
                ASSERT_TRUE(store.mem.insertString(name.c_str(), text.c_str()));
            } else {
                store.dir.write(name, text);
            }
        }
        auto doc = [&](const char* name) {
            std::string text;
            return store.document(name, text) ? text : std::string("<none>");
        };
        auto sends = [&](const char* host) { return sendFrom(store, host, "/", true, log); };
        auto set = [&](const char* host, const std::string& cookie) {
            ASSERT_TRUE(saveResponse(store, host, "Set-Cookie: " + cookie + "\r\n", true, log));
        };

        EXPECT_EQ(sends("a.github.io"), "dup=new; mine=1");
        EXPECT_EQ(sends("b.github.io"), "theirs=1");
        EXPECT_EQ(sends("github.io"), "gh=1");
        EXPECT_EQ(sends("a.city.ca.us"), "h=1; d=1");
        EXPECT_EQ(sends("shop.example.ne.jp"), "s=1");
        EXPECT_EQ(sends("bank.com"), "<no jar>");
        for (const auto& [name, text] : planted) {
            EXPECT_EQ(doc(name.c_str()), text) << name;
        }

        // Updated: moved, then set, once; the sibling's and the suffix's
        // cookies go to their own documents.
        set("a.github.io", "mine=2; Path=/");
        EXPECT_EQ(sends("a.github.io"), "dup=new; mine=2");
        EXPECT_EQ(sends("b.github.io"), "theirs=1");
        EXPECT_EQ(sends("github.io"), "gh=1");
        const std::string mine = doc("a_github_io.xml");
        EXPECT_EQ(cookieElements(mine), 2u) << mine;
        EXPECT_NE(mine.find("<dup>new</dup>"), std::string::npos) << mine;
        EXPECT_NE(mine.find("<mine>2</mine>"), std::string::npos) << mine;
        const std::string suffix = doc("github_io.xml");
        EXPECT_EQ(cookieElements(suffix), 1u) << suffix;
        EXPECT_NE(suffix.find("<gh>1</gh>"), std::string::npos) << suffix;
        EXPECT_NE(doc("b_github_io.xml").find("<theirs>1</theirs>"), std::string::npos);
        EXPECT_NE(log.text().find("data: numMoved = 3"), std::string::npos);

        // Deleted: once, wherever it was.
        set("a.city.ca.us", "h=; Path=/; Max-Age=0");
        EXPECT_EQ(sends("a.city.ca.us"), "d=1");
        EXPECT_EQ(sends("b.city.ca.us"), "d=1");
        EXPECT_EQ(sends("bank.com"), "<no jar>");
        const std::string city = doc("city_ca_us.xml");
        EXPECT_EQ(cookieElements(city), 1u) << city;
        EXPECT_NE(city.find("<d>1</d>"), std::string::npos) << city;
        const std::string left = doc("a_city_ca_us.xml");
        EXPECT_EQ(cookieElements(left), 1u) << left;
        EXPECT_NE(left.find("<stray>1</stray>"), std::string::npos) << left;
        set("a.github.io", "mine=; Path=/; Max-Age=0");
        EXPECT_EQ(sends("a.github.io"), "dup=new");

        // A document left empty goes.
        set("shop.example.ne.jp", "t=1; Path=/");
        EXPECT_EQ(sends("shop.example.ne.jp"), "s=1; t=1");
        if (memory) {
            EXPECT_FALSE(store.mem.containsKey("ne_jp.xml"));
        } else {
            EXPECT_FALSE(std::filesystem::exists(store.dir.file("ne_jp.xml")));
        }
        EXPECT_EQ(cookieElements(doc("example_ne_jp.xml")), 2u);
    }
}

// Beside 19 neighbours of 150 cookies each, a site under github.io reads a
// document of its one cookie, as a site under co.uk does (whose neighbours
// the built-in rule of older versions told apart too), and its requests
// cost what the co.uk site's do. Before, every site under github.io read
// and parsed the 2,851 cookies of github_io.xml on each request.
TEST_F(CookieFiles, SitesUnderAPublicSuffixEachReadADocumentOfTheirOwn) {
    const std::string flood = hundredFiftyCookies("c");
    for (bool memory : {false, true}) {
        SCOPED_TRACE(memory ? "memory" : "folder");
        double ms[2] = {0, 0};
        for (int k = 0; k < 2; ++k) {
            const std::string suffix = k == 0 ? "github.io" : "co.uk";
            const std::string victim = "victim." + suffix;
            Store store(memory);
            ASSERT_TRUE(
                saveResponse(store, victim.c_str(), "Set-Cookie: sid=v; Path=/\r\n", true, log));
            for (int n = 0; n < 19; ++n) {
                const std::string host = "n" + std::to_string(n) + "." + suffix;
                ASSERT_TRUE(saveResponse(store, host.c_str(), flood, false, log));
            }
            StringBuffer name;
            ASSERT_TRUE(CookieMgr::getCookieFilename(victim.c_str(), name));
            std::string text;
            ASSERT_TRUE(store.document(name.getString(), text));
            EXPECT_EQ(cookieElements(text), 1u) << suffix;
            zvtest::RecordingLog quiet;
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < 20; ++i) {
                ASSERT_EQ(sendFrom(store, victim.c_str(), "/", true, quiet), "sid=v");
            }
            ms[k] = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
        }
        // Wide, for a loaded machine: the 20 requests take a few
        // milliseconds each way; reading the neighbours' cookies took 2 to 3
        // seconds here (a sanitizer build).
        EXPECT_LT(ms[0], 4 * ms[1] + 1000.0)
            << "github.io " << ms[0] << " ms, co.uk " << ms[1] << " ms";
    }
}

// The store holds 3,000 cookies: 20 sites of 150 keep them all; one more
// cookie, and the store goes down to 2,700 (301 cookies of the big sites
// go, the new one stays).
TEST_F(CookieFiles, TheStoreHoldsThreeThousandCookies) {
    const std::string fields = hundredFiftyCookies("c");
    for (bool memory : {false, true}) {
        SCOPED_TRACE(memory ? "memory" : "folder");
        Store store(memory);
        auto site = [](int i) { return "www.site" + std::to_string(i) + ".com"; };
        auto total = [&]() {
            size_t n = 0;
            for (int s = 0; s < 20; ++s) {
                n += cookieNames(sendFrom(store, site(s).c_str(), "/", false, log)).size();
            }
            return n;
        };
        for (int s = 0; s < 20; ++s) {
            ASSERT_TRUE(saveResponse(store, site(s).c_str(), fields, false, log));
        }
        EXPECT_EQ(log.text().find("The cookie store is full"), std::string::npos);
        EXPECT_EQ(total(), 3000u);
        ASSERT_TRUE(
            saveResponse(store, "www.small.com", "Set-Cookie: s=1; Path=/\r\n", false, log));
        EXPECT_NE(log.text().find("The cookie store is full"), std::string::npos);
        EXPECT_EQ(sendFrom(store, "www.small.com", "/", false, log), "s=1");
        EXPECT_EQ(total(), 2699u);
        log.reset();
    }
}

// What a response's cookie step leaves in the object's log (the error text
// of the call): a summary, the same for 1 and for 200 cookies, in a folder
// and in the memory map; each cookie's lines in verbose logging only.
TEST(CookieSaveLog, AResponseIsLoggedAsASummary) {
    auto logText = [](const std::string& dir, int n, bool verbose) {
        std::string header = "HTTP/1.1 200 OK\r\n";
        for (int i = 0; i < n; ++i) {
            header += "Set-Cookie: c" + std::to_string(i % 10) + "=v; Path=/\r\n";
        }
        header += "Content-Length: 0\r\n\r\n";
        DataBuffer bytes;
        EXPECT_TRUE(bytes.append(header.data(), static_cast<uint32_t>(header.size())));
        HttpResult result;
        LogNull quiet;
        EXPECT_TRUE(result.m_responseHeader.loadFromDb(bytes, quiet));
        HttpControl control;
        control.cookieDir.setString(dir.c_str());
        HttpConnection conn;
        conn.host.setString("www.example.com");
        _zvLogger log;
        log.m_verboseLogging = verbose;
        EXPECT_TRUE(conn.checkSaveCookies(result, control, "/", log, nullptr));
        StringBuffer text;
        log.getLogText(text);
        return str(text);
    };
    zvtest::TempDir folder;
    for (const std::string& dir : {std::string("memory"), folder.path()}) {
        SCOPED_TRACE(dir);
        const std::string one = logText(dir, 1, false);
        const std::string many = logText(dir, 200, false);
        EXPECT_LT(many.size(), one.size() + 16) << many;
        EXPECT_NE(many.find("numCookies: 200"), std::string::npos) << many;
        EXPECT_GT(logText(dir, 200, true).size(), one.size() + 200 * 40);
    }
}

// The "SavingCookie" note reaches a handler that gets it: the caller's event
// object, directly or through the HTTP object's historian. Without one the
// note is not built at all: the historian, which would drop it, is not
// given it.
TEST(CookieSaveLog, TheSavingCookieNoteReachesAHandler) {
    class NoteRecorder : public ProgressEvent {
    public:
        void ProgressNote(const char* name, const char* value) override {
            notes.push_back(std::string(name) + "=" + (value == nullptr ? "" : value));
        }
        std::vector<std::string> notes;
    };
    // The historian of the HTTP object, counting the notes fired at it.
    class CountingHistorian : public EventHistorian {
    public:
        void ProgressNote(const char* name, const char* value) override {
            ++fired;
            EventHistorian::ProgressNote(name, value);
        }
        int fired = 0;
    };
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way);
        NoteRecorder recorder;
        CountingHistorian historian;
        ProgressEvent* event = &recorder;
        if (way != 0) {
            historian.setWrappedEvent(way == 1 ? &recorder : nullptr);
            event = &historian;
        }
        ProgressMonitor* monitor = ProgressMonitor::createNew(event, 0, 100, 0);
        ASSERT_NE(monitor, nullptr);
        _zvHashMap mem(7);
        ExtPtrArray cookies;
        LogNull log;
        responseCookies("Set-Cookie: a=1; Path=/\r\nSet-Cookie: b=2; Path=/\r\n", "www.example.com",
                        cookies, log);
        CookieMgr mgr;
        ASSERT_TRUE(
            mgr.saveCookies("memory", &mem, "www.example.com", cookies, true, log, monitor));
        ZavoraObject::deleteObject(monitor);
        if (way == 2) {
            EXPECT_EQ(historian.fired, 0);
            continue;
        }
        EXPECT_EQ(historian.fired, way == 1 ? 2 : 0);
        ASSERT_EQ(recorder.notes.size(), 2u);
        EXPECT_NE(recorder.notes[0].find("<Name>a</Name>"), std::string::npos) << recorder.notes[0];
        EXPECT_NE(recorder.notes[1].find("<Name>b</Name>"), std::string::npos) << recorder.notes[1];
    }
}

}  // namespace
}  // namespace zavora
