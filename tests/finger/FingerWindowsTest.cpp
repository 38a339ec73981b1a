/*
 * Qt Test suite for the enrollment window TForm_Finger and the verification window
 * TForm_FingerVer, run against a simulated reader and the loopback FingerServer. initTestCase
 * starts the server once. init gives each test a fresh temporary folder, fake dialogs, fake clock
 * and probe, and resets the backend's state and recorded requests. services() bundles these into
 * FingerServices, with a reader factory chosen by ReaderKind. press() drops a file the simulated
 * reader picks up, then advances the fake clock. Verification tests seed the backend, wait for the
 * library sync with settle(), then check the panes, finger.fpl and the requests the backend
 * recorded.
 */
#include "FakeClock.h"
#include "FakeDialogs.h"
#include "FingerServer.h"
#include "QueuedCalls.h"
#include "TestPaths.h"

#include "common/Http.h"
#include "common/Profile.h"
#include "finger/FingerWindowParts.h"
#include "finger/FingerWindows.h"
#include "finger/SimFingerEngine.h"
#include "finger/TForm_Finger.h"
#include "finger/TForm_FingerVer.h"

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

namespace {

// Filled only while captureDebug is the installed message handler. The test that uses it clears it
// first.
QStringList g_debugLines;

void captureDebug(QtMsgType, const QMessageLogContext&, const QString& text)
{
    g_debugLines.append(text);
}

// Selects what the factory built in services() returns. Absent gives nullptr. FailsStart gives a
// SimFingerEngine with its third argument true. FirstTemplateEmpty gives the subclass below.
// Working gives a plain SimFingerEngine.
enum class ReaderKind
{
    Working,
    Absent,
    FailsStart,
    FirstTemplateEmpty
};

// A reader whose first successful enrollment yields no template text.
class FirstTemplateEmptyReader final : public SimFingerEngine
{
public:
    using SimFingerEngine::SimFingerEngine;
    // Only the first non-empty template is swallowed. m_failed then stays set, and every later
    // call passes the text through.
    QString GetTemplateAsStringEx(const QString& version) override
    {
        const QString text = SimFingerEngine::GetTemplateAsStringEx(version);
        if (!text.isEmpty() && !m_failed) {
            m_failed = true;
            return {};
        }
        return text;
    }

private:
    bool m_failed = false;
};

} // namespace

class FingerWindowsTest : public QObject
{
    Q_OBJECT

private:
    // Lives for the whole run. The members below are replaced in each init().
    std::unique_ptr<FingerServer> m_server;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<FakeDialogs> m_dialogs;
    std::unique_ptr<FakeClock> m_clock;
    std::shared_ptr<SimFingerProbe> m_probe;
    QStringList m_errors;
    // Not reset by init(), so press file names keep counting up across tests and never repeat.
    int m_pressNo = 0;

    // The factory captures the folder, a raw clock pointer and the probe by value. It must not be
    // called after the next init() replaces m_clock.
    FingerServices services(ReaderKind kind = ReaderKind::Working)
    {
        const QString folder = m_dir->path();
        FakeClock* clock = m_clock.get();
        std::shared_ptr<SimFingerProbe> probe = m_probe;
        FingerEngineFactory factory = [=]() -> std::unique_ptr<IFingerEngine> {
            if (kind == ReaderKind::Absent)
                return nullptr;
            if (kind == ReaderKind::FirstTemplateEmpty)
                return std::make_unique<FirstTemplateEmptyReader>(*clock, folder, false, probe);
            return std::make_unique<SimFingerEngine>(*clock, folder, kind == ReaderKind::FailsStart,
                                                     probe);
        };
        return FingerServices{
            .dialogs = *m_dialogs,
            .clock = *m_clock,
            .httpFactory =
                [](const CancelFlag& cancel) {
                    // Each cancel flag gets its own client, with the flag passed through
                    // HttpOptions.
                    HttpOptions o;
                    o.cancel = cancel;
                    return createHttpClient(o);
                },
            .readerFactory = factory,
            .libraryFile = m_dir->filePath(u"finger.fpl"_s),
            .apiBase = m_server->base(),
            .imgBase = m_server->base(),
            .reportError = [this](const QString& text) { m_errors.append(text); },
        };
    }

    // One press on the simulated reader, written the way a script should: under another
    // name first, then renamed.
    void press(const QString& line)
    {
        // Zero-padded to four digits: the 7th press is named "0007.press".
        const QString name = u"%1.press"_s.arg(++m_pressNo, 4, 10, QChar(u'0'));
        const QString tmp = m_dir->filePath(name + u".tmp"_s);
        QFile f(tmp);
        // QVERIFY in this helper records the failure but returns only from press, not from the
        // calling test.
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(line.toUtf8() + "\n");
        f.close();
        QVERIFY(QFile::rename(tmp, m_dir->filePath(name)));
        m_clock->advance(100); // the reader looks for presses every 100 ms
        // Lets the reader's reaction reach the window before the caller checks its panes.
        QCoreApplication::processEvents();
    }

    // Waits until the verification window's library sync has ended and the cache is filled.
    static void settle(const TForm_FingerVer* w)
    {
        // A null window counts as settled, so calling this while no verification window exists
        // returns at once.
        QVERIFY2(QTest::qWaitFor([w] { return !w || !w->loading(); }, 60000),
                 "the library sync did not end");
    }

    // One entry of the backend's change list, with userlb always "1".
    static QJsonObject change(const QString& user, const QString& name, int version)
    {
        return {{u"userid"_s, user},
                {u"userlb"_s, u"1"_s},
                {u"fingername"_s, name},
                {u"version"_s, version}};
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Throws from FingerServer's constructor if the script gives no port, which stops the
        // whole suite.
        m_server =
            std::make_unique<FingerServer>(test::sourceDir() + u"/tests/finger/finger_server.py"_s);
    }

    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        m_dialogs = std::make_unique<FakeDialogs>();
        m_clock = std::make_unique<FakeClock>();
        m_probe = std::make_shared<SimFingerProbe>();
        m_errors.clear();
        // Clearing both state and recorded requests keeps one test's backend setup and request
        // checks from leaking into the next.
        m_server->set({});
        m_server->clearRequests();
    }

    void enrollmentAfterTwoFailuresReturnsTheLastTemplate()
    {
        auto window = std::make_unique<TForm_Finger>(services());
        TForm_Finger& w = *window;
        // Constructing the window sets the global Form_Finger; destroying it clears it again,
        // which is checked at the end.
        QCOMPARE(Form_Finger, &w);
        QSignalSpy finished(&w, &QDialog::finished);
        w.show();
        // No engine exists until the fake clock passes 1000 ms, so reader start-up runs on the
        // fake clock.
        QVERIFY(w.m_ZKFPEngX1() == nullptr);

        m_clock->advance(1000);
        QCOMPARE(w.RzFieldStatus1->text(), u"连接成功"_s);
        QVERIFY(w.RzPanel_Wait->isHidden());
        QVERIFY(w.m_ZKFPEngX1()->IsRegister());

        press(u"alice"_s);
        QCOMPARE(w.RzStatusPane3->text(), u"采集第1次!"_s);
        QVERIFY(w.RzFieldStatus2->text().startsWith(u"指纹质量度="_s));
        QVERIFY(w.RzFieldStatus2->text().endsWith(u"(好)"_s));
        QCOMPARE(w.Image_View->pixmap().size(), QSize(256, 288)); // the reader's picture
        // A different finger mid-enrollment brings up the failure dialog and blanks the count
        // pane.
        press(u"bob"_s); // another finger: this enrollment fails
        QCOMPARE(m_dialogs->texts(), QStringList{u"登记失败,现在重新登记"_s});
        QCOMPARE(m_dialogs->shown[0].caption, u"提示"_s);
        QCOMPARE(w.RzStatusPane3->text(), QString());

        // A poor-quality press updates the quality pane but does not advance the count. The next
        // two good presses make counts 1 and 2.
        press(u"alice poor"_s); // does not count
        QVERIFY(w.RzFieldStatus2->text().endsWith(u"(差)"_s));
        press(u"alice"_s);
        press(u"alice"_s);
        QCOMPARE(w.RzStatusPane3->text(), u"采集第2次!"_s);
        // Another mismatch during the restarted enrollment raises a second dialog.
        press(u"dave"_s);
        QCOMPARE(m_dialogs->shown.size(), 2);

        g_debugLines.clear();
        // The handler is installed only around the three presses that complete the enrollment, and
        // the previous handler is restored after them.
        const QtMessageHandler previous = qInstallMessageHandler(captureDebug);
        press(u"carol"_s);
        press(u"carol"_s);
        QCOMPARE(w.RzStatusPane3->text(), u"采集第2次!"_s);
        press(u"carol"_s);
        qInstallMessageHandler(previous);

        const QString expected = SimFingerEngine::enrollTemplate(u"carol"_s);
        QCOMPARE(w.RzStatusPane3->text(), u"指纹登记成功"_s);
        QVERIFY(w.Image_OK->isVisible());
        QCOMPARE(w.m_strFinger, expected);
        // The template length is bounded to 1000..2046 characters.
        QVERIFY(expected.size() >= 1000 && expected.size() < 2047);
        // Exactly one debug line is logged: it carries the template length but not the template's
        // first 40 characters.
        QCOMPARE(g_debugLines.size(), 1);
        QVERIFY(g_debugLines[0].contains(QString::number(expected.size())));
        QVERIFY(!g_debugLines[0].contains(expected.left(40)));

        // A quality event after the enrollment only changes the quality pane.
        press(u"zed"_s);
        QCOMPARE(w.RzStatusPane3->text(), u"指纹登记成功"_s);

        // The window accepts 1000 ms after success: nothing has finished at 800 ms, and it has by
        // 1000 ms.
        m_clock->advance(800);
        QCOMPARE(finished.size(), 0);
        m_clock->advance(200);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(w.result(), int(QDialog::Accepted));
        QCOMPARE(m_probe->cancelCaptureCalls, 1);
        // freeCalls and released change only when the window is destroyed, so they are checked
        // after reset.
        window.reset();
        QCOMPARE(m_probe->freeCalls, 1);
        QVERIFY(m_probe->released);
        QVERIFY(Form_Finger == nullptr);
    }

    void emptyTemplateAfterSuccessStartsOver()
    {
        // Three presses complete an enrollment whose template comes back empty. This is treated as
        // a failure: dialog, no OK image, empty m_strFinger.
        TForm_Finger w(services(ReaderKind::FirstTemplateEmpty));
        QSignalSpy finished(&w, &QDialog::finished);
        w.show();
        m_clock->advance(1000);
        for (int i = 0; i < 3; ++i)
            press(u"hugo"_s);
        QCOMPARE(m_dialogs->texts(), QStringList{u"登记失败,现在重新登记"_s});
        QVERIFY(w.Image_OK->isHidden());
        QCOMPARE(w.m_strFinger, QString());
        // A full second passes without the window closing, so an empty template is never returned.
        m_clock->advance(1000);
        QCOMPARE(finished.size(), 0); // nothing is returned in between
        // The second round of three presses gets the real template and closes 1000 ms later.
        for (int i = 0; i < 3; ++i)
            press(u"hugo"_s);
        m_clock->advance(1000);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(w.result(), int(QDialog::Accepted));
        QCOMPARE(w.m_strFinger, SimFingerEngine::enrollTemplate(u"hugo"_s));
    }

    void closeBoxReturnsNothing()
    {
        // While pressing.
        {
            TForm_Finger w(services());
            w.show();
            m_clock->advance(1000);
            press(u"alice"_s);
            w.close();
            QCOMPARE(w.result(), int(QDialog::Rejected));
            QCOMPARE(m_probe->cancelCaptureCalls, 1);
        }
        // The engine is released only when the scoped window above is destroyed.
        QVERIFY(m_probe->released);

        // In the second after success, through the function the main window calls.
        m_probe = std::make_shared<SimFingerProbe>();
        const FingerServices s = services();
        // Queued before runEnrollment, so it runs once the event loop spins inside that call and
        // the enrollment window exists.
        QTimer::singleShot(0, [this] {
            m_clock->advance(1000);
            for (int i = 0; i < 3; ++i)
                press(u"erin"_s);
            QVERIFY(Form_Finger && !Form_Finger->m_strFinger.isEmpty());
            // 500 ms after success is inside the 1000 ms before the automatic accept, so the close
            // rejects.
            m_clock->advance(500);
            Form_Finger->close();
        });
        QString text = u"untouched"_s;
        QVERIFY(!runEnrollment(s, &text));
        // On a false return the output string is left as it was.
        QCOMPARE(text, u"untouched"_s);
        QCOMPARE(m_probe->cancelCaptureCalls, 1);
    }

    void escapeClosesNeitherWindow()
    {
        // Only the close box ends them: Escape neither while starting nor while taking fingers.
        for (const bool verification : {false, true}) {
            std::unique_ptr<QDialog> w;
            if (verification) {
                auto v = std::make_unique<TForm_FingerVer>(services());
                // The verification window is given a token before it is shown.
                v->m_strToken = u"tok"_s;
                w = std::move(v);
            } else {
                w = std::make_unique<TForm_Finger>(services());
            }
            QSignalSpy finished(w.get(), &QDialog::finished);
            w->show();
            QTest::keyClick(w.get(), Qt::Key_Escape);
            // Escape is sent both before and after the 1000 ms start-up, covering both phases.
            m_clock->advance(1000);
            QTest::keyClick(w.get(), Qt::Key_Escape);
            QCoreApplication::processEvents();
            QVERIFY(w->isVisible());
            QCOMPARE(finished.size(), 0);
            w->close();
            QCOMPARE(finished.size(), 1);
            QCOMPARE(w->result(), int(QDialog::Rejected));
        }
    }

    // Four rows: each failing reader kind for each window.
    void readerThatCannotStartClosesWithoutResultOrSync_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("verification");
        QTest::newRow("enrollment, no reader") << int(ReaderKind::Absent) << false;
        QTest::newRow("enrollment, start fails") << int(ReaderKind::FailsStart) << false;
        QTest::newRow("verification, no reader") << int(ReaderKind::Absent) << true;
        QTest::newRow("verification, start fails") << int(ReaderKind::FailsStart) << true;
    }

    void readerThatCannotStartClosesWithoutResultOrSync()
    {
        QFETCH(int, kind);
        QFETCH(bool, verification);
        // The backend has a change to serve, so any sync attempt would appear in the recorded
        // requests checked below.
        m_server->set({{u"changes"_s, QJsonArray{change(u"1"_s, u"a"_s, 1)}},
                       {u"templates"_s, QJsonObject{{u"a"_s, u"TA"_s}}}});
        std::unique_ptr<QDialog> w;
        // Taken before ownership moves into w, because the pane is a member of the concrete type.
        QLabel* device = nullptr;
        if (verification) {
            auto v = std::make_unique<TForm_FingerVer>(services(ReaderKind(kind)));
            v->m_strToken = u"tok"_s;
            device = v->RzFieldStatus1;
            w = std::move(v);
        } else {
            auto e = std::make_unique<TForm_Finger>(services(ReaderKind(kind)));
            device = e->RzFieldStatus1;
            w = std::move(e);
        }
        QSignalSpy finished(w.get(), &QDialog::finished);
        w->show();
        m_clock->advance(1000);
        QCOMPARE(device->text(), u"连接失败"_s);
        QCOMPARE(m_dialogs->texts(), QStringList{u"指纹仪连接失败"_s});
        // Shown over the window that raised it.
        QCOMPARE(m_dialogs->shown.first().over, w.get());
        // QTRY because the window may finish on a later event after the dialog.
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(w->result(), int(QDialog::Rejected));
        QVERIFY(m_server->requests().isEmpty());
        QVERIFY(!QFile::exists(m_dir->filePath(u"finger.fpl"_s)));
    }

    // The device pane of a reader that got too hot, and back: the program's own words, with
    // full-width punctuation.
    void tooHotReaderPane()
    {
        QLabel pane;
        // true sets the hot text and tooltip; false restores the connected text and clears the
        // tooltip.
        fingerui::showTooHot(&pane, true);
        QCOMPARE(pane.text(), u"过热，请稍候"_s);
        QCOMPARE(pane.toolTip(), u"指纹仪过热，冷却后自动恢复"_s);
        fingerui::showTooHot(&pane, false);
        QCOMPARE(pane.text(), u"连接成功"_s);
        QCOMPARE(pane.toolTip(), QString());
    }

    void verificationIdentifiesStoredFinger()
    {
        // File names with a space and '&', a user id with leading zeros, and one entry that is not
        // a template.
        m_server->set({{u"changes"_s, QJsonArray{change(u"1001"_s, u"fp/a 1.tpl"_s, 1),
                                                 change(u"0042"_s, u"fp/c&1.tpl"_s, 2),
                                                 change(u"1003"_s, u"fp/x.tpl"_s, 3),
                                                 change(u"1002"_s, u"fp/b.tpl"_s, 4)}},
                       {u"templates"_s,
                        QJsonObject{{u"fp/a 1.tpl"_s, SimFingerEngine::enrollTemplate(u"alice"_s)},
                                    {u"fp/c&1.tpl"_s, SimFingerEngine::enrollTemplate(u"carol"_s)},
                                    {u"fp/x.tpl"_s, u"not a template"_s},
                                    {u"fp/b.tpl"_s, SimFingerEngine::enrollTemplate(u"bob"_s)}}}});
        TForm_FingerVer w(services());
        QCOMPARE(Form_FingerVer, &w);
        // The token contains a quote. The first request's body at 463 escapes it as \' inside
        // single quotes and asks for i_maxversion '0' on an empty library.
        w.m_strToken = u"tok'en"_s;
        QSignalSpy finished(&w, &QDialog::finished);
        w.show();

        m_clock->advance(1000);
        settle(Form_FingerVer);
        QCOMPARE(w.RzFieldStatus1->text(), u"连接成功"_s);
        QCOMPARE(w.RzStatusPane5->text(), u"3"_s); // the refused template is not counted
        QVERIFY(w.RzPanel_Wait->isHidden());
        QCOMPARE(w.FMatchType, 2);
        QCOMPARE(m_server->requests()[0].toObject().value(u"body"_s).toString(),
                 u"{'i_maxversion':'0','token':'tok\\'en'}"_s);
        QVERIFY(m_errors.isEmpty());

        // Each press advances 100 ms. With the result at time T: the eve press makes T+500, then
        // T+800 and T+999 still show the failure, and T+1000 clears it.
        press(u"mallory"_s);
        QCOMPARE(w.RzStatusPane3->text(), u"比对失败"_s);
        QVERIFY(w.Image_Err->isVisible());
        m_clock->advance(400);
        press(u"eve"_s); // a second no-match does not restart the clearing
        m_clock->advance(300);
        QCOMPARE(w.RzStatusPane3->text(), u"比对失败"_s);
        m_clock->advance(199);
        QCOMPARE(w.RzStatusPane3->text(), u"比对失败"_s);
        m_clock->advance(1); // one second after the first result
        QCOMPARE(w.RzStatusPane3->text(), QString());
        QVERIFY(w.Image_Err->isHidden());
        QCOMPARE(finished.size(), 0);

        press(u"carol"_s);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(w.result(), int(QDialog::Accepted));
        // The user id "0042" comes back as "42".
        QCOMPARE(w.m_strHYID, u"42"_s); // the key's decimal value
        QCOMPARE(m_probe->cancelCaptureCalls, 1);
    }

    void verificationAfterEnrollmentThroughTheWindowFunctions()
    {
        // Enroll a finger, store its template with the backend, identify it again.
        const FingerServices s = services();
        // settle runs while only the enrollment window exists, so it returns at once there. The
        // final 1000 ms lets the window accept.
        QTimer::singleShot(0, [this] {
            m_clock->advance(1000);
            settle(Form_FingerVer);
            for (int i = 0; i < 3; ++i)
                press(u"frank"_s);
            m_clock->advance(1000);
            settle(Form_FingerVer);
        });
        QString tpl;
        QVERIFY(runEnrollment(s, &tpl));
        // The enrolled template is served as member 7's finger, version 1.
        m_server->set({{u"changes"_s, QJsonArray{change(u"7"_s, u"f7"_s, 1)}},
                       {u"templates"_s, QJsonObject{{u"f7"_s, tpl}}}});

        QTimer::singleShot(0, [this] {
            m_clock->advance(1000);
            settle(Form_FingerVer);
            press(u"frank"_s);
        });
        QString id;
        QVERIFY(runVerification(s, u"tok"_s, &id));
        QCOMPARE(id, u"7"_s);
    }

    void verificationIdentifiesFromTheLocalLibraryWhenTheSyncFails_data()
    {
        QTest::addColumn<bool>("refused"); // nobody listens; else an answer it cannot read
        QTest::addColumn<QString>("status");
        QTest::newRow("backend refusing")
            << true << u"无法连接指纹库服务器（127.0.0.1），请检查网络连接或联系管理员。"_s;
        QTest::newRow("answer not understood")
            << false << u"指纹库服务器的回答无法识别，请联系管理员。"_s;
    }

    // The sync cannot run: the members already in finger.fpl are identified all the same,
    // the failure is said in the status bar (in Chinese, no wait panel left), and the sync
    // is tried again in the background until the backend is back.
    void verificationIdentifiesFromTheLocalLibraryWhenTheSyncFails()
    {
        // A library file written before the window opens: VER=3 and member 5 in CONTENT1.
        QFETCH(bool, refused);
        QFETCH(QString, status);
        QFile f(m_dir->filePath(u"finger.fpl"_s));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("[SYSTEM]\nVER=3\n[CONTENT1]\n5=" +
                SimFingerEngine::enrollTemplate(u"gina"_s).toLatin1() + "\n");
        f.close();
        // A code "0" answer with no change list is the unreadable answer. In the refused row,
        // apiBase points at port 1, where nothing listens.
        m_server->set({{u"changes_raw"_s, u"{\"code\":\"0\",\"msg\":\"bad token\"}"_s}});
        FingerServices s = services();
        if (refused)
            s.apiBase = u"http://127.0.0.1:1"_s;
        TForm_FingerVer w(s);
        QSignalSpy finished(&w, &QDialog::finished);
        w.show();
        m_clock->advance(1000);
        settle(Form_FingerVer);
        // The failed sync raises no dialog and reports no error.
        QVERIFY(m_errors.isEmpty());
        QVERIFY(m_dialogs->shown.isEmpty());
        QVERIFY(w.RzPanel_Wait->isHidden());
        QCOMPARE(w.RzFieldStatus1->text(), u"连接成功"_s);
        QCOMPARE(w.RzStatusPane5->text(), u"1"_s);
        QCOMPARE(w.RzProgressStatus1->format(), u"同步失败，使用本机指纹库"_s);
        QCOMPARE(w.RzProgressStatus1->toolTip(), status);
        QVERIFY(w.syncRetryDue());
        // The status bar's rightmost field ends inside the window, wide enough for its texts.
        const QRect field(w.RzProgressStatus1->mapTo(&w, QPoint(0, 0)),
                          w.RzProgressStatus1->size());
        QVERIFY2(w.rect().contains(field), qPrintable(u"%1,%2 %3x%4 in %5x%6"_s.arg(field.x())
                                                          .arg(field.y())
                                                          .arg(field.width())
                                                          .arg(field.height())
                                                          .arg(w.width())
                                                          .arg(w.height())));
        // Each text, plus 8 px, must fit in the field's width.
        for (const QString& text : {u"同步失败，使用本机指纹库"_s, u"跳过999个无法使用的模板"_s})
            QVERIFY2(w.RzProgressStatus1->fontMetrics().horizontalAdvance(text) + 8 <=
                         field.width(),
                     qPrintable(text));

        // The backend is back, with a second member: the next try brings it.
        m_server->set({{u"changes"_s, QJsonArray{change(u"6"_s, u"fp/h.tpl"_s, 4)}},
                       {u"templates"_s,
                        QJsonObject{{u"fp/h.tpl"_s, SimFingerEngine::enrollTemplate(u"hana"_s)}}}});
        if (refused) {
            // Still refused after 30 s: a retry remains due, the count stays at 1, and the local
            // member is still identified.
            m_clock->advance(30000); // still refused: tried again later
            QTRY_VERIFY(w.syncRetryDue());
            QCOMPARE(w.RzStatusPane5->text(), u"1"_s);
            press(u"gina"_s); // the stored member, identified while the backend is down
            QCOMPARE(finished.size(), 1);
            QCOMPARE(w.m_strHYID, u"5"_s);
            return;
        }
        // When the backend answers, the next retry brings member 6: the count becomes 2, no retry
        // is due, and the progress text is hidden.
        m_clock->advance(30000);
        QTRY_COMPARE(w.RzStatusPane5->text(), u"2"_s);
        QVERIFY(!w.syncRetryDue());
        QVERIFY(!w.RzProgressStatus1->isTextVisible());

        press(u"gina"_s);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(w.m_strHYID, u"5"_s);
    }

    void closeBoxEndsTheLoadingAtOnce_data()
    {
        QTest::addColumn<QString>("held");
        QTest::addColumn<QString>("ver");
        QTest::addColumn<QStringList>("stored");
        // Holding the list stores nothing and leaves VER "0". Holding fp/3 keeps the first two
        // templates and VER "2".
        QTest::newRow("change list held") << u"list"_s << u"0"_s << QStringList();
        QTest::newRow("third template held")
            << u"fp/3"_s << u"2"_s << QStringList{u"1001"_s, u"1002"_s};
    }

    // The backend holds an answer for a minute while the window loads: a timer on the
    // window's thread keeps firing, and the close box ends the window at once with no
    // result; the sync stops after the change in hand, leaving whole templates and their VER.
    void closeBoxEndsTheLoadingAtOnce()
    {
        QFETCH(QString, held);
        QFETCH(QString, ver);
        QFETCH(QStringList, stored);
        QJsonArray changes;
        QJsonObject templates;
        for (int i = 1; i <= 4; ++i) {
            const QString name = u"fp/%1"_s.arg(i);
            changes.append(change(QString::number(1000 + i), name, i));
            templates.insert(name, SimFingerEngine::enrollTemplate(u"m%1"_s.arg(i)));
        }
        // "hold" delays the change-list path and "delays" delays single templates, each by 60 s.
        // fp/4 is delayed as well, so the sync cannot get past it either.
        QJsonObject set{{u"changes"_s, changes}, {u"templates"_s, templates}};
        if (held == u"list"_s)
            set.insert(u"hold"_s, QJsonObject{{u"/bg/api/membership/getnewfingers"_s, 60}});
        else
            set.insert(u"delays"_s, QJsonObject{{held, 60}, {u"fp/4"_s, 60}});
        m_server->set(set);

        FingerServices s = services();
        s.syncInFlight = 1; // the third is asked for only after the first two are in
        auto w = std::make_unique<TForm_FingerVer>(s);
        QSignalSpy finished(w.get(), &QDialog::finished);
        w->show();
        m_clock->advance(1000);
        const QString waitedFor =
            held == u"list"_s ? u"/bg/api/membership/getnewfingers"_s : u"/api/finger/read"_s;
        // With one request in flight, fp/3 is only asked for after fp/1 and fp/2 are answered,
        // hence three reads. The list case makes a single request.
        const int requests = held == u"list"_s ? 1 : 3;
        // How many requests to `waitedFor` arrived, and how many of them are still unanswered.
        const auto count = [&](bool unansweredOnly) {
            int n = 0;
            for (const auto& value : m_server->requests()) {
                const QJsonObject r = value.toObject();
                n += r.value(u"path"_s).toString() == waitedFor &&
                             !(unansweredOnly && r.value(u"answered"_s).toBool())
                         ? 1
                         : 0;
            }
            return n;
        };
        QTRY_VERIFY_WITH_TIMEOUT(count(false) >= requests, 30000);

        // A 10 ms real timer that keeps ticking proves the window's event loop is not blocked by
        // the held request.
        int ticks = 0;
        QTimer timer;
        connect(&timer, &QTimer::timeout, this, [&ticks] { ++ticks; });
        timer.start(10);
        QTRY_VERIFY_WITH_TIMEOUT(ticks >= 5, 30000);
        QVERIFY(w->loading());
        QVERIFY(w->RzPanel_Wait->isVisible());
        // The wait panel counts elapsed seconds on the fake clock: 2000 ms shows 2.
        m_clock->advance(2000);
        QCOMPARE(w->RzPanel_Wait->text(), u"初始化中...耗时：2"_s);
        press(u"m1"_s); // not identified while loading
        QCOMPARE(finished.size(), 0);

        w->close();
        QCOMPARE(finished.size(), 1);
        // Exactly one request is still unanswered.
        QCOMPARE(count(true), 1); // the server still holds its answer: the close did not wait
        QCOMPARE(w->result(), int(QDialog::Rejected));
        QVERIFY(w->m_strHYID.isEmpty());
        // Whatever the worker had queued for the window before the close runs before this.
        QVERIFY(test::queuedCallsHaveRun(w.get()));
        QVERIFY(m_errors.isEmpty());
        QVERIFY(m_dialogs->shown.isEmpty());
        const QString library = m_dir->filePath(u"finger.fpl"_s);
        // VER is the version of the last stored change, and each stored template belongs to "m"
        // plus the key's last digit: "1002" holds m2's.
        QCOMPARE(profile::read(library, u"SYSTEM"_s, u"VER"_s, {}), ver);
        QCOMPARE(profile::keys(library, u"CONTENT1"_s), stored);
        for (const QString& key : stored) {
            QCOMPARE(profile::read(library, u"CONTENT1"_s, key, {}),
                     SimFingerEngine::enrollTemplate(u"m"_s + key.right(1)));
        }
        w.reset();
    }

    void verificationWithoutMemberTemplatesCountsNothing()
    {
        // A readable answer with an empty list: the sync succeeds with no members, so the count is
        // 0 and any press fails to match.
        m_server->set({{u"changes_raw"_s, u"{\"code\":\"1\",\"data\":[]}"_s}});
        TForm_FingerVer w(services());
        w.show();
        m_clock->advance(1000);
        settle(Form_FingerVer);
        QCOMPARE(w.RzStatusPane5->text(), u"0"_s);
        press(u"alice"_s);
        QCOMPARE(w.RzStatusPane3->text(), u"比对失败"_s);
    }
};

QTEST_MAIN(FingerWindowsTest)
#include "FingerWindowsTest.moc"
