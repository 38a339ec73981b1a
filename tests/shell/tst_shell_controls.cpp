// The main window's controls with the real engine against the demo backend on loopback:
// zoom, the floating panels, the trimmed context menu, keys kept from the page, the
// developer tools, pop-ups, the settings menu (through test doubles of the module,
// update, card and "open" services) and downloads.
//
// set.ini, finger.fpl and downloads sit beside the executable, so the test first copies
// itself into a temporary folder and runs from there.
#include "FakeDialogs.h"
#include "LoopbackServer.h"
#include "OwnFolder.h"
#include "ScriptWait.h"
#include "StepClock.h"
#include "TestPaths.h"
#include "common/AppDir.h"
#include "common/Profile.h"
#include "shell/BrowserEngine.h"
#include "shell/MiniBrowserFrm.h"
#include "shell/ProgramWindows.h"
#include "shell/SaveDialog.h"
#include "shell/Translations.h"
#include "shell/WindowControls.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QLibraryInfo>
#include <QMenu>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QTranslator>
#include <QWebEngineDownloadRequest>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QtWebEngineCore/qtwebenginecoreglobal.h>

#include <memory>
#include <stdexcept>

using namespace shopshell;
using namespace Qt::StringLiterals;
using shelltest::StepClock;
using test::FakeDialogs;

namespace {

// Answers the save dialog as the test says and remembers what it was offered.
class FakeSaveDialog final : public ISaveDialog
{
public:
    // Selects the answer returned by askSavePath: the offered path unchanged, an empty string
    // (read as refusal), or the fixed `path` set by the test.
    enum class Mode
    {
        Accept, // the offered path
        Cancel,
        Path, // `path`
    };
    // Reset to Accept for each case, because init() assigns a fresh FakeSaveDialog.
    Mode mode = Mode::Accept;
    QString path;
    // Every proposed path in call order, so a test can check both how many times the user was
    // asked and which folder and name were proposed.
    QStringList offered;

    // Records the proposal before answering, so `offered` grows even when the answer is Cancel.
    QString askSavePath(const QString& proposedPath) override
    {
        offered.append(proposedPath);
        switch (mode) {
        case Mode::Accept:
            return proposedPath;
        case Mode::Cancel:
            return {};
        case Mode::Path:
            return path;
        }
        // Reached only if `mode` holds a value outside the three enumerators; it answers like
        // Cancel.
        return {};
    }
};

// The services behind the menu commands, as test doubles. Modules behave like the real
// check: a file beside the executable is started only when it is listed as verified.
struct FakeCommands
{
    // File names the module check treats as verified; tests add to it before openWindow(), because
    // hooks() captures `this` and reads the list at call time.
    QStringList verified;
    // Names actually started: only files that exist beside the executable and are listed in
    // `verified`.
    QStringList started;
    // Each installer request as path and name joined, for example "/download/" plus "print.exe"
    // gives "/download/print.exe".
    QStringList installerUrls;
    QStringList opened;
    int updates = 0;
    int cardWindows = 0;
    int reprints = 0;
    int deviceChecks = 0;
    int exports = 0;
    // Copied into the hooks as is; an unset function reaches the window empty, and the plain
    // version text is then expected alone.
    std::function<QString()> aboutDetails; // what the about box adds (none when empty)
    // Empty by default, and every hook passes a non-empty name, so nothing throws unless a test
    // sets this.
    QString throwFrom;                     // the hook that throws (its name)

    // The error text built here is exactly what errorsOfCommandsAreShown expects in the error
    // dialog. So the window must show the exception's message unchanged.
    void maybeThrow(const QString& hook) const
    {
        if (throwFrom == hook)
            throw std::runtime_error(("设备错误: " + hook.toStdString() + " 失败"));
    }

    // Each lambda captures `this`, so the member must outlive the window; cleanup() closes the
    // window before init() replaces this object.
    TMiniBrowserFrm::MenuCommands hooks()
    {
        TMiniBrowserFrm::MenuCommands c;
        // Returns false only when the file is absent, which the tests pair with an installer
        // request. A present file returns true whether or not it starts, so an unverified file
        // leads to neither a start nor an installer.
        c.startModuleIfVerified = [this](const QString& name) {
            maybeThrow(u"start"_s);
            if (!QFile::exists(appFile(name)))
                return false;
            if (verified.contains(name))
                started.append(name);
            return true;
        };
        c.runModuleInstaller = [this](const QString& path, const QString& name) {
            maybeThrow(u"install"_s);
            installerUrls.append(path + name);
        };
        c.checkUpdate = [this] {
            maybeThrow(u"update"_s);
            ++updates;
        };
        c.openCardSettings = [this] {
            maybeThrow(u"card"_s);
            ++cardWindows;
        };
        c.reprintLastReceipt = [this] {
            maybeThrow(u"reprint"_s);
            ++reprints;
        };
        c.openExternal = [this](const QUrl& url) {
            maybeThrow(u"open"_s);
            opened.append(url.toString());
        };
        // These two hooks never call maybeThrow, so no row of errorsOfCommandsAreShown can make
        // them fail.
        c.deviceCheck = [this] { ++deviceChecks; };
        c.exportDiagnostics = [this] { ++exports; };
        c.aboutDetails = aboutDetails;
        return c;
    }
};

// The states of the requests of one download that the window refused.
const QList<QWebEngineDownloadRequest::DownloadState> kRefusedOnce{
    QWebEngineDownloadRequest::DownloadCancelled};

// What the window showed at one notice of a download.
struct DownloadSnapshot
{
    // The QWebEngineDownloadRequest state stored as int; comparisons against the enum values
    // convert it back implicitly.
    int state;
    QString progress;
    QString path;
    QString status;
    // Width of the download panel at that moment; 0 when hidden, 420 while a download runs.
    int panelWidth;
    bool panelVisible;
    bool pageEnabled;
    bool downloading;
};

} // namespace

// Each private slot is one Qt Test case; init() and cleanup() run around every case, so each case
// opens its own window on a freshly written set.ini.
class ShellControlsTest : public QObject
{
    Q_OBJECT

public:
    // The window goes first because its page uses m_profile; Qt WebEngine expects every page of a
    // profile to be deleted before the profile itself.
    ~ShellControlsTest() override
    {
        m_window.reset();
        delete m_profile;
    }

private:
    // The demo server started once for the whole run in initTestCase() and stopped in
    // cleanupTestCase().
    QProcess m_server;
    // Base URLs of the demo server's two web ports, each ending in "/" so page names can be
    // appended directly.
    QString m_web1;
    QString m_web2;
    // The backend URL has no trailing slash; it is written as DOWN in set.ini.
    QString m_backend;
    QWebEngineProfile* m_profile = nullptr;
    FakeDialogs m_dialogs;
    FakeSaveDialog m_save;
    FakeCommands m_commands;
    StepClock m_clock;
    std::unique_ptr<TMiniBrowserFrm> m_window;
    // URLs reported by the window's loadEndHandled signal, in order; load() and openWindow() wait
    // on its growth.
    QList<QUrl> m_loadEnds;
    // One entry per progress or state notice of a download the window took; filled by
    // recordDownloads().
    QList<DownloadSnapshot> m_snapshots;
    // The state of each download request once the window had seen it: in progress when it
    // took the download, cancelled when it refused it.
    QList<QWebEngineDownloadRequest::DownloadState> m_requestStates;
    // Filled by recordLoadStarts(); staying empty proves the page started no navigation.
    QList<QUrl> m_loadStarts;
    // Stands in for the system's download folder.
    std::unique_ptr<QTemporaryDir> m_downloadDir;

    // Valid only after init() has created m_downloadDir; it changes for every case.
    QString downloadFolder() const { return m_downloadDir->path(); }

    static QString iniPath() { return appFile(u"set.ini"_s); }

    // Writes set.ini with CRLF line ends: a [HOSTS] section naming both web servers and the
    // backend, plus a [SYSTEM] section only when lines are given. For example,
    // writeIni({"ZOOM=9"}) appends "[SYSTEM]\r\nZOOM=9\r\n". The file is truncated, so any earlier
    // ZOOM disappears.
    void writeIni(const QStringList& system = {})
    {
        QFile f(iniPath());
        // QVERIFY returns from this void helper on failure, so a caller continues with a missing
        // or stale set.ini; the test is then already marked failed.
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QString text = u"[HOSTS]\r\nWEB1="_s + m_web1 + u"\r\nWEB2="_s + m_web2 + u"\r\nDOWN="_s +
                       m_backend + u"\r\n"_s;
        if (!system.isEmpty())
            text += u"[SYSTEM]\r\n"_s + system.join(u"\r\n"_s) + u"\r\n"_s;
        f.write(text.toUtf8());
    }

    // Opens the window with the fakes and waits for the first page.
    void openWindow(bool withCommands = true)
    {
        // Cleared first, so the wait below sees the new window's first page and not one left from
        // an earlier case.
        m_loadEnds.clear();
        // The empty braces leave the commands empty; they are filled only when withCommands is
        // true. openWindow(false) therefore gives a window with no menu services.
        TMiniBrowserFrm::Deps deps{m_dialogs, m_clock, m_profile, {}};
        if (withCommands)
            deps.commands = m_commands.hooks();
        deps.saveDialog = &m_save;
        // Read lazily, so the window always proposes the current case's temporary folder.
        deps.downloadLocation = [this] { return downloadFolder(); };
        m_window = std::make_unique<TMiniBrowserFrm>(deps);
        // Connected before show(), so the first page's load end cannot slip past the wait below.
        connect(m_window.get(), &TMiniBrowserFrm::loadEndHandled, this,
                [this](const QUrl& url) { m_loadEnds.append(url); });
        // 1366x768 is the size the panel positions in the zoom test are computed from.
        m_window->resize(1366, 768);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        // The window counts as ready only after it reports its first load end, which can take up
        // to 20 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(!m_loadEnds.isEmpty(), 20000);
    }

    // Waits for one more load end than before the call, then for the document to finish loading.
    // Scripts run afterwards therefore see the complete page and can find elements such as
    // 'download-report'.
    void load(const QUrl& url)
    {
        const qsizetype before = m_loadEnds.size();
        m_window->browser()->loadUrl(url);
        QTRY_VERIFY_WITH_TIMEOUT(m_loadEnds.size() > before, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(js(u"document.readyState"_s).toString(), u"complete"_s, 10000);
    }

    // Runs the script in the current page and blocks until its result arrives; a statement list
    // returns its last value, which is why the scripts here end in "true".
    QVariant js(const QString& script)
    {
        return test::runScriptAndWait(*m_window->browser(), script);
    }

    // Closes the window as the program does: hidden first, freed from the event loop. The
    // next case starts once it is gone.
    void closeWindow()
    {
        // Safe to call twice: cleanup() calls it after cases that already closed the window
        // themselves.
        if (!m_window)
            return;
        m_window->close();
        // QPointer clears itself when the object is destroyed, which lets the wait below notice
        // the deferred deletion.
        const QPointer<TMiniBrowserFrm> closing = m_window.release();
        closing->deleteLater();
        // Waits for the event loop to run deleteLater, so the next case's window never overlaps
        // this one.
        QTRY_VERIFY(closing.isNull());
    }

    // Looks the widget up by object name among all descendants of the window. A missing name
    // aborts the whole run through qFatal instead of returning null into the caller.
    template <typename T> T* child(const QString& name)
    {
        T* w = m_window->findChild<T*>(name);
        if (!w)
            qFatal("no child %s", qPrintable(name));
        return w;
    }

    // A plain prefix test on the full URL string, for example any page under m_web1 passes with
    // m_web1 as base.
    static bool isPageOf(const QUrl& url, const QString& base)
    {
        return url.toString().startsWith(base);
    }

    // The focus proxy is the widget that actually receives input. It is fetched anew on each call
    // because the engine can replace it on navigation, and a cached pointer would then be stale.
    QWidget* pageWidget() const { return m_window->browser()->view()->focusProxy(); }

    // Puts a key recorder and a focused input into the page.
    void prepareKeyPage()
    {
        // The listener runs in the capture phase and skips bare modifier keys. A chord such as
        // Ctrl+Shift+F12 is therefore recorded as "F12" alone, and the expected lists only need
        // the main keys.
        js(u"window.keys = [];"
           u"document.addEventListener('keydown', function (e) {"
           u"  if (['Control', 'Shift', 'Alt', 'Meta'].indexOf(e.key) < 0) window.keys.push(e.key);"
           u"}, true);"
           u"var f = document.createElement('input'); f.id = 'keyfield';"
           u"document.body.appendChild(f); f.focus(); true"_s);
        // Both the window and the view must be active for key events from QTest to reach the
        // page's field.
        m_window->activateWindow();
        m_window->browser()->view()->setFocus();
        // The page has the focus, and its field within it.
        QTRY_VERIFY_WITH_TIMEOUT(pageWidget()->hasFocus(), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(
            js(u"document.hasFocus() ? document.activeElement.id : 'no focus'"_s).toString(),
            u"keyfield"_s, 5000);
    }

    // Every navigation the page starts from now on, in order, into m_loadStarts.
    void recordLoadStarts()
    {
        // Clears earlier starts but connects again on each call; a case calls it once, and the
        // connection ends with the page.
        m_loadStarts.clear();
        connect(m_window->browser()->page(), &QWebEnginePage::loadingChanged, this,
                [this](const QWebEngineLoadingInfo& info) {
                    // Only starts are recorded; finishes and failures of the same navigation would
                    // duplicate entries.
                    if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus)
                        m_loadStarts.append(info.url());
                });
    }

    // A point of the page's element in widget coordinates (the page runs at 100%).
    QPoint elementCentre(const QString& id)
    {
        // Computes the element's centre from getBoundingClientRect in CSS pixels, which equals
        // widget pixels only at 100% zoom.
        const QVariantList r = js(u"(function(){var r=document.getElementById('"_s + id +
                                  u"').getBoundingClientRect();"
                                  u"return [r.left + r.width / 2, r.top + r.height / 2];})()"_s)
                                   .toList();
        // A missing element makes the script throw and return no list; the caller then gets a null
        // point and its QVERIFY fails.
        if (r.size() != 2)
            return {};
        return {qRound(r[0].toDouble()), qRound(r[1].toDouble())};
    }

    // A button on the page whose click handler calls window.open `times` times; the
    // user clicks it.
    void clickButtonThatOpens(const QString& url, int times = 1)
    {
        // Reuses an existing 'opener' button and only replaces its handler. Repeated calls in one
        // case keep a single button at the same place: left 30, top 80, 120x40, so its centre is
        // (90, 100).
        js(u"var b = document.getElementById('opener') || document.createElement('button');"
           u"b.id = 'opener'; b.textContent = 'open';"
           u"b.style.cssText = 'position:fixed;left:30px;top:80px;width:120px;height:40px';"
           u"b.onclick = function () { for (var i = 0; i < "_s +
           QString::number(times) + u"; i++) window.open("_s + jsStringLiteral(url) +
           u"); };"
           u"document.body.appendChild(b); true"_s);
        const QPoint at = elementCentre(u"opener"_s);
        QVERIFY(!at.isNull());
        // A real mouse click, so window.open runs inside a user gesture, unlike the same call made
        // from js().
        QTest::mouseClick(pageWidget(), Qt::LeftButton, {}, at);
    }

    void recordDownloads()
    {
        // Cleared here, so records only start from the moment the case asks for them.
        m_snapshots.clear();
        m_requestStates.clear();
        // Connected after the window: each snapshot shows what the window made of a notice.
        // The engine starts a download only when the request leaves this notice taken.
        connect(m_window->browser(), &BrowserView::downloadRequested, this,
                [this](QWebEngineDownloadRequest* item) {
                    // The state is taken after the window's own handler has returned, since Qt
                    // calls slots in connection order. It is therefore the window's decision that
                    // is recorded.
                    m_requestStates.append(item->state());
                    if (item->state() == QWebEngineDownloadRequest::DownloadRequested)
                        return; // refused in the save dialog
                    // Reads all labels and panels at the moment of each notice, so later
                    // assertions can check what was on screen while the transfer ran, not just at
                    // the end.
                    const auto snap = [this, item] {
                        // Uses child(), which goes through m_window; a notice arriving after the
                        // window was destroyed would abort the run, which is why the connections
                        // below are tied to a child of the window.
                        m_snapshots.append({int(item->state()), child<QLabel>(u"LB_DOWN"_s)->text(),
                                            child<QLabel>(u"LB_PATH"_s)->text(),
                                            child<QLabel>(u"RzStatusPane1"_s)->text(),
                                            child<QFrame>(u"P_DownInfo"_s)->width(),
                                            child<QFrame>(u"P_DownInfo"_s)->isVisible(),
                                            m_window->browser()->isEnabled(),
                                            m_window->downloading()});
                    };
                    // Tied to an object of the window's (not the window: it drops its own
                    // connections to an item that ended): the profile cancels what is left
                    // when it goes, after the window.
                    auto* context = new QObject(m_window.get());
                    // Progress notices and state changes both snapshot; the final Completed or
                    // Interrupted state therefore always appears as the last entry.
                    connect(item, &QWebEngineDownloadRequest::receivedBytesChanged, context, snap);
                    connect(item, &QWebEngineDownloadRequest::stateChanged, context, snap);
                });
    }

    // Compares only the start of the status text, so a status with extra text after the expected
    // prefix still passes.
    void verifyPageGivenBack(const QString& status)
    {
        QCOMPARE(child<QLabel>(u"RzStatusPane1"_s)->text().left(status.size()), status);
        // A zero width together with a hidden panel and an enabled page means the window no longer
        // counts a download.
        QCOMPARE(child<QFrame>(u"P_DownInfo"_s)->width(), 0);
        QVERIFY(!child<QFrame>(u"P_DownInfo"_s)->isVisible());
        QVERIFY(m_window->browser()->isEnabled());
        QVERIFY(!m_window->downloading());
    }

private Q_SLOTS:
    void initTestCase()
    {
        // The server is given --stdin and is expected to print one line "PORTS a=p1 b=p2 c=p3"
        // before serving.
        m_server.setProgram(u"python3"_s);
        m_server.setArguments({test::sourceDir() + u"/demo/server.py"_s, u"--stdin"_s});
        m_server.start();
        QVERIFY(m_server.waitForStarted(10000));
        QVERIFY(m_server.waitForReadyRead(10000));
        // For example "PORTS x=8001 y=8002 z=8003" gives the web bases on ports 8001 and 8002 with
        // a trailing slash, and the backend on port 8003 without one; only the text after each '='
        // is used.
        const QStringList parts = QString::fromUtf8(m_server.readLine()).trimmed().split(u' ');
        // A missing or different first word fails here, before any URL is built from absent parts.
        QCOMPARE(parts.value(0), u"PORTS"_s);
        m_web1 = u"http://127.0.0.1:"_s + parts.value(1).section(u'=', 1) + u'/';
        m_web2 = u"http://127.0.0.1:"_s + parts.value(2).section(u'=', 1) + u'/';
        m_backend = u"http://127.0.0.1:"_s + parts.value(3).section(u'=', 1);
        // One profile for all cases: each window of this run shares its storage and its default
        // download path.
        m_profile = createEngineProfile(appDir(), nullptr);
    }

    void cleanupTestCase()
    {
        // Destroys any window still open before the server goes, so no page is left loading from a
        // dead server.
        m_window.reset();
        // Closing the server's standard input, which it was started to watch, asks it to end; it
        // is killed only if it is still running after five seconds.
        m_server.closeWriteChannel();
        if (!m_server.waitForFinished(5000))
            m_server.kill();
    }

    void init()
    {
        // A new empty folder per case; the previous one is deleted with its files when the
        // unique_ptr is reassigned.
        m_downloadDir = std::make_unique<QTemporaryDir>();
        // Assigning fresh objects resets modes, recorded offers, counters and the throwing hook
        // between cases.
        m_save = FakeSaveDialog();
        m_commands = FakeCommands();
        writeIni();
    }

    void cleanup()
    {
        // The window is closed before files are removed, so it cannot write to set.ini again after
        // its removal.
        closeWindow();
        // Every file a case may create beside the executable, removed whether the case created it
        // or not; a missing file is ignored by QFile::remove.
        for (const QString& name :
             {u"set.ini"_s, u"finger.fpl"_s, u"report.xlsx"_s, u"fingersetup.exe"_s, u"print.exe"_s,
              u"SunloginClient.exe"_s, u"outside.xlsx"_s, u"slow.bin"_s})
            QFile::remove(appFile(name));
        // Any dialog a case left unchecked fails the case here. Cases that expect a dialog
        // therefore clear m_dialogs.shown after checking it.
        const QStringList shown = m_dialogs.texts();
        m_dialogs.shown.clear();
        m_dialogs.nextAnswers.clear();
        QVERIFY2(shown.isEmpty(), qPrintable(shown.join(u" | "_s)));
    }

    // ---- zoom and panels ---------------------------------------------------------------

    void zoomButtonsMoveTheSliderAndAreRemembered()
    {
        openWindow();
        auto* panel = child<QFrame>(u"P_ZOOM"_s);
        auto* slider = child<QSlider>(u"TrackBar1"_s);
        auto* caption = child<QPushButton>(u"RBtn_Zoom"_s);
        // The zoom panel starts hidden, at position 6, which is 100%.
        QVERIFY(!panel->isVisible());
        QCOMPARE(caption->text(), u"显示 100%"_s);
        QCOMPARE(slider->minimum(), 6);
        QCOMPARE(slider->maximum(), 11);
        QCOMPARE(slider->value(), 6);
        // Chromium reports page zoom through devicePixelRatio, so the expected ratio at each step
        // is this baseline times the step's factor.
        const double natural = js(u"window.devicePixelRatio"_s).toDouble();

        QTest::mouseClick(caption, Qt::LeftButton);
        QVERIFY(panel->isVisible());
        QCOMPARE(panel->size(), QSize(265, 86));
        // The panel sits 25 px from the right and 65 px from the bottom; at 1366x768 that is
        // (1366-265-25, 768-86-65) = (1076, 617).
        QCOMPARE(panel->pos(), QPoint(m_window->width() - 265 - 25, m_window->height() - 86 - 65));

        const struct
        {
            const char* button;
            int position;
            const char* caption;
            double factor;
        } steps[] = {{"RzButton3", 8, "显示125%", 1.25},
                     {"RzButton4", 10, "显示175%", 1.75},
                     {"RzButton2", 6, "显示100%", 1.0}};
        for (const auto& step : steps) {
            QTest::mouseClick(child<QPushButton>(QString::fromLatin1(step.button)), Qt::LeftButton);
            QCOMPARE(slider->value(), step.position);
            QCOMPARE(caption->text(), QString::fromUtf8(step.caption));
            // Every step is written to [SYSTEM] ZOOM at once, as the slider position rather than
            // the percentage.
            QCOMPARE(profile::read(iniPath(), u"SYSTEM"_s, u"ZOOM"_s, {}),
                     QString::number(step.position));
            QTRY_COMPARE_WITH_TIMEOUT(js(u"window.devicePixelRatio"_s).toDouble(),
                                      natural * step.factor, 5000);
        }

        // The slider itself, every position.
        const int percents[] = {100, 110, 125, 150, 175, 200};
        // Position p maps to percents[p - 6], for example 9 gives 150; setValue alone must update
        // caption, zoom and set.ini.
        for (int position = 6; position <= 11; ++position) {
            slider->setValue(position);
            const int percent = percents[position - 6];
            QCOMPARE(caption->text(), u"显示"_s + QString::number(percent) + u'%');
            QCOMPARE(m_window->browser()->zoomPercent(), percent);
            QCOMPARE(profile::read(iniPath(), u"SYSTEM"_s, u"ZOOM"_s, {}),
                     QString::number(position));
        }

        // RzBitBtn1 only hides the panel; the zoom chosen stays.
        QTest::mouseClick(child<QPushButton>(u"RzBitBtn1"_s), Qt::LeftButton);
        QVERIFY(!panel->isVisible());
    }

    // The zoom stored last is restored; a value the program never writes is said once (and
    // the nearest position used), nothing is said for a slider position.
    void zoomIsRestoredAtStart_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("position");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("message");
        // Each row gives the stored text, the slider position it must end at, the caption at
        // start, and the single error text (empty when none is expected). At position 6 the start
        // caption keeps the spaced form it had before any change.
        QTest::newRow("150%") << u"9"_s << 9 << u"显示150%"_s << QString();
        // Out-of-range numbers are clamped: 15 goes to 11 (200%), and 3 or text goes to 6 (100%).
        QTest::newRow("above the range")
            << u"15"_s << 11 << u"显示200%"_s
            << u"设置文件中的 ZOOM=15 无法识别（应为6到11之间的整数），页面按200%显示。"_s;
        QTest::newRow("below the range")
            << u"3"_s << 6 << u"显示 100%"_s
            << u"设置文件中的 ZOOM=3 无法识别（应为6到11之间的整数），页面按100%显示。"_s;
        QTest::newRow("not a number")
            << u"abc"_s << 6 << u"显示 100%"_s
            << u"设置文件中的 ZOOM=abc 无法识别（应为6到11之间的整数），页面按100%显示。"_s;
    }
    void zoomIsRestoredAtStart()
    {
        QFETCH(QString, stored);
        QFETCH(int, position);
        QFETCH(QString, caption);
        QFETCH(QString, message);
        // The stored value goes into [SYSTEM] before the window opens, because the zoom is read
        // while the window starts.
        writeIni({u"ZOOM="_s + stored});
        openWindow();
        if (!message.isEmpty()) {
            QCOMPARE(m_dialogs.shown.size(), 1);
            QCOMPARE(m_dialogs.shown[0].kind, FakeDialogs::Shown::Error);
            QCOMPARE(m_dialogs.shown[0].text, message);
            // Cleared so cleanup() does not count the expected message as an unexpected one.
            m_dialogs.shown.clear();
        }
        QCOMPARE(child<QSlider>(u"TrackBar1"_s)->value(), position);
        QCOMPARE(child<QPushButton>(u"RBtn_Zoom"_s)->text(), caption);
        QCOMPARE(m_window->browser()->zoomPercent(), zoomPercentForPosition(position));
        // Starting writes nothing back.
        QCOMPARE(profile::read(iniPath(), u"SYSTEM"_s, u"ZOOM"_s, {}), stored);
        // The zoom also holds on the next page of another server; nothing more is said.
        load(QUrl(m_web2 + u"login.html"_s));
        // The check runs after loading a page of the second server, so the zoom must be applied to
        // each new page and not just to the first.
        QCOMPARE(m_window->browser()->zoomPercent(), zoomPercentForPosition(position));
        QVERIFY(m_dialogs.shown.isEmpty());
    }

    void panelsFollowTheWindowSize()
    {
        openWindow();
        // Two sizes on either side of the start size, checking that moving the panels does not
        // depend on growing or shrinking.
        for (const QSize size : {QSize(1085, 700), QSize(1400, 900)}) {
            m_window->resize(size);
            // resize() can be applied later by the window system, so this waits until the size has
            // actually taken effect.
            QTRY_COMPARE(m_window->size(), size);
            // Same offsets as at start: 290 = 265 + 25 and 151 = 86 + 65; at 1085x700 the panel is
            // at (795, 549).
            QCOMPARE(child<QFrame>(u"P_ZOOM"_s)->pos(),
                     QPoint(size.width() - 290, size.height() - 151));
            QCOMPARE(child<QFrame>(u"P_DownInfo"_s)->pos(), downInfoPos(size.width()));
        }
        // After the loop the window is 1400 wide. An x of 700 - 210 means the download panel is
        // centred for its 420 px width.
        QCOMPARE(child<QFrame>(u"P_DownInfo"_s)->x(), 700 - 210);
    }

    // ---- context menu, keys, developer tools ------------------------------------------

    void contextMenuIsTrimmed_data()
    {
        // Runs once on plain page text and once on a text field whose content is selected.
        QTest::addColumn<bool>("onInput");
        QTest::newRow("page") << false;
        QTest::newRow("input field") << true;
    }
    void contextMenuIsTrimmed()
    {
        QFETCH(bool, onInput);
        openWindow();
        load(QUrl(m_web1 + u"index.html"_s));
        // A fixed block at left 20, top 20, 300x40, so the right-click at (60, 40) below lands
        // inside it on either row.
        js(u"var t = document.createElement('div'); t.id = 'target';"
           u"t.style.cssText = 'position:fixed;left:20px;top:20px;width:300px;height:40px;"
           u"background:#eee';"
           u"t.innerHTML = "_s +
           (onInput ? u"'<input id=\"box\" value=\"text\" style=\"width:290px\">'"_s
                    : u"'text of the page'"_s) +
           u"; document.body.appendChild(t); "_s +
           (onInput ? u"document.getElementById('box').select();"_s : QString()) + u" true"_s);
        QList<int> ids;
        QStringList labels;
        // beforeContextMenu hands over the model before the menu is shown, so the ids are those
        // left after the window trimmed them.
        connect(m_window->browser(), &BrowserView::beforeContextMenu, this,
                [&](ContextMenuModel& model) {
                    for (int i = 0; i < model.count(); ++i)
                        ids.append(model.commandIdAt(i));
                });
        QTest::mouseClick(pageWidget(), Qt::RightButton, {}, QPoint(60, 40));
        QTRY_VERIFY_WITH_TIMEOUT(!ids.isEmpty(), 10000);
        // None of these ids may survive; the failure message names the id that did.
        for (const int gone : {100, 101, 104, 110, 111, 130, 131, 132})
            QVERIFY2(!ids.contains(gone), qPrintable(QString::number(gone)));
        // Id 102 must appear exactly once and close the list, and the list must not begin with a
        // separator.
        QCOMPARE(ids.count(102), 1);
        QCOMPARE(ids.last(), 102);
        QVERIFY(ids.first() != ContextMenuModel::kSeparator);
        if (onInput) {
            // Editing stays: cut, copy, paste, select all.
            for (const int kept : {112, 113, 114, 116})
                QVERIFY2(ids.contains(kept), qPrintable(QString::number(kept)));
        }

        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<QMenu*>(QApplication::activePopupWidget()), 5000);
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        // The shown menu ends with the window's own reload item, whatever the engine offered.
        QCOMPARE(menu->actions().last()->text(), u"刷新"_s);
        for (QAction* a : menu->actions())
            labels.append(a->text());
        // "刷新" reloads the page.
        const qsizetype before = m_loadEnds.size();
        menu->actions().last()->trigger();
        menu->close();
        QTRY_VERIFY_WITH_TIMEOUT(m_loadEnds.size() > before, 10000);
        QCOMPARE(m_loadEnds.last().toString(), m_web1 + u"index.html"_s);
    }

    void contextMenuKeepsOnlyEditingAndReload_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<bool>("selectTarget");
        QTest::addColumn<QStringList>("labels");
        // The engine's words as its Chinese catalog gives them.
        const auto word = [](const char* source) {
            QTranslator translator;
            if (!translator.load(u"qtwebengine_zh_CN"_s,
                                 QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
                return u"(no catalog)"_s;
            return translator.translate("RenderViewContextMenuQt", source);
        };
        const QString cut = word("Cut"), copy = word("Copy"), paste = word("Paste");
        const QString all = word("Select all");
        // For links and images only the reload item may remain; an input keeps its four edit
        // commands; selected plain text keeps copy.
        QTest::newRow("link") << u"<a id=\"target\" href=\"login.html\">a link to a page</a>"_s
                              << false << QStringList{u"刷新"_s};
        QTest::newRow("image")
            << u"<img id=\"target\" width=\"200\" height=\"30\" src=\"data:image/png;base64,"
               u"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==\">"_s
            << false << QStringList{u"刷新"_s};
        QTest::newRow("input") << u"<input id=\"target\" value=\"text\" style=\"width:290px\">"_s
                               << true << QStringList{cut, copy, paste, all, u"刷新"_s};
        QTest::newRow("plain text") << u"<span id=\"target\">text of the page</span>"_s << true
                                    << QStringList{copy, u"刷新"_s};
    }
    void contextMenuKeepsOnlyEditingAndReload()
    {
        QFETCH(QString, html);
        QFETCH(bool, selectTarget);
        QFETCH(QStringList, labels);
        openWindow();
        load(QUrl(m_web1 + u"index.html"_s));
        // The developer tools add their own item ("inspect") once they have been open.
        QTest::keyClick(pageWidget(), Qt::Key_F12, Qt::ControlModifier | Qt::ShiftModifier);
        QTRY_VERIFY_WITH_TIMEOUT(m_window->browser()->devToolsVisible(), 10000);
        // z-index 10 keeps the target above the page's own content, so the right-click lands on
        // the inserted element.
        js(u"var t = document.createElement('div');"
           u"t.style.cssText = 'position:fixed;left:20px;top:20px;width:300px;height:40px;"
           u"background:#eee;z-index:10';"
           u"t.innerHTML = '"_s +
           html + u"'; document.body.appendChild(t); true"_s);
        if (selectTarget) {
            // An input is selected through its own select(); other elements through a range over
            // their contents.
            js(u"var e = document.getElementById('target');"
               u"if (e.select) { e.focus(); e.select(); } else {"
               u"  var r = document.createRange(); r.selectNodeContents(e);"
               u"  var s = getSelection(); s.removeAllRanges(); s.addRange(r); } true"_s);
        }
        const QPoint at = elementCentre(u"target"_s);
        QVERIFY(!at.isNull());
        QTest::mouseClick(pageWidget(), Qt::RightButton, {}, at);
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<QMenu*>(QApplication::activePopupWidget()), 10000);
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QStringList shown;
        const QList<QAction*> actions = menu->actions();
        for (int i = 0; i < actions.size(); ++i) {
            // Separators are not labels; they are checked for position and skipped, so `labels`
            // lists only real items.
            if (actions[i]->isSeparator()) {
                // Separators only between groups: not first, not last, never two in a row.
                QVERIFY(i > 0 && i < actions.size() - 1);
                QVERIFY(!actions[i - 1]->isSeparator());
                continue;
            }
            shown.append(actions[i]->text());
        }
        menu->close();
        QCOMPARE(shown, labels);
    }

    void functionKeysNeverReachThePage()
    {
        openWindow();
        for (const bool afterNavigation : {false, true}) {
            // Changing only the host makes the next page a different site. The engine then gives
            // it a new input widget, and key handling has to be installed on that widget as well.
            if (afterNavigation) {
                // Another site: the engine gives the page a new widget.
                QUrl other(m_web2 + u"login.html"_s);
                other.setHost(u"localhost"_s);
                load(other);
            }
            prepareKeyPage();
            // F1 through F12 are pressed without modifiers, then a letter and Ctrl+F5. The
            // expected "F12,a" means F1–F11 and Ctrl+F5 are kept from the page, while plain F12
            // and the letter arrive.
            for (int key = Qt::Key_F1; key <= Qt::Key_F12; ++key)
                QTest::keyClick(pageWidget(), Qt::Key(key));
            QTest::keyClick(pageWidget(), Qt::Key_A);
            QTest::keyClick(pageWidget(), Qt::Key_F5, Qt::ControlModifier);
            QTRY_COMPARE_WITH_TIMEOUT(js(u"window.keys.join(',')"_s).toString(), u"F12,a"_s, 5000);
            // The page takes keys in order: once a later key has arrived, none of the earlier
            // ones can come after it.
            QTest::keyClick(pageWidget(), Qt::Key_Z);
            QTRY_COMPARE_WITH_TIMEOUT(js(u"window.keys.join(',')"_s).toString(), u"F12,a,z"_s,
                                      5000);
        }
    }

    void ctrlShiftF12OpensAndClosesTheDeveloperTools()
    {
        openWindow();
        for (const bool afterNavigation : {false, true}) {
            if (afterNavigation) {
                QUrl other(m_web2 + u"login.html"_s);
                other.setHost(u"localhost"_s);
                load(other);
            }
            // prepareKeyPage() is called on each pass, because the recorder is lost with each new
            // page.
            prepareKeyPage();
            QTest::keyClick(pageWidget(), Qt::Key_F12, Qt::ControlModifier | Qt::ShiftModifier);
            QTRY_VERIFY_WITH_TIMEOUT(m_window->browser()->devToolsVisible(), 5000);
            // The tools open beside the page at about a quarter of the window's width; at 1366
            // that is 341 px, with 8 px of slack.
            QTRY_VERIFY_WITH_TIMEOUT(
                qAbs(m_window->browser()->devToolsView()->width() - m_window->width() / 4) <= 8,
                5000);
            QTest::keyClick(pageWidget(), Qt::Key_F12, Qt::ControlModifier | Qt::ShiftModifier);
            QTRY_VERIFY_WITH_TIMEOUT(!m_window->browser()->devToolsVisible(), 5000);
            // Closing destroys the tools' page rather than hiding it, so the page has no developer
            // tools page left.
            QVERIFY(!m_window->browser()->page()->devToolsPage());
            // The page saw neither key press.
            QTest::keyClick(pageWidget(), Qt::Key_B);
            // Only "b" is recorded, so neither Ctrl+Shift+F12 press reached the page.
            QTRY_COMPARE_WITH_TIMEOUT(js(u"window.keys.join(',')"_s).toString(), u"b"_s, 5000);
        }
    }

    // ---- pop-ups ----------------------------------------------------------------------

    void linkToANewWindowOpensInTheSystemBrowser()
    {
        openWindow();
        load(QUrl(m_web1 + u"index.html"_s));
        const QString target = m_web2 + u"login.html?from=link"_s;
        // The link opens a new window via target=_blank; the window must hand it to openExternal
        // instead of opening a view of its own.
        js(u"var a = document.createElement('a'); a.id = 'out'; a.target = '_blank';"
           u"a.href = '"_s +
           target +
           u"'; a.textContent = 'elsewhere';"
           u"a.style.cssText = 'position:fixed;left:30px;top:30px;font-size:30px';"
           u"document.body.appendChild(a); true"_s);
        const QPoint at = elementCentre(u"out"_s);
        QVERIFY(!at.isNull());
        // Recording starts just before the click, so loads from setting up the page are not
        // counted.
        recordLoadStarts();
        QTest::mouseClick(pageWidget(), Qt::LeftButton, {}, at);
        QTRY_COMPARE_WITH_TIMEOUT(m_commands.opened, QStringList{target}, 10000);

        // window.open of https from a click also goes out. The page handles the second
        // click after the first, so by then the first has done all it would do.
        clickButtonThatOpens(u"https://example.invalid/page"_s);
        QTRY_COMPARE_WITH_TIMEOUT(m_commands.opened.size(), 2, 10000);
        QCOMPARE(m_commands.opened.last(), u"https://example.invalid/page"_s);
        // The page stayed, and the engine opened no window of its own.
        QCOMPARE(m_loadStarts, QList<QUrl>());
        QCOMPARE(m_window->browser()->currentUrl().toString(), m_web1 + u"index.html"_s);
        // No visible top-level window may be a web view, so the engine opened no window of its
        // own.
        for (QWidget* w : QApplication::topLevelWidgets())
            QVERIFY(!w->isVisible() || !qobject_cast<QWebEngineView*>(w));
    }

    // A page calling window.open on its own opens nothing; a click opens one, however
    // many times its handler calls window.open.
    void popupsNeedAUserGesture()
    {
        openWindow();
        load(QUrl(m_web1 + u"index.html"_s));
        QList<QUrl> requested;
        connect(m_window->browser(), &BrowserView::popupRequested, this,
                [&requested](const QUrl& url, bool) { requested.append(url); });
        // Fifty opens from a script, with no click: each reaches popupRequested, and none may
        // reach openExternal.
        js(u"for (var i = 0; i < 50; i++) window.open('https://example.invalid/ad' + i); true"_s);
        QTRY_COMPARE_WITH_TIMEOUT(requested.size(), 50, 10000);
        // The window, connected before the test, has handled each of them already.
        QVERIFY(m_commands.opened.isEmpty());

        // One click whose handler calls window.open 50 times: 50 more requests arrive, 100 in all,
        // but only one goes out.
        clickButtonThatOpens(u"https://example.invalid/one"_s, 50);
        QTRY_COMPARE_WITH_TIMEOUT(requested.size(), 100, 10000);
        QCOMPARE(m_commands.opened, QStringList{u"https://example.invalid/one"_s});
        // The next click is a gesture of its own.
        clickButtonThatOpens(u"https://example.invalid/two"_s);
        QTRY_COMPARE_WITH_TIMEOUT(m_commands.opened.size(), 2, 10000);
        QCOMPARE(m_commands.opened.last(), u"https://example.invalid/two"_s);
        QCOMPARE(m_window->browser()->currentUrl().toString(), m_web1 + u"index.html"_s);
    }

    void otherSchemesAreNotOpened()
    {
        openWindow();
        load(QUrl(m_web1 + u"index.html"_s));
        QList<QUrl> requested;
        connect(m_window->browser(), &BrowserView::popupRequested, this,
                [&requested](const QUrl& url, bool) { requested.append(url); });
        // Four addresses of non-web schemes, opened from script; none may go out, with or without
        // a gesture.
        js(u"window.open('file:///etc/hostname'); window.open('javascript:void(0)');"
           u"window.open('data:text/html,<b>x</b>'); window.open('mailto:a@example.invalid');"
           u"true"_s);
        // The sentinel: a pop-up the window does open, from a click after that script.
        const QString sentinel = u"https://example.invalid/after"_s;
        // Processed after the script's requests, so once the sentinel has gone out every earlier
        // request has been handled.
        clickButtonThatOpens(sentinel);
        QTRY_COMPARE_WITH_TIMEOUT(m_commands.opened, QStringList{sentinel}, 10000);
        QCOMPARE(m_window->browser()->currentUrl().toString(), m_web1 + u"index.html"_s);
        // The sentinel is the last request and is removed here, so the check below covers only the
        // script's own requests.
        QCOMPARE(requested.last(), QUrl(sentinel));
        requested.removeLast();
        // Some of them did reach the window (the engine itself refuses the file address);
        // the window dropped them.
        QVERIFY(!requested.isEmpty());
        for (const QUrl& url : requested)
            QVERIFY2(url.scheme() != u"http"_s && url.scheme() != u"https"_s,
                     qPrintable(url.toString()));
    }

    // ---- settings menu ----------------------------------------------------------------

    void settingsMenuOrderAndCaptions()
    {
        openWindow();
        // The menu attached to the settings button; its items and their object names are checked
        // in order.
        auto* menu = child<QMenu>(u"PopupMenu1"_s);
        QStringList items;
        for (QAction* a : menu->actions())
            items.append(a->isSeparator() ? u"-"_s : a->text());
        // Thirteen entries, with separators at indexes 5 and 8.
        QCOMPARE(items, (QStringList{u"打印控件重新安装"_s, u"指纹仪驱动安装"_s, u"IC卡设置"_s,
                                     u"本地指纹库清空"_s, u"切换服务器"_s, u"-"_s, u"检测更新"_s,
                                     u"关于软件"_s, u"-"_s, u"重打上一张小票"_s, u"设备检测"_s,
                                     u"导出诊断信息"_s, u"重新加载页面"_s}));
        QStringList names;
        for (QAction* a : menu->actions())
            names.append(a->objectName());
        // The separators have object names too (N3 and N8); the server item is N7Action, the
        // action of submenu N7.
        QCOMPARE(names,
                 (QStringList{u"N1"_s, u"N6"_s, u"IC1"_s, u"N2"_s, u"N7Action"_s, u"N3"_s, u"N4"_s,
                              u"N5"_s, u"N8"_s, u"N9"_s, u"N12"_s, u"N13"_s, u"N14"_s}));
        auto* servers = child<QMenu>(u"N7"_s);
        QCOMPARE(servers->actions().size(), 2);
        QCOMPARE(servers->actions()[0]->text(), u"服务器1"_s);
        QCOMPARE(servers->actions()[1]->text(), u"服务器2"_s);
        // The first server is checked when set.ini's hosts were just written.
        QVERIFY(servers->actions()[0]->isChecked());
        QCOMPARE(child<QToolButton>(u"RzMenuButton1"_s)->text(), u"设置"_s);
        QCOMPARE(child<QToolButton>(u"RzMenuButton1"_s)->menu(), menu);
        QCOMPARE(child<QPushButton>(u"RzBitBtn2"_s)->text(), u"远程协助"_s);
    }

    void modulesStartOrInstall_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("present");
        QTest::addColumn<bool>("verified");
        // Each row gives the command, the file it concerns, whether that file exists beside the
        // executable, and whether it is listed as verified.
        QTest::newRow("fingersetup present, verified")
            << u"N6"_s << u"fingersetup.exe"_s << true << true;
        QTest::newRow("fingersetup present, not verified")
            << u"N6"_s << u"fingersetup.exe"_s << true << false;
        QTest::newRow("fingersetup absent") << u"N6"_s << u"fingersetup.exe"_s << false << false;
        QTest::newRow("print absent") << u"N1"_s << u"print.exe"_s << false << false;
        QTest::newRow("print present") << u"N1"_s << u"print.exe"_s << true << true;
        QTest::newRow("remote assistance absent")
            << u"RzBitBtn2"_s << u"SunloginClient.exe"_s << false << false;
        QTest::newRow("remote assistance present")
            << u"RzBitBtn2"_s << u"SunloginClient.exe"_s << true << true;
    }
    void modulesStartOrInstall()
    {
        QFETCH(QString, command);
        QFETCH(QString, file);
        QFETCH(bool, present);
        QFETCH(bool, verified);
        if (present) {
            QFile f(appFile(file));
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The content does not matter; the fake only tests whether the file exists.
            f.write("#!/bin/sh\n");
        }
        // Must be set before openWindow(), as the window receives the hooks when it is built.
        if (verified)
            m_commands.verified.append(file);
        openWindow();
        // Remote assistance is a push button on the window rather than a menu action, so it is
        // clicked.
        if (command == u"RzBitBtn2"_s)
            QTest::mouseClick(child<QPushButton>(command), Qt::LeftButton);
        else
            child<QAction>(command)->trigger();
        // A start only when the file exists and is verified; an installer request only when it is
        // absent. A present but unverified file gives neither.
        QCOMPARE(m_commands.started, present && verified ? QStringList{file} : QStringList());
        QCOMPARE(m_commands.installerUrls,
                 present ? QStringList() : QStringList{u"/download/"_s + file});
    }

    void commandsWithoutServicesDoNothing()
    {
        // A window without commands: triggering the module, card and update items and the
        // assistance button must do nothing and show no dialog.
        openWindow(false);
        for (const QString& name : {u"N1"_s, u"N6"_s, u"IC1"_s, u"N4"_s})
            child<QAction>(name)->trigger();
        QTest::mouseClick(child<QPushButton>(u"RzBitBtn2"_s), Qt::LeftButton);
        QSignalSpy popups(m_window->browser(), &BrowserView::popupRequested);
        // A script pop-up with no services must not show any dialog either.
        js(u"window.open('http://127.0.0.1:9/x'); true"_s);
        // The window, connected before the spy, has handled the pop-up once the spy has it.
        QTRY_COMPARE_WITH_TIMEOUT(popups.size(), 1, 10000);
        QVERIFY(m_dialogs.shown.isEmpty());
    }

    void otherCommandsReachTheirServices()
    {
        openWindow();
        // Each command is checked right after its trigger, so a count of 1 also shows that no
        // other command reached this service.
        child<QAction>(u"IC1"_s)->trigger();
        QCOMPARE(m_commands.cardWindows, 1);
        child<QAction>(u"N4"_s)->trigger();
        QCOMPARE(m_commands.updates, 1);
        child<QAction>(u"N9"_s)->trigger();
        QCOMPARE(m_commands.reprints, 1);
        child<QAction>(u"N12"_s)->trigger();
        QCOMPARE(m_commands.deviceChecks, 1);
        child<QAction>(u"N13"_s)->trigger();
        QCOMPARE(m_commands.exports, 1);
        QVERIFY(m_dialogs.shown.isEmpty());
    }

    void errorsOfCommandsAreShown_data()
    {
        QTest::addColumn<QString>("hook");
        QTest::addColumn<QString>("command");
        // Each row gives the hook set to throw and the command that reaches it. Remote assistance
        // uses the start hook like the module items; the pop-up row throws from openExternal after
        // a click.
        QTest::newRow("module start") << u"start"_s << u"N6"_s;
        QTest::newRow("installer") << u"install"_s << u"N1"_s;
        QTest::newRow("remote assistance") << u"start"_s << u"RzBitBtn2"_s;
        QTest::newRow("card window") << u"card"_s << u"IC1"_s;
        QTest::newRow("update") << u"update"_s << u"N4"_s;
        QTest::newRow("reprint") << u"reprint"_s << u"N9"_s;
        QTest::newRow("pop-up") << u"open"_s << u"popup"_s;
    }
    void errorsOfCommandsAreShown()
    {
        QFETCH(QString, hook);
        QFETCH(QString, command);
        m_commands.throwFrom = hook;
        openWindow();
        if (command == u"RzBitBtn2"_s)
            QTest::mouseClick(child<QPushButton>(command), Qt::LeftButton);
        else if (command == u"popup"_s)
            clickButtonThatOpens(u"http://127.0.0.1:9/x"_s);
        else
            child<QAction>(command)->trigger();
        // The error reaches a dialog and does not escape the event loop; the wait allows the
        // pop-up row to arrive asynchronously.
        QTRY_COMPARE_WITH_TIMEOUT(m_dialogs.shown.size(), 1, 10000);
        QCOMPARE(m_dialogs.shown[0].kind, FakeDialogs::Shown::Error);
        QCOMPARE(m_dialogs.shown[0].text, u"设备错误: "_s + hook + u" 失败"_s);
        m_dialogs.shown.clear();
        // The window goes on: the zoom still works.
        child<QSlider>(u"TrackBar1"_s)->setValue(7);
        QCOMPARE(child<QPushButton>(u"RBtn_Zoom"_s)->text(), u"显示110%"_s);
    }

    void aRefusedZoomWriteIsShown()
    {
        openWindow();
        // set.ini replaced by a folder: the write cannot succeed, also as root.
        QVERIFY(QFile::remove(iniPath()));
        QVERIFY(QDir().mkdir(iniPath()));
        child<QSlider>(u"TrackBar1"_s)->setValue(9);
        // The folder is removed right away, since cleanup() removes set.ini with QFile::remove,
        // which does not remove folders, and the next case's writeIni() would then fail.
        QVERIFY(QDir().rmdir(iniPath()));
        QCOMPARE(m_dialogs.shown.size(), 1);
        QCOMPARE(m_dialogs.shown[0].kind, FakeDialogs::Shown::Error);
        QVERIFY(!m_dialogs.shown[0].text.isEmpty());
        m_dialogs.shown.clear();
        // The page is zoomed all the same.
        QCOMPARE(m_window->browser()->zoomPercent(), 150);
    }

    void clearingTheFingerprintLibraryAsksFirst()
    {
        openWindow();
        const QString library = appFile(u"finger.fpl"_s);
        QFile f(library);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Any content will do; only whether the file still exists is checked.
        f.write("[SYSTEM]\r\nVER=3\r\n");
        f.close();

        // One queued answer per trigger; Cancel must leave the library in place.
        m_dialogs.nextAnswers = {IDialogs::Answer::Cancel};
        child<QAction>(u"N2"_s)->trigger();
        QCOMPARE(m_dialogs.shown.size(), 1);
        QCOMPARE(m_dialogs.shown[0].kind, FakeDialogs::Shown::Question);
        QCOMPARE(m_dialogs.shown[0].text, u"您是否要清除本地指纹库？"_s);
        QCOMPARE(m_dialogs.shown[0].caption, u"确认"_s);
        QVERIFY(QFile::exists(library));

        m_dialogs.nextAnswers = {IDialogs::Answer::Ok};
        child<QAction>(u"N2"_s)->trigger();
        // The count keeps growing, 1 then 2 then 3, because the list is only cleared at the end;
        // each trigger shows just the question.
        QCOMPARE(m_dialogs.shown.size(), 2);
        QVERIFY(!QFile::exists(library));

        // Nothing to delete: the question, and no other message.
        m_dialogs.nextAnswers = {IDialogs::Answer::Ok};
        // With the file already gone, Ok still shows only the question, and no error about the
        // missing file.
        child<QAction>(u"N2"_s)->trigger();
        QCOMPARE(m_dialogs.shown.size(), 3);
        m_dialogs.shown.clear();
    }

    void aboutShowsBothVersions()
    {
        openWindow();
        child<QAction>(u"N5"_s)->trigger();
        QCOMPARE(m_dialogs.shown.size(), 1);
        const auto shown = m_dialogs.shown[0];
        m_dialogs.shown.clear();
        QCOMPARE(shown.kind, FakeDialogs::Shown::Information);
        QCOMPARE(shown.caption, u"关于软件"_s);
        // The engine's version string must have four dot-separated numbers before it is compared
        // as part of the text.
        const QString chromium = QString::fromLatin1(qWebEngineChromiumVersion());
        QVERIFY(QRegularExpression(u"^\\d+\\.\\d+\\.\\d+\\.\\d+$"_s).match(chromium).hasMatch());
        // Without aboutDetails the box has exactly two lines: the program version 49 and the
        // engine version.
        QCOMPARE(shown.text, u"软件版本号 49\n内核版本号 "_s + chromium);
    }

    // The program's own about box: the libraries it runs on, the system, its data folder.
    void aboutAddsTheCheckedVersionsAndTheDataFolder()
    {
        // The program's real windows object is used only for its aboutDetails; it is created
        // before the window, since the fake captures it in openWindow().
        ProgramWindows program(m_dialogs);
        m_commands.aboutDetails = program.menuCommands().aboutDetails;
        openWindow();
        child<QAction>(u"N5"_s)->trigger();
        QCOMPARE(m_dialogs.shown.size(), 1);
        const QStringList lines = m_dialogs.shown[0].text.split(u'\n');
        m_dialogs.shown.clear();
        // Eight lines: three fixed ones, four matched against patterns, and the data folder last.
        QCOMPARE(lines.size(), 8);
        QCOMPARE(lines.mid(0, 3),
                 (QStringList{u"软件版本号 49"_s,
                              u"内核版本号 "_s + QString::fromLatin1(qWebEngineChromiumVersion()),
                              u"Qt "_s + QString::fromLatin1(qVersion())}));
        // The card reader and fingerprint libraries may each show a version or the text used for
        // "not installed"; the system line must name linux and a version digit.
        const QStringList patterns{u"^libcurl \\d+\\.\\d+\\.\\d+"_s,
                                   u"^pcsc-lite (\\d\\S*|未安装)$"_s,
                                   u"^libfprint (\\d\\S*|未安装)$"_s, u"^系统 \\S.*, linux \\d"_s};
        for (int i = 0; i < patterns.size(); ++i)
            QVERIFY2(QRegularExpression(patterns[i]).match(lines[3 + i]).hasMatch(),
                     qPrintable(lines[3 + i]));
        QCOMPARE(lines[7], u"数据文件夹 "_s + appDir()); // a portable build: beside the program
        // Closes the window here, while `program` still exists, because the window holds a copy of
        // its aboutDetails.
        closeWindow();
    }

    // ---- downloads --------------------------------------------------------------------

    void downloadFromTheDemoServer()
    {
        openWindow();
        load(QUrl(m_web1 + u"index.html"_s));
        // Recording starts after the page has loaded, so snapshots only cover this download.
        recordDownloads();
        QVERIFY(!m_window->downloading());
        QCOMPARE(child<QFrame>(u"P_DownInfo"_s)->width(), 0);
        // The demo page has an element 'download-report'; clicking it in script is enough to start
        // a download.
        js(u"document.getElementById('download-report').click(); true"_s);
        QTRY_COMPARE_WITH_TIMEOUT(m_save.offered.size(), 1, 10000);
        // Offered in the user's download folder.
        const QString target = downloadFolder() + u"/report.xlsx"_s;
        // The proposed name is joined to downloadLocation(), not to the profile's download path.
        QCOMPARE(m_save.offered[0], target);

        // Waits until the last snapshot is Completed, meaning the page has been given back.
        QTRY_VERIFY_WITH_TIMEOUT(!m_snapshots.isEmpty() &&
                                     m_snapshots.last().state ==
                                         QWebEngineDownloadRequest::DownloadCompleted,
                                 20000);
        verifyPageGivenBack(u"下载完毕"_s);
        // While it ran: the panel at the top with the path and the progress, the page
        // disabled.
        bool sawProgress = false;
        for (const auto& s : m_snapshots) {
            // Only the snapshots taken while the transfer ran are checked against the panel and
            // the disabled page.
            if (s.state != QWebEngineDownloadRequest::DownloadInProgress)
                continue;
            sawProgress = true;
            // The percentage, or the bytes so far before the size is known.
            QVERIFY2(
                QRegularExpression(u"^已下载 (\\d{1,3}%|\\d+KB)$"_s).match(s.progress).hasMatch(),
                qPrintable(s.progress));
            // The label shows the path with native separators, as on the system the program runs
            // on.
            QCOMPARE(s.path, QDir::toNativeSeparators(target));
            QCOMPARE(s.status, u"下载中,请稍等..."_s);
            QCOMPARE(s.panelWidth, 420);
            QVERIFY(s.panelVisible);
            QVERIFY(!s.pageEnabled);
            QVERIFY(s.downloading);
        }
        QVERIFY(sawProgress);

        QFile got(target);
        QFile want(test::sourceDir() + u"/demo/web/files/report.xlsx"_s);
        QVERIFY(got.open(QIODevice::ReadOnly) && want.open(QIODevice::ReadOnly));
        // The saved file must be byte for byte the demo server's source file.
        QCOMPARE(got.readAll(), want.readAll());
        // The page stays as it was and takes input again.
        QCOMPARE(m_window->browser()->currentUrl().toString(), m_web1 + u"index.html"_s);
        QVERIFY(js(u"document.body.innerText"_s).toString().contains(u"演示首页"_s));
        // Typing into the page after the download shows it is enabled again and its input widget
        // works.
        prepareKeyPage();
        QTest::keyClick(pageWidget(), Qt::Key_C);
        QTRY_COMPARE_WITH_TIMEOUT(js(u"window.keys.join(',')"_s).toString(), u"c"_s, 5000);
    }

    void downloadCancelledInTheSaveDialog()
    {
        openWindow();
        load(QUrl(m_web1 + u"index.html"_s));
        recordDownloads();
        // The save dialog answers empty, which must refuse the request.
        m_save.mode = FakeSaveDialog::Mode::Cancel;
        js(u"document.getElementById('download-report').click(); true"_s);
        QTRY_COMPARE_WITH_TIMEOUT(m_save.offered.size(), 1, 10000);
        // Refused within the notice: the engine never starts it.
        QCOMPARE(m_requestStates, kRefusedOnce);
        QVERIFY(m_snapshots.isEmpty());
        QVERIFY(!m_window->downloading());
        QVERIFY(m_window->browser()->isEnabled());
        QVERIFY(!child<QFrame>(u"P_DownInfo"_s)->isVisible());
        QVERIFY(!QFile::exists(downloadFolder() + u"/report.xlsx"_s));
        QVERIFY(js(u"document.body.innerText"_s).toString().contains(u"演示首页"_s));
    }

    void downloadInProgressCancelledOnThePanel()
    {
        // Half of the declared bytes, then the transfer holds.
        test::LoopbackServer server(u"partial_download.py"_s);
        openWindow();
        recordDownloads();
        // The server declares 100000 bytes, sends 50000 and then holds, so the label stays at 50%
        // and the cancel button can be tested mid-transfer. The name query gives the suggested
        // file name.
        m_window->browser()->loadUrl(QUrl(server.url(u"/hold/100000/50000?name=report.xlsx"_s)));
        QTRY_COMPARE_WITH_TIMEOUT(m_save.offered, QStringList{downloadFolder() + u"/report.xlsx"_s},
                                  10000);
        auto* progress = child<QLabel>(u"LB_DOWN"_s);
        QTRY_COMPARE_WITH_TIMEOUT(progress->text(), u"已下载 50%"_s, 10000);
        auto* panel = child<QFrame>(u"P_DownInfo"_s);
        QVERIFY(panel->isVisible());
        // 420x100 at the same spot as in panelsFollowTheWindowSize.
        QCOMPARE(panel->geometry(), QRect(downInfoPos(m_window->width()), QSize(420, 100)));
        QCOMPARE(child<QLabel>(u"LB_PATH"_s)->text(),
                 QDir::toNativeSeparators(downloadFolder() + u"/report.xlsx"_s));
        QCOMPARE(child<QLabel>(u"RzStatusPane1"_s)->text(), u"下载中,请稍等..."_s);
        QVERIFY(!m_window->browser()->isEnabled());
        QVERIFY(m_window->downloading());

        // RzBitBtn3 is the panel's cancel button; the partly written file must not remain.
        QTest::mouseClick(child<QPushButton>(u"RzBitBtn3"_s), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!m_window->downloading(), 10000);
        verifyPageGivenBack(u"下载已取消"_s);
        QVERIFY(!QFile::exists(downloadFolder() + u"/report.xlsx"_s));
        // The page is the one from before the download and takes keys again.
        QVERIFY(isPageOf(m_window->browser()->currentUrl(), m_web1));
        prepareKeyPage();
        QTest::keyClick(pageWidget(), Qt::Key_D);
        QTRY_COMPARE_WITH_TIMEOUT(js(u"window.keys.join(',')"_s).toString(), u"d"_s, 5000);
    }

    void downloadThatFailsGivesThePageBack()
    {
        // Half of the declared bytes, then the server closes the connection.
        test::LoopbackServer server(u"partial_download.py"_s);
        openWindow();
        recordDownloads();
        // This time the server closes the connection after 50000 of 100000 bytes, which ends in an
        // Interrupted state.
        m_window->browser()->loadUrl(QUrl(server.url(u"/drop/100000/50000?name=report.xlsx"_s)));
        QTRY_COMPARE_WITH_TIMEOUT(m_save.offered.size(), 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!m_snapshots.isEmpty() &&
                                     m_snapshots.last().state ==
                                         QWebEngineDownloadRequest::DownloadInterrupted,
                                 30000);
        verifyPageGivenBack(u"下载失败"_s);
        QVERIFY(isPageOf(m_window->browser()->currentUrl(), m_web1));
        // The engine tries the transfer again by itself a few times; the user is asked once.
        QCOMPARE(m_save.offered.size(), 1);
    }

    void secondDownloadKeepsThePanelUntilBothEnd()
    {
        test::LoopbackServer server(u"partial_download.py"_s);
        openWindow();
        load(QUrl(m_web1 + u"index.html"_s));
        recordDownloads();
        // Started directly on the page with the name slow.bin; the server holds it at 50%, so it
        // stays running for the rest of the case.
        m_window->browser()->page()->download(QUrl(server.url(u"/hold/100000/50000"_s)),
                                              u"slow.bin"_s);
        QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(u"LB_DOWN"_s)->text(), u"已下载 50%"_s, 10000);

        // The second one is offered the engine's own folder; it is saved elsewhere and
        // completes while the first still runs.
        QTemporaryDir elsewhere;
        m_save.mode = FakeSaveDialog::Mode::Path;
        m_save.path = elsewhere.filePath(u"report.xlsx"_s);
        js(u"document.getElementById('download-report').click(); true"_s);
        QTRY_COMPARE_WITH_TIMEOUT(m_save.offered.size(), 2, 10000);
        QCOMPARE(QFileInfo(m_save.offered[1]).fileName(), u"report.xlsx"_s);
        // While one download runs, the second is proposed in the profile's download path, not in
        // downloadLocation().
        QCOMPARE(QDir(QFileInfo(m_save.offered[1]).absolutePath()),
                 QDir(m_profile->downloadPath()));
        // The second download completes and sets the status, but the window still counts the first
        // one.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_save.path) &&
                                     child<QLabel>(u"RzStatusPane1"_s)->text() == u"下载完毕"_s,
                                 20000);
        QVERIFY(m_window->downloading());
        QVERIFY(!m_window->browser()->isEnabled());
        QVERIFY(child<QFrame>(u"P_DownInfo"_s)->isVisible());

        // Cancelling the remaining download must give the page back as if it were the only one.
        QTest::mouseClick(child<QPushButton>(u"RzBitBtn3"_s), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!m_window->downloading(), 10000);
        verifyPageGivenBack(u"下载已取消"_s);
    }

    void suggestedNameStaysInTheFolder()
    {
        openWindow();
        m_save.mode = FakeSaveDialog::Mode::Cancel;
        // A suggested name with parent folder steps: the proposal must keep only its file part,
        // inside the download folder. Cancel keeps anything from being written.
        m_window->browser()->page()->download(QUrl(m_web1 + u"files/report.xlsx"_s),
                                              u"../../outside.xlsx"_s);
        QTRY_COMPARE_WITH_TIMEOUT(m_save.offered.size(), 1, 10000);
        QCOMPARE(QFileInfo(m_save.offered[0]).absolutePath(), downloadFolder());
        QVERIFY(!m_save.offered[0].contains(u".."_s));
        QVERIFY(!m_window->downloading());
    }

    // A page's download never replaces a file the program reads or starts: a path in the
    // program's folder (or its data folder), also reached through a link, is refused with
    // a message and nothing is written.
    void downloadIntoTheProgramFolderIsRefused_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("throughLink");
        // Six names, each tried directly and through a symbolic link to the program folder, giving
        // 12 rows.
        for (const QString& name : {u"set.ini"_s, u"print.exe"_s, u"print.exe.sig"_s,
                                    u"QUpdate.exe"_s, u"libmwic_32.so"_s, u"finger.fpl"_s}) {
            QTest::newRow(qPrintable(name)) << name << false;
            QTest::newRow(qPrintable(name + u" through a link"_s)) << name << true;
        }
    }
    void downloadIntoTheProgramFolderIsRefused()
    {
        QFETCH(QString, name);
        QFETCH(bool, throughLink);
        const QString target = appFile(name);
        // Some of these files may already exist beside the executable; their content is kept and
        // compared at the end.
        const bool existed = QFile::exists(target);
        QByteArray before;
        if (existed) {
            QFile f(target);
            QVERIFY(f.open(QIODevice::ReadOnly));
            before = f.readAll();
        }
        QTemporaryDir links;
        QString chosen = target;
        if (throughLink) {
            // The link points at the program folder, so the chosen path only leads there once the
            // link is resolved.
            QVERIFY(QFile::link(appDir(), links.filePath(u"program"_s)));
            chosen = links.filePath(u"program/"_s + name);
        }
        openWindow();
        recordDownloads();
        m_save.mode = FakeSaveDialog::Mode::Path;
        m_save.path = chosen;
        // The suggested name is the protected file itself, and the fake dialog answers with the
        // chosen path.
        m_window->browser()->page()->download(QUrl(m_web1 + u"files/report.xlsx"_s), name);
        QTRY_COMPARE_WITH_TIMEOUT(m_dialogs.shown.size(), 1, 10000);
        QCOMPARE(m_dialogs.shown[0].kind, FakeDialogs::Shown::Error);
        // The message repeats the path as it was chosen, the link path in the link rows, not the
        // resolved one.
        QCOMPARE(m_dialogs.shown[0].text, u"不能保存到程序的文件夹：\n"_s +
                                              QDir::toNativeSeparators(chosen) +
                                              u"\n请选择其他位置（例如“下载”文件夹）。"_s);
        m_dialogs.shown.clear();
        // Refused within the notice: the engine never starts it.
        QCOMPARE(m_requestStates, kRefusedOnce);
        QVERIFY(m_snapshots.isEmpty());
        QVERIFY(!m_window->downloading());
        QVERIFY(m_window->browser()->isEnabled());
        // The file must exist exactly as before and, if it existed, keep its bytes unchanged.
        QCOMPARE(QFile::exists(target), existed);
        if (existed) {
            QFile f(target);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), before);
        }
    }

    void withoutASaveDialogNothingIsDownloaded()
    {
        m_loadEnds.clear();
        // Built without a save dialog, commands or download location, and not resized; the first
        // load is awaited as in openWindow().
        m_window = std::make_unique<TMiniBrowserFrm>(
            TMiniBrowserFrm::Deps{m_dialogs, m_clock, m_profile, {}});
        connect(m_window.get(), &TMiniBrowserFrm::loadEndHandled, this,
                [this](const QUrl& url) { m_loadEnds.append(url); });
        m_window->show();
        QTRY_VERIFY_WITH_TIMEOUT(!m_loadEnds.isEmpty(), 20000);
        load(QUrl(m_web1 + u"index.html"_s));
        recordDownloads();
        js(u"document.getElementById('download-report').click(); true"_s);
        // Refused within the notice: the engine never starts it.
        QTRY_COMPARE_WITH_TIMEOUT(m_requestStates.size(), 1, 10000);
        QCOMPARE(m_requestStates, kRefusedOnce);
        QVERIFY(m_snapshots.isEmpty());
        QVERIFY(!m_window->downloading());
        QVERIFY(m_window->browser()->isEnabled());
        // Nothing may appear beside the executable either, which would be the fallback location if
        // one were used.
        QVERIFY(!QFile::exists(appDir() + u"/report.xlsx"_s));
    }
};

int main(int argc, char** argv)
{
    // A non-negative result ends this process with that code; only a negative one continues and
    // runs the tests in this process.
    const int outer = shopshell::test::runInOwnFolder(argc, argv);
    if (outer >= 0)
        return outer;
    // Called before QApplication is constructed.
    prepareEngineLocale();
    QApplication app(argc, argv);
    // As the program does at start: Qt's and the engine's own texts in Chinese.
    installChineseTranslations(app);
    ShellControlsTest test;
    // qExec runs every private slot in order, with init() and cleanup() around each case and the
    // _data functions supplying rows.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_shell_controls.moc"
