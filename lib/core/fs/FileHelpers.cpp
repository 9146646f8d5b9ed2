/*
 * Opens, writes, deletes, renames and inspects files and folders whose paths may be in Windows
 * form, on top of POSIX-style os calls. Paths are turned into '/' form before they reach the os
 * layer, while failures are reported as Windows error codes. An open runs from openFileWin32,
 * which cleans the name and makes it absolute, through createFileWin32 to openPosix, which returns
 * a heap handle that its receiver must delete. The openFor... functions move that handle into one
 * the caller owns. Folder creation rests on createDirIfMissing, which ensureDirUtf8 applies to one
 * path prefix after another.
 */
#include "core/fs/FileHelpers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/fs/ZavoraHandle.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/os/Clock.h"
#include "core/os/ErrorText.h"
#include "core/os/File.h"
#include "core/text/AsciiChar.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"

namespace zavora {

namespace {

// Windows system error codes, compared directly with what os::lastWinError and os::errnoToWinError
// return.
constexpr uint32_t kErrFileNotFound = 2;
constexpr uint32_t kErrPathNotFound = 3;
constexpr uint32_t kErrAccessDenied = 5;
constexpr uint32_t kErrSharingViolation = 32;
constexpr uint32_t kErrLockViolation = 33;
constexpr uint32_t kErrNotReady = 21;
constexpr uint32_t kErrBadNetPath = 53;
constexpr uint32_t kErrAlreadyExists = 80;

// The log to write into: the caller's, or a discarding one.
class LogOrNull {
public:
    // Binds to the caller's log, or to the m_null inside this same object. A copy would still
    // refer to the first object's m_null, so an instance has to stay where it was made and outlive
    // any user of get().
    explicit LogOrNull(LogBase* log) : m_log(log != nullptr ? *log : m_null) {}
    LogBase& get() { return m_log; }

private:
    LogNull m_null;
    LogBase& m_log;
};

// Groups the Windows code into the kinds callers act on. Sharing and lock violations count as
// access errors, so openForReadWriteWin32 retries after them just as it does after a plain denial.
int32_t errorKindOf(uint32_t winError) {
    if (winError == kErrAccessDenied || winError == kErrSharingViolation ||
        winError == kErrLockViolation) {
        return kFileErrAccess;
    }
    if (winError == kErrPathNotFound) {
        return kFileErrNotFound;
    }
    return winError == 0 ? kFileErrNone : kFileErrOther;
}

// The codes that settle that a path is absent. fileExistsX reports any other failure as an
// uncertain yes, so adding a code here turns such answers into a plain no.
bool isNotFoundError(uint32_t winError) {
    return winError == kErrFileNotFound || winError == kErrPathNotFound ||
           winError == kErrNotReady || winError == kErrBadNetPath;
}

// The POSIX form of a path: a long-path prefix dropped ("\\?\UNC\" keeps the
// two separators of a network path), every '\' turned into '/'.
bool toPosixPath(const char* in, StringBuffer& out) {
    out.clear();
    // A null path becomes the empty path and counts as success; false is left for a failed append.
    if (in == nullptr) {
        return true;
    }
    const char* p = in;
    bool ok = true;
    // The UNC form must be tested first, because the shorter "\\?\" prefix matches it too.
    // "\\?\UNC\srv\dir" becomes "//srv/dir", and "\\?\C:\a" becomes "C:/a".
    if (std::strncmp(p, "\\\\?\\UNC\\", 8) == 0) {
        ok = out.append("//");
        p += 8;
    } else if (std::strncmp(p, "\\\\?\\", 4) == 0 || std::strncmp(p, "\\\\.\\", 4) == 0) {
        p += 4;
    }
    if (!ok || !out.append(p)) {
        return false;
    }
    out.replaceChar('\\', '/');
    return true;
}

bool toPosixPathX(XString& in, StringBuffer& out) { return toPosixPath(in.getUtf8(), out); }

// Absolute POSIX form of a path into out; the POSIX form itself when the
// absolute one cannot be made.
bool absolutePath(const char* in, StringBuffer& out) {
    StringBuffer posix;
    if (!toPosixPath(in, posix)) {
        return false;
    }
    // An empty path stays empty instead of being resolved to some absolute folder.
    if (posix.getSize() == 0) {
        out.clear();
        return true;
    }
    char* full = os::fullPathAlloc(posix.getString());
    if (full == nullptr) {
        return out.setSb(posix);
    }
    bool ok = out.setString(full);
    // The resolved path is a malloc-style block owned here, so it is freed whether or not the copy
    // into out worked.
    std::free(full);
    return ok;
}

// Number of characters (UTF-8 lead bytes) before byte offset `off`.
uint32_t charIndex(const char* s, uint32_t off) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < off; ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. For a two-byte letter
        // followed by ':', the colon has byte offset 2 but character index 1.
        if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) {
            ++n;
        }
    }
    return n;
}

// Offset of the last component of a path (after the last '\' or '/').
uint32_t namePartOffset(const char* s) {
    const char* back = std::strrchr(s, '\\');
    const char* fwd = std::strrchr(s, '/');
    const char* last = back;
    // Both separators may occur in one path, and the later one wins. In "a/b\c.txt" they stand at
    // 1 and 3, so the result is 4. Without a separator it is 0; after a trailing one it is the
    // length, which gives an empty name.
    if (fwd != nullptr && (last == nullptr || fwd > last)) {
        last = fwd;
    }
    return last == nullptr ? 0 : static_cast<uint32_t>(last - s + 1);
}

// ASCII case-insensitive test that s begins with the lower-case prefix.
bool beginsNoCase(const char* s, const char* lowerPrefix) {
    // A name shorter than the prefix ends the loop at its terminator, which differs from the
    // prefix character there, so nothing past the end is read.
    for (; *lowerPrefix != '\0'; ++s, ++lowerPrefix) {
        if (static_cast<char>(asciiToLower(static_cast<unsigned char>(*s))) != *lowerPrefix) {
            return false;
        }
    }
    return true;
}

// Tests the start of a bare name, not of a path. The dot belongs to the match: "con.txt" is a
// device name here, "console.txt" is not.
bool startsWithDeviceName(const char* name) {
    static constexpr const char* kNames[] = {"con.", "prn.", "aux.", "nul.", "clock$."};
    for (const char* dev : kNames) {
        if (beginsNoCase(name, dev)) {
            return true;
        }
    }
    if (beginsNoCase(name, "com") || beginsNoCase(name, "lpt")) {
        // "com1.txt" matches, while "com10.txt" does not, since name[4] is '0'. If the name ends
        // after three letters, name[3] is the terminator and the digit test stops before name[4]
        // is read.
        return asciiIsDigit(static_cast<unsigned char>(name[3])) && name[4] == '.';
    }
    return false;
}

// Rewrites the name in sb. Steps 1 to 3 read sb through pointers and offsets while building a
// separate buffer, so sb must not change before takeSb; the later steps fetch its text anew.
bool sanitizeSb(StringBuffer& sb, bool handleDeviceNames) {
    // 1. Colons: a first colon at index 1..7 (after a drive letter or a
    //    prefix) stays; every other one becomes '_'.
    // 2. Pipes become '_'.
    // 3. Question marks become '_', except in a "\\?" long-path prefix.
    const char* s = sb.getString();
    uint32_t len = sb.getSize();
    const char* colon = std::strchr(s, ':');
    uint32_t keepColon = 0xffffffffu;
    bool replaceColons = false;
    if (colon != nullptr) {
        uint32_t off = static_cast<uint32_t>(colon - s);
        uint32_t idx = charIndex(s, off);
        // With the first colon at character index 1 to 7 only that one survives: "C:\a:b" becomes
        // "C:\a_b". From index 8 on, it is replaced as well. A first colon at index 0 switches
        // replacement off, so ":a:b" keeps both.
        replaceColons = idx >= 1;
        if (idx >= 1 && idx <= 7) {
            keepColon = off;
        }
    }
    const char* qm = std::strstr(s, "\\\\?");
    // Two bytes past the start of the match is the '?' itself, the one question mark that is kept.
    uint32_t keepQm = qm != nullptr ? static_cast<uint32_t>(qm - s) + 2 : 0xffffffffu;
    StringBuffer out;
    for (uint32_t i = 0; i < len; ++i) {
        char c = s[i];
        if ((c == ':' && replaceColons && i != keepColon) || c == '|' ||
            (c == '?' && i != keepQm)) {
            c = '_';
        }
        if (!out.appendChar(c)) {
            return false;
        }
    }
    sb.takeSb(out);
    // 4. The other characters Windows names refuse.
    sb.replaceChar('*', '_');
    sb.replaceChar('<', '_');
    sb.replaceChar('>', '_');
    sb.replaceChar('"', '_');
    // 5. Line breaks disappear.
    sb.removeChar('\r');
    sb.removeChar('\n');
    // 6. Reserved device names as the last component.
    if (handleDeviceNames) {
        // This runs after line breaks are removed, since removing one can produce a device name:
        // "con\r.txt" has just become "con.txt". The underscore goes in front of the last
        // component, so "C:\dir\con.txt", with offset 7, becomes "C:\dir\_con.txt".
        uint32_t off = namePartOffset(sb.getString());
        if (startsWithDeviceName(sb.getString() + off)) {
            StringBuffer rebuilt;
            if (!rebuilt.appendN(sb.getString(), off) || !rebuilt.appendChar('_') ||
                !rebuilt.append(sb.getString() + off)) {
                return false;
            }
            sb.takeSb(rebuilt);
        }
    }
    return true;
}

// Returns a new heap handle owned by the caller, or null with the reason in winError. After a
// success that needed a retry, winError still holds the earlier sharing violation, so the returned
// pointer is the test of success.
ZavoraHandle* openPosix(const char* posixPath, uint32_t access, uint32_t shareMode,
                        uint32_t disposition, uint32_t& winError) {
    winError = 0;
    ZavoraHandle* h = ZavoraHandle::createNew();
    if (h == nullptr) {
        winError = os::errnoToWinError(ENOMEM);
        return nullptr;
    }
    bool read = (access & kGenericRead) != 0;
    bool write = (access & kGenericWrite) != 0;
    bool exclusive = shareMode == 0;
    // A sharing violation is waited out: 4 attempts, 50 ms apart.
    for (int attempt = 0;; ++attempt) {
        int fd = os::openFile(posixPath, read, write, disposition, exclusive);
        if (fd >= 0) {
            h->setFd(fd);
            return h;
        }
        winError = os::lastWinError();
        // Attempts 0, 1 and 2 are each followed by a sleep and attempt 3 gives up, so a file that
        // stays locked costs about 150 ms. Any other error ends the loop at once.
        if (winError != kErrSharingViolation || attempt >= 3) {
            break;
        }
        os::sleepMs(50);
    }
    delete h;
    // The error is already kept in winError; clearing errno stops a later check from picking up
    // this failure.
    errno = 0;
    return nullptr;
}

}  // namespace

// Produces the absolute '/' form and adds no long-path prefix. Exactly "NUL", in capitals, passes
// through unresolved, because making it absolute would turn the device into a file in the current
// folder.
bool buildLongPath(XString& path, XString& out, LogBase* log) {
    const char* in = path.getUtf8();
    if (std::strcmp(in, "NUL") == 0) {
        return out.setFromUtf8(in);
    }
    if (log != nullptr) {
        log->logData("buildLongPath_xFilePath", in);
    }
    StringBuffer full;
    if (!absolutePath(in, full)) {
        return false;
    }
    // An empty result counts as success whatever the setter returns; callers have to check for an
    // empty path themselves.
    return out.setFromSbUtf8(full) || full.getSize() == 0;
}

// Works on a copy, so the path is untouched if sanitizeSb runs out of memory.
bool sanitizeWindowsFilename(XString& path, bool handleDeviceNames, LogBase* /*log*/) {
    StringBuffer sb(path.getUtf8());
    if (!sanitizeSb(sb, handleDeviceNames)) {
        return false;
    }
    return path.setFromSbUtf8(sb) || sb.getSize() == 0;
}

void getFileNamePart(XString& path, XString& out) {
    const char* s = path.getUtf8();
    out.setFromUtf8(s + namePartOffset(s));
}

// Keeps the shape of the Windows call, but the security, flags and template arguments have no
// effect. On failure it logs the system's message, or the bare number where there is no text for
// the code.
ZavoraHandle* createFileWin32(XString& path, uint32_t access, uint32_t shareMode,
                              void* /*security*/, uint32_t disposition,
                              uint32_t /*flagsAndAttributes*/, void* /*templ*/, uint32_t& winError,
                              LogBase* log) {
    winError = 0;
    StringBuffer posix;
    if (!toPosixPathX(path, posix)) {
        winError = os::errnoToWinError(ENOMEM);
        return nullptr;
    }
    ZavoraHandle* h = openPosix(posix.getString(), access, shareMode, disposition, winError);
    if (h == nullptr && log != nullptr) {
        log->logError("Failed to open file (3)");
        log->logData("utf8Filename", path.getUtf8());
        const char* text = os::winErrorMessage(winError);
        StringBuffer info;
        if (text != nullptr) {
            info.append(text);
        } else {
            info.append("Windows error ");
            info.appendUInt(winError);
        }
        log->logData("osErrorInfo", info.getString());
    }
    return h;
}

// The returned handle belongs to the caller. The caller's path is never altered: cleaning is done
// on the copy in work.
ZavoraHandle* openFileWin32(XString& path, bool read, bool write, bool exclusive, bool /*hidden*/,
                            bool seekToEnd, bool sanitize, int32_t& errorKind, LogBase* log) {
    errorKind = kFileErrNone;
    XString work;
    if (!work.copyFromX(path)) {
        errorKind = kFileErrOther;
        return nullptr;
    }
    if (sanitize) {
        // Passing write as the device-name switch means that only files opened for writing get the
        // extra underscore; a read looks for the device name as given.
        sanitizeWindowsFilename(work, write, nullptr);
    }
    if (work.getSizeUtf8() == 0) {
        if (log != nullptr) {
            log->logError("openFileWin32: file path is empty.");
        }
        return nullptr;
    }
    XString longPath;
    if (!buildLongPath(work, longPath, nullptr)) {
        errorKind = kFileErrOther;
        return nullptr;
    }
    uint32_t access = (read ? kGenericRead : 0) | (write ? kGenericWrite : 0);
    uint32_t share = exclusive ? 0 : (kShareRead | kShareWrite);
    // Read and write together open an existing file or create one, which appending relies on to
    // keep the old content. Write alone asks for a fresh file, and read alone requires that the
    // file exists.
    uint32_t disposition =
        (read && write) ? os::kOpenAlways : (write ? os::kCreateAlways : os::kOpenExisting);
    uint32_t winError = 0;
    ZavoraHandle* h =
        createFileWin32(longPath, access, share, nullptr, disposition, 0, nullptr, winError, log);
    if (h == nullptr) {
        // A read-only file is made writable and opened once more.
        int32_t attrs = -1;
        // A separate error variable keeps the code of the failed open in winError, where
        // errorKindOf needs it if no second open takes place.
        uint32_t attrErr = 0;
        if (GetAttributes(work, attrs, attrErr, log) && attrs != -1 &&
            (static_cast<uint32_t>(attrs) & os::kAttrReadOnly) != 0) {
            XString copy;
            XString copyLong;
            if (copy.copyFromX(work) && sanitizeWindowsFilename(copy, true, nullptr) &&
                buildLongPath(copy, copyLong, nullptr)) {
                StringBuffer posix;
                if (toPosixPathX(copyLong, posix) &&
                    os::setAttributes(posix.getString(),
                                      static_cast<uint32_t>(attrs) & ~os::kAttrReadOnly)) {
                    h = createFileWin32(longPath, access, share, nullptr, disposition, 0, nullptr,
                                        winError, log);
                }
            }
        }
    }
    if (h == nullptr) {
        errorKind = errorKindOf(winError);
        // A null handle must not be reported as no error, even when the system gave no code.
        if (errorKind == kFileErrNone) {
            errorKind = kFileErrOther;
        }
        if (log != nullptr) {
            log->logData("localWindowsFilePath", work.getUtf8());
        }
        return nullptr;
    }
    if (seekToEnd) {
        h->seekToEnd(log);
    }
    return h;
}

ZavoraHandle* openFileForRead(XString& path, bool exclusive, bool sanitize, int32_t& errorKind,
                              LogBase* log) {
    return openFileWin32(path, true, false, exclusive, false, false, sanitize, errorKind, log);
}

// Leaves h alone when the open fails. On success the open file is moved into h first, and then the
// emptied heap wrapper is deleted.
bool openForReadWin32(ZavoraHandle& h, XString& path, int32_t& errorKind, LogBase* log) {
    ZavoraHandle* opened =
        openFileWin32(path, true, false, false, false, false, true, errorKind, log);
    if (opened == nullptr) {
        return false;
    }
    h.takeHandle(*opened);
    delete opened;
    return true;
}

// Opens for reading and writing so that existing content is kept, then moves to the end once.
// Later seeks on h can move the position away again.
bool openForAppendWin32(ZavoraHandle& h, XString& path, int32_t& errorKind, LogBase* log) {
    ZavoraHandle* opened =
        openFileWin32(path, true, true, false, false, true, true, errorKind, log);
    if (opened == nullptr) {
        return false;
    }
    h.takeHandle(*opened);
    delete opened;
    return true;
}

bool openForReadWriteWin32(ZavoraHandle& h, XString& path, bool exclusive, int32_t& errorKind,
                           LogBase* log) {
    LogOrNull lg(log);
    LogContextExitor ctx(lg.get(), "openForReadWriteWin32");
    ZavoraHandle* opened =
        openFileWin32(path, true, true, exclusive, false, false, true, errorKind, &lg.get());
    // One more try after 25 ms, for access errors only. A sharing violation has by then already
    // been waited out inside openPosix, and that wait is repeated in the second call.
    if (opened == nullptr && errorKind == kFileErrAccess) {
        os::sleepMs(25);
        lg.get().logInfo("Retry after access was denied...");
        opened =
            openFileWin32(path, true, true, exclusive, false, false, true, errorKind, &lg.get());
    }
    if (opened == nullptr) {
        return false;
    }
    h.takeHandle(*opened);
    delete opened;
    return true;
}

// With no data it returns true without opening, so a missing file is not created.
bool appendDataToFile(XString& path, const void* data, uint64_t n, LogBase* log) {
    if (data == nullptr || n == 0) {
        return true;
    }
    ZavoraHandle h;
    int32_t kind = 0;
    if (!openForReadWriteWin32(h, path, false, kind, log)) {
        return false;
    }
    // The seek is done here, where its result can be checked: writing after a failed seek would
    // overwrite the start of the file.
    if (!h.seekToEnd(log) || !h.writeBytes(data, static_cast<int64_t>(n), nullptr, log)) {
        if (log != nullptr) {
            log->logData("filename", path.getUtf8());
            log->logError("Failed to write complete file (2)");
        }
        return false;
    }
    return true;
}

bool writeFileX(XString& path, const void* data, uint64_t n, LogBase* log) {
    return writeFileWithHeader(path, nullptr, 0, data, n, log);
}

bool writeFileUtf8(const char* path, const void* data, uint64_t n, LogBase* log) {
    XString x;
    // A failed conversion is an error only for a path with text in it. A null or empty path goes
    // on as an empty XString, which writeFileWithHeader refuses.
    if (!x.setFromUtf8(path) && path != nullptr && path[0] != '\0') {
        return false;
    }
    return writeFileX(x, data, n, log);
}

// Replaces the file with header and data in that order. Either part may be null or empty; with
// both missing, an empty file is still made. If the header fails the data is not tried, and
// whatever was written stays on disk.
bool writeFileWithHeader(XString& path, const void* header, uint32_t headerLen, const void* data,
                         uint64_t dataLen, LogBase* log) {
    if (path.getSizeUtf8() == 0) {
        return false;
    }
    int32_t kind = 0;
    ZavoraHandle* h = openFileWin32(path, false, true, false, false, false, true, kind, log);
    if (h == nullptr) {
        if (log != nullptr) {
            log->logData("filename", path.getUtf8());
            log->logError("Failed to write complete file (7)");
        }
        return false;
    }
    bool ok = true;
    if (header != nullptr && headerLen != 0 &&
        !h->writeBytes(header, static_cast<int64_t>(headerLen), nullptr, log)) {
        if (log != nullptr) {
            log->logError("Failed to write header");
        }
        ok = false;
    }
    if (ok && data != nullptr && dataLen != 0 &&
        !h->writeBytes(data, static_cast<int64_t>(dataLen), nullptr, log)) {
        if (log != nullptr) {
            log->logData("filename", path.getUtf8());
            if (header != nullptr && headerLen != 0) {
                log->logError("Failed to write file data after header.");
            } else {
                log->logError("Failed to write complete file (1)");
            }
        }
        ok = false;
    }
    // Reached on success and failure alike, so the handle is released in both cases.
    delete h;
    return ok;
}

bool deleteFileX(XString& path, LogBase* log) {
    StringBuffer posix;
    if (!toPosixPathX(path, posix)) {
        return false;
    }
    if (os::deleteFile(posix.getString())) {
        return true;
    }
    // Read before any logging, since later system calls may change the last error.
    uint32_t err = os::lastWinError();
    if (err == kErrFileNotFound) {
        return true;  // already gone
    }
    if (log != nullptr) {
        log->logWindowsError(err);
        log->logData("failedToDeleteFilepath", path.getUtf8());
    }
    errno = 0;
    return false;
}

bool deleteFileUtf8(const char* path, LogBase* log) {
    XString x;
    x.setFromUtf8(path);
    if (deleteFileX(x, log)) {
        return true;
    }
    StringBuffer posix;
    if (!toPosixPath(path, posix)) {
        return false;
    }
    // A second attempt is made only if the file carries the read-only attribute and it could be
    // cleared. The first failure has been logged by then, even if this attempt succeeds.
    uint32_t attrs = 0;
    if (os::getAttributes(posix.getString(), attrs) && (attrs & os::kAttrReadOnly) != 0 &&
        os::setAttributes(posix.getString(), attrs & ~os::kAttrReadOnly)) {
        return deleteFileX(x, log);
    }
    return false;
}

// Both names are made absolute but not sanitized, so characters that an open would replace by '_'
// are used here as given.
bool renameFileX(XString& from, XString& to, LogBase* log) {
    StringBuffer a;
    StringBuffer b;
    if (!absolutePath(from.getUtf8(), a) || !absolutePath(to.getUtf8(), b)) {
        return false;
    }
    if (os::moveFile(a.getString(), b.getString())) {
        return true;
    }
    if (log != nullptr) {
        log->logLastWindowsError();
    }
    return false;
}

bool moveFileX(XString& from, XString& to, LogBase* log) { return renameFileX(from, to, log); }

bool GetAttributes(XString& path, int32_t& attrs, uint32_t& winError, LogBase* /*log*/) {
    // attrs stays -1 unless the look-up succeeds, and winError tells why it failed. An empty path
    // is answered as path not found without asking the system.
    attrs = -1;
    winError = 0;
    if (path.getSizeUtf8() == 0) {
        winError = kErrPathNotFound;
        return false;
    }
    StringBuffer full;
    if (!absolutePath(path.getUtf8(), full)) {
        winError = os::errnoToWinError(ENOMEM);
        return false;
    }
    uint32_t a = 0;
    if (!os::getAttributes(full.getString(), a)) {
        winError = os::lastWinError();
        return false;
    }
    attrs = static_cast<int32_t>(a);
    return true;
}

uint32_t getFileAttributesUtf8(const char* path) {
    StringBuffer posix;
    uint32_t a = 0;
    if (!toPosixPath(path, posix) || !os::getAttributes(posix.getString(), a)) {
        // All bits set is the failure mark, so test for it before testing single attribute bits.
        return 0xffffffffu;
    }
    return a;
}

bool setFileAttributesUtf8(const char* path, uint32_t attrs) {
    StringBuffer posix;
    return toPosixPath(path, posix) && os::setAttributes(posix.getString(), attrs);
}

// Drops the uncertain flag, so a path that could not be inspected is reported as existing. Use
// fileExistsX where the difference matters.
bool fileExistsUtf8(const char* path, LogBase* log) {
    XString x;
    x.setFromUtf8(path);
    bool uncertain = false;
    return fileExistsX(x, uncertain, log);
}

bool fileExistsX(XString& path, bool& uncertain, LogBase* log) {
    uncertain = false;
    if (path.getSizeUtf8() == 0) {
        return false;
    }
    int32_t attrs = -1;
    uint32_t err = 0;
    if (GetAttributes(path, attrs, err, nullptr)) {
        return true;
    }
    if (log != nullptr) {
        log->logWindowsError(err);
    }
    if (isNotFoundError(err)) {
        return false;
    }
    // Something else stopped the look-up: the path is taken to exist.
    uncertain = true;
    return true;
}

// Opens the file to measure it, so the file must be openable for reading. ok tells an empty file,
// 0 with ok true, from a failure, 0 with ok false.
int64_t fileSize64X(XString& path, LogBase* log, bool& ok) {
    ok = false;
    int32_t kind = 0;
    ZavoraHandle* h = openFileWin32(path, true, false, false, false, false, true, kind, log);
    if (h == nullptr) {
        return 0;
    }
    int64_t size = h->getFileSize64(log);
    delete h;
    if (size < 0) {
        return 0;
    }
    ok = true;
    return size;
}

int64_t fileSize64Utf8(const char* path, LogBase* log, bool& ok) {
    XString x;
    x.setFromUtf8(path);
    return fileSize64X(x, log, ok);
}

uint32_t fileSize32Utf8(const char* path, LogBase* log, bool& ok) {
    int64_t size = fileSize64Utf8(path, log, ok);
    // Keeps the low 32 bits only: a file of 5368709120 bytes gives 1073741824, with ok still true.
    return static_cast<uint32_t>(static_cast<uint64_t>(size) & 0xffffffffu);
}

bool getCurrentDir(XString& out) {
    out.clear();
    char* cwd = os::currentDirAlloc();
    if (cwd == nullptr) {
        return false;
    }
    bool ok = out.setFromUtf8(cwd);
    std::free(cwd);
    return ok;
}

// Creates a single level, so the parent must exist. A folder that is already there is a failure
// here; createDirIfMissing handles that case.
bool createDirWin32(XString& path, LogBase* log) {
    XString longPath;
    if (!buildLongPath(path, longPath, log)) {
        return false;
    }
    StringBuffer posix;
    if (!toPosixPathX(longPath, posix)) {
        return false;
    }
    if (os::createDirectory(posix.getString())) {
        return true;
    }
    // Taken before the log context is opened, because logging may change the last error.
    uint32_t err = os::lastWinError();
    if (log != nullptr) {
        LogContextExitor ctx(*log, "createDirWin32");
        log->logWindowsError(err);
        log->logData("path", path.getUtf8());
    }
    return false;
}

bool createDirIfMissing(const char* path, bool& created, LogBase* log) {
    created = false;
    // Null, empty and "." stand for the current folder, so there is nothing to create.
    if (path == nullptr || path[0] == '\0' || std::strcmp(path, ".") == 0) {
        return true;
    }
    XString x;
    if (!x.setFromUtf8(path)) {
        return false;
    }
    bool uncertain = false;
    if (fileExistsX(x, uncertain, nullptr) && !uncertain) {
        return true;
    }
    // A path that could not be inspected is not taken on trust: creating it
    // tells whether it is really there (a name too long, for example, fails
    // here instead of being reported as an existing folder).
    if (uncertain) {
        // No log is passed, because an error may only mean that the folder already exists; the
        // failure is logged below once that is ruled out.
        if (createDirWin32(x, nullptr)) {
            created = true;
            return true;
        }
        uint32_t err = os::lastWinError();
        if (err == kErrAlreadyExists) {
            return true;
        }
        if (log != nullptr) {
            LogContextExitor ctx(*log, "createDirWin32");
            log->logWindowsError(err);
            log->logData("path", path);
        }
        return false;
    }
    if (!createDirWin32(x, log)) {
        // Made by another thread or process since the look: there it is.
        bool racing = false;
        return fileExistsX(x, racing, nullptr) && !racing;
    }
    created = true;
    return true;
}

// Tries the whole path first and builds it level by level only if that fails. Blank or null paths
// count as present.
bool ensureDirUtf8(const char* path, LogBase* log) {
    LogOrNull lg(log);
    LogContextExitor ctx(lg.get(), "ensureDir");
    LogBase* L = log != nullptr ? &lg.get() : nullptr;
    StringBuffer sb(path != nullptr ? path : "");
    sb.trim();
    if (sb.getSize() == 0) {
        return true;
    }
    StringBuffer p;
    if (!toPosixPath(sb.getString(), p)) {
        return false;
    }
    bool created = false;
    // Tried without a log, since failing here is normal when a parent folder is missing.
    if (createDirIfMissing(p.getString(), created, nullptr)) {
        return true;
    }
    const char* s = p.getString();
    uint32_t len = p.getSize();
    uint32_t start = 0;
    if (len >= 2 && s[0] == '/' && s[1] == '/' && (len == 2 || s[2] != '/')) {
        // A network path //server/share/...: creation starts after the share.
        const char* afterServer = std::strchr(s + 2, '/');
        if (afterServer == nullptr) {
            start = 2;  // the server name is taken as the first component
        } else {
            const char* afterShare = std::strchr(afterServer + 1, '/');
            if (afterShare == nullptr || afterShare[1] == '\0') {
                return createDirIfMissing(s, created, L);
            }
            // For "//srv/share/x/y" the slash after the share is at 11, so start is 12 and the
            // first folder created is "//srv/share/x". Server and share are never created as
            // folders of their own.
            start = static_cast<uint32_t>(afterShare - s) + 1;
        }
    } else {
        while (start < len && s[start] == '/') {
            ++start;
        }
    }
    // With one component left there is no parent to add, and the attempt on the whole path has
    // already failed.
    if (std::strchr(s + start, '/') == nullptr) {
        lg.get().logError("Cannot ensure directory existence (1)");
        lg.get().logData("path", s);
        return false;
    }
    StringBuffer prefix;
    // Each '/' closes a prefix: "/a/b/c" starts at 1 and creates "/a" at i = 2 and "/a/b" at i =
    // 4. The full path follows after the loop. In a run of slashes only the first counts, so no
    // prefix is tried twice.
    for (uint32_t i = start; i < len; ++i) {
        if (s[i] != '/' || (i > 0 && s[i - 1] == '/')) {
            continue;
        }
        prefix.clear();
        if (!prefix.appendN(s, i)) {
            return false;
        }
        if (!createDirIfMissing(prefix.getString(), created, L)) {
            lg.get().logError("Cannot ensure directory existence (2)");
            lg.get().logData("path", prefix.getString());
            return false;
        }
    }
    if (!createDirIfMissing(s, created, L)) {
        lg.get().logError("Cannot ensure directory existence (3)");
        lg.get().logData("path", s);
        return false;
    }
    return true;
}

bool ensureDir(XString& path, LogBase* log) { return ensureDirUtf8(path.getUtf8(), log); }

// Makes sure that the folder of filePath exists; the file itself is not created. scratch is
// overwritten and holds the folder afterwards: "logs/a/x.txt" leaves "logs/a".
bool ensureFile(const char* filePath, StringBuffer& scratch, LogBase* log) {
    LogOrNull lg(log);
    LogContextExitor ctx(lg.get(), "ensureFile");
    if (filePath == nullptr) {
        lg.get().logError("No filePath");
        return false;
    }
    if (!toPosixPath(filePath, scratch)) {
        return false;
    }
    scratch.trim();
    const char* last = scratch.findLastChar('/');
    // A bare name or a file directly under the root has no folder to create.
    if (last == nullptr || last == scratch.getString()) {
        return true;
    }
    scratch.shortenTo(static_cast<uint32_t>(last - scratch.getString()));
    if (scratch.getSize() == 0) {
        return true;
    }
    return ensureDirUtf8(scratch.getString(), log != nullptr ? &lg.get() : nullptr);
}

FILE* fopenUtf8(const char* path, const char* mode) {
    if (path == nullptr || mode == nullptr) {
        return nullptr;
    }
    StringBuffer posix;
    if (!toPosixPath(path, posix)) {
        return nullptr;
    }
    FILE* f = std::fopen(posix.getString(), mode);
    if (f != nullptr) {
        return f;
    }
    // errno must be read right after fopen, before another call can change it. Only a missing file
    // whose name holds a '\r' gets a second try: "a.txt\r\n" is then opened as "a.txt".
    if (errno != ENOENT || !posix.containsChar('\r')) {
        return nullptr;
    }
    // A name carried in with its line end: open it without.
    posix.chopAtFirstChar('\r');
    return std::fopen(posix.getString(), mode);
}

}  // namespace zavora
