/*
 * Steps shared by the two photo windows: it builds the running program's services, runs a window
 * modally and returns its Base64 text, and converts pictures. A frame passes through
 * normaliseFrame, then cropPhoto at the video window's offset, then photoToBase64. photoToBase64
 * copies the picture into an RgbImage for encodeJpeg and turns the JPEG bytes into Base64. The
 * detail helpers build the window chrome both windows share.
 */
#include "photo/PhotoWindows.h"

#include "common/TextHelpers.h"
#include "photo/JpegCodec.h"
#include "photo/PhotoGeometry.h"
#include "photo/TForm_Face.h"
#include "photo/TForm_FaceVerf.h"

#include <QBuffer>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QScreen>

#include <cstring>
#include <exception>

using namespace Qt::StringLiterals;

namespace shopshell {

PhotoServices systemPhotoServices(IDialogs& dialogs)
{
    PhotoServices services;
    services.dialogs = &dialogs;
    // Each call makes a new capture object, so each window has its own.
    services.createVideo = [] { return createVideoCapture(cameraSettingFromIni()); };
    services.choosePictureFile = [](QWidget* owner) {
        return QFileDialog::getOpenFileName(
            owner, {}, {},
            u"All (*.jpg *.jpeg);;JPEG Image File (*.jpg);;JPEG Image File (*.jpeg)"_s);
    };
    return services;
}

bool runPhotoCapture(const PhotoServices& services, QString* base64, QWidget* parent)
{
    TForm_Face form(services, parent);
    // The form signals acceptance with done(1); any other result, such as closing the window,
    // leaves *base64 untouched.
    if (form.exec() != 1) {
        return false;
    }
    *base64 = form.m_strBase64;
    return true;
}

bool runFaceCapture(const PhotoServices& services, QString* base64, QWidget* parent)
{
    TForm_FaceVerf form(services, parent);
    if (form.exec() != 1) {
        return false;
    }
    *base64 = form.m_strBase64;
    return true;
}

QImage normaliseFrame(const QImage& frame)
{
    if (frame.isNull()) {
        return {};
    }
    // Converting to RGB32 first gives scaled() one known format; RGB888 is the format the photos
    // use.
    QImage rgb = frame.convertToFormat(QImage::Format_RGB32);
    if (rgb.width() != kFrameWidth || rgb.height() != kFrameHeight) {
        rgb =
            rgb.scaled(kFrameWidth, kFrameHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    return rgb.convertToFormat(QImage::Format_RGB888);
}

QImage cropPhoto(const QImage& normalised, QPoint videoOffset, QSize size)
{
    QImage photo(size, QImage::Format_RGB888);
    if (photo.isNull()) {
        return {};
    }
    // Black shows wherever the frame does not reach. With the offset (-180, -64) and size 280 x
    // 320, the photo takes frame pixels 180..459 by 64..383.
    photo.fill(Qt::black);
    QPainter painter(&photo);
    painter.drawImage(QRect(videoOffset, normalised.size()), normalised);
    painter.end();
    return photo;
}

bool photoToBase64(const QImage& photo, QString* base64)
{
    try {
        const QImage rgb = photo.convertToFormat(QImage::Format_RGB888);
        if (rgb.isNull()) {
            return false;
        }
        RgbImage image;
        image.width = rgb.width();
        image.height = rgb.height();
        // Copied row by row because QImage pads scan lines to 4 bytes while RgbImage has no
        // padding: a 281-wide picture has 843 bytes of data but 844 per QImage line.
        image.rgb.resize(image.stride() * static_cast<std::size_t>(image.height));
        for (int y = 0; y < image.height; ++y) {
            std::memcpy(image.rgb.data() + image.stride() * static_cast<std::size_t>(y),
                        rgb.constScanLine(y), image.stride());
        }
        QByteArray jpeg;
        if (!encodeJpeg(image, 80, &jpeg)) {
            return false;
        }
        QBuffer stream(&jpeg);
        if (!stream.open(QIODevice::ReadOnly)) {
            return false;
        }
        *base64 = StreamToBase64(stream);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace shopshell

namespace shopshell::detail {

void setupPhotoWindow(QDialog* window, const QString& caption)
{
    window->setWindowTitle(caption);
    // Single fixed border, only the close box, always on top.
    window->setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                           Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
    window->setModal(true);
}

QWidget* makeBackground(QWidget* parent, QSize size)
{
    auto* background = new QLabel(parent);
    background->setGeometry(QRect(QPoint(0, 0), size));
    QPixmap pixmap(size);
    QPainter painter(&pixmap);
    QLinearGradient gradient(0, 0, 0, size.height());
    gradient.setColorAt(0, QColor(0xE8, 0xF0, 0xF8));
    gradient.setColorAt(1, QColor(0xC8, 0xD8, 0xE8));
    painter.fillRect(pixmap.rect(), gradient);
    painter.end();
    background->setPixmap(pixmap);
    return background;
}

QWidget* makeAperture(QWidget* parent, int x, int y, QWidget** aperture)
{
    auto* panel = new QWidget(parent);
    // Two pixels larger than the photo, so the 640 x 480 video child, clipped by its parent, shows
    // frame pixels 180..461 by 64..385 around the photo's area.
    panel->setGeometry(x, y, kPhotoWidth + 2, kPhotoHeight + 2);
    panel->setAutoFillBackground(true);
    QPalette palette = panel->palette();
    palette.setColor(QPalette::Window, Qt::black);
    panel->setPalette(palette);
    auto* video = new QWidget(panel);
    video->setGeometry(kVideoLeft, kVideoTop, kFrameWidth, kFrameHeight);
    video->setAutoFillBackground(true);
    video->setPalette(palette);
    *aperture = panel;
    return video;
}

void showNoCamera(QWidget* video)
{
    auto* label = new QLabel(QString::fromUtf16(kNoCameraText), video);
    label->setObjectName(QStringLiteral("NoCamera"));
    // The label spans the whole 640 x 480 video window; its centre (320, 240) lies in the visible
    // part, so the centred text shows through the aperture.
    label->setGeometry(video->rect());
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setMargin(12);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    label->setPalette(palette);
    label->show();
}

void centreOnScreen(QWidget* window)
{
    if (const QScreen* screen = window->screen()) {
        // frameGeometry includes the title bar, so the whole window is centred and not just its
        // client area; with no screen the window stays where it is.
        QRect frame = window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
}

} // namespace shopshell::detail
