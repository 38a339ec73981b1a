#pragma once

#include "common/Dialogs.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class QEventLoop;
class QObject;
class QTimer;

namespace shopshell {

class IHttpClient;
struct Hosts;
struct HttpOptions;

// Once it reads true, the requests of every client it was given to end at once.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Makes an HTTP client whose requests end when `cancel` reads true (null: never).
using HttpClientFactory = std::function<std::unique_ptr<IHttpClient>(const CancelFlag& cancel)>;

// The factory of real clients with `options`, each given the flag it is made with.
HttpClientFactory cancellableHttpClients(const HttpOptions& options);
// The same for the servers of `hosts`: TLS trusts its CA bundle besides the system's.
HttpClientFactory cancellableHttpClients(const Hosts& hosts);

// Runs an owner's slow jobs (a window's requests, the fingerprint library sync, a page
// function's card read) one after another on a thread of its own, so that the window keeps
// painting and its ways out keep working. A job runs on the worker and returns what is to
// happen with its result on the receiver's thread; that continuation arrives there through
// a queued call, in the order of the jobs. Without a receiver (nullptr) a job's result is
// left where the job put it and no continuation runs.
//
// interrupt() sets the cancel flag: the clients made with it end their requests at once and
// pause() ends, and each job still reports how it ended through its continuation.
// cancel() also drops the jobs not yet started, waits for the running one and discards
// every continuation not yet run: after it nothing of this work touches the window any
// more. requestCancel() does that without waiting; the destructor waits.
class BackgroundWork
{
public:
    using Then = std::function<void()>;
    using Job = std::function<Then()>;

    // Continuations run on `receiver`'s thread, and only while it exists.
    explicit BackgroundWork(QObject* receiver);
    ~BackgroundWork(); // cancel()
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    // Queues `job`. An exception it throws becomes the continuation `onError(its text)`.
    void post(Job job, std::function<void(const QString&)> onError);

    // A job queued or running, or its continuation not run yet (receiver's thread).
    bool busy() const { return m_pending > 0; }
    // A job queued or running on the worker now (any thread).
    bool working() const { return m_working.load() > 0; }
    const CancelFlag& cancelFlag() const { return m_cancel; }
    bool cancelled() const { return m_cancel->load(); }
    // From the receiver's thread; may be called more than once.
    void cancel();
    // Raises the cancel flag and wakes pause(); continuations still run. From any thread.
    void interrupt();
    // interrupt(), and drops the jobs not yet started and every continuation; the running
    // job ends by itself. From any thread.
    void requestCancel();

    // For a job: waits `duration`, or less once the work is cancelled. False when cancelled.
    bool pause(std::chrono::milliseconds duration);

    // Waits until every job posted so far has run (not their continuations): for an owner
    // on another worker that hands part of its work on and takes the result back itself
    // (the library sync's write-out). From any thread but this work's own.
    void waitForJobs();

    // Hands over work nobody waits for any more: its jobs, queued or running (each has its
    // own time limits), still run to their end on its thread; no continuation runs.
    static void retire(std::unique_ptr<BackgroundWork> work);
    // Waits up to `bound` for the retired work to finish; what is still running then is
    // left to end with the process. The program calls it on its way out.
    static void finishRetired(std::chrono::milliseconds bound = std::chrono::seconds(30));

private:
    void run();
    void stopThread(bool wait);

    QPointer<QObject> m_receiver;
    bool m_hasReceiver = false;
    CancelFlag m_cancel = std::make_shared<std::atomic<bool>>(false);
    CancelFlag m_dropped = std::make_shared<std::atomic<bool>>(false); // continuations
    int m_pending = 0;                 // touched on the receiver's thread only
    std::atomic<int> m_working = 0;    // jobs queued or running
    std::atomic<bool> m_ended = false; // the worker thread has returned

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_pauseWake;
    std::condition_variable m_jobsDone; // a job has run
    std::deque<Job> m_jobs;
    std::thread m_thread;
    bool m_stop = false;
};

// A nested event loop of the window's thread, for a caller that must wait for something
// (a page function's answer, a reader to open, a receipt to render) and return it at once.
// Every running one is known: it ends when it is woken, when its owner (the window it waits
// for) is hidden, closed or destroyed, or when the program quits; ending one also ends the
// loops started inside it. A caller always learns which it was.
class LocalLoop
{
public:
    // `owner`: the object whose hiding or destruction ends the wait (nullptr: none; the
    // wait then ends only by wake(), its deadline, or the program quitting).
    explicit LocalLoop(QObject* owner = nullptr);
    ~LocalLoop();
    LocalLoop(const LocalLoop&) = delete;
    LocalLoop& operator=(const LocalLoop&) = delete;

    // Runs the thread's events until wake() (true) or until the wait is ended (false; and
    // every later exec() returns false at once). A wake() that came before exec() counts.
    bool exec();
    // Lets exec() return true. From the loop's thread.
    void wake();
    // Wakes the loop once `duration` has passed (a deadline the caller then checks).
    void wakeAfter(std::chrono::milliseconds duration);
    // Ends the wait: exec() returns false.
    void end();
    bool ended() const { return m_ended; }

private:
    class Watcher;
    void endRunningAbove();

    std::unique_ptr<Watcher> m_watcher;
    std::unique_ptr<QEventLoop> m_loop;
    std::unique_ptr<QTimer> m_timer;
    bool m_woken = false;
    bool m_ended = false;
    bool m_running = false;
};

// Runs `job` on a worker thread of its own while a LocalLoop owned by `owner` keeps the
// window's thread going, and gives its result; rethrows what it threw. When the wait is
// ended first (owner hidden or gone, program quitting) it returns false at once: the job,
// which must own everything it uses, still runs to its end on its own and its result is
// dropped. Asked
// on any thread but the application's, or without an application, it runs `job` in place.
bool runAndWait(QObject* owner, std::function<void()> job);

// The same for a job with a result: nothing when the wait was ended.
template <typename Result>
std::optional<Result> runAndWait(QObject* owner, std::function<Result()> job)
{
    auto result = std::make_shared<std::optional<Result>>();
    if (!runAndWait(owner, [result, job = std::move(job)] { *result = job(); }))
        return std::nullopt;
    return std::move(*result);
}

// Message boxes asked for on a worker thread, kept in order to be shown on the window's
// thread once the work is done (a worker never opens a window).
class DeferredDialogs final : public IDialogs
{
public:
    void information(const QString& text, const QString& caption = kCaptionInfo) override;
    void error(const QString& text, const QString& caption = kCaptionInfo) override;
    // A question cannot wait for an answer here: it is answered No (Cancel) and not shown.
    Answer question(const QString& text, Buttons buttons = Buttons::YesNo,
                    const QString& caption = kCaptionQuestion) override;

    // Shows the kept messages through `dialogs`, in the order they were asked for.
    void replay(IDialogs& dialogs);

private:
    struct Message
    {
        bool error = false;
        QString text;
        QString caption;
    };
    std::mutex m_mutex;
    QList<Message> m_messages;
};

} // namespace shopshell
