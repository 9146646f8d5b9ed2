#pragma once
// The download dialog: its window, the manifest and the file checksum.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/src/DownloadClient.h"
#include "app/src/PanelCtrl.h"
#include "app/ui/Dialog.h"
#include "core/os/PrivateFolder.h"

namespace zavora {

// One file of the manifest, in manifest order.
struct FileEntry {
    std::wstring url;        // m_baseUrl followed by the name (percent-encoded UTF-8)
    std::wstring localPath;  // m_destDir followed by the name
    std::wstring name;       // the name as listed
    uint32_t size = 0;       // expected size in bytes
    uint32_t checksum = 0;   // expected checksum
    bool done = false;       // the local file has the expected size and checksum
    os::FileId id;           // once done: the file that was verified (the launch checks it)
    int32_t attempts = 0;    // download starts counted for this entry
};

// The program's only window, a modal dialog on template 105 with the picture
// panel on its left. Its state is kept in plain members that the dialog's
// handlers share; everything runs on the UI thread.
//
// A timer of 200 ms runs the download: the first tick starts fetching
// "manifest.dat" in the background and the ticks after it read it once it is
// there; later ticks start one background download at a time, show its
// progress, verify each finished file (a mismatch deletes it and fetches it
// again, at most three starts per file), open the retry box when a download
// fails, and hand over to the installer launch when every file is verified.
// No tick waits on the network. States: fetching the manifest (m_files
// empty; m_startTick 0 until its task starts), downloading (m_task set),
// prompting (m_inPrompt), finished (m_finished), aborted (m_aborted),
// cancelled by the user (m_userCancelled).
//
// Each transfer writes a short hidden file in the destination folder
// (TransferName), renamed to the entry's name once the transfer ended well
// and removed otherwise, so a name may use all 255 bytes a file system
// allows. The library fails a transfer whose body, as received or decoded,
// would pass what the manifest says (1 MiB for the manifest itself) by more
// than one read (kReadRoom), before a byte past that reaches the disk; the
// dialog also stops one whose file it sees larger than the manifest says.
// Both count as a failed check. A transfer fails like a cut one when fewer
// than m_stallMinBytesPerSec bytes a second came over the last m_stallMs.
class DownloadDlg : public ui::Dialog {
public:
    // Destination folder (ending in a separator), download address (ending in
    // "/"), product title and panel text colour.
    DownloadDlg(const std::wstring& destDir, const std::wstring& baseUrl, const std::wstring& title,
                ui::ColorRef textColor);
    ~DownloadDlg() override;

    // Adds the About command (string 101) to the window menu, places the
    // panel over control 127 (then hidden and disabled) with the title, its
    // colour and picture 130, sets icon 122, writes the headline (string 111
    // with the title) and starts the 200 ms timer.
    bool OnInitDialog() override;
    // Escape, the close box, "Annulla" and the end of every abort: without a
    // window nothing; unless aborted, the box "Download annullato" (string
    // 117, caption string 104, information icon); then ends the dialog with
    // the cancel result.
    void OnCancel() override;
    // Command 16 (low four bits ignored) opens the About box modally.
    void OnSysCommand(unsigned cmd) override;
    // Cancels the task, stops the timer and closes the HTTP connections
    // (waiting until a cancelled download has stopped), then removes what
    // the last transfer left under its temporary name.
    void OnDestroy() override;
    // Every tick: nothing once finished, aborted or cancelled by the user;
    // RefuseFolder when the destination folder did not open as a private
    // folder; the manifest fetch while m_startTick is 0 (again on the next
    // tick when it gave no entries); then PollDownload.
    void OnTimer(unsigned id) override;

    // One step of the manifest: starts its background download, and once it
    // is there reads it; the retry box when the download fails, "Error
    // reading" (string 112) when it is larger than 1 MiB.
    void FetchManifest();
    // One step of the file downloads: shows the progress of the running
    // task, verifies the file of a finished one, starts the next file that
    // is not done (the retry box or an abort on failure) or, with every file
    // done, launches the installer.
    void PollDownload();
    // The retry box (string 108 before the manifest, else 109): Retry drops
    // the task, closes the connections and lets the next tick start the same
    // entry with its count reset; Cancel aborts. When m_failReason is set,
    // the log names it ("Reason: ...") before the box, and the box shows
    // m_failReasonText on its own line after the text; both are cleared
    // afterwards.
    void PromptRetry();
    // The cause of a failure in plain English words for the log, recognised
    // in the library's log of it: the certificate's host, validity (not yet,
    // expired), trust, key or digest strength, key usage, name constraints,
    // any other certificate failure; a refused redirect (too many, to another
    // scheme, from HTTPS to HTTP, to an invalid address); too many interim
    // (1xx) responses; a secure connection the server did not complete (no
    // answer to the ClientHello, or not the rest of its handshake, whether
    // the library's time-out or the stall rule stopped it); a full disk; a
    // name too long. Empty when none is.
    static std::wstring FailureReason(const std::wstring& libraryLog);
    // The same cause as the line the retry box shows, in the interface's
    // language (strings 150..164, 168, 169); empty when none is.
    static std::wstring FailureReasonText(const std::wstring& libraryLog);
    // The destination folder's path without its final separator: a trailing
    // '/' would make the kernel follow a symbolic link in the last component.
    static std::string FolderPath(const std::wstring& destDir);
    // Whether the library's log says it stopped a transfer at its size bound
    // (MaxResponseSize, as received or as decoded).
    static bool StoppedForSize(const std::wstring& libraryLog);
    // The temporary name of a transfer in the destination folder: ".part-"
    // and the entry's index ("manifest" for the manifest), then the final
    // name's extension when it has one of at most 16 characters. The library
    // decides by the name it writes to whether a gzip-coded body stays as it
    // came (".gz", ".tgz"), so the extension makes that decision the one the
    // final name gives. Short whatever the name's length; manifest names
    // beginning with ".part-" are refused, so no entry is ever one of these.
    static std::wstring TransferName(int32_t index, const std::wstring& name);
    // Tells the user that the download is complete and opens the first
    // ".exe" of the manifest (any case) with the desktop, in its folder:
    // access denied asks whether to try again (string 135); another error
    // aborts with string 116 and goes on with the next ".exe". Each start is
    // preceded by VerifiedLaunchPath: when it fails, nothing is started, the
    // log says why in English and the abort's box says it with string 170;
    // then the next ".exe". Ends the dialog: OK unless an error aborted it.
    void LaunchInstaller();
    // The path to hand the launcher for the verified entry: the destination
    // folder is walked again from the root (os::openPrivateFolder, never
    // created) and must still pass every check of start-up and be the folder
    // the download was written into; the entry's file there must be the one
    // verified (its device and inode), the user's and writable by no one
    // else. The path returned names every folder with its symbolic links
    // resolved, all of them ones only the user and root can rename, so it
    // leads to that file for as long as the launcher and whatever it hands
    // the path to need. False with why in English (`words`) and in the
    // interface's language (`text`, string 171 with a folder reason, 146 or
    // 172).
    bool VerifiedLaunchPath(const FileEntry& entry, std::string& path, std::wstring& words,
                            std::wstring& text);

    // The ", ... left" part of the total line for a speed window of `winMB`
    // megabytes in `winSec` seconds and `remaining` bytes still to come;
    // empty for a window of at most 10 seconds or at most 0.01 MB/s.
    static std::wstring TimeLeftSuffix(float winMB, float winSec, uint64_t remaining);

    // What one look at the running transfer found (PollTransfer).
    enum class Transfer { Running, Done, Failed, TooLarge, Stalled };
    // Starts the background download of `url` for the entry at `index` (-1
    // for the manifest) named `name` into its temporary file (TransferName),
    // with the library's size bound at `maxBytes` plus kReadRoom; a file of
    // that temporary name left by an earlier run goes first. False when no
    // task could be made or run.
    bool StartTransfer(const std::wstring& url, int32_t index, const std::wstring& name,
                       uint64_t maxBytes);
    // Looks at m_task once: still running, stopped for its size (by the
    // library or because its file passed `maxBytes`) or a stall (the task
    // cancelled, its files removed), or ended (the task dropped; the
    // temporary file renamed to the name when it succeeded, else removed).
    Transfer PollTransfer();
    // Cancels the running task and removes what it wrote so far.
    void DropTransfer();
    // Removes the running transfer's temporary file and the decoded copy
    // the library writes beside it ("<temporary name>.tmp").
    void RemoveTransferFiles();

    // Reads "manifest.dat" at `path` into m_files (emptied first) and marks
    // the entries whose local files are already complete, adding every size to
    // m_totalBytes and the complete ones to m_doneBytes.
    //
    // The file is UTF-16LE after a byte-order mark FF FE, UTF-8 after a
    // byte-order mark EF BB BF, also UTF-8 without one when its bytes are
    // valid UTF-8 holding at least one multi-byte sequence, otherwise 8-bit
    // text in the ANSI code page. A file larger than 1 MiB, a count above
    // 10,000, an entry named "downloader.log" (the program's own log, in any
    // case) and one beginning with ".part-" (a temporary name) are refused
    // with "Error reading". Lines end at LF, CR, CR LF or the end of the
    // file and hold at most 299 characters (the rest of a longer line is read
    // as the next line; a line end right after the 299th character ends that
    // line). Line 1 is "Files=" (any case) and a count N > 0; then N lines
    // "name=size,checksum", the numbers read as 64-bit decimal integers (white
    // space and a sign allowed in front, reading up to the first non-digit)
    // and kept in their low 32 bits. The line is cut at a NUL after the name.
    //
    // Aborts with "Error opening %s" (string 113) when the file cannot be
    // opened, and with "Error reading %s" (string 112) when line 1 is not as
    // above, or an entry line is missing, has no "=", has no "," after it,
    // has a size of 0 (low 32 bits), or has a name that could leave the
    // destination folder: empty, "." or "..", or holding '/', '\', NUL or a
    // control character. Entries read before a bad line stay in m_files; no
    // completion check is made then.
    void ParseManifest(const std::wstring& path);

    // The size of the file at `path` (its length taken as 32 bits) and, in
    // `checksum`, the 32-bit sum over its bytes in which a zero byte counts as
    // its offset. Reads chunks of 16,384 bytes in reads of at most 4,096 and,
    // while the dialog has a window and is not aborted, lets waiting window
    // events through after each chunk (timer ticks falling due are dropped).
    // Returns 0 (checksum 0) when the file cannot be opened, a chunk comes up
    // short, or the dialog is aborted before or during the sum. When `id` is
    // given it receives the identity of the file read.
    uint32_t GetFileSizeAndChecksum(const std::wstring& path, uint32_t& checksum,
                                    os::FileId* id = nullptr);

    // The destination folder failed the dialog's own check (it was changed
    // since start-up checked it): the log says why in English, and the
    // abort's box says it with string 140 and the folder's reason; nothing
    // is requested.
    void RefuseFolder();

    // The abort pattern: marks the download aborted (m_aborted set,
    // m_finished cleared), shows `message` in an error box when it is not
    // empty (setting the flags again after the box), and ends the dialog
    // through OnCancel, which then shows no cancel box. Later ticks do
    // nothing. The HTTP object's last-error text goes to the log.
    void Abort(const std::wstring& message);

    PanelCtrl m_panel;
    std::unique_ptr<DownloadClient> m_http;
    std::unique_ptr<DownloadTask> m_task;
    ui::ImageView m_hIcon;
    unsigned m_timerId = 0;
    std::wstring m_destDir;
    std::wstring m_baseUrl;
    std::wstring m_title;
    ui::ColorRef m_textColor = 0;
    uint64_t m_totalBytes = 0;
    uint64_t m_doneBytes = 0;
    int32_t m_index = 0;
    bool m_finished = false;
    bool m_aborted = false;
    uint32_t m_lastPct = 0;
    uint32_t m_startTick = 0;
    uint32_t m_sampleTick = 0;
    uint64_t m_sampleBytes = 0;
    float m_winMB = 0;
    float m_winSec = 0;
    int32_t m_inPrompt = 0;
    std::vector<FileEntry> m_files;
    // The user pressed "Annulla": the ticks that run while the box
    // "Download annullato" is open do nothing, so no file is verified or
    // started and no installer launched after the user cancelled.
    bool m_userCancelled = false;

    // The destination folder's descriptor (-1 when it could not be opened as
    // a private folder, m_folderCheck saying why); every file of the
    // download is reached through it, the library's transfers included.
    int m_dirFd = -1;
    os::FolderCheck m_folderCheck;
    // Why the last transfer failed, in plain English words for the log and
    // in the interface's language for the box (PromptRetry shows them).
    std::wstring m_failReason;
    std::wstring m_failReasonText;
    // The running transfer: the file's name, its temporary name (UTF-8), its
    // limit and the samples of its size (tick, bytes) over the last
    // m_stallMs.
    std::wstring m_partName;
    std::string m_tempName;
    uint64_t m_partLimit = 0;
    std::deque<std::pair<uint32_t, uint64_t>> m_rateSamples;
    // The stall rule: fewer than m_stallMinBytesPerSec bytes a second over
    // m_stallMs fails the transfer (tests shorten it).
    uint32_t m_stallMs = 60000;
    uint32_t m_stallMinBytesPerSec = 1024;

    static constexpr uint64_t kMaxManifestBytes = 1048576;
    // The room of one read over a transfer's limit: the most one receive of
    // the library brings.
    static constexpr uint64_t kReadRoom = 65536;
    // The beginning of every temporary name (TransferName).
    static constexpr const wchar_t* kTransferPrefix = L".part-";
    static constexpr int64_t kMaxManifestEntries = 10000;

    // The timer's id and period.
    static constexpr unsigned kTimerId = 100;
    static constexpr unsigned kTimerMs = 200;
};

}  // namespace zavora
