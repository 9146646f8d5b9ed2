#pragma once
// The picture panel on the left of the download dialog.

#include <cstdint>
#include <string>
#include <vector>

#include "app/ui/Dialog.h"

namespace zavora {

// Paints a picture stretched over the whole panel with the product title over
// it. Painting is double-buffered by the backend and never erases the
// background on its own, so the panel does not flicker.
class PanelCtrl : public ui::ChildWindow {
public:
    PanelCtrl() = default;
    ~PanelCtrl() override = default;

    // The picture (bitmap resource 130); the view's pixels must outlive the
    // panel. An empty view paints the panel white.
    void SetBitmap(const ui::ImageView& picture);
    void SetText(const std::wstring& text) { m_text = text; }
    void SetTextColor(ui::ColorRef color) { m_textColor = color; }
    void SetFont(const ui::Font& font) { m_font = font; }
    const std::wstring& Text() const { return m_text; }
    ui::ColorRef TextColor() const { return m_textColor; }

    // Draws the picture resampled to the canvas size (bicubic, see
    // BicubicScaler.h; the result is kept for the next paint of the same size),
    // then the text in m_textColor over it: centred, broken into lines at
    // blanks, from 60 pixels below the top, every character shown as itself.
    void drawPanel(ui::Canvas& canvas);
    void OnPaint(ui::Canvas& canvas) override { drawPanel(canvas); }

    // Distance of the first line of text from the top.
    static constexpr int kTextTop = 60;

private:
    ui::ImageView m_bitmap;
    ui::Font m_font;
    std::wstring m_text;
    ui::ColorRef m_textColor = 0;
    // The picture at the size last painted.
    std::vector<uint8_t> m_scaled;
    int m_scaledWidth = 0;
    int m_scaledHeight = 0;
};

}  // namespace zavora
