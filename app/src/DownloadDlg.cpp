#include "app/src/DownloadDlg.h"

#include <algorithm>
#include <cstdio>

#include "app/res/Resources.h"
#include "app/src/App.h"
#include "app/src/CAboutDlg.h"
#include "app/ui/WideText.h"
#include "core/os/File.h"
#include "core/os/PrivateFolder.h"

namespace zavora {

namespace {

// The title's font: 12 points at 96 pixels per inch, normal weight.
constexpr ui::Font kPanelFont{12 * 96 / 72, 400};

constexpr uint64_t kMiB = 1048576;
constexpr int32_t kMaxStarts = 3;

void logText(const std::wstring& text) {
    if (App* app = App::Current()) {
        app->Log(L"%s", text);
    }
}

// The library's log goes into one line of the program's log, whose buffer
// holds 65,535 characters: a value longer than kMaxLibraryLogLine (an
// address of 64 KiB in a redirect) is cut, and a log still longer than
// kMaxLibraryLog loses lines from its middle, so that its end, where the
// reason of a failure stands, is never cut off.
constexpr size_t kMaxLibraryLogLine = 1000;
constexpr size_t kMaxLibraryLog = 60000;

// Extensions longer than this are not carried into a temporary name.
constexpr size_t kMaxKeptExtension = 16;

// A cause of a failure: its words in the log and its line in the box.
struct Cause {
    const wchar_t* logText;
    unsigned stringId;
};

constexpr Cause kOtherHost{L"the server's certificate is for another host",
                           res::kIdsReasonOtherHost};
constexpr Cause kNotYetValid{L"the server's certificate is not yet valid",
                             res::kIdsReasonNotYetValid};
constexpr Cause kExpired{L"the server's certificate has expired or is not yet valid",
                         res::kIdsReasonExpired};
constexpr Cause kWeak{L"the server's certificate has a weak key or signature",
                      res::kIdsReasonWeakKey};
constexpr Cause kKeyUsage{L"the server's certificate may not be used for a secure web server",
                          res::kIdsReasonKeyUsage};
constexpr Cause kNames{L"the server's certificate names a host its issuer may not certify",
                       res::kIdsReasonNameConstraints};
constexpr Cause kUntrusted{L"the server's certificate is not trusted", res::kIdsReasonUntrusted};
constexpr Cause kUnverified{L"the server's certificate could not be verified",
                            res::kIdsReasonCertUnverified};
constexpr Cause kTooManyRedirects{L"the server redirected the download too many times",
                                  res::kIdsReasonTooManyRedirects};
constexpr Cause kRedirectScheme{
    L"the server redirected the download to an address that is neither http nor https",
    res::kIdsReasonRedirectScheme};
constexpr Cause kRedirectToHttp{
    L"the server redirected the download from HTTPS to unprotected HTTP",
    res::kIdsReasonRedirectToHttp};
constexpr Cause kRedirectInvalid{
    L"the server redirected the download to an address that is not valid",
    res::kIdsReasonRedirectInvalid};
constexpr Cause kTooManyInterim{L"the server sent too many interim (1xx) responses",
                                res::kIdsReasonTooManyInterim};
constexpr Cause kHandshake{L"the server did not complete the secure connection",
                           res::kIdsReasonHandshake};
constexpr Cause kDiskFull{L"the disk is full", res::kIdsReasonDiskFull};
constexpr Cause kNameTooLong{L"a file name is too long", res::kIdsReasonNameTooLong};

// A line of the library's log that tells the cause.
struct Sign {
    const wchar_t* inLog;
    const Cause* cause;
};

// The first sign found decides. The host name is checked only after the
// chain validated, so its line comes first; a chain's own failures follow
// from the most to the least specific, and any other failure of the
// certificate check ends the certificate's part. The texts are the lines the
// certificate path check, the TLS channel, the redirect driver, the response
// reader, the connection, the errno table and the file layer write.
constexpr Sign kSigns[] = {
    {L"does not match the host name", &kOtherHost},
    {L"The certificate is not yet valid.", &kNotYetValid},
    {L"notYetValid", &kNotYetValid},
    {L"The certificate has expired.", &kExpired},
    {L"expiredCert", &kExpired},
    {L"signed with a weak digest", &kWeak},
    {L"RSA key is shorter than", &kWeak},
    {L"EC key is on a curve of fewer than", &kWeak},
    {L"The certificate has a DSA key.", &kWeak},
    {L"key usage does not allow", &kKeyUsage},
    {L"key usage allows no use in a TLS handshake", &kKeyUsage},
    {L"extended key usage does not allow the purpose", &kKeyUsage},
    {L"Issuer certificate may not sign certificates.", &kKeyUsage},
    {L"in an excluded subtree", &kNames},
    {L"outside the permitted subtrees", &kNames},
    {L"nameConstraints cannot be decoded", &kNames},
    {L"critical name constraint of a form not processed", &kNames},
    {L"could match a name in an excluded subtree", &kNames},
    {L"nameConstraints has", &kNames},
    {L"constraint of the CA certificate is not", &kNames},
    {L"does not end at a trusted root", &kUntrusted},
    {L"Unable to build certificate chain", &kUntrusted},
    {L"Unable to find issuer", &kUntrusted},
    {L"certificate verification failed", &kUnverified},
    {L"No server certificate", &kUnverified},
    {L"Too many redirects.", &kTooManyRedirects},
    {L"Redirect to a scheme other than http or https refused.", &kRedirectScheme},
    {L"Redirect from HTTPS to HTTP refused", &kRedirectToHttp},
    {L"Redirect URL is invalid.", &kRedirectInvalid},
    {L"Too many interim (1xx) responses.", &kTooManyInterim},
    // The connection's reason for a handshake that stopped waiting for the
    // server: no ServerHello (103), or not the rest of the handshake (109).
    {L"ConnectFailReason: 103", &kHandshake},
    {L"ConnectFailReason: 109", &kHandshake},
    {L"There is not enough space on the disk", &kDiskFull},
    {L"The filename or extension is too long", &kNameTooLong},
};

const Cause* causeIn(const std::wstring& libraryLog) {
    for (const Sign& sign : kSigns) {
        if (libraryLog.find(sign.inLog) != std::wstring::npos) {
            return sign.cause;
        }
    }
    return nullptr;
}

}  // namespace

DownloadDlg::DownloadDlg(const std::wstring& destDir, const std::wstring& baseUrl,
                         const std::wstring& title, ui::ColorRef textColor)
    : ui::Dialog(*res::DialogTemplate(res::kIddDownload)),
      m_http(makeDownloadClient()),
      m_hIcon(res::Icon(res::kIdrIcon)),
      m_destDir(destDir),
      m_baseUrl(baseUrl),
      m_title(title),
      m_textColor(textColor) {
    m_panel.SetFont(kPanelFont);
    m_dirFd = os::openPrivateFolder(FolderPath(m_destDir).c_str(), m_folderCheck);
}

DownloadDlg::~DownloadDlg() {
    // A task still running keeps its own references; the folder goes.
    os::closeFile(m_dirFd);
}

bool DownloadDlg::OnInitDialog() {
    ui::Dialog::OnInitDialog();
    std::wstring about = res::LoadString(res::kIdsAboutMenu);
    if (!about.empty()) {
        AppendMenuCommand(res::kIdmAbout, about);
    }
    m_panel.SetText(m_title);
    m_panel.SetTextColor(m_textColor);
    ui::Rect rect;
    if (GetDlgItemRect(res::kIdcPanel, rect)) {
        m_panel.Create(*this, res::kIdcPanel, rect);
    }
    m_panel.SetBitmap(res::Picture(res::kIdbPanelPicture));
    ShowDlgItem(res::kIdcPanel, false);
    EnableDlgItem(res::kIdcPanel, false);
    SetIcon(m_hIcon);
    SetDlgItemText(res::kIdcHeadline,
                   FormatString(res::LoadString(res::kIdsHeadline).c_str(), m_title));
    // What is fetched here is run afterwards: the server must prove who it
    // is before any request goes out, and nothing comes from a cache. TLS
    // is all that protects the files (the manifest's sum only catches
    // transfer errors), so only its strong forms are taken: TLS 1.2 or
    // higher with TLS 1.3 offered, the best-practice suites (no RC4, DES or
    // triple DES), RSA keys of 2048 bits or more.
    m_http->setRequireSslCertVerify(true);
    m_http->setBoolOption1(false);
    m_http->setTlsPolicy(333, L"best-practices", 2048, L"EnableTls13");
    // The library writes each transfer through the folder's descriptor, so
    // the folder checked is the folder written into.
    m_http->setDownloadFolder(m_dirFd, m_destDir);
    m_timerId = SetTimer(kTimerId, kTimerMs);
    UpdateWindow();
    return true;
}

void DownloadDlg::OnCancel() {
    if (!HasWindow()) {
        return;
    }
    if (!m_aborted) {
        // Set before the box: ticks keep coming while it is open.
        m_userCancelled = true;
        MessageBox(res::LoadString(res::kIdsCancelled), res::LoadString(res::kIdsAppName),
                   ui::BoxButtons::Ok, ui::BoxIcon::Information);
    }
    DropTransfer();
    ui::Dialog::OnCancel();
}

void DownloadDlg::OnSysCommand(unsigned cmd) {
    if ((cmd & 0xFFF0u) == res::kIdmAbout) {
        CAboutDlg about;
        about.DoModal();
        return;
    }
    ui::Dialog::OnSysCommand(cmd);
}

void DownloadDlg::OnDestroy() {
    DropTransfer();
    if (m_timerId != 0) {
        KillTimer(m_timerId);
        m_timerId = 0;
    }
    m_http->CloseAllConnections();
    // A cancelled download stops at its next check and may write once more
    // before; it has stopped now (the connections waited for it), so what it
    // left goes.
    RemoveTransferFiles();
    ui::Dialog::OnDestroy();
}

void DownloadDlg::Abort(const std::wstring& message) {
    m_finished = false;
    m_aborted = true;
    if (!message.empty()) {
        if (App* app = App::Current()) {
            app->ErrorBox(L"%s", message);
        }
        // Ticks ran while the box was open; the abort stands whatever they did.
        m_finished = false;
        m_aborted = true;
    }
    logText(shortenForLog(m_http->lastErrorText(), kMaxLibraryLogLine, kMaxLibraryLog));
    OnCancel();
}

void DownloadDlg::OnTimer(unsigned /*id*/) {
    if (m_aborted || m_finished || m_userCancelled || m_inPrompt != 0) {
        return;
    }
    if (m_dirFd < 0) {
        // Start-up found the folder private, and it no longer is (it was
        // changed or replaced since): nothing is fetched into it.
        RefuseFolder();
        return;
    }
    if (m_files.empty()) {
        FetchManifest();
        if (m_aborted || m_userCancelled || m_files.empty()) {
            return;
        }
    }
    PollDownload();
}

void DownloadDlg::RefuseFolder() {
    const App::FolderProblem problem = App::DescribeFolderProblem(m_folderCheck);
    if (App* app = App::Current()) {
        app->Log(L"The download folder %s cannot be used: %s. Nothing was downloaded.", m_destDir,
                 problem.words);
    }
    Abort(FormatString(res::LoadString(res::kIdsFolderRefused).c_str(), m_destDir, problem.text));
}

void DownloadDlg::FetchManifest() {
    if (!m_task) {
        m_startTick = ui::GetTickCount();
        // 0 means "not fetched yet"; a clock that reads 0 must not say so.
        if (m_startTick == 0) {
            m_startTick = 1;
        }
        m_sampleTick = m_startTick;
        if (!StartTransfer(m_baseUrl + L"manifest.dat", -1, L"manifest.dat", kMaxManifestBytes)) {
            Abort(std::wstring());
        }
        return;
    }
    const std::wstring local = m_destDir + L"manifest.dat";
    switch (PollTransfer()) {
        case Transfer::Running:
            return;
        case Transfer::TooLarge:
            Abort(FormatString(res::LoadString(res::kIdsErrorReading).c_str(), local));
            return;
        case Transfer::Done:
            ParseManifest(local);
            if (!m_aborted && m_files.empty()) {
                m_startTick = 0;
            }
            return;
        default:
            m_startTick = 0;
            PromptRetry();
            return;
    }
}

bool DownloadDlg::StartTransfer(const std::wstring& url, int32_t index, const std::wstring& name,
                                uint64_t maxBytes) {
    DropTransfer();
    m_partName = name;
    m_tempName = ui::toUtf8(TransferName(index, name));
    m_partLimit = maxBytes;
    m_rateSamples.clear();
    // A later run starts a file afresh: nothing of an earlier one is kept.
    RemoveTransferFiles();
    // The library stops the body, as received and as decoded, before it
    // passes the manifest's size by more than one read.
    m_http->setMaxResponseSize(maxBytes + kReadRoom);
    m_task = m_http->DownloadAsync(url, m_destDir + ui::fromUtf8(m_tempName));
    if (!m_task || !m_task->Run()) {
        m_task.reset();
        return false;
    }
    return true;
}

void DownloadDlg::RemoveTransferFiles() {
    if (m_tempName.empty()) {
        return;
    }
    (void)os::deleteFileIn(m_dirFd, m_tempName.c_str());
    // The library writes the decoded copy of a gzip-coded body beside the
    // file, then moves it over the file.
    (void)os::deleteFileIn(m_dirFd, (m_tempName + ".tmp").c_str());
}

void DownloadDlg::DropTransfer() {
    if (!m_task) {
        return;
    }
    m_task->Cancel();
    m_task.reset();
    RemoveTransferFiles();
}

DownloadDlg::Transfer DownloadDlg::PollTransfer() {
    const std::string& part = m_tempName;
    if (m_task->Finished()) {
        const bool ok =
            m_task->StatusValue() == DownloadClient::kTaskCompleted && m_task->GetResultBool();
        m_task.reset();
        if (!ok) {
            RemoveTransferFiles();
            const std::wstring why = m_http->lastErrorText();
            if (StoppedForSize(why)) {
                if (App* app = App::Current()) {
                    app->Log(L"%s: more than the %llu bytes expected; transfer stopped", m_partName,
                             static_cast<unsigned long long>(m_partLimit));
                }
                return Transfer::TooLarge;
            }
            m_failReason = FailureReason(why);
            m_failReasonText = FailureReasonText(why);
            return Transfer::Failed;
        }
    }
    // What is on disk so far: the file as received, and the decoded copy
    // that the library writes beside it once a gzip-coded body has arrived.
    int64_t received = 0;
    int64_t decoded = 0;
    if (!os::fileSizeIn(m_dirFd, part.c_str(), received)) {
        received = 0;
    }
    if (!os::fileSizeIn(m_dirFd, (part + ".tmp").c_str(), decoded)) {
        decoded = 0;
    }
    const int64_t size = std::max(received, decoded);
    // A file larger than the manifest says is stopped as soon as a tick sees
    // it: the decoded copy, and the file once the transfer has ended. While
    // the transfer runs, the bytes received may be a gzip-coded body, which
    // can be a little longer than the file it codes (data that does not
    // compress): they are held to the library's own bound, one read of room
    // over the size, which the library enforces as well.
    const uint64_t receivedLimit = m_task ? m_partLimit + kReadRoom : m_partLimit;
    if (static_cast<uint64_t>(received) > receivedLimit ||
        static_cast<uint64_t>(decoded) > m_partLimit) {
        if (App* app = App::Current()) {
            app->Log(L"%s: more than the %llu bytes expected (%lld so far); transfer stopped",
                     m_partName, static_cast<unsigned long long>(m_partLimit),
                     static_cast<long long>(size));
        }
        DropTransfer();
        RemoveTransferFiles();
        return Transfer::TooLarge;
    }
    if (!m_task) {
        return os::renameIn(m_dirFd, part.c_str(), ui::toUtf8(m_partName).c_str())
                   ? Transfer::Done
                   : Transfer::Failed;
    }
    // Stalled: fewer than the minimum rate over the whole last window.
    const uint32_t now = ui::GetTickCount();
    m_rateSamples.emplace_back(now, static_cast<uint64_t>(size));
    while (m_rateSamples.size() > 1 && now - m_rateSamples[1].first >= m_stallMs) {
        m_rateSamples.pop_front();
    }
    const auto& [since, bytes] = m_rateSamples.front();
    const uint64_t needed = static_cast<uint64_t>(m_stallMs) * m_stallMinBytesPerSec / 1000;
    if (now - since >= m_stallMs && static_cast<uint64_t>(size) - bytes < needed) {
        if (App* app = App::Current()) {
            app->Log(L"%s: fewer than %u bytes a second for %u seconds; transfer stopped",
                     m_partName, m_stallMinBytesPerSec, m_stallMs / 1000);
        }
        DropTransfer();
        // A transfer that stalled in the secure connection's handshake says
        // so: the cancelled download has stopped once the library's log can
        // be read (it stops at its next check, within a fraction of a
        // second), and the connection's reason in it names the stage.
        const Cause* stage = causeIn(m_http->lastErrorText());
        if (stage == &kHandshake) {
            m_failReason = stage->logText;
            m_failReasonText = res::LoadString(stage->stringId);
        } else {
            m_failReason =
                FormatString(L"the server sent fewer than %u bytes a second for %u seconds",
                             m_stallMinBytesPerSec, m_stallMs / 1000);
            m_failReasonText = FormatString(res::LoadString(res::kIdsReasonStalled).c_str(),
                                            m_stallMinBytesPerSec, m_stallMs / 1000);
        }
        return Transfer::Stalled;
    }
    return Transfer::Running;
}

std::string DownloadDlg::FolderPath(const std::wstring& destDir) {
    std::string path = ui::toUtf8(destDir);
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

std::wstring DownloadDlg::FailureReason(const std::wstring& libraryLog) {
    const Cause* cause = causeIn(libraryLog);
    return cause != nullptr ? std::wstring(cause->logText) : std::wstring();
}

std::wstring DownloadDlg::FailureReasonText(const std::wstring& libraryLog) {
    const Cause* cause = causeIn(libraryLog);
    return cause != nullptr ? res::LoadString(cause->stringId) : std::wstring();
}

bool DownloadDlg::StoppedForSize(const std::wstring& libraryLog) {
    // The body reader's and the decoder's refusals at MaxResponseSize.
    for (const wchar_t* sign :
         {L"Response body larger than MaxResponseSize", L"Chunked response is too large.",
          L"Decoded data is larger than the limit."}) {
        if (libraryLog.find(sign) != std::wstring::npos) {
            return true;
        }
    }
    return false;
}

std::wstring DownloadDlg::TransferName(int32_t index, const std::wstring& name) {
    std::wstring temp =
        std::wstring(kTransferPrefix) + (index < 0 ? L"manifest" : std::to_wstring(index));
    const size_t dot = name.rfind(L'.');
    if (dot != std::wstring::npos && dot != 0 && name.size() - dot <= kMaxKeptExtension) {
        temp += name.substr(dot);
    }
    return temp;
}

void DownloadDlg::PollDownload() {
    if (m_aborted || m_inPrompt != 0 || m_files.empty()) {
        return;
    }
    const bool hadTask = m_task != nullptr;
    Transfer transfer = hadTask ? PollTransfer() : Transfer::Done;
    if (transfer == Transfer::Running) {
        uint32_t p = m_task->PercentDone();
        if (p <= m_lastPct) {
            return;
        }
        m_lastPct = p;
        const FileEntry& entry = m_files[static_cast<size_t>(m_index)];
        uint64_t pos = m_doneBytes + static_cast<uint64_t>(p) * entry.size / 100;

        SetProgressPos(res::kIdcProgress,
                       m_totalBytes != 0 ? static_cast<unsigned>(pos * 100 / m_totalBytes) : 0);
        std::wstring fileLine =
            FormatString(res::LoadString(res::kIdsFileProgress).c_str(), entry.name, p);
        SetDlgItemText(res::kIdcFileLine, fileLine);
        if (App* app = App::Current()) {
            app->Log(L"%s %s", entry.localPath, fileLine);
        }

        uint32_t now = ui::GetTickCount();
        uint32_t elapsed = now - m_sampleTick;
        if (elapsed > 1000) {
            m_winMB += (static_cast<float>(pos) - static_cast<float>(m_sampleBytes)) /
                       static_cast<float>(kMiB);
            // In float: a sample of 1.2 s counts 1.2 s.
            m_winSec += static_cast<float>(elapsed) / 1000.0f;
            m_sampleTick = now;
            m_sampleBytes = pos;
            if (m_winSec > 60) {
                m_winMB /= 30;
                m_winSec /= 30;
            }
        }
        std::wstring suffix = TimeLeftSuffix(m_winMB, m_winSec, m_totalBytes - pos);
        SetDlgItemText(res::kIdcTotalLine,
                       FormatString(res::LoadString(res::kIdsTotalProgress).c_str(),
                                    static_cast<long long>(pos / kMiB),
                                    static_cast<long long>(m_totalBytes / kMiB), suffix));
        return;
    }
    if (transfer == Transfer::Failed || transfer == Transfer::Stalled) {
        PromptRetry();
        return;
    }
    if (transfer == Transfer::TooLarge) {
        // As a file that failed its check: fetched again, three starts at most.
    } else if (hadTask) {
        FileEntry& entry = m_files[static_cast<size_t>(m_index)];
        uint32_t checksum = 0;
        uint32_t size = GetFileSizeAndChecksum(entry.localPath, checksum, &entry.id);
        if (m_aborted || m_userCancelled) {
            return;  // the check let events through, and the download ended meanwhile
        }
        if (size == entry.size && checksum == entry.checksum) {
            m_doneBytes += size;
            entry.done = true;
        } else {
            (void)os::deleteFileIn(m_dirFd, ui::toUtf8(entry.name).c_str());
            if (App* app = App::Current()) {
                app->Log(L"%s: File size/crc mismatch. Received: (%u, %u), expected: (%u, %u)",
                         entry.name, size, checksum, entry.size, entry.checksum);
            }
        }
    }
    size_t index = 0;
    while (index < m_files.size() && m_files[index].done) {
        ++index;
    }
    if (index == m_files.size()) {
        m_finished = true;
        LaunchInstaller();
        return;
    }
    m_index = static_cast<int32_t>(index);
    FileEntry& entry = m_files[index];
    int32_t starts = entry.attempts++;
    if (starts >= kMaxStarts) {
        Abort(FormatString(res::LoadString(res::kIdsFileFailed).c_str(), entry.name));
        return;
    }
    m_lastPct = 0;
    m_sampleBytes = m_doneBytes;
    m_sampleTick = ui::GetTickCount();
    if (!StartTransfer(entry.url, m_index, entry.name, entry.size)) {
        Abort(std::wstring());
    }
}

void DownloadDlg::PromptRetry() {
    m_finished = false;
    m_inPrompt = 1;
    std::wstring text =
        res::LoadString(m_files.empty() ? res::kIdsServerUnreachable : res::kIdsConnectionFailed);
    if (!m_failReason.empty()) {
        logText(L"Reason: " + m_failReason);
    }
    logText(text);
    if (!m_failReasonText.empty()) {
        text += L"\n" + m_failReasonText;
    }
    m_failReason.clear();
    m_failReasonText.clear();
    int answer = MessageBox(text, res::LoadString(res::kIdsErrorCaption),
                            ui::BoxButtons::RetryCancel, ui::BoxIcon::Error);
    if (answer == ui::IDRETRY) {
        logText(L"Retrying...");
        m_inPrompt = 0;
        DropTransfer();
        m_http->CloseAllConnections();
        if (m_index >= 0 && static_cast<size_t>(m_index) < m_files.size()) {
            m_files[static_cast<size_t>(m_index)].attempts = 0;
        }
        return;
    }
    m_inPrompt = 0;
    Abort(std::wstring());
}

std::wstring DownloadDlg::TimeLeftSuffix(float winMB, float winSec, uint64_t remaining) {
    if (!(winSec > 10)) {
        return std::wstring();
    }
    float rate = winMB / winSec;
    if (!(rate > 0.01f)) {
        return std::wstring();
    }
    float left = static_cast<float>(remaining) / (rate * 1024.0f * 1024.0f);
    if (left >= 3599) {
        return formatMessage(L", %.1f hrs left", {static_cast<double>(left / 3600.0f)});
    }
    if (left > 120) {
        return formatMessage(L", %d mins left", {static_cast<int>(left / 60.0f)});
    }
    if (left > 60) {
        return L", 2 mins left";
    }
    return formatMessage(L", %d secs left", {static_cast<int>(left + 0.5f)});
}

}  // namespace zavora
