#pragma once
// A window backend for tests: nothing is shown; texts, bars, boxes and paints
// are recorded, message boxes are answered from a script, and the test drives
// the timer and the tick count.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/ui/Backend.h"

namespace zavora::ui {

// A canvas that keeps an RGB picture and records the texts drawn on it.
class FakeCanvas : public Canvas {
public:
    struct TextDraw {
        std::wstring text;
        Rect box;
        ColorRef color;
        Font font;
    };

    FakeCanvas(int w, int h);
    int width() const override { return m_w; }
    int height() const override { return m_h; }
    void fill(ColorRef color) override;
    void drawRgb(const uint8_t* rgb, int w, int h, int x, int y) override;
    void drawTextCentredWrapped(const std::wstring& text, const Rect& box, ColorRef color,
                                const Font& font) override;

    // h rows of w RGB pixels.
    const std::vector<uint8_t>& pixels() const { return m_pixels; }
    const std::vector<TextDraw>& texts() const { return m_texts; }

private:
    int m_w;
    int m_h;
    std::vector<uint8_t> m_pixels;
    std::vector<TextDraw> m_texts;
};

class FakeUi;

// The recorded state of one dialog window.
class FakeWindow : public DialogWindow {
public:
    struct Item {
        std::wstring text;
        bool visible = true;
        bool enabled = true;
        unsigned progress = 0;
        Rect rect;
    };
    struct Child {
        ChildWindow* window;
        int id;
        Rect rect;
    };

    FakeWindow(FakeUi& ui, Dialog& owner, const DlgTemplate& tmpl);
    ~FakeWindow() override;

    void setItemText(int id, const std::wstring& text) override;
    std::wstring itemText(int id) const override;
    void showItem(int id, bool show) override;
    void enableItem(int id, bool enable) override;
    void setProgressPos(int id, unsigned pos) override;
    bool itemRect(int id, Rect& out) const override;
    void addChild(ChildWindow& child, int id, const Rect& rect) override;
    void invalidateChild(ChildWindow& child) override;
    void setIcon(const ImageView& icon) override;
    void addMenuCommand(unsigned cmd, const std::wstring& text) override;
    void setTimer(unsigned id, unsigned ms) override;
    void killTimer(unsigned id) override;
    void update() override { ++updates; }
    int runModal() override;
    void endModal(int result) override;

    // Delivers one tick of each running timer (in id order): the tick count
    // advances by the timer's period, then the dialog's OnTimer runs.
    void deliverTicks();
    // Paints a child into a new canvas of its size.
    FakeCanvas paintChild(int id);
    // Chooses a menu command (OnSysCommand).
    void chooseMenu(unsigned cmd);

    Dialog& owner;
    const DlgTemplate& tmpl;
    std::map<int, Item> items;
    std::vector<Child> children;
    ImageView icon;
    std::vector<std::pair<unsigned, std::wstring>> menu;
    std::map<unsigned, unsigned> timers;  // id -> period
    unsigned ticksDelivered = 0;
    unsigned updates = 0;
    bool shown = false;
    bool ended = false;
    int result = 0;

private:
    FakeUi& m_ui;
};

class FakeUi : public Backend {
public:
    struct BoxRecord {
        std::wstring text;
        std::wstring caption;
        BoxButtons buttons;
        BoxIcon icon;
        bool owned;
        int answer;
    };
    struct Answer {
        int result;
        unsigned ticks;  // timer ticks delivered while the box is open
    };

    FakeUi();
    ~FakeUi() override;

    std::unique_ptr<DialogWindow> createDialog(Dialog& owner, const DlgTemplate& tmpl) override;
    int messageBox(Dialog* owner, const std::wstring& text, const std::wstring& caption,
                   BoxButtons buttons, BoxIcon icon) override;
    void pumpMessages() override;
    uint32_t tickCount() override { return tick; }

    // Queues the answer of the next message box; without one a box answers
    // with its first button and delivers no ticks.
    void answerNextBox(int result, unsigned ticksWhileOpen = 0) {
        answers.push_back(Answer{result, ticksWhileOpen});
    }

    // The innermost open dialog window, or null.
    FakeWindow* topWindow() const { return open.empty() ? nullptr : open.back(); }
    // Delivers one tick of every running timer of every open window.
    void deliverTicks();

    // The modal loop of a dialog: each step calls `step` (when set) with the
    // window, then, unless the dialog has ended, delivers one round of timer
    // ticks. A dialog with neither ends after maxSteps with -1 (and `stalled`
    // set) instead of hanging.
    std::function<void(FakeWindow&)> step;
    unsigned maxSteps = 10000;
    bool stalled = false;

    // Called on every pump (after counting it).
    std::function<void()> onPump;
    // Called with each box once it is recorded, before its ticks run.
    std::function<void(const BoxRecord&)> onBox;

    uint32_t tick = 1000;
    std::deque<Answer> answers;
    std::vector<BoxRecord> boxes;
    unsigned pumps = 0;
    // Ticks that fell due during a pump and were dropped: one per running
    // timer of the open windows.
    unsigned droppedTicks = 0;
    std::vector<FakeWindow*> open;
    // Windows made so far (each until its dialog has ended).
    unsigned windowsCreated = 0;
};

// Installs a fake backend for the lifetime of the object.
class FakeUiScope {
public:
    FakeUiScope() { setBackend(&ui); }
    ~FakeUiScope() { setBackend(nullptr); }
    FakeUiScope(const FakeUiScope&) = delete;
    FakeUiScope& operator=(const FakeUiScope&) = delete;
    FakeUi ui;
};

}  // namespace zavora::ui
