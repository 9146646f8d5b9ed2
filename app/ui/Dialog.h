#pragma once
// Modal dialogs built from templates, the child windows they hold, and the
// free window services of the application (message boxes, the message pump,
// the tick count). Everything here runs on the UI thread.

#include <cstdint>
#include <memory>
#include <string>

#include "app/ui/Backend.h"
#include "app/ui/UiTypes.h"

namespace zavora::ui {

// Base of the application's dialogs. DoModal builds the window from the
// template through the installed backend, calls OnInitDialog, shows it and
// runs the modal loop until EndDialog; then OnDestroy runs and the window is
// gone. The handlers run on the UI thread from inside DoModal.
//
// Control operations on a dialog without a window do nothing (getters return
// empty values).
class Dialog {
public:
    explicit Dialog(const DlgTemplate& tmpl);
    virtual ~Dialog();
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    // Runs the dialog; returns the EndDialog result, or -1 when no backend is
    // installed or the dialog is already running.
    int DoModal();
    // Ends the modal loop with `result` once the current handler returns.
    void EndDialog(int result);
    // True from the window's creation (before OnInitDialog) until OnDestroy
    // has returned.
    bool HasWindow() const { return m_window != nullptr; }

    const DlgTemplate& Template() const { return m_template; }

    void SetDlgItemText(int id, const std::wstring& text);
    std::wstring GetDlgItemText(int id) const;
    void ShowDlgItem(int id, bool show);
    void EnableDlgItem(int id, bool enable);
    void SetProgressPos(int id, unsigned pos);
    // The item's rectangle in client pixels; false without a window or for an
    // unknown id.
    bool GetDlgItemRect(int id, Rect& out) const;
    void SetIcon(const ImageView& icon);
    void AppendMenuCommand(unsigned cmd, const std::wstring& text);
    // Starts a repeating timer; returns `id`, or 0 without a window.
    unsigned SetTimer(unsigned id, unsigned ms);
    void KillTimer(unsigned id);
    void UpdateWindow();
    // A message box owned by this dialog.
    int MessageBox(const std::wstring& text, const std::wstring& caption, BoxButtons buttons,
                   BoxIcon icon);

    // The backend's window while it exists (for ChildWindow).
    DialogWindow* Window() const { return m_window.get(); }

    // ---- Handlers ----
    // Before the window is shown; the result is not used.
    virtual bool OnInitDialog() { return true; }
    // Button 1 (and Return where button 1 is the default button).
    virtual void OnOK() { EndDialog(IDOK); }
    // Button 2, Escape and the close box.
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    virtual void OnTimer(unsigned /*id*/) {}
    // A command of the window menu (AppendMenuCommand).
    virtual void OnSysCommand(unsigned /*cmd*/) {}
    // After the modal loop, while the window still exists.
    virtual void OnDestroy() {}

private:
    const DlgTemplate& m_template;
    std::unique_ptr<DialogWindow> m_window;
    bool m_running = false;
};

// A window inside a dialog that paints itself (the backend calls OnPaint
// whenever the window needs it; the background is never erased separately).
class ChildWindow {
public:
    ChildWindow() = default;
    virtual ~ChildWindow() = default;
    ChildWindow(const ChildWindow&) = delete;
    ChildWindow& operator=(const ChildWindow&) = delete;

    // Places the child in `parent` at `rect` (client pixels) with id `id`.
    // False when the parent has no window.
    bool Create(Dialog& parent, int id, const Rect& rect);
    bool HasWindow() const { return m_parent != nullptr; }
    // Asks for a repaint.
    void Invalidate();

    virtual void OnPaint(Canvas& canvas) = 0;
    virtual void OnDestroy() {}

    // Called by the backend when the dialog's window goes away.
    void Detach();

private:
    DialogWindow* m_parent = nullptr;
};

// A message box owned by `owner` (may be null) through the installed backend;
// 0 when none is installed.
int MessageBox(Dialog* owner, const std::wstring& text, const std::wstring& caption,
               BoxButtons buttons, BoxIcon icon);
// Lets the waiting window events through once, dropping timer ticks (see
// Backend::pumpMessages).
void PumpWaitingMessages();
// The backend's tick count (the monotonic clock when none is installed).
uint32_t GetTickCount();

}  // namespace zavora::ui
