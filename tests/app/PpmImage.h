#pragma once
// RGB pictures in the binary PPM form (P6) for comparisons with ImageMagick,
// and the mean channel difference of two pictures.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zvtest {

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // rows of RGB
};

inline bool writePpm(const std::string& path, int w, int h, const uint8_t* rgb) {
    std::ofstream f(path, std::ios::binary);
    f << "P6\n" << w << " " << h << "\n255\n";
    f.write(reinterpret_cast<const char*>(rgb), static_cast<std::streamsize>(w) * h * 3);
    return static_cast<bool>(f);
}

// Reads a P6 file with a maximum value of 255; empty on any other input.
inline RgbImage readPpm(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    RgbImage img;
    std::string magic;
    int maxval = 0;
    f >> magic;
    auto skipComments = [&f]() {
        f >> std::ws;
        while (f.peek() == '#') {
            std::string line;
            std::getline(f, line);
            f >> std::ws;
        }
    };
    skipComments();
    f >> img.width;
    skipComments();
    f >> img.height;
    skipComments();
    f >> maxval;
    f.get();
    if (magic != "P6" || maxval != 255 || img.width <= 0 || img.height <= 0) {
        return RgbImage{};
    }
    img.pixels.resize(static_cast<size_t>(img.width) * img.height * 3);
    f.read(reinterpret_cast<char*>(img.pixels.data()),
           static_cast<std::streamsize>(img.pixels.size()));
    if (!f) {
        return RgbImage{};
    }
    return img;
}

// Mean absolute channel difference over the pixels at least `border` pixels
// away from every edge; images of w x h at the given row strides.
inline double meanChannelDifference(const uint8_t* a, const uint8_t* b, int w, int h, int border) {
    double total = 0;
    size_t n = 0;
    for (int y = border; y < h - border; ++y) {
        for (int x = border; x < w - border; ++x) {
            for (int c = 0; c < 3; ++c) {
                size_t i = (static_cast<size_t>(y) * w + x) * 3 + c;
                total += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
                ++n;
            }
        }
    }
    return n == 0 ? 0 : total / static_cast<double>(n);
}

// ImageMagick's convert (Debian's, not a stand-in earlier on PATH).
inline std::string imageMagickConvert() {
    std::ifstream probe("/usr/bin/convert");
    return probe ? "/usr/bin/convert" : "convert";
}

}  // namespace zvtest
