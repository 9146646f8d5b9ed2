#include "http/cookies/CookieFolder.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

#include "core/base/ByteOrder.h"
#include "core/base/ZavoraCritSec.h"
#include "core/log/LogBase.h"
#include "core/os/Entropy.h"
#include "core/os/PrivateFolder.h"
#include "core/os/Process.h"
#include "core/text/StringBuffer.h"

namespace zavora {

namespace {

// Threads of the process that write into one folder wait for each other
// here, under the lock the folder's text hashes to, before they contend for
// the lock file (which would have them poll).
constexpr uint32_t kFolderLocks = 32;

ZavoraCritSec& processLockOf(const char* dir) {
    static ZavoraCritSec locks[kFolderLocks];
    uint32_t h = 2166136261u;
    for (const char* p = dir; *p != 0; ++p) {
        h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
    }
    return locks[h % kFolderLocks];
}

bool isDocumentName(const std::string& name) {
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0;
}

// The part of a temporary file's name that no other writer uses: the
// process id, a number this process counts, and a random figure drawn once
// per process (process ids come back after a restart).
void appendUniquePart(StringBuffer& out) {
    static const uint64_t seed = [] {
        uint64_t s = 0;
        if (!os::getSystemEntropy(&s, sizeof(s))) {
            s = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        }
        return s;
    }();
    static std::atomic<uint32_t> counter{0};
    (void)out.appendUInt(os::currentProcessId());
    (void)out.appendChar('-');
    (void)out.appendHex(static_cast<uint32_t>(seed >> 32), true, 8);
    (void)out.appendHex(static_cast<uint32_t>(seed), true, 8);
    (void)out.appendChar('-');
    (void)out.appendUInt(counter.fetch_add(1) + 1);
}

}  // namespace

CookieFolder::~CookieFolder() {
    // Closing the lock file's descriptor releases its lock.
    os::closeFile(m_lockFd);
    os::closeFile(m_dirFd);
    if (m_processLock != nullptr) {
        m_processLock->leaveCriticalSection();
    }
}

bool CookieFolder::open(const char* dir, LogBase& log) {
    // A folder may be named with '\\' between its parts, as on Windows.
    StringBuffer posix;
    (void)posix.append(dir);
    posix.replaceChar('\\', '/');
    m_dirFd = os::openFolder(posix.getString());
    if (m_dirFd < 0) {
        log.logError("Failed to open the cookie folder.");
        log.logLastWindowsError();
        log.logData("CookieDir", dir == nullptr ? "" : dir);
        return false;
    }
    return true;
}

bool CookieFolder::openLocked(const char* dir, LogBase& log) {
    const char* d = dir == nullptr ? "" : dir;
    ZavoraCritSec& own = processLockOf(d);
    if (!own.enterCriticalSection()) {
        return false;
    }
    m_processLock = &own;
    if (!open(d, log)) {
        return false;
    }
    m_lockFd = os::openFileIn(m_dirFd, kLockFileName, os::OpenIn::Update);
    if (m_lockFd < 0) {
        log.logError("Failed to open the lock file of the cookie folder.");
        log.logLastWindowsError();
        log.logData("lockFile", kLockFileName);
        return false;
    }
    const auto start = std::chrono::steady_clock::now();
    uint32_t pauseMs = 1;
    while (!os::tryLockExclusive(m_lockFd)) {
        if (errno != EBUSY) {
            log.logError("Failed to lock the cookie folder.");
            log.logLastWindowsError();
            return false;
        }
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(kLockWaitMs)) {
            log.logError("Timed out waiting for another program's lock of the cookie folder.");
            log.logDataUint32("waitedMs", kLockWaitMs);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        pauseMs = pauseMs < 4 ? pauseMs * 2 : 4;
    }
    uint8_t bytes[8] = {};
    uint32_t got = 0;
    if (os::readFileAt(m_lockFd, 0, bytes, sizeof(bytes), got) && got == sizeof(bytes)) {
        m_generation = loadLe64(bytes);
    }
    return true;
}

void CookieFolder::countChange() {
    if (m_changed || m_lockFd < 0) {
        return;
    }
    m_changed = true;
    uint8_t bytes[8];
    storeLe64(bytes, m_generation + 1);
    // A lost count only makes the next writer look at the files again.
    (void)os::writeFileAt(m_lockFd, 0, bytes, sizeof(bytes));
}

CookieFolder::Read CookieFolder::readDocument(const char* name, StringBuffer& text,
                                              os::FileStamp& stamp, LogBase& log) {
    text.clear();
    const int fd = os::openFileIn(m_dirFd, name, os::OpenIn::Read);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) {
            return Read::Missing;
        }
        const os::EntryKind kind = os::entryKindIn(m_dirFd, name);
        if (kind == os::EntryKind::Missing) {
            return Read::Missing;
        }
        if (kind == os::EntryKind::SymbolicLink || kind == os::EntryKind::Other) {
            log.logError(
                "The cookie document is not a regular file: it is neither read nor "
                "replaced.");
            log.logData("document", name);
            return Read::Refused;
        }
        errno = err;
        log.logError("Failed to open the cookie document.");
        log.logLastWindowsError();
        log.logData("document", name);
        return Read::Failed;
    }
    Read result = Read::Loaded;
    if (!os::fileStampOf(fd, stamp)) {
        result = Read::Failed;
    } else if (stamp.size > kMaxDocumentBytes) {
        log.logError(
            "The cookie document is larger than the bounds of the store allow: it is "
            "neither read nor replaced.");
        log.logData("document", name);
        log.logDataInt64("size", stamp.size);
        result = Read::Refused;
    } else {
        // The size may change no more (a writer renames a new file in), but
        // a file someone appends to is read to its end. The buffer is sized
        // to the file: it is wiped when freed, all of it.
        char probe[4096];
        uint32_t want = static_cast<uint32_t>(stamp.size);
        for (;;) {
            char* room = want != 0 ? text.appendSpace(want) : probe;
            uint32_t got = 0;
            if (room == nullptr) {
                log.logError("Failed to allocate memory for the cookie document.");
                result = Read::Failed;
                break;
            }
            if (!os::readFile(fd, room, want != 0 ? want : sizeof(probe), got)) {
                log.logError("Failed to read the cookie document.");
                log.logLastWindowsError();
                result = Read::Failed;
                break;
            }
            if (got == 0) {
                break;
            }
            if (room == probe) {
                (void)text.appendN(probe, got);
            } else {
                text.commitAppend(got);
                want -= got;
            }
            if (static_cast<int64_t>(text.getSize()) > kMaxDocumentBytes) {
                log.logError(
                    "The cookie document is larger than the bounds of the store allow: "
                    "it is neither read nor replaced.");
                result = Read::Refused;
                break;
            }
        }
    }
    os::closeFile(fd);
    if (result != Read::Loaded) {
        text.clear();
    }
    return result;
}

bool CookieFolder::writeDocument(const char* name, const StringBuffer& text, os::FileStamp& stamp,
                                 LogBase& log) {
    StringBuffer tmp;
    int fd = -1;
    // A name in use (a file left by a writer that died, or anything planted
    // there) is never opened: another one is tried.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        tmp.clear();
        (void)tmp.append3(".", name, ".");
        appendUniquePart(tmp);
        (void)tmp.append(".tmp");
        fd = os::openFileIn(m_dirFd, tmp.getString(), os::OpenIn::CreateNew);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        log.logError("Failed to create a temporary file in the cookie folder.");
        log.logLastWindowsError();
        return false;
    }
    uint32_t written = 0;
    bool ok = os::writeFile(fd, text.getString(), text.getSize(), written);
    if (!ok) {
        log.logError("Failed to write the cookie document.");
        log.logLastWindowsError();
    }
    os::closeFile(fd);
    // The rename counts as a change even when it fails half-way.
    countChange();
    if (ok && !os::renameIn(m_dirFd, tmp.getString(), name)) {
        log.logError("Failed to rename the new cookie document into place.");
        log.logLastWindowsError();
        ok = false;
    }
    if (!ok) {
        (void)os::deleteFileIn(m_dirFd, tmp.getString());
        return false;
    }
    // The stamp as the folder now shows it (the rename changed its ctime);
    // no other writer can replace it while the lock is held.
    if (!os::fileStampIn(m_dirFd, name, stamp)) {
        stamp = os::FileStamp();
    }
    return true;
}

bool CookieFolder::removeDocument(const char* name) {
    countChange();
    return os::deleteFileIn(m_dirFd, name);
}

bool CookieFolder::listDocuments(std::vector<std::string>& names) {
    std::vector<std::string> all;
    names.clear();
    if (!os::listFolder(m_dirFd, all)) {
        return false;
    }
    for (std::string& n : all) {
        if (isDocumentName(n)) {
            names.push_back(std::move(n));
        }
    }
    return true;
}

bool CookieFolder::documentStamp(const char* name, os::FileStamp& stamp) {
    return os::fileStampIn(m_dirFd, name, stamp);
}

bool CookieFolder::folderStamp(os::FileStamp& stamp) { return os::fileStampOf(m_dirFd, stamp); }

uint32_t dropOversizedCookieElements(StringBuffer& text) {
    constexpr uint32_t kLookAbove = 1024 * 1024;
    const uint32_t n = text.getSize();
    if (n <= kLookAbove) {
        return 0;
    }
    const char* s = text.getString();
    // The position just past the first occurrence of `what` at or after
    // `from`; n when there is none.
    const std::string_view all(s, n);
    auto pastNext = [&](uint32_t from, std::string_view what) -> uint32_t {
        const size_t at = from < n ? all.find(what, from) : std::string_view::npos;
        return at == std::string_view::npos ? n : static_cast<uint32_t>(at + what.size());
    };
    StringBuffer kept;
    uint32_t copiedTo = 0;  // s[0, copiedTo) is settled: copied or cut
    uint32_t depth = 0;
    uint32_t elementStart = 0;
    uint32_t removed = 0;
    auto endElement = [&](uint32_t end) {
        if (end - elementStart > kMaxCookieElementBytes) {
            (void)kept.appendN(s + copiedTo, elementStart - copiedTo);
            copiedTo = end;
            ++removed;
        }
    };
    for (uint32_t i = 0; i < n;) {
        const char* lt = static_cast<const char*>(std::memchr(s + i, '<', n - i));
        if (lt == nullptr) {
            break;
        }
        i = static_cast<uint32_t>(lt - s);
        const char next = i + 1 < n ? s[i + 1] : 0;
        if (next == '!') {
            const bool comment = std::strncmp(s + i, "<!--", 4) == 0;
            const bool cdata = std::strncmp(s + i, "<![CDATA[", 9) == 0;
            i = pastNext(i + 2, comment ? "-->" : cdata ? "]]>" : ">");
            continue;
        }
        if (next == '?') {
            i = pastNext(i + 2, "?>");
            continue;
        }
        // A tag: to its '>', outside quoted attribute values.
        uint32_t j = i + 1;
        char quote = 0;
        for (; j < n; ++j) {
            const char c = s[j];
            if (quote != 0) {
                quote = c == quote ? 0 : quote;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                break;
            }
        }
        const uint32_t end = j < n ? j + 1 : n;
        if (next == '/') {
            if (depth > 0) {
                --depth;
            }
            if (depth == 1) {
                endElement(end);
            }
        } else {
            const bool selfClosing = j < n && s[j - 1] == '/';
            if (depth == 1) {
                elementStart = i;
            }
            if (selfClosing) {
                if (depth == 1) {
                    endElement(end);
                }
            } else {
                ++depth;
            }
        }
        i = end;
    }
    // An element that never ends (a document cut short) ends with the text.
    if (depth >= 2) {
        endElement(n);
    }
    if (removed == 0) {
        return 0;
    }
    (void)kept.appendN(s + copiedTo, n - copiedTo);
    text.takeSb(kept);
    return removed;
}

}  // namespace zavora
