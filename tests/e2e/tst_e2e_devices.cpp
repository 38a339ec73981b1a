// End to end: the real main window with the real engine opens the demo web application
// (demo/server.py on loopback); the page calls its functions, which go through the page
// bridge to the device windows with the simulated devices a person would use: the
// simulated card readers (cardsim.json), the test-pattern camera and the simulated
// fingerprint reader (press files). The test acts as the person: it places cards, presses
// "拍照", closes windows and presses fingers. On the punch clock it picks a shift and types
// an attendance number.
//
// set.ini, cardsim.json, finger.fpl and the reader libraries sit beside the executable, so
// the test first copies itself and the libraries into a temporary folder and runs there.
#include "FakeDialogs.h"
#include "ForwardingHost.h"
#include "OwnFolder.h"
#include "PcscTestBed.h"
#include "ScriptWait.h"
#include "TestPaths.h"
#include "VirtualReader.h"
#include "attendance/TForm_KQDK.h"
#include "bridge/PageBridge.h"
#include "bridge/PageFunctions.h"
#include "bridge/PageSlots.h"
#include "cards/CardAccess.h"
#include "cards/CardLibraries.h"
#include "cards/PcscReaders.h"
#include "common/AppDir.h"
#include "common/Clock.h"
#include "common/Http.h"
#include "common/Profile.h"
#include "common/TextHelpers.h"
#include "finger/FingerWindows.h"
#include "finger/SimFingerEngine.h"
#include "finger/TForm_Finger.h"
#include "finger/TForm_FingerVer.h"
#include "photo/PhotoWindows.h"
#include "photo/TForm_Face.h"
#include "photo/TForm_FaceVerf.h"
#include "photo/TestPattern.h"
#include "shell/BrowserEngine.h"
#include "shell/MiniBrowserFrm.h"
#include "shell/ProgramWindows.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWebEngineProfile>

#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>

using namespace shopshell;
using namespace Qt::StringLiterals;
using test::FakeDialogs;

using test::ForwardingHost;

namespace {

const QString kToken = u"e2e-token"_s;
constexpr int kPageTimeout = 30000;
// A device window that the test cannot drive within this time is closed, so a fault ends
// in a failed test rather than a hung one.
constexpr int kWindowTimeout = 45000;

} // namespace

class E2EDevicesTest : public QObject
{
    Q_OBJECT

public:
    ~E2EDevicesTest() override
    {
        m_window.reset();
        delete m_profile;
    }

private:
    QProcess m_server;
    QTemporaryDir m_serverDir;
    QString m_web1;
    QString m_web2;
    QString m_backend;
    QString m_backendTls;
    QWebEngineProfile* m_profile = nullptr;
    ForwardingHost m_host;
    FakeDialogs m_dialogs;
    std::unique_ptr<ProgramWindows> m_programWindows;
    std::unique_ptr<TMiniBrowserFrm> m_window;
    QTimer m_driver;
    std::function<bool(QWidget*)> m_step;
    QElapsedTimer m_stepTime;
    QString m_driverFailure;
    int m_presses = 0;
    QString m_finger = u"sim"_s; // the reader of set.ini's [DEVICES] FINGER

    static QString iniPath() { return appFile(u"set.ini"_s); }
    static QString cardFile() { return appFile(u"cardsim.json"_s); }
    static QString pressFolder() { return appFile(u"fingersim"_s); }

    // set.ini as the demo writes it: every host on the demo backend (its https listener
    // trusted through the demo CA), the simulated devices.
    void writeIni(const QString& extra = {})
    {
        QFile f(iniPath());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        const QString text = u"[HOSTS]\nWEB1="_s + m_web1 + u"\nWEB2="_s + m_web2 + u"\nAPI="_s +
                             m_backend + u"\nAPI_TLS="_s + m_backendTls + u"\nCAFILE="_s +
                             m_serverDir.filePath(u"tls/ca.pem"_s) + u"\nIMG="_s + m_backend +
                             u"\nDOWN="_s + m_backend +
                             u"\n[DEVICES]\nCAMERA=testpattern\nCARDS=vendor\nFINGER="_s +
                             m_finger + u"\n[FINGERSIM]\nDIR=fingersim\nMODE=ready\n"_s + extra;
        f.write(text.toUtf8());
    }

    static void writeCards(const QByteArray& json)
    {
        QFile f(cardFile());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(json);
    }

    // The main window as the program wires it (src/shell/Startup.cpp), with the token on
    // the command line so it opens the demo's index page.
    void openWindow(bool realPunchClock = false)
    {
        TMiniBrowserFrm::PageWindows windows = m_programWindows->pageWindows();
        // The punch clock, the update and the cash drawer have tests of their own; here
        // their functions only show what the page gets back, unless the punch clock is
        // asked for.
        if (!realPunchClock)
            windows.punchClock = {};
        windows.mustUpdate = {};
        windows.openCashDrawer = {};
        m_window = std::make_unique<TMiniBrowserFrm>(
            TMiniBrowserFrm::Deps{m_dialogs, systemClock(), m_profile, {kToken}, windows});
        m_host.target = m_window.get();
        m_programWindows->setParent(m_window.get());
        m_window->resize(1366, 768);
        m_window->show();
        // loading.html hands the token over and opens index.html.
        QTRY_VERIFY_WITH_TIMEOUT(
            m_window->browser()->currentUrl().toString(QUrl::RemoveQuery) ==
                    m_web1 + u"index.html"_s &&
                js(u"document.readyState + (typeof DEMO_BACKEND)"_s).toString() ==
                    u"completestring"_s,
            kPageTimeout);
    }

    QVariant js(const QString& script, int timeout = kPageTimeout)
    {
        return test::runScriptAndWait(*m_window->browser(), script, timeout);
    }

    // A page call as the page's script sees it: "string:<text>", "undefined", ...
    QString call(const QString& expression)
    {
        return js(u"(function () { var r = "_s + expression +
                      u"; return r === undefined ? 'undefined' : typeof r + ':' + r; })()"_s,
                  kWindowTimeout + kPageTimeout)
            .toString();
    }

    // Acts on the device window once it is the active modal window: `step` is tried every
    // 100 ms until it reports that it is done. A window still open after kWindowTimeout is
    // closed and the failure recorded.
    void whenModal(std::function<bool(QWidget*)> step)
    {
        m_step = std::move(step);
        m_stepTime.start();
        m_driver.start();
    }

    void driveModal()
    {
        // A step may wait (and so run the event loop): no second step meanwhile.
        m_driver.stop();
        if (!m_step)
            return;
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && m_step(modal)) {
            m_step = nullptr;
            return;
        }
        if (m_stepTime.elapsed() > kWindowTimeout) {
            m_driverFailure = u"the device window was not driven in time"_s;
            m_step = nullptr;
            if (auto* dialog = qobject_cast<QDialog*>(modal))
                dialog->reject();
            return;
        }
        m_driver.start();
    }

    // One finger press on the simulated reader, written as the README tells a person.
    void press(const QString& finger)
    {
        QDir().mkpath(pressFolder());
        const QString name =
            u"%1/%2.press"_s.arg(pressFolder()).arg(++m_presses, 4, 10, QChar(u'0'));
        QFile f(pressFolder() + u"/p.tmp"_s);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(finger.toUtf8() + '\n');
        f.close();
        QVERIFY(QFile::rename(f.fileName(), name));
    }

    void closeWindow()
    {
        m_host.target = nullptr;
        if (m_window) {
            // Freed from the event loop, as the program frees it; the next case starts once
            // it is gone.
            m_window->close();
            const QPointer<TMiniBrowserFrm> closing = m_window.release();
            closing->deleteLater();
            QTRY_VERIFY(closing.isNull());
        }
    }

    // The punches the demo backend has received, oldest first.
    QJsonArray receivedPunches()
    {
        const HttpResponse answer =
            createHttpClient()->get(m_backend + u"/demo/attendance/punches"_s);
        return QJsonDocument::fromJson(answer.body).object().value(u"data"_s).toArray();
    }

    // The text of a result line of the demo page.
    QString resultLine(const QString& function)
    {
        return js(u"document.getElementById('result-"_s + function + u"').textContent"_s)
            .toString();
    }

    // A photo as the page got it ("string:<Base64>"): one line of Base64, a 280 x 320
    // JPEG showing the test pattern's area x 180..459, y 64..383 (the normalised 640 x 480
    // frame seen through the aperture).
    static void checkTestPatternPhoto(const QString& result)
    {
        QVERIFY2(result.startsWith(u"string:/9j/"_s), qPrintable(result.left(40)));
        const QString base64 = result.mid(7);
        QVERIFY(!base64.contains(u'\n') && !base64.contains(u'\r'));

        QImage photo;
        QVERIFY(photo.loadFromData(QByteArray::fromBase64(base64.toLatin1()), "JPEG"));
        QCOMPARE(photo.size(), QSize(280, 320));
        photo = photo.convertToFormat(QImage::Format_RGB888);
        double sumX = 0, sumY = 0, worst = 0;
        int samples = 0, coarseMismatches = 0;
        for (int y = 2; y < 320; y += 7) {
            for (int x = 2; x < 280; x += 7) {
                const double ex = x + 180, ey = y + 64;
                // Beside the pattern's 256-pixel steps JPEG mixes both sides.
                if (std::fmod(ex, 256) < 6 || std::fmod(ex, 256) > 250 || std::fmod(ey, 256) < 6 ||
                    std::fmod(ey, 256) > 250)
                    continue;
                const PatternReading r = readTestPattern(photo.constScanLine(y) + 3 * x, ex, ey);
                sumX += r.x - ex;
                sumY += r.y - ey;
                worst = std::max({worst, std::abs(r.x - ex), std::abs(r.y - ey)});
                coarseMismatches += r.coarseMatches ? 0 : 1;
                ++samples;
            }
        }
        QVERIFY(samples > 1000);
        QVERIFY2(std::abs(sumX / samples) < 0.6 && std::abs(sumY / samples) < 0.6,
                 qPrintable(u"mean offset %1, %2"_s.arg(sumX / samples).arg(sumY / samples)));
        QVERIFY2(worst <= 3, qPrintable(u"largest offset %1"_s.arg(worst)));
        QCOMPARE(coarseMismatches, 0);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString missing;
        QVERIFY2(loadCardLibraries(&missing), qPrintable(missing));

        QVERIFY(m_serverDir.isValid());
        m_server.setProgram(u"python3"_s);
        m_server.setArguments({test::sourceDir() + u"/demo/server.py"_s, u"--stdin"_s,
                               u"--finger-store"_s, m_serverDir.filePath(u"fingers.json"_s),
                               u"--tls-dir"_s, m_serverDir.filePath(u"tls"_s)});
        m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_server.start();
        QVERIFY(m_server.waitForStarted(10000));
        QVERIFY(m_server.waitForReadyRead(10000));
        const QStringList parts = QString::fromUtf8(m_server.readLine()).trimmed().split(u' ');
        QCOMPARE(parts.value(0), u"PORTS"_s);
        m_web1 = u"http://127.0.0.1:"_s + parts.value(1).section(u'=', 1) + u'/';
        m_web2 = u"http://127.0.0.1:"_s + parts.value(2).section(u'=', 1) + u'/';
        m_backend = u"http://127.0.0.1:"_s + parts.value(3).section(u'=', 1);
        QCOMPARE(parts.value(4).section(u'=', 0, 0), u"backend_tls"_s);
        m_backendTls = u"https://127.0.0.1:"_s + parts.value(4).section(u'=', 1);

        m_profile = createEngineProfile(appDir(), nullptr);
        installPageBridge(m_profile, &m_host);
        m_programWindows = std::make_unique<ProgramWindows>(m_dialogs);
        m_driver.setInterval(100);
        connect(&m_driver, &QTimer::timeout, this, &E2EDevicesTest::driveModal);
    }

    void cleanupTestCase()
    {
        m_window.reset();
        m_server.closeWriteChannel();
        if (!m_server.waitForFinished(5000))
            m_server.kill();
    }

    void init()
    {
        m_driverFailure.clear();
        m_finger = u"sim"_s;
        QFile::remove(cardFile());
        QDir(pressFolder()).removeRecursively();
        writeIni();
        openWindow();
    }

    void cleanup()
    {
        m_driver.stop();
        m_step = nullptr;
        closeWindow();
        QFile::remove(iniPath());
        const QStringList shown = m_dialogs.texts();
        m_dialogs.shown.clear();
        QVERIFY2(m_driverFailure.isEmpty(), qPrintable(m_driverFailure));
        // No test expects a message box.
        QVERIFY2(shown.isEmpty(), qPrintable(shown.join(u" | "_s)));
    }

    // Cards are placed on the simulated readers while the page is open and written through
    // the card access, as the card-making window writes them.
    void loadIcReadsTheCardOnTheReader_data()
    {
        QTest::addColumn<QString>("contactNo"); // empty: no card on the reader
        QTest::addColumn<QString>("m1No");
        QTest::addColumn<QString>("icSettings");
        QTest::addColumn<QString>("expression");
        QTest::addColumn<QString>("expected");

        // The card password in set.ini is the one the cards were made with.
        const QString m1Pwd = u"[ICSET]\nIC_ICPWD=A1B2C3D4E5F6\n"_s;
        const QString contactPwd = u"[ICSET]\nIC_ICPWD=A1B2C3\n"_s;
        QTest::newRow("M1 card, \"3\"") << u"VIP0098"_s << u"M1-20240042"_s << m1Pwd
                                        << u"LoadIC('3')"_s << u"string:M1-20240042"_s;
        QTest::newRow("contact card, \"2\"") << u"VIP0098"_s << u"M1-20240042"_s << contactPwd
                                             << u"LoadIC('2')"_s << u"string:VIP0098"_s;
        QTest::newRow("16 characters on M1") << QString() << u"ABCDEFGHIJKLMNOP"_s << m1Pwd
                                             << u"LoadIC('3')"_s << u"string:ABCDEFGHIJKLMNOP"_s;
        QTest::newRow("IC_ICTYPE decides")
            << u"VIP0098"_s << u"M1-7"_s << m1Pwd + u"IC_ICTYPE=1\n"_s << u"LoadIC('2')"_s
            << u"string:M1-7"_s;
        QTest::newRow("no M1 card")
            << u"VIP0098"_s << QString() << m1Pwd << u"LoadIC('3')"_s << u"string:"_s;
        QTest::newRow("no contact card")
            << QString() << u"M1-7"_s << contactPwd << u"LoadIC('2')"_s << u"string:"_s;
        QTest::newRow("M1 card, wrong password")
            << QString() << u"M1-7"_s << u"[ICSET]\nIC_ICPWD=FFFFFFFFFFFF\n"_s << u"LoadIC('3')"_s
            << u"string:"_s;
        QTest::newRow("contact card, wrong password")
            << u"VIP0098"_s << QString() << u"[ICSET]\nIC_ICPWD=FFFFFF\n"_s << u"LoadIC('2')"_s
            << u"string:"_s;
        QTest::newRow("number argument")
            << u"VIP0098"_s << u"M1-7"_s << m1Pwd << u"LoadIC(3)"_s << u"undefined"_s;
    }
    void loadIcReadsTheCardOnTheReader()
    {
        QFETCH(QString, contactNo);
        QFETCH(QString, m1No);
        QFETCH(QString, icSettings);
        QFETCH(QString, expression);
        QFETCH(QString, expected);
        writeIni(icSettings);
        writeCards(QByteArray("{\"contact\": {\"card\": ") +
                   (contactNo.isEmpty() ? "null" : "\"blank\"") +
                   "}, \"m1\": {\"card\": " + (m1No.isEmpty() ? "null" : "\"blank\"") + "}}");
        if (!contactNo.isEmpty())
            QCOMPARE(WriteCard(cardReaders(), CardTypeContact, contactNo, 0, 9600, u"FFFFFF"_s,
                               u"A1B2C3"_s),
                     int(CardOk));
        if (!m1No.isEmpty())
            QCOMPARE(WriteCard(cardReaders(), CardTypeM1, m1No, 0, 9600, u"FFFFFFFFFFFF"_s,
                               u"A1B2C3D4E5F6"_s),
                     int(CardOk));
        QCOMPARE(call(expression), expected);

        // The card is taken off the reader: the next read finds none.
        writeCards("{}");
        if (expected != u"undefined"_s)
            QCOMPARE(call(expression), u"string:"_s);
    }

    // With [DEVICES] CARDS=pcsc the page's card read goes through a real pcscd (the tests'
    // own, with the virtual reader and virtual cards): an M1 card in one reader and a
    // contact card in the other, each read by its type, and nothing once the card is gone.
    void loadIcReadsTheCardThroughPcsc()
    {
        test::PcscTestBed& bed = test::PcscTestBed::instance();
        QTemporaryDir cards;
        QVERIFY2(bed.start(), qPrintable(bed.error()));
        QVERIFY2(bed.insert(0, test::PcscTestBed::Card::M1, cards.filePath(u"m1.json"_s)),
                 qPrintable(bed.error()));
        QVERIFY2(bed.insert(1, test::PcscTestBed::Card::Sle4442, cards.filePath(u"sle.json"_s)),
                 qPrintable(bed.error()));
        profile::write(iniPath(), u"DEVICES"_s, u"CARDS"_s, u"pcsc"_s);
        QString missing;
        QVERIFY(loadCardReaders(iniPath(), &missing));
        const auto restore = qScopeGuard([&] {
            QString none;
            loadCardLibraries(&none);
            bed.stop();
        });
        QVERIFY(cardReaders().rf.rf_init == pcscCardReaders().rf.rf_init);
        QCOMPARE(WriteCard(cardReaders(), CardTypeM1, u"M1-20240042"_s, 0, 9600, u"FFFFFFFFFFFF"_s,
                           u"A1B2C3D4E5F6"_s),
                 int(CardOk));
        QCOMPARE(WriteCard(cardReaders(), CardTypeContact, u"VIP0098"_s, 0, 9600, u"FFFFFF"_s,
                           u"A1B2C3"_s),
                 int(CardOk));
        profile::write(iniPath(), u"ICSET"_s, u"IC_ICPWD"_s, u"A1B2C3D4E5F6"_s);
        QCOMPARE(call(u"LoadIC('3')"_s), u"string:M1-20240042"_s);
        profile::write(iniPath(), u"ICSET"_s, u"IC_ICPWD"_s, u"A1B2C3"_s);
        QCOMPARE(call(u"LoadIC('2')"_s), u"string:VIP0098"_s);
        QVERIFY(bed.remove(1));
        QCOMPARE(call(u"LoadIC('2')"_s), u"string:"_s);
    }

    // VPic with the test-pattern camera: the person presses "拍照"; the page gets the
    // 280 x 320 photo of the frame's area x 180..459, y 64..383.
    void vpicReturnsTheTestPatternPhoto()
    {
        QPointer<TForm_FaceVerf> seen;
        whenModal([&seen](QWidget* modal) {
            auto* window = dynamic_cast<TForm_FaceVerf*>(modal);
            if (!window || !window->Btn_Cap->isEnabled())
                return false;
            seen = window;
            // The test-pattern camera has its frame once the preview plays, which is when
            // "拍照" is enabled.
            QTest::mouseClick(window->Btn_Cap, Qt::LeftButton);
            return true;
        });
        const QString result = call(u"VPic()"_s);
        QVERIFY(seen.isNull()); // the window is gone again
        checkTestPatternPhoto(result);
    }

    // LoadPic: the person presses "拍照", then "确定".
    void loadPicReturnsTheTestPatternPhoto()
    {
        bool taken = false;
        whenModal([&taken](QWidget* modal) {
            auto* window = dynamic_cast<TForm_Face*>(modal);
            if (!window)
                return false;
            if (!taken && window->Btn_Cap->isEnabled()) {
                QTest::mouseClick(window->Btn_Cap, Qt::LeftButton);
                taken = true;
                return false;
            }
            if (!taken || !window->RzBitBtn1->isEnabled())
                return false;
            QTest::mouseClick(window->RzBitBtn1, Qt::LeftButton);
            return true;
        });
        checkTestPatternPhoto(call(u"LoadPic()"_s));
    }

    // A device window that the person closes with the close box gives "", also after an
    // earlier result of the same function.
    // Whether the device window has got as far as `state`: "preview" (the camera's picture
    // shows), "reader" (the reader is connected), "library" (the reader is connected and the
    // library loaded into it).
    static bool windowReached(QWidget* modal, const QString& state)
    {
        if (state == u"preview"_s) {
            if (auto* face = dynamic_cast<TForm_Face*>(modal))
                return face->Btn_Cap->isEnabled();
            auto* faceVerf = dynamic_cast<TForm_FaceVerf*>(modal);
            return faceVerf && faceVerf->Btn_Cap->isEnabled();
        }
        if (state == u"reader"_s) {
            auto* enroll = dynamic_cast<TForm_Finger*>(modal);
            return enroll && enroll->RzFieldStatus1->text() == u"连接成功"_s;
        }
        auto* verify = dynamic_cast<TForm_FingerVer*>(modal);
        return verify && verify->FMatchType == 2 && !verify->loading();
    }

    void closedWindowGivesEmpty_data()
    {
        QTest::addColumn<QString>("expression");
        QTest::addColumn<QString>("openUntil"); // what the window has done when it is closed
        QTest::newRow("LoadPic") << u"LoadPic()"_s << u"preview"_s;
        QTest::newRow("VPic") << u"VPic()"_s << u"preview"_s;
        QTest::newRow("GetFinger, reader started") << u"GetFinger()"_s << u"reader"_s;
        QTest::newRow("VFinger, library loaded") << u"VFinger('e2e-token')"_s << u"library"_s;
    }
    void closedWindowGivesEmpty()
    {
        QFETCH(QString, expression);
        QFETCH(QString, openUntil);
        g_strPicBase64 = g_strFinger = g_strHYID = u"an earlier result"_s;
        bool closed = false;
        whenModal([&closed, openUntil](QWidget* modal) {
            if (!windowReached(modal, openUntil))
                return false;
            closed = modal->close();
            return true;
        });
        QCOMPARE(call(expression), u"string:"_s);
        QVERIFY(closed);
    }

    // On the demo page: GetFinger with three presses of a new finger, the template stored
    // for a member with the page's helper, then VFinger with one press of the same finger
    // gives that member's id.
    void enrolledFingerIsIdentified()
    {
        const QString finger = u"e2e-carol-right-index"_s;
        whenModal([this, finger](QWidget* modal) {
            if (!dynamic_cast<TForm_Finger*>(modal))
                return false;
            for (int i = 0; i < 3; ++i)
                press(finger);
            return true;
        });
        js(u"document.getElementById('call-GetFinger').click()"_s, kWindowTimeout + kPageTimeout);
        const QString expectedTemplate = SimFingerEngine::enrollTemplate(finger);
        // The page shows a text in double quotes (a template has none inside).
        QCOMPARE(resultLine(u"GetFinger"_s), u'"' + expectedTemplate + u'"');

        js(u"document.getElementById('enroll-userid').value = '3003';"
           u"document.getElementById('enroll-store').click()"_s);
        QTRY_VERIFY_WITH_TIMEOUT(js(u"document.getElementById('enroll-status').textContent"_s)
                                     .toString()
                                     .startsWith(u"已保存: 会员 3003"_s),
                                 kPageTimeout);

        whenModal([this, finger](QWidget* modal) {
            auto* window = dynamic_cast<TForm_FingerVer*>(modal);
            // The press comes once the library is loaded (the count is shown).
            if (!window || window->RzStatusPane5->text().isEmpty())
                return false;
            // alice, bob and the new member.
            if (window->RzStatusPane5->text().toInt() < 3) {
                m_driverFailure = u"templates loaded: "_s + window->RzStatusPane5->text();
                window->reject();
                return true;
            }
            press(finger);
            return true;
        });
        js(u"document.getElementById('call-VFinger').click()"_s, kWindowTimeout + kPageTimeout);
        QCOMPARE(resultLine(u"VFinger"_s), u"\"3003\""_s);
        QVERIFY(QFile::exists(appFile(u"finger.fpl"_s)));
        QCOMPARE(profile::read(appFile(u"finger.fpl"_s), u"CONTENT1"_s, u"3003"_s, {}),
                 expectedTemplate);
    }

    // The same on a reader through libfprint: libfprint's virtual reader with storage, which
    // libfprint switches on through FP_VIRTUAL_DEVICE_STORAGE (set here for libfprint; the
    // program reads no variable). Enrollment takes the five presses the reader asks for; the
    // demo's templates of the simulated reader are skipped and counted.
    void libfprintReaderEnrollsAndIdentifiesFromThePage()
    {
        QTemporaryDir socketDir;
        const test::VirtualReader reader(socketDir.filePath(u"reader"_s));
        qputenv("FP_VIRTUAL_DEVICE_STORAGE", reader.path().toLocal8Bit());
        m_finger = u"libfprint"_s;
        writeIni();
        const QString finger = u"e2e-lena"_s;
        whenModal([this, &reader, finger](QWidget* modal) {
            if (!dynamic_cast<TForm_Finger*>(modal))
                return false;
            for (int i = 0; i < 5; ++i) {
                if (!reader.send(u"SCAN "_s + finger))
                    m_driverFailure = u"the reader took no press"_s;
            }
            return true;
        });
        js(u"document.getElementById('call-GetFinger').click()"_s, kWindowTimeout + kPageTimeout);
        const QString line = resultLine(u"GetFinger"_s);
        QVERIFY2(line.size() > 40 && line.startsWith(u'"') && line.endsWith(u'"'),
                 qPrintable(line));
        const QString enrolled = line.mid(1, line.size() - 2);
        QVERIFY(QByteArray::fromBase64(enrolled.toLatin1()).startsWith("FP3"));

        js(u"document.getElementById('enroll-userid').value = '3004';"
           u"document.getElementById('enroll-store').click()"_s);
        QTRY_VERIFY_WITH_TIMEOUT(js(u"document.getElementById('enroll-status').textContent"_s)
                                     .toString()
                                     .startsWith(u"已保存: 会员 3004"_s),
                                 kPageTimeout);

        int skipped = -1;
        whenModal([this, &reader, &skipped, finger](QWidget* modal) {
            auto* window = dynamic_cast<TForm_FingerVer*>(modal);
            if (!window || window->RzStatusPane5->text().isEmpty())
                return false;
            skipped = window->m_iSkipped();
            if (window->RzStatusPane5->text() != u"1"_s) {
                m_driverFailure = u"templates loaded: "_s + window->RzStatusPane5->text();
                window->reject();
                return true;
            }
            if (!reader.send(u"SCAN "_s + finger))
                m_driverFailure = u"the reader took no press"_s;
            return true;
        });
        js(u"document.getElementById('call-VFinger').click()"_s, kWindowTimeout + kPageTimeout);
        QCOMPARE(resultLine(u"VFinger"_s), u"\"3004\""_s);
        QVERIFY(skipped >= 2); // alice and bob of the simulated reader, at least
    }

    // The demo page has a button and a result line for each of the fourteen functions, and
    // shows what came back as the page got it: a text in quotes, `undefined` as such.
    void demoPageShowsEveryFunction()
    {
        const QStringList names = RegisterPageFunctions();
        for (const QString& name : names) {
            QCOMPARE(js(u"!!document.getElementById('call-"_s + name +
                        u"') && !!document.getElementById('result-"_s + name + u"')"_s)
                         .toBool(),
                     true);
        }
        QCOMPARE(resultLine(u"GetVer"_s), u"\"49\""_s);
        // The page shows an `undefined` as such (VKQ never gives a value).
        js(u"document.getElementById('call-VKQ').click()"_s, kWindowTimeout + kPageTimeout);
        QCOMPARE(resultLine(u"VKQ"_s), u"undefined"_s);
        // LoadIC takes its argument from the card-type choice beside it.
        writeIni(u"[ICSET]\nIC_ICPWD=A1B2C3D4E5F6\n"_s);
        writeCards(R"({"m1": {"card": "blank"}})");
        QCOMPARE(WriteCard(cardReaders(), CardTypeM1, u"DEMO-3"_s, 0, 9600, u"FFFFFFFFFFFF"_s,
                           u"A1B2C3D4E5F6"_s),
                 int(CardOk));
        js(u"document.getElementById('arg-LoadIC').value = '3';"
           u"document.getElementById('call-LoadIC').click()"_s);
        QCOMPARE(resultLine(u"LoadIC"_s), u"\"DEMO-3\""_s);
    }

    // GetSeri twice: the same 40 characters, SERI written once.
    void serialIsStable()
    {
        const QString first = call(u"GetSeri()"_s);
        const QString seri = profile::read(iniPath(), u"SYSTEM"_s, u"SERI"_s, {});
        QCOMPARE(seri.size(), 32);
        QCOMPARE(first, u"string:"_s + GetDiskSerial() + seri);
        QCOMPARE(first.size(), 7 + 40);
        struct stat before
        {
        };
        QCOMPARE(::stat(QFile::encodeName(iniPath()).constData(), &before), 0);
        const QByteArray text = [] {
            QFile f(iniPath());
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();

        QCOMPARE(call(u"GetSeri()"_s), first);
        struct stat after
        {
        };
        QCOMPARE(::stat(QFile::encodeName(iniPath()).constData(), &after), 0);
        // Written files are replaced by a rename: the same inode means no second write.
        QCOMPARE(after.st_ino, before.st_ino);
        QFile f(iniPath());
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), text);
        QCOMPARE(text.count("SERI="), 1);
    }

    // VKQ from the demo page's button opens the real punch clock with the page's token. Once
    // it has the punch ways, the shifts (over https, trusted through the demo CA) and the
    // reader, the person picks the shift "晚班", types attendance number 8001 and presses
    // Enter; the demo backend records 张三's punch with that number, shift and token. The
    // person closes the window with its close box and the page gets `undefined`.
    void punchClockSendsAPunchByNumber()
    {
        closeWindow();
        openWindow(true);
        const qsizetype punchesBefore = receivedPunches().size();

        QPointer<TForm_KQDK> seen;
        QString tokenInWindow, shift, shown;
        bool cleared = false;
        bool closed = false;
        // The punch goes out on the window's worker: each stage waits for its cause (the
        // window ready, the answer shown, the display cleared) across the driver's tries,
        // and the window's event loop runs in between.
        enum class Stage
        {
            Ready, // waiting for the ways, the shifts and the reader
            Sent,  // Enter pressed: waiting for the answer in the display
            Shown, // the answer shown with the entry held: waiting for the display to clear
        } stage = Stage::Ready;
        whenModal([&](QWidget* modal) {
            auto* window = dynamic_cast<TForm_KQDK*>(modal);
            if (!window)
                return false;
            switch (stage) {
            case Stage::Ready: {
                if (window->shiftButtons().size() != 4 || window->ED_CARDNO->isHidden() ||
                    !window->ED_CARDNO->isEnabled() || window->LB_FINGER->text().isEmpty() ||
                    !window->RzPanel_Wait->isHidden() || !window->LB_YG->text().isEmpty())
                    return false;
                seen = window;
                tokenInWindow = window->m_strToken;
                TButtonPanel* evening = window->shiftButtons().value(1);
                shift = evening->text();
                QTest::mouseClick(evening, Qt::LeftButton);
                QTest::keyClicks(window->ED_CARDNO, u"8001"_s);
                QTest::keyClick(window->ED_CARDNO, Qt::Key_Return);
                stage = Stage::Sent;
                return false;
            }
            case Stage::Sent:
                // The answer shows for a second with the entry held.
                if (window->LB_YG->text().isEmpty())
                    return false;
                shown = window->LB_YG->text() + u" | "_s + window->LB_BC->text();
                stage = Stage::Shown;
                return false;
            case Stage::Shown:
                // Then the display clears and the entry is free again.
                if (!window->ED_CARDNO->isEnabled() || !window->LB_YG->text().isEmpty())
                    return false;
                cleared = true;
                closed = window->close();
                return true;
            }
            return false;
        });
        js(u"document.getElementById('call-VKQ').click()"_s, kWindowTimeout + kPageTimeout);
        QVERIFY(closed);
        QVERIFY(seen.isNull()); // the window is gone again
        QCOMPARE(resultLine(u"VKQ"_s), u"undefined"_s);
        QCOMPARE(tokenInWindow, kToken);
        QCOMPARE(shift, u"晚班"_s);
        QCOMPARE(shown, u"张三(YG001) | 晚班 上班"_s);
        QVERIFY(cleared);

        const QJsonArray punches = receivedPunches();
        QCOMPARE(punches.size(), punchesBefore + 1);
        const QJsonObject punch = punches.last().toObject();
        QCOMPARE(punch.value(u"ygname"_s).toString(), u"张三"_s);
        QCOMPARE(punch.value(u"kqname"_s).toString(), u"晚班 上班"_s);
        const QJsonObject request = punch.value(u"request"_s).toObject();
        QCOMPARE(request.value(u"token"_s).toString(), kToken);
        QCOMPARE(request.value(u"v_kqno"_s).toString(), u"8001"_s);
        QCOMPARE(request.value(u"i_kqid"_s).toString(), u"2"_s);
        QCOMPARE(request.value(u"i_step"_s).toString(), u"1"_s);
        QVERIFY(!request.contains(u"i_ygid"_s));
    }
};

int main(int argc, char** argv)
{
    // The simulated reader libraries go beside the copy too.
    const int outer = shopshell::test::runInOwnFolder(
        argc, argv, {contactLibraryFileName(), contactlessLibraryFileName()});
    if (outer >= 0)
        return outer;
    registerPageScheme();
    prepareEngineLocale();
    QApplication app(argc, argv);
    E2EDevicesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_e2e_devices.moc"
