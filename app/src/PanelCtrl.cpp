/*
 * Paints a panel's picture with text over it, keeping the scaled copy until the canvas size or the
 * bitmap changes.
 */
#include "app/src/PanelCtrl.h"

#include "app/src/BicubicScaler.h"

namespace zavora {

void PanelCtrl::SetBitmap(const ui::ImageView& picture) {
    m_bitmap = picture;
    m_scaled.clear();
    // Size 0 cannot match a canvas that passes the check in drawPanel, so the next paint scales
    // the new picture.
    m_scaledWidth = 0;
    m_scaledHeight = 0;
    Invalidate();
}

void PanelCtrl::drawPanel(ui::Canvas& canvas) {
    const int w = canvas.width();
    const int h = canvas.height();
    if (w <= 0 || h <= 0) {
        return;
    }
    bool drawn = false;
    if (!m_bitmap.empty() && m_bitmap.channels == 3) {
        if (m_scaledWidth != w || m_scaledHeight != h) {
            // Cleared first, so a failed scaling leaves no match: the panel turns white and the
            // next paint tries again.
            m_scaledWidth = 0;
            m_scaledHeight = 0;
            if (scaleBicubic(m_bitmap, w, h, m_scaled)) {
                m_scaledWidth = w;
                m_scaledHeight = h;
            }
        }
        if (m_scaledWidth == w && m_scaledHeight == h) {
            canvas.drawRgb(m_scaled.data(), w, h, 0, 0);
            drawn = true;
        }
    }
    if (!drawn) {
        canvas.fill(ui::makeColorRef(255, 255, 255));
    }
    canvas.drawTextCentredWrapped(m_text, ui::Rect{0, kTextTop, w, h}, m_textColor, m_font);
}

}  // namespace zavora
