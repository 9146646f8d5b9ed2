#pragma once
// A folder only the calling user can change, and the files inside it reached
// through the folder's descriptor without following symbolic links.

#include <cstdint>
#include <string>
#include <vector>

namespace zavora::os {

// Why a folder is not private (openPrivateFolder).
enum class FolderState {
    Private,       // opened
    SymbolicLink,  // the path's last component is a symbolic link
    NotAFolder,    // it exists and is something else
    OtherOwner,    // owned by another user
    OpenToOthers,  // writable by others, or by a group not the user's own
    SharedGroup,   // writable by the user's own group, which has other members
    Unusable,      // cannot be created, opened or examined (errno says why)
    // A folder above it, or a symbolic link on its path (FolderCheck::where):
    PathOtherOwner,    // owned by someone who is neither the user nor root
    PathOpenToOthers,  // writable by others, or by a group not the user's own,
                       // and without the sticky bit
    PathSharedGroup,   // writable by the user's own group, which has other
                       // members, and without the sticky bit
};

// What openPrivateFolder found.
struct FolderCheck {
    FolderState state = FolderState::Unusable;
    // For the Path* states: the folder or symbolic link at fault, by its path
    // from the root with every symbolic link before it resolved.
    std::string where;
    // Once the folder is open: its path from the root with every symbolic
    // link resolved. Only the user and root can change what it names (see
    // openPrivateFolder).
    std::string realPath;
};

// Whether openPrivateFolder may make the folder.
enum class FolderOpen {
    CreateIfMissing,  // mode 0700
    Existing,
};

// Opens the folder at `path` (UTF-8; a relative path is taken from the
// working folder), creating it first with mode 0700 when it does not exist
// and `how` allows it. Returns the descriptor (close it with closeFile), or
// -1 with `check.state` saying why.
//
// The path is walked from the root one component at a time through the
// descriptors of the folders reached, never by the path as a whole. Every
// folder on the way must belong to the user or to root and be writable by
// no one else, unless it has the sticky bit (as /tmp has: there only an
// entry's owner may rename or remove it); group write counts as the user's
// own only for the user's primary group when no other account belongs to it
// (none lists it among its groups, none has it as its primary group; a
// group whose entry cannot be read counts as shared). A symbolic link on the
// way (a Downloads folder that points elsewhere) is followed when it belongs
// to the user or to root, and the folders it leads to are checked the same
// way; the last component is never followed. So no other account can rename
// or replace any folder of `check.realPath`, nor the folder itself.
//
// The folder itself is taken only when the calling user owns it and no one
// else may write into it: no write bit for others, and the group's only for
// the user's own primary group when no other account belongs to it.
//
// Besides the mode bits, each folder's POSIX access ACL counts (read from
// the attribute "system.posix_acl_access", in the kernel's binary form): an
// account it names other than the user and root, or a group it names other
// than the user's own alone, whose write bit passes the ACL's mask, may
// write as others may. A default ACL gives the folder itself nothing. A
// folder whose ACL cannot be read is Unusable (errno says why).
int openPrivateFolder(const char* path, FolderCheck& check,
                      FolderOpen how = FolderOpen::CreateIfMissing);

// The identity of an open file: its device and inode.
struct FileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
};
// The identity of the file open at `fd`; false when it cannot be read.
bool fileIdOf(int fd, FileId& id);

// Opens the folder at `path` (UTF-8; a symbolic link on the way followed, as
// for any folder the caller names) for the *In functions below, without the
// checks of openPrivateFolder: for a folder that other processes of the user
// share. Returns the descriptor (close it with closeFile), or -1.
int openFolder(const char* path);

// Takes an exclusive advisory lock on the descriptor (a folder's too) without
// waiting; false with errno EBUSY when another open description holds one.
// Closing the descriptor releases it.
bool tryLockExclusive(int fd);
// Releases the advisory lock the descriptor holds (closing it does too, but
// only after a waiter watching for the close is woken: see
// lockExclusiveWithin).
void unlockFile(int fd);
// Takes an exclusive advisory lock on the file open at `fd`, waiting at most
// `waitMs` milliseconds while another open description holds one (0: no
// wait). True once held; false with errno EBUSY when the time ran out, ESTALE
// when the file lost its last name meanwhile (a lock on it keeps no one out
// any more), or the error. The thread sleeps while it waits, and the call
// ends by its time whatever the holder does: no signal and no other thread
// take part. It wakes when any process closes the file (how a holder lets
// go of its lock, and what its end does), watched through inotify: a holder
// that unlocks first (unlockFile) has let go when its close is reported;
// one that only closes lets go a moment after, so the lock is looked for a
// few times at once (yielding the processor between looks). When another
// waiter took it, the call stands aside 1 ms before it waits again, so that
// a process saving again and again keeps the lock without waking every
// waiter at each turn. It also looks at least every kLockRecheckMs, for a
// holder that unlocks without closing; without inotify (its instances used
// up) it looks every few milliseconds instead.
constexpr uint32_t kLockRecheckMs = 50;
bool lockExclusiveWithin(int fd, uint32_t waitMs);
// Whether the file open at `fd` is a regular file of the calling user with
// one name (link count 1); false otherwise, with errno ESTALE when it has no
// name left (removed since it was opened), EACCES for anything else, or why
// it could not be examined. Its identity goes to `id` when given.
bool isOwnSingleLinkFile(int fd, FileId* id = nullptr);
// The number of names (links) of the file open at `fd` when it is a regular
// file of the calling user; 0 for anything else, or when it cannot be
// examined.
uint64_t ownFileLinks(int fd);
// Whether the folder open at `dirFd` belongs to the calling user and no one
// else may write into it: the rule openPrivateFolder applies to the folder
// itself, its ACL included. False when it cannot be examined.
bool isPrivateFolder(int dirFd);
// The path the system gives the folder open at `dirFd` (every symbolic link
// resolved), into `out`; false when it cannot tell.
bool folderPathOf(int dirFd, std::string& out);
// The birth time of the file (or folder) open at `fd`, in nanoseconds since
// 1970; false when its file system keeps none (or the system cannot tell).
bool birthTimeOf(int fd, int64_t& ns);
// Gives the file `from` of the folder the second name `to`, only while `to`
// names nothing (else false, errno EEXIST); a symbolic link `from` is linked
// itself, never what it names.
bool linkNewIn(int dirFd, const char* from, const char* to);

// How openFileIn opens a file.
enum class OpenIn {
    Read,    // an existing file, for reading
    Append,  // for appending, created with mode 0600 when missing
    // A new empty file for writing, mode 0600, under an exclusive advisory
    // lock: what had the name before (a file, or a symbolic link itself,
    // never its target) is removed first.
    Replace,
    // A new empty file for writing, mode 0600, only when the name is free:
    // whatever holds it (a file, a symbolic link) fails the open with errno
    // EEXIST and is left as it is. No lock is taken.
    CreateNew,
    // An existing file, or a new one of mode 0600, for reading and writing.
    Update,
};
// Opens the file `name` (no '/') inside the folder `dirFd`, never following a
// symbolic link and only when it is a regular file. Returns the descriptor or
// -1.
int openFileIn(int dirFd, const char* name, OpenIn how);
// A second descriptor of what `fd` holds (closed on exec), or -1.
int duplicateDescriptor(int fd);
// Opens the file `name` in the folder for reading, as openFileIn, only when
// it is the file `id` (else -1 with errno ESTALE), belongs to the user and no
// one else may write into it, by the rule of the folder itself, its ACL
// included (else -1 with errno EACCES).
int openSameFileIn(int dirFd, const char* name, const FileId& id);
// The size of the regular file `name` in the folder, not following a
// symbolic link; false when there is none.
bool fileSizeIn(int dirFd, const char* name, int64_t& size);
// Whether the folder holds an entry `name` that is neither a regular file nor
// a symbolic link (a folder, a device, a FIFO, a socket), not following a
// symbolic link: one that replacing the name would destroy.
bool holdsNonFileIn(int dirFd, const char* name);
// What an entry of a folder is, not following a symbolic link.
enum class EntryKind {
    Missing,       // no entry of that name
    File,          // a regular file
    SymbolicLink,  // a symbolic link, whatever it points to
    Other,         // a folder, a device, a FIFO, a socket
    Unknown,       // it cannot be examined (errno says why)
};
EntryKind entryKindIn(int dirFd, const char* name);
// The names of the folder's entries, "." and ".." left out, in the order the
// system lists them; false (names cleared) when the folder cannot be read.
bool listFolder(int dirFd, std::vector<std::string>& names);
// Removes the file `name` from the folder (a symbolic link itself, never its
// target); false when there was none or it could not be removed.
bool deleteFileIn(int dirFd, const char* name);
// Renames `from` to `to` inside the folder, replacing `to`.
bool renameIn(int dirFd, const char* from, const char* to);

}  // namespace zavora::os
