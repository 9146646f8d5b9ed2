#include "app/src/DownloadDlg.h"

#include <cstdio>

#include "app/res/Resources.h"
#include "app/src/App.h"
#include "app/src/CAboutDlg.h"
#include "app/ui/WideText.h"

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
}

DownloadDlg::~DownloadDlg() = default;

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
    // is before any request goes out, and nothing comes from a cache.
    m_http->setRequireSslCertVerify(true);
    m_http->setBoolOption1(false);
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
    if (m_task) {
        m_task->Cancel();
        m_task.reset();
    }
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
    if (m_task) {
        m_task->Cancel();
        m_task.reset();
    }
    if (m_timerId != 0) {
        KillTimer(m_timerId);
        m_timerId = 0;
    }
    m_http->CloseAllConnections();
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
    logText(m_http->lastErrorText());
    OnCancel();
}

void DownloadDlg::OnTimer(unsigned /*id*/) {
    if (m_aborted || m_finished || m_userCancelled) {
        return;
    }
    if (m_startTick == 0) {
        m_startTick = ui::GetTickCount();
        // 0 means "not fetched yet"; a clock that reads 0 must not say so.
        if (m_startTick == 0) {
            m_startTick = 1;
        }
        m_sampleTick = m_startTick;
        FetchManifest();
        if (m_files.empty()) {
            m_startTick = 0;
        }
    }
    if (!m_aborted && !m_files.empty()) {
        PollDownload();
    }
}

void DownloadDlg::FetchManifest() {
    std::wstring local = m_destDir + L"manifest.dat";
    if (m_http->Download(m_baseUrl + L"manifest.dat", local)) {
        ParseManifest(local);
    } else {
        PromptRetry();
    }
}

void DownloadDlg::PollDownload() {
    if (m_aborted || m_inPrompt != 0 || m_files.empty()) {
        return;
    }
    if (m_task && !m_task->Finished()) {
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
    if (m_task) {
        if (m_task->StatusValue() != DownloadClient::kTaskCompleted || !m_task->GetResultBool()) {
            PromptRetry();
            return;
        }
        m_task.reset();
        FileEntry& entry = m_files[static_cast<size_t>(m_index)];
        uint32_t checksum = 0;
        uint32_t size = GetFileSizeAndChecksum(entry.localPath, checksum);
        if (m_aborted || m_userCancelled) {
            return;  // the check let events through, and the download ended meanwhile
        }
        if (size == entry.size && checksum == entry.checksum) {
            m_doneBytes += size;
            entry.done = true;
        } else {
            std::remove(ui::toUtf8(entry.localPath).c_str());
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
    m_task.reset();
    m_task = m_http->DownloadAsync(entry.url, entry.localPath);
    if (!m_task || !m_task->Run()) {
        Abort(std::wstring());
    }
}

void DownloadDlg::PromptRetry() {
    m_finished = false;
    m_inPrompt = 1;
    std::wstring text =
        res::LoadString(m_files.empty() ? res::kIdsServerUnreachable : res::kIdsConnectionFailed);
    logText(text);
    int answer = MessageBox(text, res::LoadString(res::kIdsErrorCaption),
                            ui::BoxButtons::RetryCancel, ui::BoxIcon::Error);
    if (answer == ui::IDRETRY) {
        logText(L"Retrying...");
        m_inPrompt = 0;
        if (m_task) {
            m_task->Cancel();
            m_task.reset();
        }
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
