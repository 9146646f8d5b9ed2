#include "http/cookies/CookieFolder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "core/base/ByteOrder.h"
#include "core/base/CritSecExitor.h"
#include "core/base/ZavoraCritSec.h"
#include "core/log/LogBase.h"
#include "core/os/Entropy.h"
#include "core/os/PrivateFolder.h"
#include "core/os/Process.h"
#include "core/text/AsciiChar.h"
#include "core/text/StringBuffer.h"

namespace zavora {

namespace {

std::atomic<CookieFolder::LockHookForTest> g_lockHook{nullptr};
std::atomic<bool> g_noBirthTime{false};

void lockStepForTest(CookieFolder::LockStep step) {
    if (const CookieFolder::LockHookForTest hook = g_lockHook.load(std::memory_order_acquire)) {
        hook(step);
    }
}

// Nanoseconds of the system clock.
uint64_t nowNs() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return ns.count() > 0 ? static_cast<uint64_t>(ns.count()) : 0;
}

// A last stamp from this on (the year 2262) is a damaged one: the stamps that
// follow it would wrap.
constexpr uint64_t kDamagedStamp = uint64_t{1} << 63;

// The journals a reader of this process found not to hold together (the lock
// file, and the end of the records its header gave), so that the process's
// next use of that lock makes the journal anew rather than adding to what no
// reader can read. One per lock file, a few at the most.
struct BrokenJournal {
    os::FileId file;
    uint64_t end = 0;
};
constexpr size_t kMaxBrokenJournals = 8;

ZavoraCritSec& brokenJournalsLock() {
    static ZavoraCritSec lock;
    return lock;
}

std::vector<BrokenJournal>& brokenJournals() {
    static std::vector<BrokenJournal> journals;
    return journals;
}

void noteBrokenJournal(const os::FileId& file, uint64_t end) {
    CritSecExitor lock(&brokenJournalsLock());
    std::vector<BrokenJournal>& v = brokenJournals();
    for (BrokenJournal& b : v) {
        if (b.file == file) {
            b.end = end;
            return;
        }
    }
    if (v.size() == kMaxBrokenJournals) {
        v.erase(v.begin());
    }
    v.push_back(BrokenJournal{file, end});
}

// Whether a reader found the journal of `file` that ends at `end` broken
// (forgotten once asked).
bool takeBrokenJournal(const os::FileId& file, uint64_t end) {
    CritSecExitor lock(&brokenJournalsLock());
    std::vector<BrokenJournal>& v = brokenJournals();
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it->file == file) {
            const bool same = it->end == end;
            v.erase(it);
            return same;
        }
    }
    return false;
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

// Whether `s` is not empty and each of its bytes passes `test`.
bool allOf(std::string_view s, bool (*test)(unsigned char)) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [test](char c) {
        return test(static_cast<unsigned char>(c));
    });
}

// Whether `name` is one writeDocument gives its temporary files:
// ".<document>.<process>-<16 hex digits>-<count>.tmp", the document's name
// ending in ".xml".
bool isTemporaryName(std::string_view name) {
    constexpr std::string_view kTail = ".tmp";
    constexpr std::string_view kDoc = ".xml.";
    if (name.size() < 2 + kDoc.size() + kTail.size() || name.front() != '.' ||
        name.substr(name.size() - kTail.size()) != kTail) {
        return false;
    }
    const std::string_view inner = name.substr(1, name.size() - 1 - kTail.size());
    const size_t at = inner.rfind(kDoc);
    if (at == std::string_view::npos || at == 0) {
        return false;
    }
    const std::string_view unique = inner.substr(at + kDoc.size());
    const size_t dash1 = unique.find('-');
    const size_t dash2 = unique.rfind('-');
    if (dash1 == std::string_view::npos || dash2 != dash1 + 17) {
        return false;
    }
    return allOf(unique.substr(0, dash1), asciiIsDigit) &&
           allOf(unique.substr(dash1 + 1, 16), asciiIsHexDigit) &&
           allOf(unique.substr(dash2 + 1), asciiIsDigit);
}

}  // namespace

void CookieFolder::setLockHookForTest(LockHookForTest hook) {
    g_lockHook.store(hook, std::memory_order_release);
}

CookieFolder::~CookieFolder() {
    // Changes noted that no document write carried (a deletion of a cookie
    // no document held) are recorded now.
    if (m_locked && !m_lockLost && !m_noted.empty()) {
        countChange();
    }
    // The stamp of this use goes into the lock file once its documents are
    // in place: whoever reads it finds every change stamped up to it there.
    if (m_changed && m_lockFd >= 0 && !m_lockLost) {
        uint8_t bytes[8];
        storeLe64(bytes, m_stamp);
        (void)os::writeFileAt(m_lockFd, 8, bytes, sizeof(bytes));
    }
    // Unlocked before the close, so that a writer the close wakes finds the
    // lock free (lockExclusiveWithin).
    os::unlockFile(m_lockFd);
    os::closeFile(m_lockFd);
    os::closeFile(m_dirFd);
}

bool CookieFolder::open(const char* dir, LogBase& log) {
    // A folder may be named with '\\' between its parts, as on Windows.
    StringBuffer posix;
    (void)posix.append(dir);
    posix.replaceChar('\\', '/');
    m_dirText.assign(posix.getString(), posix.getSize());
    m_dirFd = os::openFolder(posix.getString());
    if (m_dirFd < 0) {
        log.logError("Failed to open the cookie folder.");
        log.logLastWindowsError();
        log.logData("CookieDir", dir == nullptr ? "" : dir);
        return false;
    }
    return true;
}

CookieFolder::Lock CookieFolder::openLocked(const char* dir, uint32_t waitMs, LogBase& log) {
    return open(dir == nullptr ? "" : dir, log) ? lock(waitMs, log) : Lock::Failed;
}

bool CookieFolder::identify(os::FileId& id, std::string& birth, std::string& path) {
    if (m_dirFd < 0 || !os::fileIdOf(m_dirFd, id)) {
        return false;
    }
    int64_t ns = 0;
    if (!g_noBirthTime.load(std::memory_order_relaxed) && os::birthTimeOf(m_dirFd, ns)) {
        birth.assign(1, 't');
        birth += std::to_string(ns);
    } else {
        const std::string marker = birthMarker();
        birth.assign(marker.empty() ? 0 : 1, 'm');
        birth += marker;
    }
    if (!os::folderPathOf(m_dirFd, path)) {
        path = m_dirText;
    }
    return true;
}

void CookieFolder::setNoBirthTimeForTest(bool none) {
    g_noBirthTime.store(none, std::memory_order_relaxed);
}

std::string CookieFolder::birthMarker() {
    auto read = [this]() {
        std::string text;
        const int fd = os::openFileIn(m_dirFd, kBirthFileName, os::OpenIn::Read);
        if (fd < 0) {
            return text;
        }
        char buf[64];
        uint32_t got = 0;
        if (os::readFile(fd, buf, sizeof(buf), got) && got == 32 &&
            allOf(std::string_view(buf, got), asciiIsHexDigit)) {
            text.assign(buf, got);
        }
        os::closeFile(fd);
        return text;
    };
    std::string text = read();
    if (!text.empty()) {
        return text;
    }
    // Written whole under another name, then given its own only while no
    // other process gave it first: every reader finds it whole, and all
    // find the same.
    uint8_t random[16];
    if (!os::getSystemEntropy(random, sizeof(random))) {
        return text;
    }
    StringBuffer tmp, content;
    (void)tmp.append3(".", kBirthFileName, ".");
    appendUniquePart(tmp);
    (void)tmp.append(".tmp");
    for (uint8_t b : random) {
        (void)content.appendHex(b, true, 2);
    }
    const int fd = os::openFileIn(m_dirFd, tmp.getString(), os::OpenIn::CreateNew);
    if (fd < 0) {
        return text;
    }
    uint32_t written = 0;
    const bool ok = os::writeFile(fd, content.getString(), content.getSize(), written);
    os::closeFile(fd);
    if (ok) {
        (void)os::linkNewIn(m_dirFd, tmp.getString(), kBirthFileName);
    }
    (void)os::deleteFileIn(m_dirFd, tmp.getString());
    return read();
}

CookieFolder::Lock CookieFolder::lock(uint32_t waitMs, LogBase& log) {
    if (m_dirFd < 0 || m_lockFd >= 0) {
        return Lock::Failed;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    auto timedOut = [&] {
        log.logError("Timed out waiting for another program's lock of the cookie folder.");
        log.logDataUint32("waitedMs", waitMs);
        return Lock::Busy;
    };
    // A clean-up may remove the lock file while writers wait on it, and
    // another writer then makes a new one: the file locked counts only while
    // the name still names it. Each round of that is bounded by the wait.
    for (int round = 0;; ++round) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        bool again = false;
        const Lock got =
            takeLockFile(left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0, again, log);
        if (!again) {
            if (got == Lock::Busy) {
                return timedOut();
            }
            if (got != Lock::Held) {
                return got;
            }
            break;
        }
        os::unlockFile(m_lockFd);
        os::closeFile(m_lockFd);
        m_lockFd = -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            return timedOut();
        }
        if (round == 64) {
            log.logError("The lock file of the cookie folder keeps being replaced.");
            return Lock::Busy;
        }
    }
    if (!readHeader(m_lockFd, m_header)) {
        m_header = Header();
    }
    m_generation = m_header.generation;
    const uint64_t now = nowNs();
    // A journal that cannot hold together is made anew, whole from this use
    // on: records said to reach past the file (a file cut short, or whose
    // last writes a crash lost), a last stamp the next ones would wrap past,
    // or one a reader of this process found broken. Added to, it would stay
    // unreadable until compacted.
    int64_t size = 0;
    const bool damaged = (m_header.end != 0 && (!os::fileSizeOf(m_lockFd, size) || size < 0 ||
                                                 m_header.end > static_cast<uint64_t>(size))) ||
                         m_header.last >= kDamagedStamp ||
                         takeBrokenJournal(m_lockId, m_header.end);
    if (damaged) {
        m_header.last = 0;
        m_header.start = m_header.end = 0;
    }
    // Later than the last use's stamp, whatever the clock did since.
    m_stamp = std::max(now, m_header.last + 1);
    if (damaged) {
        m_header.coveredSince = m_stamp;
    }
    m_locked = true;
    return Lock::Held;
}

CookieFolder::Lock CookieFolder::takeLockFile(uint32_t leftMs, bool& again, LogBase& log) {
    again = false;
    // A symbolic link is never followed, nor a FIFO or device opened; a hard
    // link to another file of the user would have its first bytes
    // overwritten by the generation; another account's file would keep the
    // lock for good.
    auto refuse = [&] {
        log.logError(
            "The lock file of the cookie folder is not a regular file of this user with one "
            "link: nothing is written into the folder.");
        log.logData("lockFile", kLockFileName);
        return Lock::Refused;
    };
    m_lockFd = os::openFileIn(m_dirFd, kLockFileName, os::OpenIn::Update);
    if (m_lockFd < 0) {
        const int err = errno;
        const os::EntryKind kind = os::entryKindIn(m_dirFd, kLockFileName);
        if (kind == os::EntryKind::SymbolicLink || kind == os::EntryKind::Other) {
            return refuse();
        }
        errno = err;
        log.logError("Failed to open the lock file of the cookie folder.");
        log.logLastWindowsError();
        log.logData("lockFile", kLockFileName);
        return Lock::Failed;
    }
    if (!os::isOwnSingleLinkFile(m_lockFd, &m_lockId)) {
        // ESTALE: removed since it was opened.
        again = errno == ESTALE;
        if (again) {
            return Lock::Busy;
        }
        // A copy of the folder made by linking (cp -al, a snapshot, a tool
        // that links identical files: the lock files of two folders are
        // easily identical) gives it a second name. Where no other account
        // can have made that link, the file is set aside rather than every
        // later save refused; the linked file is never written.
        if (os::ownFileLinks(m_lockFd) > 1 && os::isPrivateFolder(m_dirFd)) {
            return setAsideLinkedLockFile(leftMs, again, log);
        }
        return refuse();
    }
    lockStepForTest(LockStep::Waiting);
    if (!os::lockExclusiveWithin(m_lockFd, leftMs)) {
        if (errno == ESTALE) {
            again = true;
            return Lock::Busy;
        }
        if (errno == EBUSY) {
            return Lock::Busy;
        }
        log.logError("Failed to lock the cookie folder.");
        log.logLastWindowsError();
        return Lock::Failed;
    }
    lockStepForTest(LockStep::Taken);
    again = !lockStillNamed();
    return Lock::Held;
}

CookieFolder::Lock CookieFolder::setAsideLinkedLockFile(uint32_t leftMs, bool& again,
                                                        LogBase& log) {
    // Under the file's own lock, as every writer that finds it takes it: of
    // two that find it, the second finds the name no longer names it and
    // takes the new one, rather than set that one aside too.
    if (!os::lockExclusiveWithin(m_lockFd, leftMs)) {
        if (errno == ESTALE) {
            again = true;
        }
        if (errno == ESTALE || errno == EBUSY) {
            return Lock::Busy;
        }
        log.logError("Failed to lock the cookie folder.");
        log.logLastWindowsError();
        return Lock::Failed;
    }
    if (lockStillNamed()) {
        if (!os::renameIn(m_dirFd, kLockFileName, kSetAsideName)) {
            // Still the linked file: refused, as anywhere else, and its
            // lock let go at once (the other folder's writers take it).
            os::unlockFile(m_lockFd);
            log.logError("Failed to set aside the lock file of the cookie folder.");
            log.logLastWindowsError();
            log.logData("lockFile", kLockFileName);
            return Lock::Refused;
        }
        log.logInfo(
            "The lock file of the cookie folder had other names (a copy of the folder made by "
            "linking its files): it is set aside, unchanged, and made anew.");
        log.logData("setAsideAs", kSetAsideName);
    }
    again = true;
    return Lock::Busy;
}

bool CookieFolder::lockStillNamed() {
    os::FileStamp named;
    return os::fileStampIn(m_dirFd, kLockFileName, named) && named.device == m_lockId.device &&
           named.inode == m_lockId.inode;
}

void CookieFolder::countChange() {
    if (m_lockFd < 0 || (m_changed && m_noted.empty())) {
        return;
    }
    m_changed = true;
    if (!m_noted.empty() && !appendChanges()) {
        // Changes the journal lost: it is whole only from now on.
        m_header.coveredSince = m_stamp;
    }
    m_noted.clear();
    uint8_t header[48];
    storeLe64(header, m_generation + 1);
    storeLe64(header + 8, m_header.last);
    storeLe64(header + 16, m_header.start);
    storeLe64(header + 24, m_header.end);
    storeLe64(header + 32, m_header.coveredSince);
    storeLe64(header + 40, m_header.uses + 1);
    // A lost count only makes the next writer look at the files again.
    (void)os::writeFileAt(m_lockFd, 0, header, sizeof(header));
    if (m_truncateTo != 0) {
        (void)os::truncateFile(m_lockFd, static_cast<int64_t>(m_truncateTo));
        m_truncateTo = 0;
    }
}

namespace {

void appendRecord(std::vector<uint8_t>& out, uint64_t stamp, bool deleted,
                  std::string_view document, std::string_view cookie) {
    const size_t at = out.size();
    const uint32_t length = static_cast<uint32_t>(15 + document.size() + cookie.size());
    out.resize(at + length);
    uint8_t* p = out.data() + at;
    storeLe32(p, length);
    storeLe64(p + 4, stamp);
    p[12] = deleted ? 1 : 0;
    storeLe16(p + 13, static_cast<uint16_t>(document.size()));
    std::memcpy(p + 15, document.data(), document.size());
    std::memcpy(p + 15 + document.size(), cookie.data(), cookie.size());
}

// The records of `bytes` stamped after `since`, in order; false when they
// are not records as appendRecord writes them.
bool parseRecords(const uint8_t* bytes, size_t n, uint64_t since,
                  std::vector<CookieFolder::Change>& out) {
    for (size_t at = 0; at < n;) {
        const uint8_t* p = bytes + at;
        const size_t left = n - at;
        if (left < 15) {
            return false;
        }
        const uint32_t length = loadLe32(p);
        const uint16_t docLength = loadLe16(p + 13);
        if (length < 15 || length > left || docLength > length - 15 || p[12] > 1) {
            return false;
        }
        at += length;
        // Records stand in the order of their stamps: only the later ones
        // are made.
        if (loadLe64(p + 4) <= since) {
            continue;
        }
        CookieFolder::Change c;
        c.stamp = loadLe64(p + 4);
        c.deleted = p[12] == 1;
        c.document.assign(reinterpret_cast<const char*>(p + 15), docLength);
        c.cookie.assign(reinterpret_cast<const char*>(p + 15 + docLength), length - 15 - docLength);
        out.push_back(std::move(c));
    }
    return true;
}

}  // namespace

bool CookieFolder::appendChanges() {
    if (m_header.start < kJournalStart || m_header.end < m_header.start) {
        m_header.start = m_header.end = kJournalStart;
    }
    if (m_header.end - m_header.start + m_noted.size() <= kJournalCompactBytes) {
        if (!os::writeFileAt(m_lockFd, static_cast<int64_t>(m_header.end), m_noted.data(),
                             static_cast<uint32_t>(m_noted.size()))) {
            return false;
        }
        m_header.end += m_noted.size();
        return true;
    }
    // Past its bound: the last change of each cookie stays, unless older
    // than the journal's life or past kMaxChanges, the oldest first.
    std::vector<Change> all;
    if (!readRecords(m_lockFd, m_header, all)) {
        all.clear();
        m_header.coveredSince = std::max(m_header.coveredSince, m_header.last);
    }
    if (!parseRecords(m_noted.data(), m_noted.size(), 0, all)) {
        return false;
    }
    std::unordered_map<std::string, size_t> lastOf;
    for (size_t i = 0; i < all.size(); ++i) {
        lastOf[journalKey(all[i].document, all[i].cookie)] = i;
    }
    std::vector<const Change*> kept;
    const uint64_t life = static_cast<uint64_t>(kChangeLifeSeconds) * 1000000000ull;
    const uint64_t oldest = m_stamp > life ? m_stamp - life : 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (lastOf[journalKey(all[i].document, all[i].cookie)] != i) {
            continue;
        }
        if (all[i].stamp < oldest) {
            m_header.coveredSince = std::max(m_header.coveredSince, all[i].stamp);
            continue;
        }
        kept.push_back(&all[i]);
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Change* a, const Change* b) { return a->stamp < b->stamp; });
    if (kept.size() > kMaxChanges) {
        const size_t drop = kept.size() - kMaxChanges;
        m_header.coveredSince = std::max(m_header.coveredSince, kept[drop - 1]->stamp);
        kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    std::vector<uint8_t> records;
    for (const Change* c : kept) {
        appendRecord(records, c->stamp, c->deleted, c->document, c->cookie);
    }
    // Written where no reader of the journal as it stands looks: before its
    // records when there is room, else after them; the header then points
    // at it.
    const bool front = kJournalStart + records.size() <= m_header.start;
    const uint64_t at = front ? kJournalStart : m_header.end;
    if (!os::writeFileAt(m_lockFd, static_cast<int64_t>(at), records.data(),
                         static_cast<uint32_t>(records.size()))) {
        return false;
    }
    m_header.start = at;
    m_header.end = at + records.size();
    m_truncateTo = front ? m_header.end : 0;
    return true;
}

bool CookieFolder::readHeader(int fd, Header& h) {
    uint8_t bytes[48] = {};
    uint32_t got = 0;
    if (fd < 0 || !os::readFileAt(fd, 0, bytes, sizeof(bytes), got)) {
        return false;
    }
    h = Header();
    h.generation = loadLe64(bytes);
    h.last = loadLe64(bytes + 8);
    h.start = loadLe64(bytes + 16);
    h.end = loadLe64(bytes + 24);
    h.coveredSince = loadLe64(bytes + 32);
    h.uses = loadLe64(bytes + 40);
    // A file shorter than the header (an older version's) has no journal.
    if (got < sizeof(bytes) || h.start < kJournalStart || h.end < h.start ||
        h.end - h.start > kJournalMaxBytes) {
        h.start = h.end = 0;
    }
    return true;
}

bool CookieFolder::readRecords(int fd, const Header& h, std::vector<Change>& out, uint64_t since) {
    out.clear();
    if (h.end <= h.start) {
        return true;
    }
    std::vector<uint8_t> bytes(h.end - h.start);
    uint32_t got = 0;
    return os::readFileAt(fd, static_cast<int64_t>(h.start), bytes.data(),
                          static_cast<uint32_t>(bytes.size()), got) &&
           got == bytes.size() && parseRecords(bytes.data(), bytes.size(), since, out);
}

std::string CookieFolder::journalKey(const std::string& document, const std::string& cookie) {
    std::string key = std::to_string(document.size());
    key += ':';
    key += document;
    key += cookie;
    return key;
}

bool CookieFolder::Changes::covers(const os::FileId& file, uint64_t since) const {
    return known && file == lockFile && coveredSince <= since;
}

uint64_t CookieFolder::Changes::lastChange(const std::string& document,
                                           const std::string& cookie) const {
    auto it = lastOf.find(journalKey(document, cookie));
    return it == lastOf.end() ? 0 : it->second;
}

void CookieFolder::noteChange(const std::string& document, const std::string& cookie,
                              bool deleted) {
    if (m_locked) {
        appendRecord(m_noted, m_stamp, deleted, document, cookie);
    }
}

int CookieFolder::lockFileForReading() const {
    if (m_lockFd >= 0) {
        return m_lockFd;
    }
    return m_dirFd >= 0 ? os::openFileIn(m_dirFd, kLockFileName, os::OpenIn::Read) : -1;
}

bool CookieFolder::View::journalTellsSince(const View& earlier) const {
    return known && earlier.known && lockFile == earlier.lockFile &&
           generation >= earlier.generation && uses >= earlier.uses &&
           generation - earlier.generation == uses - earlier.uses;
}

CookieFolder::View CookieFolder::view() {
    View v;
    if (m_locked) {
        v.known = true;
        v.lockFile = m_lockId;
        v.generation = m_header.generation + (m_changed ? 1 : 0);
        v.uses = m_header.uses + (m_changed ? 1 : 0);
        v.stamp = m_changed ? m_stamp : m_header.last;
        return v;
    }
    const int fd = lockFileForReading();
    Header h;
    v.known = fd >= 0 && readHeader(fd, h) && os::fileIdOf(fd, v.lockFile);
    if (fd != m_lockFd) {
        os::closeFile(fd);
    }
    if (v.known) {
        v.generation = h.generation;
        v.uses = h.uses;
        v.stamp = h.last;
    }
    return v;
}

uint64_t CookieFolder::lastStamp(os::FileId* lockFile) {
    const View v = view();
    if (lockFile != nullptr) {
        *lockFile = v.lockFile;
    }
    return v.known ? v.stamp : 0;
}

bool CookieFolder::readChanges(Changes& out, uint64_t since, bool publishedOnly) {
    out = Changes();
    const int fd = lockFileForReading();
    Header h;
    std::vector<Change> all;
    const bool header = fd >= 0 && readHeader(fd, h) && os::fileIdOf(fd, out.lockFile);
    const bool ok = header && readRecords(fd, h, all, since);
    if (fd != m_lockFd) {
        os::closeFile(fd);
    }
    if (!ok) {
        if (header) {
            noteBrokenJournal(out.lockFile, h.end);
        }
        return false;
    }
    out.known = true;
    out.coveredSince = h.coveredSince;
    out.last = h.last;
    for (const Change& c : all) {
        if (publishedOnly && c.stamp > h.last) {
            continue;
        }
        uint64_t& last = out.lastOf[journalKey(c.document, c.cookie)];
        last = std::max(last, c.stamp);
    }
    return true;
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
    if (m_lockLost) {
        return false;
    }
    StringBuffer tmp;
    int fd = -1;
    // A name in use (anything planted there) is never opened: another one is
    // tried.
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
        m_noted.clear();
        log.logError("Failed to create a temporary file in the cookie folder.");
        log.logLastWindowsError();
        return false;
    }
    // Locked from its create to its rename, so that no clean-up takes it for
    // the file of a writer that died (the new file is no one else's yet).
    (void)os::tryLockExclusive(fd);
    uint32_t written = 0;
    bool ok = os::writeFile(fd, text.getString(), text.getSize(), written);
    if (!ok) {
        log.logError("Failed to write the cookie document.");
        log.logLastWindowsError();
    }
    // The rename counts as a change even when it fails half-way, and its
    // changes go into the journal before it: both before the look at the
    // lock file's name, so that nothing but the rename comes between that
    // look and the rename.
    if (ok) {
        countChange();
    }
    // Another writer may hold the folder when the lock file was removed or
    // replaced since it was taken: the document it reads now must not lose
    // what it writes next to this rename.
    if (ok && !lockStillNamed()) {
        m_lockLost = true;
        log.logInfo(
            "The lock file of the cookie folder was removed or replaced while it was held: the "
            "document is not replaced.");
        ok = false;
    }
    if (ok) {
        lockStepForTest(LockStep::Replacing);
        if (!os::renameIn(m_dirFd, tmp.getString(), name)) {
            log.logError("Failed to rename the new cookie document into place.");
            log.logLastWindowsError();
            ok = false;
        }
    }
    if (!ok) {
        (void)os::deleteFileIn(m_dirFd, tmp.getString());
        // The changes noted for this document were not made.
        m_noted.clear();
    }
    os::closeFile(fd);
    if (!ok) {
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
    // As for a write: once the lock file was removed or replaced, another
    // writer may hold the folder and may just have written this document.
    if (m_lockLost) {
        return false;
    }
    countChange();
    if (!lockStillNamed()) {
        m_lockLost = true;
        return false;
    }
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
        } else if (m_locked && !m_lockLost && isTemporaryName(n)) {
            removeStaleTemporary(n.c_str());
        }
    }
    return true;
}

void CookieFolder::removeStaleTemporary(const char* name) {
    // A writer creates its file under the folder's lock, held here, and
    // holds the file's own lock until its rename: a file no one holds is
    // that of a writer that died (or of an older version, which wrote under
    // the folder's lock without one).
    const int fd = os::openFileIn(m_dirFd, name, os::OpenIn::Read);
    if (fd < 0) {
        return;
    }
    if (os::tryLockExclusive(fd)) {
        (void)os::deleteFileIn(m_dirFd, name);
    }
    os::closeFile(fd);
}

bool CookieFolder::documentStamp(const char* name, os::FileStamp& stamp) {
    return os::fileStampIn(m_dirFd, name, stamp);
}

bool CookieFolder::folderStamp(os::FileStamp& stamp) { return os::fileStampOf(m_dirFd, stamp); }

namespace {

// The bytes of s[0, n) once unescaped, at most: a character or entity
// reference ("&amp;", "&#x26;") counts as one byte, and so does an escape of
// a name's byte in a tag ("__x26__", "__ASTERISK__": "__", up to ten letters
// and digits, "__"). Where the same spelling is plain text, counting it as
// one byte only makes the figure smaller. Counting stops once past `limit`.
uint32_t unescapedSize(const char* s, uint32_t n, uint32_t limit) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < n && count <= limit; ++count) {
        uint32_t skip = 1;
        if (s[i] == '&') {
            for (uint32_t j = i + 1; j < n && j <= i + 12; ++j) {
                if (s[j] == ';') {
                    skip = j + 1 - i;
                    break;
                }
            }
        } else if (s[i] == '_' && i + 4 < n && s[i + 1] == '_') {
            uint32_t j = i + 2;
            while (j < n && j < i + 12 && asciiIsAlnum(static_cast<unsigned char>(s[j]))) {
                ++j;
            }
            if (j > i + 2 && j + 1 < n && s[j] == '_' && s[j + 1] == '_') {
                skip = j + 2 - i;
            }
        }
        i += skip;
    }
    return count;
}

}  // namespace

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
        // Raw bytes bound what they unescape to: only a long element is
        // counted.
        if (end - elementStart > kMaxCookieElementBytes &&
            unescapedSize(s + elementStart, end - elementStart, kMaxCookieElementBytes) >
                kMaxCookieElementBytes) {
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
