/*
 * Compares scaleBicubic with ImageMagick's own resize, then checks cases whose result is known
 * without a reference. The first test writes one source picture to a PPM, lets both scalers bring
 * it to the same sizes and measures how far apart the pixels are. The others build small images in
 * memory and check a copy, flat colours, a hard edge and refused input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "PpmImage.h"
#include "app/res/Resources.h"
#include "app/src/BicubicScaler.h"
#include "support/Hex.h"
#include "support/TempDir.h"

namespace {

using zavora::scaleBicubic;
using zavora::ui::ImageView;

// ImageMagick's resize of a PPM to exactly w x h with the given filter.
zvtest::RgbImage magickResize(const std::string& in, int w, int h, const char* filter,
                              const std::string& out) {
    bool ok = false;
    // The ! after the size makes ImageMagick ignore the aspect ratio; without it, w and h, which
    // are rounded separately, might not be met exactly.
    zvtest::runCommand(zvtest::imageMagickConvert() + " " + in + " -limit thread 1 -filter " +
                           filter + " -resize " + std::to_string(w) + "x" + std::to_string(h) +
                           "! " + out,
                       &ok);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed run is recorded
    // here and still goes on to readPpm.
    EXPECT_TRUE(ok) << "ImageMagick's convert is needed (package imagemagick)";
    return zvtest::readPpm(out);
}

TEST(BicubicScaler, MatchesImageMagicksCatmullRomUpAndDown) {
    zvtest::TempDir tmp;
    ImageView pic = zavora::res::Picture(zavora::res::kIdbPanelPicture);
    ASSERT_FALSE(pic.empty());
    std::string in = tmp.file("picture.ppm");
    ASSERT_TRUE(zvtest::writePpm(in, pic.width, pic.height, pic.pixels));
    for (double factor : {2.3, 0.4, 130.0 / 174.0}) {
        SCOPED_TRACE(factor);
        int w = static_cast<int>(std::lround(pic.width * factor));
        int h = static_cast<int>(std::lround(pic.height * factor));
        std::vector<uint8_t> ours;
        ASSERT_TRUE(scaleBicubic(pic, w, h, ours));
        zvtest::RgbImage catrom = magickResize(in, w, h, "Catrom", tmp.file("catrom.ppm"));
        zvtest::RgbImage triangle = magickResize(in, w, h, "Triangle", tmp.file("triangle.ppm"));
        ASSERT_EQ(catrom.width, w);
        ASSERT_EQ(catrom.height, h);
        ASSERT_EQ(triangle.width, w);
        double dCatrom = zvtest::meanChannelDifference(ours.data(), catrom.pixels.data(), w, h, 2);
        double dTriangle =
            zvtest::meanChannelDifference(ours.data(), triangle.pixels.data(), w, h, 2);
        EXPECT_LT(dCatrom, 2.0);
        // Triangle is the control: a softer kernel might also stay under 2.0, so the result must
        // lie nearer to Catrom than to Triangle as well.
        EXPECT_LT(dCatrom, dTriangle);
        RecordProperty("difference_x" + std::to_string(factor),
                       std::to_string(dCatrom) + " vs " + std::to_string(dTriangle));
    }
}

TEST(BicubicScaler, SameSizeIsACopyAndFlatStaysFlat) {
    std::vector<uint8_t> noise(37 * 23 * 3);
    zvtest::Bytes r = zvtest::randomBytes(noise.size(), 7);
    noise.assign(r.begin(), r.end());
    ImageView src{noise.data(), 37, 23, 3};
    std::vector<uint8_t> out;
    ASSERT_TRUE(scaleBicubic(src, 37, 23, out));
    EXPECT_EQ(out, noise);

    std::vector<uint8_t> flat(9 * 5 * 4);
    for (size_t i = 0; i < flat.size(); i += 4) {
        flat[i] = 10;
        flat[i + 1] = 200;
        flat[i + 2] = 255;
        flat[i + 3] = 77;
    }
    ImageView rgba{flat.data(), 9, 5, 4};
    // Both axes are scaled both ways: 2x40 shrinks the width from 9 and stretches the height from
    // 5, 31x3 does the reverse.
    for (auto [w, h] : {std::pair{1, 1}, std::pair{2, 40}, std::pair{31, 3}}) {
        ASSERT_TRUE(scaleBicubic(rgba, w, h, out));
        // out still holds the previous result, so its size also shows that old contents are
        // replaced, not added to.
        ASSERT_EQ(out.size(), static_cast<size_t>(w) * h * 4);
        for (size_t i = 0; i < out.size(); i += 4) {
            ASSERT_EQ(out[i], 10);
            ASSERT_EQ(out[i + 1], 200);
            ASSERT_EQ(out[i + 2], 255);
            ASSERT_EQ(out[i + 3], 77);
        }
    }
}

TEST(BicubicScaler, OvershootIsClampedAndBadSizesRefused) {
    // A sharp black-white edge rings below 0 and above 255 with this kernel.
    std::vector<uint8_t> edge(8 * 1 * 3);
    for (int x = 4; x < 8; ++x) {
        edge[x * 3] = edge[x * 3 + 1] = edge[x * 3 + 2] = 255;
    }
    std::vector<uint8_t> out;
    ASSERT_TRUE(scaleBicubic(ImageView{edge.data(), 8, 1, 3}, 29, 1, out));
    EXPECT_EQ(out.front(), 0);
    EXPECT_EQ(out.back(), 255);
    ASSERT_TRUE(scaleBicubic(ImageView{edge.data(), 8, 1, 3}, 1, 1, out));
    // The single pixel averages four black and four white ones: 4 * 255 / 8 = 127.5, which may
    // round either way.
    EXPECT_NEAR(out[0], 128, 1);

    EXPECT_FALSE(scaleBicubic(ImageView{}, 4, 4, out));
    EXPECT_FALSE(scaleBicubic(ImageView{edge.data(), 8, 1, 3}, 0, 4, out));
    EXPECT_FALSE(scaleBicubic(ImageView{edge.data(), 8, 1, 3}, 4, -1, out));
}

}  // namespace
