#pragma once

#include "attendance/PunchStore.h"
#include "common/BackgroundWork.h"
#include "common/Http.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>

namespace shopshell {

class IClock;
class ITimer;

namespace kq {

// The punches that the backend has not taken yet, and the task of the shell that sends
// them. A punch is kept (PunchStore) before it first goes out; one whose request fails
// stays kept and is sent again, exactly as first built and with the token of the session
// running then, in the order made: after a growing pause (30 s doubling up to 5 min) and at
// once after any punch the backend took. One the backend answers with a code other than
// "1" goes to the rejected list with its "msg". Kept punches wait while no token is known.
// Lives on the window thread; its requests run on a thread of its own.
class PunchQueue
{
public:
    struct Services
    {
        IClock& clock;
        HttpClientFactory httpFactory;
        // The punch address (backend API server + path), asked at each sending so that it
        // follows set.ini.
        std::function<QString()> clockInUrl;
        QString folder; // the store's folder
        // The longest one punch request may take.
        std::chrono::milliseconds deadline{10000};
        std::chrono::milliseconds firstPause{30000};
        std::chrono::milliseconds longestPause{300000};
    };

    explicit PunchQueue(Services services);
    ~PunchQueue();
    PunchQueue(const PunchQueue&) = delete;
    PunchQueue& operator=(const PunchQueue&) = delete;

    const Services& services() const { return m_services; }
    PunchStore& store() { return m_store; }

    // The last token the punch clock was given (kept in memory only).
    void setToken(const QString& token);
    const QString& token() const { return m_token; }

    // A punch the punch clock is about to send: kept first (unconfirmed, since it may
    // arrive any moment), and left to the window until it reports how it ended.
    // Throws ProfileError when it cannot be kept.
    KeptPunch begin(const Punch& punch);
    // How the window's punch ended.
    void taken(const KeptPunch& kept);   // the backend took it: gone; the rest go at once
    void refused(const KeptPunch& kept); // the backend answered "no", shown by the window: gone
    // No usable answer: stays kept, to be sent again; `arrived` false when it cannot have
    // reached the backend.
    void failed(const KeptPunch& kept, bool arrived);

    // Punches waiting to be sent (the window's own in flight left out), and rejected ones.
    int pendingCount() const { return m_pending; }
    int rejectedCount() const { return m_rejected; }
    // `listener` runs after every change of the counts; the id removes it.
    int subscribe(std::function<void()> listener);
    void unsubscribe(int id);

    // Starts a round now (no effect while one runs).
    void sendNow();
    // A request of the queue is in flight.
    bool sending() const { return m_sending; }
    // The pause before the next round when one is due.
    std::chrono::milliseconds pause() const { return m_pause; }

private:
    void sendNext();
    void answered(const KeptPunch& kept, const QByteArray& answer);
    void notFinished(const KeptPunch& kept, bool arrived);
    void backOff();
    void recount();

    Services m_services;
    PunchStore m_store;
    QString m_token;
    QSet<QString> m_windowOwns; // ids of punches the window waits for
    QObject m_receiver;
    std::unique_ptr<BackgroundWork> m_work;
    std::unique_ptr<ITimer> m_timer;
    std::chrono::milliseconds m_pause;
    bool m_sending = false;
    int m_pending = 0;
    int m_rejected = 0;
    int m_nextListener = 0;
    std::map<int, std::function<void()>> m_listeners;
};

} // namespace kq
} // namespace shopshell
