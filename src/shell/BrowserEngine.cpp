/*
 * Wraps one engine browser in a widget: it builds the disk-backed profile, creates the view and
 * its page on request, and turns the engine's loading, new-window and render-process notices into
 * the view's own signals. ShellWebView builds each context menu, hands it to beforeContextMenu
 * handlers as a ContextMenuModel of numbered commands, then pops it up. ShellWebPage counts open
 * script dialogs and records whether the last main-frame navigation submitted a form. An
 * application-wide event filter counts user presses that reach the view, so that each press can
 * allow one pop-up, and offers key events to preKeyEvent first. The main-frame operations do
 * nothing until createBrowser has succeeded.
 */
#include "BrowserEngine.h"
#include "Translations.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLocale>
#include <QMenu>
#include <QSplitter>
#include <QWebEngineLoadingInfo>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineView>

#include <QWebEngineScript>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#ifndef _WIN32
#include <csignal>
#endif

namespace shopshell {
using namespace Qt::StringLiterals;

namespace {

// The command id is kept as a dynamic property on each QAction, so it stays attached when handlers
// remove or reorder items, and items that already carry it are not numbered again.
const char* const kCommandIdProperty = "shopshellCommandId";
// Engine menu items that match no entry of kCommands are numbered from here, above every classic
// id.
constexpr int kFirstOtherId = 220;
// A menu item with this id goes through BrowserView::reload, so that a reload handler can replace
// the engine's reload.
constexpr int kReloadCommandId = 102;

struct CommandAction
{
    int id;
    QWebEnginePage::WebAction action;
};

// Engine commands by their classic ids.
constexpr std::array kCommands{
    CommandAction{100, QWebEnginePage::Back},
    CommandAction{101, QWebEnginePage::Forward},
    CommandAction{102, QWebEnginePage::Reload},
    CommandAction{103, QWebEnginePage::ReloadAndBypassCache},
    CommandAction{104, QWebEnginePage::Stop},
    CommandAction{110, QWebEnginePage::Undo},
    CommandAction{111, QWebEnginePage::Redo},
    CommandAction{112, QWebEnginePage::Cut},
    CommandAction{113, QWebEnginePage::Copy},
    CommandAction{114, QWebEnginePage::Paste},
    CommandAction{115, QWebEnginePage::Unselect},
    CommandAction{116, QWebEnginePage::SelectAll},
    CommandAction{132, QWebEnginePage::ViewSource},
};

// Matches by pointer against the page's own action for each table entry; 0 means the item is no
// command of the table (for example the engine's save-page or copy-link items).
int idOfAction(QWebEnginePage* page, QAction* action)
{
    for (const auto& c : kCommands) {
        if (page->action(c.action) == action)
            return c.id;
    }
    return 0;
}

} // namespace

void prepareEngineLocale()
{
    useChineseLocale();
}

QWebEngineProfile* createEngineProfile(const QString& baseDir, QObject* parent)
{
    // A profile with a storage name is disk-backed, so the cache and cookie settings below take
    // effect on disk.
    auto* profile = new QWebEngineProfile(u"ShopShell"_s, parent);
    profile->setPersistentStoragePath(baseDir + u"/UserData"_s);
    profile->setCachePath(baseDir + u"/cache"_s);
    profile->setHttpCacheType(QWebEngineProfile::DiskHttpCache);
    profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
    profile->setHttpAcceptLanguage(u"zh-CN"_s);
    return profile;
}

// ---- context menu -------------------------------------------------------------------

ContextMenuModel::ContextMenuModel(QMenu* menu, QWebEnginePage* page) : m_menu(menu), m_page(page)
{
    // Unmatched items are numbered in menu order: a menu with save page and then copy link gives
    // them 220 and 221.
    int nextOther = kFirstOtherId;
    for (QAction* a : m_menu->actions()) {
        // Separators get no id (commandIdAt reports them as -1); items appended through append
        // already carry theirs.
        if (a->isSeparator() || a->property(kCommandIdProperty).isValid())
            continue;
        int id = idOfAction(m_page, a);
        if (id == 0) {
            // Print and find have no engine action in this menu; other items (save page,
            // copy link, ...) are the engine's own extras.
            id = nextOther++;
        }
        a->setProperty(kCommandIdProperty, id);
    }
}

int ContextMenuModel::count() const
{
    return int(m_menu->actions().size());
}

int ContextMenuModel::commandIdAt(int index) const
{
    const auto actions = m_menu->actions();
    // Example: index -1, or index equal to count(), gives -1 just like a separator.
    if (index < 0 || index >= actions.size() || actions[index]->isSeparator())
        return kSeparator;
    return actions[index]->property(kCommandIdProperty).toInt();
}

void ContextMenuModel::removeFirst(int commandId)
{
    // The list is a snapshot taken once; the loop returns right after the first removal, so the
    // snapshot is never used after the menu has changed.
    const auto actions = m_menu->actions();
    for (int i = 0; i < actions.size(); ++i) {
        if (commandIdAt(i) == commandId) {
            m_menu->removeAction(actions[i]);
            return;
        }
    }
}

void ContextMenuModel::removeAt(int index)
{
    // An out-of-range index is ignored silently.
    const auto actions = m_menu->actions();
    if (index >= 0 && index < actions.size())
        m_menu->removeAction(actions[index]);
}

void ContextMenuModel::append(int commandId, const QString& label)
{
    // The menu owns the new action, so it is deleted with the menu when the menu closes.
    auto* item = new QAction(label, m_menu);
    item->setProperty(kCommandIdProperty, commandId);
    // page and view are copied into the handler because this model lives on the stack of
    // contextMenuEvent and is gone by the time the user picks an item.
    QWebEnginePage* page = m_page;
    // contextMenuEvent makes the BrowserView the menu's parent; for any other parent the cast
    // gives null and only table commands run.
    auto* view = qobject_cast<BrowserView*>(m_menu->parent());
    QObject::connect(item, &QAction::triggered, m_menu, [page, view, commandId] {
        // Reload (102) goes through BrowserView::reload, so a reload handler set with
        // setReloadHandler replaces the engine's reload here too.
        if (commandId == kReloadCommandId && view) {
            view->reload();
            return;
        }
        for (const auto& c : kCommands) {
            if (c.id == commandId) {
                page->triggerAction(c.action);
                return;
            }
        }
        // Ids outside the table (such as 130 find, 131 print or 220 and up) reach
        // customContextCommand; with no view they do nothing.
        if (view)
            Q_EMIT view->customContextCommand(commandId);
    });
    m_menu->addAction(item);
}

// ---- the view -----------------------------------------------------------------------

// The page: knows while a script dialog is open and whether a navigation submitted a form.
class ShellWebPage final : public QWebEnginePage
{
public:
    ShellWebPage(QWebEngineProfile* profile, BrowserView* owner, QObject* parent)
        : QWebEnginePage(profile, parent), m_owner(owner)
    {
    }

protected:
    void javaScriptAlert(const QUrl& origin, const QString& msg) override
    {
        // The guard raises the view's dialog count for as long as the blocking base call waits for
        // the user, so scriptDialogOpen is true exactly then.
        const DialogOpen open(m_owner);
        QWebEnginePage::javaScriptAlert(origin, msg);
    }
    bool javaScriptConfirm(const QUrl& origin, const QString& msg) override
    {
        const DialogOpen open(m_owner);
        return QWebEnginePage::javaScriptConfirm(origin, msg);
    }
    bool javaScriptPrompt(const QUrl& origin, const QString& msg, const QString& defaultValue,
                          QString* result) override
    {
        const DialogOpen open(m_owner);
        return QWebEnginePage::javaScriptPrompt(origin, msg, defaultValue, result);
    }
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override
    {
        // A redirect keeps the flag of the navigation that led to it, so a form post answered by a
        // redirect still counts as submitted; subframe navigations never change it.
        if (isMainFrame && type != NavigationTypeRedirect)
            m_owner->m_formSubmitted = type == NavigationTypeFormSubmitted;
        return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
    }

private:
    struct DialogOpen
    {
        // QPointer in the guard means that if the view is destroyed while the dialog is open, the
        // destructor skips the decrement instead of touching a freed object.
        explicit DialogOpen(BrowserView* owner) : view(owner) { ++owner->m_scriptDialogs; }
        ~DialogOpen()
        {
            if (view)
                --view->m_scriptDialogs;
        }
        QPointer<BrowserView> view;
    };

    BrowserView* m_owner;
};

class ShellWebView final : public QWebEngineView
{
public:
    ShellWebView(QWebEngineProfile* profile, BrowserView* owner)
        : QWebEngineView(profile, owner), m_owner(owner)
    {
    }

protected:
    void contextMenuEvent(QContextMenuEvent* event) override
    {
        // The menu is reparented to the BrowserView so that ContextMenuModel::append can find the
        // view through parent(); keeping the window flags keeps it a pop-up window.
        QMenu* menu = createStandardContextMenu();
        menu->setParent(m_owner, menu->windowFlags());
        menu->setAttribute(Qt::WA_DeleteOnClose);
        // The model exists only while the signal runs; handlers must not keep it.
        ContextMenuModel model(menu, page());
        Q_EMIT m_owner->beforeContextMenu(model);
        // When handlers removed every item, no empty menu is shown and the menu is deleted
        // unshown.
        if (menu->actions().isEmpty()) {
            menu->deleteLater();
            return;
        }
        menu->popup(event->globalPos());
    }

    // Pop-ups are reported through popupRequested; the engine gets no window.
    QWebEngineView* createWindow(QWebEnginePage::WebWindowType) override { return nullptr; }

private:
    BrowserView* m_owner;
};

BrowserView::BrowserView(QWebEngineProfile* profile, QWidget* parent)
    : QWidget(parent), m_profile(profile), m_splitter(new QSplitter(Qt::Horizontal, this)),
      m_engineReady([] { return true; })
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_splitter);
    // The profile's downloads are forwarded as they are, whichever page of the profile started
    // them.
    connect(m_profile, &QWebEngineProfile::downloadRequested, this,
            &BrowserView::downloadRequested);
}

BrowserView::~BrowserView()
{
    // The filter is installed in createBrowser; removing one that was never installed has no
    // effect.
    qApp->removeEventFilter(this);
    // Developer tools are detached from the page before the page itself is deleted.
    closeDevTools();
    // The page must go before the profile it belongs to. As it goes it answers every script
    // call still waiting, with an empty value; an answer's handler may call this view again
    // (the token script's opens the next page). The view is gone for them already, so such a
    // call does nothing instead of building a new browser inside the window being taken
    // down; and the page's last notices no longer reach the window.
    QWebEngineView* view = std::exchange(m_view, nullptr);
    if (view) {
        // Cutting the page's connections to this view first keeps the loading notices the page
        // sends while it is destroyed from emitting this view's signals.
        disconnect(view->page(), nullptr, this, nullptr);
        delete view;
    }
}

bool BrowserView::createBrowser(const QUrl& initialUrl)
{
    // A second call neither loads initialUrl nor emits afterCreated again.
    if (m_view)
        return true;
    // False keeps m_view null, so the caller may call again later with the same address.
    if (!m_profile || !m_engineReady())
        return false;
    m_view = new ShellWebView(m_profile, this);
    // The page's parent is the view, so deleting the view deletes the page as well.
    m_view->setPage(new ShellWebPage(m_profile, this, m_view));
    // Index 0 keeps the page to the left of any developer tools pane.
    m_splitter->insertWidget(0, m_view);
    QWebEnginePage* p = m_view->page();

    connect(p, &QWebEnginePage::renderProcessTerminated, this,
            [this](QWebEnginePage::RenderProcessTerminationStatus status, int exitCode) {
                // beforeFirstPage is true while no main-frame load of this view has succeeded yet.
                Q_EMIT renderProcessEnded(!m_pageLoaded, int(status), exitCode);
            });
    connect(p, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
        switch (info.status()) {
        case QWebEngineLoadingInfo::LoadStartedStatus:
            m_loading = true;
            Q_EMIT loadingStateChanged(true);
            Q_EMIT loadStarted(info.url());
            break;
        case QWebEngineLoadingInfo::LoadSucceededStatus:
            m_loading = false;
            m_pageLoaded = true;
            Q_EMIT loadingStateChanged(false);
            Q_EMIT loadEnd(info.url(), true);
            break;
        case QWebEngineLoadingInfo::LoadFailedStatus:
            m_loading = false;
            Q_EMIT loadingStateChanged(false);
            // Example: a failed form submission, or any certificate error, reports retryable
            // false; a plain link that fails to load reports true.
            Q_EMIT loadError(info.url(), info.errorCode(), info.errorString(),
                             !m_formSubmitted && info.errorDomain() !=
                                                     QWebEngineLoadingInfo::CertificateErrorDomain);
            Q_EMIT loadEnd(info.url(), false);
            break;
        case QWebEngineLoadingInfo::LoadStoppedStatus:
            m_loading = false;
            Q_EMIT loadingStateChanged(false);
            break;
        }
    });
    connect(p, &QWebEnginePage::newWindowRequested, this,
            [this](QWebEngineNewWindowRequest& request) {
                // m_gestures counts presses and m_gestureUsed holds the count the last pop-up
                // used. Example: a click makes m_gestures 5 with m_gestureUsed 4, so the first
                // pop-up is a gesture and sets m_gestureUsed to 5; a second window.open in the
                // same handler sees 5 == 5 and gets false.
                const bool gesture = request.isUserInitiated() && m_gestures != m_gestureUsed;
                if (gesture)
                    m_gestureUsed = m_gestures;
                Q_EMIT popupRequested(request.requestedUrl(), gesture);
            });

    // Keys: after a cross-site navigation the view's focus proxy is a new widget, so
    // the filter sits on the application and looks at where each event goes.
    qApp->installEventFilter(this);

    // An empty or invalid address leaves the new browser blank.
    if (initialUrl.isValid() && !initialUrl.isEmpty())
        m_view->load(initialUrl);
    Q_EMIT afterCreated();
    return true;
}

QWebEnginePage* BrowserView::page() const
{
    return m_view ? m_view->page() : nullptr;
}

void BrowserView::loadUrl(const QUrl& url)
{
    if (m_view)
        m_view->load(url);
}

void BrowserView::executeScript(const QString& script)
{
    if (m_view)
        m_view->page()->runJavaScript(script);
}

void BrowserView::runScript(const QString& script,
                            const std::function<void(const QVariant&)>& result)
{
    if (m_view)
        m_view->page()->runJavaScript(script, result);
}

void BrowserView::reload()
{
    // A set handler always takes precedence over the engine's reload.
    if (m_reload)
        m_reload();
    else if (m_view)
        m_view->page()->triggerAction(QWebEnginePage::Reload);
}

void BrowserView::setHtml(const QString& html)
{
    if (m_view)
        m_view->page()->setHtml(html);
}

void BrowserView::ping(const std::function<void()>& answered)
{
    if (m_view)
        m_view->page()->runJavaScript(u"1"_s, QWebEngineScript::ApplicationWorld,
                                      [answered](const QVariant&) { answered(); });
}

qint64 BrowserView::renderProcessPid() const
{
    return m_view ? m_view->page()->renderProcessPid() : 0;
}

void BrowserView::endRenderProcess()
{
#ifndef _WIN32
    // On Windows this does nothing; elsewhere the process is killed at once, and the engine then
    // reports renderProcessTerminated.
    const qint64 pid = renderProcessPid();
    if (pid > 0)
        ::kill(pid_t(pid), SIGKILL);
#endif
}

QUrl BrowserView::currentUrl() const
{
    return m_view ? m_view->url() : QUrl();
}

void BrowserView::setZoomPercent(int percent)
{
    // Zero and negative percents are ignored; 150 gives a zoom factor of 1.5.
    if (m_view && percent > 0)
        m_view->setZoomFactor(percent / 100.0);
}

int BrowserView::zoomPercent() const
{
    // The factor is rounded to the nearest percent, so 1.249 reads as 125; before the browser
    // exists the answer is 100.
    return m_view ? int(std::lround(m_view->zoomFactor() * 100.0)) : 100;
}

void BrowserView::applyWebRtcPolicy()
{
    // Chromium's "disable_non_proxied_udp" has no switch in this engine; the nearest
    // setting keeps WebRTC to the default public route, so no local address reaches a
    // page.
    m_profile->settings()->setAttribute(QWebEngineSettings::WebRTCPublicInterfacesOnly, true);
}

void BrowserView::showDevTools(int paneWidth)
{
    if (!m_view)
        return;
    if (!m_devTools) {
        // The tools view is made once, as the splitter's right widget, and reused by later calls
        // until closeDevTools deletes it.
        m_devTools = new QWebEngineView(m_profile, m_splitter);
        m_splitter->addWidget(m_devTools);
        m_view->page()->setDevToolsPage(m_devTools->page());
    }
    m_devTools->show();
    const int total = m_splitter->width();
    // Example: a splitter 800 pixels wide with paneWidth -1 gives 600 and 200; paneWidth 1000 is
    // clamped to 800 and leaves the page no width.
    const int pane = std::clamp(paneWidth < 0 ? total / 4 : paneWidth, 0, total);
    m_splitter->setSizes({total - pane, pane});
}

void BrowserView::closeDevTools()
{
    if (!m_devTools)
        return;
    if (m_view)
        m_view->page()->setDevToolsPage(nullptr);
    // m_devTools is a QPointer, so it reads null after this delete and the next showDevTools
    // builds a new pane.
    delete m_devTools;
}

QWidget* BrowserView::devToolsView() const
{
    return m_devTools.data();
}

bool BrowserView::devToolsVisible() const
{
    return m_devTools && m_devTools->isVisible();
}

bool BrowserView::eventFilter(QObject* watched, QEvent* event)
{
    const auto type = event->type();
    // Presses are counted whether or not a pop-up follows; only a later pop-up consumes them.
    if (m_view && (type == QEvent::MouseButtonPress || type == QEvent::KeyPress ||
                   type == QEvent::TouchBegin)) {
        auto* widget = qobject_cast<QWidget*>(watched);
        // Events are matched by target: the view itself or any widget inside it, since the focus
        // proxy is replaced after a cross-site navigation.
        if (widget && (widget == m_view || m_view->isAncestorOf(widget)))
            ++m_gestures;
    }
    // Releases and shortcut overrides are offered too, so a handler sees each phase of a key, not
    // only the press.
    if (m_view && (type == QEvent::KeyPress || type == QEvent::KeyRelease ||
                   type == QEvent::ShortcutOverride)) {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget && (widget == m_view || m_view->isAncestorOf(widget))) {
            bool handled = false;
            Q_EMIT preKeyEvent(static_cast<QKeyEvent*>(event), &handled);
            // A handled event is filtered out here and never reaches the page.
            if (handled)
                return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace shopshell
