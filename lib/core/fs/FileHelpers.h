#pragma once
// The file-system helpers through which the library touches files and folders.

#include <cstdint>
#include <cstdio>

namespace zavora {

class LogBase;
class StringBuffer;
class XString;
class ZavoraHandle;

// Paths arrive as XString or UTF-8 text and may use '/' or '\' (a '\' becomes
// '/'); the Windows long-path prefixes "\\?\", "\\?\UNC\" and "\\.\" are
// accepted and dropped (a UNC path \\srv\share\x is used as //srv/share/x).
// Paths are built in buffers that grow as needed; a path longer than the
// system allows fails with the system's error (206, "The filename or
// extension is too long.") and is never cut short.
//
// Every LogBase* may be null (nothing is logged then). Failures are false or
// null results, an error kind where the caller must tell an access problem
// from a missing path, and lines in the log. The functions keep no state and
// are reentrant.

// Error kinds set by the openers.
constexpr int32_t kFileErrNone = 0;
constexpr int32_t kFileErrAccess = 1;    // access denied, sharing or lock violation
constexpr int32_t kFileErrNotFound = 2;  // path (folder) not found
constexpr int32_t kFileErrOther = 3;     // anything else, a missing file included

// Windows access rights and share bits accepted by createFileWin32.
constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;
constexpr uint32_t kShareRead = 1;
constexpr uint32_t kShareWrite = 2;

// The form in which a path is handed to the system: '\' turned into '/', a
// long-path prefix dropped, made absolute against the current folder, "." and
// ".." resolved. The exact text "NUL" is returned unchanged. With a log, the
// value "buildLongPath_xFilePath" records the input. When the absolute form
// cannot be made, the input (with '/' separators) is returned.
bool buildLongPath(XString& path, XString& out, LogBase* log);

// Replaces, in place, characters that Windows file names do not allow: ':'
// after index 7 (or after the first one when it is at index 1..7), '|', '?'
// (a "\\?" long-path prefix is kept), '*', '<', '>', '"' become '_'; CR and
// LF are removed; with handleDeviceNames, a last component beginning with a
// reserved device name and '.' (con. prn. aux. nul. clock$. comN. lptN.)
// gets a leading '_'. Returns true.
bool sanitizeWindowsFilename(XString& path, bool handleDeviceNames, LogBase* log);

// The last component of the path: the text after the last '\' or '/'.
void getFileNamePart(XString& path, XString& out);

// Opens a file. Access follows read and write; exclusive means no sharing
// (an exclusive advisory lock), otherwise read and write sharing. Read and
// write: open or create; read only: the file must exist; write only: create
// or truncate. hidden is accepted (names decide hiddenness here). A sharing
// violation is retried 3 times 50 ms apart; a failed open of a read-only file
// clears its read-only attribute and tries once more. On failure errorKind
// is set (kFileErr*), "localWindowsFilePath" is logged and null returned.
// The caller owns the handle.
ZavoraHandle* openFileWin32(XString& path, bool read, bool write, bool exclusive, bool hidden,
                            bool seekToEnd, bool sanitize, int32_t& errorKind, LogBase* log);

// Opens with Windows arguments: access (kGeneric*), share mode (kShare* bits;
// 0 is exclusive), security and template ignored, creation disposition
// (os::kCreateAlways, kOpenExisting, kOpenAlways; 1 = create new), flags and
// attributes ignored. Retries a sharing violation (32) 3 times 50 ms apart.
// On failure: winError, the error "Failed to open file (3)", the values
// "utf8Filename" and "osErrorInfo", null.
ZavoraHandle* createFileWin32(XString& path, uint32_t access, uint32_t shareMode, void* security,
                              uint32_t disposition, uint32_t flagsAndAttributes, void* templ,
                              uint32_t& winError, LogBase* log);

// openFileWin32 for reading an existing file.
ZavoraHandle* openFileForRead(XString& path, bool exclusive, bool sanitize, int32_t& errorKind,
                              LogBase* log);
// Opens an existing file for reading (shared, sanitised) into h.
bool openForReadWin32(ZavoraHandle& h, XString& path, int32_t& errorKind, LogBase* log);
// Opens or creates for reading and writing (shared, sanitised) into h,
// positioned at the end.
bool openForAppendWin32(ZavoraHandle& h, XString& path, int32_t& errorKind, LogBase* log);
// Opens or creates for reading and writing (sanitised) into h, in the log
// context "openForReadWriteWin32"; an access failure (kind 1) is retried once
// after 25 ms ("Retry after access was denied...").
bool openForReadWriteWin32(ZavoraHandle& h, XString& path, bool exclusive, int32_t& errorKind,
                           LogBase* log);

// Appends to a file (created when missing). A null or empty range succeeds
// without touching the file.
bool appendDataToFile(XString& path, const void* data, uint64_t n, LogBase* log);
// Writes the whole content of a file (created or truncated). An empty path
// fails silently; a null or empty range leaves an empty file.
bool writeFileX(XString& path, const void* data, uint64_t n, LogBase* log);
bool writeFileUtf8(const char* path, const void* data, uint64_t n, LogBase* log);
// writeFileX of a header followed by data (either may be empty).
bool writeFileWithHeader(XString& path, const void* header, uint32_t headerLen, const void* data,
                         uint64_t dataLen, LogBase* log);

// Deletes a file; a file that is already missing counts as deleted.
bool deleteFileX(XString& path, LogBase* log);
// deleteFileX; when refused and the file is read-only, clears the attribute
// and deletes once more.
bool deleteFileUtf8(const char* path, LogBase* log);
// Renames (or moves) a file; on failure logs the Windows error.
bool renameFileX(XString& from, XString& to, LogBase* log);
bool moveFileX(XString& from, XString& to, LogBase* log);

// The attributes of a path (os::kAttr* bits; -1 when not read). False with
// winError set when they cannot be read; an empty path fails at once.
bool GetAttributes(XString& path, int32_t& attrs, uint32_t& winError, LogBase* log);
// The attributes, or -1 (0xffffffff) when they cannot be read.
uint32_t getFileAttributesUtf8(const char* path);
bool setFileAttributesUtf8(const char* path, uint32_t attrs);

// False for an empty path; true when the attributes can be read; otherwise
// logs the Windows error and is false only for the not-found errors (2, 3,
// 21, 53): a path that cannot be inspected counts as present.
bool fileExistsUtf8(const char* path, LogBase* log);
// The same; uncertain is set when an error other than not-found made it true.
bool fileExistsX(XString& path, bool& uncertain, LogBase* log);

// Sizes of files opened for reading (shared, sanitised); 0 and ok false when
// the file cannot be opened or its size read.
uint32_t fileSize32Utf8(const char* path, LogBase* log, bool& ok);
int64_t fileSize64Utf8(const char* path, LogBase* log, bool& ok);
int64_t fileSize64X(XString& path, LogBase* log, bool& ok);

// The current folder; false (out empty) when it cannot be read.
bool getCurrentDir(XString& out);
// Creates one folder; on failure logs the Windows error in the context
// "createDirWin32".
bool createDirWin32(XString& path, LogBase* log);
// True for a null or empty path, ".", or a path that exists; otherwise
// createDirWin32, setting created when it made the folder.
bool createDirIfMissing(const char* path, bool& created, LogBase* log);
// Creates every missing folder of the path, outermost first (log context
// "ensureDir").
bool ensureDir(XString& path, LogBase* log);
bool ensureDirUtf8(const char* path, LogBase* log);
// Creates every missing folder above a file (log context "ensureFile");
// scratch is working space. A bare file name succeeds without action.
bool ensureFile(const char* filePath, StringBuffer& scratch, LogBase* log);

// fopen of a UTF-8 path; a path ending in CR (LF) is retried without them.
// Null when every attempt failed.
FILE* fopenUtf8(const char* path, const char* mode);

}  // namespace zavora
