#pragma once

#include "common/DeviceDialog.h"
#include "photo/PhotoWindows.h"
#include "photo/VideoCapture.h"

#include <QString>

#include <memory>

class QPushButton;

namespace shopshell {

// The face capture window: previews the first camera and, on one click of "拍照", takes
// the 280 x 320 photo and closes with it (modal result 1, m_strBase64 set).
class TForm_FaceVerf final : public DeviceDialog
{
public:
    explicit TForm_FaceVerf(const PhotoServices& services, QWidget* parent = nullptr);
    ~TForm_FaceVerf() override;

    // The result, set when a photo was taken.
    QString m_strBase64;

    QWidget* Panel1 = nullptr;
    QWidget* VideoWindow = nullptr;
    QPushButton* Btn_Cap = nullptr; // "拍照"

    void Btn_CapClick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void FormCreate();

    PhotoServices m_services;
    // The window's messages, shown over the window itself.
    std::unique_ptr<IDialogs> m_dialogs;
    std::unique_ptr<IVideoCapture> SysDev;
};

// The one window of this class that exists at a time (null when none).
extern TForm_FaceVerf* Form_FaceVerf;

} // namespace shopshell
