// The enrollment and verification windows on a real libfprint reader: libfprint's own
// virtual reader with storage, which libfprint switches on through FP_VIRTUAL_DEVICE_STORAGE
// (set here for libfprint, before the program's libfprint context first looks for readers).

#include "FakeClock.h"
#include "FakeDialogs.h"
#include "FingerServer.h"
#include "TestPaths.h"
#include "VirtualReader.h"

#include "common/Clock.h"
#include "common/Http.h"
#include "finger/FingerWindows.h"
#include "finger/LibfprintEngine.h"
#include "finger/SimFingerEngine.h"
#include "finger/TForm_Finger.h"
#include "finger/TForm_FingerVer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

using namespace Qt::StringLiterals;
using namespace shopshell;
using shopshell::test::FakeClock;
using shopshell::test::FakeDialogs;
using shopshell::test::FingerServer;
using shopshell::test::VirtualReader;

namespace {
constexpr int kWait = 30000; // a loaded machine; every wait ends on its cause
} // namespace

class LibfprintWindowsTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_socketDir;
    std::unique_ptr<VirtualReader> m_reader;
    std::unique_ptr<FingerServer> m_server;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<FakeDialogs> m_dialogs;
    std::unique_ptr<FakeClock> m_clock;
    QStringList m_errors;

    FingerServices services(const QString& device = u"virtual_device_storage"_s)
    {
        return FingerServices{
            .dialogs = *m_dialogs,
            .clock = *m_clock,
            .httpFactory =
                [](const CancelFlag& cancel) {
                    HttpOptions o;
                    o.cancel = cancel;
                    return createHttpClient(o);
                },
            // The windows' own timers follow the test's clock; the reader's waits are real.
            .readerFactory =
                [device] { return systemLibfprintReaders().createEngine(systemClock(), device); },
            .libraryFile = m_dir->filePath(u"finger.fpl"_s),
            .apiBase = m_server->base(),
            .imgBase = m_server->base(),
            .reportError = [this](const QString& text) { m_errors.append(text); },
        };
    }

    // Hands a command to the open reader (the reader listens only while it is open).
    void send(const QString& command)
    {
        QVERIFY2(m_reader->send(command, kWait), qPrintable(command));
    }

    // Enrolls finger `id` on the reader through the engine alone; the template text.
    QString enrollDirectly(const QString& id)
    {
        return shopshell::test::enrollDirectly(*m_reader, id, kWait);
    }

    static QJsonObject change(const QString& user, const QString& name, int version)
    {
        return {{u"userid"_s, user},
                {u"userlb"_s, u"1"_s},
                {u"fingername"_s, name},
                {u"version"_s, version}};
    }

    // A verification window that has started its reader and loaded the library.
    std::unique_ptr<TForm_FingerVer> openVerification()
    {
        auto w = std::make_unique<TForm_FingerVer>(services());
        w->m_strToken = u"tok"_s;
        w->show();
        m_clock->advance(1000);
        // The library sync runs on the window's worker; the cache is filled once it ends.
        if (!QTest::qWaitFor([&w] { return !w->loading(); }, 60000))
            QTest::qFail("the library sync did not end", __FILE__, __LINE__);
        return w;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_socketDir.isValid());
        m_reader = std::make_unique<VirtualReader>(m_socketDir.filePath(u"reader"_s));
        // libfprint's own switch for its virtual reader, read when it first looks for readers.
        qputenv("FP_VIRTUAL_DEVICE_STORAGE", m_reader->path().toLocal8Bit());
        m_server =
            std::make_unique<FingerServer>(test::sourceDir() + u"/tests/finger/finger_server.py"_s);
        const QStringList names = systemLibfprintReaders().readerNames();
        QVERIFY2(names.join(u'\n').contains(u"virtual_device_storage"_s),
                 qPrintable(names.join(u", "_s)));
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_dialogs = std::make_unique<FakeDialogs>();
        m_clock = std::make_unique<FakeClock>();
        m_errors.clear();
        m_server->set({});
    }

    void engineTellsWhatKindOfReaderItIs()
    {
        auto engine = systemLibfprintReaders().createEngine(systemClock(), u"STORAGE"_s);
        QVERIFY(engine);
        const LibfprintReaderInfo info = libfprintReaderInfo(*engine);
        QCOMPARE(info.driver, u"virtual_device_storage"_s);
        QVERIFY(info.storesPrints); // matches on the chip
        QVERIFY(info.identifies);
        QCOMPARE(engine->EnrollCount(), 5);
        QVERIFY(!systemLibfprintReaders().createEngine(systemClock(), u"no such reader"_s));
    }

    void enrollmentTakesEveryStageTheReaderAsksFor()
    {
        TForm_Finger w(services());
        QSignalSpy finished(&w, &QDialog::finished);
        w.show();
        m_clock->advance(1000);
        QCOMPARE(w.RzFieldStatus1->text(), u"连接成功"_s);
        QVERIFY(w.RzPanel_Wait->isHidden());
        QVERIFY(w.m_ZKFPEngX1()->IsRegister());

        send(u"SCAN anna"_s);
        QTRY_COMPARE_WITH_TIMEOUT(w.RzStatusPane3->text(), u"采集第1/5次!"_s, kWait);
        QVERIFY(w.RzFieldStatus2->text().endsWith(u"(好)"_s));
        send(u"RETRY 0"_s); // finger lifted too early: a poor press, retried
        QTRY_VERIFY_WITH_TIMEOUT(w.RzFieldStatus2->text().endsWith(u"(差)"_s), kWait);
        QCOMPARE(w.RzStatusPane3->text(), u"采集第2/5次!"_s);
        for (int stage = 2; stage <= 4; ++stage) {
            send(u"SCAN anna"_s);
            QTRY_VERIFY_WITH_TIMEOUT(w.RzFieldStatus2->text().endsWith(u"(好)"_s), kWait);
            QCOMPARE(w.RzStatusPane3->text(), u"采集第%1/5次!"_s.arg(stage));
            w.RzFieldStatus2->clear();
        }
        QVERIFY(m_dialogs->shown.isEmpty());
        send(u"SCAN anna"_s);
        QTRY_COMPARE_WITH_TIMEOUT(w.RzStatusPane3->text(), u"指纹登记成功"_s, kWait);
        QVERIFY(w.Image_OK->isVisible());

        // The template is the serialised print in Base64 (standard alphabet, one line).
        const QString text = w.m_strFinger;
        QVERIFY(!text.isEmpty());
        QVERIFY(!text.contains(u'\n'));
        const auto decoded = QByteArray::fromBase64Encoding(
            text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        QVERIFY(decoded);
        QVERIFY(decoded.decoded.startsWith("FP3")); // libfprint's print format
        QVERIFY(text.size() < 2047);

        m_clock->advance(1000);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(w.result(), int(QDialog::Accepted));
    }

    void enrollmentAfterADeviceErrorStartsOver()
    {
        TForm_Finger w(services());
        w.show();
        m_clock->advance(1000);
        QCOMPARE(w.RzFieldStatus1->text(), u"连接成功"_s);
        send(u"SCAN bert"_s);
        QTRY_COMPARE_WITH_TIMEOUT(w.RzStatusPane3->text(), u"采集第1/5次!"_s, kWait);
        send(u"ERROR 0"_s); // the reader fails in the middle of the enrollment
        QTRY_COMPARE_WITH_TIMEOUT(m_dialogs->texts(), QStringList{u"登记失败,现在重新登记"_s},
                                  kWait);
        QCOMPARE(w.RzStatusPane3->text(), QString());
        for (int i = 0; i < 5; ++i)
            send(u"SCAN bert"_s);
        QTRY_COMPARE_WITH_TIMEOUT(w.RzStatusPane3->text(), u"指纹登记成功"_s, kWait);
        QVERIFY(!w.m_strFinger.isEmpty());
    }

    void noReaderOfThatNameMeansConnectionFailed()
    {
        TForm_Finger w(services(u"no such reader"_s));
        QSignalSpy finished(&w, &QDialog::finished);
        w.show();
        m_clock->advance(1000);
        QCOMPARE(w.RzFieldStatus1->text(), u"连接失败"_s);
        QCOMPARE(m_dialogs->texts(), QStringList{u"指纹仪连接失败"_s});
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(w.result(), int(QDialog::Rejected));
    }

    void verificationIdentifiesAgainstTheSyncedLibrary()
    {
        const QString carl = enrollDirectly(u"carl"_s);
        const QString dora = enrollDirectly(u"dora"_s);
        QVERIFY(!carl.isEmpty() && !dora.isEmpty() && carl != dora);
        m_server->set(
            {{u"changes"_s,
              QJsonArray{change(u"2001"_s, u"c.tpl"_s, 1), change(u"2002"_s, u"sim.tpl"_s, 2),
                         change(u"2003"_s, u"bad.tpl"_s, 3), change(u"2004"_s, u"d.tpl"_s, 4)}},
             {u"templates"_s,
              QJsonObject{{u"c.tpl"_s, carl},
                          // a template of another reader type, and a damaged one
                          {u"sim.tpl"_s, SimFingerEngine::enrollTemplate(u"alice"_s)},
                          {u"bad.tpl"_s, QString(carl.left(carl.size() / 2) + u"!!"_s)},
                          {u"d.tpl"_s, dora}}}});
        auto w = openVerification();
        QSignalSpy finished(w.get(), &QDialog::finished);
        QCOMPARE(w->RzFieldStatus1->text(), u"连接成功"_s);
        QCOMPARE(w->RzStatusPane5->text(), u"2"_s);
        QCOMPARE(w->m_iSkipped(), 2);
        QVERIFY(w->RzProgressStatus1->isTextVisible());
        QCOMPARE(w->RzProgressStatus1->text(), u"跳过2个无法使用的模板"_s);
        QVERIFY(m_errors.isEmpty());

        // A finger nobody enrolled, and one the reader holds but the library does not.
        send(u"SCAN zack"_s);
        QTRY_COMPARE_WITH_TIMEOUT(w->RzStatusPane3->text(), u"比对失败"_s, kWait);
        QVERIFY(w->Image_Err->isVisible());
        m_clock->advance(1000);
        QCOMPARE(w->RzStatusPane3->text(), QString());
        send(u"INSERT erik"_s);
        send(u"SCAN erik"_s);
        QTRY_COMPARE_WITH_TIMEOUT(w->RzStatusPane3->text(), u"比对失败"_s, kWait);
        m_clock->advance(1000);

        // The reader fails during a scan: no one found, and the next scan works.
        send(u"ERROR 0"_s);
        QTRY_COMPARE_WITH_TIMEOUT(w->RzStatusPane3->text(), u"比对失败"_s, kWait);
        QCOMPARE(finished.size(), 0);
        m_clock->advance(1000);

        send(u"SCAN dora"_s);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, kWait);
        QCOMPARE(w->result(), int(QDialog::Accepted));
        QCOMPARE(w->m_strHYID, u"2004"_s);
    }

    void closingDuringAScanEndsAtOnceAndTheNextWindowOpensTheReader()
    {
        const QString fred = enrollDirectly(u"fred"_s);
        m_server->set({{u"changes"_s, QJsonArray{change(u"3001"_s, u"f.tpl"_s, 1)}},
                       {u"templates"_s, QJsonObject{{u"f.tpl"_s, fred}}}});
        {
            auto w = openVerification();
            QCOMPARE(w->RzStatusPane5->text(), u"1"_s);
            w->close(); // the reader is waiting for a finger

            QCOMPARE(w->result(), int(QDialog::Rejected));
            QCOMPARE(w->m_strHYID, QString());
        }
        // The next window waits for the close to finish, then opens the reader again.
        QString id;
        QTimer::singleShot(0, [this] {
            m_clock->advance(1000);
            QVERIFY(Form_FingerVer);
            QCOMPARE(Form_FingerVer->RzFieldStatus1->text(), u"连接成功"_s);
            // Fingers count once the library is loaded (the sync runs on the window's worker);
            // the finger laid at once is identified against the whole library.
            QTRY_VERIFY_WITH_TIMEOUT(!Form_FingerVer->loading(), kWait);
            send(u"SCAN fred"_s);
        });
        QVERIFY(runVerification(services(), u"tok"_s, &id));
        QCOMPARE(id, u"3001"_s);
    }

    void enrollmentThroughTheWindowFunctionThenIdentification()
    {
        QString tpl;
        QTimer::singleShot(0, [this] {
            m_clock->advance(1000);
            for (int i = 0; i < 5; ++i)
                send(u"SCAN gwen"_s);
            QTRY_COMPARE_WITH_TIMEOUT(Form_Finger->RzStatusPane3->text(), u"指纹登记成功"_s, kWait);
            m_clock->advance(1000);
        });
        QVERIFY(runEnrollment(services(), &tpl));
        m_server->set({{u"changes"_s, QJsonArray{change(u"77"_s, u"g"_s, 1)}},
                       {u"templates"_s, QJsonObject{{u"g"_s, tpl}}}});
        QString id;
        QTimer::singleShot(0, [this] {
            m_clock->advance(1000);
            QVERIFY(Form_FingerVer);
            QTRY_VERIFY_WITH_TIMEOUT(!Form_FingerVer->loading(), kWait);
            send(u"SCAN gwen"_s);
        });
        QVERIFY(runVerification(services(), u"tok"_s, &id));
        QCOMPARE(id, u"77"_s);
    }
};

QTEST_MAIN(LibfprintWindowsTest)
#include "LibfprintWindowsTest.moc"
