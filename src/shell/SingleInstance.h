#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>

class QLocalServer;

namespace shopshell {

// One shell per data folder and account. The first start takes an exclusive lock on
// "shopshell-<digest>.lock" in the account's private runtime folder (runtimeDir(): the
// session's /run/user/<uid> or "run" in the data folder, both 0700 and the account's own;
// the digest names the data folder) and listens on the socket "shopshell-<digest>.sock"
// beside it. A later start finds the lock taken and hands its request to the running shell
// through the socket: its session token when it was given one, otherwise only "come to the
// front". The system drops the lock when a process ends, also after a crash; the socket a
// dead shell left is removed by the next one that holds the lock. Two starts racing each
// other cannot both win. Nothing lives in a shared temporary folder or in the abstract
// socket namespace, so another account can neither take the names first nor block a start.
//
// A socket's address holds at most 107 bytes, less than a data folder's path may take (a
// domain account's home folder). Both sides therefore reach the socket through a
// descriptor of the runtime folder each holds open: "/proc/self/fd/<descriptor>/<name>",
// which is short wherever the folder lives.
//
// Requests that arrive before the shell can act on them (while it is still starting, a box
// of the start open) are kept, in order, and handed over by deliverRequests().
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    // The lock and socket in runtimeDir().
    explicit SingleInstance(const QString& dataFolder, QObject* parent = nullptr);
    // The lock and socket in `runtimeFolder` (tests).
    SingleInstance(const QString& dataFolder, const QString& runtimeFolder,
                   QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is now the folder's shell (it holds the lock and listens).
    // False when another process holds it, or when the lock cannot be used safely (then
    // problem() says why).
    bool claim();

    // Why claim() refused (a link, FIFO or other non-regular file in the lock's place);
    // empty when it did not.
    QString problem() const { return m_problem; }

    // Hands `token` (empty: only "come to the front") to the running shell; true when it took
    // the request within `wait` (it may still be starting: the connection is tried again
    // until then).
    bool activateRunning(std::chrono::milliseconds wait, const QString& token = {});

    // From now on requests are signalled as they arrive; those kept until now are signalled
    // first, in the order they came.
    void deliverRequests();

    // The lock's and the socket's base name for a folder: a digest of the folder's resolved
    // path.
    static QString serverName(const QString& dataFolder);

    // Full paths of the lock and of the socket in the runtime folder (the socket is reached
    // through the folder's descriptor, whatever the length of this path).
    QString lockPath() const;
    QString socketPath() const;

Q_SIGNALS:
    // A later start asked this shell to come to the front.
    void activationRequested();
    // A later start handed over its session token (before activationRequested()).
    void tokenReceived(const QString& token);

private:
    void handleRequest(const QByteArray& request);
    void signalRequest(const QByteArray& request);
    // Listens on the socket; false when it cannot be made.
    bool listen();
    // Opens the runtime folder's descriptor (once); false when it cannot be opened.
    bool openRuntimeFolder();
    // "/proc/self/fd/<descriptor>/<name>" of the socket; empty without the descriptor.
    QString socketAddress() const;

    QString m_folder;
    QString m_runtime;
    QString m_problem;
    int m_lockFd = -1;
    int m_runtimeFd = -1;
    QLocalServer* m_server = nullptr;
    bool m_delivering = false;
    QList<QByteArray> m_kept;
};

} // namespace shopshell
