#include "common/BackgroundWork.h"

#include "common/Http.h"
#include "common/Settings.h"

#include <QMetaObject>
#include <QObject>

#include <exception>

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
    return cancellableHttpClients(options);
}

BackgroundWork::BackgroundWork(QObject* receiver) : m_receiver(receiver) {}

BackgroundWork::~BackgroundWork()
{
    cancel();
}

void BackgroundWork::post(Job job, std::function<void(const QString&)> onError)
{
    if (cancelled())
        return;
    ++m_pending;
    Job guarded = [job = std::move(job), onError = std::move(onError)]() -> Then {
        try {
            return job();
        } catch (const std::exception& e) {
            return [onError, text = QString::fromUtf8(e.what())] { onError(text); };
        } catch (...) {
            return [onError] { onError(QStringLiteral("unknown error")); };
        }
    };
    {
        const std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(guarded));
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
            if (m_stop)
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        Then then = job();
        if (cancelled())
            continue;
        // The pending count falls on the receiver's thread also for a job with nothing to
        // follow (an empty continuation), or busy() would stay true for ever. The flag is
        // checked again there: a continuation queued just before cancel() must not run
        // after it.
        QMetaObject::invokeMethod(
            m_receiver.data(),
            [this, flag = m_cancel, then = std::move(then)] {
                if (flag->load())
                    return;
                --m_pending;
                if (then)
                    then();
            },
            Qt::QueuedConnection);
    }
}

void BackgroundWork::cancel()
{
    m_cancel->store(true);
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
        m_jobs.clear();
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    m_pending = 0;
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
