// The manifest and the file checksum of the download dialog.

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <iterator>
#include <string>
#include <vector>

#include "app/res/Resources.h"
#include "app/src/DownloadDlg.h"
#include "app/src/MessageFormat.h"
#include "app/ui/WideText.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/os/File.h"
#include "core/os/PrivateFolder.h"
#include "core/text/StringBuffer.h"
#include "encoding/charset/EncodingConvert.h"
#include "encoding/codec/UrlCoding.h"

namespace zavora {

namespace {

// Closes a descriptor on every path.
class FdOwner {
public:
    explicit FdOwner(int fd) : m_fd(fd) {}
    ~FdOwner() { os::closeFile(m_fd); }
    FdOwner(const FdOwner&) = delete;
    FdOwner& operator=(const FdOwner&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Opens a file for reading: one directly in the destination folder through
// the folder's descriptor (never through a symbolic link), any other by its
// path.
int openForReading(int dirFd, const std::wstring& destDir, const std::wstring& path) {
    if (dirFd >= 0 && path.size() > destDir.size() &&
        path.compare(0, destDir.size(), destDir) == 0 &&
        path.find(L'/', destDir.size()) == std::wstring::npos) {
        return os::openFileIn(dirFd, ui::toUtf8(path.substr(destDir.size())).c_str(),
                              os::OpenIn::Read);
    }
    return os::openFile(ui::toUtf8(path).c_str(), true, false, os::kOpenExisting, false);
}

// Reads the manifest's lines from its bytes, in byte mode (ANSI code page),
// UTF-8 mode (code points) or wide mode (UTF-16LE units).
class ManifestReader {
public:
    static constexpr size_t kMaxLine = 299;

    explicit ManifestReader(const std::string& bytes) : m_bytes(bytes) {}

    // Chooses the mode: FF FE selects wide mode after them, EF BB BF UTF-8
    // after them; without a mark, bytes that are valid UTF-8 holding at least
    // one multi-byte sequence are read as UTF-8, any others in the ANSI code
    // page. A file of a single byte has no line.
    void start() {
        const auto* b = reinterpret_cast<const uint8_t*>(m_bytes.data());
        const size_t n = m_bytes.size();
        if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
            m_mode = Mode::Wide;
            m_pos = 2;
        } else if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
            m_mode = Mode::Utf8;
            m_pos = 3;
        } else if (n == 1) {
            m_pos = 1;
        } else if (isMultiByteUtf8(b, n)) {
            m_mode = Mode::Utf8;
        }
    }

    // The next line without its end; an empty text at the end of the file.
    std::wstring readLine() {
        std::vector<uint32_t> units;
        bool ended = false;
        while (units.size() < kMaxLine) {
            int32_t c = nextUnit();
            if (c < 0 || isLineEnd(c)) {
                ended = true;
                break;
            }
            units.push_back(static_cast<uint32_t>(c));
        }
        if (!ended) {
            // A full line: a line end right behind it still belongs to it.
            int32_t c = nextUnit();
            if (c >= 0 && !isLineEnd(c)) {
                m_pending = c;
            }
        }
        return decode(units);
    }

private:
    enum class Mode { Ansi, Utf8, Wide };

    // Valid UTF-8 (no overlong form, surrogate or value above U+10FFFF) with
    // at least one sequence of two or more bytes.
    static bool isMultiByteUtf8(const uint8_t* b, size_t n) {
        bool multi = false;
        for (size_t i = 0; i < n;) {
            uint32_t len = utf8Length(b + i, n - i);
            if (len == 0) {
                return false;
            }
            multi = multi || len > 1;
            i += len;
        }
        return multi;
    }

    // The length of the valid sequence at p (0 when it is not one).
    static uint32_t utf8Length(const uint8_t* p, size_t avail) {
        const uint8_t c = p[0];
        if (c < 0x80) {
            return 1;
        }
        uint32_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (len == 0 || c > 0xF4 || avail < len) {
            return 0;
        }
        for (uint32_t k = 1; k < len; ++k) {
            if ((p[k] & 0xC0) != 0x80) {
                return 0;
            }
        }
        if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0) ||
            (c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90)) {
            return 0;
        }
        return len;
    }

    bool isLineEnd(int32_t c) {
        if (c == '\n') {
            return true;
        }
        if (c == '\r') {
            int32_t next = nextUnit();
            if (next >= 0 && next != '\n') {
                m_pending = next;
            }
            return true;
        }
        return false;
    }

    int32_t nextByte() {
        return m_pos < m_bytes.size() ? static_cast<uint8_t>(m_bytes[m_pos++]) : -1;
    }

    // The next byte, code point or UTF-16 unit; -1 at the end (an odd last
    // byte in wide mode is lost).
    int32_t nextUnit() {
        if (m_pending >= 0) {
            int32_t c = m_pending;
            m_pending = -1;
            return c;
        }
        if (m_mode == Mode::Utf8 && m_pos < m_bytes.size()) {
            const auto* p = reinterpret_cast<const uint8_t*>(m_bytes.data()) + m_pos;
            uint32_t len = utf8Length(p, m_bytes.size() - m_pos);
            if (len == 0) {
                ++m_pos;
                return 0xFFFD;  // a broken sequence after a byte-order mark
            }
            m_pos += len;
            static constexpr uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
            uint32_t cp = p[0] & kLeadMask[len];
            for (uint32_t k = 1; k < len; ++k) {
                cp = (cp << 6) | (p[k] & 0x3F);
            }
            return static_cast<int32_t>(cp);
        }
        int32_t lo = nextByte();
        if (m_mode != Mode::Wide || lo < 0) {
            return lo;
        }
        int32_t hi = nextByte();
        return hi < 0 ? -1 : lo | (hi << 8);
    }

    std::wstring decode(const std::vector<uint32_t>& units) const {
        if (m_mode == Mode::Wide) {
            std::u16string u16(units.begin(), units.end());
            return ui::fromUtf16(u16.data(), u16.size());
        }
        if (m_mode == Mode::Utf8) {
            return std::wstring(units.begin(), units.end());
        }
        std::string bytes(units.begin(), units.end());
        DataBuffer utf16;
        LogNull log;
        EncodingConvert conv;
        conv.convertFromAnsi(1200, bytes.data(), static_cast<uint32_t>(bytes.size()), utf16, log);
        std::u16string u16(utf16.getSize() / 2, u'\0');
        for (size_t i = 0; i < u16.size(); ++i) {
            const uint8_t* p = utf16.getData() + 2 * i;
            u16[i] = static_cast<char16_t>(p[0] | (p[1] << 8));
        }
        return ui::fromUtf16(u16.data(), u16.size());
    }

    const std::string& m_bytes;
    Mode m_mode = Mode::Ansi;
    size_t m_pos = 0;
    int32_t m_pending = -1;
};

bool isSpace(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

// A decimal integer as the C runtime's wide conversions read it: white space,
// an optional sign, digits up to the first non-digit; saturating at the
// limits of [lo, hi]; 0 when no digit follows.
int64_t readDecimal(const wchar_t* p, int64_t lo, int64_t hi) {
    while (isSpace(*p)) {
        ++p;
    }
    bool negative = false;
    if (*p == L'+' || *p == L'-') {
        negative = *p++ == L'-';
    }
    // Accumulate the magnitude; saturate once it passes the limit.
    uint64_t limit = negative ? static_cast<uint64_t>(-(lo + 1)) + 1 : static_cast<uint64_t>(hi);
    uint64_t v = 0;
    bool saturated = false;
    for (; *p >= L'0' && *p <= L'9'; ++p) {
        uint64_t d = static_cast<uint64_t>(*p - L'0');
        if (saturated || v > (limit - d) / 10) {
            saturated = true;
            continue;
        }
        v = v * 10 + d;
    }
    if (saturated) {
        return negative ? lo : hi;
    }
    return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

bool isControl(wchar_t c) {
    uint32_t u = static_cast<uint32_t>(c);
    return u < 0x20 || (u >= 0x7F && u <= 0x9F);
}

// A manifest name may only name a file directly in the destination folder.
bool isSafeName(const std::wstring& name) {
    if (name.empty() || name == L"." || name == L"..") {
        return false;
    }
    // The program's own log lives beside the files.
    static constexpr wchar_t kLog[] = L"downloader.log";
    if (name.size() == std::size(kLog) - 1 &&
        std::equal(name.begin(), name.end(), kLog, [](wchar_t a, wchar_t b) {
            return std::towlower(static_cast<wint_t>(a)) == static_cast<wint_t>(b);
        })) {
        return false;
    }
    // Nor may it be one of the program's temporary names.
    if (name.compare(0, std::wcslen(DownloadDlg::kTransferPrefix), DownloadDlg::kTransferPrefix) ==
        0) {
        return false;
    }
    return std::none_of(name.begin(), name.end(),
                        [](wchar_t c) { return c == L'/' || c == L'\\' || isControl(c); });
}

bool startsWithFiles(const std::wstring& line) {
    static constexpr wchar_t kPrefix[] = L"files=";
    if (line.size() < 6) {
        return false;
    }
    for (size_t i = 0; i < 6; ++i) {
        wchar_t c = line[i];
        if (c >= L'A' && c <= L'Z') {
            c = static_cast<wchar_t>(c - L'A' + L'a');
        }
        if (c != kPrefix[i]) {
            return false;
        }
    }
    return true;
}

// Reads "name=size,checksum"; false for a bad line.
bool parseEntry(const std::wstring& line, FileEntry& entry) {
    size_t eq = line.find(L'=');
    if (eq == std::wstring::npos) {
        return false;
    }
    entry.name = line.substr(0, eq);
    if (!isSafeName(entry.name)) {
        return false;
    }
    // After the name the line ends at a NUL, as a C string would.
    std::wstring rest = line.substr(eq + 1);
    rest.resize(std::wcslen(rest.c_str()));
    size_t comma = rest.find(L',');
    entry.size = static_cast<uint32_t>(readDecimal(rest.c_str(), INT64_MIN, INT64_MAX));
    if (comma == std::wstring::npos || entry.size == 0) {
        return false;
    }
    entry.checksum =
        static_cast<uint32_t>(readDecimal(rest.c_str() + comma + 1, INT64_MIN, INT64_MAX));
    return true;
}

// A name as one path segment of an address: its UTF-8 bytes, every byte but
// the unreserved characters written as %XX.
std::wstring nameInUrl(const std::wstring& name) {
    std::string utf8 = ui::toUtf8(name);
    StringBuffer encoded;
    if (!urlEncodeUnreserved(utf8.data(), static_cast<uint32_t>(utf8.size()), encoded)) {
        return name;
    }
    return ui::fromUtf8(encoded.getString(), encoded.getSize());
}

}  // namespace

void DownloadDlg::ParseManifest(const std::wstring& path) {
    m_files.clear();
    std::wstring errorReading = FormatString(res::LoadString(res::kIdsErrorReading).c_str(), path);
    {
        FdOwner file(openForReading(m_dirFd, m_destDir, path));
        if (file.fd() < 0) {
            Abort(FormatString(res::LoadString(res::kIdsErrorOpening).c_str(), path));
            return;
        }
        // At most 1 MiB, read whole (one byte more than the size shows a file
        // that grew meanwhile).
        int64_t fileSize = 0;
        if (!os::fileSizeOf(file.fd(), fileSize) ||
            fileSize > static_cast<int64_t>(kMaxManifestBytes)) {
            Abort(errorReading);
            return;
        }
        std::string bytes(static_cast<size_t>(fileSize) + 1, '\0');
        size_t have = 0;
        for (uint32_t got = 1; got != 0 && have < bytes.size(); have += got) {
            if (!os::readFile(file.fd(), bytes.data() + have,
                              static_cast<uint32_t>(bytes.size() - have), got)) {
                Abort(errorReading);
                return;
            }
        }
        if (have > kMaxManifestBytes) {
            Abort(errorReading);
            return;
        }
        bytes.resize(have);
        ManifestReader reader(bytes);
        reader.start();
        std::wstring first = reader.readLine();
        // A page that is no manifest (an HTML error page served with 200)
        // must not be fetched again and again: it ends the download.
        int64_t count =
            startsWithFiles(first) ? readDecimal(first.c_str() + 6, INT32_MIN, INT32_MAX) : 0;
        if (count <= 0 || count > kMaxManifestEntries) {
            Abort(errorReading);
            return;
        }
        for (int64_t i = 0; i < count; ++i) {
            FileEntry entry;
            if (!parseEntry(reader.readLine(), entry)) {
                Abort(errorReading);
                return;
            }
            entry.url = m_baseUrl + nameInUrl(entry.name);
            entry.localPath = m_destDir + entry.name;
            m_files.push_back(std::move(entry));
        }
    }
    for (FileEntry& entry : m_files) {
        uint32_t checksum = 0;
        uint32_t size = GetFileSizeAndChecksum(entry.localPath, checksum, &entry.id);
        if (size != 0 && size == entry.size && checksum == entry.checksum) {
            entry.done = true;
            m_doneBytes += size;
        }
        m_totalBytes += entry.size;
    }
}

uint32_t DownloadDlg::GetFileSizeAndChecksum(const std::wstring& path, uint32_t& checksum,
                                             os::FileId* id) {
    constexpr uint32_t kChunk = 16384;
    constexpr uint32_t kRead = 4096;
    checksum = 0;
    FdOwner file(openForReading(m_dirFd, m_destDir, path));
    if (file.fd() < 0 || (id != nullptr && !os::fileIdOf(file.fd(), *id))) {
        return 0;
    }
    int64_t end = 0;
    int64_t start = 0;
    if (!os::seekFile(file.fd(), 0, 2, end) || !os::seekFile(file.fd(), 0, 0, start)) {
        return 0;
    }
    const uint32_t size = static_cast<uint32_t>(end);
    std::vector<uint8_t> chunk(kChunk);
    uint32_t sum = 0;
    uint32_t offset = 0;
    while (offset < size) {
        if (m_aborted) {
            return 0;
        }
        uint32_t want = std::min(size - offset, kChunk);
        uint32_t have = 0;
        while (have < want) {
            uint32_t got = 0;
            if (!os::readFile(file.fd(), chunk.data() + have, std::min(want - have, kRead), got) ||
                got == 0) {
                break;
            }
            have += got;
        }
        if (have < want) {
            return 0;
        }
        for (uint32_t i = 0; i < want; ++i) {
            uint8_t b = chunk[i];
            sum += b != 0 ? b : offset + i;
        }
        offset += want;
        if (!m_aborted && HasWindow()) {
            ui::PumpWaitingMessages();
        }
    }
    if (m_aborted) {
        return 0;
    }
    checksum = sum;
    return size;
}

}  // namespace zavora
