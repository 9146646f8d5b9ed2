#pragma once
// A cookie folder that several processes (and threads) of the user share:
// its documents read and written so that no reader sees a torn or empty
// document and no writer's update is lost.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/os/File.h"
#include "core/os/PrivateFolder.h"

namespace zavora {

class LogBase;
class StringBuffer;

// One use of a cookie folder, made on the stack: reading documents (open),
// or a read-modify-write of the store (openLocked).
//
// A document is read only when it is a regular file: the name is opened
// without following a symbolic link and without waiting on a FIFO or device,
// then examined; anything else is refused at once, and so is a file of more
// than kMaxDocumentBytes. A document is written into a new file of a name no
// other writer uses (created exclusively, owner-only, never through a
// symbolic link, and locked while it is written) which is then renamed over
// the document: a reader, locked or not, sees the old document or the new
// one, whole.
//
// Writers hold an advisory lock (flock) on the folder's lock file
// kLockFileName for the whole read-modify-write. Each use opens the file
// anew, so the threads of one process exclude each other as processes do,
// and a thread waits for no lock of another folder. The lock file must be a
// regular file of the user with one name (never a link to another file,
// which the generation below would overwrite), and after the lock is taken
// the name must still name the file locked (a clean-up may remove it while
// writers wait: they then take the new one); a write checks that again
// before its rename. A lock file of the user with more names, in a folder of
// the user that no other account may write (a copy of the folder made by
// linking its files, as a snapshot or a tool that links identical files
// makes), is set aside under kSetAsideName, under its own lock and while its
// name still names it, and made anew: the file it is linked to is left as it
// is. Anywhere else such a file is refused. The lock file also counts the
// changes made under it (a 64-bit generation at its start), so that a writer
// knows, without looking at the files, whether another process changed the
// folder since it last saw it.
//
// Beside the documents, the lock file keeps the folder's journal of changes:
// which cookie of which document a save set or deleted, and when (a stamp,
// nanoseconds of the system clock, each use of the lock stamping later than
// the one before it, whatever the clock did). The documents hold none of it,
// so that they stay as every version writes and reads them; a version that
// keeps no journal writes only the generation and leaves the rest alone. The
// journal is short-lived: past kMaxChanges, or kChangeLifeSeconds old, the
// oldest changes go (coveredSince says from when on it is whole). Layout, in
// little-endian 64-bit words: the generation, the stamp of the last use that
// changed the folder (written once its documents are in place), the start
// and the end of the journal's records, coveredSince, and the number of uses
// that kept the journal (so that a use of a version that keeps none shows as
// a generation counted without it); the records from
// kJournalStart on, each its length (32 bits), its stamp (64), whether it is
// a deletion (8), the length of the document's name (16), the name and the
// cookie's identity.
class CookieFolder {
public:
    // How a document was found.
    enum class Read {
        Missing,  // no entry of that name: an empty document
        Loaded,   // the text was read
        Refused,  // something other than a regular file, or too large (logged)
        Failed,   // the file could not be read (logged)
    };
    // How openLocked ended.
    enum class Lock {
        Held,     // the folder is open and locked
        Busy,     // another holder kept the lock past the wait (logged)
        Refused,  // the lock file is not one a writer may lock (see the class comment; logged)
        Failed,   // the folder or its lock file is unusable (logged)
    };

    static constexpr const char* kLockFileName = ".cookies.lock";
    // The name a lock file with more names than one is set aside under (a
    // later one replaces this name, never what it names).
    static constexpr const char* kSetAsideName = ".cookies.lock.linked";
    // What tells a folder from one made again at its path where the file
    // system keeps no birth time.
    static constexpr const char* kBirthFileName = ".cookies.birth";
    // How long a writer waits for another one's lock, in milliseconds: far
    // longer than any save within the bounds takes.
    static constexpr uint32_t kLockWaitMs = 3000;
    // A document larger than this is refused unread. Far past the bounds: a
    // store of 3,000 cookies of 4,096 bytes takes some 15 MB.
    static constexpr int64_t kMaxDocumentBytes = 256LL * 1024 * 1024;

    // One change of the journal.
    struct Change {
        uint64_t stamp = 0;
        bool deleted = false;
        std::string document;
        std::string cookie;  // its identity in the document
    };
    // The journal as read (readChanges).
    struct Changes {
        bool known = false;         // read; else nothing is known of the changes
        os::FileId lockFile;        // the lock file it was read from
        uint64_t coveredSince = 0;  // every change stamped later is in it
        uint64_t last = 0;          // the stamp of the last use that changed the folder
        // The stamp of the last change of each cookie, by journalKey.
        std::unordered_map<std::string, uint64_t> lastOf;

        // Whether the journal holds every change made since `since` under
        // the lock file `lockFile` (the one it was read from).
        bool covers(const os::FileId& lockFile, uint64_t since) const;
        // The stamp of the last change of the cookie of the document; 0 for none.
        uint64_t lastChange(const std::string& document, const std::string& cookie) const;
    };
    // What the lock file says of the folder at one moment: which lock file,
    // the generation, the uses that kept the journal and the stamp of the
    // last change. Every change up to `stamp` is in the documents.
    struct View {
        bool known = false;
        os::FileId lockFile;
        uint64_t generation = 0;
        uint64_t uses = 0;
        uint64_t stamp = 0;
        // Whether the journal tells every change made between `earlier` and
        // this one: the same lock file, and every use since kept it.
        bool journalTellsSince(const View& earlier) const;
    };
    // The key of a cookie of a document in Changes::lastOf.
    static std::string journalKey(const std::string& document, const std::string& cookie);

    static constexpr uint32_t kJournalStart = 64;
    // Past this many bytes of records the journal is made anew (compacted).
    static constexpr uint32_t kJournalCompactBytes = 256 * 1024;
    // A journal said to be larger is read as none.
    static constexpr uint64_t kJournalMaxBytes = 16 * 1024 * 1024;
    static constexpr uint32_t kMaxChanges = 2048;
    static constexpr int64_t kChangeLifeSeconds = 24 * 3600;

    CookieFolder() = default;
    // Releases the lock and closes the folder.
    ~CookieFolder();
    CookieFolder(const CookieFolder&) = delete;
    CookieFolder& operator=(const CookieFolder&) = delete;

    // Opens the folder for reading documents; false (logged) when it cannot
    // be opened.
    bool open(const char* dir, LogBase& log);
    // Opens the folder and takes the lock of its lock file (see the class
    // comment), waiting at most `waitMs` for another holder, and reads the
    // generation.
    Lock openLocked(const char* dir, uint32_t waitMs, LogBase& log);
    // The same for a folder already open (open).
    Lock lock(uint32_t waitMs, LogBase& log);
    // The open folder's identity (device and inode, whatever path names
    // it), its birth, which tells a folder made again at its path from the
    // one before it (its birth time; where the file system keeps none, the
    // random text of kBirthFileName, written into the folder by the first
    // that asks; empty when neither can be had), and the path the system
    // gives it (the text it was opened by when the system cannot tell);
    // false when it cannot be examined.
    bool identify(os::FileId& id, std::string& birth, std::string& path);
    // Tests only: a file system that keeps no birth time (true), or the
    // system's word (false).
    static void setNoBirthTimeForTest(bool none);
    // True once a write found that the lock file no longer names the file
    // locked: another writer may hold the folder now, and nothing more is
    // written in this use.
    bool lockLost() const { return m_lockLost; }

    // Reads the document `name` (see the class comment) into `text` and its
    // stamp into `stamp`.
    Read readDocument(const char* name, StringBuffer& text, os::FileStamp& stamp, LogBase& log);
    // Writes the text as the document `name` (see the class comment); the
    // new file's stamp goes to `stamp`. False (logged) on failure, the
    // document as it was. Only under openLocked.
    bool writeDocument(const char* name, const StringBuffer& text, os::FileStamp& stamp,
                       LogBase& log);
    // Removes the document `name` (the entry itself, never what a link
    // names); false when there is none or it cannot be removed, and when the
    // lock file was removed or replaced since it was locked (lockLost). Only
    // under openLocked.
    bool removeDocument(const char* name);
    // The names of the folder's regular files whose name ends in ".xml";
    // false when the folder cannot be listed. Under openLocked, the
    // temporary files that writers killed between their create and their
    // rename left are removed on the way (those of writeDocument's names
    // that no live writer holds locked).
    bool listDocuments(std::vector<std::string>& names);
    // The stamp of the regular file `name`; false when there is none.
    bool documentStamp(const char* name, os::FileStamp& stamp);
    // The folder's own stamp (its entries change its mtime).
    bool folderStamp(os::FileStamp& stamp);

    // The generation read from the lock file when it was taken, plus one
    // once writeDocument succeeded: the lock file holds that figure from
    // when the lock is released.
    uint64_t generation() const { return m_generation + (m_changed ? 1 : 0); }

    // Under openLocked: the stamp the changes of this use carry, later than
    // every one before it (and than lastStamp()).
    uint64_t changeStamp() const { return m_stamp; }
    // The stamp of the last use that changed the folder, as the lock file
    // says now (read when the lock was taken; else read now, without the
    // lock, from the lock file that a failed lock left open or from the one
    // the name names), with the lock file it was read from. Every change
    // stamped up to it is in the documents. 0 when it cannot be read.
    uint64_t lastStamp(os::FileId* lockFile = nullptr);
    // The view of the folder as the lock file gives it (under openLocked, as
    // this use leaves it once it changed anything). `known` false when it
    // cannot be read.
    View view();
    // Under openLocked: the change will be recorded in the journal before
    // the next writeDocument or removeDocument puts a document in place.
    void noteChange(const std::string& document, const std::string& cookie, bool deleted);
    // Reads the changes of the journal stamped after `since` (under
    // openLocked from the lock file locked, else from the one the name
    // names); false (`out.known` false) when it cannot be read. With
    // `publishedOnly`, only those of the uses whose documents are in place
    // (stamped up to the last use's stamp): a use that holds the lock now
    // journals its changes before it puts its documents in place.
    bool readChanges(Changes& out, uint64_t since = 0, bool publishedOnly = false);

    // Tests only: the steps of a use of the lock at which the hook is called.
    enum class LockStep {
        Waiting,    // the lock file is open and its lock is about to be waited for
        Taken,      // the lock is taken; whether the name still names the file is not yet looked at
        Replacing,  // writeDocument wrote the new file, which is about to replace the document
    };
    using LockHookForTest = void (*)(LockStep step);
    // Tests only: `hook` (null: none) is called at each LockStep of every
    // use of a folder's lock in the process, on the thread that holds it.
    static void setLockHookForTest(LockHookForTest hook);

private:
    // Counts the change in the lock file (once per use) and records the
    // changes noted since the last call in the journal, before a document
    // is put in place.
    void countChange();
    // Writes the journal's records noted (compacting it when it grew past
    // its bound); false when nothing could be written.
    bool appendChanges();
    // The header words of the lock file as read when it was taken.
    struct Header {
        uint64_t generation = 0;
        uint64_t last = 0;
        uint64_t start = 0;
        uint64_t end = 0;
        uint64_t coveredSince = 0;
        uint64_t uses = 0;
    };
    static bool readHeader(int fd, Header& h);
    static bool readRecords(int fd, const Header& h, std::vector<Change>& out, uint64_t since = 0);
    // The lock file to read without the lock: the one a failed lock left
    // open, else the one the name names (to be closed when not m_lockFd).
    int lockFileForReading() const;
    // One round of openLocked: opens the lock file (refusing anything but a
    // regular file of the user with one link, or setting a linked one aside)
    // and takes its lock, waiting `leftMs` at most (Busy, not logged, when
    // another holder kept it). `again` when the file was removed or set
    // aside meanwhile or the name names another one now: the name is then to
    // be taken anew.
    Lock takeLockFile(uint32_t leftMs, bool& again, LogBase& log);
    // Sets the lock file open at m_lockFd (one of the user with more names
    // than one, in a folder no other account may write) aside under
    // kSetAsideName: under its lock, waiting `leftMs` at most, and only
    // while the name still names it. `again` unless it failed.
    Lock setAsideLinkedLockFile(uint32_t leftMs, bool& again, LogBase& log);
    // Whether the lock file's name still names the file locked.
    bool lockStillNamed();
    // Removes the temporary file `name` when no writer holds it.
    void removeStaleTemporary(const char* name);
    // The text of kBirthFileName, made first when there is none; empty when
    // it can be neither read nor made.
    std::string birthMarker();

    std::string m_dirText;  // the folder as open() was given it
    int m_dirFd = -1;
    int m_lockFd = -1;
    os::FileId m_lockId;  // the file locked
    uint64_t m_generation = 0;
    Header m_header;
    uint64_t m_stamp = 0;
    std::vector<uint8_t> m_noted;  // the records of the changes noted, not yet written
    uint64_t m_truncateTo = 0;     // the lock file's length once its header is written (0: kept)
    bool m_changed = false;
    bool m_locked = false;
    bool m_lockLost = false;
};

// A document text larger than 1 MiB (a document of one domain at its bound,
// 150 cookies of 4,096 bytes, takes some 620 KB) is looked over in one pass
// before it is parsed: every element inside its root that holds more than
// kMaxCookieElementBytes once unescaped (each character reference, entity
// and escape of a name's byte in a tag counted as one byte) is cut out, with
// its content, so that a cookie left by an older version without the bound
// on size costs one pass over its bytes, not a parse. A cookie within the
// bounds holds far less (its name twice in tags and once in its key, its
// value and attributes: some 16 KB at most), however many bytes its escapes
// take. Returns the number of elements cut out.
constexpr uint32_t kMaxCookieElementBytes = 64 * 1024;
uint32_t dropOversizedCookieElements(StringBuffer& text);

}  // namespace zavora
