/*
 * Provides the photo windows' camera: a list of devices, real cameras or test patterns, and one
 * bound preview. devicesFor turns the CAMERA setting into Device entries once, when the capture is
 * created. Calls must come in the order bindSource, renderPreview, play. bindSource opens the
 * camera or generates the pattern image. renderPreview puts a PreviewSurface into the window and,
 * for a camera, connects a session and sink that store each frame and repaint. play starts the
 * camera or shows the still pattern, and grabFrame returns the pattern or the last stored frame.
 * reset undoes all of this and clears the binding.
 */
#include "photo/VideoCapture.h"

#include "common/Profile.h"
#include "common/Settings.h"
#include "photo/TestPattern.h"

#include <QCamera>
#include <QCameraDevice>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QPainter>
#include <QPointer>
#include <QRegularExpression>
#include <QVideoFrame>
#include <QVideoSink>
#include <QWidget>

#include <algorithm>
#include <cstring>

using namespace Qt::StringLiterals;

namespace shopshell {
namespace {

// Draws the latest frame stretched over its whole size (the camera's aspect ratio is not
// kept), black while there is none. Camera frames are converted only when painted.
class PreviewSurface final : public QWidget
{
public:
    explicit PreviewSurface(QWidget* parent) : QWidget(parent)
    {
        // Painting fills the whole rectangle black first, so nothing behind needs drawing. Mouse
        // events pass through to the window underneath.
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    void setImage(const QImage& image)
    {
        // Each setter clears the other source, so a paint draws either the still image or the
        // latest frame, never a stale mix.
        m_frame = {};
        m_image = image;
        update();
    }
    void setFrame(const QVideoFrame& frame)
    {
        m_image = {};
        m_frame = frame;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), Qt::black);
        const QImage image = m_image.isNull() && m_frame.isValid() ? m_frame.toImage() : m_image;
        if (!image.isNull()) {
            painter.drawImage(rect(), image);
        }
    }

private:
    QImage m_image;
    QVideoFrame m_frame;
};

QImage toQImage(const RgbImage& image)
{
    QImage out(image.width, image.height, QImage::Format_RGB888);
    for (int y = 0; y < image.height; ++y) {
        std::memcpy(out.scanLine(y), image.pixel(0, y), image.stride());
    }
    return out;
}

// With `pattern` set, `size` is used and `camera` stays empty; otherwise only `camera` is used.
struct Device
{
    QString name;
    bool pattern = false;
    QSize size;
    QCameraDevice camera;
};

QList<Device> devicesFor(const QString& setting)
{
    QList<Device> devices;
    // Each dimension is parsed from 1 to 5 digits and clamped afterwards, so "testpattern:0x99999"
    // becomes a 1 x 1024 camera.
    static const QRegularExpression sizeRe(u"^testpattern:(\\d{1,5})x(\\d{1,5})$"_s);
    QString text = setting.trimmed().toLower();
    if (text.isEmpty()) {
        text = u"system"_s;
    }
    // Empty parts such as ",," add nothing. A repeated entry adds its devices again, so
    // "system,system" lists every camera twice.
    for (const QString& raw : text.split(u',', Qt::SkipEmptyParts)) {
        const QString entry = raw.trimmed();
        QSize size;
        if (entry == u"system") {
            const QList<QCameraDevice> inputs = QMediaDevices::videoInputs();
            for (const QCameraDevice& input : inputs) {
                devices.append({input.description(), false, {}, input});
            }
            continue;
        }
#ifdef SHOPSHELL_NO_BUILTIN_SIMULATORS
        // With this macro defined, every entry except "system" is skipped.
        continue; // a production build has no test-pattern camera: no device
#endif
        if (entry == u"testpattern") {
            size = {640, 480};
        } else if (const auto m = sizeRe.match(entry); m.hasMatch()) {
            size = {std::clamp(m.captured(1).toInt(), 1, kTestPatternMaxWidth),
                    std::clamp(m.captured(2).toInt(), 1, kTestPatternMaxHeight)};
        } else {
            continue; // "none" and anything unknown add no device
        }
        devices.append({u"测试图案 %1x%2"_s.arg(size.width()).arg(size.height()), true, size, {}});
    }
    return devices;
}

class VideoCapture final : public QObject, public IVideoCapture
{
public:
    // The list is fixed here, and bindSource indices refer to it. Cameras plugged in later appear
    // only in a capture created afterwards.
    explicit VideoCapture(QList<Device> devices) : m_devices(std::move(devices)) {}
    ~VideoCapture() override { reset(); }

    QStringList deviceNames() const override
    {
        QStringList names;
        for (const Device& d : m_devices) {
            names.append(d.name);
        }
        return names;
    }

    void reset() override
    {
        // The camera is stopped and detached from the session before the session, sink and camera
        // are destroyed. Clearing m_bound makes renderPreview and play fail until the next
        // successful bind.
        m_playing = false;
        if (m_camera) {
            m_camera->stop();
        }
        if (m_session) {
            m_session->setCamera(nullptr);
            m_session->setVideoSink(nullptr);
        }
        m_session.reset();
        m_sink.reset();
        m_camera.reset();
        // If the video window has already deleted its child, the QPointer is null and this delete
        // does nothing.
        delete m_surface.data();
        m_lastFrame = {};
        m_pattern = {};
        m_bound = -1;
    }

    bool bindSource(int index, QString* error) override
    {
        // `error` must point to a string, because every failure writes to it.
        if (index < 0 || index >= m_devices.size()) {
            *error = u"视频设备不存在"_s;
            return false;
        }
        const Device& device = m_devices[index];
        if (device.pattern) {
            // The pattern is generated once per bind at the device's size; no QCamera is made for
            // it.
            m_pattern = toQImage(makeTestPattern(device.size.width(), device.size.height()));
        } else {
            m_camera = std::make_unique<QCamera>(device.camera);
            if (m_camera->error() != QCamera::NoError) {
                *error = u"无法打开视频设备：%1"_s.arg(m_camera->errorString());
                m_camera.reset();
                return false;
            }
            // Runtime errors go to the handler only if one is set. Using `this` as the context
            // drops the connection when the capture is destroyed.
            QObject::connect(m_camera.get(), &QCamera::errorOccurred, this,
                             [this](QCamera::Error, const QString& text) {
                                 if (m_onError) {
                                     m_onError(u"视频设备错误：%1"_s.arg(text));
                                 }
                             });
        }
        // m_bound changes only on success, so a failed bind leaves renderPreview and play
        // refusing.
        m_bound = index;
        return true;
    }

    bool renderPreview(QWidget* videoWindow, QString* error) override
    {
        if (m_bound < 0 || !videoWindow) {
            *error = u"没有可预览的视频设备"_s;
            return false;
        }
        // A new surface replaces any earlier one, sized to the window's rectangle at this moment.
        delete m_surface.data();
        m_surface = new PreviewSurface(videoWindow);
        m_surface->setGeometry(videoWindow->rect());
        m_surface->show();
        if (m_camera) {
            // The sink and session exist only for a camera. Each frame is kept for grabFrame and
            // shown while the surface still exists.
            m_sink = std::make_unique<QVideoSink>();
            m_session = std::make_unique<QMediaCaptureSession>();
            m_session->setCamera(m_camera.get());
            m_session->setVideoSink(m_sink.get());
            QObject::connect(m_sink.get(), &QVideoSink::videoFrameChanged, this,
                             [this](const QVideoFrame& frame) {
                                 m_lastFrame = frame;
                                 if (m_surface) {
                                     m_surface->setFrame(frame);
                                 }
                             });
        }
        return true;
    }

    bool play() override
    {
        if (m_bound < 0 || !m_surface) {
            return false;
        }
        // A test-pattern device shows its still image, and play succeeds for it every time.
        if (!m_camera) {
            m_surface->setImage(m_pattern);
            m_playing = true;
            return true;
        }
        m_camera->start();
        // m_playing is set only when no error follows start, so grabFrame returns nothing after a
        // failed start.
        m_playing = m_camera->error() == QCamera::NoError;
        return m_playing;
    }

    QImage grabFrame() override
    {
        if (!m_playing) {
            return {};
        }
        if (!m_camera) {
            return m_pattern;
        }
        // This stays null until the first frame reaches the sink.
        return m_lastFrame.isValid() ? m_lastFrame.toImage() : QImage();
    }

    void setErrorHandler(std::function<void(const QString&)> handler) override
    {
        m_onError = std::move(handler);
    }

private:
    QList<Device> m_devices;
    int m_bound = -1;
    bool m_playing = false;
    QImage m_pattern;
    std::unique_ptr<QCamera> m_camera;
    std::unique_ptr<QVideoSink> m_sink;
    std::unique_ptr<QMediaCaptureSession> m_session;
    QPointer<PreviewSurface> m_surface;
    QVideoFrame m_lastFrame;
    std::function<void(const QString&)> m_onError;
};

} // namespace

QString cameraSettingFromIni()
{
    // If the key is missing, the default "system" offers the real cameras.
    return profile::read(settingsFile(), u"DEVICES"_s, u"CAMERA"_s, u"system"_s);
}

std::unique_ptr<IVideoCapture> createVideoCapture(const QString& cameraSetting)
{
    return std::make_unique<VideoCapture>(devicesFor(cameraSetting));
}

} // namespace shopshell
