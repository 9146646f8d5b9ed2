#include "app/src/DownloadDlg.h"

#include "app/res/Resources.h"
#include "app/src/App.h"
#include "app/src/CAboutDlg.h"

namespace zavora {

namespace {

// The title's font: 12 points at 96 pixels per inch, normal weight.
constexpr ui::Font kPanelFont{12 * 96 / 72, 400};

}  // namespace

DownloadDlg::DownloadDlg(const std::wstring& destDir, const std::wstring& baseUrl,
                         const std::wstring& title, ui::ColorRef textColor)
    : ui::Dialog(*res::DialogTemplate(res::kIddDownload)),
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
    m_timerId = SetTimer(kTimerId, kTimerMs);
    UpdateWindow();
    return true;
}

void DownloadDlg::OnCancel() {
    if (!HasWindow()) {
        return;
    }
    if (!m_aborted) {
        MessageBox(res::LoadString(res::kIdsCancelled), res::LoadString(res::kIdsAppName),
                   ui::BoxButtons::Ok, ui::BoxIcon::Information);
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
    if (m_timerId != 0) {
        KillTimer(m_timerId);
        m_timerId = 0;
    }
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
    OnCancel();
}

}  // namespace zavora
