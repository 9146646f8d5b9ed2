// The download dialog's window, panel, About box, cancel box and abort
// pattern, through the fake window backend.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/res/Resources.h"
#include "app/src/App.h"
#include "app/src/BicubicScaler.h"
#include "app/src/CAboutDlg.h"
#include "app/src/DownloadDlg.h"
#include "app/ui/FakeUi.h"

namespace {

using zavora::DownloadDlg;
using zavora::ui::BoxButtons;
using zavora::ui::BoxIcon;
using zavora::ui::FakeWindow;

// The title holds an &, which window text may treat as a shortcut mark; the label and the panel
// are both compared with the whole string, so a changed title is noticed.
constexpr const wchar_t* kTitle = L"Quorvia Verdalia 2023 Aggiornamento 23.19 & co @ casa";

// A dialog whose ticks can be watched and steered.
class TestDlg : public DownloadDlg {
public:
    TestDlg() : DownloadDlg(L"/tmp/dest/", L"https://files.example/", kTitle, 0xFFFFFF) {}
    // The base handler is not called, so no download work runs on a tick. The count goes up before
    // the hook runs, so onTick sees its own tick included. The hook is optional, and calling an
    // empty std::function would throw.
    void OnTimer(unsigned id) override {
        ++ticks;
        lastTimer = id;
        if (onTick) {
            onTick();
        }
    }
    unsigned ticks = 0;
    unsigned lastTimer = 0;
    std::function<void()> onTick;
};

// Builds the fake backend and the app before the dialog. Tests that only need one action inside
// the window use run(); those that must also answer other windows or watch the timer set up the
// loop themselves.
class DownloadDialog : public ::testing::Test {
protected:
    zavora::ui::FakeUiScope fake;
    zavora::App app;
    TestDlg dlg;

    void SetUp() override {
        app.MakeCurrent();
        app.m_pMainWnd = &dlg;
    }

    // Runs the dialog; `body` runs once on its first step with its window.
    int run(const std::function<void(FakeWindow&)>& body) {
        bool done = false;
        fake.ui.step = [&](FakeWindow& w) {
            if (&w.owner == &dlg && !done) {
                // Set before body runs, so that steps caused by body itself cannot start it again.
                done = true;
                body(w);
            }
        };
        fake.ui.maxSteps = 50;
        int result = dlg.DoModal();
        // The step function refers to done and body, which are gone once this returns.
        fake.ui.step = nullptr;
        return result;
    }
};

TEST_F(DownloadDialog, InitialisationPreparesTheWindow) {
    int result = run([&](FakeWindow& w) {
        EXPECT_EQ(w.tmpl.id, zavora::res::kIddDownload);
        EXPECT_EQ(std::wstring(w.tmpl.caption), L"Quorvia Software Downloader");
        // The About command in the window menu.
        ASSERT_EQ(w.menu.size(), 1u);
        // The id is a multiple of 16 because the low four bits of a window menu command are
        // ignored when it is matched.
        EXPECT_EQ(w.menu[0].first, 16u);
        EXPECT_EQ(w.menu[0].second, L"&Info su Quorvia Software Downloader...");
        // The panel in place of control 127, which is hidden and disabled.
        ASSERT_EQ(w.children.size(), 1u);
        EXPECT_EQ(w.children[0].id, 127);
        EXPECT_EQ(w.children[0].rect.left, 0);
        EXPECT_EQ(w.children[0].rect.top, 0);
        EXPECT_EQ(w.children[0].rect.width(), 130);
        EXPECT_EQ(w.children[0].rect.height(), 270);
        EXPECT_FALSE(w.items[127].visible);
        EXPECT_FALSE(w.items[127].enabled);
        EXPECT_EQ(w.icon.pixels, zavora::res::Icon(zavora::res::kIdrIcon).pixels);
        EXPECT_EQ(w.items[126].text, std::wstring(L"Downloading ") + kTitle);
        EXPECT_EQ(w.items[124].text, L"Connessione al server...");
        // Counted first, because indexing the map with a missing id would add an entry. An ASSERT
        // in this lambda leaves only the lambda, not the test.
        ASSERT_EQ(w.timers.count(100), 1u);
        EXPECT_EQ(w.timers[100], 200u);
        EXPECT_GE(w.updates, 1u);
        dlg.EndDialog(zavora::ui::IDOK);
    });
    EXPECT_EQ(result, zavora::ui::IDOK);
    EXPECT_EQ(dlg.m_timerId, 0u);  // stopped when the window went
    EXPECT_FALSE(dlg.m_panel.HasWindow());
}

TEST_F(DownloadDialog, ControlsAreAddressedById) {
    run([&](FakeWindow& w) {
        dlg.SetDlgItemText(124, L"Downloading: setup.exe (50%)");
        EXPECT_EQ(dlg.GetDlgItemText(124), L"Downloading: setup.exe (50%)");
        dlg.SetProgressPos(123, 57);
        EXPECT_EQ(w.items[123].progress, 57u);
        // Positions above 100 are held at 100.
        dlg.SetProgressPos(123, 250);
        EXPECT_EQ(w.items[123].progress, 100u);
        dlg.ShowDlgItem(125, false);
        dlg.EnableDlgItem(2, false);
        EXPECT_FALSE(w.items[125].visible);
        EXPECT_FALSE(w.items[2].enabled);
        zavora::ui::Rect r;
        ASSERT_TRUE(dlg.GetDlgItemRect(123, r));
        // 94, 84, 200, 14 dialog units.
        EXPECT_EQ(r.left, 141);
        EXPECT_EQ(r.top, 136);  // 136.5 rounds down
        EXPECT_EQ(r.width(), 300);
        // Both edges are converted and rounded down, and the height is their difference. At 1.625
        // pixels a unit the top is 84 * 1.625 = 136.5, so 136, and the bottom is 98 * 1.625 =
        // 159.25, so 159, which leaves 23. Converting the height alone would give 14 * 1.625 =
        // 22.75, so 22.
        EXPECT_EQ(r.height(), 23);  // down to 159.25
        EXPECT_FALSE(dlg.GetDlgItemRect(999, r));
        dlg.EndDialog(zavora::ui::IDOK);
    });
    // Without a window the controls are out of reach.
    dlg.SetDlgItemText(124, L"x");
    EXPECT_EQ(dlg.GetDlgItemText(124), L"");
    // 0 means that no timer was started; m_timerId holds the same value once the window has gone.
    EXPECT_EQ(dlg.SetTimer(100, 200), 0u);
}

TEST_F(DownloadDialog, ThePanelDrawsThePictureAndTheTitle) {
    run([&](FakeWindow& w) {
        zavora::ui::FakeCanvas canvas = w.paintChild(127);
        ASSERT_EQ(canvas.width(), 130);
        ASSERT_EQ(canvas.height(), 270);
        std::vector<uint8_t> expected;
        ASSERT_TRUE(zavora::scaleBicubic(zavora::res::Picture(zavora::res::kIdbPanelPicture), 130,
                                         270, expected));
        // The picture fills the whole panel, stretched to 130x270 by the same scaler. The fake
        // canvas keeps text apart from pixels, so the title does not disturb this comparison.
        EXPECT_EQ(canvas.pixels(), expected);
        ASSERT_EQ(canvas.texts().size(), 1u);
        const auto& t = canvas.texts()[0];
        EXPECT_EQ(t.text, kTitle);
        EXPECT_EQ(t.box.left, 0);
        // The title's box starts 60 pixels down and reaches the bottom edge, so it is 210 pixels
        // high.
        EXPECT_EQ(t.box.top, 60);
        EXPECT_EQ(t.box.right, 130);
        EXPECT_EQ(t.box.bottom, 270);
        EXPECT_EQ(t.color, 0xFFFFFFu);
        EXPECT_EQ(t.font.pixelHeight, 16);
        EXPECT_EQ(t.font.weight, 400);
        // Painting again gives the same picture.
        EXPECT_EQ(w.paintChild(127).pixels(), expected);
        dlg.EndDialog(zavora::ui::IDOK);
    });
}

TEST_F(DownloadDialog, APanelWithoutPictureIsWhite) {
    // The panel is drawn directly, with neither a window nor a parent dialog.
    zavora::PanelCtrl panel;
    panel.SetText(L"x");
    zavora::ui::FakeCanvas canvas(4, 3);
    panel.drawPanel(canvas);
    EXPECT_EQ(canvas.pixels(), std::vector<uint8_t>(4 * 3 * 3, 255));
    ASSERT_EQ(canvas.texts().size(), 1u);
}

TEST_F(DownloadDialog, TheMenuOpensTheAboutBox) {
    std::vector<std::wstring> seen;
    bool chosen = false;
    // run() is not used here because the About box's own window has to be answered too. Its modal
    // loop runs inside chooseMenu and calls this same function again, so chosen is set before the
    // first command is sent.
    fake.ui.step = [&](FakeWindow& w) {
        if (w.tmpl.id == zavora::res::kIddAbout) {
            seen.push_back(w.tmpl.caption);
            w.owner.OnOK();  // OK closes it
            return;
        }
        if (!chosen) {
            chosen = true;
            w.chooseMenu(16);
            // 16 | 0xF is 31; with the low four bits cleared it is 16 again, so the box opens a
            // second time.
            w.chooseMenu(16 | 0xF);  // the low four bits are not looked at
            // 32 keeps its value when the low bits are cleared, matches no About command and opens
            // nothing.
            w.chooseMenu(32);
            dlg.EndDialog(zavora::ui::IDOK);
        }
    };
    fake.ui.maxSteps = 50;
    EXPECT_EQ(dlg.DoModal(), zavora::ui::IDOK);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], L"Info download");
    // The download dialog and two About boxes.
    EXPECT_EQ(fake.ui.windowsCreated, 3u);
}

TEST_F(DownloadDialog, TheAboutBoxTemplate) {
    const zavora::ui::DlgTemplate* t = zavora::res::DialogTemplate(zavora::res::kIddAbout);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->cx, 170);
    EXPECT_EQ(t->cy, 62);
    // Stops the test before the items are indexed if the template holds a different number.
    ASSERT_EQ(t->itemCount, 4u);
    EXPECT_EQ(t->items[0].kind, zavora::ui::ItemKind::Picture);
    EXPECT_EQ(t->items[0].image->pixels, zavora::res::Icon(zavora::res::kIdrIcon).pixels);
    EXPECT_EQ(std::wstring(t->items[1].text), L"Quorvia Software Downloader");
    EXPECT_TRUE(t->items[1].style & zavora::ui::kStyleNoPrefix);
    EXPECT_EQ(std::wstring(t->items[2].text), L"\u00A9 2023 Quorvia Software");
    EXPECT_EQ(t->items[3].id, zavora::ui::IDOK);
    EXPECT_EQ(t->items[3].kind, zavora::ui::ItemKind::DefaultButton);
    EXPECT_EQ(std::wstring(t->items[3].text), L"OK");
    zavora::CAboutDlg about;
    // Closes the box by its other way out, so the result must be IDCANCEL and not IDOK.
    fake.ui.step = [](FakeWindow& w) { w.owner.OnCancel(); };
    EXPECT_EQ(about.DoModal(), zavora::ui::IDCANCEL);
}

TEST_F(DownloadDialog, CancelShowsTheCancelBoxAndEnds) {
    // Without a window nothing happens.
    dlg.OnCancel();
    EXPECT_TRUE(fake.ui.boxes.empty());

    // With a window, the box is shown and the dialog then ends with IDCANCEL.
    int result = run([&](FakeWindow&) { dlg.OnCancel(); });
    EXPECT_EQ(result, zavora::ui::IDCANCEL);
    ASSERT_EQ(fake.ui.boxes.size(), 1u);
    EXPECT_EQ(fake.ui.boxes[0].text, L"Download annullato");
    EXPECT_EQ(fake.ui.boxes[0].caption, L"Quorvia Software Downloader");
    EXPECT_EQ(fake.ui.boxes[0].icon, BoxIcon::Information);
    EXPECT_EQ(fake.ui.boxes[0].buttons, BoxButtons::Ok);
    EXPECT_TRUE(fake.ui.boxes[0].owned);
}

TEST_F(DownloadDialog, AbortShowsItsBoxButNoCancelBox) {
    // Ticks run while the error box is open; whatever they do, the abort stands.
    fake.ui.answerNextBox(zavora::ui::IDOK, 3);
    // The hook undoes the abort on each of the three ticks. For the flags to be right at the end,
    // Abort has to set them after the box has closed; setting them only before it opened would
    // leave m_aborted false and m_finished true.
    dlg.onTick = [&] {
        dlg.m_aborted = false;
        dlg.m_finished = true;
    };
    int result = run([&](FakeWindow&) { dlg.Abort(L"Error reading /d/100%.dat"); });
    EXPECT_EQ(result, zavora::ui::IDCANCEL);
    EXPECT_EQ(dlg.ticks, 3u);
    EXPECT_TRUE(dlg.m_aborted);
    EXPECT_FALSE(dlg.m_finished);
    // Abort ends with IDCANCEL just as a cancel does, but the only box is its own. The percent
    // sign in the message must come through as plain text.
    ASSERT_EQ(fake.ui.boxes.size(), 1u);
    EXPECT_EQ(fake.ui.boxes[0].text, L"Error reading /d/100%.dat");
    EXPECT_EQ(fake.ui.boxes[0].caption, L"Errore");
    EXPECT_EQ(fake.ui.boxes[0].icon, BoxIcon::Error);
    EXPECT_TRUE(fake.ui.boxes[0].owned);
}

TEST_F(DownloadDialog, AbortWithoutMessageShowsNoBox) {
    // Starts as true, so that the false checked below has to be written during the run.
    dlg.m_finished = true;
    int result = run([&](FakeWindow&) { dlg.Abort(L""); });
    EXPECT_EQ(result, zavora::ui::IDCANCEL);
    EXPECT_TRUE(fake.ui.boxes.empty());
    EXPECT_TRUE(dlg.m_aborted);
    EXPECT_FALSE(dlg.m_finished);
}

TEST_F(DownloadDialog, TicksReachTheDialogEvery200Ms) {
    uint32_t first = 0;
    dlg.onTick = [&] {
        if (dlg.ticks == 1) {
            first = zavora::ui::GetTickCount();
        }
        if (dlg.ticks == 5) {
            // From tick 1 to tick 5 there are four intervals, 800 ms in all. Unsigned subtraction
            // keeps the difference right even if the counter wraps in between.
            EXPECT_EQ(zavora::ui::GetTickCount() - first, 4u * 200u);
            dlg.EndDialog(zavora::ui::IDOK);
        }
    };
    fake.ui.maxSteps = 50;
    EXPECT_EQ(dlg.DoModal(), zavora::ui::IDOK);
    EXPECT_EQ(dlg.ticks, 5u);
    // The same timer id that the dialog registers when its window is prepared.
    EXPECT_EQ(dlg.lastTimer, 100u);
    EXPECT_FALSE(fake.ui.stalled);
}

}  // namespace
