// The engine layer with the real engine: zoom, pop-ups, keys before the page, the context
// menu model, developer tools and the profile's folders.
#include "ScriptWait.h"
#include "bridge/PageBridge.h"
#include "shell/BrowserEngine.h"

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QMenu>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <memory>

using namespace shopshell;
using namespace Qt::StringLiterals;

namespace {

// The keydown listener collects each key that reaches the page, so window.keys shows what the view
// let through; the autofocused field gives key presses a target.
const QString kPage = uR"(<!DOCTYPE html><html><body><p id="p">text for the menu</p>
<input id="field" autofocus>
<script>
window.keys = [];
document.addEventListener('keydown', function (e) { window.keys.push(e.key); });
</script></body></html>)"_s;

QUrl pageUrl()
{
    // A data: URL needs its markup percent-encoded. The encoded bytes are ASCII, so fromLatin1
    // loses nothing.
    return QUrl(u"data:text/html;charset=utf-8,"_s +
                QString::fromLatin1(QUrl::toPercentEncoding(kPage)));
}

} // namespace

class BrowserEngineTest : public QObject
{
    Q_OBJECT

private:
    // Holds the profile's folders for the whole run and is removed with the test object.
    QTemporaryDir m_dir;
    // Created once in initTestCase with this object as parent and shared by every test's new view.
    QWebEngineProfile* m_profile = nullptr;
    std::unique_ptr<BrowserView> m_view;

    QVariant js(const QString& script) { return test::runScriptAndWait(*m_view, script); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_profile = createEngineProfile(m_dir.path(), this);
    }

    void init()
    {
        // Each test gets a new view loading the same page, so zoom, connections and menus from one
        // test do not reach the next.
        m_view = std::make_unique<BrowserView>(m_profile);
        m_view->resize(1200, 700);
        m_view->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_view.get()));
        QSignalSpy loaded(m_view.get(), &BrowserView::loadEnd);
        QVERIFY(m_view->createBrowser(pageUrl()));
        QVERIFY(m_view->isInitialised());
        QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 1, 20000);
        // The second argument of loadEnd must report success for the page under test.
        QCOMPARE(loaded.first().at(1).toBool(), true);
    }

    // Destroys the view before the next init builds another; the profile stays.
    void cleanup() { m_view.reset(); }

    void profileKeepsItsFoldersBesideTheProgram()
    {
        QCOMPARE(m_profile->persistentStoragePath(), m_dir.path() + u"/UserData"_s);
        QCOMPARE(m_profile->cachePath(), m_dir.path() + u"/cache"_s);
        QVERIFY(!m_profile->isOffTheRecord());
        QCOMPARE(m_profile->httpAcceptLanguage(), u"zh-CN"_s);
        // The folder may appear only after the engine first writes to it, hence the polling check.
        QTRY_VERIFY(QDir(m_dir.path() + u"/UserData"_s).exists());
        // Applied through the view but checked on the profile's settings.
        m_view->applyWebRtcPolicy();
        QVERIFY(
            m_profile->settings()->testAttribute(QWebEngineSettings::WebRTCPublicInterfacesOnly));
    }

    void zoomInPercent()
    {
        // innerWidth is in CSS pixels, so zoom shrinks it. A natural width of 1200 becomes
        // qRound(1200 / 1.25) = 960 at 125%.
        const int natural = js(u"window.innerWidth"_s).toInt();
        QVERIFY(natural > 0);
        m_view->setZoomPercent(125);
        QCOMPARE(m_view->zoomPercent(), 125);
        QTRY_COMPARE_WITH_TIMEOUT(js(u"window.innerWidth"_s).toInt(), qRound(natural / 1.25), 5000);
        m_view->setZoomPercent(100);
        QTRY_COMPARE_WITH_TIMEOUT(js(u"window.innerWidth"_s).toInt(), natural, 5000);
    }

    void popupsAreReportedNotOpened()
    {
        QSignalSpy popups(m_view.get(), &BrowserView::popupRequested);
        // Only the request matters here: the pop-up is expected to be reported, not opened, so
        // nothing has to answer at that address.
        m_view->executeScript(u"window.open('http://127.0.0.1:9/elsewhere.html')"_s);
        QTRY_COMPARE_WITH_TIMEOUT(popups.size(), 1, 10000);
        QCOMPARE(popups.first().at(0).toUrl(), QUrl(u"http://127.0.0.1:9/elsewhere.html"_s));
        // Opened by a script, not after a click or key press of the user.
        QCOMPARE(popups.first().at(1).toBool(), false);
        // The engine asks for its window in the same notice, after the report: no engine
        // window appeared. The page's own script, run after window.open has returned (a
        // page's scripts run in order), shows that the page stays.
        for (QWidget* w : QApplication::topLevelWidgets())
            QVERIFY(!w->isVisible() || w == m_view.get() || !qobject_cast<QWebEngineView*>(w));
        QCOMPARE(js(u"location.protocol + document.getElementById('p').textContent"_s).toString(),
                 u"data:text for the menu"_s);
        // The view's own address is unchanged, so the pop-up did not replace the page.
        QVERIFY(m_view->currentUrl().scheme() == u"data"_s);
    }

    void keysCanBeKeptFromThePage()
    {
        QStringList seen;
        connect(m_view.get(), &BrowserView::preKeyEvent, this,
                [&seen](QKeyEvent* e, bool* handled) {
                    // Only presses are recorded; the releases of the same keys pass through this
                    // signal as well.
                    if (e->type() != QEvent::KeyPress)
                        return;
                    seen.append(QKeySequence(e->key()).toString());
                    // Marking F5 as handled keeps it from the page. A stays unhandled, so the
                    // page's list ends up as "a" alone.
                    if (e->key() == Qt::Key_F5)
                        *handled = true;
                });
        m_view->executeScript(u"document.getElementById('field').focus()"_s);
        QTRY_COMPARE_WITH_TIMEOUT(js(u"document.activeElement.id"_s).toString(), u"field"_s, 5000);
        // Key and mouse input go to the focus proxy, the widget that actually receives input for
        // the web view.
        QWidget* target = m_view->view()->focusProxy();
        QVERIFY(target);
        QTest::keyClick(target, Qt::Key_F5);
        QTest::keyClick(target, Qt::Key_A);
        QTRY_COMPARE_WITH_TIMEOUT(js(u"window.keys.join(',')"_s).toString(), u"a"_s, 5000);
        QVERIFY(seen.contains(u"F5"_s));
        QVERIFY(seen.contains(u"A"_s));
    }

    void contextMenuModel()
    {
        // A real right click: the engine asks for the menu, the view hands it over.
        QList<int> ids;
        QList<int> after;
        connect(m_view.get(), &BrowserView::beforeContextMenu, this, [&](ContextMenuModel& model) {
            for (int i = 0; i < model.count(); ++i)
                ids.append(model.commandIdAt(i));
            // Indices outside 0..count-1 are expected to yield kSeparator rather than fail.
            QCOMPARE(model.commandIdAt(-1), ContextMenuModel::kSeparator);
            QCOMPARE(model.commandIdAt(model.count()), ContextMenuModel::kSeparator);
            model.removeFirst(100);
            // Removing an id that is absent, like this second 100 or 4242, leaves the model
            // unchanged.
            model.removeFirst(100); // not there any more: nothing happens
            model.removeFirst(4242);
            // 102 is removed and appended again below, which moves it to the end with new text.
            model.removeFirst(102);
            model.append(102, u"刷新"_s);
            model.append(26501, u"自定义"_s);
            for (int i = 0; i < model.count(); ++i)
                after.append(model.commandIdAt(i));
        });
        QWidget* target = m_view->view()->focusProxy();
        QVERIFY(target);
        QTest::mouseClick(target, Qt::RightButton, {}, QPoint(200, 200));
        QTRY_VERIFY_WITH_TIMEOUT(!ids.isEmpty(), 10000);
        QVERIFY2(ids.contains(100) && ids.contains(101) && ids.contains(102),
                 qPrintable(QString::number(ids.size())));
        // Two removals (100 and 102) and two appends leave the size unchanged; the sum shows that
        // balance.
        QCOMPARE(after.size(), ids.size() - 2 + 2);
        QVERIFY(!after.contains(100));
        QCOMPARE(after.mid(after.size() - 2), (QList<int>{102, 26501}));

        // The menu built from the model appears asynchronously, so it is polled for as the active
        // popup.
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<QMenu*>(QApplication::activePopupWidget()), 5000);
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        const auto actions = menu->actions();
        QCOMPARE(actions[actions.size() - 2]->text(), u"刷新"_s);

        // A custom id reaches the view's owner; the appended reload runs the engine's.
        QSignalSpy custom(m_view.get(), &BrowserView::customContextCommand);
        // The last action is 26501, which is not an engine command, so it is expected to arrive
        // through customContextCommand.
        actions.last()->trigger();
        QCOMPARE(custom.size(), 1);
        QCOMPARE(custom.first().at(0).toInt(), 26501);
        QSignalSpy loaded(m_view.get(), &BrowserView::loadEnd);
        // The appended 102 is the engine's reload; it is observed as a new load end.
        actions[actions.size() - 2]->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(loaded.size(), 1, 10000);
        // Closes the popup so that it does not outlive the view reset in cleanup.
        menu->close();
    }

    void developerToolsOpenAndClose()
    {
        QVERIFY(!m_view->devToolsVisible());
        m_view->showDevTools();
        QVERIFY(m_view->devToolsVisible());
        // While the tools show, the view's page has a developer tools page; closing them clears it
        // again.
        QVERIFY(m_view->page()->devToolsPage());
        m_view->closeDevTools();
        QVERIFY(!m_view->devToolsVisible());
        QVERIFY(!m_view->page()->devToolsPage());
    }

    void loadErrorThenLoadEnd()
    {
        QList<QString> order;
        connect(m_view.get(), &BrowserView::loadError, this,
                [&order] { order.append(u"error"_s); });
        connect(m_view.get(), &BrowserView::loadEnd, this, [&order](const QUrl&, bool ok) {
            order.append(ok ? u"end ok"_s : u"end failed"_s);
        });
        m_view->loadUrl(QUrl(u"http://127.0.0.1:9/nothing.html"_s));
        QTRY_COMPARE_WITH_TIMEOUT(order.size(), 2, 20000);
        // The failed load is expected to report loadError first, then a loadEnd whose ok flag is
        // false.
        QCOMPARE(order, (QList<QString>{u"error"_s, u"end failed"_s}));
    }
};

int main(int argc, char** argv)
{
    // Both calls come before the QApplication is constructed, the same order that
    // tst_page_recovery's main keeps.
    registerPageScheme();
    prepareEngineLocale();
    QApplication app(argc, argv);
    BrowserEngineTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_browser_engine.moc"
