#include "SingleInstance.h"

#include "common/AppDir.h"
#include "common/SafeFile.h"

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
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace shopshell {
using namespace Qt::StringLiterals;

namespace {

// One request per connection, one line: "activate" or "token <token>".
const QByteArray kActivate = "activate";
const QByteArray kToken = "token ";
// A request longer than this is no request of ours.
constexpr qsizetype kMaxRequest = 64 * 1024;

} // namespace

SingleInstance::SingleInstance(const QString& dataFolder, QObject* parent)
    : SingleInstance(dataFolder, runtimeDir(), parent)
{
}

SingleInstance::SingleInstance(const QString& dataFolder, const QString& runtimeFolder,
                               QObject* parent)
    : QObject(parent), m_folder(dataFolder), m_runtime(runtimeFolder)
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

QString SingleInstance::lockPath() const
{
    return m_runtime.isEmpty() ? QString() : m_runtime + u'/' + serverName(m_folder) + u".lock"_s;
}

QString SingleInstance::socketPath() const
{
#ifdef Q_OS_UNIX
    if (m_runtime.isEmpty())
        return {};
    const QString path = m_runtime + u'/' + serverName(m_folder) + u".sock"_s;
    if (QFile::encodeName(path).size() >= qsizetype(sizeof(sockaddr_un::sun_path)))
        return {};
    return path;
#else
    // A named pipe of this session (the system keeps other sessions' pipes apart).
    return serverName(m_folder);
#endif
}

bool SingleInstance::claim()
{
#ifdef Q_OS_UNIX
    // Without a private folder there is nowhere safe to meet: the shell starts unguarded
    // rather than trust a place another account could prepare.
    if (m_runtime.isEmpty())
        return true;
    if (m_lockFd < 0) {
        // A regular file only; close-on-exec, so a module or the updater started later does
        // not inherit the lock.
        const QString lock = lockPath();
        int fd = safefile::openRegular(lock, O_CREAT | O_RDWR, 0600);
        // The runtime folder is this account's own: a lock there of another account (or one
        // this account may not open) can only be a squatter's, put there with root's rights.
        // It is replaced, never obeyed: a squatter holding it would otherwise be taken for
        // the running shell and handed the token.
        struct stat st
        {
        };
        if ((fd >= 0 && (::fstat(fd, &st) != 0 || st.st_uid != ::getuid())) ||
            (fd < 0 && errno == EACCES)) {
            if (fd >= 0)
                ::close(fd);
            ::unlink(QFile::encodeName(lock).constData());
            fd = safefile::openRegular(lock, O_CREAT | O_RDWR, 0600);
        }
        if (fd < 0) {
            if (safefile::refusedAsNotRegular(errno)) {
                m_problem = safefile::notRegularText(lock);
                return false;
            }
            return true; // a folder that cannot hold the lock cannot hold a second shell either
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return false;
        }
        m_lockFd = fd;
    }
#endif
    const QString path = socketPath();
    if (!m_server && !path.isEmpty()) {
        // We hold the lock: whatever is at the socket's path was left by a shell that has
        // ended. Only the entry itself goes (a link is not followed); a folder stays and the
        // shell then runs without taking requests.
#ifdef Q_OS_UNIX
        struct stat st
        {
        };
        const QByteArray name = QFile::encodeName(path);
        if (::lstat(name.constData(), &st) == 0 && !S_ISDIR(st.st_mode))
            ::unlink(name.constData());
#endif
        m_server = new QLocalServer(this);
        m_server->setSocketOptions(QLocalServer::UserAccessOption);
        m_server->listen(path);
        connect(m_server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket* socket = m_server->nextPendingConnection()) {
                connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                    QByteArray buffer = socket->property("request").toByteArray();
                    buffer += socket->readAll();
                    const qsizetype end = buffer.indexOf('\n');
                    if (end < 0 && buffer.size() <= kMaxRequest) {
                        socket->setProperty("request", buffer);
                        return;
                    }
                    socket->setProperty("request", QByteArray());
                    if (end >= 0)
                        handleRequest(buffer.first(end));
                    socket->disconnectFromServer();
                });
            }
        });
    }
    return true;
}

void SingleInstance::handleRequest(const QByteArray& request)
{
    if (request.startsWith(kToken)) {
        const QString token = QString::fromUtf8(request.sliced(kToken.size()));
        if (!token.isEmpty())
            Q_EMIT tokenReceived(token);
    } else if (request != kActivate) {
        return;
    }
    Q_EMIT activationRequested();
}

bool SingleInstance::activateRunning(std::chrono::milliseconds wait, const QString& token)
{
    const QString path = socketPath();
    if (path.isEmpty())
        return false;
    // A line break would end the request early; a token never has one.
    const QByteArray request =
        (token.isEmpty() || token.contains(u'\n') ? kActivate : kToken + token.toUtf8()) + '\n';
    const QDeadlineTimer deadline(wait);
    const auto remaining = [&] { return int(std::max<qint64>(1, deadline.remainingTime())); };
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(path);
        if (socket.waitForConnected(remaining())) {
            socket.write(request);
            const bool sent = socket.waitForBytesWritten(remaining());
            socket.waitForDisconnected(remaining());
            return sent;
        }
        // The running shell may not listen yet.
        QThread::msleep(100);
    }
    return false;
}

} // namespace shopshell
