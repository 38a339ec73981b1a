#include "common/BackgroundWork.h"
#include "common/AppDir.h"

#include "common/Http.h"
#include "common/Settings.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <vector>

namespace shopshell {

HttpClientFactory cancellableHttpClients(const HttpOptions& options)
{
    return [options](const CancelFlag& cancel) {
        HttpOptions withCancel = options;
        withCancel.cancel = cancel;
        return createHttpClient(withCancel);
    };
}

HttpClientFactory cancellableHttpClients(const Hosts& hosts)
{
    HttpOptions options;
    options.caFile = hosts.caFile;
    // The installed program's admin file is root's: a CA file it names must be root's too.
    options.caFileFromRootOnly = isInstalledBuild();
    return cancellableHttpClients(options);
}

BackgroundWork::BackgroundWork(QObject* receiver)
    : m_receiver(receiver), m_hasReceiver(receiver != nullptr)
{
}

BackgroundWork::~BackgroundWork()
{
    cancel();
}

void BackgroundWork::post(Job job, std::function<void(const QString&)> onError)
{
    if (m_dropped->load())
        return;
    ++m_pending;
    Job guarded = [job = std::move(job), onError = std::move(onError)]() -> Then {
        try {
            return job();
        } catch (const std::exception& e) {
            return [onError, text = QString::fromUtf8(e.what())] {
                if (onError)
                    onError(text);
            };
        } catch (...) {
            return [onError] {
                if (onError)
                    onError(QStringLiteral("unknown error"));
            };
        }
    };
    {
        const std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(guarded));
        ++m_working;
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
    }
    m_wake.notify_one();
}

void BackgroundWork::run()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
            // Stopped: cancel() has dropped what was queued; retired work runs it first.
            if (m_jobs.empty())
                break;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        Then then = job();
        {
            const std::lock_guard lock(m_mutex);
            --m_working;
        }
        m_jobsDone.notify_all();
        QObject* const receiver = m_receiver.data();
        if (m_dropped->load() || !m_hasReceiver || !receiver)
            continue;
        // The pending count falls on the receiver's thread also for a job with nothing to
        // follow (an empty continuation), or busy() would stay true for ever. The flag is
        // checked again there: a continuation queued just before cancel() must not run
        // after it.
        QMetaObject::invokeMethod(
            receiver,
            [this, flag = m_dropped, then = std::move(then)] {
                if (flag->load())
                    return;
                --m_pending;
                if (then)
                    then();
            },
            Qt::QueuedConnection);
    }
    {
        const std::lock_guard lock(m_mutex);
        m_ended = true;
    }
    m_pauseWake.notify_all(); // finishRetired() may wait for this
}

void BackgroundWork::interrupt()
{
    {
        const std::lock_guard lock(m_mutex);
        m_cancel->store(true);
    }
    m_pauseWake.notify_all();
}

void BackgroundWork::requestCancel()
{
    {
        const std::lock_guard lock(m_mutex);
        m_cancel->store(true);
        m_dropped->store(true);
        m_stop = true;
        m_working -= int(m_jobs.size());
        m_jobs.clear();
    }
    m_wake.notify_all();
    m_jobsDone.notify_all();
    m_pauseWake.notify_all();
}

void BackgroundWork::cancel()
{
    requestCancel();
    if (m_thread.joinable())
        m_thread.join();
    m_pending = 0;
}

void BackgroundWork::waitForJobs()
{
    std::unique_lock lock(m_mutex);
    m_jobsDone.wait(lock, [this] { return m_working.load() == 0; });
}

bool BackgroundWork::pause(std::chrono::milliseconds duration)
{
    std::unique_lock lock(m_mutex);
    return !m_pauseWake.wait_for(lock, duration, [this] { return m_cancel->load(); });
}

namespace {

// Work handed over by callers that stopped waiting for it.
struct Retired
{
    std::mutex mutex;
    std::vector<std::unique_ptr<BackgroundWork>> works;

    // A program that did not wait for its retired work itself (a tool's end) does not wait
    // here either: what has finished is joined, what still runs ends with the process.
    ~Retired() { BackgroundWork::finishRetired(std::chrono::milliseconds(0)); }
};

Retired& retired()
{
    static Retired list;
    return list;
}

} // namespace

void BackgroundWork::retire(std::unique_ptr<BackgroundWork> work)
{
    if (!work)
        return;
    // What it was asked still runs to its end; nothing of it comes back.
    {
        const std::lock_guard lock(work->m_mutex);
        work->m_dropped->store(true);
        work->m_stop = true;
    }
    work->m_wake.notify_all();
    Retired& list = retired();
    const std::lock_guard lock(list.mutex);
    // What has finished meanwhile goes now (its thread has returned: joining is immediate).
    std::erase_if(list.works, [](const std::unique_ptr<BackgroundWork>& w) {
        return w->m_ended || !w->m_thread.joinable();
    });
    list.works.push_back(std::move(work));
}

void BackgroundWork::finishRetired(std::chrono::milliseconds bound)
{
    std::vector<std::unique_ptr<BackgroundWork>> works;
    {
        Retired& list = retired();
        const std::lock_guard lock(list.mutex);
        works.swap(list.works);
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (std::unique_ptr<BackgroundWork>& work : works) {
        {
            std::unique_lock lock(work->m_mutex);
            work->m_pauseWake.wait_until(lock, deadline, [&work] {
                return work->m_ended.load() || !work->m_thread.joinable();
            });
        }
        if (work->m_ended || !work->m_thread.joinable()) {
            work.reset(); // joins a thread that has returned
        } else {
            // A job that outlives every time limit (a device library that hangs) is left
            // to end with the process rather than holding it up.
            work->m_thread.detach();
            (void)work.release();
        }
    }
}

// ---------------------------------------------------------------- LocalLoop

namespace {

// The loops running now on this thread, innermost last.
thread_local std::vector<LocalLoop*> t_running;

} // namespace

// Ends its loop when the owner is hidden (not merely minimised) or destroyed.
class LocalLoop::Watcher final : public QObject
{
public:
    Watcher(LocalLoop* loop, QObject* owner) : m_loop(loop), m_owner(owner)
    {
        if (!owner)
            return;
        owner->installEventFilter(this);
        connect(owner, &QObject::destroyed, this, [this] {
            m_owner = nullptr;
            m_loop->end();
        });
    }
    ~Watcher() override
    {
        if (m_owner)
            m_owner->removeEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_owner && event->type() == QEvent::Hide && !event->spontaneous())
            m_loop->end();
        return false;
    }

private:
    LocalLoop* m_loop;
    QPointer<QObject> m_owner;
};

LocalLoop::LocalLoop(QObject* owner)
    : m_watcher(std::make_unique<Watcher>(this, owner)), m_loop(std::make_unique<QEventLoop>())
{
}

LocalLoop::~LocalLoop()
{
    m_timer.reset();
    m_watcher.reset();
}

bool LocalLoop::exec()
{
    if (m_ended)
        return false;
    if (m_woken) {
        m_woken = false;
        return true;
    }
    t_running.push_back(this);
    m_running = true;
    m_loop->exec();
    m_running = false;
    std::erase(t_running, this);
    // Neither woken nor ended by this program: the application is quitting (it ends every
    // event loop of its thread) and every later loop would return at once.
    if (!m_woken)
        m_ended = true;
    m_woken = false;
    return !m_ended;
}

void LocalLoop::wake()
{
    m_woken = true;
    if (m_running)
        m_loop->quit();
}

void LocalLoop::wakeAfter(std::chrono::milliseconds duration)
{
    if (!m_timer) {
        m_timer = std::make_unique<QTimer>();
        m_timer->setSingleShot(true);
        QObject::connect(m_timer.get(), &QTimer::timeout, m_timer.get(), [this] { wake(); });
    }
    m_timer->start(std::max(std::chrono::milliseconds(0), duration));
}

void LocalLoop::end()
{
    if (m_ended)
        return;
    m_ended = true;
    // A loop returns only once every loop started inside it has returned: those end too.
    endRunningAbove();
    if (m_running)
        m_loop->quit();
}

void LocalLoop::endRunningAbove()
{
    const auto self = std::find(t_running.begin(), t_running.end(), this);
    if (self == t_running.end())
        return;
    const std::vector<LocalLoop*> above(self + 1, t_running.end());
    for (LocalLoop* loop : above)
        loop->end();
}

// ---------------------------------------------------------------- runAndWait

bool runAndWait(QObject* owner, std::function<void()> job)
{
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread()) {
        job();
        return true;
    }
    auto error = std::make_shared<std::exception_ptr>();
    auto work = std::make_unique<BackgroundWork>(app);
    LocalLoop loop(owner);
    // The continuation is the wake-up. It runs only while the work is not cancelled, and
    // the work is cancelled before this function returns: it never reaches a loop gone.
    LocalLoop* const waiting = &loop;
    work->post(
        [job = std::move(job), error, waiting]() -> BackgroundWork::Then {
            try {
                job();
            } catch (...) {
                *error = std::current_exception();
            }
            return [waiting] { waiting->wake(); };
        },
        {});
    if (!loop.exec()) {
        BackgroundWork::retire(std::move(work));
        return false;
    }
    work.reset();
    if (*error)
        std::rethrow_exception(*error);
    return true;
}

void DeferredDialogs::information(const QString& text, const QString& caption)
{
    const std::lock_guard lock(m_mutex);
    m_messages.append({false, text, caption});
}

void DeferredDialogs::error(const QString& text, const QString& caption)
{
    const std::lock_guard lock(m_mutex);
    m_messages.append({true, text, caption});
}

IDialogs::Answer DeferredDialogs::question(const QString&, Buttons buttons, const QString&)
{
    return buttons == Buttons::YesNo ? Answer::No : Answer::Cancel;
}

void DeferredDialogs::replay(IDialogs& dialogs)
{
    QList<Message> messages;
    {
        const std::lock_guard lock(m_mutex);
        messages.swap(m_messages);
    }
    for (const Message& m : messages) {
        if (m.error)
            dialogs.error(m.text, m.caption);
        else
            dialogs.information(m.text, m.caption);
    }
}

} // namespace shopshell
