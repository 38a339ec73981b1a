#pragma once

#include "photo/RgbImage.h"

#include <array>
#include <cstdint>

namespace shopshell {

// Frames of the test-pattern camera. Every pixel encodes its own coordinates in the
// frame it was made for:
//   red   = x mod 256 (a ramp, survives JPEG well),
//   green = y mod 256,
//   blue  = 48 * (x / 256) + 12 * (y / 256) + 6 (coarse steps, also after JPEG).
// So a photo, even after scaling and JPEG, tells which area of the camera frame it shows.
inline constexpr int kTestPatternMaxWidth = 1280;
inline constexpr int kTestPatternMaxHeight = 1024;

std::array<std::uint8_t, 3> testPatternColour(int x, int y);

// A frame of the given size (clamped to 1 .. the maxima above).
RgbImage makeTestPattern(int width, int height);

// What one pixel (red, green, blue) says about its coordinates, given the coordinates a
// reader expects there: the fine parts resolved to the nearest value around the
// expectation, and whether the coarse part agrees with it.
struct PatternReading
{
    double x = 0;
    double y = 0;
    bool coarseMatches = false;
};
PatternReading readTestPattern(const std::uint8_t* rgb, double expectedX, double expectedY);

} // namespace shopshell
