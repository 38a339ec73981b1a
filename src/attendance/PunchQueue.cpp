/*
 * Keeps punches on disk until the backend takes them and resends them one at a time on a
 * background thread, with a doubling pause after each failed round. The window reserves a punch
 * with begin(), which keeps it on disk and hides its id in m_windowOwns, and later reports how it
 * ended through taken, refused or failed. A round (sendNow, then sendNext) posts the oldest
 * pending punch not held by the window, using the current token. Its result reaches answered or
 * notFinished, which start the next round at once or arm the back-off timer. recount rereads the
 * store and calls the listeners only when a count changed.
 */
#include "attendance/PunchQueue.h"

#include "common/BackendJson.h"
#include "common/Clock.h"
#include "common/NetworkFailure.h"
#include "common/Profile.h"

#include <algorithm>

namespace shopshell::kq {

namespace {

// What one sending gave: an answer, or how it failed.
struct Sent
{
    // True only when the request returned a body; answer then holds it and arrived is not read.
    bool answered = false;
    QByteArray answer;
    bool arrived = true; // on failure: the backend may have received it
};

} // namespace

PunchQueue::PunchQueue(Services services)
    : m_services(std::move(services)), m_store(m_services.folder),
      m_work(std::make_unique<BackgroundWork>(&m_receiver)), m_pause(m_services.firstPause)
{
    m_timer = m_services.clock.createTimer([this] { sendNow(); });
    // Counts the punches left on disk from an earlier run, so a store that is not empty gets a
    // round after the first pause rather than a send during construction.
    recount();
    if (m_pending > 0)
        m_timer->start(m_pause, true);
}

PunchQueue::~PunchQueue()
{
    m_work.reset(); // ends a request in flight before the rest goes
    m_timer.reset();
}

void PunchQueue::setToken(const QString& token)
{
    // Held in memory only; sendNext reads it at each send, so a new token also applies to punches
    // being retried.
    m_token = token;
}

KeptPunch PunchQueue::begin(const Punch& punch)
{
    // Kept as Unconfirmed before the window sends it, so a crash after sending leaves it marked as
    // possibly arrived; if keep throws ProfileError, m_windowOwns is left untouched.
    KeptPunch kept = m_store.keep(punch, KeptPunch::State::Unconfirmed);
    // While its id is here, recount leaves the punch out of the pending count and sendNext never
    // picks it, so the window and the queue cannot send the same punch together.
    m_windowOwns.insert(kept.punch.id);
    return kept;
}

void PunchQueue::taken(const KeptPunch& kept)
{
    // Released first: if the removal fails, recount counts the leftover file as pending again.
    m_windowOwns.remove(kept.punch.id);
    try {
        m_store.remove(kept);
    } catch (const ProfileError&) {
        // Left on disk, it is sent again with the same id, which the backend recognises.
    }
    recount();
    // A success resets the pause and sends the queue's punches at once instead of after the timer.
    m_pause = m_services.firstPause;
    sendNow();
}

void PunchQueue::refused(const KeptPunch& kept)
{
    // The punch is deleted, not moved to the rejected list; the pause and the timer are left as
    // they are.
    m_windowOwns.remove(kept.punch.id);
    try {
        m_store.remove(kept);
    } catch (const ProfileError&) {
    }
    recount();
}

void PunchQueue::failed(const KeptPunch& kept, bool arrived)
{
    m_windowOwns.remove(kept.punch.id);
    // Only a punch that cannot have reached the backend becomes Unsent; one that may have arrived
    // stays Unconfirmed, as begin kept it.
    if (!arrived) {
        try {
            m_store.setState(kept, KeptPunch::State::Unsent);
        } catch (const ProfileError&) {
            // It stays kept as unconfirmed, which is only more careful.
        }
    }
    recount();
    // No back-off while a round runs or one is already scheduled, because each backOff doubles
    // m_pause; a running round arms the timer itself when it ends.
    if (!m_sending && !m_timer->isActive())
        backOff();
}

int PunchQueue::subscribe(std::function<void()> listener)
{
    // Ids start at 1 and are not reused, so unsubscribing an old id cannot remove a later
    // listener.
    const int id = ++m_nextListener;
    m_listeners.emplace(id, std::move(listener));
    return id;
}

void PunchQueue::unsubscribe(int id)
{
    m_listeners.erase(id);
}

void PunchQueue::recount()
{
    // Reads both folders from disk on each call, parsing every file.
    int pending = 0;
    for (const KeptPunch& kept : m_store.pending()) {
        if (!m_windowOwns.contains(kept.punch.id))
            ++pending;
    }
    const int rejected = m_store.rejectedCount();
    // Listeners run only when either count changed, for example pending going from 3 to 2 after a
    // removal.
    if (pending == m_pending && rejected == m_rejected)
        return;
    m_pending = pending;
    m_rejected = rejected;
    // A listener may unsubscribe itself (a window closing): iterate over a copy.
    const auto listeners = m_listeners;
    for (const auto& [id, listener] : listeners)
        listener();
}

void PunchQueue::sendNow()
{
    // The request in flight ends in answered or notFinished, which schedule the next step, so no
    // second request starts.
    if (m_sending)
        return;
    // Stopping the timer drops a scheduled back-off round, so it does not run as well as this one.
    m_timer->stop();
    sendNext();
}

void PunchQueue::backOff()
{
    m_timer->start(m_pause, true);
    // The timer uses the current pause, then the pause doubles up to the cap: with the defaults,
    // successive failures wait 30, 60, 120, 240, 300, 300 s.
    m_pause = std::min(m_pause * 2, m_services.longestPause);
}

void PunchQueue::sendNext()
{
    recount();
    KeptPunch next;
    bool found = false;
    // pending() comes in name order, which is the order made, so the oldest punch the window does
    // not hold goes first.
    for (const KeptPunch& kept : m_store.pending()) {
        if (!m_windowOwns.contains(kept.punch.id)) {
            next = kept;
            found = true;
            break;
        }
    }
    if (!found) {
        // With nothing to send the pause resets and no timer is set; the next round waits for
        // sendNow.
        m_pause = m_services.firstPause;
        return;
    }
    // Without a token the punch is not sent and the pause is not doubled; the timer only retries
    // later.
    if (m_token.isEmpty()) {
        // Waits for a session: looked at again after the pause.
        m_timer->start(m_pause, true);
        return;
    }
    // The token goes on a copy; the kept punch has none, because the store clears it before
    // writing.
    Punch punch = next.punch;
    punch.token = m_token;
    HttpRequest request;
    request.method = HttpRequest::Method::PostJson;
    request.url = m_services.clockInUrl();
    request.body = clockInBody(punch);
    // A redirect is not followed, so the body is posted only to clockInUrl.
    request.followRedirects = false;
    request.deadline = m_services.deadline;
    // Set before posting, so sendNow and failed see a round running until the completion callable
    // clears it.
    m_sending = true;
    const HttpClientFactory factory = m_services.httpFactory;
    const CancelFlag cancel = m_work->cancelFlag();
    m_work->post(
        [this, factory, cancel, request, next]() -> BackgroundWork::Then {
            Sent sent;
            try {
                // Runs off the window thread; an HttpError becomes an unanswered result whose
                // arrived flag comes from mayHaveArrived.
                sent.answer = factory(cancel)->send(request).body;
                sent.answered = true;
            } catch (const HttpError& e) {
                sent.arrived = mayHaveArrived(e.kind());
            }
            // The queue's state is changed only in this returned callable, not in the background
            // part above.
            return [this, next, sent] {
                m_sending = false;
                if (sent.answered)
                    answered(next, sent.answer);
                else
                    notFinished(next, sent.arrived);
            };
        },
        [this, next](const QString&) {
            // Any other failure of the work counts as possibly arrived, so an Unsent punch is
            // marked Unconfirmed.
            m_sending = false;
            notFinished(next, true);
        });
}

void PunchQueue::answered(const KeptPunch& kept, const QByteArray& answer)
{
    JsonObject object;
    try {
        object = JsonObject::parse(answer);
    } catch (const JsonError&) {
        // Not the backend's answer (a proxy's page, a half answer): sent again later.
        notFinished(kept, true);
        return;
    }
    try {
        // Code "1" means taken and the file is removed; any other or missing code moves the punch
        // to the rejected list with its msg.
        if (object.text(QStringLiteral("code")) == QStringLiteral("1"))
            m_store.remove(kept);
        else
            m_store.reject(kept, object.text(QStringLiteral("msg")));
    } catch (const ProfileError&) {
        // When the store cannot be written, the punch stays as it was and is tried again after the
        // back-off rather than at once.
        recount();
        backOff();
        return;
    }
    m_pause = m_services.firstPause;
    // After a definite answer the next punch goes at once, with the pause reset.
    sendNext();
}

void PunchQueue::notFinished(const KeptPunch& kept, bool arrived)
{
    // Once it may have arrived, it stays unconfirmed.
    if (arrived && kept.state == KeptPunch::State::Unsent) {
        try {
            m_store.setState(kept, KeptPunch::State::Unconfirmed);
        } catch (const ProfileError&) {
        }
    }
    // Each unfinished round arms the timer and doubles the pause for the next one.
    recount();
    backOff();
}

} // namespace shopshell::kq
