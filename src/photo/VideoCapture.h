#pragma once

#include <QImage>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QWidget;

namespace shopshell {

// The camera as the photo windows use it: one device enumerator and preview graph per
// window. Operations report failure through their results; none throws.
class IVideoCapture
{
public:
    virtual ~IVideoCapture() = default;

    // Friendly names of the video input devices; device 0 is the first in the system's
    // order.
    virtual QStringList deviceNames() const = 0;
    // Stops the running preview and takes out whatever the previous preview build added.
    virtual void reset() = 0;
    // Makes device `index` the source. False and a reason when it cannot be opened.
    virtual bool bindSource(int index, QString* error) = 0;
    // Builds the preview: the live picture is drawn into `videoWindow`, stretched to the
    // window's whole size whatever the camera's aspect ratio.
    virtual bool renderPreview(QWidget* videoWindow, QString* error) = 0;
    // Runs the preview; false when it does not start.
    virtual bool play() = 0;
    // A copy of the most recent frame at the camera's own size (null when there is none).
    virtual QImage grabFrame() = 0;
    // Errors that arrive while the preview runs (the camera unplugged, ...).
    virtual void setErrorHandler(std::function<void(const QString&)> handler) = 0;
};

// Which devices the program offers, from [DEVICES] CAMERA in set.ini: a comma-separated
// list of entries, offered in this order:
//   system          the real cameras (Qt Multimedia), in the system's order
//   testpattern     a test-pattern camera of 640 x 480
//   testpattern:WxH a test-pattern camera of W x H (up to 1280 x 1024)
//   none            no camera at all
// Missing or empty: "system".
QString cameraSettingFromIni();

// A capture whose device list follows `cameraSetting` (the syntax above).
std::unique_ptr<IVideoCapture> createVideoCapture(const QString& cameraSetting);

} // namespace shopshell
