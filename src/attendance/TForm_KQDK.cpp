#include "attendance/TForm_KQDK.h"

#include "attendance/AttendanceApi.h"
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
#include <QLocale>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPalette>
#include <QPixmap>
#include <QShowEvent>

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>

static void initAttendanceResourcesOnce()
{
    Q_INIT_RESOURCE(attendance);
}

namespace shopshell {
using namespace Qt::StringLiterals;

TForm_KQDK* Form_KQDK = nullptr;

namespace {

constexpr int kClientWidth = 708;
constexpr int kClientHeight = 405;
const QColor kGreen(0x00, 0x80, 0x00);
const QColor kRed(0xFF, 0x00, 0x00);
const QColor kBlack(0x00, 0x00, 0x00);
const QColor kWhite(0xFF, 0xFF, 0xFF);

const QString kSystemSection = u"SYSTEM"_s;
const QString kKeySound = u"KQSOUND"_s;

// The last good answers of the ways and shift requests, in the data folder.
const QString kKeptWays = u"kq-ways.json"_s;
const QString kKeptShifts = u"kq-shifts.json"_s;
constexpr std::chrono::milliseconds kLongestSyncPause{300000};

QFont windowFont(int pixelSize)
{
    QFont font;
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
    if (Form_KQDK)
        Form_KQDK->loadTemplate(FPID, ATemplate);
}

// ---- TButtonPanel -------------------------------------------------------------------------

TButtonPanel::TButtonPanel(const QString& caption, QWidget* parent)
    : QLabel(caption, parent), m_color(TForm_KQDK::buttonFace()), m_fontColor(kBlack),
      m_borderColor(0xA0, 0xA0, 0xA0)
{
    setAlignment(Qt::AlignCenter);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    restyle();
}

void TButtonPanel::setColor(const QColor& color)
{
    m_color = color;
    restyle();
}

void TButtonPanel::setFontColor(const QColor& color)
{
    m_fontColor = color;
    restyle();
}

void TButtonPanel::setBorderColor(const QColor& color)
{
    m_borderColor = color;
    restyle();
}

void TButtonPanel::restyle()
{
    setStyleSheet(
        u"QLabel { background-color: %1; color: %2; border: 1px solid %3; "
        "border-radius: 4px; }"_s.arg(m_color.name(), m_fontColor.name(), m_borderColor.name()));
}

void TButtonPanel::mousePressEvent(QMouseEvent* event)
{
    m_pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void TButtonPanel::mouseReleaseEvent(QMouseEvent* event)
{
    const bool click = m_pressed && event->button() == Qt::LeftButton &&
                       rect().contains(event->position().toPoint());
    m_pressed = false;
    event->accept();
    if (click)
        Q_EMIT clicked();
}

// ---- TForm_KQDK ---------------------------------------------------------------------------

const QColor TForm_KQDK::kStepSelected(0x99, 0xCC, 0x00);
const QColor TForm_KQDK::kShiftSelected(0x33, 0x99, 0x66);
const QColor TForm_KQDK::kEntryBusy(0xD8, 0xD8, 0xD8);

QColor TForm_KQDK::buttonFace()
{
    return QApplication::palette().color(QPalette::Button);
}

TForm_KQDK::TForm_KQDK(const AttendanceServices& services, QWidget* parent)
    : QDialog(parent), m_services(services), m_dialogs(services.dialogs.over(this))
{
    Q_ASSERT(!Form_KQDK);
    Form_KQDK = this;
    fingerui::initResources();
    static const bool resources = (initAttendanceResourcesOnce(), true);
    (void)resources;

    setWindowTitle(u"考勤打卡"_s);
    setFixedSize(kClientWidth, kClientHeight);
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setFont(windowFont(13));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, kWhite);
    setPalette(pal);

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
    ED_CARDNO->installEventFilter(this);
    connect(ED_CARDNO, &QLineEdit::textChanged, this, [this] { ED_CARDNOChange(); });

    Bevel1 = new QFrame(this);
    Bevel1->setFrameShape(QFrame::VLine);
    Bevel1->setFrameShadow(QFrame::Sunken);
    Bevel1->setGeometry(386, 108, 3, 279);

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

    CK_WAV = new QCheckBox(u"语音播报"_s, this);
    CK_WAV->move(621, 366);
    CK_WAV->adjustSize();
    CK_WAV->setFocusPolicy(Qt::NoFocus);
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
        m_ownQueue = std::make_unique<kq::PunchQueue>(kq::PunchQueue::Services{
            .clock = m_services.clock,
            .httpFactory = m_services.httpFactory,
            .clockInUrl = [base = m_services.apiBase] { return base + kq::kPathClockIn; },
            .folder = dataFolder() + u"/punches"_s,
            .deadline = m_services.requestDeadline,
        });
        m_queue = m_ownQueue.get();
    }
    m_queueListener = m_queue->subscribe([this] { showQueue(); });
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
    Timer_Init->start(std::chrono::milliseconds(200), false);
}

void TForm_KQDK::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    if (!event->spontaneous())
        FormShow();
}

void TForm_KQDK::FormShow()
{
    QString value;
    try {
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
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::Base, color);
        pal.setColor(group, QPalette::Window, color);
    }
    ED_CARDNO->setPalette(pal);
}

// ---- start-up -----------------------------------------------------------------------------

// The start-up's requests run one after another on the start-up worker: the window keeps
// painting meanwhile and its close box ends the wait at once. Each step goes on with the
// answer on the window's thread.
void TForm_KQDK::Timer_InitTimer()
{
    Timer_Init->stop();
    // Kept punches go out with the token of the session running now.
    m_queue->setToken(m_strToken);
    LoadKqWays();
}

void TForm_KQDK::request(BackgroundWork& work, const QString& url, const QByteArray& body,
                         std::function<void(const QByteArray&)> then,
                         std::function<void(const NetworkFailure&)> failed)
{
    const HttpClientFactory factory = m_services.httpFactory;
    const CancelFlag cancel = work.cancelFlag();
    HttpRequest r;
    r.method = HttpRequest::Method::PostJson;
    r.url = url;
    r.body = body;
    r.followRedirects = false;
    r.deadline = m_services.requestDeadline;
    work.post(
        [factory, cancel, r, then = std::move(then), failed]() -> BackgroundWork::Then {
            try {
                QByteArray answer = factory(cancel)->send(r).body;
                return [then, answer = std::move(answer)] { then(answer); };
            } catch (...) {
                // The transport's English stays here; the window gets the sentence for it.
                const NetworkFailure failure = describeCurrentFailure(ServerRole::Attendance);
                return [failed, failure] { failed(failure); };
            }
        },
        [failed](const QString& text) {
            failed(describeFailure(ServerRole::Attendance, std::runtime_error(text.toStdString())));
        });
}

namespace {

// The "code" of an answer; empty when it is no JSON object.
QString answerCode(const QByteArray& answer)
{
    try {
        return JsonObject::parse(answer).text(u"code"_s);
    } catch (const JsonError&) {
        return {};
    }
}

} // namespace

QString TForm_KQDK::dataFolder() const
{
    if (!m_services.dataFolder.isEmpty())
        return m_services.dataFolder;
    return QFileInfo(m_services.libraryFile).absolutePath();
}

QByteArray TForm_KQDK::keptAnswer(const QString& name) const
{
    QFile file(dataFolder() + u'/' + name);
    if (QFileInfo(file).isSymLink() || !file.open(QIODevice::ReadOnly))
        return {};
    return file.read(4 * 1024 * 1024);
}

void TForm_KQDK::keepAnswer(const QString& name, const QByteArray& answer)
{
    try {
        kq::writeFileDurably(dataFolder() + u'/' + name, answer);
    } catch (const std::exception&) {
        // Only the next offline opening misses it; this one goes on.
    }
}

void TForm_KQDK::showNetwork(const QString& text)
{
    LB_NET->setText(text);
    LB_NET->setToolTip(text);
}

void TForm_KQDK::showQueue()
{
    QStringList parts;
    if (m_queue->pendingCount() > 0)
        parts.append(u"待上传 %1 条"_s.arg(m_queue->pendingCount()));
    if (m_queue->rejectedCount() > 0)
        parts.append(u"已拒绝 %1 条"_s.arg(m_queue->rejectedCount()));
    LB_QUEUE->setText(parts.join(u"，"_s));
}

// The backend cannot be reached: the window works from the answers kept at the last good
// opening, and keeps every punch until it can be sent.
void TForm_KQDK::startOffline(const NetworkFailure& failure)
{
    const kq::Ways ways = kq::parseWays(keptAnswer(kKeptWays));
    if (!ways.byNumber && !ways.byFinger) {
        m_dialogs->information(u"考勤服务器无法连接，且本机没有保存的考勤方式。"_s);
        QMetaObject::invokeMethod(this, &QDialog::reject, Qt::QueuedConnection);
        return;
    }
    m_offline = true;
    showNetwork(u"离线："_s + failure.text);
    m_nowDateTime = m_services.clock.now();
    Timer_NowTimer();
    Timer_Now->start(std::chrono::milliseconds(1000), false);
    m_bCanKqKno = ways.byNumber;
    m_bCanKqZw = ways.byFinger;
    afterWays();
}

void TForm_KQDK::LoadKqWays()
{
    request(
        *m_startWork, m_services.apiBase + kq::kPathWays, kq::waysBody(m_strToken),
        [this](const QByteArray& answer) {
            const kq::Ways ways = kq::parseWays(answer);
            if (ways.byNumber || ways.byFinger)
                keepAnswer(kKeptWays, answer);
            m_bCanKqKno = ways.byNumber;
            m_bCanKqZw = ways.byFinger;
            afterWays();
        },
        // No answer: the kept ways, or the window closes.
        [this](const NetworkFailure& failure) { startOffline(failure); });
}

void TForm_KQDK::afterWays()
{
    if (!m_bCanKqKno && !m_bCanKqZw) {
        m_dialogs->information(u"您没有可用的考勤方式。"_s);
        QMetaObject::invokeMethod(this, &QDialog::reject, Qt::QueuedConnection);
        return;
    }
    if (m_bCanKqKno) {
        // Shown, but it takes no punch before the shift list has been answered (the
        // window is blocked during start-up).
        ED_CARDNO->setEnabled(false);
        ED_CARDNO->show();
        LB_KQYG->show();
        LB_KQK->show();
    }
    LoadShifts(m_strToken);
}

void TForm_KQDK::LoadShifts(const QString& token)
{
    if (m_offline) {
        applyKeptShifts();
        shiftsDone();
        startReader();
        return;
    }
    request(
        *m_startWork, m_services.apiTlsBase + kq::kPathShifts, kq::shiftsBody(token),
        [this](const QByteArray& answer) {
            bool goOn = true;
            try {
                applyShifts(answer);
                if (answerCode(answer) == u"1"_s)
                    keepAnswer(kKeptShifts, answer);
            } catch (const std::exception& e) {
                report(e);
                goOn = false;
            }
            shiftsDone();
            if (goOn)
                startReader();
        },
        [this](const NetworkFailure& failure) {
            // The ways came, the shifts did not: the kept shifts, the computer's time.
            m_offline = true;
            showNetwork(u"离线："_s + failure.text);
            applyKeptShifts();
            shiftsDone();
            startReader();
        });
}

void TForm_KQDK::applyKeptShifts()
{
    const QByteArray kept = keptAnswer(kKeptShifts);
    if (!kept.isEmpty()) {
        try {
            applyShifts(kept);
        } catch (const std::exception&) {
            // A kept answer that no longer reads: punches go without a shift.
        }
    }
    m_nowDateTime = m_services.clock.now();
    Timer_NowTimer();
    if (!Timer_Now->isActive())
        Timer_Now->start(std::chrono::milliseconds(1000), false);
}

// The shift list has been answered (or given up on): punches are taken from now on.
void TForm_KQDK::shiftsDone()
{
    m_ready = true;
    if (!Timer_Show->isActive())
        releaseEntry();
}

void TForm_KQDK::applyShifts(const QByteArray& answer)
{
    if (answer.isEmpty()) {
        m_dialogs->information(u"班次信息获取失败。"_s);
        return;
    }
    JsonObject object;
    try {
        object = JsonObject::parse(answer);
    } catch (const JsonError&) {
        return; // not an object: no shifts, no clock, no message
    }
    if (object.text(u"code"_s) != u"1"_s)
        return;
    const JsonObject payload = object.object(u"data"_s);
    m_nowDateTime = ParseDateTimeText(payload.text(u"time"_s));
    Timer_Now->start(std::chrono::milliseconds(1000), false);

    const std::vector<JsonObject> attendances = payload.objects(u"attendances"_s);
    if (attendances.empty()) {
        m_dialogs->information(u"您没有设置班次，请设置后再进入。"_s);
        return;
    }
    // At most nine shifts: three rows of three.
    const int count = int(std::min<std::size_t>(attendances.size(), 9));
    for (int i = 0; i < count; ++i) {
        const JsonObject& s = attendances[std::size_t(i)];
        const kq::Shift shift{.name = s.text(u"name"_s),
                              .btime = s.text(u"btime"_s),
                              .etime = s.text(u"etime"_s),
                              .id = s.text(u"id"_s),
                              .lb = s.text(u"lb"_s),
                              .rest = s.text(u"rest"_s)};
        addShiftButton(i, shift.name, shift.lb, kq::shiftRecord(shift));
    }
    layoutShiftButtons();
    if (auto* first = P_BC->findChild<TButtonPanel*>(u"P_0"_s, Qt::FindDirectChildrenOnly))
        OnCheckBC(first);
}

void TForm_KQDK::startReader()
{
    if (m_closing || !m_bCanKqZw)
        return;

    P_ZW->show();
    if (!m_reader.create(m_services.readerFactory)) {
        LB_FINGER->setText(u"指纹仪连接失败"_s);
        setLabelColor(LB_FINGER, kRed);
        return;
    }
    fingerui::showWait(RzPanel_Wait, u"初始化中..."_s);
    const bool ready = m_reader.start([this](IFingerEngine& reader) {
        reader.OnCapture = [this](bool result, const QString& t) { ZKFPEngX1Capture(result, t); };
        reader.OnImageReceived = [this](bool valid) { ZKFPEngX1ImageReceived(valid); };
        reader.OnTooHot = [this](bool hot) {
            m_readerHot = hot;
            showReaderHeat();
        };
    });
    if (!ready) {
        LB_FINGER->setText(u"指纹仪连接失败"_s);
        setLabelColor(LB_FINGER, kRed);
    } else {
        LB_FINGER->setText(u"连接成功"_s);
        setLabelColor(LB_FINGER, kGreen);
        if (m_reader.engine()->IsRegister())
            m_reader.engine()->CancelEnroll();
        m_FMatchType = 2;
    }
    // The library is synced also when the engine did not start; its templates are offered
    // to the cache, but no finger is identified then.
    m_BgPoint = m_services.clock.tickMs();
    m_sinceRepaint.start();
    startSync();
}

// The sync (change list, template downloads, file writes) runs on the start-up worker; the
// wait panel's elapsed time moves meanwhile. The reader's cache is filled here, on the
// window's thread, once the file is up to date.
void TForm_KQDK::startSync()
{
    m_loading = true;
    m_elapsedTicker->start(std::chrono::milliseconds(100), false);
    const AttendanceServices& s = m_services;
    fingerui::postLibrarySync(
        *m_startWork, {s.libraryFile, s.apiBase, s.imgBase, s.httpFactory, s.syncInFlight},
        m_strToken,
        [this](DeferredDialogs& messages, std::optional<FingerLibrary::SyncOutcome> outcome,
               const QString& error) {
            finishSync(messages, outcome == FingerLibrary::SyncOutcome::Complete, error, false);
        });
}

bool TForm_KQDK::syncRetryDue() const
{
    return m_syncRetry->isActive();
}

// A failed sync is tried again in the background, after a pause that doubles up to five
// minutes; fingers are identified from the local library meanwhile.
void TForm_KQDK::retrySync()
{
    m_syncRetry->stop();
    if (m_closing)
        return;
    const AttendanceServices& s = m_services;
    fingerui::postLibrarySync(
        *m_startWork, {s.libraryFile, s.apiBase, s.imgBase, s.httpFactory, s.syncInFlight},
        m_strToken,
        [this](DeferredDialogs& messages, std::optional<FingerLibrary::SyncOutcome> outcome,
               const QString& error) {
            finishSync(messages, outcome == FingerLibrary::SyncOutcome::Complete, error, true);
        });
}

void TForm_KQDK::enumerateLibrary()
{
    const FingerLibrary library(m_services.libraryFile, m_services.apiBase, m_services.imgBase,
                                *m_dialogs, {});
    library.EnumFingerTemplates(u"3"_s, KqdkLoadProc);
}

void TForm_KQDK::finishSync(DeferredDialogs& messages, bool enumerate, const QString& error,
                            bool retry)
{
    m_elapsedTicker->stop();
    m_loading = false;
    if (!retry)
        messages.replay(*m_dialogs);
    // After a failed sync the templates already in the local library are loaded all the
    // same: fingers are identified while the backend is away.
    if ((enumerate || !error.isEmpty()) && (!retry || error.isEmpty())) {
        if (retry) {
            // Loaded again after a good retry: the count is the library's.
            m_iFCount = 0;
            m_iSkipped = 0;
        }
        try {
            enumerateLibrary();
        } catch (const std::exception& e) {
            RzPanel_Wait->hide();
            report(e);
            return;
        }
    }
    // The panel would cover the shift buttons: it goes also after an error, which is
    // shown, and the number way stays usable.
    RzPanel_Wait->hide();
    if (!error.isEmpty()) {
        if (!m_offline)
            showNetwork(error + u"（使用本机指纹库）"_s);
        m_syncPause = m_syncPause.count() == 0
                          ? m_services.syncRetryPause
                          : std::min(m_syncPause * 2, std::chrono::milliseconds(kLongestSyncPause));
        m_syncRetry->start(m_syncPause, true);
    } else if (retry && !m_offline) {
        showNetwork(QString());
    }
    // Templates the reader cannot use (another kind of reader's, or damaged) are left out;
    // the fingerprint area says how many when it is pointed at.
    if (m_iSkipped > 0)
        P_ZW->setToolTip(u"跳过%1个无法使用的模板"_s.arg(m_iSkipped));
}

void TForm_KQDK::showElapsed()
{
    const double seconds = double(m_services.clock.tickMs() - m_BgPoint) / 1000.0;
    RzPanel_Wait->setText(u"初始化中...耗时："_s +
                          QLocale().toString(seconds, 'g', QLocale::FloatingPointShortest));
}

bool TForm_KQDK::busy() const
{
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
    button->Hint = record;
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
    return P_BC->findChildren<TButtonPanel*>(QString(), Qt::FindDirectChildrenOnly);
}

// ---- shifts and steps ---------------------------------------------------------------------

void TForm_KQDK::OnCheckBC(TButtonPanel* sender)
{
    if (!sender || sender->text().isEmpty())
        return;
    for (TButtonPanel* button : shiftButtons()) {
        button->setColor(buttonFace());
        button->setFontColor(button->Tag == 0 ? kBlack : kGreen);
    }
    sender->setColor(kShiftSelected);
    sender->setFontColor(kWhite);
    strBCJson = sender->Hint;
    if (sender->Tag == 1) {
        LB_BCTM->clear();
        setStepCaptions(u"出 店"_s, u"入 店"_s);
    } else {
        setStepCaptions(u"上 班"_s, u"下 班"_s);
    }
    try {
        const JsonObject record = JsonObject::parse(strBCJson.toUtf8());
        if (kq::isWorkingShift(record.text(u"LB"_s)))
            LB_BCTM->setText(record.text(u"SB"_s) + u" - "_s + record.text(u"XB"_s));
        else
            LB_BCTM->setText(record.text(u"YS"_s));
    } catch (const JsonError&) {
        // A record that does not parse holds no values.
    }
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
    return P_ST1->Color() == kStepSelected ? u"1"_s : u"2"_s;
}

// ---- number entry -------------------------------------------------------------------------

void TForm_KQDK::ED_CARDNOChange()
{
    const QString text = ED_CARDNO->text();
    QString cleaned = text;
    cleaned.remove(u' ');
    cleaned.remove(u'\'');
    if (cleaned == text)
        return;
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
    ED_CARDNO->clear();
    holdEntry();
    SendClockIn(QString(), number);
}

void TForm_KQDK::holdEntry()
{
    setEntryColor(kEntryBusy);
    ED_CARDNO->setEnabled(false);
}

void TForm_KQDK::releaseEntry()
{
    if (!m_ready || m_closing)
        return;
    if (!ED_CARDNO->isHidden()) {
        ED_CARDNO->setEnabled(true);
        ED_CARDNO->setFocus();
    }
    setEntryColor(kWhite);
}

void TForm_KQDK::keyPressEvent(QKeyEvent* event)
{
    // The window ends only by its close box.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// ---- punches ------------------------------------------------------------------------------

void TForm_KQDK::SendClockIn(const QString& employeeId, const QString& number)
{
    if (employeeId.isEmpty() && number.isEmpty()) {
        // Nothing to send: the entry does not stay locked.
        if (!Timer_Show->isActive())
            releaseEntry();
        return;
    }
    kq::Punch punch;
    punch.token = m_strToken;
    punch.step = currentStep();
    try {
        punch.shiftId = JsonObject::parse(strBCJson.toUtf8()).text(u"ID"_s);
    } catch (const JsonError&) {
        punch.shiftId.clear();
    }
    punch.time = kq::punchTimeText(m_services.clock.now());
    punch.employeeId = employeeId;
    punch.number = number;
    punch.id = kq::newPunchId();
    // Kept on disk before it goes out: whatever happens from here (no answer, the program
    // killed), it is sent again with the same id until the backend has answered.
    std::optional<kq::KeptPunch> kept;
    try {
        kept = m_queue->begin(punch);
        m_inFlight.append(*kept);
    } catch (const std::exception& e) {
        report(e); // it still goes out, only without a copy to send again
    }
    // The punch waits on the punch worker (punches go out one after another, in the order
    // they were made); the verdict is shown when it arrives.
    request(
        *m_punchWork, m_services.apiBase + kq::kPathClockIn, kq::clockInBody(punch),
        [this, kept](const QByteArray& answer) {
            if (kept)
                punchEnded(kept->punch.id);
            kq::PunchAnswer verdict;
            try {
                verdict = kq::parsePunchAnswer(answer);
            } catch (const std::exception& e) {
                // Taken ("code" "1"), but its details cannot be shown.
                if (kept)
                    m_queue->taken(*kept);
                report(e);
                afterPunch();
                return;
            }
            if (!verdict.isObject) {
                // No verdict: it may have counted or not; kept, and sent again.
                if (kept) {
                    m_queue->failed(*kept, true);
                    showKept();
                }
            } else {
                if (kept) {
                    if (verdict.accepted)
                        m_queue->taken(*kept);
                    else
                        m_queue->refused(*kept);
                }
                showVerdict(verdict);
            }
            afterPunch();
        },
        [this, kept](const NetworkFailure& failure) {
            if (kept) {
                punchEnded(kept->punch.id);
                m_queue->failed(*kept, mayHaveArrived(failure.kind));
                showKept();
            } else {
                report(failure.text);
            }
            afterPunch();
        });
}

void TForm_KQDK::punchEnded(const QString& id)
{
    for (qsizetype i = 0; i < m_inFlight.size(); ++i) {
        if (m_inFlight[i].punch.id == id) {
            m_inFlight.removeAt(i);
            return;
        }
    }
}

// Instead of an error: the punch is safe, and how many wait.
void TForm_KQDK::showKept()
{
    LB_YG->clear();
    LB_BC->clear();
    LB_TM->clear();
    setLabelColor(LB_RESULT, kRed);
    LB_RESULT->setText(
        u"网络异常，打卡已保存，网络恢复后自动上传（待上传 %1 条）"_s.arg(m_queue->pendingCount()));
    if (!Timer_Show->isActive())
        Timer_Show->start(std::chrono::milliseconds(1000), false);
}

void TForm_KQDK::showVerdict(const kq::PunchAnswer& verdict)
{
    if (!verdict.isObject)
        return;
    if (verdict.accepted) {
        LB_YG->setText(verdict.ygname + u'(' + verdict.ygbm + u')');
        LB_BC->setText(verdict.kqname);
        LB_TM->setText(verdict.time);
        setLabelColor(LB_RESULT, verdict.status == u"0"_s ? kGreen : kRed);
        LB_RESULT->setText(verdict.dataMsg);
        if (CK_WAV->isChecked())
            m_services.sound.playAsync(m_services.soundFile);
    } else {
        setLabelColor(LB_RESULT, kRed);
        LB_RESULT->setText(verdict.msg);
    }
    // A running timer is not restarted: the display clears one second after the first of
    // several quick results.
    if (!Timer_Show->isActive())
        Timer_Show->start(std::chrono::milliseconds(1000), false);
}

void TForm_KQDK::afterPunch()
{
    // Whatever happened, the entry does not stay locked: when no clearing is due, it is
    // usable again at once.
    if (!Timer_Show->isActive())
        releaseEntry();
}

void TForm_KQDK::Timer_ShowTimer()
{
    Timer_Show->stop();
    LB_YG->clear();
    LB_TM->clear();
    LB_RESULT->clear();
    LB_BC->clear();
    LB_FINGER->clear();
    Image_Err->hide();
    Image_OK->hide();
    releaseEntry();
    if (m_readerHot)
        showReaderHeat(); // the notice outlasts the result that came before it
}

// The reader takes no finger while it is too hot; the number way stays usable.
void TForm_KQDK::showReaderHeat()
{
    LB_FINGER->setText(m_readerHot ? u"指纹仪过热，请稍候"_s : u"连接成功"_s);
    setLabelColor(LB_FINGER, m_readerHot ? kRed : kGreen);
}

void TForm_KQDK::Timer_NowTimer()
{
    if (m_offline) {
        // The backend's time is unknown: the computer's own.
        m_nowDateTime = m_services.clock.now();
        P_NOW->setText(u"离线  "_s + kq::clockText(m_nowDateTime));
        return;
    }
    m_nowDateTime = m_nowDateTime.addSecs(1);
    P_NOW->setText(kq::clockText(m_nowDateTime));
}

// ---- fingerprint --------------------------------------------------------------------------

void TForm_KQDK::loadTemplate(int FPID, const QString& ATemplate)
{
    if (!m_reader.exists())
        return;
    if (m_reader.engine()->AddRegTemplateStrToFPCacheDB(m_reader.handle(), FPID, ATemplate) != 1) {
        ++m_iSkipped;
        return;
    }
    const double seconds = double(m_services.clock.tickMs() - m_BgPoint) / 1000.0;
    RzPanel_Wait->setText(u"初始化中...耗时："_s +
                          QLocale().toString(seconds, 'g', QLocale::FloatingPointShortest));
    // Painting after every one of thousands of templates would cost more than the loading;
    // the elapsed time is painted as it grows, a few dozen times a second.
    if (m_sinceRepaint.elapsed() >= 40) {
        RzPanel_Wait->repaint();
        m_sinceRepaint.restart();
    }
    ++m_iFCount;
}

void TForm_KQDK::ZKFPEngX1Capture(bool ActionResult, const QString& ATemplate)
{
    Q_UNUSED(ActionResult);
    if (m_FMatchType != 2 || m_loading || !m_reader.exists())
        return;
    int Score = 8;
    int ProcessedFPNumber = 0;
    const int id = m_reader.engine()->IdentificationInFPCacheDB(m_reader.handle(), ATemplate, Score,
                                                                ProcessedFPNumber);
    if (id == -1) {
        LB_FINGER->setText(u"比对失败"_s);
        setLabelColor(LB_FINGER, kRed);
        if (!Timer_Show->isActive())
            Timer_Show->start(std::chrono::milliseconds(1000), false);
        Image_Err->show();
        Image_Err->raise();
        Image_OK->hide();
        return;
    }
    LB_FINGER->setText(u"比对成功"_s);
    setLabelColor(LB_FINGER, kGreen);
    Image_Err->hide();
    Image_OK->show();
    Image_OK->raise();
    if (!Timer_Show->isActive())
        Timer_Show->start(std::chrono::milliseconds(1000), false);
    if (!ED_CARDNO->isHidden()) {
        ED_CARDNO->clear();
        holdEntry();
    }
    SendClockIn(QString::number(id), QString());
}

void TForm_KQDK::ZKFPEngX1ImageReceived(bool AImageValid)
{
    if (m_reader.exists())
        fingerui::showFingerImage(*m_reader.engine(), AImageValid, Image_View);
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
    if (!m_reader.exists())
        return;
    fingerui::showWait(RzPanel_Wait, u"设备断开中..."_s);
    m_reader.closing();
    RzPanel_Wait->hide();
}

void TForm_KQDK::done(int result)
{
    if (!m_closing) {
        m_closing = true;
        m_FMatchType = 0;
        // Requests in flight end at once and their results are dropped; a sync in progress
        // stops after the change in hand.
        m_startWork->cancel();
        m_punchWork->cancel();
        // Punches whose answers will not be awaited any more stay kept, for the queue.
        for (const kq::KeptPunch& kept : std::as_const(m_inFlight))
            m_queue->failed(kept, true);
        m_inFlight.clear();
        m_syncRetry->stop();
        m_elapsedTicker->stop();
        m_loading = false;
        Timer_Init->stop();
        Timer_Show->stop();
        Timer_Now->stop();
        FormCloseQuery();
    }
    QDialog::done(result);
}

} // namespace shopshell
