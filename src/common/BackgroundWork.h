#pragma once

#include "common/Dialogs.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class QObject;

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

// Runs a window's slow jobs (its requests, the fingerprint library sync) one after another
// on a thread of its own, so that the window keeps painting and its ways out keep working.
// A job runs on the worker and returns what is to happen with its result on the window's
// thread; that continuation arrives there through a queued call, in the order of the jobs.
//
// cancel() sets the cancel flag (the clients made with it end their requests at once),
// drops the jobs not yet started, waits for the running one and discards every
// continuation not yet run: after it nothing of this work touches the window any more.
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

    // A job queued or running, or its continuation not run yet.
    bool busy() const { return m_pending > 0; }
    const CancelFlag& cancelFlag() const { return m_cancel; }
    bool cancelled() const { return m_cancel->load(); }
    // From the receiver's thread; may be called more than once.
    void cancel();

private:
    void run();

    QPointer<QObject> m_receiver;
    CancelFlag m_cancel = std::make_shared<std::atomic<bool>>(false);
    int m_pending = 0; // touched on the receiver's thread only

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    std::thread m_thread;
    bool m_stop = false;
};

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
