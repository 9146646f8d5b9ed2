// The response cache: entry paths and the entry file checked by python
// (hashlib, struct), the expiry rewrite, the accepted marks and header
// sizes, missing roots, damaged entries, and the lock table's clean-up.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "core/time/ZavoraSysTime.h"
#include "http/cache/ClsCache.h"
#include "support/Hex.h"
#include "support/Mutate.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace zavora {
namespace {

// Builds a time whose fields are marked as UTC, so the cache has no zone shift to apply and the
// expected bytes do not depend on the machine's time zone. The values are narrowed to 16 bits
// without a range check, so callers pass real calendar dates.
ZavoraSysTime utcTime(int year, int month, int day, int hour, int minute, int second) {
    ZavoraSysTime t;
    t.m_year = static_cast<uint16_t>(year);
    t.m_month = static_cast<uint16_t>(month);
    t.m_day = static_cast<uint16_t>(day);
    t.m_hour = static_cast<uint16_t>(hour);
    t.m_minute = static_cast<uint16_t>(minute);
    t.m_second = static_cast<uint16_t>(second);
    t.m_isLocal = false;
    return t;
}

// A cache owned by the test, released at the end.
class CacheRef {
public:
    // The reference obtained here is dropped in the destructor, so the cache is released even when
    // a failed ASSERT leaves the test early.
    CacheRef() : m_cache(ClsCache::createNew()) {}
    ~CacheRef() { m_cache->decRefCountChecked(); }
    ClsCache* operator->() const { return m_cache; }
    ClsCache& operator*() const { return *m_cache; }

private:
    ClsCache* m_cache;
};

// Fixture for the tests that put entries on disk. The helpers turn std::string into the cache's
// own types and always pass explicit lengths for ETag and data, so embedded NUL bytes survive the
// round trip. No root is added by default; a test calls addRoot first unless the lack of roots is
// what it checks.
class ClsCacheFiles : public zvtest::TempDirTest {
protected:
    // A failed ASSERT returns from this helper only; the calling test is marked failed but goes
    // on.
    void addRoot(ClsCache& cache, const std::string& dir) {
        XString x(dir.c_str());
        ASSERT_TRUE(cache.AddRoot(x));
    }

    // Takes the time by value, so temporaries can be passed and the caller's copy stays as it was.
    // The append is checked with EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    bool save(ClsCache& cache, const std::string& url, ZavoraSysTime t, const std::string& etag,
              const std::string& data, LogBase& log) {
        XString u(url.c_str());
        XString e;
        e.setFromUtf8N(etag.data(), static_cast<uint32_t>(etag.size()));
        DataBuffer d;
        EXPECT_TRUE(d.append(data.data(), static_cast<uint32_t>(data.size())));
        return cache.saveToCache(u, t, e, d, log);
    }

    // Asks the cache itself for the path, so it proves nothing about naming alone; the tests that
    // compare with python's MD5 do that. Needs at least one root, or the EXPECT inside fails.
    std::string pathOf(ClsCache& cache, const std::string& url) {
        XString p;
        LogNull log;
        EXPECT_TRUE(cache.getCacheFilePath(url.c_str(), p, log));
        return p.getUtf8();
    }

    // Returns the fetched bytes and reports success through ok. Callers need both: a failed fetch
    // and a stored empty body each give an empty string.
    std::string fetch(ClsCache& cache, const std::string& url, bool& ok, LogBase& log) {
        DataBuffer out;
        ok = cache.fetchFromCache(url.c_str(), out, log);
        return std::string(reinterpret_cast<const char*>(out.getData()), out.getSize());
    }
};

TEST_F(ClsCacheFiles, EntryFileCheckedByPython) {
    CacheRef cache;
    addRoot(*cache, tmp.path());
    // The URL and ETag hold multi-byte UTF-8, so a length counted in characters instead of bytes
    // shows up. This ETag is 15 bytes long, which makes the header 21 + 15 = 36 bytes.
    const std::string url = "https://example.com/a/b?q=1&r=caf\xC3\xA9";
    const std::string etag = "W/\"abc-\xE2\x82\xAC-123\"";
    std::string data = "DATA";
    // The length 4 is needed because the literal starts with a NUL, which would otherwise end it
    // at once. Data cut at a NUL or changed at a line end would fail the comparisons below.
    data += std::string("\0\r\n\xFF", 4);
    LogNull log;
    ASSERT_TRUE(save(*cache, url, utcTime(2031, 7, 4, 13, 45, 30), etag, data, log));
    const std::string path = pathOf(*cache, url);
    const std::string before = zvtest::TempDir::read(path);
    // The rewrite below changes the entry in place, so the first version is kept under another
    // name for python to check both.
    const std::string copy = tmp.write("before.dat", before);

    // The expiry rewrite touches bytes 10 to 17 only.
    ZavoraSysTime later = utcTime(2032, 2, 29, 23, 59, 59);
    ASSERT_TRUE(cache->updateExpiration(url.c_str(), later, log));
    const std::string after = zvtest::TempDir::read(path);
    // The entry must keep its length, and the bytes on both sides of the 8-byte expiry must be
    // identical. The last check makes sure that the expiry really changed, as a call that did
    // nothing would pass the others.
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.substr(0, 10), before.substr(0, 10));
    EXPECT_EQ(after.substr(18), before.substr(18));
    EXPECT_NE(after.substr(10, 8), before.substr(10, 8));

    // URL, ETag and data go to python as hex, so quotes, NULs and non-ASCII bytes need no
    // escaping. The script unpacks 20 little-endian bytes: header size, version, two mark bytes,
    // two zeros, the expiry as a double and the ETag length. The ETag, a NUL and the data follow.
    // Expiry counts days from 30 December 1899; the tolerance of 1e-9 day is about 0.09 ms, far
    // below one second.
    const std::string program =
        "root = '" + tmp.path() + "'\npath = '" + path + "'\nbefore = '" + copy +
        "'\nurl = bytes.fromhex('" + zvtest::toHex(url.data(), url.size()) +
        "')\netag = bytes.fromhex('" + zvtest::toHex(etag.data(), etag.size()) +
        "')\ndata = bytes.fromhex('" + zvtest::toHex(data.data(), data.size()) + "')\n" + R"PY(
import hashlib, os, struct
from datetime import datetime

def ole(*fields):
    return (datetime(*fields) - datetime(1899, 12, 30)).total_seconds() / 86400.0

def check(name, ok):
    print(name, 'ok' if ok else 'BAD')

check('name', path == os.path.join(root, hashlib.md5(url).hexdigest().upper() + '.dat'))
for label, fname, when in (('before', before, (2031, 7, 4, 13, 45, 30)),
                           ('after', path, (2032, 2, 29, 23, 59, 59))):
    b = open(fname, 'rb').read()
    h, version, m1, m2, z1, z2, expiry, e = struct.unpack_from('<IHBBBBdH', b, 0)
    check(label + '-size', h == 21 + len(etag) and e == len(etag))
    check(label + '-version', version == 1)
    check(label + '-mark', (m1, m2, z1, z2) == (0x9A, 0xFE, 0, 0))
    check(label + '-expiry', abs(expiry - ole(*when)) < 1e-9)
    check(label + '-etag', b[20:20 + e] == etag and b[20 + e] == 0)
    check(label + '-data', b[h:] == data)
)PY";
    bool ok = false;
    std::string out = zvtest::runPython(program, &ok);
    ASSERT_TRUE(ok) << out;
    // Comparing the whole output catches a check that printed BAD as well as one that never ran.
    EXPECT_EQ(out,
              "name ok\n"
              "before-size ok\nbefore-version ok\nbefore-mark ok\nbefore-expiry ok\n"
              "before-etag ok\nbefore-data ok\n"
              "after-size ok\nafter-version ok\nafter-mark ok\nafter-expiry ok\n"
              "after-etag ok\nafter-data ok\n");

    // Read back: the data, the ETag, the new expiry as UTC fields.
    bool fetched = false;
    zvtest::RecordingLog rec;
    // A successful fetch must log nothing, hence the recording log here. It also sets the last
    // ETag and expiry that the getters below return.
    EXPECT_EQ(fetch(*cache, url, fetched, rec), data);
    EXPECT_TRUE(fetched) << rec.text();
    EXPECT_TRUE(rec.lines.empty()) << rec.text();
    StringBuffer got;
    ASSERT_TRUE(cache->getLastEtag(got));
    EXPECT_EQ(std::string(got.getString(), got.getSize()), etag);
    ZavoraSysTime exp;
    ASSERT_TRUE(cache->getLastExpiration(exp));
    EXPECT_FALSE(exp.m_isLocal);
    EXPECT_EQ(exp.m_year, 2032);
    EXPECT_EQ(exp.m_month, 2);
    EXPECT_EQ(exp.m_day, 29);
    EXPECT_EQ(exp.m_hour, 23);
    EXPECT_EQ(exp.m_minute, 59);
    EXPECT_EQ(exp.m_second, 59);
    EXPECT_FALSE(cache->isLastExpired());
}

TEST_F(ClsCacheFiles, LastEntryAndExpiry) {
    CacheRef cache;
    addRoot(*cache, tmp.path());
    StringBuffer etag;
    ZavoraSysTime t;
    // Before any fetch there is no last entry: the getters fail, and isLastExpired answers false
    // rather than treating the unknown as expired.
    EXPECT_FALSE(cache->getLastEtag(etag));
    EXPECT_FALSE(cache->getLastExpiration(t));
    EXPECT_FALSE(cache->isLastExpired());
    LogNull log;
    bool ok = false;

    // No expiry: stored as 0, read back as the cleared time.
    ASSERT_TRUE(save(*cache, "u:none", ZavoraSysTime(), "", "d", log));
    // Bytes 10 to 17 hold the expiry, and a double of 0.0 is eight zero bytes.
    EXPECT_EQ(zvtest::TempDir::read(pathOf(*cache, "u:none")).substr(10, 8), std::string(8, '\0'));
    EXPECT_EQ(fetch(*cache, "u:none", ok, log), "d");
    ASSERT_TRUE(ok);
    ASSERT_TRUE(cache->getLastEtag(etag));
    EXPECT_EQ(etag.getSize(), 0u);
    // A non-zero year is set first, so the 0 read back must come from the getter clearing the time
    // and not from a fresh object.
    t.m_year = 2000;
    ASSERT_TRUE(cache->getLastExpiration(t));
    EXPECT_EQ(t.m_year, 0);
    EXPECT_FALSE(cache->isLastExpired());

    // An expired entry is still served: the fetch succeeds and only isLastExpired tells the
    // caller. The body is empty here, so ok is what tells this success from a failure.
    ASSERT_TRUE(save(*cache, "u:past", utcTime(2001, 1, 1, 0, 0, 0), "\"p\"", "", log));
    EXPECT_EQ(fetch(*cache, "u:past", ok, log), "");
    ASSERT_TRUE(ok);
    EXPECT_TRUE(cache->isLastExpired());

    // A local time is stored as the same instant in UTC.
    ZavoraSysTime now;
    now.getCurrentLocal();
    now.m_year = static_cast<uint16_t>(now.m_year + 1);
    // Adding a year to 29 February would give a date that does not exist, so days 29 to 31 are
    // lowered to 28.
    if (now.m_day > 28) {
        now.m_day = 28;
    }
    // The conversion is done on a copy, because the local time itself must be what is handed to
    // save.
    ZavoraSysTime nowUtc = now;
    nowUtc.toGmt();
    ASSERT_TRUE(save(*cache, "u:future", now, "", "x", log));
    EXPECT_EQ(fetch(*cache, "u:future", ok, log), "x");
    ASSERT_TRUE(ok);
    EXPECT_FALSE(cache->isLastExpired());
    ASSERT_TRUE(cache->getLastExpiration(t));
    EXPECT_EQ(t.m_year, nowUtc.m_year);
    EXPECT_EQ(t.m_hour, nowUtc.m_hour);
    EXPECT_EQ(t.m_minute, nowUtc.m_minute);

    // A missing entry fails without a message and forgets the last one.
    zvtest::RecordingLog rec;
    // The previous fetch succeeded, so the getters failing below shows that this miss cleared the
    // state.
    fetch(*cache, "u:missing", ok, rec);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(rec.lines.empty()) << rec.text();
    EXPECT_FALSE(cache->getLastEtag(etag));
    EXPECT_FALSE(cache->getLastExpiration(t));
    EXPECT_FALSE(cache->isLastExpired());
}

TEST_F(ClsCacheFiles, MarksAndHeaderSizes) {
    CacheRef cache;
    addRoot(*cache, tmp.path());
    LogNull log;
    ASSERT_TRUE(save(*cache, "u", utcTime(2030, 1, 1, 0, 0, 0), "\"e\"", "body", log));
    const std::string path = pathOf(*cache, "u");
    const std::string good = zvtest::TempDir::read(path);
    // The ETag "e" with its quotes is 3 bytes: header 20 + 3 + 1 = 24, then the 4 bytes of body.
    // The patched sizes in the cases below are chosen around these numbers.
    ASSERT_EQ(good.size(), 24u + 4u);

    // Each entry of messages must occur somewhere in the log, in any order; other log lines are
    // allowed. Cases that succeed list none, so their log is not checked.
    struct Case {
        const char* what;
        std::string file;
        bool ok;
        std::vector<std::string> messages;
    };
    // Overwrites bytes without changing the file's length, so each case differs from the good
    // entry in one field only: 0 is the header size, 6 the mark, 18 the ETag length.
    auto withBytes = [&](size_t at, const std::string& bytes) {
        std::string f = good;
        f.replace(at, bytes.size(), bytes);
        return f;
    };
    const std::string invalid = "error: Not a valid cache file. (1)";
    // The limits, with a 24-byte header: sizes 4 and 8001 (41 1F) are refused as invalid, while
    // 8000 (40 1F) passes that check but the 28-byte file cannot supply it. Size 20 is below the
    // fixed 21. An ETag length of 5 ends at 20 + 5 = 25, past the header; 4 ends at exactly 24 and
    // is accepted, taking in the closing NUL.
    const std::vector<Case> cases = {
        {"9A FE", good, true, {}},
        {"FE 9A", withBytes(6, "\xFE\x9A"), true, {}},
        {"9A 9A", withBytes(6, "\x9A\x9A"), false, {invalid}},
        {"FE FE", withBytes(6, "\xFE\xFE"), false, {invalid}},
        {"00 00", withBytes(6, std::string(2, '\0')), false, {invalid}},
        {"header size 4",
         withBytes(0, std::string("\x04\0\0\0", 4)),
         false,
         {"error: Invalid header size", "data: path = " + path,
          "error: Failed to load cache file"}},
        {"header size 8001",
         withBytes(0, std::string("\x41\x1F\0\0", 4)),
         false,
         {"error: Invalid header size"}},
        {"header size 8000 past the end",
         withBytes(0, std::string("\x40\x1F\0\0", 4)),
         false,
         {"error: Failed to load cache file"}},
        {"header shorter than 21", withBytes(0, std::string("\x14\0\0\0", 4)), false, {invalid}},
        {"ETag past the header", withBytes(18, std::string("\x05\0", 2)), false, {invalid}},
        {"ETag to the header's end", withBytes(18, std::string("\x04\0", 2)), true, {}},
        {"file of 3 bytes", good.substr(0, 3), false, {"error: Failed to load cache file"}},
        {"empty file", "", false, {"error: Failed to load cache file"}},
    };
    for (const Case& c : cases) {
        // write takes a name relative to the temporary directory, so the directory and its slash
        // are cut from the full path.
        tmp.write(path.substr(tmp.path().size() + 1), c.file);
        zvtest::RecordingLog rec;
        bool ok = false;
        const std::string data = fetch(*cache, "u", ok, rec);
        EXPECT_EQ(ok, c.ok) << c.what << "\n" << rec.text();
        if (c.ok) {
            EXPECT_EQ(data, "body") << c.what;
        } else {
            EXPECT_EQ(data, "") << c.what;
        }
        for (const std::string& m : c.messages) {
            EXPECT_NE(rec.text().find(m), std::string::npos) << c.what << "\n" << rec.text();
        }
    }
    // The refusal names the file and shows the header.
    tmp.write(path.substr(tmp.path().size() + 1), withBytes(6, std::string("\x00\x9A", 2)));
    zvtest::RecordingLog rec;
    bool ok = false;
    fetch(*cache, "u", ok, rec);
    // The dump leaves out the 4-byte size and shows the other 20 of the 24 header bytes: version
    // 1, the bad mark 00 9A, two zeros, the expiry, ETag length 3, the ETag and its NUL. The
    // expiry bytes are the little-endian double 47484.0, the days from 30 December 1899 to 1
    // January 2030.
    EXPECT_EQ(rec.text(), "data: cacheFilePath = " + path + "\ndata: header = 0100009A0000" +
                              "00000000802FE740" + "0300" + "226522" + "00\n" + invalid);
}

TEST_F(ClsCacheFiles, DamagedEntriesAreRefusedSafely) {
    CacheRef cache;
    addRoot(*cache, tmp.path());
    LogNull log;
    ASSERT_TRUE(
        save(*cache, "u", utcTime(2030, 1, 1, 0, 0, 0), "\"etag-value\"", "0123456789", log));
    const std::string path = pathOf(*cache, "u");
    const std::string rel = path.substr(tmp.path().size() + 1);
    const std::string good = zvtest::TempDir::read(path);
    int accepted = 0;
    // Damaged copies may be accepted or refused, since the header layout has no checksum to expose
    // a change in the data. When one is accepted, the ETag must still fit in the file after the 20
    // fixed bytes, which catches a length trusted beyond the end.
    auto tryFile = [&](const std::string& f) {
        tmp.write(rel, f);
        bool ok = false;
        DataBuffer out;
        ok = cache->fetchFromCache("u", out, log);
        if (ok) {
            ++accepted;
            StringBuffer etag;
            ASSERT_TRUE(cache->getLastEtag(etag));
            ASSERT_LE(etag.getSize() + 20, static_cast<uint32_t>(f.size()));
        }
    };
    zvtest::forEachBitFlip(good, tryFile);
    zvtest::forEachTruncation(good, tryFile);
    // Without this, a cache that refused everything would pass, as the checks in tryFile run only
    // for accepted files.
    EXPECT_GT(accepted, 0);
}

TEST_F(ClsCacheFiles, TooLongETagIsRefused) {
    CacheRef cache;
    addRoot(*cache, tmp.path());
    zvtest::RecordingLog rec;
    // 7980 + 21 = 8001 bytes of header, one above the limit that fetching enforces, so the writer
    // refuses what could not be read back.
    EXPECT_FALSE(save(*cache, "u", ZavoraSysTime(), std::string(7980, 'e'), "d", rec));
    EXPECT_EQ(rec.text(), "enter: saveToCache\nerror: ETag is too long for the cache file.\nleave");
    // The refusal must come before anything is written: no content is found at the entry's path.
    EXPECT_EQ(zvtest::TempDir::read(pathOf(*cache, "u")), "");
    // The longest ETag a reader accepts.
    LogNull log;
    // 7979 + 21 = 8000, exactly the largest header size accepted.
    ASSERT_TRUE(save(*cache, "u", ZavoraSysTime(), std::string(7979, 'e'), "d", log));
    bool ok = false;
    EXPECT_EQ(fetch(*cache, "u", ok, log), "d");
    EXPECT_TRUE(ok);
}

TEST_F(ClsCacheFiles, NoRootsFailsEverywhere) {
    CacheRef cache;
    const std::string msg =
        "error: No cache roots have been set.  Need to call AddRoot at least once.";
    zvtest::RecordingLog rec;
    XString path("unchanged");
    EXPECT_FALSE(cache->getCacheFilePath("u", path, rec));
    EXPECT_EQ(rec.text(), msg);
    rec.reset();
    // Starts as true so that the false below must have been set by the fetch.
    bool ok = true;
    fetch(*cache, "u", ok, rec);
    EXPECT_FALSE(ok);
    EXPECT_EQ(rec.text(), msg);
    rec.reset();
    EXPECT_FALSE(save(*cache, "u", ZavoraSysTime(), "", "d", rec));
    // Only saveToCache wraps its messages in an enter/leave pair; the other calls log the bare
    // error.
    EXPECT_EQ(rec.text(), "enter: saveToCache\n" + msg + "\nleave");
    rec.reset();
    ZavoraSysTime t = utcTime(2030, 1, 1, 0, 0, 0);
    EXPECT_FALSE(cache->updateExpiration("u", t, rec));
    EXPECT_EQ(rec.text(), msg);
    XString empty;
    // An empty root is refused and not stored, so it cannot satisfy the check for at least one
    // root.
    EXPECT_FALSE(cache->AddRoot(empty));
    EXPECT_EQ(cache->roots.getSize(), 0);
    // Nothing reached the disk.
    EXPECT_EQ(zvtest::runCommand("find '" + tmp.path() + "' -mindepth 1 | wc -l"), "0\n");
}

TEST_F(ClsCacheFiles, UpdateOfAMissingEntry) {
    CacheRef cache;
    addRoot(*cache, tmp.path());
    ZavoraSysTime t = utcTime(2030, 1, 1, 0, 0, 0);
    zvtest::RecordingLog rec;
    EXPECT_FALSE(cache->updateExpiration("u", t, rec));
    // Only the first and last lines are fixed; what the file layer logs between them is left open.
    ASSERT_GE(rec.lines.size(), 2u);
    EXPECT_EQ(rec.lines[0], "error: Failed to open file");
    EXPECT_EQ(rec.lines.back(), "data: filename = " + pathOf(*cache, "u"));
    // Updating must not create the file when there is none.
    EXPECT_EQ(zvtest::TempDir::read(pathOf(*cache, "u")), "");
    // The path lock was given back.
    LogNull log;
    // The lock functions are static, so a lock left behind by the failed update would outlive this
    // cache object and affect later users of the same path.
    EXPECT_TRUE(ClsCache::lockCacheFile(pathOf(*cache, "u").c_str(), log));
    EXPECT_TRUE(ClsCache::unlockCacheFile(pathOf(*cache, "u").c_str(), log));
}

// Python works out the expected location separately from the cache. For the empty URL the digest
// starts D4 1D 8C: 212 is even, so the first root is used, and with two levels the folders are
// 29/140/, followed by the 32 upper-case hex digits and .dat.
TEST_F(ClsCacheFiles, RootsAndLevelsFromTheDigest) {
    // python's MD5 of each URL: the root by the parity of the first byte, the
    // levels' folders named by the next bytes in decimal.
    const std::vector<std::string> urls = {
        "a", "b", "c", "http://x/1", "http://x/2", "https://example.com/", "caf\xC3\xA9", ""};
    std::string program = "import hashlib\nfor u in [\n";
    for (const std::string& u : urls) {
        program += "'" + zvtest::toHex(u.data(), u.size()) + "',\n";
    }
    program += R"PY(]:
    d = hashlib.md5(bytes.fromhex(u)).digest()
    print(d[0] % 2, d[1], d[2], d.hex().upper())
)PY";
    bool ok = false;
    std::string out = zvtest::runPython(program, &ok);
    ASSERT_TRUE(ok) << out;
    std::vector<std::string> lines = zvtest::splitLines(out);
    // Must hold before the loop below, which pairs lines[i] with urls[i].
    ASSERT_EQ(lines.size(), urls.size());

    // One root is given without a final separator and one with it; both must lead to a single
    // slash before the next part of the path.
    const std::string r0 = tmp.path() + "/r0";
    const std::string r1 = tmp.path() + "/r1/";
    int parities[2] = {0, 0};
    // Levels 0 to 2 add that many folders. Level 3 matches neither branch below, so the expected
    // path has no folders, as with 0.
    for (int levels = 0; levels <= 3; ++levels) {
        // A new cache for each level keeps the root list at two; roots added to a shared one would
        // pile up and upset the choice by parity.
        CacheRef cache;
        addRoot(*cache, r0);
        // Backslashes count as separators and a final one is kept single.
        std::string r1Back = r1;
        for (char& c : r1Back) {
            if (c == '/') {
                c = '\\';
            }
        }
        // The order of the two calls matters: an even first byte selects the root added first, an
        // odd one the second.
        addRoot(*cache, r1Back);
        cache->setLevels(levels);
        for (size_t i = 0; i < urls.size(); ++i) {
            std::istringstream in(lines[i]);
            int parity = 0, d1 = 0, d2 = 0;
            std::string hex;
            in >> parity >> d1 >> d2 >> hex;
            std::string expected = parity == 0 ? r0 + "/" : r1;
            if (levels == 1) {
                expected += std::to_string(d1) + "/";
            } else if (levels == 2) {
                expected += std::to_string(d1) + "/" + std::to_string(d2) + "/";
            }
            expected += hex + ".dat";
            EXPECT_EQ(pathOf(*cache, urls[i]), expected) << levels << " " << urls[i];
            // Counted at one level only, so each URL counts once.
            if (levels == 0) {
                ++parities[parity];
            }
        }
        // An entry is written there, directories included, and read back.
        LogNull log;
        ASSERT_TRUE(save(*cache, urls[3], ZavoraSysTime(), "", "v", log));
        // 21 bytes of header with an empty ETag plus 1 byte of data.
        EXPECT_EQ(zvtest::TempDir::read(pathOf(*cache, urls[3])).size(), 22u);
        bool fetched = false;
        EXPECT_EQ(fetch(*cache, urls[3], fetched, log), "v");
        EXPECT_TRUE(fetched);
    }
    // Both roots were chosen by some URL.
    EXPECT_GT(parities[0], 0);
    EXPECT_GT(parities[1], 0);
}

TEST(ClsCacheLocks, LockTableAfterTheCleanUp) {
    // Finalizing shuts the lock table for the rest of the process, so it runs in a child that
    // exits and leaves other tests' locks usable. The child reports through its exit code, which
    // is why the conditions are gathered in ok. The refused unlock must log the same number of
    // lines as the refused lock, hence 2 * n in total.
    EXPECT_EXIT(
        {
            zvtest::RecordingLog log;
            bool ok = ClsCache::lockCacheFile("/x/a.dat", log) &&
                      ClsCache::unlockCacheFile("/x/a.dat", log) && log.lines.empty();
            ClsCache::finalizeCacheLocks();
            ClsCache::finalizeCacheLocks();  // a second call does nothing
            ok = ok && !ClsCache::lockCacheFile("/x/a.dat", log);
            ok = ok && log.lines.size() > 1 &&
                 log.lines[0] == "error: Cannot lock cache file -- already finalized.";
            const size_t n = log.lines.size();
            ok = ok && !ClsCache::unlockCacheFile("/x/a.dat", log) && log.lines.size() == 2 * n &&
                 log.lines[n] == log.lines[0];
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ClsCacheLocks, CleanUpBeforeFirstUseDoesNothing) {
    // A fresh process, in which no path was ever locked.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the test binary anew for the child instead of only forking, so
    // locks used by earlier tests are not inherited. Cleaning up an unused table must not count as
    // finalizing: the lock and unlock that follow still have to work.
    EXPECT_EXIT(
        {
            ClsCache::finalizeCacheLocks();
            LogNull log;
            bool ok = ClsCache::lockCacheFile("/x/a.dat", log) &&
                      ClsCache::unlockCacheFile("/x/a.dat", log);
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zavora
