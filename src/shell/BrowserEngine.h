#pragma once

#include <QPointer>
#include <QUrl>
#include <QVariant>
#include <QWidget>

#include <functional>

class QKeyEvent;
class QMenu;
class QSplitter;
class QWebEngineDownloadRequest;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineView;

namespace shopshell {

// Engine set-up that must happen before the application object exists: the engine's
// interface language. The engine takes its locale from Qt's default locale, so no
// variable or switch is needed.
void prepareEngineLocale();

// The program's disk-backed profile: HTTP cache in "cache" and persistent storage
// (cookies, local storage, session data) in "UserData", both under `baseDir` (the
// data folder); accept-language "zh-CN". The profile's script collection and
// URL scheme handlers are where the page functions are installed.
QWebEngineProfile* createEngineProfile(const QString& baseDir, QObject* parent);

// The page's context menu, seen as a list of numbered commands (the numbers are the
// classic browser command ids: 100 back, 101 forward, 102 reload, 104 stop, 110 undo,
// 111 redo, 112 cut, 113 copy, 114 paste, 115 delete, 116 select all, 130 find, 131
// print, 132 view source; other engine items get ids from 220 upwards). A separator has
// the id -1.
class ContextMenuModel
{
public:
    static constexpr int kSeparator = -1;

    ContextMenuModel(QMenu* menu, QWebEnginePage* page);

    int count() const;
    // The command id at `index`, -1 for a separator (and for an index out of range).
    int commandIdAt(int index) const;
    // Removes the first item with this id; nothing happens when there is none.
    void removeFirst(int commandId);
    // Removes the item at `index`; nothing happens for an index out of range.
    void removeAt(int index);
    // Appends an item. An id of an engine command runs that command; any other id runs
    // `onCustomCommand` of the view.
    void append(int commandId, const QString& label);

private:
    QMenu* m_menu;
    QWebEnginePage* m_page;
};

// The embedded browser in a child widget: one page, its developer tools docked beside
// it, and the notices the shell reacts to. The browser itself is created on request so
// that the caller can retry while the engine is not ready.
class BrowserView : public QWidget
{
    Q_OBJECT

public:
    BrowserView(QWebEngineProfile* profile, QWidget* parent = nullptr);
    ~BrowserView() override;

    // Whether the engine can create a browser now (default: always). Start-up code that
    // knows better sets its own test.
    void setEngineReady(std::function<bool()> ready) { m_engineReady = std::move(ready); }

    // Creates the browser with its first address. False while the engine cannot, so the
    // caller tries again later; true once created (also when it already exists).
    bool createBrowser(const QUrl& initialUrl);
    bool isInitialised() const { return m_view != nullptr; }

    // Main frame operations; they do nothing before the browser exists.
    void loadUrl(const QUrl& url);
    void executeScript(const QString& script);
    void runScript(const QString& script, const std::function<void(const QVariant&)>& result);
    QUrl currentUrl() const;
    bool isLoading() const { return m_loading; }

    // The context menu's reload item runs this instead of the engine's reload when set.
    void setReloadHandler(std::function<void()> reload) { m_reload = std::move(reload); }
    // The reload the context menu offers: the handler, or the engine's reload.
    void reload();
    // Loads `html` as the page (an address of its own, no server behind it).
    void setHtml(const QString& html);

    // An alert, confirm or prompt of the page is open (the page waits for the user).
    bool scriptDialogOpen() const { return m_scriptDialogs > 0; }
    // Runs a trivial script in a world of its own (the page's scripts cannot change its
    // result); `answered` is called once it has run.
    void ping(const std::function<void()>& answered);
    // Ends the page's render process, as the system would; the end is reported through
    // renderProcessEnded. Nothing happens while there is none.
    void endRenderProcess();
    qint64 renderProcessPid() const;

    // Page zoom in percent (100 = natural size); ignored before the browser exists.
    void setZoomPercent(int percent);
    int zoomPercent() const;

    // WebRTC may use only the public interface (no local addresses leak to pages);
    // applies from the next navigation.
    void applyWebRtcPolicy();

    // Developer tools in a pane at the right, `paneWidth` pixels wide (a quarter of this
    // view's width when not given). This engine cannot open them at a given point; they
    // show the page as a whole.
    void showDevTools(int paneWidth = -1);
    void closeDevTools();
    bool devToolsVisible() const;
    QWidget* devToolsView() const;

    QWebEngineView* view() const { return m_view; }
    QWebEnginePage* page() const;

Q_SIGNALS:
    void afterCreated();
    // The main frame finished loading; also after a failure (then after loadError).
    void loadEnd(const QUrl& url, bool ok);
    // A main-frame load started (a navigation the page, the user or the program began).
    void loadStarted(const QUrl& url);
    // `retryable` is false for a load that must not be repeated on its own: a form
    // submission (it may have sent data) or a refused certificate.
    void loadError(const QUrl& url, int errorCode, const QString& errorText, bool retryable);
    void loadingStateChanged(bool loading);
    // window.open or a link to a new window: no engine window is made. `byUserGesture`
    // is true only for the first pop-up that follows a click or key press of the user on
    // the page (the engine reports it as user-initiated); a page that calls window.open
    // on its own, in a loop or many times in one handler gets false for all the others.
    void popupRequested(const QUrl& target, bool byUserGesture);
    // A key event for the browser, before the page sees it. Set `handled` to keep it
    // from the page.
    void preKeyEvent(QKeyEvent* event, bool* handled);
    // The page's context menu, before it is shown.
    void beforeContextMenu(shopshell::ContextMenuModel& model);
    // A context-menu item with an id that is not an engine command.
    void customContextCommand(int commandId);
    // A download the page started (the profile's request).
    void downloadRequested(QWebEngineDownloadRequest* download);
    // The page's render process ended (crashed, was killed, or could not start its
    // sandbox); `beforeFirstPage` when no page had loaded yet in this view. `status` is
    // the engine's QWebEnginePage::RenderProcessTerminationStatus.
    void renderProcessEnded(bool beforeFirstPage, int status, int exitCode);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class ShellWebView;
    friend class ShellWebPage;
    friend class ContextMenuModel;

    QWebEngineProfile* m_profile;
    QSplitter* m_splitter;
    QWebEngineView* m_view = nullptr;
    QPointer<QWebEngineView> m_devTools;
    std::function<bool()> m_engineReady;
    bool m_loading = false;
    // Counts the user's presses on the page; a pop-up may use each one once.
    quint64 m_gestures = 0;
    quint64 m_gestureUsed = 0;
    bool m_pageLoaded = false; // a main-frame load has succeeded in this view
    std::function<void()> m_reload;
    int m_scriptDialogs = 0;
    // The last main-frame navigation submitted a form.
    bool m_formSubmitted = false;
};

} // namespace shopshell
