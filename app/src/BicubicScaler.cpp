/*
 * Resizes an image in two passes that share one weighting scheme. For each axis, tapsFor works out
 * once which source pixels feed each destination pixel and with what weights, so the pixel loops
 * only multiply and add. The first pass fills a float buffer of source height and target width,
 * and the second reads that buffer, not the source, to write the bytes.
 */
#include "app/src/BicubicScaler.h"

#include <algorithm>
#include <cmath>

namespace zavora {

namespace {

// Keys' cubic convolution kernel with a = -0.5.
float keys(float x) {
    constexpr float a = -0.5f;
    x = std::fabs(x);
    if (x < 1.0f) {
        return ((a + 2.0f) * x - (a + 3.0f)) * x * x + 1.0f;
    }
    if (x < 2.0f) {
        return ((a * x - 5.0f * a) * x + 8.0f * a) * x - 4.0f * a;
    }
    return 0.0f;
}

// The source pixels and normalised weights of one destination pixel.
struct Taps {
    int first = 0;
    std::vector<float> weights;
};

// Both counts must be at least 1, as each is used as a divisor. Halving 8 pixels to 4 gives
// stretch 2 and support 4; destination pixel 2 has centre 5, so start is 1 and stop is 9 cut to 8.
std::vector<Taps> tapsFor(int srcN, int dstN) {
    std::vector<Taps> taps(static_cast<size_t>(dstN));
    double factor = static_cast<double>(dstN) / srcN;
    double stretch = std::max(1.0 / factor, 1.0);
    double support = 2.0 * stretch;
    for (int x = 0; x < dstN; ++x) {
        double centre = (x + 0.5) / factor;
        int start = static_cast<int>(std::max(centre - support + 0.5, 0.0));
        int stop = static_cast<int>(std::min(centre + support + 0.5, static_cast<double>(srcN)));
        Taps& t = taps[static_cast<size_t>(x)];
        t.first = start;
        double sum = 0;
        for (int i = start; i < stop; ++i) {
            float w = keys(static_cast<float>((i + 0.5 - centre) / stretch));
            t.weights.push_back(w);
            sum += w;
        }
        // Dividing by the sum keeps flat areas at their brightness, even where the edge cut taps
        // off.
        if (sum != 0) {
            for (float& w : t.weights) {
                w = static_cast<float>(w / sum);
            }
        }
    }
    return taps;
}

}  // namespace

bool scaleBicubic(const ui::ImageView& src, int w, int h, std::vector<uint8_t>& out) {
    if (src.empty() || w < 1 || h < 1 || src.channels < 1) {
        return false;
    }
    const int ch = src.channels;
    const std::vector<Taps> across = tapsFor(src.width, w);
    const std::vector<Taps> down = tapsFor(src.height, h);

    // Across: src.height rows of w pixels.
    std::vector<float> mid(static_cast<size_t>(src.height) * w * ch);
    for (int y = 0; y < src.height; ++y) {
        // Rows must be packed, width * ch bytes each, with no padding.
        const uint8_t* row = src.pixels + static_cast<size_t>(y) * src.width * ch;
        float* dst = mid.data() + static_cast<size_t>(y) * w * ch;
        for (int x = 0; x < w; ++x) {
            const Taps& t = across[static_cast<size_t>(x)];
            for (int c = 0; c < ch; ++c) {
                float acc = 0;
                for (size_t k = 0; k < t.weights.size(); ++k) {
                    acc += t.weights[k] * row[(t.first + static_cast<int>(k)) * ch + c];
                }
                // The kernel's negative lobes can push a sum outside the byte range near sharp
                // edges.
                dst[x * ch + c] = std::clamp(acc, 0.0f, 255.0f);
            }
        }
    }

    // Down: h rows.
    out.assign(static_cast<size_t>(w) * h * ch, 0);
    for (int y = 0; y < h; ++y) {
        const Taps& t = down[static_cast<size_t>(y)];
        uint8_t* dst = out.data() + static_cast<size_t>(y) * w * ch;
        // Pixels and channels run as one index, since the vertical weights are the same across a
        // row.
        for (int i = 0; i < w * ch; ++i) {
            float acc = 0;
            for (size_t k = 0; k < t.weights.size(); ++k) {
                acc += t.weights[k] * mid[(static_cast<size_t>(t.first) + k) * w * ch + i];
            }
            dst[i] = static_cast<uint8_t>(std::lround(std::clamp(acc, 0.0f, 255.0f)));
        }
    }
    return true;
}

}  // namespace zavora
