#pragma once

namespace shopshell {

// The portrait every photo is framed to (width x height).
inline constexpr int kPhotoWidth = 280;
inline constexpr int kPhotoHeight = 320;
// Every camera frame is first stretched to this size, whatever the camera delivers.
inline constexpr int kFrameWidth = 640;
inline constexpr int kFrameHeight = 480;
// Offset of the live picture inside the preview aperture; the photo is the area of the
// 640 x 480 frame that this offset brings into the 280 x 320 frame.
inline constexpr int kVideoLeft = -180;
inline constexpr int kVideoTop = -64;
// An opened picture whose scaled size would exceed this on either side (an extreme
// aspect ratio) is refused rather than blown up to gigabytes.
inline constexpr int kMaxHeldSide = 16384;

struct PictureSize
{
    int width = 0;
    int height = 0;
    bool operator==(const PictureSize&) const = default;
};

// The size an opened picture of width x height is scaled to so that it covers the photo
// frame: the frame's height is matched first; a picture that then ends up narrower than
// the frame is matched to the frame's width instead. Computed in floating point, each
// value truncated toward zero only at the end.
PictureSize coverSize(int width, int height);

struct Offset
{
    int x = 0;
    int y = 0;
    bool operator==(const Offset&) const = default;
};

// Where the held picture (pictureWidth x pictureHeight, covering the frame) is drawn while
// the mouse is at x,y and the drag started at downX,downY (mouse position minus the offset
// then in force). The picture slides along its longer side only and never leaves a gap.
Offset dragOffset(int pictureWidth, int pictureHeight, int x, int y, int downX, int downY);

} // namespace shopshell
