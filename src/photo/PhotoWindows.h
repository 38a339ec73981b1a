#pragma once

#include "photo/VideoCapture.h"

#include <QImage>
#include <QPoint>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>

class QDialog;
class QWidget;

namespace shopshell {

class IDialogs;

// What the photo windows are given: the error display, the camera and the file dialog.
struct PhotoServices
{
    IDialogs* dialogs = nullptr;
    // Makes the device enumerator of one window (the cameras offered).
    std::function<std::unique_ptr<IVideoCapture>()> createVideo;
    // Asks for a JPEG file to open, owned by `owner`; empty when the user cancels.
    std::function<QString(QWidget* owner)> choosePictureFile;
};

// The services of the running program: the cameras that [DEVICES] CAMERA in set.ini
// selects and the system's file-open dialog.
PhotoServices systemPhotoServices(IDialogs& dialogs);

// Opens the photo window (TForm_Face) modally. True and the photo as one-line Base64 JPEG
// text when the user accepted a photo with "确定"; false (and *base64 untouched) otherwise.
bool runPhotoCapture(const PhotoServices& services, QString* base64, QWidget* parent = nullptr);

// Opens the face capture window (TForm_FaceVerf) modally. True and the photo when one was
// taken; false when the window was closed without one.
bool runFaceCapture(const PhotoServices& services, QString* base64, QWidget* parent = nullptr);

// Steps shared by both windows.
// A camera frame stretched over 640 x 480 (24-bit), whatever its size and aspect.
QImage normaliseFrame(const QImage& frame);
// The normalised frame drawn 1:1 at `videoOffset` into a picture of `size`.
QImage cropPhoto(const QImage& normalised, QPoint videoOffset, QSize size);
// The picture as a JPEG of quality 80 in one line of Base64. False on failure.
bool photoToBase64(const QImage& photo, QString* base64);

} // namespace shopshell

namespace shopshell::detail {

// Window chrome both photo windows share.
void setupPhotoWindow(QDialog* window, const QString& caption);
QWidget* makeBackground(QWidget* parent, QSize size);
// The aperture (282 x 322 at x,y) and, inside it at -180,-64, the black 640 x 480 video
// window; returns the video window.
QWidget* makeAperture(QWidget* parent, int x, int y, QWidget** aperture);
void centreOnScreen(QWidget* window);
// The words shown in the preview when no camera was found.
inline constexpr char16_t kNoCameraText[] = u"未找到摄像头。请连接摄像头后重新打开本窗口。";
// Says in the preview `video` that no camera was found (a label named "NoCamera").
void showNoCamera(QWidget* video);

} // namespace shopshell::detail
