#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace shopshell {

// A picture as plain data: 8-bit red, green and blue per pixel, rows top to bottom with
// no padding (stride = width * 3). This is what crosses the camera and JPEG seams.
struct RgbImage
{
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;

    bool isNull() const { return width <= 0 || height <= 0; }
    std::size_t stride() const { return static_cast<std::size_t>(width) * 3; }
    const std::uint8_t* pixel(int x, int y) const
    {
        return rgb.data() + static_cast<std::size_t>(y) * stride() +
               static_cast<std::size_t>(x) * 3;
    }
};

} // namespace shopshell
