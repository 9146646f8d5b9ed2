// The window layer on a real X server (Xvfb, started by run_gui_tests.sh):
// message boxes answered with xdotool, timer ticks while a box is open, the
// About box from the window menu, and a screenshot of the picture panel.
//
// The tests drive the screen from timer ticks: a tick that finds the window it
// waits for starts one xdotool command on a helper thread, so the UI thread
// keeps running its modal loop meanwhile.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../FakeDownloadClient.h"
#include "../PpmImage.h"
#include "app/res/Resources.h"
#include "app/src/App.h"
#include "app/src/BicubicScaler.h"
#include "app/src/DownloadDlg.h"
#include "app/ui/Dialog.h"
#include "app/ui/FltkUi.h"
#include "support/Hex.h"
#include "support/TempDir.h"

namespace {

using zavora::ui::FltkUi;
using zavora::ui::Rect;
using Clock = std::chrono::steady_clock;

constexpr const wchar_t* kTitle = L"Quorvia Verdalia 2023 Aggiornamento 23.19 & co @ casa";
constexpr const wchar_t* kDialogCaption = L"Quorvia Software Downloader";

// Installs the FLTK backend, and ends the process if a test hangs on screen
// (ctest and the wrapper's timeout stop it too).
class GuiEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        zavora::ui::setBackend(&m_ui);
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::seconds(100));
            std::fprintf(stderr, "window tests: still running after 100 s, giving up\n");
            std::_Exit(3);
        }).detach();
    }
    void TearDown() override { zavora::ui::setBackend(nullptr); }

private:
    FltkUi m_ui;
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

// Runs xdotool commands on a helper thread, one after the other. Keys and
// clicks go through the X server's test extension, as a user's would, to the
// window that has the focus or lies under the pointer.
class Xdotool {
public:
    ~Xdotool() { wait(); }
    void run(std::vector<std::string> commands) {
        wait();
        m_thread = std::thread([commands] {
            for (const std::string& args : commands) {
                std::string cmd = "timeout 10 xdotool " + args + " 2>&1";
                bool ok = false;
                std::string out = zvtest::runCommand(cmd, &ok);
                if (!ok) {
                    std::fprintf(stderr, "failed: %s\n%s\n", cmd.c_str(), out.c_str());
                    return;
                }
            }
        });
    }
    void wait() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    std::thread m_thread;
};

std::string pointAt(int x, int y) {
    return "mousemove " + std::to_string(x) + " " + std::to_string(y);
}

std::string centreOf(const Rect& r) {
    return pointAt((r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

// Moves the pointer into the window titled `caption`, gives it the focus and
// presses the keys.
std::vector<std::string> keyInto(const Rect& r, const char* caption, const std::string& keys) {
    return {
        centreOf(r),
        "search --sync --onlyvisible --name '^" + std::string(caption) + "$' windowfocus --sync",
        "key " + keys};
}

// Clicks the button labelled `label` of the innermost window that has one.
std::vector<std::string> clickButton(const wchar_t* label) {
    int x = 0;
    int y = 0;
    EXPECT_TRUE(FltkUi::buttonCentreOnScreen(label, x, y));
    return {pointAt(x, y) + " click 1"};
}

// A dialog on the download template whose ticks run the test's script.
class ScriptedDlg : public zavora::DownloadDlg {
public:
    ScriptedDlg() : DownloadDlg(L"/tmp/", L"https://files.example/", kTitle, 0xFFFFFF) {}
    void OnTimer(unsigned /*id*/) override {
        ++ticks;
        if (ticks > 300) {  // 60 s: give up rather than hang
            ADD_FAILURE() << "the scripted dialog ran out of ticks";
            EndDialog(-1);
            return;
        }
        if (onTick) {
            onTick();
        }
    }
    int ticks = 0;
    std::function<void()> onTick;
};

// One message box of a scripted run: what it shows, what the user does once
// it is on screen, and the answer expected.
struct BoxCase {
    const char* caption;
    zavora::ui::BoxButtons buttons;
    zavora::ui::BoxIcon icon;
    std::function<std::vector<std::string>(const Rect& box)> user;
    int expected;
};

// Opens the boxes one after the other from the ticks of a dialog; the ticks
// that arrive while a box is open start the user's action.
void runBoxes(const std::vector<BoxCase>& cases) {
    ScriptedDlg dlg;
    Xdotool xdo;
    std::vector<int> answers;
    size_t step = 0;
    bool inBox = false;
    bool acted = false;
    dlg.onTick = [&] {
        if (inBox) {
            const BoxCase& c = cases[step];
            Rect r;
            std::wstring caption(c.caption, c.caption + std::strlen(c.caption));
            if (!acted && FltkUi::windowRectOnScreen(caption, r)) {
                acted = true;
                xdo.run(c.user(r));
            }
            return;
        }
        if (step == cases.size()) {
            dlg.EndDialog(zavora::ui::IDOK);
            return;
        }
        const BoxCase& c = cases[step];
        inBox = true;
        acted = false;
        answers.push_back(dlg.MessageBox(
            L"Il downloader non \u00E8 riuscito a raggiungere il server. 100% @ & co",
            std::wstring(c.caption, c.caption + std::strlen(c.caption)), c.buttons, c.icon));
        xdo.wait();
        inBox = false;
        ++step;
    };
    EXPECT_EQ(dlg.DoModal(), zavora::ui::IDOK);
    ASSERT_EQ(answers.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(answers[i], cases[i].expected) << "box " << i;
    }
}

TEST(WindowLayer, BoxesAnswerKeysAndClicks) {
    using zavora::ui::BoxButtons;
    using zavora::ui::BoxIcon;
    auto keys = [](const char* caption, const char* k) {
        return [caption, k](const Rect& r) { return keyInto(r, caption, k); };
    };
    auto click = [](const wchar_t* label) {
        return [label](const Rect&) { return clickButton(label); };
    };
    runBoxes({
        {"Errore", BoxButtons::RetryCancel, BoxIcon::Error, keys("Errore", "Return"),
         zavora::ui::IDRETRY},
        {"Errore", BoxButtons::RetryCancel, BoxIcon::Error, keys("Errore", "Escape"),
         zavora::ui::IDCANCEL},
        {"Errore", BoxButtons::RetryCancel, BoxIcon::Error, click(L"Riprova"), zavora::ui::IDRETRY},
        {"Errore", BoxButtons::RetryCancel, BoxIcon::Error, click(L"Annulla"),
         zavora::ui::IDCANCEL},
        // Escape cannot close a Yes/No box; Return answers its first button.
        {"Domanda", BoxButtons::YesNo, BoxIcon::Question,
         keys("Domanda", "Escape sleep 0.3 key Return"), zavora::ui::IDYES},
        {"Domanda", BoxButtons::YesNo, BoxIcon::Question, click(L"No"), zavora::ui::IDNO},
        {"Fine", BoxButtons::Ok, BoxIcon::Information, keys("Fine", "Escape"), zavora::ui::IDOK},
        {"Nota", BoxButtons::Ok, BoxIcon::None, click(L"OK"), zavora::ui::IDOK},
    });
}

// Nanoseconds the calling thread has spent runnable but waiting for a
// processor (the kernel's scheduler statistics); 0 when they cannot be read.
uint64_t runQueueWaitNs() {
    std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
    if (f == nullptr) {
        return 0;
    }
    unsigned long long onCpu = 0;
    unsigned long long waiting = 0;
    if (std::fscanf(f, "%llu %llu", &onCpu, &waiting) != 2) {
        waiting = 0;
    }
    std::fclose(f);
    return waiting;
}

TEST(WindowLayer, TicksEvery200MsWhileABoxIsOpen) {
    ScriptedDlg dlg;
    Xdotool xdo;
    // Each tick in the box: when it came and how long the UI thread had waited
    // for a processor by then. An interval in which the thread waited longer
    // than kHeldUpNs was stretched by the machine, not by the timer, and so
    // is the one after it (the timer makes up for the late tick); the period
    // is judged on the others. The box stays open until there are
    // kIntervals of them.
    struct Tick {
        Clock::time_point at;
        uint64_t waitedNs;
    };
    constexpr uint64_t kHeldUpNs = 25'000'000;
    constexpr size_t kIntervals = 11;
    std::vector<Tick> during;
    std::vector<long long> clean;  // the intervals not held up, in ms
    bool inBox = false;
    bool closing = false;
    bool done = false;
    dlg.onTick = [&] {
        if (inBox) {
            during.push_back({Clock::now(), runQueueWaitNs()});
            const size_t n = during.size();
            if (n >= 3) {
                const bool heldUp =
                    during[n - 1].waitedNs - during[n - 2].waitedNs > kHeldUpNs ||
                    during[n - 2].waitedNs - during[n - 3].waitedNs > kHeldUpNs;
                const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         during[n - 1].at - during[n - 2].at)
                                         .count();
                if (heldUp) {
                    std::fprintf(stderr, "tick interval %lld ms held up by the machine\n", ms);
                } else {
                    clean.push_back(ms);
                }
            }
            Rect r;
            if (clean.size() >= kIntervals && !closing &&
                FltkUi::windowRectOnScreen(L"Errore", r)) {
                closing = true;
                xdo.run(keyInto(r, "Errore", "Return"));
            }
            return;
        }
        if (done) {
            dlg.EndDialog(zavora::ui::IDOK);
            return;
        }
        inBox = true;
        dlg.MessageBox(L"Attendi", L"Errore", zavora::ui::BoxButtons::Ok,
                       zavora::ui::BoxIcon::Error);
        xdo.wait();
        inBox = false;
        done = true;
    };
    EXPECT_EQ(dlg.DoModal(), zavora::ui::IDOK);
    ASSERT_GE(clean.size(), kIntervals);
    int outside = 0;
    long long sum = 0;
    for (long long ms : clean) {
        sum += ms;
        if (ms < 150 || ms > 250) {
            ++outside;
            std::fprintf(stderr, "tick interval %lld ms\n", ms);
        }
    }
    // A tick may still come late now and then (the next one comes early to
    // make up for it); the period itself must hold.
    EXPECT_LE(outside, 2);
    EXPECT_NEAR(static_cast<double>(sum) / static_cast<double>(clean.size()), 200.0, 20.0);
}

TEST(WindowLayer, ThePumpPassesEventsAndDropsTicks) {
    ScriptedDlg dlg;
    Xdotool xdo;
    Rect dialogRect;
    bool pumped = false;
    bool pumping = false;
    bool clicked = false;
    int ticksInPump = 0;
    int ticksInBox = 0;
    dlg.onTick = [&] {
        int x = 0;
        int y = 0;
        if (pumping) {
            // Escape reached the dialog from inside the pump: its cancel box is
            // a modal loop of its own, where ticks come again.
            if (FltkUi::buttonCentreOnScreen(L"OK", x, y)) {
                if (++ticksInBox == 3 && !clicked) {
                    clicked = true;
                    xdo.run({pointAt(x, y) + " click 1"});
                }
            } else {
                ++ticksInPump;
            }
            return;
        }
        if (pumped || dlg.ticks < 2 || !FltkUi::windowRectOnScreen(kDialogCaption, dialogRect)) {
            return;
        }
        pumped = true;
        pumping = true;
        xdo.run(keyInto(dialogRect, "Quorvia Software Downloader", "Escape"));
        // Pump as a long computation does, for a while after the box is gone.
        auto end = Clock::now() + std::chrono::seconds(20);
        auto quiet = Clock::time_point::max();
        while (Clock::now() < std::min(end, quiet)) {
            zavora::ui::PumpWaitingMessages();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (clicked && quiet == Clock::time_point::max() &&
                !FltkUi::buttonCentreOnScreen(L"OK", x, y)) {
                quiet = Clock::now() + std::chrono::milliseconds(800);
            }
        }
        pumping = false;
    };
    EXPECT_EQ(dlg.DoModal(), zavora::ui::IDCANCEL);
    EXPECT_TRUE(clicked);
    EXPECT_GE(ticksInBox, 3);
    EXPECT_EQ(ticksInPump, 0);
}

// The rows of white pixels (the title) grouped into text lines.
struct TextLine {
    int top;
    int bottom;
    int left;
    int right;
};

std::vector<TextLine> whiteLines(const zvtest::RgbImage& img, const Rect& area) {
    std::vector<TextLine> lines;
    bool open = false;
    for (int y = area.top; y < area.bottom; ++y) {
        int left = area.right;
        int right = -1;
        for (int x = area.left; x < area.right; ++x) {
            const uint8_t* p = &img.pixels[(static_cast<size_t>(y) * img.width + x) * 3];
            if (p[0] > 230 && p[1] > 230 && p[2] > 230) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
        if (right >= 0) {
            if (!open) {
                lines.push_back(TextLine{y, y + 1, left, right});
                open = true;
            } else {
                TextLine& l = lines.back();
                l.bottom = y + 1;
                l.left = std::min(l.left, left);
                l.right = std::max(l.right, right);
            }
        } else {
            open = false;
        }
    }
    return lines;
}

TEST(WindowLayer, TheAboutBoxOpensFromTheMenuAndThePanelShowsPictureAndTitle) {
    zvtest::TempDir tmp;
    zavora::App app;
    app.MakeCurrent();
    ScriptedDlg dlg;
    app.m_pMainWnd = &dlg;
    Xdotool xdo;
    std::string shot = tmp.file("shot.ppm");
    Rect dialogRect;
    bool shotTaken = false;
    int menuClicks = 0;
    int menuTick = 0;
    bool aboutSeen = false;
    bool aboutClosed = false;
    bool escaped = false;
    bool cancelSeen = false;
    dlg.onTick = [&] {
        Rect r;
        if (!shotTaken) {
            if (dlg.ticks < 3 || !FltkUi::windowRectOnScreen(kDialogCaption, dialogRect)) {
                return;
            }
            dlg.UpdateWindow();
            std::string cmd = "import -window root -depth 8 ppm:" + shot;
            EXPECT_EQ(std::system(cmd.c_str()), 0);
            shotTaken = true;
            return;
        }
        if (!aboutSeen) {
            if (FltkUi::windowRectOnScreen(L"Info download", r)) {
                aboutSeen = true;
                xdo.run(clickButton(L"OK"));
                return;
            }
            // Right-click on an empty spot of the dialog, then on the menu's
            // item; again when a busy machine was too slow to show the menu in
            // time (the click then fell on the empty spot, or closes the menu).
            if (menuClicks < 4 && (menuClicks == 0 || dlg.ticks - menuTick >= 10)) {
                ++menuClicks;
                menuTick = dlg.ticks;
                int x = dialogRect.left + 300;
                int y = dialogRect.top + 200;
                xdo.run({pointAt(x, y) + " click 3", "sleep 0.5",
                         pointAt(x + 20, y + 10) + " click 1"});
            }
            return;
        }
        if (!aboutClosed) {
            aboutClosed = !FltkUi::windowRectOnScreen(L"Info download", r);
            if (aboutClosed) {
                // Escape on the dialog: its cancel path shows "Download annullato".
                escaped = true;
                xdo.run(keyInto(dialogRect, "Quorvia Software Downloader", "Escape"));
            }
            return;
        }
        int x = 0;
        int y = 0;
        // The cancel box "Download annullato" (its caption is the dialog's).
        if (escaped && !cancelSeen && FltkUi::buttonCentreOnScreen(L"OK", x, y)) {
            cancelSeen = true;
            xdo.run({pointAt(x, y) + " click 1"});
        }
    };
    EXPECT_EQ(dlg.DoModal(), zavora::ui::IDCANCEL);
    xdo.wait();
    EXPECT_TRUE(aboutSeen);
    EXPECT_TRUE(aboutClosed);
    EXPECT_TRUE(cancelSeen);
    ASSERT_TRUE(shotTaken);

    // The panel: the picture as our scaler renders it, the title in white.
    zvtest::RgbImage screen = zvtest::readPpm(shot);
    ASSERT_GT(screen.width, 0);
    const int pw = 130;
    const int ph = 270;
    ASSERT_LE(dialogRect.left + pw, screen.width);
    ASSERT_LE(dialogRect.top + ph, screen.height);
    zvtest::RgbImage panel{pw, ph, {}};
    for (int y = 0; y < ph; ++y) {
        const uint8_t* row =
            &screen.pixels[(static_cast<size_t>(dialogRect.top + y) * screen.width +
                            dialogRect.left) *
                           3];
        panel.pixels.insert(panel.pixels.end(), row, row + pw * 3);
    }
    zvtest::writePpm(tmp.file("panel.ppm"), pw, ph, panel.pixels.data());
    std::vector<uint8_t> expected;
    ASSERT_TRUE(zavora::scaleBicubic(zavora::res::Picture(zavora::res::kIdbPanelPicture), pw, ph,
                                     expected));

    std::vector<TextLine> lines = whiteLines(panel, Rect{0, 0, pw, ph});
    ASSERT_GE(lines.size(), 3u) << "the title should wrap onto several lines";
    EXPECT_GE(lines.front().top, 60);
    EXPECT_LE(lines.front().top, 60 + 8);
    for (const TextLine& l : lines) {
        double centre = (l.left + l.right) / 2.0;
        EXPECT_NEAR(centre, pw / 2.0, 6.0) << "line at " << l.top;
        EXPECT_LE(l.bottom - l.top, 20);
    }

    // Outside the title (its lines widened by 3 pixels) the screen shows our render.
    double total = 0;
    size_t n = 0;
    for (int y = 0; y < ph; ++y) {
        bool inTitle = false;
        for (const TextLine& l : lines) {
            inTitle = inTitle || (y >= l.top - 3 && y < l.bottom + 3);
        }
        for (int x = 0; x < pw; ++x) {
            if (inTitle) {
                continue;
            }
            for (int c = 0; c < 3; ++c) {
                size_t i = (static_cast<size_t>(y) * pw + x) * 3 + c;
                total += std::abs(static_cast<int>(panel.pixels[i]) - expected[i]);
                ++n;
            }
        }
    }
    ASSERT_GT(n, static_cast<size_t>(pw * 60 * 3));
    EXPECT_LT(total / static_cast<double>(n), 3.0);
    // Above 60 pixels nothing is white.
    for (const TextLine& l : lines) {
        EXPECT_GE(l.top, 60);
    }
}

// The real state machine on screen, over a scripted client whose download
// stays in the middle: the window shows the progress; Escape asks "Download
// annullato"; while that box is open the ticks do nothing; OK ends the dialog
// at once with the task cancelled.
class WatchedDlg : public zavora::DownloadDlg {
public:
    explicit WatchedDlg(const std::wstring& dest)
        : DownloadDlg(dest, L"https://files.example/vxo/2319/", kTitle, 0xFFFFFF) {}
    void OnTimer(unsigned id) override {
        DownloadDlg::OnTimer(id);
        if (++ticks > 300) {
            ADD_FAILURE() << "the download dialog ran out of ticks";
            EndDialog(-1);
            return;
        }
        if (onTick) {
            onTick();
        }
    }
    int ticks = 0;
    std::function<void()> onTick;
};

TEST(WindowLayer, TheDownloadShowsItsProgressAndEscapeCancelsIt) {
    zvtest::TempDir tmp;
    zvtest::FakeServer server;
    zvtest::FakeClientScope clients(server);
    const std::wstring base = L"https://files.example/vxo/2319/";
    server.files[base + L"manifest.dat"] = "Files=1\r\nbig.bin=3145728,1\r\n";
    server.steps = {3, 6, 9, 12, 15, 18, 21, 24, 27, 30};
    server.hold.push_back(base + L"big.bin");
    zavora::App app;
    app.MakeCurrent();
    app.m_logPath = zavora::ui::fromUtf8(tmp.file("downloader.log"));
    WatchedDlg dlg(zavora::ui::fromUtf8(tmp.path() + "/"));
    app.m_pMainWnd = &dlg;
    Xdotool xdo;
    Rect dialogRect;
    std::wstring fileLine;
    std::wstring totalLine;
    bool escaped = false;
    bool boxSeen = false;
    int pollsAtBox = 0;
    int boxTicks = 0;
    Clock::time_point okClicked;
    dlg.onTick = [&] {
        int x = 0;
        int y = 0;
        if (!escaped) {
            std::wstring line = dlg.GetDlgItemText(124);
            if (line == L"Downloading: big.bin (15%)" &&
                FltkUi::windowRectOnScreen(kDialogCaption, dialogRect)) {
                fileLine = line;
                totalLine = dlg.GetDlgItemText(125);
                escaped = true;
                xdo.run(keyInto(dialogRect, "Quorvia Software Downloader", "Escape"));
            }
            return;
        }
        if (!boxSeen && FltkUi::buttonCentreOnScreen(L"OK", x, y)) {
            boxSeen = true;
            pollsAtBox = server.polls;
        }
        // Some ticks pass with the box open before it is answered.
        if (boxSeen && ++boxTicks == 5) {
            EXPECT_TRUE(FltkUi::buttonCentreOnScreen(L"OK", x, y));
            okClicked = Clock::now();
            xdo.run({pointAt(x, y) + " click 1"});
        }
    };
    EXPECT_EQ(dlg.DoModal(), zavora::ui::IDCANCEL);
    Clock::duration closing = Clock::now() - okClicked;
    xdo.wait();
    app.m_pMainWnd = nullptr;
    EXPECT_EQ(fileLine, L"Downloading: big.bin (15%)");
    EXPECT_EQ(totalLine.rfind(L"Avanzamento tot.: 0/3 MB", 0), 0u) << zavora::ui::toUtf8(totalLine);
    ASSERT_TRUE(boxSeen);
    EXPECT_GE(boxTicks, 5);
    EXPECT_EQ(server.polls, pollsAtBox);
    EXPECT_EQ(server.cancels, 1);
    EXPECT_LT(closing, std::chrono::seconds(2));
}

}  // namespace
