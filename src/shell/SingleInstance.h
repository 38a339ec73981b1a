#pragma once

#include <QObject>
#include <QString>

#include <chrono>

class QLocalServer;

namespace shopshell {

// One shell per data folder. The first start takes an exclusive lock on "shopshell.lock"
// in the data folder (the system drops it when the process ends, also after a crash) and
// listens on a local socket whose name is derived from the folder; a later start finds the
// lock taken, asks the running shell through the socket to come to the front and ends.
// Two starts racing each other cannot both win: only one gets the lock.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    explicit SingleInstance(const QString& dataFolder, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is now the folder's shell (it holds the lock and listens).
    // False when another process holds it.
    bool claim();

    // Asks the running shell to come to the front; true when it took the request within
    // `wait` (it may still be starting: the connection is tried again until then).
    bool activateRunning(std::chrono::milliseconds wait);

    // The local socket's name for a folder: a digest of the folder's resolved path.
    static QString serverName(const QString& dataFolder);

Q_SIGNALS:
    // A later start asked this shell to come to the front.
    void activationRequested();

private:
    QString m_folder;
    int m_lockFd = -1;
    QLocalServer* m_server = nullptr;
};

} // namespace shopshell
