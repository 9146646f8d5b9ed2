/*
 * Maps a URL to one file by its MD5 digest and keeps a response there behind a small binary
 * header. Saving builds the header in memory and writes header and data in one call; fetching
 * splits them again and checks the header before anything from it is kept. A successful fetch also
 * fills the last-entry members, which the getters and the expiry test read without touching the
 * disk. At least one root must be added before an entry can be saved, fetched or updated. When
 * lockFiles is on, each path taken in the process-wide table has to be released on every way out.
 */
#include "http/cache/ClsCache.h"

#include <cstring>
#include <new>

#include "core/base/ByteOrder.h"
#include "core/base/CritSecExitor.h"
#include "core/buffer/DataBuffer.h"
#include "core/fs/FileHelpers.h"
#include "core/fs/ZavoraHandle.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/File.h"
#include "core/text/XString.h"
#include "core/time/DateParser.h"
#include "core/time/ZavoraSysTime.h"
#include "crypto/hash/zvMd5.h"

namespace zavora {

namespace {

// Fixed part of the header: size, version, mark, zeros, expiry, ETag length
// and the zero byte after the ETag.
constexpr uint32_t kFixedHeaderSize = 21;
// Offsets in the file.
constexpr uint32_t kExpiryOffset = 10;
// File offsets count the four size bytes, so the writing code uses them directly while the reading
// code subtracts kLoadedShift: the ETag length is at 18 in the file and at 14 in the loaded
// header.
constexpr uint32_t kEtagLengthOffset = 18;
constexpr uint32_t kEtagOffset = 20;
// The header as loaded lacks the four size bytes.
constexpr uint32_t kLoadedShift = 4;

// The OLE automation date of a time in UTC; 0 for the cleared time.
double utcOleDate(const ZavoraSysTime& t) {
    if (t.m_year == 0) {
        return 0;
    }
    // The conversion changes the object it is called on, so it works on a copy and the caller's
    // time stays as passed.
    ZavoraSysTime utc = t;
    utc.toGmt();
    double ole = 0;
    (void)DateParser::sysTimeToOleDate(utc.m_year, utc.m_month, utc.m_day, utc.m_hour, utc.m_minute,
                                       utc.m_second, ole);
    return ole;
}

// Copies the bit pattern instead of casting the pointer, so p needs no alignment. The value 1.0 is
// stored as six zero bytes followed by F0 3F.
void storeDouble(uint8_t* p, double v) {
    uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof(bits));
    storeLe64(p, bits);
}

double loadDouble(const uint8_t* p) {
    uint64_t bits = loadLe64(p);
    double v = 0;
    std::memcpy(&v, &bits, sizeof(v));
    return v;
}

}  // namespace

ClsCache::ClsCache() = default;

ClsCache::~ClsCache() {
    CritSecExitor lock(this);
    roots.removeAllSbs();
}

ClsCache* ClsCache::createNew() { return new (std::nothrow) ClsCache(); }

bool ClsCache::AddRoot(XString& dir) {
    CritSecExitor lock(this);
    if (dir.isEmpty()) {
        return false;
    }
    // The list takes over the new string only when the append succeeds; until then it belongs to
    // this method, which deletes it on failure.
    StringBuffer* sb = StringBuffer::createNewSbStr(dir.getUtf8());
    if (sb == nullptr) {
        return false;
    }
    if (!roots.appendSb(sb)) {
        StringBuffer::deleteSb(sb);
        return false;
    }
    return true;
}

void ClsCache::setLevels(int32_t n) {
    CritSecExitor lock(this);
    levels = n;
}

bool ClsCache::checkRoots(LogBase& log) {
    if (roots.getSize() != 0) {
        return true;
    }
    log.logError("No cache roots have been set.  Need to call AddRoot at least once.");
    return false;
}

// The digest alone decides the path. With two roots, levels at 2 and a digest starting 07 1F A0,
// the root index is 7 % 2 = 1, the subdirectories are 31/160/ and the file name starts with
// 071FA0. Changing the number or order of roots, or the levels, therefore makes entries already
// stored unreachable under their URLs.
bool ClsCache::getCacheFilePath(const char* url, XString& outPath, LogBase& log) {
    CritSecExitor lock(this);
    outPath.clear();
    if (!checkRoots(log)) {
        return false;
    }
    uint8_t d[_zvMd5::kDigestLen];
    _zvMd5 md5;
    md5.digestBytes(url, url == nullptr ? 0 : static_cast<uint32_t>(std::strlen(url)), d);
    // One digest byte gives 0 to 255, so roots past the 256th are not chosen. The callers' root
    // check has no bearing here: the check above keeps the divisor from being zero.
    const int32_t index = d[0] % roots.getSize();
    const StringBuffer* root = roots.sbAt(index);
    if (root == nullptr) {
        log.logError("Failed to get root at index");
        log.logDataLong("index", index);
        return false;
    }
    StringBuffer path;
    path.appendSb(*root);
    path.replaceChar('\\', '/');
    if (path.lastChar() != '/') {
        path.appendChar('/');
    }
    if (levels == 1 || levels == 2) {
        path.appendUInt(d[1]);
        path.appendChar('/');
        if (levels == 2) {
            path.appendUInt(d[2]);
            path.appendChar('/');
        }
    }
    DataBuffer::hexEncodeBytes(d, sizeof(d), false, path);
    path.append(".dat");
    return outPath.setFromSbUtf8(path);
}

bool ClsCache::entryPath(const char* url, XString& outPath, LogBase& log) {
    if (getCacheFilePath(url, outPath, log)) {
        return true;
    }
    log.logError("Failed to convert resource name to filename");
    return false;
}

bool ClsCache::fetchFromCache(const char* url, DataBuffer& out, LogBase& log) {
    CritSecExitor lock(this);
    if (!checkRoots(log)) {
        return false;
    }
    // Forgets the previous entry before trying the new one, so after a miss or a bad file the
    // getters report no last entry instead of data belonging to another URL. A call refused for
    // lack of roots leaves the previous entry in place.
    lastUrl.clear();
    lastEtag.clear();
    lastExpiration = 0;
    XString path;
    if (!entryPath(url, path, log)) {
        return false;
    }
    const char* p = path.getUtf8();
    if (!fileExistsUtf8(p, nullptr)) {
        return false;
    }
    out.clear();
    if (lockFiles && !lockCacheFile(p, log)) {
        return false;
    }
    DataBuffer header;
    // The path is released straight after the load, since the checks below work only on the bytes
    // in memory.
    const bool loaded = out.loadFileWithHeader(p, header, kMaxHeaderSize, &log);
    if (lockFiles) {
        (void)unlockCacheFile(p, log);
    }
    if (!loaded) {
        log.logError("Failed to load cache file");
        out.clear();
        return false;
    }
    // The header is read only within its own bytes: a short header or an
    // ETag length running past it makes the entry unusable.
    const uint8_t* h = header.getData();
    const uint32_t n = header.getSize();
    // A loaded header needs 21 - 4 = 17 bytes, which covers every fixed field read below; the
    // length must be tested before the mark or the ETag length is touched.
    bool valid = n >= kFixedHeaderSize - kLoadedShift;
    uint32_t etagLen = 0;
    if (valid) {
        const bool markOk = (h[2] == 0x9A && h[3] == 0xFE) || (h[2] == 0xFE && h[3] == 0x9A);
        etagLen = loadLe16(h + kEtagLengthOffset - kLoadedShift);
        // A 10-byte ETag is written with header size 31, so 27 bytes are loaded and 16 + 10 = 26
        // fits. A larger stored length would make the copy below run past the buffer.
        valid = markOk && kEtagOffset - kLoadedShift + etagLen <= n;
    }
    if (!valid) {
        log.logDataX("cacheFilePath", path);
        log.logDataHexDb("header", header);
        log.logError("Not a valid cache file. (1)");
        out.clear();
        return false;
    }
    lastExpiration = loadDouble(h + kExpiryOffset - kLoadedShift);
    lastEtag.appendN(h + kEtagOffset - kLoadedShift, etagLen);
    // Set last, because a non-empty URL is what tells the getters that the expiry and ETag are
    // usable.
    lastUrl.setString(url);
    return true;
}

bool ClsCache::saveToCache(XString& url, ZavoraSysTime& expire, XString& etag,
                           const DataBuffer& data, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "saveToCache");
    return saveToCacheFile(url, expire, etag, data, log);
}

bool ClsCache::saveToCacheFile(XString& url, ZavoraSysTime& expire, XString& etag,
                               const DataBuffer& data, LogBase& log) {
    if (!checkRoots(log)) {
        return false;
    }
    XString path;
    if (!entryPath(url.getUtf8(), path, log)) {
        return false;
    }
    const StringBuffer* etagUtf8 = etag.getUtf8Sb();
    const uint32_t etagLen = etagUtf8->getSize();
    // The limit is 8000 - 21 = 7979 bytes, which also keeps the length within its 16-bit field.
    // Testing it before the file is prepared leaves an existing entry untouched on refusal.
    if (etagLen > kMaxHeaderSize - kFixedHeaderSize) {
        log.logError("ETag is too long for the cache file.");
        return false;
    }
    StringBuffer scratch;
    if (!ensureFile(path.getUtf8(), scratch, &log)) {
        return false;
    }
    const uint32_t headerSize = kFixedHeaderSize + etagLen;
    DataBuffer header;
    uint8_t* h = header.getAppendPtr(headerSize);
    if (h == nullptr) {
        return false;
    }
    storeLe32(h, headerSize);
    storeLe16(h + 4, 1);
    h[6] = 0x9A;
    h[7] = 0xFE;
    h[8] = 0;
    h[9] = 0;
    storeDouble(h + kExpiryOffset, utcOleDate(expire));
    storeLe16(h + kEtagLengthOffset, static_cast<uint16_t>(etagLen));
    if (etagLen != 0) {
        std::memcpy(h + kEtagOffset, etagUtf8->getString(), etagLen);
    }
    h[kEtagOffset + etagLen] = 0;
    // The bytes were written straight into reserved space; the buffer counts them as content only
    // from here.
    header.addToSize(headerSize);

    const char* p = path.getUtf8();
    if (lockFiles && !lockCacheFile(p, log)) {
        return false;
    }
    const bool ok = writeFileWithHeader(path, header.getData(), header.getSize(), data.getData(),
                                        data.getSize(), &log);
    if (lockFiles) {
        (void)unlockCacheFile(p, log);
    }
    return ok;
}

// Works without reading the header, because the expiry sits before the variable-length ETag and so
// has the same offset in every entry. The last-entry members are not changed, so getLastExpiration
// still gives the value read by the fetch.
bool ClsCache::updateExpiration(const char* url, ZavoraSysTime& expire, LogBase& log) {
    CritSecExitor lock(this);
    if (!checkRoots(log)) {
        return false;
    }
    XString path;
    if (!entryPath(url, path, log)) {
        return false;
    }
    const char* p = path.getUtf8();
    if (lockFiles && !lockCacheFile(p, log)) {
        return false;
    }
    uint32_t winError = 0;
    // Opens existing files only, so a URL without an entry fails here and no file holding a bare
    // expiry is created.
    ZavoraHandle* h = createFileWin32(path, kGenericRead | kGenericWrite, kShareRead | kShareWrite,
                                      nullptr, os::kOpenExisting, 0, nullptr, winError, nullptr);
    // Each failure from here on must release the path, or later lockers of it would wait out their
    // time limit and fail.
    if (h == nullptr) {
        if (lockFiles) {
            (void)unlockCacheFile(p, log);
        }
        log.logError("Failed to open file");
        log.logWindowsError(winError);
        log.logDataX("filename", path);
        return false;
    }
    if (!h->seekAbsolute(kExpiryOffset, &log)) {
        if (lockFiles) {
            (void)unlockCacheFile(p, log);
        }
        log.logError("Failed to seek to position in cache file.");
        log.logDataX("filename", path);
        delete h;
        return false;
    }
    uint8_t expiry[8];
    storeDouble(expiry, utcOleDate(expire));
    uint64_t written = 0;
    const bool wrote = h->writeBytes(expiry, sizeof(expiry), &written, &log);
    // The handle goes before the path is released, so the next holder does not meet this one still
    // open.
    delete h;
    if (lockFiles) {
        (void)unlockCacheFile(p, log);
    }
    // A short write counts as failure too, since fewer than eight bytes would leave a mix of old
    // and new expiry.
    if (!wrote || written != sizeof(expiry)) {
        log.logError("Failed to update cache file.");
        log.logDataX("filename", path);
        return false;
    }
    return true;
}

bool ClsCache::getLastEtag(StringBuffer& out) {
    CritSecExitor lock(this);
    if (lastUrl.getSize() == 0) {
        return false;
    }
    out.setSb(lastEtag);
    return true;
}

bool ClsCache::getLastExpiration(ZavoraSysTime& out) {
    CritSecExitor lock(this);
    if (lastUrl.getSize() == 0) {
        return false;
    }
    // Zero means no expiry and is not converted, as it would otherwise read as the day 1899-12-30.
    if (lastExpiration == 0) {
        out.clear();
        return true;
    }
    (void)oleDateToSysTime(lastExpiration, out);
    // The stored date is UTC: the fields are UTC fields.
    out.m_isLocal = false;
    return true;
}

bool ClsCache::isLastExpired() {
    CritSecExitor lock(this);
    if (lastUrl.getSize() == 0 || lastExpiration == 0) {
        return false;
    }
    ZavoraSysTime now;
    now.getCurrentGmt();
    // Both sides are day counts in UTC, so they compare directly; a moment equal to the expiry
    // already counts as expired.
    return utcOleDate(now) >= lastExpiration;
}

}  // namespace zavora
