// The installer launch at the end of the download.

#include <cerrno>
#include <cwctype>

#include "app/res/Resources.h"
#include "app/src/App.h"
#include "app/src/DownloadDlg.h"
#include "app/src/MessageFormat.h"
#include "app/ui/WideText.h"
#include "core/os/File.h"
#include "core/os/PrivateFolder.h"
#include "core/os/ShellOpen.h"

namespace zavora {

namespace {

// Compared with the result of os::shellOpen: this value leads to a question to the user, where
// other failures abort.
constexpr uint32_t kAccessDenied = 5;

// The path's extension (after the last '.' of its last component) is ".exe",
// in any case.
bool isLaunchable(const std::wstring& path) {
    // A dot before the last separator belongs to a folder name: in "/a.b/setup" the dot is at 2
    // and the slash at 4, so the path has no extension.
    size_t slash = path.find_last_of(L"/\\");
    size_t dot = path.rfind(L'.');
    if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) {
        return false;
    }
    std::wstring ext = path.substr(dot);
    // The four characters include the dot; "setup.exe.gz" yields ".gz" and is refused here.
    if (ext.size() != 4) {
        return false;
    }
    for (wchar_t& c : ext) {
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
    return ext == L".exe";
}

}  // namespace

bool DownloadDlg::VerifiedLaunchPath(const FileEntry& entry, std::string& path, std::wstring& words,
                                     std::wstring& text) {
    os::FolderCheck check;
    const int dir =
        os::openPrivateFolder(FolderPath(m_destDir).c_str(), check, os::FolderOpen::Existing);
    if (dir < 0) {
        const App::FolderProblem problem = App::DescribeFolderProblem(check);
        words = FormatString(L"its folder %s can no longer be used, because %s", m_destDir,
                             problem.words);
        text = FormatString(res::LoadString(res::kIdsNotLaunchedFolder).c_str(), m_destDir,
                            problem.text);
        return false;
    }
    os::FileId found;
    os::FileId verified;
    // Comparing identities catches another folder put at the same path, even one that passes the
    // private-folder checks by itself.
    const bool sameFolder = m_dirFd >= 0 && os::fileIdOf(dir, found) &&
                            os::fileIdOf(m_dirFd, verified) && found == verified;
    const int file =
        sameFolder ? os::openSameFileIn(dir, ui::toUtf8(entry.name).c_str(), entry.id) : -1;
    // errno is saved before the closes below can change it, and stays 0 for a different folder, so
    // a stale EACCES cannot pick the wrong message.
    const int err = sameFolder && file < 0 ? errno : 0;
    os::closeFile(file);
    os::closeFile(dir);
    // The descriptor is closed by now; its number serves only to tell whether the open succeeded.
    if (file < 0 && err == EACCES) {
        words = L"other users can write into it";
        text = res::LoadString(res::kIdsFolderOpenToOthers);
        return false;
    }
    if (file < 0) {
        words = L"it is no longer the file that was verified";
        text = res::LoadString(res::kIdsNotLaunchedChanged);
        return false;
    }
    path = check.realPath + "/" + ui::toUtf8(entry.name);
    return true;
}

void DownloadDlg::LaunchInstaller() {
    MessageBox(L"Download Complete. Press OK to start installer.", L"Download Complete",
               ui::BoxButtons::Ok, ui::BoxIcon::None);
    for (const FileEntry& entry : m_files) {
        if (!isLaunchable(entry.localPath)) {
            continue;
        }
        bool started = false;
        // Only a Yes after access denied repeats this loop. Each pass verifies again, because the
        // file or folder may have changed while the question was open.
        for (;;) {
            // The file verified, by a path no other account can redirect, or
            // nothing.
            std::string path;
            std::wstring words;
            std::wstring text;
            if (!VerifiedLaunchPath(entry, path, words, text)) {
                if (App* app = App::Current()) {
                    app->Log(L"The installer %s was not started: %s.", entry.localPath, words);
                }
                Abort(FormatString(res::LoadString(res::kIdsNotLaunched).c_str(), entry.localPath,
                                   text));
                // Leaves only the inner loop with started still false, so the next ".exe" of the
                // manifest gets its turn.
                break;
            }
            // The desktop's handler runs in the file's folder, detached.
            uint32_t result = os::shellOpen(path.c_str());
            // Results up to 32 are errors: 33 counts as started, 2 goes on to the abort below.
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
                // A No is not an abort: m_finished keeps its value, and the next ".exe" is tried.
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
    // Abort clears m_finished, so if one ".exe" fails with an abort and a later one starts, the
    // dialog still ends through OnCancel.
    if (m_finished) {
        OnOK();
    } else {
        OnCancel();
    }
}

}  // namespace zavora
