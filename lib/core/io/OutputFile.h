#pragma once
// Output sink writing to a file under its own lock.

#include <cstdint>

#include "core/base/ZavoraCritSec.h"
#include "core/fs/ZavoraHandle.h"
#include "core/io/zvOutput.h"
#include "core/text/XString.h"

namespace zavora {

namespace os {
enum class OpenIn;
}  // namespace os

// Writes to one open file. Writing, closing, the size query, truncation and
// destruction hold the sink's lock; seeking, the position and reset do not,
// so a sink shared between threads must not be repositioned while another
// thread writes.
class OutputFile : public _zvOutput, public ZavoraCritSec {
public:
    // Open modes.
    static constexpr int32_t kModeCreateExclusive = 1;  // delete, create, no sharing
    static constexpr int32_t kModeOpenAtEnd = 2;        // open or create, shared, at the end
    static constexpr int32_t kModeCreateShared = 4;     // delete, create, shared
    // Any other mode appends (open or create, shared, at the end).

    // Opens utf8Path by mode. opened tells whether it worked; errorKind takes
    // the file helpers' kind (1 access, 2 path not found, 3 other; 0 when
    // opened).
    OutputFile(const char* utf8Path, int32_t mode, bool& opened, int32_t& errorKind, LogBase& log);
    // Closes the file under the lock.
    ~OutputFile() override;

    // A new sink on a new empty file (an existing one is deleted first; a
    // failed deletion gives null). Null on any failure. The caller owns it.
    static OutputFile* createNewFile(const char* utf8Path, LogBase& log);
    // A new sink appending to the file (created when missing); null on failure.
    static OutputFile* openForAppend(const char* utf8Path, LogBase& log);
    // The same for the file `name` (no '/') in the folder open at `dirFd`,
    // reached through that descriptor and never through a symbolic link (a
    // link of that name is replaced by the new file, never followed); the new
    // file has mode 0600. The name is used as given. The folder's descriptor
    // stays the caller's, and must stay open while the sink lives.
    static OutputFile* createNewFileIn(int dirFd, const char* name, LogBase& log);
    static OutputFile* openForAppendIn(int dirFd, const char* name, LogBase& log);

    void closeOutputFile();
    // -1 on failure or when closed.
    int64_t getFileSize64(LogBase& log);
    bool truncateFile(int64_t position, LogBase& log);

    bool writeOutputBytes(const uint8_t* data, uint32_t n, _zvIoParams& params,
                          LogBase& log) override;
    bool seekOutputToEnd(LogBase& log) override;
    bool seekOutputAbsolute(int64_t position, LogBase& log) override;
    int64_t getOutputPosition() override;
    // After a write since opening: closes, deletes and recreates the file
    // empty (the result of that); otherwise true without touching the file.
    bool resetOutput(LogBase& log) override;

    uint64_t getNumWritten() const { return m_numWritten; }

private:
    OutputFile();
    // Deletes the file when present and opens it anew for reading and
    // writing, shared or not.
    bool recreate(bool shared, int32_t& errorKind, LogBase& log);
    // Opens m_path in the folder m_dirFd as `how`; false with
    // the reason in the log.
    bool openIn(os::OpenIn how, LogBase& log);
    // A new sink on the file `name` in the folder `dirFd`, opened as `how`;
    // null on failure.
    static OutputFile* openNewIn(int dirFd, const char* name, os::OpenIn how, LogBase& log);

    ZavoraHandle m_handle;
    XString m_path;
    // The folder a file of createNewFileIn or openForAppendIn lies in (the
    // caller's descriptor), m_path then its name; -1 for a path.
    int m_dirFd = -1;
    uint64_t m_numWritten = 0;
};

}  // namespace zavora
