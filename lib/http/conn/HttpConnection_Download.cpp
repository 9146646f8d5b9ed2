// A GET whose body goes into a local file: new, appended to, or resumed with
// a Range request; afterwards the file is kept, cut back or deleted by the
// status, and un-gzipped when the server sent it gzip-coded.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/fs/FileHelpers.h"
#include "core/io/OutputFile.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/File.h"
#include "core/os/PrivateFolder.h"
#include "core/text/StringBuffer.h"
#include "encoding/compress/Gzip.h"
#include "http/conn/HttpConnection.h"
#include "http/conn/HttpResult.h"
#include "http/request/HttpControl.h"
#include "http/url/UrlObject.h"

namespace zavora {

namespace {

constexpr uint32_t kErrBodyLogMax = 8192;

// The file a download writes: a path, or a plain name (no '/' or '\') in the
// folder the settings hold open (HttpControl::downloadFolderFd), every access
// to it then through the folder's descriptor and never through a symbolic
// link, so that a folder renamed or replaced after the caller checked it is
// never written into.
class LocalFile {
public:
    LocalFile(const char* localPath, int folderFd)
        : m_path(localPath),
          m_dirFd(folderFd >= 0 && std::strpbrk(localPath, "/\\") == nullptr ? folderFd : -1) {}

    int dirFd() const { return m_dirFd; }
    // Present as something a new file would destroy: a folder, a device, a
    // FIFO, a socket (in a folder held open, a symbolic link is only
    // replaced, its target never touched).
    bool notRegular() const {
        return m_dirFd < 0 ? os::existsNotRegular(m_path) : os::holdsNonFileIn(m_dirFd, m_path);
    }
    bool exists() const {
        if (m_dirFd < 0) {
            return fileExistsUtf8(m_path, nullptr);
        }
        int64_t size = 0;
        return os::fileSizeIn(m_dirFd, m_path, size) || errno != ENOENT;
    }
    int64_t size(LogBase& log, bool& ok) const {
        if (m_dirFd < 0) {
            return fileSize64Utf8(m_path, &log, ok);
        }
        int64_t size = 0;
        ok = os::fileSizeIn(m_dirFd, m_path, size);
        return ok ? size : -1;
    }
    OutputFile* createNew(LogBase& log) const {
        return m_dirFd < 0 ? OutputFile::createNewFile(m_path, log)
                           : OutputFile::createNewFileIn(m_dirFd, m_path, log);
    }
    OutputFile* openForAppend(LogBase& log) const {
        return m_dirFd < 0 ? OutputFile::openForAppend(m_path, log)
                           : OutputFile::openForAppendIn(m_dirFd, m_path, log);
    }
    bool loadChunk(DataBuffer& out, int64_t offset, uint32_t maxLen, LogBase& log) const {
        return m_dirFd < 0 ? out.loadFileChunk(m_path, offset, maxLen, log)
                           : out.loadFileChunkIn(m_dirFd, m_path, offset, maxLen, log);
    }
    bool unGzip(uint64_t start, LogBase& log, ProgressMonitor* pm, uint64_t maxDecoded,
                bool* overLimit) const {
        return m_dirFd < 0
                   ? inPlaceUnGzipFile(m_path, start, log, pm, maxDecoded, overLimit)
                   : inPlaceUnGzipFileIn(m_dirFd, m_path, start, log, pm, maxDecoded, overLimit);
    }
    void remove(LogBase& log) const {
        if (m_dirFd < 0) {
            (void)deleteFileUtf8(m_path, &log);
        } else {
            (void)os::deleteFileIn(m_dirFd, m_path);
        }
    }

private:
    const char* m_path;
    int m_dirFd;
};

// The file sink of a download that checks the response before the first
// body byte lands: a resumed download answered by a whole 200 starts the
// file again from empty, and a 206 whose Content-Range does not start at the
// resume point writes nothing.
class DownloadSink : public _zvOutput {
public:
    DownloadSink(OutputFile& file, HttpResult& result, int64_t resumePoint, int64_t startSize,
                 ProgressMonitor* pm)
        : m_file(file),
          m_result(result),
          m_resumePoint(resumePoint),
          m_startSize(startSize),
          m_pm(pm) {}

    bool writeOutputBytes(const uint8_t* data, uint32_t n, _zvIoParams& params,
                          LogBase& log) override {
        if (!m_checked) {
            m_checked = true;
            if (!checkFirst(log)) {
                m_refused = true;
            }
        }
        if (m_refused) {
            return false;
        }
        return m_file.writeOutputBytes(data, n, params, log);
    }

    // The size the file started with for the bytes now in it (0 after a
    // restart).
    int64_t startSize() const { return m_startSize; }
    bool refused() const { return m_refused; }

private:
    bool checkFirst(LogBase& log) {
        if (m_resumePoint <= 0) {
            return true;
        }
        const int32_t status = m_result.m_responseHeader.getStatusCode();
        if (status == 200) {
            log.logInfo("The server sent the whole resource: the local file starts again.");
            if (!m_file.truncateFile(0, log) || !m_file.seekOutputAbsolute(0, log)) {
                return false;
            }
            m_startSize = 0;
            if (m_pm != nullptr) {
                m_pm->m_presetConsumed64 = 0;
                m_pm->progressReset(m_result.m_responseHeader.getContentLength(), log);
            }
            return true;
        }
        if (status == 206) {
            return checkRange(log);
        }
        return true;
    }

public:
    // A 206 answering the resume: its Content-Range (RFC 9110 section
    // 14.4) starts at the resume point, and its Content-Length, when
    // present, is the length of that range. Sets the expected body length.
    bool checkRange(LogBase& log) {
        StringBuffer range;
        (void)m_result.m_responseHeader.getFieldValue("Content-Range", range);
        range.trim();
        const char* p = range.getString();
        bool ok = range.beginsWithIgnoreCase("bytes ");
        int64_t first = -1;
        int64_t last = -1;
        if (ok) {
            p += 6;
            while (*p == ' ') {
                ++p;
            }
            char* end = nullptr;
            first = std::strtoll(p, &end, 10);
            ok = end != p && *end == '-' && first >= 0;
            if (ok) {
                p = end + 1;
                last = std::strtoll(p, &end, 10);
                ok = end != p && *end == '/' && last >= first;
            }
        }
        if (!ok || first != m_resumePoint) {
            log.logError("Content-Range does not match the resume point.");
            log.logDataSb("contentRange", range);
            log.logDataInt64("resumePoint", m_resumePoint);
            return false;
        }
        m_expected = last - first + 1;
        if (m_result.m_responseHeader.hasContentLength() &&
            m_result.m_responseHeader.getContentLength() != m_expected) {
            log.logError("Content-Length does not match the Content-Range.");
            log.logDataSb("contentRange", range);
            log.logDataInt64("contentLength", m_result.m_responseHeader.getContentLength());
            return false;
        }
        return true;
    }

    // The body length a checked 206 announced (-1 before the check).
    int64_t expected() const { return m_expected; }
    bool checked() const { return m_checked; }

private:
    OutputFile& m_file;
    HttpResult& m_result;
    int64_t m_resumePoint;
    int64_t m_startSize;
    ProgressMonitor* m_pm;
    bool m_checked = false;
    bool m_refused = false;
    int64_t m_expected = -1;
};

}  // namespace

bool HttpConnection::ungzipDownloadedFile(const char* path, int folderFd, int64_t startOffset,
                                          HttpResult& result, int64_t maxDecoded,
                                          ProgressMonitor* pm, LogBase& log) {
    const LocalFile file(path, folderFd);
    StringBuffer coding;
    (void)result.m_responseHeader.getFieldValue("content-encoding", coding);
    coding.trim();
    if (!coding.equalsIgnoreCase("gzip")) {
        return true;
    }
    StringBuffer lower(path);
    lower.toLowerCase();
    if (lower.endsWith(".gz") || lower.endsWith(".tgz")) {
        log.logInfo("Skipped ungzip because the file downloaded is a .gz/.tgz");
        return true;
    }
    LogContextExitor ctx(log, "ungzipDownloadedFile");
    DataBuffer magic;
    if (!file.loadChunk(magic, startOffset, 10, log) || magic.getSize() < 10 ||
        magic.byteAt(0) != 0x1F || magic.byteAt(1) != 0x8B) {
        return true;
    }
    bool overLimit = false;
    if (!file.unGzip(static_cast<uint64_t>(startOffset), log, pm,
                     static_cast<uint64_t>(maxDecoded > 0 ? maxDecoded : 0), &overLimit)) {
        if (overLimit) {
            log.logError("Response body larger than MaxResponseSize property set by application.");
            log.logDataInt64("MaxResponseSize", maxDecoded);
        }
        return false;
    }
    return true;
}

bool HttpConnection::httpDownloadFile(UrlObject& url, HttpControl& control, _clsTls& settings,
                                      const char* localPath, bool append, bool resume,
                                      HttpResult& result, uint64_t& bytesWritten, SocketParams& sp,
                                      LogBase& log) {
    LogContextExitor ctx(log, "httpDownloadFile");
    ProgressMonitor* pm = sp.m_progressMonitor;
    log.logData("localFilePath", localPath);
    bytesWritten = 0;
    result.clearResponse();
    const LocalFile local(localPath, control.downloadFolderFd);
    if (local.dirFd() >= 0) {
        log.logInfo("Writing through the descriptor of the download folder.");
    }

    // Deleting a device or a folder in place of a file would be a disaster
    // (as root, /dev/null would be gone).
    if (local.notRegular()) {
        log.logError("Local path is not a regular file.");
        return false;
    }
    const bool exists = local.exists();
    log.logDataBool("localFileAlreadyExists", exists);

    int64_t startSize = 0;
    if (exists && (append || resume)) {
        bool ok = true;
        startSize = local.size(log, ok);
        if (!ok) {
            startSize = 0;
        }
        log.logDataInt64("initialLocalFileSize", startSize);
    }

    OutputFile* file = nullptr;
    const int64_t savedResume = control.resumePoint;
    bool resumed = false;
    if (exists && resume) {
        log.logInfo("opening for append.");
        file = local.openForAppend(log);
        if (file == nullptr) {
            log.logError("httpDownloadFile failed.");
            return false;
        }
        const int64_t size = file->getFileSize64(log);
        if (size < 0) {
            log.logError("Cannot resume because unable to get size of existing local file.");
            delete file;
            log.logError("httpDownloadFile failed.");
            return false;
        }
        startSize = size;
        control.resumePoint = size;
        resumed = true;
        log.logDataInt64("resumePoint", size);
        if (pm != nullptr) {
            pm->m_presetConsumed64 = size;
        }
    } else if (!resume && append) {
        log.logInfo("opening for append.");
        file = local.openForAppend(log);
    } else {
        file = local.createNew(log);
    }
    if (file == nullptr) {
        log.logError("httpDownloadFile failed.");
        return false;
    }

    // Downloads neither read nor fill the response cache.
    const bool savedFetch = control.cacheControl.cacheFetch;
    const bool savedUpdate = control.cacheControl.cacheUpdate;
    control.cacheControl.cacheFetch = false;
    control.cacheControl.cacheUpdate = false;
    DownloadSink sink(*file, result, resumed ? control.resumePoint : 0, startSize, pm);
    // Every body byte written moves the percent done.
    sink.m_progressByAmount = true;
    bool ok = quickHttpRequest(url, "GET", control, settings, sink, result, sp, log);
    control.cacheControl.cacheFetch = savedFetch;
    control.cacheControl.cacheUpdate = savedUpdate;
    if (resumed) {
        // A resume point left behind would make every later request of
        // these settings fetch only a tail.
        control.resumePoint = savedResume;
    }
    startSize = sink.startSize();

    const int32_t status = result.m_responseHeader.getStatusCode();
    int64_t size = file->getFileSize64(log);
    if (resumed && status == 206) {
        // The partial content must be exactly the range it names; a body
        // that is shorter or longer is not the rest of the resource.
        if (ok && !sink.checked() && !sink.checkRange(log)) {
            ok = false;
        }
        if (ok && static_cast<int64_t>(sink.m_totalWritten) != sink.expected()) {
            log.logError("The partial content is not the length its Content-Range names.");
            log.logDataInt64("expected", sink.expected());
            log.logDataInt64("received", static_cast<int64_t>(sink.m_totalWritten));
            ok = false;
        }
        if (!ok && size > startSize) {
            log.logInfo("Truncating file back to the resume point.");
            if (!file->truncateFile(startSize, log)) {
                log.logError("truncate failed.");
            }
            size = startSize;
        }
    }
    if (status < 300) {
        log.logDataInt64("outputLocalFileSize", size);
        log.logDataInt64("numOutputBytesWritten", static_cast<int64_t>(sink.m_totalWritten));
        if (startSize != 0) {
            size -= startSize;
            log.logDataInt64("outputLocalFileSizeIncrease", size);
        }
        bytesWritten = size > 0 ? static_cast<uint64_t>(size) : 0;
        file->closeOutputFile();
        if (ok && size > 0 &&
            !ungzipDownloadedFile(localPath, local.dirFd(), startSize, result,
                                  control.maxResponseSize, pm, log)) {
            ok = false;
        }
    } else if (exists && (append || resume)) {
        if (size > startSize) {
            log.logInfo("Truncating file back to original size after 3xx/4xx response.");
            if (!file->truncateFile(startSize, log)) {
                log.logError("truncate failed.");
            }
        }
        file->closeOutputFile();
    } else {
        file->closeOutputFile();
        if (size > 0) {
            log.logDataInt64("errResponseBodySize", size);
            if (size < static_cast<int64_t>(kErrBodyLogMax)) {
                DataBuffer text;
                if (local.loadChunk(text, 0, kErrBodyLogMax, log)) {
                    StringBuffer sb;
                    (void)sb.appendN(text.getData(), text.getSize());
                    log.logDataSb("errResponseBody", sb);
                }
            }
        }
        local.remove(log);
    }
    delete file;
    if (!ok) {
        log.logError("httpDownloadFile failed.");
    }
    return ok;
}

}  // namespace zavora
