#pragma once
// Plain types of the application's window layer: results and styles of
// message boxes, rectangles, images, fonts and dialog templates.

#include <cstddef>
#include <cstdint>

namespace zavora::ui {

// Message-box and dialog results, with the numbers the dialog code expects.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDRETRY = 4;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// Buttons of a message box, labelled "OK"; "Riprova" and "Annulla"; "Sì" and
// "No". The first button is the default one (Return).
enum class BoxButtons { Ok, RetryCancel, YesNo };
enum class BoxIcon { None, Error, Information, Question };

// A rectangle in pixels; right and bottom are exclusive.
struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int width() const { return right - left; }
    int height() const { return bottom - top; }
};

// A picture held elsewhere: rows of `channels` bytes per pixel (3: RGB, 4:
// RGBA with straight alpha), top row first, no padding.
struct ImageView {
    const uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int channels = 3;
    bool empty() const { return pixels == nullptr || width <= 0 || height <= 0; }
};

// A font by pixel height of its characters and weight (400 normal, 700
// bold); the face is the desktop's sans-serif face.
struct Font {
    int pixelHeight = 16;
    int weight = 400;
};

// A colour as red + green * 256 + blue * 65536.
using ColorRef = uint32_t;
constexpr ColorRef makeColorRef(uint8_t r, uint8_t g, uint8_t b) {
    return r | (static_cast<uint32_t>(g) << 8) | (static_cast<uint32_t>(b) << 16);
}
constexpr uint8_t redOf(ColorRef c) { return static_cast<uint8_t>(c); }
constexpr uint8_t greenOf(ColorRef c) { return static_cast<uint8_t>(c >> 8); }
constexpr uint8_t blueOf(ColorRef c) { return static_cast<uint8_t>(c >> 16); }

// ---- Dialog templates ----

enum class ItemKind {
    Text,           // static text
    Picture,        // static picture showing `image`
    Progress,       // progress bar, range 0..100
    Button,         // push button
    DefaultButton,  // push button answering Return
};

// Item styles.
constexpr uint32_t kStyleNoPrefix = 0x1;    // '&' shown as itself (else "&x" marks x)
constexpr uint32_t kStyleStaticEdge = 0x2;  // sunken edge
constexpr uint32_t kStyleBorder = 0x4;      // thin border

// One control of a template. Coordinates are dialog units (see dluToPx*).
struct DlgItem {
    int id;  // -1 for a static item nobody addresses
    ItemKind kind;
    const wchar_t* text;
    int x, y, cx, cy;
    uint32_t style;
    const ImageView* image;  // Picture items only
};

struct DlgTemplate {
    int id;
    const wchar_t* caption;
    int cx, cy;  // client size in dialog units
    const DlgItem* items;
    size_t itemCount;
};

// Dialog units to pixels for the dialog font, whose average character is 6 by
// 13 pixels: 1.5 pixels across and 1.625 down per unit. Edges are mapped one
// by one, halves rounding down, so neighbouring controls stay adjacent.
constexpr int dluToPxX(int units) { return units * 3 / 2; }
constexpr int dluToPxY(int units) { return (units * 13 + 3) / 8; }
constexpr Rect dluToPx(int x, int y, int cx, int cy) {
    return Rect{dluToPxX(x), dluToPxY(y), dluToPxX(x + cx), dluToPxY(y + cy)};
}

}  // namespace zavora::ui
