/*
 * A modal window that takes a 280 x 320 photo, either from the live camera or from an opened JPEG
 * the user slides into place, and returns it as Base64 text. After building the widgets,
 * FormCreate asks the services for a camera, lists its sources and starts the first preview. 拍照
 * crops a grabbed frame into the photo frame; 打开照片 decodes a file into Image2, scaled to cover the
 * frame, and the mouse handlers redraw Image2 at the dragged offset. 确定 flattens what the frame
 * shows and closes with done(1).
 */
#include "photo/TForm_Face.h"

#include "common/Dialogs.h"
#include "photo/JpegCodec.h"
#include "photo/PhotoGeometry.h"

#include <QAction>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>

#include <cstring>

using namespace Qt::StringLiterals;

namespace shopshell {

// Points at the newest open window; the destructor clears it only if it still points at that
// window.
TForm_Face* Form_Face = nullptr;

namespace {

constexpr int kClientWidth = 700;
constexpr int kClientHeight = 442;
// The bottom 42 pixels of the client area hold the button bar; the gradient background fills the
// 400 above it.
constexpr int kButtonBarHeight = 42;
// A picture file larger than this is refused before it is read.
constexpr qint64 kMaxPictureFileBytes = 100LL * 1024 * 1024;

} // namespace

TPhotoFrame::TPhotoFrame(QWidget* parent) : QWidget(parent) {}

void TPhotoFrame::setPicture(const QImage& picture)
{
    m_picture = picture;
    update();
}

// Draws over the old content without clearing it; a held picture covers the whole frame at any
// offset dragOffset allows, so nothing stale shows. An empty frame first gets a white canvas.
void TPhotoFrame::drawAt(const QImage& image, int x, int y)
{
    if (m_picture.isNull()) {
        m_picture = QImage(size(), QImage::Format_RGB888);
        m_picture.fill(Qt::white);
    }
    QPainter painter(&m_picture);
    painter.drawImage(QPoint(x, y), image);
    painter.end();
    update();
}

void TPhotoFrame::paintEvent(QPaintEvent*)
{
    if (!m_picture.isNull()) {
        QPainter painter(this);
        painter.drawImage(QPoint(0, 0), m_picture);
    }
}

void TPhotoFrame::mousePressEvent(QMouseEvent* event)
{
    if (onMouseDown) {
        onMouseDown(event->position().toPoint().x(), event->position().toPoint().y());
    }
}

void TPhotoFrame::mouseMoveEvent(QMouseEvent* event)
{
    if (onMouseMove) {
        onMouseMove(event->position().toPoint().x(), event->position().toPoint().y());
    }
}

void TPhotoFrame::mouseReleaseEvent(QMouseEvent* event)
{
    if (onMouseUp) {
        onMouseUp(event->position().toPoint().x(), event->position().toPoint().y());
    }
}

// services.dialogs is dereferenced in the initialiser, so it must be set.
TForm_Face::TForm_Face(const PhotoServices& services, QWidget* parent)
    : DeviceDialog(parent), m_services(services), m_dialogs(services.dialogs->over(this))
{
    Form_Face = this;
    detail::setupPhotoWindow(this, u"视频拍照"_s);

    MainMenu = new QMenuBar(this);
    Devices = MainMenu->addMenu(u"选择视频源"_s);
    N1 = MainMenu->addAction(u"打开照片"_s);
    connect(N1, &QAction::triggered, this, [this] { N1Click(); });
    // The menu bar's own height places the client area below it and is added to the fixed window
    // size.
    const int top = MainMenu->sizeHint().height();
    MainMenu->setGeometry(0, 0, kClientWidth, top);

    auto* client = new QWidget(this);
    client->setGeometry(0, top, kClientWidth, kClientHeight);
    detail::makeBackground(client, {kClientWidth, kClientHeight - kButtonBarHeight});
    // Panel1 is the aperture; VideoWindow sits in it at (-180, -64), the offset later used to crop
    // a frame.
    VideoWindow = detail::makeAperture(client, 38, 40, &Panel1);

    Panel2 = new QFrame(client);
    Panel2->setGeometry(386, 39, kPhotoWidth + 2, kPhotoHeight + 2);
    Panel2->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Panel2->setLineWidth(1);
    Panel2->setAutoFillBackground(true);
    QPalette grey = Panel2->palette();
    grey.setColor(QPalette::Window, QColor(0xC0, 0xC0, 0xC0));
    Panel2->setPalette(grey);
    Image_FBK = new QLabel(u"照片"_s, Panel2);
    Image_FBK->setGeometry(1, 1, kPhotoWidth, kPhotoHeight);
    Image_FBK->setAlignment(Qt::AlignCenter);
    Image_Face = new TPhotoFrame(Panel2);
    Image_Face->setGeometry(1, 1, kPhotoWidth, kPhotoHeight);
    Image_Face->setCursor(Qt::ArrowCursor);
    Image_Face->onMouseDown = [this](int x, int y) { Image_FaceMouseDown(x, y); };
    Image_Face->onMouseMove = [this](int x, int y) { Image_FaceMouseMove(x, y); };
    Image_Face->onMouseUp = [this](int x, int y) { Image_FaceMouseUp(x, y); };

    auto* RzPanel1 = new QFrame(client);
    RzPanel1->setGeometry(0, kClientHeight - kButtonBarHeight, kClientWidth, kButtonBarHeight);
    RzPanel1->setFrameStyle(QFrame::Panel | QFrame::Raised);
    Btn_Cap = new QPushButton(u"拍照"_s, RzPanel1);
    Btn_Cap->setGeometry(276, 7, 75, 29);
    Btn_Cap->setAutoDefault(false);
    Btn_Cap->setEnabled(false);
    connect(Btn_Cap, &QPushButton::clicked, this, [this] { Btn_CapClick(); });
    RzBitBtn1 = new QPushButton(u"确定"_s, RzPanel1);
    RzBitBtn1->setGeometry(352, 7, 75, 29);
    RzBitBtn1->setAutoDefault(false);
    RzBitBtn1->setEnabled(false);
    connect(RzBitBtn1, &QPushButton::clicked, this, [this] { RzBitBtn1Click(); });

    setFixedSize(kClientWidth, top + kClientHeight);
    FormCreate();
}

TForm_Face::~TForm_Face()
{
    // Stops the camera; nothing here may fail the caller.
    if (SysDev) {
        SysDev->reset();
        SysDev.reset();
    }
    if (Form_Face == this) {
        Form_Face = nullptr;
    }
}

void TForm_Face::FormCreate()
{
    // A missing createVideo counts the same as no camera found.
    SysDev = m_services.createVideo ? m_services.createVideo() : nullptr;
    const QStringList names = SysDev ? SysDev->deviceNames() : QStringList();
    if (names.isEmpty()) {
        // Said in the preview and in the source menu; a file can still be opened.
        detail::showNoCamera(VideoWindow);
        Devices->addAction(u"未找到摄像头"_s)->setEnabled(false);
        return;
    }
    SysDev->setErrorHandler([this](const QString& text) { m_dialogs->error(text); });
    for (int i = 0; i < names.size(); ++i) {
        QAction* entry = Devices->addAction(names[i]);
        entry->setData(i);
        // Each entry's lambda holds its index i, which is the source index passed to startPreview.
        connect(entry, &QAction::triggered, this, [this, i] { OnSelectDevice(i); });
    }
    // If the first source cannot start, 拍照 stays disabled, but a file can still be opened.
    if (startPreview(0)) {
        Btn_Cap->setEnabled(true);
    }
}

// Reset, bind, render, play. Binding and rendering errors go to the error display; the
// result is what play reports.
bool TForm_Face::startPreview(int index)
{
    SysDev->reset();
    QString error;
    // Rendering is skipped when binding fails, so error holds the message of whichever step
    // failed; a failed play shows no message.
    if (!SysDev->bindSource(index, &error) || !SysDev->renderPreview(VideoWindow, &error)) {
        m_dialogs->error(error);
        return false;
    }
    return SysDev->play();
}

void TForm_Face::OnSelectDevice(int tag)
{
    if (SysDev) {
        startPreview(tag); // the state of "拍照" stays as it is
    }
}

void TForm_Face::Btn_CapClick()
{
    RzBitBtn1->setEnabled(false);
    Btn_Cap->setEnabled(false);
    const QImage frame = SysDev ? SysDev->grabFrame() : QImage();
    // With the offset (-180, -64) and the 280 x 320 frame, the photo is frame pixels 180..459 by
    // 64..383, the area the aperture shows.
    const QImage photo = cropPhoto(normaliseFrame(frame), VideoWindow->pos(), Image_Face->size());
    // frame is tested as well because cropPhoto of an empty frame still yields an all-black
    // picture.
    if (frame.isNull() || photo.isNull()) {
        Btn_Cap->setEnabled(true); // no message; "确定" stays disabled
        return;
    }
    Image_Face->setPicture(photo);
    RzBitBtn1->setEnabled(true);
    Btn_Cap->setEnabled(true);
    Image_Face->setCursor(Qt::ArrowCursor);
}

void TForm_Face::N1Click()
{
    const QString path =
        m_services.choosePictureFile ? m_services.choosePictureFile(this) : QString();
    if (path.isEmpty()) {
        return;
    }
    // The offsets are reset so the new picture starts at its top-left corner and a drag begins
    // from 0, 0.
    FImageMoveX = 0;
    FImageDownX = 0;
    FImageDownY = 0;
    FImageMoveY = 0;
    loadPicture(path);
}

void TForm_Face::loadPicture(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    auto fail = [&](const QString& reason) {
        m_dialogs->error(u"无法打开图片“%1”：%2"_s.arg(name, reason));
    };
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(u"文件无法读取"_s);
        return;
    }
    // The size is checked before readAll, so an oversized file is never read into memory.
    if (file.size() > kMaxPictureFileBytes) {
        fail(jpegErrorText(JpegError::TooLarge));
        return;
    }
    const QByteArray bytes = file.readAll();
    file.close();

    // The header alone gives the declared size, so unusable proportions are refused before a full
    // decode.
    const JpegHeader header = readJpegHeader(bytes);
    if (!header.ok()) {
        fail(jpegErrorText(header.error));
        return;
    }
    // E.g. 4000 x 3000 covers as 426 x 320; 100000 x 100 would need 320000 x 320 and is refused.
    const PictureSize cover = coverSize(header.width, header.height);
    if (cover.width <= 0 || cover.height <= 0 || cover.width > kMaxHeldSide ||
        cover.height > kMaxHeldSide) {
        fail(u"图片的长宽比例不适合做照片"_s);
        return;
    }
    JpegDecodeLimits limits;
    // Using the cover size as a floor lets the decoder shrink large files: 4000 x 3000 may come
    // back at 1/8 as 500 x 375, still at least 426 x 320.
    limits.minWidth = cover.width;
    limits.minHeight = cover.height;
    const JpegDecoded decoded = decodeJpeg(bytes, limits);
    if (!decoded.ok()) {
        fail(jpegErrorText(decoded.error));
        return;
    }
    QImage loaded(decoded.image.width, decoded.image.height, QImage::Format_RGB888);
    if (loaded.isNull()) {
        fail(jpegErrorText(JpegError::TooLarge));
        return;
    }
    for (int y = 0; y < decoded.image.height; ++y) {
        std::memcpy(loaded.scanLine(y), decoded.image.pixel(0, y), decoded.image.stride());
    }
    QImage held = loaded.size() == QSize(cover.width, cover.height)
                      ? loaded
                      : loaded.scaled(cover.width, cover.height, Qt::IgnoreAspectRatio,
                                      Qt::SmoothTransformation);
    if (held.isNull()) {
        fail(jpegErrorText(JpegError::TooLarge));
        return;
    }
    // Image2 is the source every drag redraws from; the frame shows its top-left part first.
    Image2 = held.convertToFormat(QImage::Format_RGB888);
    Image_Face->drawAt(Image2, 0, 0);
    Image_Face->setCursor(Qt::SizeAllCursor);
    RzBitBtn1->setEnabled(true);
}

void TForm_Face::Image_FaceMouseDown(int x, int y)
{
    FImageDown = true;
    // The press point is stored minus the current offset so a drag continues from where the
    // picture sits: for a 426-wide picture at offset -50, a press at 100 stores 150, and moving to
    // 80 gives offset -70.
    FImageDownX = x - FImageMoveX;
    FImageDownY = y - FImageMoveY;
}

void TForm_Face::Image_FaceMouseMove(int x, int y)
{
    if (Image2.isNull() || !FImageDown) {
        return;
    }
    const Offset offset =
        dragOffset(Image2.width(), Image2.height(), x, y, FImageDownX, FImageDownY);
    Image_Face->drawAt(Image2, offset.x, offset.y);
    FImageMoveX = offset.x;
    FImageMoveY = offset.y;
}

void TForm_Face::Image_FaceMouseUp(int, int)
{
    FImageDown = false;
}

void TForm_Face::RzBitBtn1Click()
{
    // The photo is rebuilt from what the frame currently shows, over white, so an empty frame
    // yields a white picture.
    QImage photo(Image_Face->size(), QImage::Format_RGB888);
    QString base64;
    bool ok = !photo.isNull();
    if (ok) {
        photo.fill(Qt::white);
        if (!Image_Face->picture().isNull()) {
            QPainter painter(&photo);
            painter.drawImage(QPoint(0, 0), Image_Face->picture());
        }
        ok = photoToBase64(photo, &base64);
    }
    if (!ok) {
        Btn_Cap->setEnabled(true);
        m_dialogs->information(u"图像提取错误"_s);
        return;
    }
    m_strBase64 = base64;
    // done(1) is the result runPhotoCapture treats as accepted.
    done(1);
}

void TForm_Face::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    detail::centreOnScreen(this);
}

} // namespace shopshell
