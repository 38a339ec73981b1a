// The punch clock on a real libfprint reader: libfprint's own virtual reader with storage,
// which libfprint switches on through FP_VIRTUAL_DEVICE_STORAGE (set here for libfprint,
// before the program's libfprint context first looks for readers), against the loopback
// attendance backend.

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
#include "finger/LibfprintEngine.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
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

constexpr int kWait = 30000; // a loaded machine; every wait ends on its cause
const QString kClockInPath = u"/bg/api/attendance/clockin"_s;

class SilentSound final : public ISoundPlayer
{
public:
    void playAsync(const QString&) override {}
};

QJsonObject change(const QString& user, const QString& lb, const QString& name, int version)
{
    return {
        {u"userid"_s, user}, {u"userlb"_s, lb}, {u"fingername"_s, name}, {u"version"_s, version}};
}

} // namespace

class LibfprintPunchClockTest : public QObject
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
    QStringList m_errors;

    AttendanceServices services()
    {
        // The window's own timers follow the test's clock; the reader's waits are real.
        return test::attendanceServicesOf({m_dialogs, m_clock, m_sound, m_dir.path(), *m_server,
                                           [] {
                                               return systemLibfprintReaders().createEngine(
                                                   systemClock(), u"virtual_device_storage"_s);
                                           },
                                           [this](const QString& text) { m_errors.append(text); }});
    }

    // Enrolls finger `id` on the reader through the engine alone; the template text.
    QString enrollDirectly(const QString& id)
    {
        return shopshell::test::enrollDirectly(*m_reader, id, kWait);
    }

    QJsonArray punches() { return m_server->requests(kClockInPath); }

    static QJsonObject body(const QJsonValue& request)
    {
        return QJsonDocument::fromJson(request.toObject().value(u"body"_s).toString().toUtf8())
            .object();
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
    }

    void employeeFingerGivesThePunch()
    {
        const QString hana = enrollDirectly(u"hana"_s);
        const QString ivan = enrollDirectly(u"ivan"_s);
        QVERIFY(!hana.isEmpty() && !ivan.isEmpty() && hana != ivan);
        // An employee (category 3) and a member (category 1), synced from the backend.
        m_server->set({{u"changes"_s, QJsonArray{change(u"2001"_s, u"3"_s, u"e/hana"_s, 1),
                                                 change(u"1001"_s, u"1"_s, u"m/ivan"_s, 2)}},
                       {u"templates"_s, QJsonObject{{u"e/hana"_s, hana}, {u"m/ivan"_s, ivan}}}});

        TForm_KQDK w(services());
        w.m_strToken = u"tok"_s;
        w.show();
        m_clock.advance(200); // the start-up timer: ways, shifts, reader, library
        QTRY_VERIFY_WITH_TIMEOUT(!w.busy() && !w.loading(), kWait);
        QCOMPARE(w.LB_FINGER->text(), u"连接成功"_s);
        QCOMPARE(w.m_FMatchType, 2);
        QCOMPARE(w.m_iFCount(), 1); // the employee only
        QVERIFY(w.RzPanel_Wait->isHidden());

        // A member's finger is not an employee's: no match, nothing sent.
        QVERIFY(m_reader->send(u"SCAN ivan"_s, kWait));
        QTRY_COMPARE_WITH_TIMEOUT(w.LB_FINGER->text(), u"比对失败"_s, kWait);
        QCOMPARE(punches().size(), 0);
        m_clock.advance(1000);
        QCOMPARE(w.LB_FINGER->text(), QString());

        // The employee's finger: the punch goes out with the employee's id and the shift.
        QVERIFY(m_reader->send(u"SCAN hana"_s, kWait));
        QTRY_COMPARE_WITH_TIMEOUT(w.LB_FINGER->text(), u"比对成功"_s, kWait);
        QTRY_VERIFY_WITH_TIMEOUT(!w.busy(), kWait);
        const QJsonArray sent = punches();
        QCOMPARE(sent.size(), 1);
        QCOMPARE(body(sent.last()).value(u"i_ygid"_s).toString(), u"2001"_s);
        QCOMPARE(body(sent.last()).value(u"i_kqid"_s).toString(), u"11"_s);
        QVERIFY(!body(sent.last()).contains(u"v_kqno"_s));
        QCOMPARE(w.LB_YG->text(), u"员工2001(YG2001)"_s);
        QVERIFY(m_errors.isEmpty());

        w.close();
        QCOMPARE(w.result(), int(QDialog::Rejected));
    }
};

QTEST_MAIN(LibfprintPunchClockTest)
#include "LibfprintPunchClockTest.moc"
