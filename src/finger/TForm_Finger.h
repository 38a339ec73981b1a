#pragma once

#include "common/DeviceDialog.h"
#include "finger/FingerEngine.h"
#include "finger/FingerWindows.h"

#include <QPixmap>
#include <QString>

#include <memory>
#include <vector>

class QLabel;
class QFrame;

namespace shopshell {

class ITimer;

// Enrollment window ("指纹登记"): takes one finger over three presses and returns its
// template text. Created for one use; the result is m_strFinger when the modal result is 1.
class TForm_Finger : public DeviceDialog
{
    Q_OBJECT

public:
    explicit TForm_Finger(const FingerServices& services, QWidget* parent = nullptr);
    ~TForm_Finger() override;

    QString m_sRegTemplate; // template fetched after an enrollment
    QString m_strFinger;    // the result, set only after a successful enrollment

    // Controls, named as the window's layout names them (tests read them).
    QLabel* Image2 = nullptr;
    QLabel* Image_View = nullptr;
    QLabel* Image_PNG = nullptr;
    QLabel* FIMG1 = nullptr;
    QLabel* Image_OK = nullptr;
    QFrame* RzStatusBar1 = nullptr;
    QLabel* RzStatusPane1 = nullptr;
    QLabel* RzFieldStatus1 = nullptr;
    QLabel* RzStatusPane2 = nullptr;
    QLabel* RzStatusPane3 = nullptr;
    QLabel* RzStatusPane4 = nullptr;
    QLabel* RzFieldStatus2 = nullptr;
    QLabel* RzPanel_Wait = nullptr;
    std::vector<QPixmap> ImageList1;
    std::unique_ptr<ITimer> Timer_Init;
    std::unique_ptr<ITimer> Timer_Close;

    IFingerEngine* m_ZKFPEngX1() const { return m_reader.engine(); }
    int m_iHandle() const { return m_reader.handle(); }

protected:
    void closing() override;

private:
    void FormCreate();
    void Timer_InitTimer();
    void Timer_CloseTimer();
    void ZKFPEngX1ImageReceived(bool AImageValid);
    void ZKFPEngX1FeatureInfo(int AQuality);
    void ZKFPEngX1EnrollToFile(bool ActionResult);
    void restartEnrollment();
    void failStart();
    void FormCloseQuery();
    void showStep(int n);

    FingerServices m_services;
    // The window's messages, shown over the window itself.
    std::unique_ptr<IDialogs> m_dialogs;
    FingerReaderSession m_reader; // released with the window (FormDestroy)
};

// The window's single instance while it exists.
extern TForm_Finger* Form_Finger;

} // namespace shopshell
