/*
 * Holds the current application object and carries its messages to the log and to error boxes.
 * ErrorBoxV and FatalErrorV format their text and pass it to showErrorText, which logs it through
 * LogV before showing the box. LogV writes through the open destination folder when there is one,
 * else by the path in m_logPath.
 */
#include "app/src/App.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "app/res/Resources.h"
#include "app/ui/Dialog.h"
#include "app/ui/WideText.h"
#include "core/os/File.h"
#include "core/os/PrivateFolder.h"
#include "core/os/SysTime.h"

namespace zavora {

namespace {

std::atomic<App*> g_app{nullptr};

}  // namespace

App::~App() {
    os::closeFile(m_destFd);
    // The exchange needs a variable it can overwrite on failure. The pointer is cleared only if it
    // still names this object, so another one made current meanwhile stays.
    App* self = this;
    g_app.compare_exchange_strong(self, nullptr);
}

App* App::Current() { return g_app.load(); }

void App::MakeCurrent() { g_app.store(this); }

void App::LogV(const wchar_t* format, std::initializer_list<FmtArg> args) {
    if (format == nullptr || format[0] == L'\0' || m_logPath.empty()) {
        return;
    }
    std::wstring message = formatMessage(format, args);
    std::tm local{};
    if (!os::unixToLocalTm(os::currentUnixSeconds(nullptr), local)) {
        // Without a local time the line is still written, stamped 00:00:00.
        local = std::tm{};
    }
    // The message goes in as an argument, so its '%' characters stay as they are.
    std::wstring line = formatMessage(L"%02d:%02d:%02d %s\r\n",
                                      {local.tm_hour, local.tm_min, local.tm_sec, message},
                                      static_cast<size_t>(-1));
    std::string bytes;
    ui::appendUtf16Le(line, bytes);
    if (m_destFd >= 0) {
        int fd = os::openFileIn(m_destFd, "downloader.log", os::OpenIn::Append);
        uint32_t written = 0;
        if (fd >= 0) {
            (void)os::writeFile(fd, bytes.data(), static_cast<uint32_t>(bytes.size()), written);
            os::closeFile(fd);
        }
        // Returns even when the open failed: with a folder open, the log is not retried by path.
        return;
    }
    std::FILE* f = std::fopen(ui::toUtf8(m_logPath).c_str(), "ab");
    if (f == nullptr) {
        return;
    }
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

void App::showErrorText(const std::wstring& text) {
    // The finished text goes in as an argument, so a '%' in it is not read as a placeholder.
    Log(L"%s", text);
    ui::MessageBox(m_pMainWnd, text, res::LoadString(res::kIdsErrorCaption), ui::BoxButtons::Ok,
                   ui::BoxIcon::Error);
}

void App::ErrorBoxV(const wchar_t* format, std::initializer_list<FmtArg> args) {
    if (format == nullptr || format[0] == L'\0') {
        return;
    }
    showErrorText(formatMessage(format, args));
}

void App::FatalErrorV(const wchar_t* format, std::initializer_list<FmtArg> args) {
    if (format == nullptr || format[0] == L'\0') {
        return;
    }
    showErrorText(formatMessage(format, args));
    // std::exit does not unwind the stack, so destructors of local objects in the callers do not
    // run.
    std::exit(1);
}

}  // namespace zavora
