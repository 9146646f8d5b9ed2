#pragma once
// A cookie folder that several processes (and threads) of the user share:
// its documents read and written so that no reader sees a torn or empty
// document and no writer's update is lost.

#include <cstdint>
#include <string>
#include <vector>

#include "core/os/File.h"

namespace zavora {

class LogBase;
class StringBuffer;
class ZavoraCritSec;

// One use of a cookie folder, made on the stack: reading documents (open),
// or a read-modify-write of the store (openLocked).
//
// A document is read only when it is a regular file: the name is opened
// without following a symbolic link and without waiting on a FIFO or device,
// then examined; anything else is refused at once, and so is a file of more
// than kMaxDocumentBytes. A document is written into a new file of a name no
// other writer uses (created exclusively, owner-only, never through a
// symbolic link) which is then renamed over the document: a reader, locked or
// not, sees the old document or the new one, whole.
//
// Writers hold the folder's locks for the whole read-modify-write: the
// process's own lock of the folder (threads), then an advisory lock (flock)
// on the folder's lock file kLockFileName (processes). The lock file also
// counts the changes made under it (a 64-bit generation at its start), so
// that a writer knows, without looking at the files, whether another process
// changed the folder since it last saw it.
class CookieFolder {
public:
    // How a document was found.
    enum class Read {
        Missing,  // no entry of that name: an empty document
        Loaded,   // the text was read
        Refused,  // something other than a regular file, or too large (logged)
        Failed,   // the file could not be read (logged)
    };

    static constexpr const char* kLockFileName = ".cookies.lock";
    // How long a writer waits for another one's lock, in milliseconds.
    static constexpr uint32_t kLockWaitMs = 10000;
    // A document larger than this is refused unread. Far past the bounds: a
    // store of 3,000 cookies of 4,096 bytes takes some 15 MB.
    static constexpr int64_t kMaxDocumentBytes = 256LL * 1024 * 1024;

    CookieFolder() = default;
    // Releases the locks and closes the folder.
    ~CookieFolder();
    CookieFolder(const CookieFolder&) = delete;
    CookieFolder& operator=(const CookieFolder&) = delete;

    // Opens the folder for reading documents; false (logged) when it cannot
    // be opened.
    bool open(const char* dir, LogBase& log);
    // Opens the folder and takes its locks (the process's, then the lock
    // file's, waiting kLockWaitMs at most) and reads the generation. False
    // (logged) when the folder or its lock file cannot be opened, or the
    // lock is not had in time.
    bool openLocked(const char* dir, LogBase& log);

    // Reads the document `name` (see the class comment) into `text` and its
    // stamp into `stamp`.
    Read readDocument(const char* name, StringBuffer& text, os::FileStamp& stamp, LogBase& log);
    // Writes the text as the document `name` (see the class comment); the
    // new file's stamp goes to `stamp`. False (logged) on failure, the
    // document as it was. Only under openLocked.
    bool writeDocument(const char* name, const StringBuffer& text, os::FileStamp& stamp,
                       LogBase& log);
    // Removes the document `name` (the entry itself, never what a link
    // names); false when there is none or it cannot be removed. Only under
    // openLocked.
    bool removeDocument(const char* name);
    // The names of the folder's regular files whose name ends in ".xml";
    // false when the folder cannot be listed.
    bool listDocuments(std::vector<std::string>& names);
    // The stamp of the regular file `name`; false when there is none.
    bool documentStamp(const char* name, os::FileStamp& stamp);
    // The folder's own stamp (its entries change its mtime).
    bool folderStamp(os::FileStamp& stamp);

    // The generation read from the lock file when it was taken, plus one
    // once writeDocument succeeded: the lock file holds that figure from
    // when the lock is released.
    uint64_t generation() const { return m_generation + (m_changed ? 1 : 0); }

private:
    // Counts the change in the lock file (once per use).
    void countChange();

    ZavoraCritSec* m_processLock = nullptr;
    int m_dirFd = -1;
    int m_lockFd = -1;
    uint64_t m_generation = 0;
    bool m_changed = false;
};

// A document text larger than 1 MiB (a document of one domain at its bound,
// 150 cookies of 4,096 bytes, takes some 620 KB) is looked over in one pass
// before it is parsed: every element inside its root that is longer than
// kMaxCookieElementBytes (more than any cookie can take, escaped) is cut out,
// with its content, so that a cookie left by an older version without the
// bound on size costs one pass over its bytes, not a parse. Returns the
// number of elements cut out.
constexpr uint32_t kMaxCookieElementBytes = 64 * 1024;
uint32_t dropOversizedCookieElements(StringBuffer& text);

}  // namespace zavora
