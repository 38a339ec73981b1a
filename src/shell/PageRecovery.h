#pragma once

#include <QString>
#include <QUrl>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>

namespace shopshell {

class IClock;
class ITimer;

// How the main window brings its page back without anyone noticing first: a render process
// that ends is replaced by loading the same address again (until it ends too often), a page
// that stops answering is reported and in the end reloaded, and a failed load is tried
// again on a growing schedule. Holds no widgets; the window gives it what it does with the
// page and tells it what the engine reports.
class PageRecovery
{
public:
    // Render process ends within kEndWindow that stop the automatic reloads.
    static constexpr int kEndsToGiveUp = 3;
    static constexpr std::chrono::minutes kEndWindow{5};
    // The page is asked for a trivial script result this often...
    static constexpr std::chrono::seconds kPingInterval{10};
    // ...is reported as not answering after this long without an answer...
    static constexpr std::chrono::seconds kUnresponsiveAfter{30};
    // ...and has its render process ended (and so is reloaded) after this long.
    static constexpr std::chrono::minutes kReloadAfter{5};

    // The wait before the n-th try of a failed load (n from 0): 5, 10, 20 and 30 s, then
    // 30 s for every further try.
    static std::chrono::milliseconds retryDelay(int attempt);

    // What recovery does with the page and asks of it.
    struct Page
    {
        // Loads `address` into the main frame.
        std::function<void(const QUrl& address)> load;
        // Runs a trivial script in the page; `answered` is called when its result arrives.
        std::function<void(std::function<void()> answered)> ping;
        // A page function or a script dialog is in progress: the page is waiting on
        // purpose and cannot answer scripts meanwhile.
        std::function<bool()> busy;
        // Ends the page's render process (the end is then reported like any other).
        std::function<void()> endRenderProcess;
        // Shows the error notice saying the page ended too often (repeatedEndsText()).
        std::function<void()> showRepeatedEndsNotice;
        // Shows or hides the window's non-modal "page does not answer" bar.
        std::function<void(bool shown)> showUnresponsive;
    };

    PageRecovery(IClock& clock, Page page);
    ~PageRecovery();
    PageRecovery(const PageRecovery&) = delete;
    PageRecovery& operator=(const PageRecovery&) = delete;

    // Starts asking the page whether it answers (once the first page is there).
    void startWatching();

    // What the engine reports about the main frame.
    void loadStarted(const QUrl& address);
    void loadSucceeded();
    // A failed load; `retryable` is false for a load that must not be repeated on its own
    // (a form submission, a certificate refusal).
    void loadFailed(const QUrl& address, bool retryable);
    // The render process ended after the first page, showing `address`.
    void renderProcessEnded(const QUrl& address, int status, int exitCode);

    // Staff asked for the page to be loaded again ("重新加载" on the bar): the hung render
    // process is ended and replaced.
    void endUnresponsivePage();

    // The automatic reloads have stopped after repeated ends; only staff reload now.
    bool gaveUp() const { return m_gaveUp; }
    bool unresponsiveShown() const { return m_unresponsiveShown; }
    bool retryScheduled() const;
    // The address the retries load (empty: none scheduled).
    QUrl retryAddress() const { return m_retryAddress; }

private:
    void watchTick();
    void retryNow();
    void cancelRetries();
    void setUnresponsive(bool shown);
    void resetWatch();

    IClock& m_clock;
    Page m_page;
    // Ticks of the recent render process ends, oldest first.
    std::deque<qint64> m_ends;
    bool m_gaveUp = false;

    std::unique_ptr<ITimer> m_watchTimer;
    // Answers still owed, and since when the page has owed one without being busy.
    int m_owed = 0;
    qint64 m_waitingSince = 0;
    bool m_unresponsiveShown = false;
    // Drops answers of a page that has since been replaced.
    std::shared_ptr<int> m_generation;

    std::unique_ptr<ITimer> m_retryTimer;
    QUrl m_retryAddress;
    int m_attempt = 0;
    bool m_retryStarting = false;
};

// The error notice's text after repeated render process ends.
QString repeatedEndsText();

} // namespace shopshell
