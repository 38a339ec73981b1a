// A reader that gets too hot. libfprint models the temperature of its readers: its virtual
// reader with storage refuses to scan after about three minutes of waiting for a finger
// without a break, and scans again once it has cooled (about three and a half minutes
// later). The test waits for both, so it runs some seven minutes, mostly idle; it has a
// process (and so a reader) of its own.

#include "FakeClock.h"
#include "FakeDialogs.h"
#include "FingerServer.h"
#include "TestPaths.h"
#include "VirtualReader.h"

#include "common/Clock.h"
#include "common/Http.h"
#include "finger/FingerWindows.h"
#include "finger/LibfprintEngine.h"
#include "finger/TForm_FingerVer.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace Qt::StringLiterals;
using namespace shopshell;
using shopshell::test::FakeClock;
using shopshell::test::FakeDialogs;
using shopshell::test::FingerServer;
using shopshell::test::VirtualReader;

namespace {

constexpr int kWait = 30000;
// libfprint's own time for the reader to heat up and to cool down, with room for a loaded
// machine; the waits end on the window's change.
constexpr int kHeating = 400000;
constexpr int kCooling = 500000;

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
    std::unique_ptr<FingerServer> m_server;
    FakeDialogs m_dialogs;
    FakeClock m_clock;

    FingerServices services()
    {
        return FingerServices{
            .dialogs = m_dialogs,
            .clock = m_clock,
            .httpFactory =
                [](const CancelFlag& cancel) {
                    HttpOptions o;
                    o.cancel = cancel;
                    return createHttpClient(o);
                },
            // The window's own timers follow the test's clock; the reader's waits are real.
            .readerFactory =
                [] {
                    return systemLibfprintReaders().createEngine(systemClock(),
                                                                 u"virtual_device_storage"_s);
                },
            .libraryFile = m_dir.filePath(u"finger.fpl"_s),
            .apiBase = m_server->base(),
            .imgBase = m_server->base(),
            .reportError = [](const QString& text) { QFAIL(qPrintable(text)); },
        };
    }

    // Enrolls finger `id` on the reader through the engine alone; the template text.
    QString enrollDirectly(const QString& id)
    {
        auto engine = systemLibfprintReaders().createEngine(systemClock(), {});
        if (!engine)
            return {};
        bool done = false;
        engine->OnEnrollToFile = [&done](bool) { done = true; };
        if (engine->InitEngine() != 0)
            return {};
        engine->BeginEnroll();
        for (int i = 0; i < engine->EnrollCount(); ++i) {
            if (!m_reader->send(u"SCAN "_s + id, kWait))
                return {};
        }
        if (!QTest::qWaitFor([&done] { return done; }, kWait))
            return {};
        const QString text = engine->GetTemplateAsStringEx(u"9"_s);
        engine->CancelCapture();
        return text;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_socketDir.isValid());
        QVERIFY(m_dir.isValid());
        m_reader = std::make_unique<VirtualReader>(m_socketDir.filePath(u"reader"_s));
        // libfprint's own switch for its virtual reader, read when it first looks for readers.
        qputenv("FP_VIRTUAL_DEVICE_STORAGE", m_reader->path().toLocal8Bit());
        m_server =
            std::make_unique<FingerServer>(test::sourceDir() + u"/tests/finger/finger_server.py"_s);
        g_previousHandler = qInstallMessageHandler(recordWarnings);
    }

    void cleanupTestCase() { qInstallMessageHandler(g_previousHandler); }

    void tooHotReaderRestsAndScansAgainOnceCooled()
    {
        const QString kai = enrollDirectly(u"kai"_s);
        QVERIFY(!kai.isEmpty());
        m_server->set({{u"changes"_s, QJsonArray{QJsonObject{{u"userid"_s, u"4001"_s},
                                                             {u"userlb"_s, u"1"_s},
                                                             {u"fingername"_s, u"k.tpl"_s},
                                                             {u"version"_s, 1}}}},
                       {u"templates"_s, QJsonObject{{u"k.tpl"_s, kai}}}});
        TForm_FingerVer w(services());
        QSignalSpy finished(&w, &QDialog::finished);
        w.m_strToken = u"tok"_s;
        w.show();
        m_clock.advance(1000);
        QTRY_VERIFY_WITH_TIMEOUT(!w.loading(), kWait);
        QCOMPARE(w.RzFieldStatus1->text(), u"连接成功"_s);
        QCOMPARE(w.RzStatusPane5->text(), u"1"_s);
        g_warnings.clear();

        // The reader waits for a finger until libfprint finds it too hot: the window says so
        // and shows no scan result; the reader is not asked again meanwhile.
        QTRY_COMPARE_WITH_TIMEOUT(w.RzFieldStatus1->text(), u"过热,请稍候"_s, kHeating);
        QVERIFY(!w.RzFieldStatus1->toolTip().isEmpty());
        QCOMPARE(w.RzStatusPane3->text(), QString());
        QVERIFY(w.Image_Err->isHidden());
        QCOMPARE(finished.size(), 0);

        // A finger laid meanwhile waits in the reader; once it has cooled the window
        // identifies it.
        QVERIFY(m_reader->send(u"SCAN kai"_s, kWait));
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, kCooling);
        QCOMPARE(w.result(), int(QDialog::Accepted));
        QCOMPARE(w.m_strHYID, u"4001"_s);
        QCOMPARE(w.RzFieldStatus1->text(), u"连接成功"_s);
        QVERIFY(w.RzFieldStatus1->toolTip().isEmpty());
        // One notice for the whole rest: no round of refusals, no failed scans.
        QCOMPARE(g_warnings.filter(u"Fingerprint"_s),
                 QStringList{u"Fingerprint reader too hot to scan: waiting until it has cooled"_s});
    }
};

QTEST_MAIN(LibfprintHotReaderTest)
#include "LibfprintHotReaderTest.moc"
