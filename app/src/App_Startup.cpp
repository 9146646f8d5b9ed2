// Start-up from the program's own name.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cwctype>
#include <memory>
#include <string>
#include <vector>

#include "app/res/Resources.h"
#include "app/src/App.h"
#include "app/src/DownloadDlg.h"
#include "app/ui/Dialog.h"
#include "app/ui/WideText.h"
#include "core/os/DiskSpace.h"
#include "core/os/File.h"
#include "core/os/PrivateFolder.h"
#include "core/os/UserFolders.h"
#include "http/api/LibraryGlobals.h"

namespace zavora {

namespace {

// The program's own version in the first log line.
constexpr const wchar_t* kProgramVersion = L"23.10";
// Longest own path or command line taken, in UTF-8 bytes.
constexpr size_t kMaxOwnPathBytes = 4095;
// 10,000 MiB must be free at the destination.
constexpr uint64_t kMinFreeBytes = 10000ull * 1024 * 1024;
constexpr int kMinFreeGb = 10;
// A product-table row is read up to this many characters.
constexpr size_t kMaxRowChars = 299;

std::atomic<App::FreeSpaceQuery> g_freeSpaceQuery{nullptr};

std::wstring trim(const std::wstring& text) {
    size_t b = 0;
    size_t e = text.size();
    while (b < e && std::iswspace(static_cast<wint_t>(text[b]))) {
        ++b;
    }
    while (e > b && std::iswspace(static_cast<wint_t>(text[e - 1]))) {
        --e;
    }
    return text.substr(b, e - b);
}

bool equalsNoCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The leading decimal integer (after white space and a sign), held at the
// limits of a 32-bit integer; 0 when there is none.
long leadingInteger(const std::wstring& text) {
    size_t i = 0;
    while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
        negative = text[i++] == L'-';
    }
    int64_t v = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        v = v * 10 + (text[i] - L'0');
        if (v > INT32_MAX) {
            v = static_cast<int64_t>(INT32_MAX) + 1;
        }
    }
    v = negative ? -v : v;
    return static_cast<long>(v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : v));
}

// The file name of a path without folder and extension.
std::wstring baseName(const std::wstring& path) {
    size_t slash = path.find_last_of(L"/\\");
    std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind(L'.');
    return dot == std::wstring::npos ? name : name.substr(0, dot);
}

// The display name of the product-table row for `code`; empty when none.
std::wstring lookUpProduct(const std::wstring& code) {
    std::wstring display;
    for (unsigned id = res::kIdsProductFirst; id <= res::kIdsProductLast; ++id) {
        std::wstring row = res::LoadString(id).substr(0, kMaxRowChars);
        size_t comma = row.find(L',');
        if (comma == std::wstring::npos) {
            continue;
        }
        if (equalsNoCase(row.substr(0, comma), code)) {
            display = row.substr(comma + 1);
            break;
        }
    }
    return trim(display);
}

// The panel colour "red,green,blue": each part a leading integer cut to 8
// bits, a missing part 0.
ui::ColorRef parseColor(const std::wstring& text) {
    auto part = [](long v) { return static_cast<uint8_t>(static_cast<unsigned long>(v) & 0xFF); };
    uint8_t r = part(leadingInteger(text));
    uint8_t g = 0;
    uint8_t b = 0;
    size_t c1 = text.find(L',');
    if (c1 != std::wstring::npos) {
        std::wstring rest = text.substr(c1 + 1);
        g = part(leadingInteger(rest));
        size_t c2 = rest.find(L',');
        if (c2 != std::wstring::npos) {
            b = part(leadingInteger(rest.substr(c2 + 1)));
        }
    }
    return ui::makeColorRef(r, g, b);
}

// The Downloads folder, else the Desktop, else the user's own data folder
// (never a shared temporary folder, where another user could have made the
// destination first). Empty when no home folder is known: neither a working
// folder nor any other relative path is taken, since the installer is later
// launched by its full path.
std::wstring destinationRoot() {
    std::string folder;
    if ((os::downloadsFolder(folder) || os::desktopFolder(folder) || os::userDataFolder(folder)) &&
        !folder.empty() && folder[0] == '/') {
        return ui::fromUtf8(folder);
    }
    return std::wstring();
}

}  // namespace

const char* App::BuildDate() { return __DATE__; }

App::FolderProblem App::DescribeFolderProblem(const os::FolderCheck& check) {
    const std::wstring where = ui::fromUtf8(check.where);
    auto simple = [](const wchar_t* words, unsigned id) {
        return FolderProblem{words, res::LoadString(id)};
    };
    auto onPath = [&where](const wchar_t* words, unsigned id) {
        return FolderProblem{FormatString(words, where),
                             FormatString(res::LoadString(id).c_str(), where)};
    };
    switch (check.state) {
        case os::FolderState::SymbolicLink:
            return simple(L"it is a symbolic link", res::kIdsFolderIsLink);
        case os::FolderState::NotAFolder:
            return simple(L"it is not a folder", res::kIdsFolderNotAFolder);
        case os::FolderState::OtherOwner:
            return simple(L"it belongs to another user", res::kIdsFolderOtherOwner);
        case os::FolderState::OpenToOthers:
            return simple(L"other users can write into it", res::kIdsFolderOpenToOthers);
        case os::FolderState::SharedGroup:
            return simple(L"its group has other members, who can write into it",
                          res::kIdsFolderSharedGroup);
        case os::FolderState::PathOpenToOthers:
            return onPath(L"other users can write into %s, a folder on its path",
                          res::kIdsPathOpenToOthers);
        case os::FolderState::PathOtherOwner:
            return onPath(L"%s, on its path, belongs to another user", res::kIdsPathOtherOwner);
        case os::FolderState::PathSharedGroup:
            return onPath(
                L"the group of %s, a folder on its path, has other members, who can "
                L"write into it",
                res::kIdsPathSharedGroup);
        default:
            return simple(L"it cannot be created or opened", res::kIdsFolderUnusable);
    }
}

void App::refuseStart(const std::wstring& line, const std::wstring& boxText) {
    std::fprintf(stderr, "%s\n", ui::toUtf8(line).c_str());
    ui::MessageBox(m_pMainWnd, boxText, res::LoadString(res::kIdsErrorCaption), ui::BoxButtons::Ok,
                   ui::BoxIcon::Error);
    m_exitCode = 1;
}

void App::setFreeSpaceQueryForTest(FreeSpaceQuery query) { g_freeSpaceQuery.store(query); }

bool App::InitInstance() {
    MakeCurrent();
    std::wstring ownPath = m_lpCmdLine.empty() ? m_modulePath : m_lpCmdLine;
    if (ui::toUtf8(ownPath).size() > kMaxOwnPathBytes) {
        FatalError(L"%s", res::LoadString(res::kIdsInvalidFilename));
        return false;
    }
    std::wstring name = baseName(ownPath);

    size_t first = name.find(L'_');
    size_t second = first == std::wstring::npos ? first : name.find(L'_', first + 1);
    if (second == std::wstring::npos) {
        FatalError(L"%s", res::LoadString(res::kIdsUnknownProduct));
        return false;
    }
    std::wstring productCode = trim(name.substr(first + 1, second - first - 1));
    std::wstring display = lookUpProduct(productCode);
    if (display.empty()) {
        FatalError(L"%s", res::LoadString(res::kIdsUnknownProduct));
        return false;
    }

    std::vector<std::wstring> pieces;
    std::wstring rest = name.substr(second + 1);
    for (size_t start = 0; start < rest.size();) {
        size_t end = rest.find(L'_', start);
        if (end == std::wstring::npos) {
            end = rest.size();
        }
        pieces.push_back(rest.substr(start, end - start));
        start = end + 1;
    }
    if (pieces.empty()) {
        FatalError(L"%s", res::LoadString(res::kIdsInvalidFilename));
        return false;
    }
    std::wstring& version = pieces.back();
    bool digits = version.size() >= 4;
    for (size_t i = 0; digits && i < 4; ++i) {
        digits = std::iswdigit(static_cast<wint_t>(version[i])) != 0;
    }
    long v = digits ? leadingInteger(version) : 0;
    long major = v / 100;
    long minor = v % 100;
    if (!digits || major < 20 || major > 90) {
        FatalError(L"%s", res::LoadString(res::kIdsInvalidFilename));
        return false;
    }
    version = FormatString(L"%02d%02d", major, minor);

    std::wstring title =
        display + L" " +
        FormatString(res::LoadString(res::kIdsTitleFormat).c_str(), 2000 + major, major, minor);

    std::wstring url = res::LoadString(res::kIdsBaseUrl);
    if (!url.empty() && url.back() != L'/') {
        url += L'/';
    }
    url += productCode + L"/";
    for (const std::wstring& piece : pieces) {
        for (wchar_t c : trim(piece)) {
            if (c != L'/' && c != L'\\') {
                url += c;
            }
        }
        url += L'/';
    }

    std::wstring root = destinationRoot();
    if (root.empty()) {
        refuseStart(
            L"No home folder is known for this user: there is nowhere to save the "
            L"download. Nothing was downloaded.",
            res::LoadString(res::kIdsNoHomeFolder));
        return false;
    }
    std::wstring destDir = root + L"/" + title + L"/";
    // Only the last level is made (mode 0700). What is downloaded here is
    // run afterwards: a folder someone else could change, or one on a path
    // another account could redirect, is not used, and nothing is written
    // into it, the log included.
    os::FolderCheck check;
    m_destFd = os::openPrivateFolder(ui::toUtf8(root + L"/" + title).c_str(), check);
    if (m_destFd < 0) {
        const FolderProblem problem = DescribeFolderProblem(check);
        refuseStart(
            FormatString(L"The download folder %s cannot be used: %s. Nothing was downloaded.",
                         destDir, problem.words),
            FormatString(res::LoadString(res::kIdsFolderRefused).c_str(), destDir, problem.text));
        return false;
    }
    // One run per folder: a second one would write into the same files.
    if (!os::tryLockExclusive(m_destFd)) {
        refuseStart(FormatString(L"A download into %s is already running.", destDir),
                    FormatString(res::LoadString(res::kIdsAlreadyRunning).c_str(), destDir));
        return false;
    }

    m_logPath = destDir + L"downloader.log";
    (void)os::deleteFileIn(m_destFd, "downloader.log");
    Log(L"%s (%s %s)", res::LoadString(res::kIdsAppName), kProgramVersion,
        ui::fromUtf8(BuildDate()));
    Log(L"Dest=%s, url=%s", destDir, url);

    uint64_t freeBytes = 0;
    FreeSpaceQuery query = g_freeSpaceQuery.load();
    std::string destUtf8 = ui::toUtf8(destDir);
    bool known = query != nullptr ? query(destUtf8.c_str(), freeBytes)
                                  : os::freeBytesForUser(destUtf8.c_str(), freeBytes);
    if (!known) {
        Log(L"%s", L"Unable to determine free disk space. Continuing...");
    } else if (freeBytes < kMinFreeBytes) {
        std::string mount;
        std::wstring drive =
            os::mountPointOf(destUtf8.c_str(), mount) ? ui::fromUtf8(mount) : destDir;
        ErrorBox(res::LoadString(res::kIdsLowDiskSpace).c_str(), drive, drive, kMinFreeGb);
        m_exitCode = 1;
        return false;
    }

    ui::ColorRef color = parseColor(res::LoadString(res::kIdsPanelTextColor));
    auto dlg = std::make_unique<DownloadDlg>(destDir, url, title, color);
    m_pMainWnd = dlg.get();
    m_exitCode = dlg->DoModal() == ui::IDOK ? 0 : 1;
    m_pMainWnd = nullptr;
    finalizeLibraryGlobals();
    // The dialog's HTTP object goes only after the global clean-up.
    dlg.reset();
    return false;
}

}  // namespace zavora
