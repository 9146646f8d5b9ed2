// The installer launch at the end of the download.

#include <cwctype>

#include "app/res/Resources.h"
#include "app/src/DownloadDlg.h"
#include "app/src/MessageFormat.h"
#include "app/ui/WideText.h"
#include "core/os/ShellOpen.h"

namespace zavora {

namespace {

constexpr uint32_t kAccessDenied = 5;

// The path's extension (after the last '.' of its last component) is ".exe",
// in any case.
bool isLaunchable(const std::wstring& path) {
    size_t slash = path.find_last_of(L"/\\");
    size_t dot = path.rfind(L'.');
    if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) {
        return false;
    }
    std::wstring ext = path.substr(dot);
    if (ext.size() != 4) {
        return false;
    }
    for (wchar_t& c : ext) {
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
    return ext == L".exe";
}

}  // namespace

void DownloadDlg::LaunchInstaller() {
    MessageBox(L"Download Complete. Press OK to start installer.", L"Download Complete",
               ui::BoxButtons::Ok, ui::BoxIcon::None);
    for (const FileEntry& entry : m_files) {
        if (!isLaunchable(entry.localPath)) {
            continue;
        }
        bool started = false;
        for (;;) {
            // The desktop's handler runs in the file's folder, detached.
            uint32_t result = os::shellOpen(ui::toUtf8(entry.localPath).c_str());
            if (result > 32) {
                started = true;
                break;
            }
            if (result == kAccessDenied) {
                int answer = MessageBox(res::LoadString(res::kIdsInstallDeclined),
                                        res::LoadString(res::kIdsAppName), ui::BoxButtons::YesNo,
                                        ui::BoxIcon::Question);
                if (answer == ui::IDYES) {
                    continue;
                }
                break;
            }
            Abort(FormatString(res::LoadString(res::kIdsLaunchError).c_str(), result,
                               entry.localPath));
            break;
        }
        if (started) {
            break;
        }
    }
    if (m_finished) {
        OnOK();
    } else {
        OnCancel();
    }
}

}  // namespace zavora
