#pragma once
// The picture panel's resampler.

#include <cstdint>
#include <vector>

#include "app/ui/UiTypes.h"

namespace zavora {

// Resamples `src` to w x h pixels with the Keys cubic convolution kernel
// (a = -0.5), one axis after the other (across first). Pixel centres sit at
// i + 0.5 on both grids. Along an axis that shrinks, the kernel is stretched
// by the ratio (support 2 / ratio) so that every source pixel contributes;
// source pixels beyond the edges are left out and the weights renormalised.
// Channels are filtered independently; the intermediate rows are kept in
// floating point, clamped to 0..255, and each result rounded to the nearest
// byte. `out` receives h rows of w pixels of src.channels bytes. False for an
// empty source or a size below 1.
bool scaleBicubic(const ui::ImageView& src, int w, int h, std::vector<uint8_t>& out);

}  // namespace zavora
