/*
 * Builds the face capture window and drives one capture through it. The constructor registers the
 * window in Form_FaceVerf, lays out the background, aperture and button bar, and then calls
 * FormCreate. FormCreate takes a capture from the services, binds device 0, renders its preview
 * into VideoWindow and plays it. Only a successful play enables the capture button. Btn_CapClick
 * then crops the aperture's area from the grabbed frame, encodes it as Base64 and ends the modal
 * loop with result 1. On any failure it shows a message and leaves the window open for another
 * try.
 */
#include "photo/TForm_FaceVerf.h"

#include "common/Dialogs.h"
#include "photo/PhotoGeometry.h"

#include <QFrame>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace shopshell {

// The destructor clears this only while it still points at the window being destroyed, so
// destroying an older window never clears a newer window's registration.
TForm_FaceVerf* Form_FaceVerf = nullptr;

namespace {

constexpr int kClientWidth = 361;
constexpr int kClientHeight = 462;
// The button bar takes the bottom 42 pixels, so the background covers 361 x 420 and the bar starts
// at y = 420.
constexpr int kButtonBarHeight = 42;

} // namespace

TForm_FaceVerf::TForm_FaceVerf(const PhotoServices& services, QWidget* parent)
    : DeviceDialog(parent), m_services(services), m_dialogs(services.dialogs->over(this))
{
    Form_FaceVerf = this;
    detail::setupPhotoWindow(this, u"人脸识别"_s);
    detail::makeBackground(this, {kClientWidth, kClientHeight - kButtonBarHeight});
    VideoWindow = detail::makeAperture(this, 38, 40, &Panel1);

    auto* RzPanel1 = new QFrame(this);
    RzPanel1->setGeometry(0, kClientHeight - kButtonBarHeight, kClientWidth, kButtonBarHeight);
    RzPanel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Btn_Cap = new QPushButton(u"拍照"_s, RzPanel1);
    Btn_Cap->setGeometry(140, 6, 75, 29);
    Btn_Cap->setAutoDefault(false);
    // This stays disabled until FormCreate's play succeeds; without a camera it is never enabled.
    Btn_Cap->setEnabled(false);
    connect(Btn_Cap, &QPushButton::clicked, this, [this] { Btn_CapClick(); });

    setFixedSize(kClientWidth, kClientHeight);
    FormCreate();
}

TForm_FaceVerf::~TForm_FaceVerf()
{
    if (SysDev) {
        SysDev->reset();
        SysDev.reset();
    }
    if (Form_FaceVerf == this) {
        Form_FaceVerf = nullptr;
    }
}

void TForm_FaceVerf::FormCreate()
{
    // An empty createVideo, no capture or a capture with no devices all end in the no-camera
    // notice inside VideoWindow.
    SysDev = m_services.createVideo ? m_services.createVideo() : nullptr;
    if (!SysDev || SysDev->deviceNames().isEmpty()) {
        detail::showNoCamera(VideoWindow);
        return;
    }
    // The handler is installed before binding, so errors raised while the preview runs appear over
    // this window.
    SysDev->setErrorHandler([this](const QString& text) { m_dialogs->error(text); });
    SysDev->reset();
    QString error;
    // Whichever step fails fills `error`; a failed bind skips renderPreview because of the
    // short-circuit.
    if (!SysDev->bindSource(0, &error) || !SysDev->renderPreview(VideoWindow, &error)) {
        m_dialogs->error(error);
        return;
    }
    if (SysDev->play()) {
        Btn_Cap->setEnabled(true);
    }
}

void TForm_FaceVerf::Btn_CapClick()
{
    // Disabling at once stops a second click from grabbing while this one runs; only the failure
    // path enables it again.
    Btn_Cap->setEnabled(false);
    // grabFrame gives a null image before the first frame arrives or when nothing plays. A null
    // frame skips cropping and ends in the message below.
    const QImage frame = SysDev ? SysDev->grabFrame() : QImage();
    // The crop size is fixed here, not taken from a control.
    const QImage photo = frame.isNull() ? QImage()
                                        : cropPhoto(normaliseFrame(frame), VideoWindow->pos(),
                                                    QSize(kPhotoWidth, kPhotoHeight));
    QString base64;
    if (photo.isNull() || !photoToBase64(photo, &base64)) {
        Btn_Cap->setEnabled(true);
        m_dialogs->information(u"图像提取错误"_s);
        return;
    }
    // m_strBase64 is written only on success; a failed attempt leaves any earlier value untouched.
    m_strBase64 = base64;
    done(1);
}

void TForm_FaceVerf::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    detail::centreOnScreen(this);
}

} // namespace shopshell
