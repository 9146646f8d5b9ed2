/*
 * Shows dialogs and message boxes as FLTK windows. FltkDialog builds widgets from the template
 * items, finds them again by id, and passes clicks, the close box, timeouts and menu choices on to
 * the handlers of its Dialog. Its modal loop and that of FltkBox process events until a flag is
 * set, so handlers run inside the loop and a box opened by one of them nests a further loop. These
 * loops and pumpMessages share g_dropTicks, which decides whether a due tick reaches OnTimer.
 * Texts are kept as given, and a separate escaped or stripped form is used for drawing.
 */
#include "app/ui/FltkUi.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Menu_Item.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

// Xlib defines None as a macro; our BoxIcon::None needs the name back.
#undef None

#include <algorithm>
#include <map>
#include <vector>

#include "app/ui/Dialog.h"
#include "app/ui/WideText.h"
#include "core/os/Clock.h"

namespace zavora::ui {

namespace {

constexpr int kDialogFontSize = 11;
constexpr int kBoxFontSize = 12;

// Set while pumpMessages runs its one round of events; a modal loop started
// from inside that round clears it for its own duration, so that only the
// ticks falling due in the pump itself are dropped.
int g_dropTicks = 0;

// Scope guard for a modal loop: ticks count again while it lives, and the saved value returns
// afterwards. A loop started inside a pump sees 0 instead of 1, and the 1 is back before
// pumpMessages decrements it.
class DropTicksPause {
public:
    DropTicksPause() : m_saved(g_dropTicks) { g_dropTicks = 0; }
    ~DropTicksPause() { g_dropTicks = m_saved; }
    DropTicksPause(const DropTicksPause&) = delete;
    DropTicksPause& operator=(const DropTicksPause&) = delete;

private:
    int m_saved;
};

// Text that FLTK draws as it stands: '@' would start a symbol.
std::string labelText(const std::wstring& text) {
    // Working byte by byte is enough, because '@' is ASCII and cannot occur inside a multi-byte
    // UTF-8 sequence. "a@b" becomes "a@@b".
    std::string utf8 = toUtf8(text);
    std::string out;
    for (char c : utf8) {
        out += c;
        if (c == '@') {
            out += '@';
        }
    }
    return out;
}

// A static text's characters as shown: "&&" is '&', a single '&' marks the
// next character (which is shown without the mark).
std::wstring withoutPrefix(const std::wstring& text) {
    std::wstring out;
    for (size_t i = 0; i < text.size(); ++i) {
        // "A && B" gives "A & B" and "&File" gives "File". A '&' at the very end marks nothing and
        // is kept.
        if (text[i] == L'&' && i + 1 < text.size()) {
            ++i;
        }
        out += text[i];
    }
    return out;
}

Fl_Color flColor(ColorRef c) { return fl_rgb_color(redOf(c), greenOf(c), blueOf(c)); }

// Static text drawn by fl_draw with symbols off, left-aligned and wrapped.
class TextItem : public Fl_Widget {
public:
    TextItem(int x, int y, int w, int h, bool prefix, bool edge)
        : Fl_Widget(x, y, w, h), m_prefix(prefix), m_edge(edge) {}

    // Keeps both forms: the raw text is what itemText returns, while the stripped UTF-8 is what
    // draw uses.
    void setText(const std::wstring& text) {
        m_raw = text;
        m_shown = toUtf8(m_prefix ? withoutPrefix(text) : text);
        redraw();
    }
    const std::wstring& text() const { return m_raw; }

    void draw() override {
        fl_push_clip(x(), y(), w(), h());
        // The old text has to be painted over first, since a redraw of this widget alone does not
        // repaint the window behind it.
        fl_color(window()->color());
        fl_rectf(x(), y(), w(), h());
        if (m_edge) {
            fl_draw_box(FL_THIN_DOWN_FRAME, x(), y(), w(), h(), color());
        }
        fl_font(FL_HELVETICA, kDialogFontSize);
        // active_r also looks at the parents, so the text turns grey when a group around it is
        // disabled.
        fl_color(active_r() ? FL_BLACK : fl_inactive(FL_BLACK));
        fl_draw(m_shown.c_str(), x(), y(), w(), h(),
                FL_ALIGN_TOP_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP | FL_ALIGN_CLIP, nullptr, 0);
        fl_pop_clip();
    }

private:
    bool m_prefix;
    bool m_edge;
    std::wstring m_raw;
    std::string m_shown;
};

// A push button answering Return.
class DefaultButton : public Fl_Button {
public:
    DefaultButton(int x, int y, int w, int h) : Fl_Button(x, y, w, h) {}
    int handle(int e) override {
        // FLTK sends FL_SHORTCUT for a key that the focused widget did not use, so Return gets
        // here wherever the focus is unless another widget takes it first. Returning 1 marks the
        // key as used.
        if (e == FL_SHORTCUT && (Fl::event_key() == FL_Enter || Fl::event_key() == FL_KP_Enter)) {
            simulate_key_action();
            do_callback();
            return 1;
        }
        return Fl_Button::handle(e);
    }
};

// An RGBA picture centred in its box.
class PictureItem : public Fl_Widget {
public:
    // Fl_RGB_Image refers to the pixels without copying them, so they must outlive this widget. An
    // empty view leaves m_image null and nothing is drawn.
    PictureItem(int x, int y, int w, int h, const ImageView& view) : Fl_Widget(x, y, w, h) {
        if (!view.empty()) {
            m_image =
                std::make_unique<Fl_RGB_Image>(view.pixels, view.width, view.height, view.channels);
        }
    }
    void draw() override {
        if (m_image) {
            // A picture larger than the box gets a negative offset and sticks out evenly: 48
            // pixels in a box of 32 start at -8.
            m_image->draw(x() + (w() - m_image->w()) / 2, y() + (h() - m_image->h()) / 2);
        }
    }

private:
    std::unique_ptr<Fl_RGB_Image> m_image;
};

// What a child window paints on: the widget's area of the window's buffer.
class FltkCanvas : public Canvas {
public:
    // The position is the widget's place in the window; each drawing call adds it, so that a child
    // paints in coordinates starting at 0,0. Drawing works only while FLTK is drawing the window,
    // so the canvas must not be kept after OnPaint.
    FltkCanvas(int x, int y, int w, int h) : m_x(x), m_y(y), m_w(w), m_h(h) {}
    int width() const override { return m_w; }
    int height() const override { return m_h; }
    void fill(ColorRef color) override {
        fl_color(flColor(color));
        fl_rectf(m_x, m_y, m_w, m_h);
    }
    void drawRgb(const uint8_t* rgb, int w, int h, int x, int y) override {
        // Does no clipping of its own; the clip set by ChildItem::draw cuts off what lies outside
        // the child.
        fl_draw_image(rgb, m_x + x, m_y + y, w, h, 3);
    }
    void drawTextCentredWrapped(const std::wstring& text, const Rect& box, ColorRef color,
                                const Font& font) override {
        fl_push_clip(m_x + box.left, m_y + box.top, box.width(), box.height());
        // The toolkit font comes in two weights here: 400 or 600 gives the regular face, 700 and
        // up the bold one.
        fl_font(font.weight >= 700 ? FL_HELVETICA_BOLD : FL_HELVETICA, font.pixelHeight);
        fl_color(flColor(color));
        // Symbols off; '&' is literal outside widget labels.
        fl_draw(toUtf8(text).c_str(), m_x + box.left, m_y + box.top, box.width(), box.height(),
                FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_WRAP, nullptr, 0);
        fl_pop_clip();
    }

private:
    int m_x;
    int m_y;
    int m_w;
    int m_h;
};

// Stands for a ChildWindow among the dialog's widgets and calls its OnPaint whenever FLTK redraws
// it. It holds a reference without owning the child, so the child must exist for as long as this
// item can be drawn.
class ChildItem : public Fl_Widget {
public:
    ChildItem(int x, int y, int w, int h, ChildWindow& child)
        : Fl_Widget(x, y, w, h), m_child(child) {}
    void draw() override {
        fl_push_clip(x(), y(), w(), h());
        FltkCanvas canvas(x(), y(), w(), h());
        m_child.OnPaint(canvas);
        fl_pop_clip();
    }
    ChildWindow& child() { return m_child; }

private:
    ChildWindow& m_child;
};

// A window of 300 by 150 on a screen of 1024 by 768 goes to 362, 309. The lower bound of 0 keeps
// the top left corner of an oversized window on the screen.
void centreOnScreen(Fl_Window& w) {
    w.position(std::max(0, (Fl::w() - w.w()) / 2), std::max(0, (Fl::h() - w.h()) / 2));
}

// ---- Dialog windows ----

class FltkDialog;

// The argument of an FLTK timeout. FLTK finds a timeout again by its callback and this address, so
// a record must not move or be freed while its timeout is pending.
struct TimerRec {
    FltkDialog* window;
    unsigned id;
    double seconds;
};

class FltkDialog : public Fl_Double_Window, public DialogWindow {
public:
    FltkDialog(Dialog& owner, const DlgTemplate& tmpl)
        : Fl_Double_Window(dluToPxX(tmpl.cx), dluToPxY(tmpl.cy)), m_owner(owner) {
        // label() stores the pointer it is given, so the text lives in a member for as long as the
        // window does.
        m_caption = labelText(tmpl.caption != nullptr ? tmpl.caption : L"");
        label(m_caption.c_str());
        xclass("zavora");
        // The window's constructor has opened it as the current group, so widgets created up to
        // end() become its children.
        for (size_t n = 0; n < tmpl.itemCount; ++n) {
            addItem(tmpl.items[n]);
        }
        end();
        // Replaces FLTK's default close action, which would hide the window: Escape and the close
        // box now go through OnCancel, and a dialog that overrides it can stay open.
        callback(&FltkDialog::onClose, this);
        centreOnScreen(*this);
    }

    ~FltkDialog() override {
        // The timeouts must go before m_timers frees their records, or FLTK would later call
        // onTick with a dead pointer. The children are detached while the ChildItem widgets still
        // exist; the base class deletes those afterwards.
        for (auto& [id, rec] : m_timers) {
            Fl::remove_timeout(&FltkDialog::onTick, rec.get());
        }
        for (ChildItem* c : m_children) {
            c->child().Detach();
        }
        hide();
    }

    void setItemText(int id, const std::wstring& text) override {
        // Static text draws itself and keeps its own raw text. Other widgets get an escaped label,
        // with the unescaped text put in m_texts so that itemText returns what was set.
        if (TextItem* t = dynamic_cast<TextItem*>(item(id))) {
            t->setText(text);
        } else if (Fl_Widget* w = item(id)) {
            w->copy_label(labelText(text).c_str());
            m_texts[id] = text;
        }
    }
    std::wstring itemText(int id) const override {
        auto it = m_items.find(id);
        if (it == m_items.end()) {
            return std::wstring();
        }
        if (auto* t = dynamic_cast<const TextItem*>(it->second)) {
            return t->text();
        }
        auto text = m_texts.find(id);
        return text != m_texts.end() ? text->second : std::wstring();
    }
    void showItem(int id, bool show) override {
        if (Fl_Widget* w = item(id)) {
            show ? w->show() : w->hide();
            // The whole dialog is redrawn, because hiding a widget uncovers background that the
            // widget itself no longer paints.
            redraw();
        }
    }
    void enableItem(int id, bool enable) override {
        if (Fl_Widget* w = item(id)) {
            enable ? w->activate() : w->deactivate();
        }
    }
    void setProgressPos(int id, unsigned pos) override {
        if (auto* p = dynamic_cast<Fl_Progress*>(item(id))) {
            // The bar's range is 0 to 100, set in addItem, so larger values are cut to a full bar.
            p->value(static_cast<float>(std::min(pos, 100u)));
        }
    }
    bool itemRect(int id, Rect& out) const override {
        auto it = m_items.find(id);
        if (it == m_items.end()) {
            return false;
        }
        const Fl_Widget* w = it->second;
        // Widget positions are relative to the window that holds them, so they already are client
        // pixels.
        out = Rect{w->x(), w->y(), w->x() + w->w(), w->y() + w->h()};
        return true;
    }
    void addChild(ChildWindow& child, int /*id*/, const Rect& rect) override {
        // The group was closed at the end of the constructor, so it is opened again for the new
        // widget to join the window, which then owns and deletes it.
        begin();
        auto* c = new ChildItem(rect.left, rect.top, rect.width(), rect.height(), child);
        end();
        m_children.push_back(c);
        redraw();
    }
    void invalidateChild(ChildWindow& child) override {
        for (ChildItem* c : m_children) {
            if (&c->child() == &child) {
                c->redraw();
            }
        }
    }
    void setIcon(const ImageView& view) override {
        if (view.empty()) {
            return;
        }
        Fl_RGB_Image image(view.pixels, view.width, view.height, view.channels);
        icon(&image);  // copied by the window
    }
    void addMenuCommand(unsigned cmd, const std::wstring& text) override {
        // Menu labels treat '@' as a symbol mark too, so the stored text is already escaped.
        m_menu.emplace_back(cmd, labelText(text));
    }
    void setTimer(unsigned id, unsigned ms) override {
        // Setting an id again replaces its timer; without this the old timeout would stay pending
        // with a freed record.
        killTimer(id);
        // Dividing by 1000.0 keeps fractions: 250 ms becomes 0.25 s, where an integer division
        // would give 0.
        auto rec = std::make_unique<TimerRec>(TimerRec{this, id, ms / 1000.0});
        Fl::add_timeout(rec->seconds, &FltkDialog::onTick, rec.get());
        m_timers[id] = std::move(rec);
    }
    void killTimer(unsigned id) override {
        auto it = m_timers.find(id);
        if (it != m_timers.end()) {
            // The timeout is cancelled before the record it points to is erased.
            Fl::remove_timeout(&FltkDialog::onTick, it->second.get());
            m_timers.erase(it);
        }
    }
    void update() override { FltkUi::syncDisplay(); }
    int runModal() override {
        // EndDialog may have been called before the loop, for instance in OnInitDialog; the window
        // is then not shown at all.
        if (m_ended) {
            return m_result;
        }
        DropTicksPause pause;
        set_modal();
        show();
        // Handlers run inside Fl::wait, so a call of EndDialog takes effect when the wait returns.
        // The test of shown() also leaves the loop if the window was hidden without a result,
        // which then counts as IDCANCEL.
        while (!m_ended && shown()) {
            Fl::wait();
        }
        hide();
        // Carries out the hiding at once, so the window does not linger on the screen while the
        // caller goes on working without handling events.
        Fl::flush();
        return m_ended ? m_result : IDCANCEL;
    }
    void endModal(int result) override {
        // The first result stands; later calls in the same or another handler change nothing.
        if (!m_ended) {
            m_ended = true;
            m_result = result;
        }
    }

    int handle(int event) override {
        if (event == FL_PUSH && Fl::event_button() == FL_RIGHT_MOUSE && !m_menu.empty()) {
            // One entry more than there are commands: FLTK menus end at an item without text, so
            // two commands need three entries.
            std::vector<Fl_Menu_Item> items(m_menu.size() + 1);
            for (size_t n = 0; n < m_menu.size(); ++n) {
                items[n] = Fl_Menu_Item{m_menu[n].second.c_str(),
                                        0,
                                        nullptr,
                                        reinterpret_cast<void*>(static_cast<uintptr_t>(n)),
                                        0,
                                        FL_NORMAL_LABEL,
                                        FL_HELVETICA,
                                        kDialogFontSize,
                                        0};
            }
            items.back() = Fl_Menu_Item{};
            // Blocks until the menu closes and returns null when nothing was chosen.
            const Fl_Menu_Item* picked = items[0].popup(Fl::event_x(), Fl::event_y());
            if (picked != nullptr) {
                size_t index = reinterpret_cast<uintptr_t>(picked->user_data());
                if (index < m_menu.size()) {
                    m_owner.OnSysCommand(m_menu[index].first);
                }
            }
            return 1;
        }
        return Fl_Double_Window::handle(event);
    }

private:
    static void onClose(Fl_Widget*, void* self) {
        static_cast<FltkDialog*>(self)->m_owner.OnCancel();
    }
    // A button's user data is its id; its window is the dialog.
    static void onButton(Fl_Widget* w, void* data) {
        auto* dlg = dynamic_cast<FltkDialog*>(w->window());
        if (dlg == nullptr) {
            return;
        }
        // The dialog has no handler for other ids, so a button with one of those does nothing when
        // pressed.
        long id = reinterpret_cast<intptr_t>(data);
        if (id == IDOK) {
            dlg->m_owner.OnOK();
        } else if (id == IDCANCEL) {
            dlg->m_owner.OnCancel();
        }
    }
    static void onTick(void* data) {
        auto* rec = static_cast<TimerRec*>(data);
        // Rearmed before anything else for two reasons: a dropped tick must not stop the timer,
        // and a killTimer call in the handler must find a pending timeout to remove.
        Fl::repeat_timeout(rec->seconds, &FltkDialog::onTick, data);
        if (g_dropTicks != 0) {
            return;
        }
        // The handler may kill this timer (freeing rec): read what is needed first.
        FltkDialog* window = rec->window;
        unsigned id = rec->id;
        window->m_owner.OnTimer(id);
    }

    Fl_Widget* item(int id) {
        auto it = m_items.find(id);
        return it != m_items.end() ? it->second : nullptr;
    }

    // Creates the widget for one template item, converting its rectangle from dialog units to
    // pixels. An item with id -1 is shown like the others but is left out of m_items, so the calls
    // that take an id cannot reach it.
    void addItem(const DlgItem& it) {
        Rect r = dluToPx(it.x, it.y, it.cx, it.cy);
        std::wstring text = it.text != nullptr ? it.text : L"";
        Fl_Widget* w = nullptr;
        switch (it.kind) {
            case ItemKind::Text: {
                // '&' marks are interpreted unless the item's style has kStyleNoPrefix.
                auto* t = new TextItem(r.left, r.top, r.width(), r.height(),
                                       (it.style & kStyleNoPrefix) == 0,
                                       (it.style & kStyleStaticEdge) != 0);
                t->setText(text);
                w = t;
                break;
            }
            case ItemKind::Picture:
                w = new PictureItem(r.left, r.top, r.width(), r.height(),
                                    it.image != nullptr ? *it.image : ImageView{});
                break;
            case ItemKind::Progress: {
                auto* p = new Fl_Progress(r.left, r.top, r.width(), r.height());
                p->minimum(0);
                p->maximum(100);
                p->value(0);
                p->color(FL_WHITE);
                p->selection_color(fl_rgb_color(6, 176, 37));
                p->box(FL_THIN_DOWN_BOX);
                w = p;
                break;
            }
            case ItemKind::Button:
            case ItemKind::DefaultButton: {
                Fl_Button* b = it.kind == ItemKind::DefaultButton
                                   ? new DefaultButton(r.left, r.top, r.width(), r.height())
                                   : new Fl_Button(r.left, r.top, r.width(), r.height());
                b->copy_label(labelText(text).c_str());
                b->labelsize(kDialogFontSize);
                b->callback(&FltkDialog::onButton,
                            reinterpret_cast<void*>(static_cast<intptr_t>(it.id)));
                // Kept without the doubled '@', so that itemText gives back the template's text.
                m_texts[it.id] = text;
                w = b;
                break;
            }
        }
        if (w != nullptr && it.id != -1) {
            m_items[it.id] = w;
        }
    }

    Dialog& m_owner;
    std::string m_caption;
    std::map<int, Fl_Widget*> m_items;  // owned by the window as its children
    std::map<int, std::wstring> m_texts;
    std::vector<ChildItem*> m_children;
    std::vector<std::pair<unsigned, std::string>> m_menu;
    std::map<unsigned, std::unique_ptr<TimerRec>> m_timers;
    bool m_ended = false;
    int m_result = 0;
};

// ---- Message boxes ----

class BoxIconItem : public Fl_Widget {
public:
    BoxIconItem(int x, int y, BoxIcon icon) : Fl_Widget(x, y, 32, 32), m_icon(icon) {}
    void draw() override {
        // BoxIcon::None paints nothing; Error gets a red disc with a cross, and the remaining
        // kinds a blue disc with a letter or question mark.
        if (m_icon == BoxIcon::None) {
            return;
        }
        fl_color(m_icon == BoxIcon::Error ? fl_rgb_color(200, 36, 36) : fl_rgb_color(30, 90, 200));
        fl_pie(x(), y(), 32, 32, 0, 360);
        fl_color(FL_WHITE);
        if (m_icon == BoxIcon::Error) {
            fl_line_style(FL_SOLID | FL_CAP_ROUND, 4);
            fl_line(x() + 10, y() + 10, x() + 22, y() + 22);
            fl_line(x() + 22, y() + 10, x() + 10, y() + 22);
            // The line style is global to FLTK's drawing, so it is reset or later widgets would
            // draw with thick lines.
            fl_line_style(0);
        } else {
            fl_font(FL_HELVETICA_BOLD, 22);
            fl_draw(m_icon == BoxIcon::Information ? "i" : "?", x(), y(), 32, 32, FL_ALIGN_CENTER,
                    nullptr, 0);
        }
    }

private:
    BoxIcon m_icon;
};

// A message box laid out around its measured text. The constructor builds everything, run() shows
// it and blocks until a button or the close box sets m_done, and the answer is the id carried by
// the button.
class FltkBox : public Fl_Double_Window {
public:
    FltkBox(const std::wstring& text, const std::wstring& caption, BoxButtons buttons, BoxIcon icon)
        : Fl_Double_Window(300, 150), m_buttons(buttons) {
        m_caption = labelText(caption);
        label(m_caption.c_str());
        xclass("zavora");
        m_text = toUtf8(text);

        // fl_measure uses the current font, so it must be the same one that draw() sets. `tw` goes
        // in as the wrapping width and comes back as the width used.
        fl_font(FL_HELVETICA, kBoxFontSize);
        int tw = 380;
        int th = 0;
        fl_measure(m_text.c_str(), tw, th, 0);
        // A word that cannot be broken may measure wider than the limit; the box stays within it
        // all the same.
        if (tw > 380) {
            tw = 380;
        }
        const int iconSpace = icon == BoxIcon::None ? 0 : 48;
        const int buttonCount = buttons == BoxButtons::Ok ? 1 : 2;
        const int bw = 88;
        const int bh = 26;
        // Wide enough for the text or the row of buttons, whichever needs more. Without an icon, a
        // text 100 wide with one button gives max(132, 120) = 132; with two buttons it gives
        // max(132, 216) = 216.
        int width = std::max(16 + iconSpace + tw + 16, 16 + buttonCount * (bw + 8) + 8);
        int textHeight = std::max(th, iconSpace > 0 ? 32 : 0);
        int height = 16 + textHeight + 16 + bh + 12;
        // Resized while the window has no children, because a group scales its children along with
        // itself.
        size(width, height);

        begin();
        if (icon != BoxIcon::None) {
            new BoxIconItem(16, 16, icon);
        }
        // The text's place; draw() writes the text itself, with symbols off,
        // so that '@' and '&' stay as they are.
        m_body = new Fl_Box(16 + iconSpace, 16, tw, std::max(th, 1));

        static const wchar_t* const kOk[] = {L"OK"};
        static const wchar_t* const kRetry[] = {L"Riprova", L"Annulla"};
        static const wchar_t* const kYesNo[] = {L"S\u00EC", L"No"};
        static const int kOkIds[] = {IDOK};
        static const int kRetryIds[] = {IDRETRY, IDCANCEL};
        static const int kYesNoIds[] = {IDYES, IDNO};
        // The labels and ids are picked by the same test and must stay in the same order, since
        // position n in one belongs to position n in the other.
        const wchar_t* const* labels = buttons == BoxButtons::Ok            ? kOk
                                       : buttons == BoxButtons::RetryCancel ? kRetry
                                                                            : kYesNo;
        const int* ids = buttons == BoxButtons::Ok            ? kOkIds
                         : buttons == BoxButtons::RetryCancel ? kRetryIds
                                                              : kYesNoIds;
        // Aligns the row to the right with a margin of 16: at width 216 two buttons start at 16
        // and 112, and the second ends at 200.
        int x = width - 16 - buttonCount * (bw + 8) + 8;
        for (int n = 0; n < buttonCount; ++n) {
            // The first button answers Return: OK, the retry or the yes.
            Fl_Button* b = n == 0 ? new DefaultButton(x, height - 12 - bh, bw, bh)
                                  : new Fl_Button(x, height - 12 - bh, bw, bh);
            // The label strings are members because label() keeps just the pointer.
            m_labels[n] = labelText(labels[n]);
            b->label(m_labels[n].c_str());
            b->labelsize(kBoxFontSize);
            b->callback(&FltkBox::onButton, reinterpret_cast<void*>(static_cast<intptr_t>(ids[n])));
            x += bw + 8;
        }
        end();
        callback(&FltkBox::onClose, this);
        centreOnScreen(*this);
    }

    int run() {
        DropTicksPause pause;
        set_modal();
        show();
        // If the window is hidden without an answer, m_result still holds its initial IDCANCEL.
        while (!m_done && shown()) {
            Fl::wait();
        }
        hide();
        Fl::flush();
        return m_result;
    }

    void draw() override {
        // The window and its widgets are painted first, since they would otherwise cover the text.
        Fl_Double_Window::draw();
        fl_font(FL_HELVETICA, kBoxFontSize);
        fl_color(FL_BLACK);
        fl_draw(m_text.c_str(), m_body->x(), m_body->y(), m_body->w(), m_body->h(),
                FL_ALIGN_TOP_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP, nullptr, 0);
    }

private:
    // A button's user data is its answer; its window is the box.
    static void onButton(Fl_Widget* w, void* data) {
        auto* box = dynamic_cast<FltkBox*>(w->window());
        if (box != nullptr) {
            box->m_result = static_cast<int>(reinterpret_cast<intptr_t>(data));
            box->m_done = true;
        }
    }
    static void onClose(Fl_Widget*, void* self) {
        auto* box = static_cast<FltkBox*>(self);
        if (box->m_buttons == BoxButtons::YesNo) {
            return;  // only Yes or No answers this box
        }
        // A box with just an OK button has no other answer, so closing it counts as OK; a retry
        // box is cancelled.
        box->m_result = box->m_buttons == BoxButtons::Ok ? IDOK : IDCANCEL;
        box->m_done = true;
    }

    BoxButtons m_buttons;
    std::string m_caption;
    std::string m_text;
    std::string m_labels[2];
    Fl_Box* m_body = nullptr;
    bool m_done = false;
    int m_result = IDCANCEL;
};

// Searches the group and its subgroups depth first for a visible button. `label` must be in the
// escaped form of labelText, as the stored labels are. `x` and `y` are set on success: a window at
// 100 with a button at 16, 88 wide, gives x = 160.
bool findButton(Fl_Group& group, const std::string& label, int& x, int& y) {
    for (int i = 0; i < group.children(); ++i) {
        Fl_Widget* w = group.child(i);
        if (auto* b = dynamic_cast<Fl_Button*>(w)) {
            if (b->label() != nullptr && label == b->label() && b->visible()) {
                Fl_Window* win = b->window();
                x = win->x_root() + b->x() + b->w() / 2;
                y = win->y_root() + b->y() + b->h() / 2;
                return true;
            }
        } else if (auto* g = w->as_group()) {
            if (findButton(*g, label, x, y)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

FltkUi::FltkUi() {
    // Selects the display's visual, which FLTK requires before the first window is shown.
    Fl::visual(FL_RGB);
    Fl::scheme("gtk+");
}

FltkUi::~FltkUi() = default;

std::unique_ptr<DialogWindow> FltkUi::createDialog(Dialog& owner, const DlgTemplate& tmpl) {
    return std::make_unique<FltkDialog>(owner, tmpl);
}

int FltkUi::messageBox(Dialog* /*owner*/, const std::wstring& text, const std::wstring& caption,
                       BoxButtons buttons, BoxIcon icon) {
    FltkBox box(text, caption, buttons, icon);
    return box.run();
}

void FltkUi::pumpMessages() {
    // A counter rather than a flag, so a pump started from inside another one does not end the
    // dropping early.
    ++g_dropTicks;
    Fl::check();
    --g_dropTicks;
}

uint32_t FltkUi::tickCount() { return os::getTickCount(); }

bool FltkUi::buttonCentreOnScreen(const std::wstring& label, int& x, int& y) {
    // Widget labels hold '@' doubled, so the wanted text is escaped in the same way before
    // comparing.
    std::string wanted = labelText(label);
    // Fl::first_window() is the window that last had an event or was shown:
    // the innermost modal window first.
    for (Fl_Window* w = Fl::modal() != nullptr ? Fl::modal() : Fl::first_window(); w != nullptr;
         w = Fl::next_window(w)) {
        if (w->shown() && findButton(*w, wanted, x, y)) {
            return true;
        }
    }
    return false;
}

bool FltkUi::windowRectOnScreen(const std::wstring& caption, Rect& out) {
    std::string wanted = labelText(caption);
    for (Fl_Window* w = Fl::first_window(); w != nullptr; w = Fl::next_window(w)) {
        if (w->shown() && w->label() != nullptr && wanted == w->label()) {
            // The position is that of the window's contents, without the frame the window manager
            // adds. `out` is left alone when no shown window has the caption; the first match in
            // FLTK's window order wins.
            out = Rect{w->x_root(), w->y_root(), w->x_root() + w->w(), w->y_root() + w->h()};
            return true;
        }
    }
    return false;
}

void FltkUi::syncDisplay() {
    // Fl::flush draws what is pending and sends it off; XSync then waits until the X server has
    // processed it. The False argument keeps queued events for the next loop. fl_display is null
    // until FLTK has opened the display.
    Fl::flush();
    if (fl_display != nullptr) {
        XSync(fl_display, False);
    }
}

}  // namespace zavora::ui
