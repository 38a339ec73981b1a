/*
 * Runs a one-use fingerprint enrollment dialog. The constructor builds a fixed-size window of
 * pictures, status panes and a wait panel, then arms a one-second init timer. Timer_InitTimer
 * opens the reader session, routes the engine's callbacks to this window's handlers and begins
 * enrollment. Feature-info callbacks update the press counter and step picture. The enroll-to-file
 * callback stores the template in m_strFinger and starts a one-second close timer that accepts the
 * dialog, or restarts enrollment on failure. Closing stops both timers and disconnects the reader.
 */
#include "finger/TForm_Finger.h"

#include "common/Clock.h"
#include "common/Dialogs.h"
#include "finger/FingerWindowParts.h"

#include <QFrame>
#include <QLabel>
#include <QMetaObject>
#include <QtDebug>

#include <algorithm>

namespace shopshell {

// Set by the constructor; the destructor clears it only while it still points at that window.
TForm_Finger* Form_Finger = nullptr;

namespace {
constexpr int kClientWidth = 600;
constexpr int kClientHeight = 375;
} // namespace

TForm_Finger::TForm_Finger(const FingerServices& services, QWidget* parent)
    : DeviceDialog(parent), m_services(services), m_dialogs(services.dialogs.over(this))
{
    // Only one enrollment window may exist at a time; Q_ASSERT is compiled out of release builds,
    // where a second window would overwrite the pointer.
    Q_ASSERT(!Form_Finger);
    Form_Finger = this;
    fingerui::initResources();

    setWindowTitle(QStringLiteral("指纹登记"));
    setFixedFrame(kClientWidth, kClientHeight);

    Image2 =
        fingerui::picture(this, {0, -1, 600, 370}, QStringLiteral(":/finger/finger_bg.jpg"), true);
    Image_View = fingerui::picture(this, {71, 61, 186, 228}, {}, true);
    Image_PNG = fingerui::picture(this, {71, 61, 186, 228},
                                  QStringLiteral(":/finger/finger_frame.png"), false);
    FIMG1 = fingerui::picture(this, {368, 89, 112, 112}, {}, true);
    Image_OK = fingerui::picture(this, {104, 104, 121, 145},
                                 QStringLiteral(":/finger/finger_ok.png"), true);
    Image_OK->hide();

    RzStatusBar1 = fingerui::statusBar(this, kClientWidth, kClientHeight);
    RzStatusPane1 = fingerui::pane(RzStatusBar1, QStringLiteral("设备："), 41);
    RzFieldStatus1 = fingerui::pane(RzStatusBar1, {}, 80);
    RzStatusPane2 = fingerui::pane(RzStatusBar1, QStringLiteral("采集状态："), 68);
    RzStatusPane3 = fingerui::pane(RzStatusBar1, {}, 156);
    RzStatusPane4 = fingerui::pane(RzStatusBar1, QStringLiteral("指纹质量："), 64);
    RzFieldStatus2 = fingerui::pane(RzStatusBar1, {}, 283);

    RzPanel_Wait = fingerui::waitPanel(this, {216, 144, 185, 41});

    // Picture 0 is shown before any press; pictures 1 to 3 follow accepted presses through
    // showStep.
    for (int i = 0; i < 4; ++i)
        ImageList1.emplace_back(QStringLiteral(":/finger/step%1.png").arg(i));

    Timer_Init = m_services.clock.createTimer([this] { Timer_InitTimer(); });
    Timer_Close = m_services.clock.createTimer([this] { Timer_CloseTimer(); });
    // The reader is opened from this timer one second later, not from the constructor.
    Timer_Init->start(std::chrono::milliseconds(1000), false);

    FormCreate();
}

TForm_Finger::~TForm_Finger()
{
    // FormDestroy: the reader session frees the cache and releases the control.
    Timer_Init.reset();
    Timer_Close.reset();
    if (Form_Finger == this)
        Form_Finger = nullptr;
}

void TForm_Finger::FormCreate()
{
    showStep(0);
}

void TForm_Finger::showStep(int n)
{
    // An index outside the list, such as 4 with four pictures, keeps the previous picture; the
    // label is still repainted.
    if (n >= 0 && n < int(ImageList1.size()))
        FIMG1->setPixmap(ImageList1[std::size_t(n)]);
    FIMG1->repaint();
}

void TForm_Finger::failStart()
{
    RzFieldStatus1->setText(QStringLiteral("连接失败"));
    m_dialogs->information(QStringLiteral("指纹仪连接失败"));
    // Posted rather than called, so the dialog is rejected only after the current handler has
    // returned.
    QMetaObject::invokeMethod(this, &QDialog::reject, Qt::QueuedConnection);
}

void TForm_Finger::Timer_InitTimer()
{
    // Stopping first makes the initialisation run once.
    Timer_Init->stop();
    RzStatusPane3->clear();
    if (!m_reader.create(m_services.readerFactory)) {
        failStart();
        return;
    }
    fingerui::showWait(RzPanel_Wait, QStringLiteral("设备连接中..."));
    // start installs the handlers through the callback and returns false when the reader could not
    // be opened or the window began closing.
    const bool ready = m_reader.start([this](IFingerEngine& reader) {
        reader.OnImageReceived = [this](bool valid) { ZKFPEngX1ImageReceived(valid); };
        reader.OnFeatureInfo = [this](int quality) { ZKFPEngX1FeatureInfo(quality); };
        reader.OnEnrollToFile = [this](bool result) { ZKFPEngX1EnrollToFile(result); };
        reader.OnTooHot = [this](bool hot) { fingerui::showTooHot(RzFieldStatus1, hot); };
    });
    if (!ready) {
        if (!closingStarted()) // closed while the reader was opening: nothing to tell
            failStart();       // the wait panel stays up until the window is gone
        return;
    }
    RzFieldStatus1->setText(QStringLiteral("连接成功"));
    fingerui::clearFingerImage(Image_View);
    // Enrollment begins only after every handler is installed and the old image is cleared.
    m_reader.engine()->BeginEnroll();
    RzPanel_Wait->hide();
}

void TForm_Finger::ZKFPEngX1ImageReceived(bool AImageValid)
{
    fingerui::showFingerImage(*m_reader.engine(), AImageValid, Image_View);
}

void TForm_Finger::ZKFPEngX1FeatureInfo(int AQuality)
{
    IFingerEngine& reader = *m_reader.engine();
    if (reader.IsRegister()) {
        // The control takes three presses; a reader may ask for more. Then the pane counts
        // them ("采集第2/5次!") and the three step pictures show the share of presses
        // accepted so far, rounded down, so they never claim more than is done.
        const int total = reader.EnrollCount() > 0 ? reader.EnrollCount() : 3;
        // With three presses EnrollIndex counts down: index 3 gives press 1, index 1 gives press
        // 3.
        const int n = total + 1 - reader.EnrollIndex();
        if (total == 3) {
            RzStatusPane3->setText(QStringLiteral("采集第") + QString::number(n) +
                                   QStringLiteral("次!"));
            showStep(n);
        } else {
            // Worked case: total 5, EnrollIndex 4 gives n 2. Good quality (0) gives accepted 2, so
            // step 2*3/5 = 1; poor quality gives accepted 1, so step 0.
            const int accepted = AQuality == 0 ? n : n - 1;
            RzStatusPane3->setText(QStringLiteral("采集第%1/%2次!").arg(n).arg(total));
            showStep(std::clamp(accepted, 0, total) * 3 / total);
        }
    }
    // Quality code 0 is shown as good and any other value as poor, next to the engine's last
    // quality figure.
    RzFieldStatus2->setText(QStringLiteral("指纹质量度=") + QString::number(reader.LastQuality()) +
                            (AQuality == 0 ? QStringLiteral("(好)") : QStringLiteral("(差)")));
}

void TForm_Finger::ZKFPEngX1EnrollToFile(bool ActionResult)
{
    // A failed result and an empty template both lead to the same restart.
    if (!ActionResult) {
        restartEnrollment();
        return;
    }
    m_sRegTemplate = m_reader.engine()->GetTemplateAsStringEx(QStringLiteral("9"));
    if (m_sRegTemplate.isEmpty()) {
        restartEnrollment();
        return;
    }
    m_strFinger = m_sRegTemplate;
    RzStatusPane3->setText(QStringLiteral("指纹登记成功"));
    Image_OK->show();
    Image_OK->raise();
    // A template is biometric data: the diagnostic line says only that enrollment worked.
    qDebug().noquote()
        << QStringLiteral("Finger enrolled, template of %1 characters").arg(m_strFinger.size());
    // The close timer accepts the dialog a second later, leaving the success picture on screen
    // meanwhile.
    Timer_Close->start(std::chrono::milliseconds(1000), false);
}

void TForm_Finger::restartEnrollment()
{
    m_dialogs->information(QStringLiteral("登记失败,现在重新登记"));
    RzStatusPane3->clear();
    showStep(0);
    // A new enrollment begins only when the session still holds a reader.
    if (m_reader.exists())
        m_reader.engine()->BeginEnroll();
}

void TForm_Finger::Timer_CloseTimer()
{
    Timer_Close->stop();
    done(QDialog::Accepted);
}

void TForm_Finger::FormCloseQuery()
{
    fingerui::disconnectReader(m_reader, RzPanel_Wait);
}

// Every way of closing (close box, the close timer, a posted close request) asks the window
// first; closing is always allowed.
void TForm_Finger::closing()
{
    // Neither timer may fire while the reader is being disconnected.
    Timer_Init->stop();
    Timer_Close->stop();
    FormCloseQuery();
}

} // namespace shopshell
