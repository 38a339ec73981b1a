#include "SingleInstance.h"

#include "common/AppDir.h"
#include "common/SafeFile.h"
#include "common/SupportLog.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <utility>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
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
// Requests kept while the shell is starting.
constexpr qsizetype kMostKept = 16;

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
    const bool listening = m_server && m_server->isListening();
    if (m_server)
        m_server->close();
#ifdef Q_OS_UNIX
    // The socket goes while the lock is still held: it cannot be a newer shell's.
    if (listening && m_runtimeFd >= 0)
        ::unlinkat(m_runtimeFd, QFile::encodeName(serverName(m_folder) + u".sock"_s).constData(),
                   0);
    if (m_runtimeFd >= 0)
        ::close(m_runtimeFd);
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
    return m_runtime + u'/' + serverName(m_folder) + u".sock"_s;
#else
    // A named pipe of this session (the system keeps other sessions' pipes apart).
    return serverName(m_folder);
#endif
}

bool SingleInstance::openRuntimeFolder()
{
#ifdef Q_OS_UNIX
    if (m_runtimeFd >= 0)
        return true;
    if (m_runtime.isEmpty())
        return false;
#ifdef O_PATH
    constexpr int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    const int fd = ::open(QFile::encodeName(m_runtime).constData(), flags);
    if (fd < 0)
        return false;
    // Only a folder of this account's that nobody else may enter holds the socket.
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        return false;
    }
    m_runtimeFd = fd;
    return true;
#else
    return true;
#endif
}

QString SingleInstance::socketAddress() const
{
#ifdef Q_OS_UNIX
    if (m_runtimeFd < 0)
        return {};
    return u"/proc/self/fd/%1/"_s.arg(m_runtimeFd) + serverName(m_folder) + u".sock"_s;
#else
    return socketPath();
#endif
}

bool SingleInstance::listen()
{
    m_server = new QLocalServer(this);
#ifdef Q_OS_UNIX
    if (!openRuntimeFolder())
        return false;
    // We hold the lock: whatever is at the socket's name was left by a shell that has ended.
    // Only the entry itself goes (a link is not followed); a folder stays and the shell then
    // runs without taking requests.
    const QByteArray name = QFile::encodeName(serverName(m_folder) + u".sock"_s);
    struct stat st
    {
    };
    if (::fstatat(m_runtimeFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(st.st_mode))
        ::unlinkat(m_runtimeFd, name.constData(), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(socketAddress());
    if (path.size() >= qsizetype(sizeof address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // The folder is the account's alone; the socket is made the account's alone as well.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::fchmodat(m_runtimeFd, name.constData(), 0600, 0) != 0 || ::listen(fd, 16) != 0 ||
        !m_server->listen(qintptr(fd))) {
        ::close(fd);
        return false;
    }
#else
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(socketPath()))
        return false;
#endif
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
    return true;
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
    if (!m_server)
        listen();
    return true;
}

void SingleInstance::handleRequest(const QByteArray& request)
{
    if (request.startsWith(kToken)) {
        // A secret from the moment it arrives.
        supportlog::addSecret(QString::fromUtf8(request.sliced(kToken.size())),
                              supportlog::SecretLife::Session);
    } else if (request != kActivate) {
        return;
    }
    if (!m_delivering) {
        // The shell cannot act on it yet: kept (a few at most; the newest count).
        if (m_kept.size() >= kMostKept)
            m_kept.removeFirst();
        m_kept.append(request);
        return;
    }
    signalRequest(request);
}

void SingleInstance::signalRequest(const QByteArray& request)
{
    if (request.startsWith(kToken)) {
        const QString token = QString::fromUtf8(request.sliced(kToken.size()));
        if (!token.isEmpty())
            Q_EMIT tokenReceived(token);
    }
    Q_EMIT activationRequested();
}

void SingleInstance::deliverRequests()
{
    m_delivering = true;
    const QList<QByteArray> kept = std::exchange(m_kept, {});
    for (const QByteArray& request : kept)
        signalRequest(request);
}

bool SingleInstance::activateRunning(std::chrono::milliseconds wait, const QString& token)
{
    if (!openRuntimeFolder())
        return false;
    const QString path = socketAddress();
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
