#pragma once

#include <QString>
#include <QtGlobal>

namespace shopshell {

// The few operating-system services that start-up needs, behind one interface so tests
// can give any disk size or screen width.
class IPlatform
{
public:
    virtual ~IPlatform() = default;

    // Bytes available to this user on the volume that holds `path`; -1 when the query
    // fails.
    virtual qint64 freeBytesAvailable(const QString& path) = 0;
    // The name of that volume as the user knows it: the drive ("C:") on Windows, the
    // mount point on Linux.
    virtual QString volumeName(const QString& path) = 0;
    // Width of the primary screen in its real (device) pixels, whatever the display scaling:
    // a 1920-pixel screen at 150 % is 1920 wide, not the 1280 scaled units Qt lays out in.
    virtual int screenWidth() = 0;
    // Switches the primary display to the given mode; the result is not reported.
    virtual void changeDisplayMode(int width, int height) = 0;
    // Whether the browser engine's own files (helper process, resources) are present.
    virtual bool engineFilesPresent() = 0;
};

// The real platform: QStorageInfo, QScreen, XRandR on X11.
IPlatform& systemPlatform();

} // namespace shopshell
