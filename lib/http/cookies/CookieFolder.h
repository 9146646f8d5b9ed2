#pragma once
// A cookie folder that several processes (and threads) of the user share:
// its documents read and written so that no reader sees a torn or empty
// document and no writer's update is lost.

#include <cstdint>
#include <string>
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
    // How long a writer waits for another one's lock, in milliseconds: far
    // longer than any save within the bounds takes.
    static constexpr uint32_t kLockWaitMs = 3000;
    // A document larger than this is refused unread. Far past the bounds: a
    // store of 3,000 cookies of 4,096 bytes takes some 15 MB.
    static constexpr int64_t kMaxDocumentBytes = 256LL * 1024 * 1024;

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
    // The open folder's identity and the path the system gives it (the text
    // it was opened by when the system cannot tell); false when it cannot
    // be examined.
    bool identify(os::FileId& id, std::string& path) const;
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
    // Counts the change in the lock file (once per use).
    void countChange();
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

    std::string m_dirText;  // the folder as open() was given it
    int m_dirFd = -1;
    int m_lockFd = -1;
    os::FileId m_lockId;  // the file locked
    uint64_t m_generation = 0;
    bool m_changed = false;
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
