/*
 * Makes and reads frames whose pixels encode their own coordinates. makeTestPattern fills a packed
 * RGB buffer row by row with testPatternColour. readTestPattern reverses that for one pixel: red
 * and green give x and y modulo 256, each resolved to the value nearest the reader's expectation.
 * Blue then checks the resolved pair against the coarse formula.
 */
#include "photo/TestPattern.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace shopshell {

std::array<std::uint8_t, 3> testPatternColour(int x, int y)
{
    // Example: pixel (300, 700) gives red 44, green 188 and blue 48·1 + 12·2 + 6 = 78. At the
    // largest size, 1279 x 1023, blue reaches 48·4 + 12·3 + 6 = 234, so it fits in a byte.
    return {static_cast<std::uint8_t>(x & 0xFF), static_cast<std::uint8_t>(y & 0xFF),
            static_cast<std::uint8_t>(48 * (x >> 8) + 12 * (y >> 8) + 6)};
}

RgbImage makeTestPattern(int width, int height)
{
    RgbImage image;
    // The clamps keep the frame at least 1 x 1 and keep blue within a byte.
    image.width = std::clamp(width, 1, kTestPatternMaxWidth);
    image.height = std::clamp(height, 1, kTestPatternMaxHeight);
    image.rgb.resize(image.stride() * static_cast<std::size_t>(image.height));
    std::uint8_t* p = image.rgb.data();
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const auto c = testPatternColour(x, y);
            *p++ = c[0];
            *p++ = c[1];
            *p++ = c[2];
        }
    }
    return image;
}

namespace {

// The value congruent to `fine` (mod 256) nearest to `expected`.
double nearestWithFinePart(double expected, int fine)
{
    // Example: expected 510 with fine part 4 gives base 256 and a first guess of 260. The
    // candidates are 4 and 516, and 516 wins, being 6 away. On a tie the first guess is kept,
    // because the comparison is strict.
    const double base = std::floor(expected / 256.0) * 256.0;
    double best = base + fine;
    for (double candidate : {base - 256 + fine, base + 256 + fine}) {
        if (std::abs(candidate - expected) < std::abs(best - expected)) {
            best = candidate;
        }
    }
    return best;
}

} // namespace

PatternReading readTestPattern(const std::uint8_t* rgb, double expectedX, double expectedY)
{
    PatternReading reading;
    reading.x = nearestWithFinePart(expectedX, rgb[0]);
    reading.y = nearestWithFinePart(expectedY, rgb[1]);
    const int ix = static_cast<int>(std::lround(reading.x));
    const int iy = static_cast<int>(std::lround(reading.y));
    // Blue is recomputed from the resolved coordinates. A difference of up to 5 is accepted to
    // allow for JPEG drift, and negative coordinates never match.
    const int coarse = 48 * (ix >> 8) + 12 * (iy >> 8) + 6;
    reading.coarseMatches = ix >= 0 && iy >= 0 && std::abs(static_cast<int>(rgb[2]) - coarse) <= 5;
    return reading;
}

} // namespace shopshell
