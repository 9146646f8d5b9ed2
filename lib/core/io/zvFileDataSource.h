#pragma once
// Data source over a file, under its own lock.

#include <cstdint>

#include "core/base/ZavoraCritSec.h"
#include "core/io/zvDataSource.h"
#include "core/text/StringBuffer.h"

namespace zavora {

class XString;
class ZavoraHandle;

// Reads a file opened for reading with sharing. Every operation holds the
// source's (recursive) lock. A short read is reported as end of stream, not
// as an error. Discarding is a relative seek.
class _zvFileDataSource : public _zvDataSource, public ZavoraCritSec {
public:
    static constexpr uint32_t kDbReadSize = 65536;

    _zvFileDataSource();
    // Closes the file and frees the read buffer, under the lock.
    ~_zvFileDataSource() override;

    // Closes any open file and opens path. On failure: m_accessDenied or
    // m_notFound from the error kind, "Failed to open file data source.", false.
    bool openDataSourceFile(XString& path, LogBase& log);
    bool openDataSourceFileUtf8(const char* utf8Path, LogBase& log);
    // The same for the regular file `name` in the folder open at `dirFd`,
    // reached through that descriptor and never through a symbolic link; a
    // backward seek then stays on the descriptor opened here.
    bool openDataSourceFileIn(int dirFd, const char* name, LogBase& log);
    // Forgets the path and closes the file.
    void closeFileDataSource();
    // -1 when no file is open.
    int64_t getFileSize64(LogBase& log);

    bool _readSource(uint8_t* buf, uint32_t max, uint32_t& count, bool& eos, _zvIoParams& params,
                     uint32_t waitMs, LogBase& log) override;
    bool _readSourceDb(DataBuffer& out, bool& eos, _zvIoParams& params, uint32_t max,
                       uint32_t waitMs, LogBase& log) override;
    // True when no file is open.
    bool isEndOfStream() override;
    bool seekSourceAbsolute(int64_t position, LogBase& log) override;
    // A backward seek reopens the file and seeks the new handle.
    bool seekSourceRelative(int64_t offset, LogBase& log) override;
    // -1 when no file is open.
    int64_t getSourcePosition() override;
    void rewindSource() override;
    // Scans from the current position in 20000-byte windows; on a match the
    // file is left just past the marker. Not found: false (the file at its
    // end). The end-of-file flag is not changed.
    bool seekPastMarker(uint32_t marker, LogBase& log) override;
    bool discardBytes(int64_t n, _zvIoParams& params, LogBase& log) override;

    // Why the last open failed.
    bool m_notFound = false;
    bool m_accessDenied = false;

private:
    // Opens the remembered path into m_handle; the error kind of the helpers.
    bool openPath(XString& path, int32_t& errorKind, LogBase& log);

    uint8_t* m_readBuf = nullptr;
    bool m_eof = false;
    ZavoraHandle* m_handle = nullptr;
    StringBuffer m_path;
};

}  // namespace zavora
