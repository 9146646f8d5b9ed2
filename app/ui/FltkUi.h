#pragma once
// The window backend of the program, over FLTK 1.3 on X11. This header does
// not include FLTK; only FltkUi.cpp does.

#include <cstdint>
#include <memory>
#include <string>

#include "app/ui/Backend.h"

namespace zavora::ui {

// Dialogs become double-buffered windows centred on the screen, built from
// their templates in pixels (UiTypes.h); message boxes are modal windows of
// our own with the Italian button labels. Timers are FLTK timeouts that keep
// running inside every nested modal loop. One instance per process, used on
// the thread that made it.
class FltkUi : public Backend {
public:
    // Opens the X display ($DISPLAY); without one FLTK ends the process with
    // its message.
    FltkUi();
    ~FltkUi() override;

    std::unique_ptr<DialogWindow> createDialog(Dialog& owner, const DlgTemplate& tmpl) override;
    int messageBox(Dialog* owner, const std::wstring& text, const std::wstring& caption,
                   BoxButtons buttons, BoxIcon icon) override;
    void pumpMessages() override;
    uint32_t tickCount() override;

    // ---- For tests that drive the screen ----
    // The screen position of the centre of the button labelled `label` in the
    // innermost shown window that has one; false when there is none.
    static bool buttonCentreOnScreen(const std::wstring& label, int& x, int& y);
    // The screen rectangle of the shown window titled `caption`.
    static bool windowRectOnScreen(const std::wstring& caption, Rect& out);
    // Sends every drawing request and waits until the X server has done them.
    static void syncDisplay();
};

}  // namespace zavora::ui
