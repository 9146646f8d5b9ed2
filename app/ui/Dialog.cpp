/*
 * Forwards dialog and child window calls to the window made by the installed backend. That window
 * exists only inside DoModal, so item, timer and menu calls do nothing before or after it. A child
 * window keeps a plain pointer to the window from Create until Detach. Message boxes and event
 * pumping go straight to the backend, so setBackend must come first for them as well as for
 * dialogs.
 */
#include "app/ui/Dialog.h"

#include <atomic>

#include "core/os/Clock.h"

namespace zavora::ui {

namespace {

// Written and read on the UI thread; atomic so that a test's watchdog thread
// may look at it too.
std::atomic<Backend*> g_backend{nullptr};

}  // namespace

void setBackend(Backend* backend) { g_backend.store(backend); }

Backend* currentBackend() { return g_backend.load(); }

// ---- Dialog ----

Dialog::Dialog(const DlgTemplate& tmpl) : m_template(tmpl) {}

Dialog::~Dialog() = default;

int Dialog::DoModal() {
    Backend* backend = currentBackend();
    // m_running refuses a second DoModal on the same object, which would replace the window that
    // the first one is still running.
    if (backend == nullptr || m_running) {
        return -1;
    }
    m_running = true;
    m_window = backend->createDialog(*this, m_template);
    if (!m_window) {
        m_running = false;
        return -1;
    }
    // The window must exist by now, since the item calls made in OnInitDialog are forwarded to it.
    // EndDialog called there makes runModal return at once without showing.
    OnInitDialog();
    int result = m_window->runModal();
    // Runs while the window still exists, so item texts can still be read here.
    OnDestroy();
    // The window's destructor detaches the children.
    m_window.reset();
    m_running = false;
    return result;
}

void Dialog::EndDialog(int result) {
    if (m_window) {
        m_window->endModal(result);
    }
}

void Dialog::SetDlgItemText(int id, const std::wstring& text) {
    if (m_window) {
        m_window->setItemText(id, text);
    }
}

std::wstring Dialog::GetDlgItemText(int id) const {
    return m_window ? m_window->itemText(id) : std::wstring();
}

void Dialog::ShowDlgItem(int id, bool show) {
    if (m_window) {
        m_window->showItem(id, show);
    }
}

void Dialog::EnableDlgItem(int id, bool enable) {
    if (m_window) {
        m_window->enableItem(id, enable);
    }
}

void Dialog::SetProgressPos(int id, unsigned pos) {
    if (m_window) {
        m_window->setProgressPos(id, pos);
    }
}

bool Dialog::GetDlgItemRect(int id, Rect& out) const {
    return m_window && m_window->itemRect(id, out);
}

void Dialog::SetIcon(const ImageView& icon) {
    if (m_window) {
        m_window->setIcon(icon);
    }
}

void Dialog::AppendMenuCommand(unsigned cmd, const std::wstring& text) {
    if (m_window) {
        m_window->addMenuCommand(cmd, text);
    }
}

unsigned Dialog::SetTimer(unsigned id, unsigned ms) {
    if (!m_window) {
        return 0;
    }
    m_window->setTimer(id, ms);
    return id;
}

void Dialog::KillTimer(unsigned id) {
    if (m_window) {
        m_window->killTimer(id);
    }
}

void Dialog::UpdateWindow() {
    if (m_window) {
        m_window->update();
    }
}

int Dialog::MessageBox(const std::wstring& text, const std::wstring& caption, BoxButtons buttons,
                       BoxIcon icon) {
    // The ui:: is needed: inside the class the plain name finds this member instead of the free
    // function.
    return ui::MessageBox(this, text, caption, buttons, icon);
}

// ---- ChildWindow ----

bool ChildWindow::Create(Dialog& parent, int id, const Rect& rect) {
    DialogWindow* window = parent.Window();
    if (window == nullptr || m_parent != nullptr) {
        return false;
    }
    // Set before addChild, so an Invalidate made during that call already reaches the window.
    m_parent = window;
    window->addChild(*this, id, rect);
    return true;
}

void ChildWindow::Invalidate() {
    if (m_parent != nullptr) {
        m_parent->invalidateChild(*this);
    }
}

void ChildWindow::Detach() {
    // OnDestroy runs with the window pointer still set. Clearing it afterwards makes a second
    // Detach do nothing and lets Create succeed again.
    if (m_parent != nullptr) {
        OnDestroy();
        m_parent = nullptr;
    }
}

// ---- Free services ----

int MessageBox(Dialog* owner, const std::wstring& text, const std::wstring& caption,
               BoxButtons buttons, BoxIcon icon) {
    Backend* backend = currentBackend();
    // Without a backend no box is shown and the answer is 0.
    return backend != nullptr ? backend->messageBox(owner, text, caption, buttons, icon) : 0;
}

void PumpWaitingMessages() {
    if (Backend* backend = currentBackend()) {
        backend->pumpMessages();
    }
}

uint32_t GetTickCount() {
    Backend* backend = currentBackend();
    return backend != nullptr ? backend->tickCount() : os::getTickCount();
}

}  // namespace zavora::ui
