// The downloader's entry: the window backend, then the application object's
// start-up, which runs the whole download.

#include <string>

#include "app/src/App.h"
#include "app/ui/FltkUi.h"
#include "app/ui/WideText.h"

int main(int argc, char** argv) {
    zavora::App app;
    app.m_modulePath = argc > 0 ? zavora::ui::fromUtf8(argv[0]) : std::wstring();
    std::string cmdLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) {
            cmdLine += ' ';
        }
        cmdLine += argv[i];
    }
    app.m_lpCmdLine = zavora::ui::fromUtf8(cmdLine);

    zavora::ui::FltkUi ui;
    zavora::ui::setBackend(&ui);
    app.InitInstance();
    int code = app.ExitInstance();
    zavora::ui::setBackend(nullptr);
    return code;
}
