// A reader that refuses to scan because it is too hot, in seconds instead of minutes:
// libfprint's virtual reader with storage fails the running identification with libfprint's
// own "too hot" error on its error command, and the reader control runs on the test's clock,
// so its rest before it looks at the reader again passes when the test moves the clock on.
// The verification window and the punch clock say that the reader is resting, take no finger
// meanwhile and identify the finger laid during the rest once it is over. (The reader that
// really heats up, with libfprint's own heating and cooling times, is
// LibfprintHotReaderTest.)

#include "AttendanceServer.h"
#include "FakeClock.h"
#include "FakeDialogs.h"
#include "TestPaths.h"
#include "VirtualReader.h"
#include "WindowServices.h"

#include "attendance/AttendanceWindow.h"
#include "attendance/SoundPlayer.h"
#include "attendance/TForm_KQDK.h"
#include "common/Http.h"
#include "finger/FingerWindows.h"
#include "finger/LibfprintEngine.h"
#include "finger/TForm_FingerVer.h"

#include <fprint.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

using namespace Qt::StringLiterals;
using namespace shopshell;
using shopshell::test::AttendanceServer;
using shopshell::test::FakeClock;
using shopshell::test::FakeDialogs;
using shopshell::test::VirtualReader;

namespace {

constexpr int kWait = 30000; // a loaded machine; every wait ends on its cause
// The reader control's rest after the reader said it is too hot, on the control's clock.
constexpr qint64 kRestMs = 10000;
const QString kClockInPath = u"/bg/api/attendance/clockin"_s;
const QString kHotNotice = u"Fingerprint reader too hot to scan: waiting until it has cooled"_s;

// The reader's error command with libfprint's "too hot" error.
QString tooHotCommand()
{
    return u"ERROR %1"_s.arg(int(FP_DEVICE_ERROR_TOO_HOT));
}

class SilentSound final : public ISoundPlayer
{
public:
    void playAsync(const QString&) override {}
};

QStringList g_warnings;
QtMessageHandler g_previousHandler = nullptr;

void recordWarnings(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtWarningMsg)
        g_warnings.append(text);
    if (g_previousHandler)
        g_previousHandler(type, context, text);
}

} // namespace

class LibfprintTooHotTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_socketDir;
    QTemporaryDir m_dir;
    std::unique_ptr<VirtualReader> m_reader;
    std::unique_ptr<AttendanceServer> m_server;
    FakeDialogs m_dialogs;
    FakeClock m_clock;
    SilentSound m_sound;
    QString m_kai; // a finger the reader holds, and its template

    // The windows and the reader control follow the same clock.
    FingerEngineFactory virtualReader()
    {
        return [this] {
            return systemLibfprintReaders().createEngine(m_clock, u"virtual_device_storage"_s);
        };
    }

    test::WindowServiceParts parts()
    {
        return {m_dialogs,
                m_clock,
                m_sound,
                m_dir.path(),
                *m_server,
                virtualReader(),
                [](const QString& text) { QFAIL(qPrintable(text)); }};
    }

    FingerServices fingerServices() { return test::fingerServicesOf(parts()); }

    AttendanceServices attendanceServices() { return test::attendanceServicesOf(parts()); }

    // Waits for `done` while letting every step of the reader control that is due now run
    // (they run on the test's clock, which stands still meanwhile).
    bool readerSteps(const std::function<bool()>& done)
    {
        return QTest::qWaitFor(
            [&] {
                m_clock.advance(0);
                return done();
            },
            kWait);
    }

    void send(const QString& command)
    {
        QVERIFY2(m_reader->send(command, kWait), qPrintable(command));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_socketDir.isValid());
        QVERIFY(m_dir.isValid());
        m_reader = std::make_unique<VirtualReader>(m_socketDir.filePath(u"reader"_s));
        // libfprint's own switch for its virtual reader, read when it first looks for readers.
        qputenv("FP_VIRTUAL_DEVICE_STORAGE", m_reader->path().toLocal8Bit());
        m_server = std::make_unique<AttendanceServer>(test::sourceDir() +
                                                      u"/tests/attendance/attendance_server.py"_s);
        m_server->reset();
        m_kai = shopshell::test::enrollDirectly(*m_reader, u"kai"_s, kWait);
        QVERIFY(!m_kai.isEmpty());
        // Kai is a member (category 1) and an employee (category 3).
        m_server->set({{u"changes"_s, QJsonArray{QJsonObject{{u"userid"_s, u"4001"_s},
                                                             {u"userlb"_s, u"1"_s},
                                                             {u"fingername"_s, u"m/kai"_s},
                                                             {u"version"_s, 1}},
                                                 QJsonObject{{u"userid"_s, u"5001"_s},
                                                             {u"userlb"_s, u"3"_s},
                                                             {u"fingername"_s, u"e/kai"_s},
                                                             {u"version"_s, 2}}}},
                       {u"templates"_s, QJsonObject{{u"m/kai"_s, m_kai}, {u"e/kai"_s, m_kai}}}});
        g_previousHandler = qInstallMessageHandler(recordWarnings);
    }

    void cleanupTestCase() { qInstallMessageHandler(g_previousHandler); }

    void init() { g_warnings.clear(); }

    void verificationWindowRestsAndIdentifiesOnceCooled()
    {
        TForm_FingerVer w(fingerServices());
        QSignalSpy finished(&w, &QDialog::finished);
        w.m_strToken = u"tok"_s;
        w.show();
        m_clock.advance(1000);
        QTRY_VERIFY_WITH_TIMEOUT(!w.loading(), kWait);
        QCOMPARE(w.RzFieldStatus1->text(), u"连接成功"_s);
        QCOMPARE(w.RzStatusPane5->text(), u"1"_s);

        // The reader refuses the scan it waits for: the window says why no finger is taken
        // and shows no scan result.
        send(tooHotCommand());
        QVERIFY(readerSteps([&] { return w.RzFieldStatus1->text() == u"过热，请稍候"_s; }));
        QCOMPARE(w.RzFieldStatus1->toolTip(), u"指纹仪过热，冷却后自动恢复"_s);
        QCOMPARE(w.RzStatusPane3->text(), QString());
        QVERIFY(w.Image_Err->isHidden());

        // A finger laid during the rest waits in the reader; nothing is scanned until the
        // rest is over.
        send(u"SCAN kai"_s);
        m_clock.advance(kRestMs - 1);
        QCOMPARE(w.RzFieldStatus1->text(), u"过热，请稍候"_s);
        QCOMPARE(finished.size(), 0);

        m_clock.advance(1);
        QCOMPARE(w.RzFieldStatus1->text(), u"连接成功"_s);
        QVERIFY(w.RzFieldStatus1->toolTip().isEmpty());
        QVERIFY(readerSteps([&] { return finished.size() == 1; }));
        QCOMPARE(w.result(), int(QDialog::Accepted));
        QCOMPARE(w.m_strHYID, u"4001"_s);
        // One notice for the rest: no round of refusals, no failed scan.
        QCOMPARE(g_warnings.filter(u"Fingerprint"_s), QStringList{kHotNotice});
    }

    void punchClockRestsAndPunchesOnceCooled()
    {
        TForm_KQDK w(attendanceServices());
        w.m_strToken = u"tok"_s;
        w.show();
        m_clock.advance(200);
        QTRY_VERIFY_WITH_TIMEOUT(!w.busy() && !w.loading(), kWait);
        QCOMPARE(w.m_iFCount(), 1);
        QCOMPARE(w.LB_FINGER->text(), u"连接成功"_s);

        send(tooHotCommand());
        QVERIFY(readerSteps([&] { return w.LB_FINGER->text() == u"指纹仪过热，请稍候"_s; }));
        send(u"SCAN kai"_s);
        m_clock.advance(kRestMs - 1);
        QCOMPARE(w.LB_FINGER->text(), u"指纹仪过热，请稍候"_s);
        QCOMPARE(m_server->requests(kClockInPath).size(), 0);

        m_clock.advance(1);
        QCOMPARE(w.LB_FINGER->text(), u"连接成功"_s);
        QVERIFY(readerSteps([&] { return w.LB_FINGER->text() == u"比对成功"_s; }));
        QTRY_VERIFY_WITH_TIMEOUT(!w.busy(), kWait);
        const QJsonArray punches = m_server->requests(kClockInPath);
        QCOMPARE(punches.size(), 1);
        const QJsonObject punch =
            QJsonDocument::fromJson(punches.first().toObject().value(u"body"_s).toString().toUtf8())
                .object();
        QCOMPARE(punch.value(u"i_ygid"_s).toString(), u"5001"_s);
        QCOMPARE(g_warnings.filter(u"Fingerprint"_s), QStringList{kHotNotice});
        w.close();
    }
};

QTEST_MAIN(LibfprintTooHotTest)
#include "LibfprintTooHotTest.moc"
