#pragma once
// Files and folders of the platform layer: POSIX calls on UTF-8 paths.

#include <cstdint>

namespace zavora::os {

// Every function below reports failure by its result and leaves the reason in
// errno, so that lastWinError() (ErrorText.h) gives the Windows error number
// the library's messages quote. Two reasons are refined on the way: a file
// held under a conflicting advisory lock reads as EBUSY (sharing violation,
// 32), and a missing parent folder reads as ENOTDIR (path not found, 3), as
// opposed to a missing file (ENOENT, 2).
//
// Paths are UTF-8 in POSIX form ('/' separators); see toPosixPath.

// File attribute bits in their Windows values. Only the read-only bit (the
// owner write bit here) can be changed; hidden means a name starting with '.'.
constexpr uint32_t kAttrReadOnly = 0x1;
constexpr uint32_t kAttrHidden = 0x2;
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrNormal = 0x80;

// Creation dispositions in their Windows values.
constexpr uint32_t kCreateAlways = 2;  // create or truncate
constexpr uint32_t kOpenExisting = 3;  // fail when missing
constexpr uint32_t kOpenAlways = 4;    // open or create

// Opens a file and returns its descriptor, or -1. `exclusive` takes an
// exclusive advisory lock (share mode none), otherwise a shared one (read and
// write sharing); the lock is tried once without waiting and a conflict fails
// with EBUSY. With kCreateAlways the file is truncated only once the lock is
// held. New files get mode 0666 less the umask.
int openFile(const char* path, bool read, bool write, uint32_t disposition, bool exclusive);
// Closes a descriptor (which also drops its lock); -1 is ignored.
void closeFile(int fd);
// One read of at most n bytes; got 0 at the end of the file. Interrupted
// calls are repeated.
bool readFile(int fd, void* buf, uint32_t n, uint32_t& got);
// Writes all n bytes (repeating short writes); false with written < n on error.
bool writeFile(int fd, const void* data, uint32_t n, uint32_t& written);
// Moves the position: whence 0 from the start, 1 from the current position,
// 2 from the end. The new position goes to newPos.
bool seekFile(int fd, int64_t offset, int whence, int64_t& newPos);
bool fileSizeOf(int fd, int64_t& size);
// Cuts or extends the file to `length` bytes; the position is unchanged.
bool truncateFile(int fd, int64_t length);
// One read of at most n bytes at `offset`, the position unchanged; got 0 past
// the end of the file.
bool readFileAt(int fd, int64_t offset, void* buf, uint32_t n, uint32_t& got);
// Writes all n bytes at `offset`, the position unchanged.
bool writeFileAt(int fd, int64_t offset, const void* data, uint32_t n);

// What tells one state of a file (or folder) from another: its size, the
// times of its last change of content (mtime) and of its entry (ctime), in
// nanoseconds, and its identity. A file replaced by a rename has another
// inode; a folder whose entries changed has another mtime.
struct FileStamp {
    int64_t size = -1;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileStamp&) const = default;
};
// The stamp of what `fd` holds; false when it cannot be read.
bool fileStampOf(int fd, FileStamp& out);
// The stamp of the regular file `name` in the folder `dirFd`, not following a
// symbolic link; false (errno EACCES for an entry that is no regular file)
// otherwise.
bool fileStampIn(int dirFd, const char* name, FileStamp& out);

// Attributes of a path (kAttr* bits; kAttrNormal when none other applies).
bool getAttributes(const char* path, uint32_t& attrs);
// Sets or clears the owner write bit from kAttrReadOnly; other bits ignored.
bool setAttributes(const char* path, uint32_t attrs);
// True when the path exists and is something other than a regular file (a
// folder, a device, a FIFO, a socket), symbolic links followed.
bool existsNotRegular(const char* path);
// Removes a file (not a folder).
bool deleteFile(const char* path);
// Renames or moves a file or folder, replacing an existing file.
bool moveFile(const char* from, const char* to);
// Creates one folder (mode 0777 less the umask); fails when it exists.
bool createDirectory(const char* path);

// The current folder as a new malloc'd string (the caller frees it), built in
// a buffer that grows as needed; null on failure.
char* currentDirAlloc();
// The absolute form of a path, without "." and ".." components and repeated
// separators, as a new malloc'd string; the path need not exist. Null when
// memory runs out or the current folder cannot be read.
char* fullPathAlloc(const char* path);

}  // namespace zavora::os
