#pragma once

#include "attendance/AttendanceApi.h"

#include <QList>
#include <QString>

namespace shopshell::kq {

// A punch kept on disk until the backend has taken it. It is sent again exactly as it was
// first built (same i_id, time, step, shift and employee or number), with the token of the
// session running then: no token is ever written.
struct KeptPunch
{
    enum class State
    {
        Unsent,      // never reached the backend (no connection, name not found, certificate)
        Unconfirmed, // may have reached it (sent, or about to be, and no answer came)
    };
    QString name; // the file's name: the order made, then the id
    State state = State::Unconfirmed;
    Punch punch; // token empty
    QString msg; // the backend's "msg" for a rejected punch
};

// The durable store of punches not yet taken by the backend, and of those it rejected.
// One small file per punch in `folder` (rejected ones in its "rejected" folder), each
// written to a temporary file, synced, renamed into place and the folder synced before a
// call returns: a kill at any moment leaves each punch either absent (its keep() had not
// returned) or whole, and never under a second id. Files are opened without following
// links. Used from one thread.
//
// Throws ProfileError when the platform refuses a write.
class PunchStore
{
public:
    explicit PunchStore(QString folder);

    const QString& folder() const { return m_folder; }

    // Keeps `punch` (a new i_id when it has none; the token is not written) as the last of
    // the pending punches; returns it as kept.
    KeptPunch keep(Punch punch, KeptPunch::State state);
    // Rewrites the state of a pending punch (no effect when it is gone).
    void setState(const KeptPunch& kept, KeptPunch::State state);
    // The backend has taken it: gone from the store.
    void remove(const KeptPunch& kept);
    // The backend refused it: moved to the rejected list with its message.
    void reject(const KeptPunch& kept, const QString& msg);

    // In the order made. Unreadable files are left alone and not listed.
    QList<KeptPunch> pending() const;
    QList<KeptPunch> rejected() const;
    int pendingCount() const;
    int rejectedCount() const;

private:
    QString rejectedFolder() const;
    QString nextName(const QString& id) const;

    QString m_folder;
};

// Writes `bytes` as the file `path` durably: a temporary file beside it written and synced,
// renamed over it, the folder synced (the folder is made when missing). Throws ProfileError.
void writeFileDurably(const QString& path, const QByteArray& bytes);

// A fresh punch id: a random UUID as text, without braces
// ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
QString newPunchId();

} // namespace shopshell::kq
