#pragma once
// The file-based response cache.

#include <cstdint>

#include "core/base/ClsBase.h"
#include "core/containers/ExtPtrArraySb.h"
#include "core/text/StringBuffer.h"

namespace zavora {

class DataBuffer;
class LogBase;
class XString;
class ZavoraSysTime;

// A store of HTTP responses, one file per entry, named by the MD5 digest of
// the entry's URL: the 32 upper-case hexadecimal digits of the digest and
// ".dat", in the root chosen by the digest's first byte, below zero, one or
// two levels of subdirectories named by the next bytes in decimal.
//
// An entry file is a header followed by the cached data. The header, all
// numbers little-endian:
//   offset 0   4 bytes  header size H, counting these four bytes (21 + E)
//   offset 4   2 bytes  format version 1
//   offset 6   2 bytes  9A FE (FE 9A is accepted on reading)
//   offset 8   2 bytes  zero
//   offset 10  8 bytes  expiry: IEEE double, OLE automation date in UTC
//                       (days since 1899-12-30), 0 for none
//   offset 18  2 bytes  ETag length E
//   offset 20  E bytes  the ETag in UTF-8, then one zero byte
// A reader accepts header sizes from 5 to 8000.
//
// Every method but the static lock-table ones holds the cache's own lock.
// Entry files shared between caches and threads are guarded by one
// process-wide table of locked paths: a reader or writer holds its path's
// entry for the whole file access (when lockFiles is on).
class ClsCache : public ClsBase {
public:
    static constexpr uint32_t kMaxHeaderSize = 8000;

    ClsCache();
    ~ClsCache() override;

    // A cache with file locking on, no roots and 0 levels (reference count
    // 1); null when memory runs out.
    static ClsCache* createNew();

    // Appends a root directory.
    bool AddRoot(XString& dir);
    // Subdirectory levels below a root: 0, 1 or 2 (other values act as 0).
    void setLevels(int32_t n);

    // The entry path of a URL (its UTF-8 bytes as passed in). False with
    // "Failed to get root at index" and "index" when there is no root there.
    bool getCacheFilePath(const char* url, XString& outPath, LogBase& log);

    // Reads the entry of the URL: its data into out, its expiry and ETag
    // into the last-entry members. False without a message when there is no
    // entry; false with a message when the file cannot be read or is not a
    // valid entry.
    bool fetchFromCache(const char* url, DataBuffer& out, LogBase& log);
    // Writes the entry of the URL whole (replacing an existing one), creating
    // missing directories. A cleared time (year 0) stores no expiry. An ETag
    // that would make the header larger than a reader accepts is refused
    // ("ETag is too long for the cache file.") and nothing is stored.
    bool saveToCache(XString& url, ZavoraSysTime& expire, XString& etag, const DataBuffer& data,
                     LogBase& log);
    // Rewrites the expiry of an existing entry in place (bytes 10 to 17).
    bool updateExpiration(const char* url, ZavoraSysTime& expire, LogBase& log);

    // The ETag of the last entry read (possibly empty); false when there is
    // no last entry.
    bool getLastEtag(StringBuffer& out);
    // The expiry of the last entry read as a UTC time (a cleared time when it
    // had none); false when there is no last entry.
    bool getLastExpiration(ZavoraSysTime& out);
    // True when there is a last entry with an expiry and now is at or after it.
    bool isLastExpired();

    // ---- The process-wide table of locked entry paths ----

    // Waits until no one holds the path, then holds it. False with "Cache
    // file locked." (and "cacheFilePath") after 5 seconds, and with "Cannot
    // lock cache file -- already finalized." after finalizeCacheLocks.
    static bool lockCacheFile(const char* path, LogBase& log);
    // Releases the path and wakes its waiters. The same finalised check.
    static bool unlockCacheFile(const char* path, LogBase& log);
    // Library clean-up, once, when no other thread uses the library: deletes
    // the table. Every later lock and unlock fails.
    static void finalizeCacheLocks();

    // Take the lock-table entry of a file around every read and write of it.
    bool lockFiles = true;
    // Cache root directories.
    ExtPtrArraySb roots;
    // Subdirectory levels below a root.
    int32_t levels = 0;
    // URL of the last entry read successfully; empty: no last entry.
    StringBuffer lastUrl;
    // Expiry of the last entry read (OLE date, UTC); 0: none.
    double lastExpiration = 0;
    // ETag of the last entry read.
    StringBuffer lastEtag;

private:
    // False with the no-roots message when there is no root.
    bool checkRoots(LogBase& log);
    // getCacheFilePath, logging "Failed to convert resource name to filename"
    // when it fails.
    bool entryPath(const char* url, XString& outPath, LogBase& log);
    bool saveToCacheFile(XString& url, ZavoraSysTime& expire, XString& etag, const DataBuffer& data,
                         LogBase& log);
};

}  // namespace zavora
