#pragma once
// The application object: its log file and its error messages.

#include <cstdint>
#include <initializer_list>
#include <string>

#include "app/src/MessageFormat.h"
#include "core/os/PrivateFolder.h"

namespace zavora {

namespace ui {
class Dialog;
}

// One application object exists per process. The functions below run on the
// UI thread.
class App {
public:
    App() = default;
    virtual ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Start-up from the program's own name, then the download. The name is
    // m_lpCmdLine when that is not empty, else m_modulePath; from its file
    // name (after the last '/' or '\', cut at the last '.') it takes the
    // product code between the first two underscores (product table strings
    // 300..317, any case), the further pieces and the version (the last piece:
    // four digits first, major 20..90). It builds the title, the download
    // address (string 133, the code and each piece as path segments) and the
    // destination folder below the user's Downloads folder (else the Desktop,
    // else the user's own data folder: $XDG_DATA_HOME, ~/.local/share or the
    // home folder; never the temporary or the working folder), opens it as a
    // private folder on a path only the user and root can change
    // (os::openPrivateFolder) and locks it, starts a new log there, checks
    // that 10,000 MiB are free and runs the download dialog; then the
    // library's global clean-up. A name it cannot use ends the process with
    // exit code 1 ("Unknown Product", "Invalid downloader filename"). No home
    // folder (string 142), a folder others could change or on a path they
    // could change (string 140 with one of 143..148, 165..167), a second run
    // on the folder (string 141) and too little free space (string 120 with
    // the mount point) show their box and set m_exitCode to 1; the first
    // three also write an English line on standard error, since no log
    // exists yet. Always false: the process ends afterwards.
    bool InitInstance();
    // The process's exit code: m_exitCode.
    // 0 when the download succeeded (the installer was launched, or the user
    // chose not to start it); 1 for every failure and cancel.
    int ExitInstance() { return m_exitCode; }

    // Tests only: replaces the free-space query of start-up
    // (os::freeBytesForUser); null restores it.
    using FreeSpaceQuery = bool (*)(const char* path, uint64_t& bytes);
    static void setFreeSpaceQueryForTest(FreeSpaceQuery query);
    // The date start-up writes in the first log line: the day its code was
    // compiled ("Mmm dd yyyy").
    static const char* BuildDate();

    // Why the folder check refused a folder, in plain English words for
    // standard error and the log, and in the interface's language for a box
    // (strings 143..148 for the folder itself; 165..167, which name the
    // folder or link at fault, for its path).
    struct FolderProblem {
        std::wstring words;
        std::wstring text;
    };
    static FolderProblem DescribeFolderProblem(const os::FolderCheck& check);

    // The application object that the dialogs reach (null until one is made
    // current). Start-up makes its object current first of all.
    static App* Current();
    void MakeCurrent();

    // Appends one line to the log at m_logPath: the local time as
    // "HH:MM:SS", a blank, the message (FormatString of the arguments), CR
    // LF, all in UTF-16LE without a byte-order mark. The file is opened and
    // closed for each line. Nothing happens for an empty format or while
    // m_logPath is empty; a line that cannot be written is lost silently.
    template <class... Args>
    void Log(const wchar_t* format, const Args&... args) {
        LogV(format, {FmtArg(args)...});
    }
    // Shows the message in an error box (caption string 106, owned by
    // m_pMainWnd when set) after writing it to the log, and returns when the
    // box has been closed. An empty format does nothing.
    template <class... Args>
    void ErrorBox(const wchar_t* format, const Args&... args) {
        ErrorBoxV(format, {FmtArg(args)...});
    }
    // As ErrorBox, then ends the process with exit code 1. Returns only for an
    // empty format, which does nothing.
    template <class... Args>
    void FatalError(const wchar_t* format, const Args&... args) {
        FatalErrorV(format, {FmtArg(args)...});
    }

    void LogV(const wchar_t* format, std::initializer_list<FmtArg> args);
    void ErrorBoxV(const wchar_t* format, std::initializer_list<FmtArg> args);
    void FatalErrorV(const wchar_t* format, std::initializer_list<FmtArg> args);

    // Full path of "downloader.log"; logging is off while it is empty.
    std::wstring m_logPath;
    // The destination folder, opened by start-up once it was found private,
    // and locked for the run; -1 before. While it is open the log is written
    // through it ("downloader.log" in it, never through a symbolic link).
    int m_destFd = -1;
    // The main window, owner of the error boxes; null when there is none.
    ui::Dialog* m_pMainWnd = nullptr;
    // The command line after the program's name (its arguments joined by
    // blanks), and the program's own path as it was started (a symbolic link
    // keeps its name).
    std::wstring m_lpCmdLine;
    std::wstring m_modulePath;
    int m_exitCode = 0;

private:
    // Writes the message as an already complete text and shows it.
    void showErrorText(const std::wstring& text);
    // A start-up refused before the log exists: `line` on standard error,
    // `boxText` in an error box, m_exitCode 1.
    void refuseStart(const std::wstring& line, const std::wstring& boxText);
};

}  // namespace zavora
