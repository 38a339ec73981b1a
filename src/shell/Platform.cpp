#include "Platform.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QScreen>
#include <QStorageInfo>

#include <cmath>

#ifdef SHOPSHELL_HAVE_XRANDR
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#endif

namespace shopshell {
using namespace Qt::StringLiterals;
namespace {

#ifdef SHOPSHELL_HAVE_XRANDR
// Picks the screen size of exactly width x height among the sizes RandR offers and
// switches to it. X11 keeps no mode across sessions, so the change lasts until the X
// server ends or another client changes it.
void changeModeXRandR(int width, int height)
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->display())
        return;
    Display* display = x11->display();
    const Window root = DefaultRootWindow(display);
    XRRScreenConfiguration* config = XRRGetScreenInfo(display, root);
    if (!config)
        return;
    int count = 0;
    XRRScreenSize* sizes = XRRConfigSizes(config, &count);
    for (int i = 0; i < count; ++i) {
        if (sizes[i].width == width && sizes[i].height == height) {
            Rotation rotation = 0;
            XRRConfigCurrentConfiguration(config, &rotation);
            XRRSetScreenConfig(display, config, root, i, rotation, CurrentTime);
            XSync(display, False);
            break;
        }
    }
    XRRFreeScreenConfigInfo(config);
}
#endif

// A length in scaled units in device pixels at the given device pixel ratio.
int toDevicePixels(int scaledLength, double devicePixelRatio)
{
    return int(std::lround(double(scaledLength) * devicePixelRatio));
}

class SystemPlatform final : public IPlatform
{
public:
    qint64 freeBytesAvailable(const QString& path) override
    {
        QStorageInfo info(path);
        if (!info.isValid() || !info.isReady())
            return -1;
        return info.bytesAvailable();
    }

    QString volumeName(const QString& path) override
    {
        QStorageInfo info(path);
        const QString root = info.isValid() ? info.rootPath() : QString();
        if (root.isEmpty())
            return QFileInfo(path).absolutePath();
        return QDir::toNativeSeparators(root);
    }

    int screenWidth() override
    {
        // Qt gives the geometry in scaled units; the screen's mode is in device pixels.
        const QScreen* screen = QGuiApplication::primaryScreen();
        return screen ? toDevicePixels(screen->geometry().width(), screen->devicePixelRatio()) : 0;
    }

    void changeDisplayMode(int width, int height) override
    {
#ifdef SHOPSHELL_HAVE_XRANDR
        if (QGuiApplication::platformName() == QLatin1String("xcb"))
            changeModeXRandR(width, height);
#else
        Q_UNUSED(width);
        Q_UNUSED(height);
#endif
    }

    bool engineFilesPresent() override
    {
        // The helper process and the resource pack; without them the engine cannot start.
        const QString exec = QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath);
        const QString data = QLibraryInfo::path(QLibraryInfo::DataPath);
        return QFileInfo::exists(exec + u"/QtWebEngineProcess"_s) &&
               QFileInfo::exists(data + u"/resources/qtwebengine_resources.pak"_s);
    }
};

} // namespace

IPlatform& systemPlatform()
{
    static SystemPlatform platform;
    return platform;
}

} // namespace shopshell
