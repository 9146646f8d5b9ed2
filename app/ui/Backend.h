#pragma once
// The interface that a window backend implements: the FLTK backend for the
// program, the fake one for tests. The dialog code never sees it; it talks to
// Dialog, ChildWindow and the free functions of Dialog.h.

#include <cstdint>
#include <memory>
#include <string>

#include "app/ui/UiTypes.h"

namespace zavora::ui {

class ChildWindow;
class Dialog;

// What a child window paints on.
class Canvas {
public:
    virtual ~Canvas() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // Fills the whole canvas with one colour.
    virtual void fill(ColorRef color) = 0;
    // Copies an RGB picture of w x h pixels with its top left corner at (x, y),
    // clipped to the canvas.
    virtual void drawRgb(const uint8_t* rgb, int w, int h, int x, int y) = 0;
    // Draws text over what is there (transparent background) inside `box`:
    // broken into lines at blanks to fit its width, each line centred, the
    // first line at its top, clipped to it. Every character stands for itself
    // ('&' and '@' included).
    virtual void drawTextCentredWrapped(const std::wstring& text, const Rect& box, ColorRef color,
                                        const Font& font) = 0;
};

// One dialog on screen (or in the fake), made by Backend::createDialog for the
// duration of Dialog::DoModal. Item ids are those of the template.
class DialogWindow {
public:
    virtual ~DialogWindow() = default;

    virtual void setItemText(int id, const std::wstring& text) = 0;
    virtual std::wstring itemText(int id) const = 0;
    virtual void showItem(int id, bool show) = 0;
    virtual void enableItem(int id, bool enable) = 0;
    // Position of a progress bar, 0..100.
    virtual void setProgressPos(int id, unsigned pos) = 0;
    // The item's rectangle in client pixels; false for an unknown id.
    virtual bool itemRect(int id, Rect& out) const = 0;

    // Places a child window that paints itself; it stays until the dialog
    // window is destroyed (which calls the child's detach).
    virtual void addChild(ChildWindow& child, int id, const Rect& rect) = 0;
    virtual void invalidateChild(ChildWindow& child) = 0;

    // The window's icon (RGBA), shown by the desktop for the window and when
    // it is minimised.
    virtual void setIcon(const ImageView& icon) = 0;
    // Adds a command to the window's menu (a right-click menu: this desktop
    // has no system menu); choosing it calls Dialog::OnSysCommand(cmd).
    virtual void addMenuCommand(unsigned cmd, const std::wstring& text) = 0;

    // A repeating timer calling Dialog::OnTimer(id) every `ms` milliseconds,
    // also while a message box of the program is open. Setting an existing id
    // restarts it.
    virtual void setTimer(unsigned id, unsigned ms) = 0;
    virtual void killTimer(unsigned id) = 0;

    // Paints what is due now.
    virtual void update() = 0;

    // Shows the window and runs the modal loop until endModal; returns its
    // result. When endModal came first, returns at once without showing.
    virtual int runModal() = 0;
    virtual void endModal(int result) = 0;
};

class Backend {
public:
    virtual ~Backend() = default;

    // Builds the window and the controls of `tmpl` for `owner`, not yet shown.
    // Close box and Escape call owner.OnCancel(); button 1 calls OnOK and
    // button 2 OnCancel.
    virtual std::unique_ptr<DialogWindow> createDialog(Dialog& owner, const DlgTemplate& tmpl) = 0;

    // A modal message box; owner may be null. Returns IDOK, IDCANCEL,
    // IDRETRY, IDYES or IDNO. Timers keep calling their dialogs while it is
    // open. Escape and the close box answer Cancel (OK for a box with only
    // OK); a Yes/No box cannot be closed that way.
    virtual int messageBox(Dialog* owner, const std::wstring& text, const std::wstring& caption,
                           BoxButtons buttons, BoxIcon icon) = 0;

    // Handles the window events that are waiting, once, without waiting for
    // more. Timer ticks falling due meanwhile are dropped, so that no tick
    // reaches a dialog from inside the code that pumps.
    virtual void pumpMessages() = 0;

    // Milliseconds of a monotonic clock as a wrapping 32-bit count.
    virtual uint32_t tickCount() = 0;
};

// The backend that Dialog and the free functions use. The program installs the
// FLTK backend at start, tests a fake one; the caller keeps it alive while it
// is installed. Null uninstalls.
void setBackend(Backend* backend);
Backend* currentBackend();

}  // namespace zavora::ui
