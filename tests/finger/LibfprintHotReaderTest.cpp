// A reader that gets too hot. libfprint models the temperature of its readers: its virtual
// reader with storage refuses to scan after about three minutes of waiting for a finger
// without a break, and scans again once it has cooled (about three and a half minutes
// later). The test waits for both, so it runs some seven minutes, mostly idle; it has a
// process (and so a reader) of its own. The verification window meets the reader getting
// hot while it waits; the punch clock opens while the reader is still hot and punches once
// it has cooled.
// The same windows meet a too-hot refusal in seconds in LibfprintTooHotTest, through the
// reader's error command and the test's clock; this test keeps libfprint's own temperature
// model honest.

#include "AttendanceServer.h"
#include "FakeClock.h"
#include "FakeDialogs.h"
#include "TestPaths.h"
#include "VirtualReader.h"
#include "WindowServices.h"

#include "attendance/AttendanceWindow.h"
#include "attendance/SoundPlayer.h"
#include "attendance/TForm_KQDK.h"
#include "common/Clock.h"
#include "common/Http.h"
#include "finger/FingerWindows.h"
#include "finger/LibfprintEngine.h"
#include "finger/TForm_FingerVer.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace Qt::StringLiterals;
using namespace shopshell;
using shopshell::test::AttendanceServer;
using shopshell::test::FakeClock;
using shopshell::test::FakeDialogs;
using shopshell::test::VirtualReader;

namespace {

constexpr int kWait = 30000;
// libfprint's own time for the reader to heat up and to cool down, with room for a loaded
// machine; the waits end on the window's change.
constexpr int kHeating = 400000;
constexpr int kCooling = 500000;

const QString kClockInPath = u"/bg/api/attendance/clockin"_s;

class SilentSound final : public ISoundPlayer
{
public:
    void playAsync(const QString&) override {}
};

FingerEngineFactory virtualReader()
{
    return [] {
        return systemLibfprintReaders().createEngine(systemClock(), u"virtual_device_storage"_s);
    };
}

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

class LibfprintHotReaderTest : public QObject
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

    // Enrolls finger `id` on the reader through the engine alone; the template text.
    QString enrollDirectly(const QString& id)
    {
        return shopshell::test::enrollDirectly(*m_reader, id, kWait);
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
        g_previousHandler = qInstallMessageHandler(recordWarnings);
    }

    void cleanupTestCase() { qInstallMessageHandler(g_previousHandler); }

    void tooHotReaderRestsAndScansAgainOnceCooled()
    {
        const QString kai = enrollDirectly(u"kai"_s);
        QVERIFY(!kai.isEmpty());
        // Kai is a member (category 1) and an employee (category 3).
        m_server->set({{u"changes"_s, QJsonArray{QJsonObject{{u"userid"_s, u"4001"_s},
                                                             {u"userlb"_s, u"1"_s},
                                                             {u"fingername"_s, u"m/kai"_s},
                                                             {u"version"_s, 1}},
                                                 QJsonObject{{u"userid"_s, u"5001"_s},
                                                             {u"userlb"_s, u"3"_s},
                                                             {u"fingername"_s, u"e/kai"_s},
                                                             {u"version"_s, 2}}}},
                       {u"templates"_s, QJsonObject{{u"m/kai"_s, kai}, {u"e/kai"_s, kai}}}});
        {
            TForm_FingerVer w(fingerServices());
            QSignalSpy finished(&w, &QDialog::finished);
            w.m_strToken = u"tok"_s;
            w.show();
            m_clock.advance(1000);
            QTRY_VERIFY_WITH_TIMEOUT(!w.loading(), kWait);
            QCOMPARE(w.RzFieldStatus1->text(), u"连接成功"_s);
            QCOMPARE(w.RzStatusPane5->text(), u"1"_s);
            g_warnings.clear();

            // The reader waits for a finger until libfprint finds it too hot: the window says
            // so and shows no scan result; the reader is not asked again meanwhile.
            QTRY_COMPARE_WITH_TIMEOUT(w.RzFieldStatus1->text(), u"过热，请稍候"_s, kHeating);
            QVERIFY(!w.RzFieldStatus1->toolTip().isEmpty());
            QCOMPARE(w.RzStatusPane3->text(), QString());
            QVERIFY(w.Image_Err->isHidden());
            QCOMPARE(finished.size(), 0);
            w.close();
        }

        // The punch clock opens the reader while it is still hot and says so at once.
        TForm_KQDK w(attendanceServices());
        w.m_strToken = u"tok"_s;
        w.show();
        m_clock.advance(200);
        QTRY_VERIFY_WITH_TIMEOUT(!w.busy() && !w.loading(), kWait);
        QCOMPARE(w.m_iFCount(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(w.LB_FINGER->text(), u"指纹仪过热，请稍候"_s, kWait);

        // A finger laid meanwhile waits in the reader; once it has cooled it gives the punch.
        QVERIFY(m_reader->send(u"SCAN kai"_s, kWait));
        QTRY_COMPARE_WITH_TIMEOUT(w.LB_FINGER->text(), u"比对成功"_s, kCooling);
        QTRY_VERIFY_WITH_TIMEOUT(!w.busy(), kWait);
        const QJsonArray punches = m_server->requests(kClockInPath);
        QCOMPARE(punches.size(), 1);
        const QJsonObject punch =
            QJsonDocument::fromJson(punches.first().toObject().value(u"body"_s).toString().toUtf8())
                .object();
        QCOMPARE(punch.value(u"i_ygid"_s).toString(), u"5001"_s);
        // One notice for each window's rest: no round of refusals, no failed scans.
        QCOMPARE(
            g_warnings.filter(u"Fingerprint"_s),
            QStringList(2, u"Fingerprint reader too hot to scan: waiting until it has cooled"_s));
        w.close();
    }
};

QTEST_MAIN(LibfprintHotReaderTest)
#include "LibfprintHotReaderTest.moc"
