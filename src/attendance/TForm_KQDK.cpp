/*
 * Builds the punch-clock dialog and handles its shift and step buttons, number entry, sound switch
 * and closing. The constructor places each control at fixed pixel positions, takes the shared
 * punch queue from the services or makes its own, subscribes to the queue's count changes, creates
 * the timers and two background workers, and ends with FormCreate, which starts the init timer.
 * The global Form_KQDK points at the live window, so KqdkLoadProc can pass templates to it. The
 * chosen shift's JSON record is held in strBCJson, and the chosen step is read from P_ST1's
 * colour. closing cancels the workers and hands punches still waiting for an answer back to the
 * queue.
 */
#include "attendance/TForm_KQDK.h"

#include "attendance/AttendanceApi.h"
#include "attendance/PunchClockLook.h"
#include "attendance/PunchQueue.h"
#include "attendance/SoundPlayer.h"
#include "common/BackendJson.h"
#include "common/BackgroundWork.h"
#include "common/Clock.h"
#include "common/Dialogs.h"
#include "common/Http.h"
#include "common/NetworkFailure.h"
#include "common/Profile.h"
#include "common/TextHelpers.h"
#include "finger/FingerLibrary.h"
#include "finger/FingerWindowParts.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPalette>
#include <QPixmap>
#include <QShowEvent>

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>

// Q_INIT_RESOURCE cannot be used inside a namespace, so it sits in this free function.
static void initAttendanceResourcesOnce()
{
    Q_INIT_RESOURCE(attendance);
}

namespace shopshell {
using namespace Qt::StringLiterals;
using namespace punchclock;

// Set by the constructor and cleared by the destructor; the constructor asserts that only one
// window exists at a time.
TForm_KQDK* Form_KQDK = nullptr;

namespace {

constexpr int kClientWidth = 708;
constexpr int kClientHeight = 405;
const QColor kBlack(0x00, 0x00, 0x00);
const QColor kWhite(0xFF, 0xFF, 0xFF);

const QString kSystemSection = u"SYSTEM"_s;
const QString kKeySound = u"KQSOUND"_s;

QFont windowFont(int pixelSize)
{
    QFont font;
    // The families are tried in order until one is installed.
    font.setFamilies({u"微软雅黑"_s, u"Microsoft YaHei"_s, u"Noto Sans CJK SC"_s});
    font.setPixelSize(pixelSize);
    return font;
}

QLabel* label(QWidget* parent, const QString& text, int x, int y, int width = 0)
{
    auto* l = new QLabel(text, parent);
    // Labels show backend texts (names, shifts, messages): plain text, never markup.
    l->setTextFormat(Qt::PlainText);
    l->move(x, y);
    if (width > 0) // a label whose text changes: room for a line of it
        l->resize(width, std::max(l->sizeHint().height(), l->fontMetrics().height() + 4));
    else
        l->adjustSize();
    return l;
}

} // namespace

void KqdkLoadProc(int FPID, const QString& ATemplate)
{
    // Does nothing when no window is open.
    if (Form_KQDK)
        Form_KQDK->loadTemplate(FPID, ATemplate);
}

// The window, its controls, the shifts and steps, the number entry and closing. The
// start-up, the punches and the fingerprint side are in PunchClockStartup.cpp,
// PunchClockPunches.cpp and PunchClockFinger.cpp.

const QColor TForm_KQDK::kStepSelected(0x99, 0xCC, 0x00);
const QColor TForm_KQDK::kShiftSelected(0x33, 0x99, 0x66);
const QColor TForm_KQDK::kEntryBusy(0xD8, 0xD8, 0xD8);

QColor TForm_KQDK::buttonFace()
{
    return shopshell::buttonFace();
}

TForm_KQDK::TForm_KQDK(const AttendanceServices& services, QWidget* parent)
    : DeviceDialog(parent), m_services(services), m_dialogs(services.dialogs.over(this)),
      m_cache(m_reader, services.clock), m_kept(dataFolder())
{
    Q_ASSERT(!Form_KQDK);
    Form_KQDK = this;
    fingerui::initResources();
    // The static's initialiser runs once per process, so the resources are registered only once
    // however many windows are made.
    static const bool resources = (initAttendanceResourcesOnce(), true);
    (void)resources;

    setWindowTitle(u"考勤打卡"_s);
    setFixedFrame(kClientWidth, kClientHeight);
    setFont(windowFont(13));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, kWhite);
    setPalette(pal);

    // The black strip along the top; LB_NET and LB_QUEUE are placed inside it.
    P_NOW = new QLabel(this);
    P_NOW->setTextFormat(Qt::PlainText);
    P_NOW->setGeometry(0, 0, kClientWidth, 89);
    P_NOW->setAlignment(Qt::AlignCenter);
    P_NOW->setFont(windowFont(27));
    P_NOW->setStyleSheet(u"QLabel { background-color: #000000; color: #00DD00; }"_s);

    Label6 = label(this, u"班次："_s, 25, 119);

    P_KQ = new QFrame(this);
    P_KQ->setGeometry(70, 105, 299, 150);
    P_KQ->setFrameShape(QFrame::NoFrame);
    P_BC = new QWidget(P_KQ);
    P_BC->setGeometry(0, 0, 299, 150);

    Label3 = label(this, u"状态："_s, 22, 273);
    P_ST1 = new TButtonPanel(u"上 班"_s, this);
    P_ST1->setGeometry(73, 264, 87, 39);
    P_ST1->setBorderColor(kShiftSelected);
    P_ST1->setColor(kStepSelected);
    P_ST2 = new TButtonPanel(u"下 班"_s, this);
    P_ST2->setGeometry(166, 264, 87, 39);
    connect(P_ST1, &TButtonPanel::clicked, this, [this] { P_ST1Click(); });
    connect(P_ST2, &TButtonPanel::clicked, this, [this] { P_ST2Click(); });

    LB_KQYG = label(this, u"注：请到员工信息中设置考勤号后刷卡。"_s, 73, 315);
    setLabelColor(LB_KQYG, QColor(0xFF, 0x80, 0x80));
    LB_KQYG->hide();
    LB_KQK = label(this, u"刷卡："_s, 22, 353);
    LB_KQK->hide();
    ED_CARDNO = new QLineEdit(this);
    ED_CARDNO->setGeometry(73, 338, 273, 49);
    // A visible frame: the window is white, so a frameless white entry could not be seen.
    ED_CARDNO->setFrame(true);
    ED_CARDNO->setFont(windowFont(33));
    ED_CARDNO->setAutoFillBackground(true);
    setEntryColor(kWhite);
    ED_CARDNO->hide();
    // The filter catches Enter in the entry before the dialog does.
    ED_CARDNO->installEventFilter(this);
    // Every text change runs ED_CARDNOChange, which removes spaces and quotes.
    connect(ED_CARDNO, &QLineEdit::textChanged, this, [this] { ED_CARDNOChange(); });

    Bevel1 = new QFrame(this);
    Bevel1->setFrameShape(QFrame::VLine);
    Bevel1->setFrameShadow(QFrame::Sunken);
    Bevel1->setGeometry(386, 108, 3, 279);

    // Placeholder text until a shift is chosen.
    LB_BCTM = label(this, u"09:00 - 21:00"_s, 417, 106, 285);
    LB_BCTM->setFont(windowFont(27));
    LB_BCTM->resize(285, 40);
    LB_YG = label(this, QString(), 415, 163, 285);
    LB_YG->setFont(windowFont(24));
    LB_YG->resize(285, 36);
    setLabelColor(LB_YG, QColor(0x00, 0x80, 0xC0));
    Label2 = label(this, u"班次："_s, 415, 204);
    Label4 = label(this, u"时间："_s, 415, 229);
    Label9 = label(this, u"结果："_s, 415, 254);
    QFont bold = windowFont(13);
    bold.setBold(true);
    LB_BC = label(this, QString(), 460, 204, 240);
    LB_BC->setFont(bold);
    setLabelColor(LB_BC, QApplication::palette().color(QPalette::Highlight));
    LB_TM = label(this, QString(), 460, 229, 240);
    LB_RESULT = label(this, QString(), 460, 254, 240);
    LB_RESULT->setFont(bold);

    P_ZW = new QFrame(this);
    P_ZW->setGeometry(415, 309, 87, 78);
    P_ZW->setAutoFillBackground(true);
    P_ZW->setPalette(pal);
    Image_View = fingerui::picture(P_ZW, {0, 0, 87, 78}, u":/attendance/kq_finger.png"_s, true);
    Image_View->setCursor(Qt::PointingHandCursor);
    P_ZW->hide();
    Image_OK = fingerui::picture(this, {507, 311, 50, 50}, u":/attendance/kq_ok.png"_s, false);
    Image_OK->hide();
    Image_Err = fingerui::picture(this, {507, 311, 50, 50}, u":/attendance/kq_err.png"_s, false);
    Image_Err->hide();
    LB_FINGER = label(this, QString(), 508, 368, 110);

    RzPanel_Wait = fingerui::waitPanel(this, {253, 185, 201, 63});
    m_cache.setWaitPanel(RzPanel_Wait);

    CK_WAV = new QCheckBox(u"语音播报"_s, this);
    CK_WAV->move(621, 366);
    CK_WAV->adjustSize();
    CK_WAV->setFocusPolicy(Qt::NoFocus);
    // Every toggle writes the setting, including the one FormShow makes.
    connect(CK_WAV, &QCheckBox::toggled, this, [this] { CK_WAVClick(); });

    LB_NET = new QLabel(P_NOW);
    LB_NET->setTextFormat(Qt::PlainText);
    LB_NET->setGeometry(8, 66, 470, 20);
    LB_NET->setFont(windowFont(12));
    LB_NET->setStyleSheet(u"QLabel { background: transparent; color: #FFCC00; }"_s);
    LB_QUEUE = new QLabel(P_NOW);
    LB_QUEUE->setTextFormat(Qt::PlainText);
    LB_QUEUE->setGeometry(480, 66, 220, 20);
    LB_QUEUE->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    LB_QUEUE->setFont(windowFont(12));
    LB_QUEUE->setStyleSheet(u"QLabel { background: transparent; color: #FFCC00; }"_s);

    if (m_services.punchQueue) {
        m_queue = m_services.punchQueue;
    } else {
        // The window's own queue keeps its files in the punches subfolder of the data folder;
        // clockInUrl captures apiBase by value, so the address is fixed when the window is made;
        // the pauses keep their defaults.
        m_ownQueue = std::make_unique<kq::PunchQueue>(kq::PunchQueue::Services{
            .clock = m_services.clock,
            .httpFactory = m_services.httpFactory,
            .clockInUrl = [base = m_services.apiBase] { return base + kq::kPathClockIn; },
            .folder = dataFolder() + u"/punches"_s,
            .deadline = m_services.requestDeadline,
        });
        m_queue = m_ownQueue.get();
    }
    // The id is kept so the destructor can unsubscribe.
    m_queueListener = m_queue->subscribe([this] { showQueue(); });
    // Shown once now, because subscribing does not call the listener.
    showQueue();

    Timer_Init = m_services.clock.createTimer([this] { Timer_InitTimer(); });
    m_syncRetry = m_services.clock.createTimer([this] { retrySync(); });
    Timer_Show = m_services.clock.createTimer([this] { Timer_ShowTimer(); });
    Timer_Now = m_services.clock.createTimer([this] { Timer_NowTimer(); });
    m_elapsedTicker = m_services.clock.createTimer([this] { showElapsed(); });
    m_startWork = std::make_unique<BackgroundWork>(this);
    m_punchWork = std::make_unique<BackgroundWork>(this);

    FormCreate();
}

TForm_KQDK::~TForm_KQDK()
{
    m_startWork.reset(); // ends the requests before anything they report to goes
    m_punchWork.reset();
    // Unsubscribed before the window goes, because a shared queue can outlive it and would
    // otherwise call showQueue on a destroyed window.
    m_queue->unsubscribe(m_queueListener);
    m_syncRetry.reset();
    m_elapsedTicker.reset();
    Timer_Init.reset();
    Timer_Show.reset();
    Timer_Now.reset();
    if (Form_KQDK == this)
        Form_KQDK = nullptr;
}

void TForm_KQDK::FormCreate()
{
    m_bCanKqKno = false;
    m_bCanKqZw = false;
    LB_YG->clear();
    LB_TM->clear();
    LB_RESULT->clear();
    LB_BC->clear();
    // busy() counts the window as busy while this timer is active.
    Timer_Init->start(std::chrono::milliseconds(200), false);
}

void TForm_KQDK::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Only non-spontaneous shows, those the program makes, read the setting.
    if (!event->spontaneous())
        FormShow();
}

void TForm_KQDK::FormShow()
{
    QString value;
    try {
        // An empty default, so a missing key leaves the box unticked.
        value = profile::read(m_services.settingsFile, kSystemSection, kKeySound, QString());
    } catch (const std::exception& e) {
        report(e);
        return;
    }
    // Ticking the box writes the switch back, as a click does.
    if (value == u"1"_s)
        CK_WAV->setChecked(true);
}

void TForm_KQDK::report(const std::exception& error)
{
    report(describeFailure(ServerRole::Attendance, error).text);
}

void TForm_KQDK::report(const QString& text)
{
    // A reporter from the services takes precedence over the window's own error dialog.
    if (m_services.reportError)
        m_services.reportError(text);
    else
        m_dialogs->error(text);
}

void TForm_KQDK::setLabelColor(QLabel* target, const QColor& color)
{
    QPalette pal = target->palette();
    pal.setColor(QPalette::WindowText, color);
    target->setPalette(pal);
}

void TForm_KQDK::setEntryColor(const QColor& color)
{
    QPalette pal = ED_CARDNO->palette();
    // All three groups are set, so the colour also holds while the entry is disabled, as holdEntry
    // does.
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::Base, color);
        pal.setColor(group, QPalette::Window, color);
    }
    ED_CARDNO->setPalette(pal);
}

bool TForm_KQDK::busy() const
{
    // The window counts as busy while starting up, while either worker runs, or while the queue
    // sends.
    return Timer_Init->isActive() || m_startWork->busy() || m_punchWork->busy() ||
           m_queue->sending();
}

void TForm_KQDK::addShiftButton(int index, const QString& name, const QString& lb,
                                const QString& record)
{
    auto* button = new TButtonPanel(name, P_BC);
    button->setObjectName(u"P_"_s + QString::number(index));
    button->resize(87, 41);
    QFont font = windowFont(13);
    font.setPointSize(10);
    button->setFont(font);
    // Hint holds the shift's JSON record text, which OnCheckBC parses.
    button->Hint = record;
    // Tag 0 marks a working shift and 1 any other; OnCheckBC uses it for the colours and the step
    // captions.
    button->Tag = kq::isWorkingShift(lb) ? 0 : 1;
    button->setFontColor(button->Tag == 0 ? kBlack : kGreen);
    connect(button, &TButtonPanel::clicked, this, [this, button] { OnCheckBC(button); });
    button->show();
}

// Left to right in rows, each button with a margin of 3 pixels on every side: the 299 x 150
// area holds three rows of three.
void TForm_KQDK::layoutShiftButtons()
{
    constexpr int margin = 3;
    int x = 0;
    int y = 0;
    int rowHeight = 0;
    for (TButtonPanel* button : shiftButtons()) {
        const int w = button->width() + 2 * margin;
        const int h = button->height() + 2 * margin;
        // A button moves to a new row when it would pass the right edge, but the first button in a
        // row never wraps: each takes 93 px, so three fill 279 of 299, and a fourth starts the
        // next row 47 px lower.
        if (x > 0 && x + w > P_BC->width()) {
            x = 0;
            y += rowHeight;
            rowHeight = 0;
        }
        button->move(x + margin, y + margin);
        x += w;
        rowHeight = std::max(rowHeight, h);
    }
}

QList<TButtonPanel*> TForm_KQDK::shiftButtons() const
{
    // Only direct children of P_BC count as shift buttons.
    return P_BC->findChildren<TButtonPanel*>(QString(), Qt::FindDirectChildrenOnly);
}

// ---- shifts and steps ---------------------------------------------------------------------

void TForm_KQDK::OnCheckBC(TButtonPanel* sender)
{
    if (!sender || sender->text().isEmpty())
        return;
    // Every button is reset to its normal colours before the sender is highlighted.
    for (TButtonPanel* button : shiftButtons()) {
        button->setColor(buttonFace());
        button->setFontColor(button->Tag == 0 ? kBlack : kGreen);
    }
    sender->setColor(kShiftSelected);
    sender->setFontColor(kWhite);
    strBCJson = sender->Hint;
    // LB_BCTM is cleared for a non-working shift first, so a record that fails to parse leaves it
    // empty.
    if (sender->Tag == 1) {
        LB_BCTM->clear();
        setStepCaptions(u"出 店"_s, u"入 店"_s);
    } else {
        setStepCaptions(u"上 班"_s, u"下 班"_s);
    }
    try {
        const JsonObject record = JsonObject::parse(strBCJson.toUtf8());
        // A working shift shows its start and end times (SB - XB); any other shows YS.
        if (kq::isWorkingShift(record.text(u"LB"_s)))
            LB_BCTM->setText(record.text(u"SB"_s) + u" - "_s + record.text(u"XB"_s));
        else
            LB_BCTM->setText(record.text(u"YS"_s));
    } catch (const JsonError&) {
        // A record that does not parse holds no values.
    }
    // Each shift choice resets the step to the first one.
    P_ST1Click();
}

void TForm_KQDK::setStepCaptions(const QString& first, const QString& second)
{
    P_ST1->setText(first);
    P_ST2->setText(second);
}

void TForm_KQDK::P_ST1Click()
{
    P_ST1->setColor(kStepSelected);
    P_ST2->setColor(buttonFace());
}

void TForm_KQDK::P_ST2Click()
{
    P_ST2->setColor(kStepSelected);
    P_ST1->setColor(buttonFace());
}

QString TForm_KQDK::currentStep() const
{
    // The step is read back from the button colour: "1" when P_ST1 shows the selected colour,
    // otherwise "2".
    return P_ST1->Color() == kStepSelected ? u"1"_s : u"2"_s;
}

// ---- number entry -------------------------------------------------------------------------

void TForm_KQDK::ED_CARDNOChange()
{
    const QString text = ED_CARDNO->text();
    QString cleaned = text;
    cleaned.remove(u' ');
    cleaned.remove(u'\'');
    // setText below fires textChanged again; the text is already clean then, so this return ends
    // the recursion.
    if (cleaned == text)
        return;
    // The cursor moves left by the number of removed characters before it: for "1 23" with the
    // cursor at 4, one space precedes it, so the cursor lands at 3, the end of "123".
    int cursor = ED_CARDNO->cursorPosition();
    for (int i = 0; i < std::min<int>(cursor, int(text.size())); ++i) {
        if (text[i] == u' ' || text[i] == u'\'')
            --cursor;
    }
    ED_CARDNO->setText(cleaned);
    ED_CARDNO->setCursorPosition(std::max(0, cursor));
}

bool TForm_KQDK::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == ED_CARDNO && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            // Before the shift list has been answered no punch is taken.
            if (m_ready)
                ED_CARDNOKeyPress(QChar(13));
            return true; // swallowed: the dialog sees no Enter
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TForm_KQDK::ED_CARDNOKeyPress(QChar key)
{
    if (key != QChar(13))
        return;
    const QString number = ED_CARDNO->text();
    // The entry is cleared and held before sending, so nothing more can be typed until
    // releaseEntry.
    ED_CARDNO->clear();
    holdEntry();
    // Called with an empty first argument and the typed number.
    SendClockIn(QString(), number);
}

void TForm_KQDK::holdEntry()
{
    setEntryColor(kEntryBusy);
    ED_CARDNO->setEnabled(false);
}

void TForm_KQDK::releaseEntry()
{
    // The entry stays held while the window is not ready or is closing.
    if (!m_ready || closingStarted())
        return;
    // Focus is given only to a visible entry.
    if (!ED_CARDNO->isHidden()) {
        ED_CARDNO->setEnabled(true);
        ED_CARDNO->setFocus();
    }
    setEntryColor(kWhite);
}

// ---- switch, closing ----------------------------------------------------------------------

void TForm_KQDK::CK_WAVClick()
{
    try {
        profile::write(m_services.settingsFile, kSystemSection, kKeySound,
                       CK_WAV->isChecked() ? u"1"_s : u"0"_s);
    } catch (const std::exception& e) {
        report(e);
    }
}

void TForm_KQDK::FormCloseQuery()
{
    fingerui::disconnectReader(m_reader, RzPanel_Wait);
}

void TForm_KQDK::closing()
{
    m_FMatchType = 0;
    // Requests in flight end at once and their results are dropped; a sync in progress
    // stops after the change in hand.
    m_startWork->cancel();
    m_punchWork->cancel();
    // Punches whose answers will not be awaited any more stay kept, for the queue.
    for (const kq::KeptPunch& kept : std::as_const(m_inFlight))
        m_queue->failed(kept, true);
    // Cleared so the punches just handed to the queue are not reported twice.
    m_inFlight.clear();
    m_syncRetry->stop();
    m_elapsedTicker->stop();
    m_loading = false;
    Timer_Init->stop();
    Timer_Show->stop();
    Timer_Now->stop();
    FormCloseQuery();
}

} // namespace shopshell
