/*
 * Writes output to a file that is opened either by its path or by a name inside a folder
 * descriptor. The constructor reports the outcome through its out parameters, while the static
 * functions return an open object that the caller owns, or null. The path, the descriptor and the
 * count of written bytes are kept because resetOutput needs them to decide whether and how to make
 * the file anew.
 */
#include "core/io/OutputFile.h"

#include <new>

#include "core/base/CritSecExitor.h"
#include "core/fs/FileHelpers.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/ErrorText.h"
#include "core/os/PrivateFolder.h"

namespace zavora {

OutputFile::OutputFile() { m_outputKind = 2; }

OutputFile::OutputFile(const char* utf8Path, int32_t mode, bool& opened, int32_t& errorKind,
                       LogBase& log) {
    m_outputKind = 2;
    m_path.setFromUtf8(utf8Path);
    // Preset because not each failure sets a kind: in kModeOpenAtEnd, a seek that fails after a
    // good open makes `opened` false without reporting a kind of its own.
    errorKind = kFileErrNone;
    switch (mode) {
        case kModeCreateExclusive:
            opened = recreate(false, errorKind, log);
            break;
        case kModeCreateShared:
            opened = recreate(true, errorKind, log);
            break;
        case kModeOpenAtEnd:
            opened = openForReadWriteWin32(m_handle, m_path, false, errorKind, &log) &&
                     m_handle.seekToEnd(&log);
            break;
        // A mode value not listed above also ends up here and opens for append.
        default:
            opened = openForAppendWin32(m_handle, m_path, errorKind, &log);
            break;
    }
}

OutputFile::~OutputFile() {
    CritSecExitor lock(this);
    m_handle.closeHandle();
}

bool OutputFile::recreate(bool shared, int32_t& errorKind, LogBase& log) {
    // The old file is removed first, so the open below does not start from earlier contents. If
    // the removal fails, the open is not tried and the access error is reported.
    if (!deleteFileX(m_path, &log)) {
        errorKind = kFileErrAccess;
        return false;
    }
    return openForReadWriteWin32(m_handle, m_path, !shared, errorKind, &log);
}

OutputFile* OutputFile::createNewFile(const char* utf8Path, LogBase& log) {
    OutputFile* f = new (std::nothrow) OutputFile();
    if (f == nullptr) {
        log.logError("OutputFile: out of memory for new object. (1)");
        return nullptr;
    }
    f->m_path.setFromUtf8(utf8Path);
    int32_t errorKind = kFileErrNone;
    // The error kind is dropped here; the caller learns of a failure from the null result and the
    // log.
    if (!f->recreate(false, errorKind, log)) {
        delete f;
        return nullptr;
    }
    return f;
}

OutputFile* OutputFile::openForAppend(const char* utf8Path, LogBase& log) {
    OutputFile* f = new (std::nothrow) OutputFile();
    if (f == nullptr) {
        log.logError("OutputFile: out of memory for new object. (2)");
        return nullptr;
    }
    f->m_path.setFromUtf8(utf8Path);
    int32_t errorKind = kFileErrNone;
    if (!openForAppendWin32(f->m_handle, f->m_path, errorKind, &log)) {
        delete f;
        return nullptr;
    }
    return f;
}

bool OutputFile::openIn(os::OpenIn how, LogBase& log) {
    // The stored path is a name looked up in the folder m_dirFd refers to, so the descriptor must
    // be set before this call.
    const int fd = os::openFileIn(m_dirFd, m_path.getUtf8(), how);
    if (fd < 0) {
        log.logWindowsError(os::lastWinError());
        log.logError("Failed to open the file in its folder.");
        log.logData("fileName", m_path.getUtf8());
        return false;
    }
    m_handle.setFd(fd);
    return true;
}

OutputFile* OutputFile::openNewIn(int dirFd, const char* name, os::OpenIn how, LogBase& log) {
    OutputFile* f = new (std::nothrow) OutputFile();
    if (f == nullptr) {
        log.logError("OutputFile: out of memory for new object. (3)");
        return nullptr;
    }
    // Kept for resetOutput, which opens the name in this folder again. The destructor closes the
    // file handle and not this descriptor, so the folder has to stay open for as long as a reset
    // may happen.
    f->m_dirFd = dirFd;
    f->m_path.setFromUtf8(name);
    if (!f->openIn(how, log)) {
        delete f;
        return nullptr;
    }
    return f;
}

OutputFile* OutputFile::createNewFileIn(int dirFd, const char* name, LogBase& log) {
    return openNewIn(dirFd, name, os::OpenIn::Replace, log);
}

OutputFile* OutputFile::openForAppendIn(int dirFd, const char* name, LogBase& log) {
    return openNewIn(dirFd, name, os::OpenIn::Append, log);
}

void OutputFile::closeOutputFile() {
    CritSecExitor lock(this);
    m_handle.closeHandle();
}

int64_t OutputFile::getFileSize64(LogBase& log) {
    CritSecExitor lock(this);
    return m_handle.getFileSize64(&log);
}

bool OutputFile::truncateFile(int64_t position, LogBase& log) {
    CritSecExitor lock(this);
    return m_handle.truncateAt(position, &log);
}

bool OutputFile::writeOutputBytes(const uint8_t* data, uint32_t n, _zvIoParams& /*params*/,
                                  LogBase& log) {
    if (data == nullptr || n == 0) {
        return true;
    }
    CritSecExitor lock(this);
    if (!m_handle.writeBytes(data, n, nullptr, &log)) {
        return false;
    }
    // Counted after the write succeeded: writes of 100 and 20 bytes give 120, and a failed one
    // adds nothing. resetOutput relies on this count.
    m_numWritten += n;
    return true;
}

bool OutputFile::seekOutputToEnd(LogBase& log) { return m_handle.seekToEnd(&log); }

bool OutputFile::seekOutputAbsolute(int64_t position, LogBase& log) {
    return m_handle.seekAbsolute(position, &log);
}

int64_t OutputFile::getOutputPosition() { return m_handle.getFilePosition(nullptr); }

bool OutputFile::resetOutput(LogBase& log) {
    // With nothing written through this object the file is left as it is, so one opened for append
    // keeps its earlier contents.
    if (m_numWritten == 0) {
        return true;
    }
    m_numWritten = 0;
    // The old handle must be closed before the file is replaced, since m_handle is about to take
    // the new one.
    m_handle.closeHandle();
    // A file opened through a folder has just a name in m_path, so it must be replaced through
    // that folder and not by path.
    if (m_dirFd >= 0) {
        return openIn(os::OpenIn::Replace, log);
    }
    LogNull quiet;
    (void)deleteFileX(m_path, &quiet);
    int32_t errorKind = kFileErrNone;
    // The result of the removal above is ignored, and this open alone decides whether the reset
    // succeeded. On failure the object is left without an open file and with its count at zero.
    return openForReadWriteWin32(m_handle, m_path, true, errorKind, &log);
}

}  // namespace zavora
