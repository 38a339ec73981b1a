#include "SingleInstance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <cerrno>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace shopshell {
using namespace Qt::StringLiterals;

namespace {

const QByteArray kActivate = "activate\n";

} // namespace

SingleInstance::SingleInstance(const QString& dataFolder, QObject* parent)
    : QObject(parent), m_folder(dataFolder)
{
}

SingleInstance::~SingleInstance()
{
    if (m_server)
        m_server->close();
#ifdef Q_OS_UNIX
    if (m_lockFd >= 0)
        ::close(m_lockFd); // releases the lock
#endif
}

QString SingleInstance::serverName(const QString& dataFolder)
{
    QString resolved = QFileInfo(dataFolder).canonicalFilePath();
    if (resolved.isEmpty())
        resolved = QDir::cleanPath(QDir(dataFolder).absolutePath());
    const QByteArray digest =
        QCryptographicHash::hash(resolved.toUtf8(), QCryptographicHash::Sha256).toHex();
    return u"shopshell-"_s + QString::fromLatin1(digest.left(32));
}

bool SingleInstance::claim()
{
#ifdef Q_OS_UNIX
    if (m_lockFd < 0) {
        // Close-on-exec: a module or the updater started later must not inherit the lock.
        const QByteArray path = QFile::encodeName(m_folder + u"/shopshell.lock"_s);
        // Shared by every counter user of the data folder (the umask decides); a lock file
        // this user may not write still locks when opened for reading.
        int fd = ::open(path.constData(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EACCES)
            fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return true; // a folder that cannot hold the lock cannot hold a second shell's data
                         // either
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return false;
        }
        m_lockFd = fd;
    }
#endif
    if (!m_server) {
        m_server = new QLocalServer(this);
        m_server->setSocketOptions(QLocalServer::UserAccessOption);
        const QString name = serverName(m_folder);
        // We hold the lock: a socket left by a shell that died is stale.
        QLocalServer::removeServer(name);
        m_server->listen(name);
        connect(m_server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket* socket = m_server->nextPendingConnection()) {
                connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                    if (socket->readAll().contains(kActivate.trimmed()))
                        Q_EMIT activationRequested();
                    socket->disconnectFromServer();
                });
            }
        });
    }
    return true;
}

bool SingleInstance::activateRunning(std::chrono::milliseconds wait)
{
    const QDeadlineTimer deadline(wait);
    const QString name = serverName(m_folder);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(name);
        if (socket.waitForConnected(int(std::max<qint64>(1, deadline.remainingTime())))) {
            socket.write(kActivate);
            const bool sent =
                socket.waitForBytesWritten(int(std::max<qint64>(1, deadline.remainingTime())));
            socket.waitForDisconnected(int(std::max<qint64>(1, deadline.remainingTime())));
            return sent;
        }
        // The running shell may not listen yet.
        QThread::msleep(100);
    }
    return false;
}

} // namespace shopshell
