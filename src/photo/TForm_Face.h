#pragma once

#include "common/DeviceDialog.h"
#include "photo/PhotoWindows.h"
#include "photo/VideoCapture.h"

#include <QImage>
#include <QString>

#include <functional>
#include <memory>

class QAction;
class QFrame;
class QLabel;
class QMenu;
class QMenuBar;
class QPushButton;

namespace shopshell {

// The photo frame: shows its picture (280 x 320) over the placeholder and reports the
// mouse to the window.
class TPhotoFrame final : public QWidget
{
public:
    explicit TPhotoFrame(QWidget* parent);
    // The frame's current picture (null while nothing was put into it).
    const QImage& picture() const { return m_picture; }
    void setPicture(const QImage& picture);
    // Draws `image` into the frame's picture at x,y (creating the picture at the frame's
    // size first when there is none).
    void drawAt(const QImage& image, int x, int y);

    std::function<void(int, int)> onMouseDown;
    std::function<void(int, int)> onMouseMove;
    std::function<void(int, int)> onMouseUp;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QImage m_picture;
};

// The photo window: live preview of a camera through a 280 x 320 aperture, a photo taken
// from the camera or opened from a JPEG file and framed by dragging, accepted with "确定"
// as one line of Base64 JPEG text in m_strBase64 (modal result 1).
class TForm_Face final : public DeviceDialog
{
public:
    explicit TForm_Face(const PhotoServices& services, QWidget* parent = nullptr);
    ~TForm_Face() override;

    // The result, set when "确定" succeeds.
    QString m_strBase64;

    // Controls.
    QMenuBar* MainMenu = nullptr;
    QMenu* Devices = nullptr; // "选择视频源"
    QAction* N1 = nullptr;    // "打开照片"
    QWidget* Panel1 = nullptr;
    QWidget* VideoWindow = nullptr;
    QFrame* Panel2 = nullptr;
    QLabel* Image_FBK = nullptr;
    TPhotoFrame* Image_Face = nullptr;
    QPushButton* Btn_Cap = nullptr;   // "拍照"
    QPushButton* RzBitBtn1 = nullptr; // "确定"

    // State.
    QImage Image2; // the held picture: the opened picture after scaling
    bool FImageDown = false;
    int FImageDownX = 0;
    int FImageDownY = 0;
    int FImageMoveX = 0;
    int FImageMoveY = 0;

    // Handlers.
    void OnSelectDevice(int tag);
    void Btn_CapClick();
    void N1Click();
    void RzBitBtn1Click();
    void Image_FaceMouseDown(int x, int y);
    void Image_FaceMouseMove(int x, int y);
    void Image_FaceMouseUp(int x, int y);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void FormCreate();
    bool startPreview(int index);
    void loadPicture(const QString& path);

    PhotoServices m_services;
    // The window's messages, shown over the window itself.
    std::unique_ptr<IDialogs> m_dialogs;
    std::unique_ptr<IVideoCapture> SysDev;
};

// The one window of this class that exists at a time (null when none).
extern TForm_Face* Form_Face;

} // namespace shopshell
