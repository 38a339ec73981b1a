/*
 * Drives the punch window TForm_KQDK end to end against a loopback Python backend that is started
 * once per program, with fake dialogs, clock, sound and a simulated finger reader made fresh for
 * each case. services() bundles these into the AttendanceServices a window is built from. open()
 * shows a window and advances the fake clock past its 200 ms start-up; press() and punchNumber()
 * make punches; receivedPunches() and lastPunch() read back what the backend logged. Each case
 * first shapes the backend through m_server->set(...), then inspects widgets, shown dialogs and
 * reported errors. cleanup() fails a case that left a window behind or whose helpers recorded a
 * fault.
 */
#include "AttendanceServer.h"
#include "FakeClock.h"
#include "FakeDialogs.h"
#include "QueuedCalls.h"
#include "TestPaths.h"

#include "attendance/AttendanceApi.h"
#include "attendance/AttendanceWindow.h"
#include "attendance/PunchQueue.h"
#include "attendance/SoundPlayer.h"
#include "attendance/TForm_KQDK.h"
#include "common/Http.h"
#include "common/Profile.h"
#include "finger/SimFingerEngine.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSoundEffect>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

using namespace Qt::StringLiterals;
using namespace shopshell;
using shopshell::test::AttendanceServer;
using shopshell::test::FakeClock;
using shopshell::test::FakeDialogs;

namespace {

// Records what would have been played.
class FakeSound final : public ISoundPlayer
{
public:
    // Paths in call order, so a case can compare against an empty list or against exactly one
    // sound file.
    QStringList played;
    void playAsync(const QString& file) override { played.append(file); }
};

// Chooses what the reader factory in services() returns: Working builds a SimFingerEngine, Absent
// makes the factory return null, and FailsStart builds an engine that is told to fail when
// started.
enum class ReaderKind
{
    Working,
    Absent,
    FailsStart
};

// Backend paths the window calls; the server logs each request with its path, and cases count and
// filter requests by these.
const QString kWaysPath = u"/bg/api/systemset/init"_s;
const QString kShiftsPath = u"/bg/api/attendance/clockininit"_s;
const QString kClockInPath = u"/bg/api/attendance/clockin"_s;
const QString kChangesPath = u"/bg/api/membership/getnewfingers"_s;

// One shift record as the shifts answer carries it. id and lb may be numbers or strings, and the
// cases send both. With lb 2 the window treats the shift as a break, shown with a green caption
// and its rest minutes instead of start and end times. Defaults: 09:00 to 18:00, rest 0.
QJsonObject shift(const QString& name, const QJsonValue& id, const QJsonValue& lb,
                  const QString& btime = u"09:00"_s, const QString& etime = u"18:00"_s,
                  const QJsonValue& rest = 0)
{
    return {{u"name"_s, name}, {u"btime"_s, btime}, {u"etime"_s, etime},
            {u"id"_s, id},     {u"lb"_s, lb},       {u"rest"_s, rest}};
}

// The answer is compact JSON with code "1" and data holding time and attendances, served verbatim
// through shifts_raw. The time is the backend clock that the window's clock line counts on from.
QString shiftsAnswer(const QJsonArray& shifts, const QString& time = u"2024-03-15 08:59:58"_s)
{
    const QJsonObject answer{
        {u"code"_s, u"1"_s},
        {u"msg"_s, QString()},
        {u"data"_s, QJsonObject{{u"time"_s, time}, {u"attendances"_s, shifts}}}};
    return QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact));
}

// The label's WindowText colour, which the cases compare with exact RGB values.
QColor textColor(const QLabel* label)
{
    return label->palette().color(QPalette::WindowText);
}

} // namespace

class PunchClockTest : public QObject
{
    Q_OBJECT

private:
    // Made once in initTestCase and reset in init, so one script serves every case.
    std::unique_ptr<AttendanceServer> m_server;
    // These five are rebuilt in init, so files, dialogs, clock time and reader counters never
    // carry over between cases.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<FakeDialogs> m_dialogs;
    std::unique_ptr<FakeClock> m_clock;
    std::unique_ptr<FakeSound> m_sound;
    // Shared with every SimFingerEngine the factory builds, so counters such as created,
    // cancelCaptureCalls and freeCalls can still be read after the engine is gone.
    std::shared_ptr<SimFingerProbe> m_probe;
    // Texts handed to the reportError service; a case asserts on their count.
    QStringList m_errors;
    QStringList m_faults; // found by helpers that cannot fail the test themselves
    // Never reset in init, so press files stay uniquely named across cases; it is incremented
    // before use, so the first press is 0001.
    int m_pressNo = 0;

    AttendanceServices services(ReaderKind kind = ReaderKind::Working, bool trustTestCa = true,
                                kq::PunchQueue* queue = nullptr)
    {
        // The simulated reader looks for press files in this folder, so it must exist before any
        // engine starts.
        const QString folder = m_dir->filePath(u"presses"_s);
        QDir().mkpath(folder);
        FakeClock* clock = m_clock.get();
        std::shared_ptr<SimFingerProbe> probe = m_probe;
        // Captured by value, so an engine built later by the window still uses this case's clock,
        // folder and probe; for Absent the factory returns null and the window has no reader.
        FingerEngineFactory factory = [=]() -> std::unique_ptr<IFingerEngine> {
            if (kind == ReaderKind::Absent)
                return nullptr;
            return std::make_unique<SimFingerEngine>(*clock, folder, kind == ReaderKind::FailsStart,
                                                     probe);
        };
        HttpOptions options;
        // Without the CA the https shift request cannot verify the test certificate, which
        // shiftsNeedAVerifiedCertificate relies on.
        if (trustTestCa)
            options.caFile = m_server->caFile();
        return AttendanceServices{
            .dialogs = *m_dialogs,
            .clock = *m_clock,
            .httpFactory =
                [options](const CancelFlag& cancel) {
                    // The captured options are const inside the lambda, so each client gets a copy
                    // carrying the window's cancel flag; the flag lets a close cancel that
                    // client's request.
                    HttpOptions o = options;
                    o.cancel = cancel;
                    return createHttpClient(o);
                },
            .readerFactory = factory,
            .sound = *m_sound,
            .libraryFile = m_dir->filePath(u"finger.fpl"_s),
            .settingsFile = m_dir->filePath(u"set.ini"_s),
            .soundFile = m_dir->filePath(u"kq.wav"_s),
            .apiBase = m_server->http(),
            .apiTlsBase = m_server->https(),
            .imgBase = m_server->http(),
            .reportError = [this](const QString& text) { m_errors.append(text); },
            .punchQueue = queue,
            .dataFolder = m_dir->path(),
            // Longer than any answer a test holds back on purpose, unless it says otherwise.
            .requestDeadline = std::chrono::milliseconds(30000),
        };
    }

    // Same factory as in services() but always trusting the test CA; the punch queue uses it.
    HttpClientFactory httpFactory()
    {
        HttpOptions options;
        options.caFile = m_server->caFile();
        return [options](const CancelFlag& cancel) {
            HttpOptions o = options;
            o.cancel = cancel;
            return createHttpClient(o);
        };
    }

    // The shell's punch queue, sending to whatever `*base` names at the time.
    std::unique_ptr<kq::PunchQueue> makeQueue(const QString* base,
                                              std::chrono::milliseconds deadline)
    {
        // clockInUrl reads *base on every send, so base must outlive the queue. Kept punches go to
        // the punches folder, apart from the reader's presses, and each send is limited by
        // deadline.
        return std::make_unique<kq::PunchQueue>(kq::PunchQueue::Services{
            .clock = *m_clock,
            .httpFactory = httpFactory(),
            .clockInUrl = [base] { return *base + kClockInPath; },
            .folder = m_dir->filePath(u"punches"_s),
            .deadline = deadline,
        });
    }

    // Every text the window shows, with the host names taken out: no Latin letter may be
    // left (the transport's English never reaches the window).
    static QString latinShown(const QWidget& w)
    {
        // Each label's text is checked together with its tooltip; every text with a letter from A
        // to Z is collected.
        QStringList found;
        for (const QLabel* label : w.findChildren<QLabel*>()) {
            QString text = label->text() + label->toolTip();
            text.remove(u"127.0.0.1"_s);
            if (text.contains(QRegularExpression(u"[A-Za-z]"_s)))
                found.append(text);
        }
        // Offending texts are joined so a failing comparison lists them all; an empty result means
        // none.
        return found.join(u" | "_s);
    }

    // One employee finger (2001, "carol") in the backend's library.
    static QJsonObject employeeFingers()
    {
        // userlb "3" marks an employee; the fingerprint case shows that only those entries enter
        // the window's cache. The template comes from enrollTemplate for the same finger name that
        // press() later writes, so a press with that name matches.
        return {{u"changes"_s, QJsonArray{QJsonObject{{u"userid"_s, u"2001"_s},
                                                      {u"userlb"_s, u"3"_s},
                                                      {u"fingername"_s, u"e/carol"_s},
                                                      {u"version"_s, 1}}}},
                {u"templates"_s,
                 QJsonObject{{u"e/carol"_s, SimFingerEngine::enrollTemplate(u"carol"_s)}}}};
    }

    // The punches the server received, as JSON objects, in order.
    QList<QJsonObject> receivedPunches()
    {
        QList<QJsonObject> out;
        for (const auto& r : m_server->requests(kClockInPath)) {
            // The server logs the body as a string, so it is parsed again here; a body that is not
            // JSON becomes an empty object.
            out.append(QJsonDocument::fromJson(r.toObject().value(u"body"_s).toString().toUtf8())
                           .object());
        }
        return out;
    }

    // Waits until the window's requests have been answered and their results shown.
    static void settle(const TForm_KQDK* w)
    {
        // A null window counts as settled, so press() can pass Form_KQDK when no window exists.
        // The wait is up to 60 s of real time.
        QVERIFY2(QTest::qWaitFor([w] { return !w || !w->busy(); }, 60000),
                 "the window's requests did not end");
    }

    // The window, shown, after its start-up (200 ms) and its requests.
    std::unique_ptr<TForm_KQDK> open(ReaderKind kind = ReaderKind::Working,
                                     const QString& token = u"tok"_s, bool trustTestCa = true)
    {
        // The token must be set before show(), because the start-up requests carry it.
        auto w = std::make_unique<TForm_KQDK>(services(kind, trustTestCa));
        w->m_strToken = token;
        w->show();
        // At 199 ms nothing may be shown or requested yet. QVERIFY returns void and cannot be used
        // in a function returning a window, so the fault is recorded and cleanup reports it.
        m_clock->advance(199);
        if (!w->P_NOW->text().isEmpty() || !m_server->requests().isEmpty())
            m_faults.append(u"the punch clock started before 200 ms"_s);
        // The last millisecond reaches 200 ms and starts the window's requests.
        m_clock->advance(1);
        settle(w.get());
        return w;
    }

    // One press on the simulated reader (written under another name, then renamed).
    void press(const QString& finger)
    {
        // Zero-padded to four digits: the 7th press is named 0007.press.
        const QString name = u"%1.press"_s.arg(++m_pressNo, 4, 10, QChar(u'0'));
        const QString tmp = m_dir->filePath(u"presses/"_s + name + u".tmp"_s);
        QFile f(tmp);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The file holds only the finger name and a newline.
        f.write(finger.toUtf8() + "\n");
        f.close();
        // A rename to the final name means a look by the reader cannot catch the file
        // half-written.
        QVERIFY(QFile::rename(tmp, m_dir->filePath(u"presses/"_s + name)));
        m_clock->advance(100); // the reader looks for presses every 100 ms
        // Lets the engine's result reach the window before waiting for its punch request.
        QCoreApplication::processEvents();
        // Form_KQDK is used here because press() does not take the window. The finger case expects
        // it to be the open window, and cleanup expects it to be null again.
        settle(Form_KQDK);
    }

    // Types into the number entry and presses Enter.
    static void punchNumber(TForm_KQDK& w, const QString& typed)
    {
        // Typed key by key, so the entry's own filtering of characters applies, as for a real
        // keyboard.
        QTest::keyClicks(w.ED_CARDNO, typed);
        QTest::keyClick(w.ED_CARDNO, Qt::Key_Return);
        settle(&w);
    }

    // Only the last clock-in request counts; with none, an empty object is returned.
    QJsonObject lastPunch()
    {
        const QJsonArray punches = m_server->requests(kClockInPath);
        if (punches.isEmpty())
            return {};
        const QString body = punches.last().toObject().value(u"body"_s).toString();
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(body.toUtf8(), &error);
        // A body that is not JSON is recorded as a fault rather than failing here, and
        // doc.object() is then empty.
        if (error.error != QJsonParseError::NoError)
            m_faults.append(u"punch body is no JSON: "_s + body);
        return doc.object();
    }

    // Usable and held are the two entry states the cases expect: enabled on white, or disabled on
    // the kEntryBusy colour.
    static bool entryUsable(const TForm_KQDK& w)
    {
        return w.ED_CARDNO->isEnabled() &&
               w.ED_CARDNO->palette().color(QPalette::Base) == QColor(Qt::white);
    }

    static bool entryHeld(const TForm_KQDK& w)
    {
        return !w.ED_CARDNO->isEnabled() &&
               w.ED_CARDNO->palette().color(QPalette::Base) == TForm_KQDK::kEntryBusy;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A Chinese locale makes the clock's day names non-English; the clock case checks this.
        QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
        m_server = std::make_unique<AttendanceServer>(test::sourceDir() +
                                                      u"/tests/attendance/attendance_server.py"_s);
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_dialogs = std::make_unique<FakeDialogs>();
        m_clock = std::make_unique<FakeClock>();
        m_sound = std::make_unique<FakeSound>();
        m_probe = std::make_shared<SimFingerProbe>();
        m_errors.clear();
        m_faults.clear();
        // Clears set() state and logged requests left by the previous case.
        m_server->reset();
    }

    void cleanup()
    {
        // Every window of the case must be destroyed by now, not only hidden.
        QVERIFY(Form_KQDK == nullptr);
        QVERIFY2(m_faults.isEmpty(), qPrintable(m_faults.join(u"; "_s)));
    }

    void layoutAndRequestsOfAnOpening()
    {
        // A token with a quote and a backslash shows the JSON escaping in every start-up body.
        auto w = open(ReaderKind::Working, u"t\"o\\k"_s);
        QCOMPARE(w->windowTitle(), u"考勤打卡"_s);
        QCOMPARE(w->size(), QSize(708, 405));
        QCOMPARE(w->font().families().value(0), u"微软雅黑"_s);
        QCOMPARE(w->font().pixelSize(), 13);
        QCOMPARE(w->P_NOW->geometry(), QRect(0, 0, 708, 89));
        QVERIFY(w->P_NOW->styleSheet().contains(u"#000000"_s));
        QVERIFY(w->P_NOW->styleSheet().contains(u"#00DD00"_s));
        QCOMPARE(w->P_KQ->geometry(), QRect(70, 105, 299, 150));
        QCOMPARE(w->P_ST1->geometry(), QRect(73, 264, 87, 39));
        QCOMPARE(w->ED_CARDNO->geometry(), QRect(73, 338, 273, 49));
        QCOMPARE(w->ED_CARDNO->font().pixelSize(), 33);
        QCOMPARE(textColor(w->LB_KQYG), QColor(0xFF, 0x80, 0x80));
        QCOMPARE(textColor(w->LB_YG), QColor(0x00, 0x80, 0xC0));
        QCOMPARE(w->CK_WAV->text(), u"语音播报"_s);
        QVERIFY(m_errors.isEmpty());

        // Ways (http), shifts (https), then the library (http), each with the token escaped.
        const QJsonArray requests = m_server->requests();
        // Exactly three start-up requests, in this order and no others.
        QCOMPARE(requests.size(), 3);
        QCOMPARE(requests[0][u"path"_s].toString(), kWaysPath);
        QCOMPARE(requests[0][u"scheme"_s].toString(), u"http"_s);
        // As stored by the server, the body reads {"token":"t\"o\\k"}: the quote and backslash are
        // escaped once.
        QCOMPARE(requests[0][u"body"_s].toString(), u"{\"token\":\"t\\\"o\\\\k\"}"_s);
        QCOMPARE(requests[1][u"path"_s].toString(), kShiftsPath);
        QCOMPARE(requests[1][u"scheme"_s].toString(), u"https"_s);
        QCOMPARE(requests[1][u"body"_s].toString(), u"{\"token\":\"t\\\"o\\\\k\",\"version\":1}"_s);
        QCOMPARE(requests[2][u"path"_s].toString(), kChangesPath);

        // Both ways: the entry with its captions, the finger area, the reader started.
        QVERIFY(w->ED_CARDNO->isVisible());
        QVERIFY(w->LB_KQYG->isVisible());
        QCOMPARE(w->LB_KQYG->text(), u"注：请到员工信息中设置考勤号后刷卡。"_s);
        QVERIFY(w->LB_KQK->isVisible());
        QVERIFY(w->P_ZW->isVisible());
        // The entry is seen on the white window: framed, its frame darker than the window.
        QVERIFY(w->ED_CARDNO->hasFrame());
        const QImage entry = w->ED_CARDNO->grab().toImage();
        const QColor window = w->palette().color(QPalette::Window);
        QCOMPARE(window, QColor(Qt::white));
        // Two edge pixels are sampled, left middle and bottom middle; each must be more than 40
        // lightness steps darker than the white window.
        for (const QPoint& edge :
             {QPoint(0, entry.height() / 2), QPoint(entry.width() / 2, entry.height() - 1)})
            QVERIFY2(QColor(entry.pixel(edge)).lightness() < window.lightness() - 40,
                     qPrintable(QColor(entry.pixel(edge)).name()));
        // The finger picture's caption "请按手指" ends above its bottom rows.
        const QImage finger = w->Image_View->pixmap().toImage();
        QCOMPARE(finger.size(), QSize(87, 78));
        // The three bottom rows must all match the corner pixel, i.e. plain background with no
        // caption ink.
        for (int y = finger.height() - 3; y < finger.height(); ++y) {
            for (int x = 0; x < finger.width(); ++x)
                QCOMPARE(finger.pixel(x, y), finger.pixel(0, 0));
        }
        QCOMPARE(w->LB_FINGER->text(), u"连接成功"_s);
        QCOMPARE(textColor(w->LB_FINGER), QColor(0x00, 0x80, 0x00));
        // With a working reader the match type is 2; with reader trouble it is 0.
        QCOMPARE(w->m_FMatchType, 2);
        QVERIFY(w->RzPanel_Wait->isHidden());
        QVERIFY(m_dialogs->shown.isEmpty());
    }

    void waysCountOnlyAsStrings_data()
    {
        // Only the strings "1" and "2" in kq_ways count, and only with code "1". Numbers, " 1"
        // with a space and "3" are ignored, so the mixed row leaves the finger way alone. A
        // missing list, a non-array, an empty answer and non-JSON all give no way.
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("byNumber");
        QTest::addColumn<bool>("byFinger");
        QTest::newRow("strings 1 and 2")
            << u"{\"code\":\"1\",\"kq_ways\":[\"1\",\"2\"]}"_s << true << true;
        QTest::newRow("string 1") << u"{\"code\":\"1\",\"kq_ways\":[\"1\"]}"_s << true << false;
        QTest::newRow("string 2") << u"{\"code\":\"1\",\"kq_ways\":[\"2\"]}"_s << false << true;
        QTest::newRow("numbers 1 and 2")
            << u"{\"code\":\"1\",\"kq_ways\":[1,2]}"_s << false << false;
        QTest::newRow("mixed") << u"{\"code\":\"1\",\"kq_ways\":[1,\"2\",\" 1\",\"3\"]}"_s << false
                               << true;
        QTest::newRow("code 0") << u"{\"code\":\"0\",\"kq_ways\":[\"1\",\"2\"]}"_s << false
                                << false;
        QTest::newRow("no kq_ways") << u"{\"code\":\"1\"}"_s << false << false;
        QTest::newRow("kq_ways no array")
            << u"{\"code\":\"1\",\"kq_ways\":\"1\"}"_s << false << false;
        QTest::newRow("empty answer") << QString() << false << false;
        QTest::newRow("not JSON") << u"<html>busy</html>"_s << false << false;
    }

    void waysCountOnlyAsStrings()
    {
        QFETCH(QString, answer);
        QFETCH(bool, byNumber);
        QFETCH(bool, byFinger);
        // ways_raw is served verbatim in place of the normal ways answer.
        m_server->set({{u"ways_raw"_s, answer}});
        auto w = open();
        QSignalSpy finished(w.get(), &QDialog::finished);
        QCOMPARE(w->m_bCanKqKno, byNumber);
        QCOMPARE(w->m_bCanKqZw, byFinger);
        QVERIFY(m_errors.isEmpty());
        // With no way, only the ways request goes out and the clock timer never starts.
        if (!byNumber && !byFinger) {
            // No way: the message, the window closes, nothing else is asked.
            QCOMPARE(m_dialogs->texts(), QStringList{u"您没有可用的考勤方式。"_s});
            QCOMPARE(m_dialogs->shown[0].caption, u"提示"_s);
            QCOMPARE(m_dialogs->shown[0].kind, FakeDialogs::Shown::Information);
            // The window may already have closed inside open(), before the spy existed, so
            // visibility is checked instead of the spy.
            QTRY_VERIFY(w->isHidden()); // closed (possibly before the spy was made)
            QCOMPARE(w->result(), int(QDialog::Rejected));
            QCOMPARE(m_server->requests().size(), 1);
            QVERIFY(!w->Timer_Now->isActive());
            return;
        }
        QVERIFY(m_dialogs->shown.isEmpty());
        QCOMPARE(w->ED_CARDNO->isVisible(), byNumber);
        QCOMPARE(w->LB_KQYG->isVisible(), byNumber);
        QCOMPARE(w->LB_KQK->isVisible(), byNumber);
        QCOMPARE(w->P_ZW->isVisible(), byFinger);
        // The library is fetched, and an engine created, only when the finger way is allowed.
        QCOMPARE(m_server->requests(kChangesPath).size(), byFinger ? 1 : 0);
        QCOMPARE(m_probe->created, byFinger ? 1 : 0);
        // The default backend has two shifts; their buttons are made whatever the ways.
        QCOMPARE(w->shiftButtons().size(), 2);
        QCOMPARE(finished.size(), 0);
    }

    void atMostNineShiftsInThreeRowsOfThree()
    {
        QJsonArray shifts;
        // Eleven shifts, of which only the first nine get buttons. Shift i has times 0{i%10}:00 to
        // 1{i%10}:30, rest 10*i minutes, and is a break when i is odd; e.g. i = 4 runs 04:00 to
        // 14:30 with 40 minutes.
        for (int i = 0; i < 11; ++i) {
            shifts.append(shift(u"班次%1"_s.arg(i), 100 + i, i % 2 ? 2 : 1, u"0%1:00"_s.arg(i % 10),
                                u"1%1:30"_s.arg(i % 10), 10 * i));
        }
        m_server->set({{u"shifts_raw"_s, shiftsAnswer(shifts)}});
        auto w = open();
        const QList<TButtonPanel*> buttons = w->shiftButtons();
        QCOMPARE(buttons.size(), 9);
        QSet<int> rows;
        QSet<int> columns;
        for (int i = 0; i < 9; ++i) {
            TButtonPanel* b = buttons[i];
            QCOMPARE(b->objectName(), u"P_%1"_s.arg(i));
            QCOMPARE(b->text(), u"班次%1"_s.arg(i));
            QCOMPARE(b->size(), QSize(87, 41));
            QCOMPARE(b->font().pointSize(), 10);
            QCOMPARE(b->cursor().shape(), Qt::PointingHandCursor);
            QVERIFY(b->isVisible());
            QVERIFY(QRect(QPoint(0, 0), w->P_BC->size()).contains(b->geometry()));
            rows.insert(b->y());
            columns.insert(b->x());
            // Button i shares its y with the first button of its row, index (i / 3) * 3, and its x
            // with button i % 3; for i = 7 those are buttons 6 and 1.
            QCOMPARE(b->y(), buttons[(i / 3) * 3]->y()); // row by row
            QCOMPARE(b->x(), buttons[i % 3]->x());       // three to a row
            // Hint holds the shift record as JSON with upper-case keys; YS is the rest text built
            // from the rest minutes.
            const QJsonObject record = QJsonDocument::fromJson(b->Hint.toUtf8()).object();
            QCOMPARE(record.value(u"ID"_s).toInt(), 100 + i); // the shift record in the button
            QCOMPARE(record.value(u"NAME"_s).toString(), u"班次%1"_s.arg(i));
            QCOMPARE(record.value(u"YS"_s).toString(), u"休息时长%1分"_s.arg(10 * i));
        }
        QCOMPARE(rows.size(), 3);
        QCOMPARE(columns.size(), 3);
        // The first shift is selected.
        QCOMPARE(buttons[0]->Color(), TForm_KQDK::kShiftSelected);
        QCOMPARE(buttons[0]->FontColor(), QColor(Qt::white));
        QCOMPARE(w->strBCJson, buttons[0]->Hint);
        // The first shift, i = 0, runs 00:00 to 10:30.
        QCOMPARE(w->LB_BCTM->text(), u"00:00 - 10:30"_s);
    }

    void breakShiftAndStepSelection()
    {
        // Only the number way, so no reader output interferes.
        m_server->set({{u"ways_raw"_s, u"{\"code\":\"1\",\"kq_ways\":[\"1\"]}"_s}});
        auto w = open();
        const QList<TButtonPanel*> buttons = w->shiftButtons();
        QCOMPARE(buttons.size(), 2);
        // On the default backend the first shift is a working shift (id 11) and the second a break
        // (id 12), as the punches below show.
        TButtonPanel* work = buttons[0];
        TButtonPanel* rest = buttons[1];
        QCOMPARE(rest->FontColor(), QColor(0x00, 0x80, 0x00)); // a break: green caption
        QCOMPARE(rest->Color(), TForm_KQDK::buttonFace());
        QCOMPARE(w->P_ST1->text(), u"上 班"_s);
        QCOMPARE(w->P_ST2->text(), u"下 班"_s);
        QCOMPARE(w->LB_BCTM->text(), u"09:00 - 18:00"_s);
        QCOMPARE(w->P_ST1->Color(), TForm_KQDK::kStepSelected);

        QTest::mouseClick(w->P_ST2, Qt::LeftButton);
        QCOMPARE(w->P_ST2->Color(), TForm_KQDK::kStepSelected);
        QCOMPARE(w->P_ST1->Color(), TForm_KQDK::buttonFace());
        QCOMPARE(w->currentStep(), u"2"_s);

        // Selecting the break shift: its steps and its break length; the step goes back to
        // the first.
        QTest::mouseClick(rest, Qt::LeftButton);
        QCOMPARE(rest->Color(), TForm_KQDK::kShiftSelected);
        QCOMPARE(rest->FontColor(), QColor(Qt::white));
        QCOMPARE(work->Color(), TForm_KQDK::buttonFace());
        QCOMPARE(work->FontColor(), QColor(Qt::black));
        QCOMPARE(w->P_ST1->text(), u"出 店"_s);
        QCOMPARE(w->P_ST2->text(), u"入 店"_s);
        QCOMPARE(w->LB_BCTM->text(), u"休息时长60分"_s);
        QCOMPARE(w->P_ST1->Color(), TForm_KQDK::kStepSelected);
        QCOMPARE(w->currentStep(), u"1"_s);

        // A break punch still sends step 1 or 2.
        QTest::mouseClick(w->P_ST2, Qt::LeftButton);
        // The break keeps the step chosen after selecting it: step 2, shift 12.
        punchNumber(*w, u"8001"_s);
        QJsonObject punch = lastPunch();
        QCOMPARE(punch.value(u"i_step"_s).toString(), u"2"_s);
        QCOMPARE(punch.value(u"i_kqid"_s).toString(), u"12"_s);

        // Back to the working shift: first step again, start and end shown. Selecting the
        // selected shift again also resets the step.
        QTest::mouseClick(work, Qt::LeftButton);
        QCOMPARE(w->P_ST1->text(), u"上 班"_s);
        QCOMPARE(w->LB_BCTM->text(), u"09:00 - 18:00"_s);
        QCOMPARE(rest->FontColor(), QColor(0x00, 0x80, 0x00));
        QTest::mouseClick(w->P_ST2, Qt::LeftButton);
        QTest::mouseClick(work, Qt::LeftButton);
        QCOMPARE(w->currentStep(), u"1"_s);
        // The entry stays held for one second after a verdict, so the clock moves on before the
        // next punch.
        m_clock->advance(1000);
        punchNumber(*w, u"8001"_s);
        punch = lastPunch();
        QCOMPARE(punch.value(u"i_step"_s).toString(), u"1"_s);
        QCOMPARE(punch.value(u"i_kqid"_s).toString(), u"11"_s);
    }

    void numberPunchWithSpaceAndQuotes()
    {
        // No reader, so only the number way acts; the token carries a quote.
        auto w = open(ReaderKind::Absent, u"tok\"en"_s);
        // The punch's d_time is this fake-clock time.
        m_clock->setNow(QDateTime(QDate(2024, 3, 15), QTime(9, 5, 7)));
        QTest::keyClicks(w->ED_CARDNO, u"80 0'1\"\\x"_s);
        // Typed 80 0'1"\x becomes 8001"\x: the two spaces and the single quote are dropped as
        // typed.
        QCOMPARE(w->ED_CARDNO->text(), u"8001\"\\x"_s); // spaces and single quotes vanish
        QTest::keyClick(w->ED_CARDNO, Qt::Key_Return);
        // The entry is cleared and held at once on Enter, before the backend answers.
        QCOMPARE(w->ED_CARDNO->text(), QString());
        QVERIFY(entryHeld(*w));
        settle(w.get());

        // The body: one line, valid JSON, the typed text and the token as they were.
        const QJsonArray punches = m_server->requests(kClockInPath);
        QCOMPARE(punches.size(), 1);
        const QString body = punches[0][u"body"_s].toString();
        const QJsonObject punch = lastPunch();
        // The punch's own id last.
        QCOMPARE(body, u"{\"token\":\"tok\\\"en\",\"i_kqid\":\"11\",\"d_time\":\"2024-03-15 "
                       "09:05:07\",\"i_step\":\"1\",\"v_kqno\":\"8001\\\"\\\\x\",\"i_id\":\""_s +
                           punch.value(u"i_id"_s).toString() + u"\"}"_s);
        // The punch id is a 36-character text.
        QCOMPARE(punch.value(u"i_id"_s).toString().size(), 36);
        QCOMPARE(punch.value(u"v_kqno"_s).toString(), u"8001\"\\x"_s);
        QCOMPARE(punch.value(u"token"_s).toString(), u"tok\"en"_s);
        // A number punch carries v_kqno and no i_ygid; a finger punch is the reverse.
        QVERIFY(!punch.contains(u"i_ygid"_s));

        // The verdict for a second.
        QCOMPARE(w->LB_YG->text(), u"员工8001\"\\x(YG8001\"\\x)"_s);
        QCOMPARE(w->LB_BC->text(), u"早班"_s);
        QCOMPARE(w->LB_TM->text(), u"2024-03-15 09:05:07"_s);
        QCOMPARE(w->LB_RESULT->text(), u"打卡成功"_s);
        QCOMPARE(textColor(w->LB_RESULT), QColor(0x00, 0x80, 0x00));
        QVERIFY(m_sound->played.isEmpty()); // the voice switch is off
        // The verdict and the held entry last exactly 1000 ms: at 999 ms nothing has changed, at
        // 1000 ms all is cleared.
        m_clock->advance(999);
        QCOMPARE(w->LB_RESULT->text(), u"打卡成功"_s);
        QVERIFY(entryHeld(*w));
        m_clock->advance(1);
        QCOMPARE(w->LB_RESULT->text(), QString());
        QCOMPARE(w->LB_YG->text(), QString());
        QCOMPARE(w->LB_BC->text(), QString());
        QCOMPARE(w->LB_TM->text(), QString());
        QVERIFY(entryUsable(*w));
    }

    void lateAndRejectedPunches()
    {
        auto w = open(ReaderKind::Absent);
        // Accepted, but not a regular punch: red.
        m_server->set({{u"clockin_raw"_s,
                        u"{\"code\":\"1\",\"msg\":\"\",\"data\":{\"ygname\":\"张三\",\"ygbm\":"
                        "\"YG001\",\"kqname\":\"早班\",\"time\":\"09:31\",\"status\":\"1\","
                        "\"msg\":\"迟到1分钟\"}}"_s}});
        punchNumber(*w, u"8001"_s);
        QCOMPARE(w->LB_YG->text(), u"张三(YG001)"_s);
        QCOMPARE(w->LB_RESULT->text(), u"迟到1分钟"_s);
        QCOMPARE(textColor(w->LB_RESULT), QColor(0xFF, 0x00, 0x00));
        m_clock->advance(1000);

        // Rejected: the top-level message in red, nothing else.
        m_server->set(
            {{u"clockin_raw"_s,
              u"{\"code\":\"0\",\"msg\":\"考勤号不存在\",\"data\":{\"msg\":\"inner\"}}"_s}});
        punchNumber(*w, u"9999"_s);
        QCOMPARE(w->LB_RESULT->text(), u"考勤号不存在"_s);
        QCOMPARE(textColor(w->LB_RESULT), QColor(0xFF, 0x00, 0x00));
        QCOMPARE(w->LB_YG->text(), QString());
        QVERIFY(entryHeld(*w));
        // Typed into the held entry, so no third request goes out.
        punchNumber(*w, u"9998"_s); // the held entry takes nothing
        QCOMPARE(m_server->requests(kClockInPath).size(), 2);
        m_clock->advance(1000);
        QCOMPARE(w->LB_RESULT->text(), QString());
        QVERIFY(entryUsable(*w));

        // Backend texts are plain text: markup shows as it came and loads nothing.
        const QString markup = u"<b>拒绝</b><img src='file:///etc/hostname'>"_s;
        // The markup in names and messages must come out as literal text; plain-text labels load
        // no image.
        const QString answer = u"{\"code\":\"1\",\"msg\":\"\",\"data\":{\"ygname\":\"<i>张三</i>\","
                               u"\"ygbm\":\"YG001\",\"kqname\":\"<u>早班</u>\",\"time\":\"09:31\","
                               u"\"status\":\"1\",\"msg\":\"<b>拒绝</b><img "
                               u"src='file:///etc/hostname'>\"}}"_s;
        m_server->set({{u"clockin_raw"_s, answer}});
        punchNumber(*w, u"9997"_s);
        QCOMPARE(w->LB_RESULT->text(), markup);
        QCOMPARE(w->LB_YG->text(), u"<i>张三</i>(YG001)"_s);
        for (QLabel* label : {w->LB_RESULT, w->LB_YG, w->LB_BC, w->LB_TM})
            QCOMPARE(label->textFormat(), Qt::PlainText);
        m_clock->advance(1000);
        QVERIFY(m_errors.isEmpty());
        QVERIFY(m_dialogs->shown.isEmpty());
    }

    void entryUsableAgainAfterEveryFailure_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QJsonObject>("server");
        QTest::addColumn<int>("punches");
        QTest::addColumn<bool>("reported");
        QTest::addColumn<bool>("kept"); // no verdict: kept, and sent again later
        // Empty input, or input reduced to nothing by the entry's filtering, sends nothing and
        // shows nothing.
        QTest::newRow("enter on empty entry") << QString() << QJsonObject() << 0 << false << false;
        QTest::newRow("only a space and a quote")
            << u" '"_s << QJsonObject() << 0 << false << false;
        // A dropped connection, non-JSON or an empty answer give no verdict, so the punch is kept
        // for resending.
        QTest::newRow("connection dropped")
            << u"8001"_s << QJsonObject{{u"clockin_drop"_s, true}} << 1 << false << true;
        QTest::newRow("not JSON") << u"8001"_s
                                  << QJsonObject{{u"clockin_raw"_s, u"<html>502</html>"_s}} << 1
                                  << false << true;
        QTest::newRow("empty answer")
            << u"8001"_s << QJsonObject{{u"clockin_raw"_s, QString()}} << 1 << false << true;
        // code "1" without data is a verdict without content: reported once, not kept.
        QTest::newRow("accepted without data")
            << u"8001"_s << QJsonObject{{u"clockin_raw"_s, u"{\"code\":\"1\"}"_s}} << 1 << true
            << false;
    }

    void entryUsableAgainAfterEveryFailure()
    {
        QFETCH(QString, typed);
        QFETCH(QJsonObject, server);
        QFETCH(int, punches);
        QFETCH(bool, reported);
        QFETCH(bool, kept);
        auto w = open(ReaderKind::Absent);
        // Set after open(), so only the punch meets the failure.
        m_server->set(server);
        punchNumber(*w, typed);
        QCOMPARE(m_server->requests(kClockInPath).size(), punches);
        QCOMPARE(m_errors.size(), reported ? 1 : 0);
        QCOMPARE(latinShown(*w), QString());
        if (kept) {
            // Instead of an error: the punch is safe and counted.
            QCOMPARE(w->LB_RESULT->text(),
                     u"网络异常，打卡已保存，网络恢复后自动上传（待上传 1 条）"_s);
            QCOMPARE(w->LB_QUEUE->text(), u"待上传 1 条"_s);
            QVERIFY(w->Timer_Show->isActive());
            m_clock->advance(1000);
        } else {
            QCOMPARE(w->LB_RESULT->text(), QString());
            QVERIFY(!w->Timer_Show->isActive());
            QCOMPARE(w->LB_QUEUE->text(), QString());
        }
        QVERIFY(entryUsable(*w)); // at once, not only after a later result

        // The next punch goes through; a kept one follows it at once, with its own id.
        m_server->set({{u"clockin_raw"_s, QJsonValue()}, {u"clockin_drop"_s, false}});
        punchNumber(*w, u"8002"_s);
        QTRY_VERIFY(!w->busy());
        const QList<QJsonObject> sent = receivedPunches();
        // With a kept punch the server sees the failed try, then 8002, then 8001 again: three
        // punches for one try.
        QCOMPARE(sent.size(), punches + 1 + (kept ? 1 : 0));
        QCOMPARE(sent[punches].value(u"v_kqno"_s).toString(), u"8002"_s);
        QCOMPARE(w->LB_RESULT->text(), u"打卡成功"_s);
        if (kept) {
            QCOMPARE(sent.last().value(u"v_kqno"_s).toString(), u"8001"_s);
            // The resend reuses the first try's id and time, so the backend can recognise the same
            // punch.
            QCOMPARE(sent.last().value(u"i_id"_s), sent.first().value(u"i_id"_s));
            QCOMPARE(sent.last().value(u"d_time"_s), sent.first().value(u"d_time"_s));
            QVERIFY(sent.last().value(u"i_id"_s) != sent[punches].value(u"i_id"_s));
            QCOMPARE(w->punchQueue().pendingCount(), 0);
        }
        QCOMPARE(w->LB_QUEUE->text(), QString());
    }

    void fingerprintPunchSendsTheEmployeeId()
    {
        const auto change = [](const QString& user, const QString& lb, const QString& name,
                               int version) {
            return QJsonObject{{u"userid"_s, user},
                               {u"userlb"_s, lb},
                               {u"fingername"_s, name},
                               {u"version"_s, version}};
        };
        // Three fingers: one with userlb 1, a member, and two employees with userlb 3. Versions 1
        // to 3 order the changes.
        m_server->set({{u"changes"_s, QJsonArray{change(u"1001"_s, u"1"_s, u"m/alice"_s, 1),
                                                 change(u"2001"_s, u"3"_s, u"e/carol"_s, 2),
                                                 change(u"2002"_s, u"3"_s, u"e/dave"_s, 3)}},
                       {u"templates"_s,
                        QJsonObject{{u"m/alice"_s, SimFingerEngine::enrollTemplate(u"alice"_s)},
                                    {u"e/carol"_s, SimFingerEngine::enrollTemplate(u"carol"_s)},
                                    {u"e/dave"_s, SimFingerEngine::enrollTemplate(u"dave"_s)}}}});
        auto w = open(ReaderKind::Working, u"tok"_s);
        QCOMPARE(Form_KQDK, w.get());
        QCOMPARE(w->m_iFCount(), 2); // the employees only
        QVERIFY(w->RzPanel_Wait->isHidden());

        // The first press lands at t = 300 ms: 200 ms of start-up plus the 100 ms press()
        // advances.
        press(u"carol"_s);
        QCOMPARE(w->LB_FINGER->text(), u"比对成功"_s);
        QCOMPARE(textColor(w->LB_FINGER), QColor(0x00, 0x80, 0x00));
        QVERIFY(w->Image_OK->isVisible());
        QVERIFY(w->Image_Err->isHidden());
        QVERIFY(entryHeld(*w));
        const QJsonObject punch = lastPunch();
        // A finger punch identifies the employee by i_ygid and carries the default first shift,
        // 11.
        QCOMPARE(punch.value(u"i_ygid"_s).toString(), u"2001"_s);
        QVERIFY(!punch.contains(u"v_kqno"_s));
        QCOMPARE(punch.value(u"i_kqid"_s).toString(), u"11"_s);
        QCOMPARE(w->LB_YG->text(), u"员工2001(YG2001)"_s);

        // A second punch within the second shows at once, but the display still clears one
        // second after the first result (t = 300 ms: the reader's first look after start).
        m_clock->advance(400);
        press(u"dave"_s);
        QCOMPARE(lastPunch().value(u"i_ygid"_s).toString(), u"2002"_s);
        QCOMPARE(w->LB_YG->text(), u"员工2002(YG2002)"_s);
        m_clock->advance(499);
        QCOMPARE(w->LB_YG->text(), u"员工2002(YG2002)"_s);
        m_clock->advance(1);
        QCOMPARE(w->LB_YG->text(), QString());
        QCOMPARE(w->LB_FINGER->text(), QString());
        QVERIFY(w->Image_OK->isHidden());
        QVERIFY(entryUsable(*w));

        // A member's finger is not an employee's: no match, nothing sent.
        press(u"alice"_s);
        QCOMPARE(w->LB_FINGER->text(), u"比对失败"_s);
        QCOMPARE(textColor(w->LB_FINGER), QColor(0xFF, 0x00, 0x00));
        QVERIFY(w->Image_Err->isVisible());
        QCOMPARE(m_server->requests(kClockInPath).size(), 2);
        QVERIFY(entryUsable(*w));
        m_clock->advance(1000);
        QVERIFY(w->Image_Err->isHidden());

        // Closing cancels the capture; destruction frees the cache and the reader.
        w->close();
        QCOMPARE(m_probe->cancelCaptureCalls, 1);
        w.reset();
        QCOMPARE(m_probe->freeCalls, 1);
        QVERIFY(m_probe->released);
    }

    void readerTroubleKeepsTheNumberWay_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("syncs");
        // No engine: no library sync. An engine that fails to start: the library is still synced
        // once and cached.
        QTest::newRow("no reader") << int(ReaderKind::Absent) << 0;
        QTest::newRow("engine does not start") << int(ReaderKind::FailsStart) << 1;
    }

    void readerTroubleKeepsTheNumberWay()
    {
        QFETCH(int, kind);
        QFETCH(int, syncs);
        m_server->set({{u"changes"_s, QJsonArray{QJsonObject{{u"userid"_s, u"2001"_s},
                                                             {u"userlb"_s, u"3"_s},
                                                             {u"fingername"_s, u"e/carol"_s},
                                                             {u"version"_s, 1}}}},
                       {u"templates"_s,
                        QJsonObject{{u"e/carol"_s, SimFingerEngine::enrollTemplate(u"carol"_s)}}}});
        auto w = open(ReaderKind(kind));
        QCOMPARE(w->LB_FINGER->text(), u"指纹仪连接失败"_s);
        QCOMPARE(textColor(w->LB_FINGER), QColor(0xFF, 0x00, 0x00));
        QVERIFY(m_dialogs->shown.isEmpty());
        QCOMPARE(m_server->requests(kChangesPath).size(), syncs);
        // The cache is filled even without a working reader.
        QCOMPARE(w->m_iFCount(), syncs); // offered to the cache all the same
        QCOMPARE(w->m_FMatchType, 0);
        QVERIFY(w->RzPanel_Wait->isHidden());
        // The press is written but no working engine watches, so nothing is identified or sent.
        press(u"carol"_s); // never identified
        QCOMPARE(m_server->requests(kClockInPath).size(), 0);
        punchNumber(*w, u"8001"_s);
        QCOMPARE(w->LB_RESULT->text(), u"打卡成功"_s);
    }

    void clockShowsTheBackendTimeAdvanced()
    {
        // The backend says 23:59:58; the window counts on from that time, not from the fake clock.
        m_server->set(
            {{u"shifts_raw"_s, shiftsAnswer({shift(u"夜班"_s, 5, 1)}, u"2024-03-15 23:59:58"_s)}});
        auto w = open(ReaderKind::Absent);
        QVERIFY(w->Timer_Now->isActive());
        m_clock->advance(1000);
        const QLocale locale;
        // Qt counts weekdays from Monday = 1, so 5 is Friday (2024-03-15) and 6 Saturday after
        // midnight.
        const QString friday = locale.dayName(5, QLocale::ShortFormat);
        QVERIFY(!friday.isEmpty() && friday != u"Fri"_s);
        QCOMPARE(w->P_NOW->text(), u"2024年03月15日 ("_s + friday + u") 23时59分59秒"_s);
        m_clock->advance(1000);
        QCOMPARE(w->P_NOW->text(), u"2024年03月16日 ("_s + locale.dayName(6, QLocale::ShortFormat) +
                                       u") 00时00分00秒"_s);
        // Punches carry the computer's own time.
        punchNumber(*w, u"8001"_s);
        QCOMPARE(lastPunch().value(u"d_time"_s).toString(), u"2024-03-15 09:30:02"_s);
    }

    void shiftAnswersWithoutShifts_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("clock");
        QTest::addColumn<bool>("reported");
        // The rows differ in message, clock and report. An empty answer shows a message and no
        // clock; a refusal or non-JSON stay silent with no clock. An empty shift list shows a
        // message while the clock runs from its readable time. An unreadable time or missing data
        // each report one error.
        QTest::newRow("empty answer") << QString() << u"班次信息获取失败。"_s << false << false;
        QTest::newRow("refused") << u"{\"code\":\"0\",\"msg\":\"无权限\"}"_s << QString() << false
                                 << false;
        QTest::newRow("not JSON") << u"<html>gateway</html>"_s << QString() << false << false;
        QTest::newRow("no shifts")
            << shiftsAnswer({}) << u"您没有设置班次，请设置后再进入。"_s << true << false;
        QTest::newRow("time unreadable")
            << shiftsAnswer({shift(u"早班"_s, 1, 1)}, u"soon"_s) << QString() << false << true;
        QTest::newRow("no data") << u"{\"code\":\"1\"}"_s << QString() << false << true;
    }

    void shiftAnswersWithoutShifts()
    {
        QFETCH(QString, answer);
        QFETCH(QString, message);
        QFETCH(bool, clock);
        QFETCH(bool, reported);
        m_server->set({{u"shifts_raw"_s, answer}});
        auto w = open(ReaderKind::Absent);
        QCOMPARE(m_dialogs->texts(), message.isEmpty() ? QStringList() : QStringList{message});
        QCOMPARE(m_errors.size(), reported ? 1 : 0);
        QCOMPARE(w->shiftButtons().size(), 0);
        QCOMPARE(w->Timer_Now->isActive(), clock);
        QCOMPARE(w->strBCJson, QString());
        // The window stays open whatever the shifts answer; it just has no shifts.
        QVERIFY(w->isVisible());
        // A punch goes out with an empty shift id.
        punchNumber(*w, u"8001"_s);
        QCOMPARE(lastPunch().value(u"i_kqid"_s).toString(), QString());
        QCOMPARE(w->LB_RESULT->text(), u"打卡成功"_s);
    }

    void shiftRecordsSurviveOddValues()
    {
        // A name with a quote, an id sent as a string, an id that is no number.
        m_server->set({{u"shifts_raw"_s,
                        shiftsAnswer({shift(u"A\"班\\"_s, u"21"_s, u"1"_s),
                                      shift(u"B班"_s, u"x-1"_s, u"2"_s, {}, {}, u"30"_s)})}});
        auto w = open(ReaderKind::Absent);
        const QList<TButtonPanel*> buttons = w->shiftButtons();
        QCOMPARE(buttons.size(), 2);
        QCOMPARE(buttons[0]->text(), u"A\"班\\"_s);
        QCOMPARE(w->LB_BCTM->text(), u"09:00 - 18:00"_s);
        punchNumber(*w, u"1"_s);
        // The string id comes back unchanged as i_kqid.
        QCOMPARE(lastPunch().value(u"i_kqid"_s).toString(), u"21"_s);
        m_clock->advance(1000);
        QTest::mouseClick(buttons[1], Qt::LeftButton);
        QCOMPARE(w->LB_BCTM->text(), u"休息时长30分"_s);
        punchNumber(*w, u"1"_s);
        QCOMPARE(lastPunch().value(u"i_kqid"_s).toString(), u"x-1"_s);
    }

    void shiftsNeedAVerifiedCertificate()
    {
        // Without the test CA the https shift request fails certificate verification; the server
        // never logs it.
        auto w = open(ReaderKind::Absent, u"tok"_s, /*trustTestCa=*/false);
        // The certificate is not trusted: said in the window, which goes on offline (no
        // shifts kept: punches go without a shift).
        QVERIFY(m_errors.isEmpty());
        QVERIFY(w->offline());
        QCOMPARE(w->LB_NET->text(),
                 u"离线：考勤服务器（127.0.0.1）的安全证书未通过验证，请联系管理员。"_s);
        QCOMPARE(w->shiftButtons().size(), 0);
        QVERIFY(w->Timer_Now->isActive());
        QVERIFY(w->P_NOW->text().startsWith(u"离线"_s));
        QVERIFY(m_server->requests(kShiftsPath).isEmpty());
        QVERIFY(w->isVisible());
        QVERIFY(entryUsable(*w));
        // The TLS layer's English error text does not reach the window.
        QCOMPARE(latinShown(*w), QString());
    }

    void escapeDoesNotCloseTheWindow()
    {
        auto w = open();
        QSignalSpy finished(w.get(), &QDialog::finished);
        // Escape is tried on both the dialog and the entry; neither may end the dialog.
        for (QWidget* target :
             {static_cast<QWidget*>(w.get()), static_cast<QWidget*>(w->ED_CARDNO)}) {
            QTest::keyClick(target, Qt::Key_Escape);
            QCoreApplication::processEvents();
            QVERIFY(w->isVisible());
        }
        QCOMPARE(finished.size(), 0);
    }

    // The backend cannot be reached and nothing was kept from an earlier opening: the
    // window says so and closes, as it does when no way is allowed.
    void unreachableWithoutKeptWaysCloses()
    {
        // The window is built on the stack and with a fresh data folder, so no kept answers exist.
        AttendanceServices s = services();
        s.apiBase = u"http://127.0.0.1:1"_s; // nothing listens there
        TForm_KQDK w(s);
        w.show();
        m_clock->advance(200);
        settle(&w);
        QVERIFY(m_errors.isEmpty());
        QCOMPARE(m_dialogs->texts(),
                 QStringList{u"考勤服务器无法连接，且本机没有保存的考勤方式。"_s});
        QCOMPARE(m_dialogs->shown[0].caption, u"提示"_s);
        QTRY_VERIFY(w.isHidden());
        QCOMPARE(w.result(), int(QDialog::Rejected));
        // After the failed ways request nothing further is asked, so the live server sees nothing.
        QVERIFY(m_server->requests().isEmpty());
    }

    // Enter before the shift list has been answered sends nothing: the entry takes no punch
    // during start-up. Once the answer is in, the punch carries the shift.
    void noPunchBeforeTheShiftList()
    {
        // The server holds shift requests until release().
        m_server->set({{u"gate"_s, QJsonArray{kShiftsPath}}});
        auto w = std::make_unique<TForm_KQDK>(services(ReaderKind::Absent));
        w->m_strToken = u"tok"_s;
        w->show();
        m_clock->advance(200);
        QTRY_VERIFY(!m_server->requests(kShiftsPath).isEmpty());
        QTRY_VERIFY(w->ED_CARDNO->isVisible());
        QVERIFY(!w->ready());
        QVERIFY(!w->ED_CARDNO->isEnabled());
        QTest::keyClicks(w->ED_CARDNO, u"8001"_s);
        QTest::keyClick(w->ED_CARDNO, Qt::Key_Return);
        // Return is pressed on the entry and again on the window itself.
        QTest::keyClick(w.get(), Qt::Key_Return);
        // A sentinel after the effect that must not happen: the ways request again.
        auto probe = createHttpClient();
        probe->postJson(m_server->http() + kWaysPath, "{\"token\":\"sentinel\"}");
        QCoreApplication::processEvents();
        QVERIFY(m_server->requests(kClockInPath).isEmpty());

        m_server->release();
        settle(w.get());
        // After the held shift answer arrives the window is ready and the entry usable.
        QVERIFY(w->ready());
        QVERIFY(entryUsable(*w));
        punchNumber(*w, u"8001"_s);
        QCOMPARE(m_server->requests(kClockInPath).size(), 1);
        QCOMPARE(lastPunch().value(u"i_kqid"_s).toString(), u"11"_s);
        QCOMPARE(lastPunch().value(u"i_step"_s).toString(), u"1"_s);
    }

    // An opening while the backend refuses connections works from the answers kept at the
    // last good opening; punches by number and by finger are kept; once the backend is back
    // the shell's queue sends each once, in order, with its original time, also with the
    // clock closed meanwhile.
    void backendRefusingThenBack()
    {
        m_server->set(employeeFingers());
        QString base = u"http://127.0.0.1:1"_s; // nothing listens there
        auto queue = makeQueue(&base, std::chrono::milliseconds(5000));
        {
            // This first window, with the live backend, keeps its answers and the one employee
            // finger in the data folder; it is destroyed at the end of the block.
            auto w = std::make_unique<TForm_KQDK>(services(ReaderKind::Working, true, queue.get()));
            w->m_strToken = u"tok"_s;
            w->show();
            m_clock->advance(200);
            settle(w.get());
            QCOMPARE(w->m_iFCount(), 1);
            QVERIFY(!w->offline());
        }
        // Only requests made from here on are counted.
        m_server->clearRequests();

        AttendanceServices s = services(ReaderKind::Working, true, queue.get());
        // Every base, http and https, points at port 1, where connections are refused.
        s.apiBase = base;
        s.apiTlsBase = u"https://127.0.0.1:1"_s;
        s.imgBase = base;
        auto w = std::make_unique<TForm_KQDK>(s);
        w->m_strToken = u"tok2"_s;
        w->show();
        m_clock->advance(200);
        settle(w.get());
        QVERIFY(w->offline());
        QVERIFY(m_dialogs->shown.isEmpty());
        QVERIFY(m_errors.isEmpty());
        QCOMPARE(w->LB_NET->text(),
                 u"离线：无法连接考勤服务器（127.0.0.1），请检查网络连接或联系管理员。"_s);
        QVERIFY(w->P_NOW->text().startsWith(u"离线  "_s));
        // The two shifts come from the answers kept by the first window.
        QCOMPARE(w->shiftButtons().size(), 2); // the kept shifts
        QVERIFY(w->ED_CARDNO->isVisible());
        QCOMPARE(w->m_iFCount(), 1); // the local library, the sync having failed
        QVERIFY(w->RzPanel_Wait->isHidden());
        // A later library sync is due, since this one failed.
        QVERIFY(w->syncRetryDue());

        m_clock->setNow(QDateTime(QDate(2024, 3, 15), QTime(9, 1, 0)));
        punchNumber(*w, u"8001"_s);
        QCOMPARE(w->LB_RESULT->text(),
                 u"网络异常，打卡已保存，网络恢复后自动上传（待上传 1 条）"_s);
        m_clock->advance(1000);
        m_clock->setNow(QDateTime(QDate(2024, 3, 15), QTime(9, 2, 0)));
        // Step 2 is chosen by emitting the click directly; the finger punch then carries it.
        Q_EMIT w->P_ST2->clicked();
        press(u"carol"_s);
        QTRY_COMPARE(w->LB_QUEUE->text(), u"待上传 2 条"_s);
        QCOMPARE(latinShown(*w), QString());
        QVERIFY(m_server->requests(kClockInPath).isEmpty());
        w->close();
        // The window is gone; the queue it used lives on with both punches.
        w.reset();

        // The backend is back; the clock is closed. The queue's next round sends both.
        base = m_server->http();
        // Thirty seconds of fake time bring the queue's next round.
        m_clock->advance(30000);
        QTRY_VERIFY(queue->pendingCount() == 0 && !queue->sending());
        const QList<QJsonObject> sent = receivedPunches();
        QCOMPARE(sent.size(), 2);
        QCOMPARE(sent[0].value(u"v_kqno"_s).toString(), u"8001"_s);
        QCOMPARE(sent[0].value(u"d_time"_s).toString(), u"2024-03-15 09:01:00"_s);
        QCOMPARE(sent[0].value(u"i_kqid"_s).toString(), u"11"_s);
        QCOMPARE(sent[0].value(u"i_step"_s).toString(), u"1"_s);
        QCOMPARE(sent[1].value(u"i_ygid"_s).toString(), u"2001"_s);
        QCOMPARE(sent[1].value(u"d_time"_s).toString(), u"2024-03-15 09:02:00"_s);
        QCOMPARE(sent[1].value(u"i_step"_s).toString(), u"2"_s);
        // The kept punch carries the token of the window that made it.
        QCOMPARE(sent[0].value(u"token"_s).toString(), u"tok2"_s);
        QVERIFY(sent[0].value(u"i_id"_s) != sent[1].value(u"i_id"_s));
        QVERIFY(!sent[0].value(u"i_id"_s).toString().isEmpty());
        QCOMPARE(queue->rejectedCount(), 0);
    }

    // A backend that takes the punch but does not answer within the deadline: the punch is
    // kept as unconfirmed and sent again with the same id, once it answers again. One the
    // backend then refuses goes to the rejected list, and the clock says so.
    void backendHangingThenBack()
    {
        QString base = m_server->http();
        // Queue and window requests share a 1000 ms deadline, well under the 20 s hold.
        auto queue = makeQueue(&base, std::chrono::milliseconds(1000));
        AttendanceServices s = services(ReaderKind::Absent, true, queue.get());
        s.requestDeadline = std::chrono::milliseconds(1000);
        auto w = std::make_unique<TForm_KQDK>(s);
        w->m_strToken = u"tok"_s;
        w->show();
        m_clock->advance(200);
        settle(w.get());
        // The server takes the punch but holds its answer 20 s, so the window meets its deadline
        // and keeps the punch unconfirmed.
        m_server->set({{u"hold"_s, QJsonObject{{kClockInPath, 20}}}});
        punchNumber(*w, u"8001"_s);
        QCOMPARE(w->LB_RESULT->text(),
                 u"网络异常，打卡已保存，网络恢复后自动上传（待上传 1 条）"_s);
        QCOMPARE(queue->store().pending().value(0).state, kq::KeptPunch::State::Unconfirmed);
        m_clock->advance(1000);
        // Still hung at the next round: the pause grows.
        m_clock->advance(30000);
        QTRY_VERIFY(!queue->sending());
        QCOMPARE(queue->pause(), std::chrono::milliseconds(120000));
        QCOMPARE(queue->pendingCount(), 1);

        // Back, but refusing this punch: on the rejected list with its message.
        m_server->set({{u"hold"_s, QJsonObject{}},
                       {u"clockin_raw"_s, u"{\"code\":\"0\",\"msg\":\"重复打卡\"}"_s}});
        // With the hold lifted and the answer code "0", the next round moves the punch to the
        // rejected list with the backend's message.
        m_clock->advance(60000);
        QTRY_VERIFY(!queue->sending() && queue->pendingCount() == 0);
        QCOMPARE(queue->rejectedCount(), 1);
        QCOMPARE(queue->store().rejected().value(0).msg, u"重复打卡"_s);
        QCOMPARE(w->LB_QUEUE->text(), u"已拒绝 1 条"_s);
        const QList<QJsonObject> sent = receivedPunches();
        // Three sends in all (first try, hung retry, refused retry), every one with the same id.
        QCOMPARE(sent.size(), 3);
        QCOMPARE(sent[1].value(u"i_id"_s), sent[0].value(u"i_id"_s));
        QCOMPARE(sent[2].value(u"i_id"_s), sent[0].value(u"i_id"_s));
        QCOMPARE(latinShown(*w), QString());
    }

    void closeBoxEndsAHeldRequestAtOnce_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("syncing");
        QTest::newRow("punch ways") << kWaysPath << false;
        QTest::newRow("shifts (https)") << kShiftsPath << false;
        QTest::newRow("library change list") << kChangesPath << true;
        // The library rows, change list and template download, run during the sync that shows the
        // wait panel.
        QTest::newRow("template download") << u"/api/finger/read"_s << true;
        QTest::newRow("punch") << kClockInPath << false;
    }

    // The backend holds its answer for a minute: meanwhile the window's thread runs (a timer
    // on it fires), and the close box ends the window at once, without a result, without a
    // report and with nothing half-written.
    void closeBoxEndsAHeldRequestAtOnce()
    {
        QFETCH(QString, path);
        QFETCH(bool, syncing);
        QJsonArray changes;
        QJsonObject templates;
        // Three employee fingers, versions 1 to 3, so a sync has several templates to fetch.
        for (int i = 1; i <= 3; ++i) {
            const QString name = u"e/%1"_s.arg(i);
            changes.append(QJsonObject{{u"userid"_s, QString::number(2000 + i)},
                                       {u"userlb"_s, u"3"_s},
                                       {u"fingername"_s, name},
                                       {u"version"_s, i}});
            templates.insert(name, SimFingerEngine::enrollTemplate(u"e%1"_s.arg(i)));
        }
        m_server->set({{u"changes"_s, changes}, {u"templates"_s, templates}});
        const QJsonObject hold{{path, 60}};
        std::unique_ptr<TForm_KQDK> w;
        // A held punch needs a ready window, so the hold is set after open(); any other path is
        // held from the start, so the start-up request hangs.
        if (path == kClockInPath) {
            w = open(ReaderKind::Absent);
            m_server->set({{u"hold"_s, hold}});
            QTest::keyClicks(w->ED_CARDNO, u"8001"_s);
            QTest::keyClick(w->ED_CARDNO, Qt::Key_Return);
            QVERIFY(entryHeld(*w));
        } else {
            m_server->set({{u"hold"_s, hold}});
            w = std::make_unique<TForm_KQDK>(services());
            w->show();
            m_clock->advance(200);
        }
        // Real time, up to 30 s, for the held request to reach the server.
        QTRY_VERIFY_WITH_TIMEOUT(!m_server->requests(path).isEmpty(), 30000);

        int ticks = 0;
        QTimer timer;
        connect(&timer, &QTimer::timeout, this, [&ticks] { ++ticks; });
        // A 10 ms timer must tick five times while the request is held, showing the window's
        // thread is not blocked by it.
        timer.start(10);
        QTRY_VERIFY_WITH_TIMEOUT(ticks >= 5, 30000);
        QVERIFY(w->busy());
        if (syncing) {
            // The wait panel's elapsed time moves with the clock.
            QTRY_VERIFY(w->RzPanel_Wait->isVisible());
            m_clock->advance(1500);
            // The panel counts elapsed time with the fake clock: 1500 ms shows as 1.5.
            QCOMPARE(w->RzPanel_Wait->text(), u"初始化中...耗时：1.5"_s);
        }

        QSignalSpy finished(w.get(), &QDialog::finished);
        w->close();
        // finished is emitted within close() itself, exactly once.
        QCOMPARE(finished.size(), 1);
        // The server still holds the answer: the close did not wait for it.
        QVERIFY(!m_server->requests(path).first().toObject().value(u"answered"_s).toBool());
        QCOMPARE(w->result(), int(QDialog::Rejected));
        QVERIFY(!w->busy());
        // Whatever the worker had queued for the window before the close runs before this:
        // nothing of the abandoned request arrives later.
        QVERIFY(test::queuedCallsHaveRun(w.get()));
        QVERIFY2(m_errors.isEmpty(), qPrintable(m_errors.join(u"; "_s)));
        QVERIFY(m_dialogs->shown.isEmpty());
        QCOMPARE(w->m_iFCount(), 0);
        // The library: no template written without all before it, VER not ahead of them.
        const QString library = m_dir->filePath(u"finger.fpl"_s);
        if (syncing) {
            // VER remains 0 and the third template section has no keys, so nothing of the
            // abandoned sync reached the library file.
            QCOMPARE(profile::read(library, u"SYSTEM"_s, u"VER"_s, {}), u"0"_s);
            QVERIFY(profile::keys(library, u"CONTENT3"_s).isEmpty());
        }
        w.reset();
    }

    void voiceSwitchIsReadAtShowingAndWrittenOnEachClick_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("ticked");
        // Only exactly "1" ticks the switch; a missing value or any other text leaves it off.
        QTest::newRow("1") << u"1"_s << true;
        QTest::newRow("0") << u"0"_s << false;
        QTest::newRow("missing") << QString() << false;
        QTest::newRow("other text") << u"yes"_s << false;
    }

    void voiceSwitchIsReadAtShowingAndWrittenOnEachClick()
    {
        QFETCH(QString, stored);
        QFETCH(bool, ticked);
        const QString ini = m_dir->filePath(u"set.ini"_s);
        if (!stored.isNull())
            profile::write(ini, u"SYSTEM"_s, u"KQSOUND"_s, stored);
        auto w = open(ReaderKind::Absent);
        QCOMPARE(w->CK_WAV->isChecked(), ticked);
        const QString afterShow = profile::read(ini, u"SYSTEM"_s, u"KQSOUND"_s, u"<none>"_s);
        // Showing writes "1" back when ticked and leaves anything else as stored: "yes" stays
        // "yes", and a missing key stays missing.
        QCOMPARE(afterShow, ticked ? u"1"_s : (stored.isNull() ? u"<none>"_s : stored));

        punchNumber(*w, u"8001"_s);
        // The sound file is played only when the switch is on and the punch is accepted.
        QCOMPARE(m_sound->played,
                 ticked ? QStringList{m_dir->filePath(u"kq.wav"_s)} : QStringList());
        m_clock->advance(1000);

        // Each click writes the new state at once, 0 or 1.
        QTest::mouseClick(w->CK_WAV, Qt::LeftButton);
        QCOMPARE(w->CK_WAV->isChecked(), !ticked);
        QCOMPARE(profile::read(ini, u"SYSTEM"_s, u"KQSOUND"_s, {}), ticked ? u"0"_s : u"1"_s);
        QTest::mouseClick(w->CK_WAV, Qt::LeftButton);
        QCOMPARE(profile::read(ini, u"SYSTEM"_s, u"KQSOUND"_s, {}), ticked ? u"1"_s : u"0"_s);

        // A rejected punch announces nothing.
        m_sound->played.clear();
        m_server->set({{u"clockin_raw"_s, u"{\"code\":\"0\",\"msg\":\"no\"}"_s}});
        punchNumber(*w, u"8001"_s);
        QVERIFY(m_sound->played.isEmpty());
    }

    void refusedSwitchWriteIsReported()
    {
        // set.ini's folder is a regular file: every write is refused.
        const QString blocker = m_dir->filePath(u"blocker"_s);
        QFile f(blocker);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        AttendanceServices s = services(ReaderKind::Absent);
        // The settings file would sit below a regular file, so every write fails.
        s.settingsFile = blocker + u"/set.ini"_s;
        TForm_KQDK w(s);
        w.show();
        m_clock->advance(200);
        settle(&w);
        QTest::mouseClick(w.CK_WAV, Qt::LeftButton);
        // The tick still changes on screen; the failed write is reported once.
        QVERIFY(w.CK_WAV->isChecked());
        QCOMPARE(m_errors.size(), 1);
    }

    void runPunchClockReturnsWhenTheWindowCloses()
    {
        // An empty way list means no way, so the window shows its message and closes.
        m_server->set({{u"ways_raw"_s, u"{\"code\":\"1\",\"kq_ways\":[]}"_s}});
        const AttendanceServices s = services();
        // runPunchClock returns only when the window closes, so the 200 ms start-up is advanced
        // from inside its event loop.
        QTimer::singleShot(0, [this] { m_clock->advance(200); });
        runPunchClock(s, u"tok"_s);
        QCOMPARE(m_dialogs->texts(), QStringList{u"您没有可用的考勤方式。"_s});
        // After the window closes, Form_KQDK is null.
        QVERIFY(Form_KQDK == nullptr);
    }

    void demoBackendTakesNumberAndFingerPunches()
    {
        // The demo backend as run-demo.sh runs it: its https listener with its own CA.
        QProcess demo;
        demo.setProgram(u"python3"_s);
        // The demo script prints five space-separated fields on its first line; the fourth is its
        // backend's http port and the fifth its https port.
        demo.setArguments({test::sourceDir() + u"/demo/server.py"_s, u"--stdin"_s, u"--tls-dir"_s,
                           m_dir->filePath(u"tls"_s), u"--finger-store"_s,
                           m_dir->filePath(u"fingers.json"_s)});
        demo.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        demo.start();
        QVERIFY(demo.waitForStarted(10000));
        while (!demo.canReadLine())
            QVERIFY(demo.waitForReadyRead(20000));
        const QStringList ports = QString::fromUtf8(demo.readLine()).trimmed().split(u' ');
        QCOMPARE(ports.size(), 5);
        QVERIFY(ports[4].startsWith(u"backend_tls="_s));
        const QString backend = u"http://127.0.0.1:"_s + ports[3].section(u'=', 1);

        AttendanceServices s = services();
        HttpOptions options;
        options.caFile = m_dir->filePath(u"tls/ca.pem"_s);
        // This factory trusts the demo's CA and ignores the cancel flag.
        s.httpFactory = [options](const CancelFlag&) { return createHttpClient(options); };
        s.apiBase = backend;
        s.imgBase = backend;
        s.apiTlsBase = u"https://127.0.0.1:"_s + ports[4].section(u'=', 1);
        {
            TForm_KQDK w(s);
            w.m_strToken = u"demo-token"_s;
            w.show();
            m_clock->advance(200);
            settle(&w);
            QVERIFY2(m_errors.isEmpty(), qPrintable(m_errors.join(u"; "_s)));
            QVERIFY(w.m_bCanKqKno && w.m_bCanKqZw);
            // The demo data gives four shifts, the third a break with a green caption, and two
            // employee fingers.
            QCOMPARE(w.shiftButtons().size(), 4); // two working shifts, two breaks
            QCOMPARE(w.shiftButtons()[2]->FontColor(), QColor(0x00, 0x80, 0x00));
            QCOMPARE(w.m_iFCount(), 2); // the two employees' fingers
            QCOMPARE(w.LB_FINGER->text(), u"连接成功"_s);

            punchNumber(w, u"8001"_s);
            QCOMPARE(w.LB_YG->text(), u"张三(YG001)"_s);
            QCOMPARE(w.LB_BC->text(), u"早班 上班"_s);
            QCOMPARE(w.LB_RESULT->text(), u"迟到30分钟"_s); // 09:30 on a 09:00 shift
            QCOMPARE(textColor(w.LB_RESULT), QColor(0xFF, 0x00, 0x00));
            m_clock->advance(1000);

            press(u"dave"_s);
            QCOMPARE(w.LB_FINGER->text(), u"比对成功"_s);
            QCOMPARE(w.LB_YG->text(), u"李四(YG002)"_s);
            m_clock->advance(1000);

            // A quote in the number comes back in the rejection text unchanged.
            punchNumber(w, u"80\"01"_s);
            QCOMPARE(w.LB_RESULT->text(), u"考勤号不存在：80\"01"_s);
            QCOMPARE(textColor(w.LB_RESULT), QColor(0xFF, 0x00, 0x00));
        }
        // Closing stdin asks the script, started with --stdin, to end; it is killed after 5 s.
        demo.closeWriteChannel();
        if (!demo.waitForFinished(5000))
            demo.kill();
    }

    void announcementShipsBesideTheProgram()
    {
        QFile wav(test::binaryDir() + u"/bin/kq.wav"_s);
        QVERIFY(wav.open(QIODevice::ReadOnly));
        // The first 44 bytes are read as the RIFF/WAVE header; the rest of the file counts as
        // audio data.
        const QByteArray header = wav.read(44);
        QVERIFY(header.startsWith("RIFF"));
        QCOMPARE(header.mid(8, 8), QByteArray("WAVEfmt "));
        // Little-endian reads: le16 joins two bytes, le32 two le16 halves. Format 1 at offset 20
        // is PCM, and offset 28 holds bytes per second.
        const auto le16 = [&](int at) {
            return int(quint8(header[at])) | (int(quint8(header[at + 1])) << 8);
        };
        const auto le32 = [&](int at) { return le16(at) | (le16(at + 2) << 16); };
        QCOMPARE(le16(20), 1); // PCM
        const int byteRate = le32(28);
        QVERIFY(byteRate > 0);
        // Length is data bytes over the byte rate: 132300 bytes at 88200 bytes/s is 1.5 s, which
        // lies inside the allowed 0.5 to 5 s.
        const double seconds = double(wav.size() - 44) / byteRate;
        QVERIFY2(seconds > 0.5 && seconds < 5.0, qPrintable(QString::number(seconds)));
        // The real player takes a missing file without complaint, and plays the real one
        // without holding up the caller (on a machine without a sound device it only
        // fails quietly).
        QElapsedTimer timer;
        timer.start();
        // A missing file and two plays of the real one must all return within a second together.
        systemSoundPlayer().playAsync(m_dir->filePath(u"missing.wav"_s));
        systemSoundPlayer().playAsync(wav.fileName());
        systemSoundPlayer().playAsync(wav.fileName());
        QVERIFY(timer.elapsed() < 1000);
        // The player loads the file on its own; the case ends once it has (or has given up).
        auto* effect = QCoreApplication::instance()->findChild<QSoundEffect*>();
        QVERIFY(effect);
        QTRY_VERIFY_WITH_TIMEOUT(effect->status() == QSoundEffect::Ready ||
                                     effect->status() == QSoundEffect::Error,
                                 10000);
    }
};

QTEST_MAIN(PunchClockTest)
#include "PunchClockTest.moc"
