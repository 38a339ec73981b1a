/*
 * Pure arithmetic for the opened picture: the size at which it covers the 280 x 320 frame, and the
 * clamped offset while it is dragged. Nothing is kept between calls.
 */
#include "photo/PhotoGeometry.h"

#include <algorithm>

namespace shopshell {

PictureSize coverSize(int width, int height)
{
    if (width <= 0 || height <= 0) {
        return {};
    }
    const double fw = kPhotoWidth;
    const double fh = kPhotoHeight;
    double w = width / (height / fh);
    double h = fh;
    if (w < 0) {
        w = 0;
    }
    // E.g. 300 x 1000 first gives 96 x 320, which is narrower than 280, so it becomes 280 x 933.
    if (w < fw) {
        h = height / (width / fw);
        w = fw;
    }
    // Truncation toward zero; values beyond int are clamped (the caller refuses them).
    auto toInt = [](double v) { return v >= 2147483647.0 ? 2147483647 : static_cast<int>(v); };
    return {toInt(w), toInt(h)};
}

Offset dragOffset(int pictureWidth, int pictureHeight, int x, int y, int downX, int downY)
{
    if (pictureHeight > kPhotoHeight) {
        const int d = y - downY;
        return {0, d > 0 ? 0 : std::max(d, kPhotoHeight - pictureHeight)};
    }
    const int d = x - downX;
    return {d > 0 ? 0 : std::max(d, kPhotoWidth - pictureWidth), 0};
}

} // namespace shopshell
