/*
 * Simulates the window backend in memory, so that dialog code can run without a display. FakeUi
 * gives each dialog a FakeWindow, which keeps what the dialog sets and stays in the `open` list
 * while its modal loop runs. The loop, the message boxes and the pump all work from that list, so
 * a box or dialog opened from a handler also ticks the dialogs beneath it. In this code `tick`
 * moves when a timer is delivered, by that timer's period, and not with real time.
 */
#include "app/ui/FakeUi.h"

#include <algorithm>

#include "app/ui/Dialog.h"

namespace zavora::ui {

// ---- FakeCanvas ----

FakeCanvas::FakeCanvas(int w, int h)
    : m_w(std::max(w, 0)), m_h(std::max(h, 0)), m_pixels(static_cast<size_t>(m_w) * m_h * 3, 0) {}

void FakeCanvas::fill(ColorRef color) {
    for (size_t i = 0; i < m_pixels.size(); i += 3) {
        m_pixels[i] = redOf(color);
        m_pixels[i + 1] = greenOf(color);
        m_pixels[i + 2] = blueOf(color);
    }
}

// Clips pixel by pixel, so the picture may lie partly or wholly outside the canvas: with x = -2
// and w = 5, columns 2 to 4 land at 0 to 2. The rows of `rgb` follow each other without padding.
void FakeCanvas::drawRgb(const uint8_t* rgb, int w, int h, int x, int y) {
    for (int row = 0; row < h; ++row) {
        int ty = y + row;
        if (ty < 0 || ty >= m_h) {
            continue;
        }
        for (int col = 0; col < w; ++col) {
            int tx = x + col;
            if (tx < 0 || tx >= m_w) {
                continue;
            }
            const uint8_t* s = rgb + (static_cast<size_t>(row) * w + col) * 3;
            uint8_t* d = m_pixels.data() + (static_cast<size_t>(ty) * m_w + tx) * 3;
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
        }
    }
}

void FakeCanvas::drawTextCentredWrapped(const std::wstring& text, const Rect& box, ColorRef color,
                                        const Font& font) {
    m_texts.push_back(TextDraw{text, box, color, font});
}

// ---- FakeWindow ----

FakeWindow::FakeWindow(FakeUi& ui, Dialog& dialog, const DlgTemplate& t)
    : owner(dialog), tmpl(t), m_ui(ui) {
    for (size_t i = 0; i < t.itemCount; ++i) {
        const DlgItem& item = t.items[i];
        // Items with id -1 cannot be told apart by id, so they get no record.
        if (item.id == -1) {
            continue;
        }
        Item& rec = items[item.id];
        rec.text = item.text != nullptr ? item.text : L"";
        rec.rect = dluToPx(item.x, item.y, item.cx, item.cy);
    }
}

FakeWindow::~FakeWindow() {
    // A child can outlive the window, so it is told to drop its pointer to it.
    for (Child& c : children) {
        c.window->Detach();
    }
    auto it = std::find(m_ui.open.begin(), m_ui.open.end(), this);
    if (it != m_ui.open.end()) {
        m_ui.open.erase(it);
    }
}

// Indexing the map creates a record for an id the template lacks, so the write is kept and
// itemRect then finds that id.
void FakeWindow::setItemText(int id, const std::wstring& text) { items[id].text = text; }

std::wstring FakeWindow::itemText(int id) const {
    auto it = items.find(id);
    return it != items.end() ? it->second.text : std::wstring();
}

void FakeWindow::showItem(int id, bool show) { items[id].visible = show; }

void FakeWindow::enableItem(int id, bool enable) { items[id].enabled = enable; }

void FakeWindow::setProgressPos(int id, unsigned pos) { items[id].progress = std::min(pos, 100u); }

bool FakeWindow::itemRect(int id, Rect& out) const {
    auto it = items.find(id);
    if (it == items.end()) {
        return false;
    }
    out = it->second.rect;
    return true;
}

void FakeWindow::addChild(ChildWindow& child, int id, const Rect& rect) {
    children.push_back(Child{&child, id, rect});
}

void FakeWindow::invalidateChild(ChildWindow& /*child*/) {}

void FakeWindow::setIcon(const ImageView& image) { icon = image; }

void FakeWindow::addMenuCommand(unsigned cmd, const std::wstring& text) {
    menu.emplace_back(cmd, text);
}

void FakeWindow::setTimer(unsigned id, unsigned ms) { timers[id] = ms; }

void FakeWindow::killTimer(unsigned id) { timers.erase(id); }

int FakeWindow::runModal() {
    // A dialog ended before its loop starts, for instance from OnInitDialog, returns its result
    // without entering `open`.
    if (ended) {
        return result;
    }
    shown = true;
    m_ui.open.push_back(this);
    unsigned steps = 0;
    while (!ended) {
        if (m_ui.step) {
            m_ui.step(*this);
            if (ended) {
                break;
            }
        }
        // Timers of outer dialogs count too, since the round below ticks them as well and one of
        // them may end this dialog.
        bool anyTimer = false;
        for (FakeWindow* w : m_ui.open) {
            anyTimer = anyTimer || !w->timers.empty();
        }
        // With maxSteps = 3, three rounds of ticks are delivered and the fourth pass gives up.
        // `ended` stays false in that case.
        if ((!m_ui.step && !anyTimer) || ++steps > m_ui.maxSteps) {
            m_ui.stalled = true;
            result = -1;
            break;
        }
        m_ui.deliverTicks();
    }
    auto it = std::find(m_ui.open.begin(), m_ui.open.end(), this);
    if (it != m_ui.open.end()) {
        m_ui.open.erase(it);
    }
    shown = false;
    return result;
}

void FakeWindow::endModal(int r) {
    if (!ended) {
        ended = true;
        result = r;
    }
}

void FakeWindow::deliverTicks() {
    // Works on a copy because OnTimer may set or kill timers; an id first added during the round
    // waits for the next one. Timers of 100 and 250 ms move `tick` by 350 in one round.
    std::vector<std::pair<unsigned, unsigned>> due(timers.begin(), timers.end());
    for (const auto& [id, ms] : due) {
        if (timers.count(id) == 0) {
            continue;  // killed by an earlier tick of this round
        }
        m_ui.tick += ms;
        ++ticksDelivered;
        owner.OnTimer(id);
    }
}

FakeCanvas FakeWindow::paintChild(int id) {
    for (Child& c : children) {
        if (c.id == id) {
            FakeCanvas canvas(c.rect.width(), c.rect.height());
            c.window->OnPaint(canvas);
            return canvas;
        }
    }
    return FakeCanvas(0, 0);
}

void FakeWindow::chooseMenu(unsigned cmd) { owner.OnSysCommand(cmd); }

// ---- FakeUi ----

FakeUi::FakeUi() = default;

FakeUi::~FakeUi() = default;

std::unique_ptr<DialogWindow> FakeUi::createDialog(Dialog& owner, const DlgTemplate& tmpl) {
    ++windowsCreated;
    return std::make_unique<FakeWindow>(*this, owner, tmpl);
}

int FakeUi::messageBox(Dialog* owner, const std::wstring& text, const std::wstring& caption,
                       BoxButtons buttons, BoxIcon icon) {
    int answer = buttons == BoxButtons::Ok            ? IDOK
                 : buttons == BoxButtons::RetryCancel ? IDRETRY
                                                      : IDYES;
    unsigned ticks = 0;
    // The answer is taken off the queue before onBox and the ticks run, so a box opened from
    // within them uses the next one.
    if (!answers.empty()) {
        answer = answers.front().result;
        ticks = answers.front().ticks;
        answers.pop_front();
    }
    boxes.push_back(BoxRecord{text, caption, buttons, icon, owner != nullptr, answer});
    if (onBox) {
        onBox(boxes.back());
    }
    for (unsigned i = 0; i < ticks; ++i) {
        deliverTicks();
    }
    return answer;
}

void FakeUi::deliverTicks() {
    // Handlers can open or close dialogs during the round, so it walks a copy and looks each
    // pointer up in `open` before using it.
    std::vector<FakeWindow*> windows = open;
    for (FakeWindow* w : windows) {
        if (std::find(open.begin(), open.end(), w) != open.end()) {
            w->deliverTicks();
        }
    }
}

void FakeUi::pumpMessages() {
    ++pumps;
    // No handler runs and `tick` stays put: two open windows with one and two timers add 3 to
    // droppedTicks.
    for (FakeWindow* w : open) {
        droppedTicks += static_cast<unsigned>(w->timers.size());
    }
    if (onPump) {
        onPump();
    }
}

}  // namespace zavora::ui
