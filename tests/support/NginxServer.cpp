/*
 * Runs a throwaway nginx on a loopback port for HTTP tests and reads back what it served. The
 * constructor makes www and tmp in a temporary folder and calls tryStart up to five times; each
 * try picks a port, writes nginx.conf for it, spawns nginx and polls the port until it accepts a
 * connection. putFile fills the document root, and requests() parses the access log, whose line
 * format tryStart sets, into Request values. stop() ends the process on a failed try and in the
 * destructor.
 */
#include "NginxServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace shopshell::test {
namespace {

// Binds port 0 on loopback so the kernel picks a free port, reads it back and closes the socket;
// the port is only known free at that moment, and 0 means none could be had.
quint16 freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    quint16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// A successful connect means nginx is listening, which tryStart uses as its readiness signal.
bool canConnect(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

bool reap(pid_t pid, int ms)
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            return true;
        if (waited.elapsed() >= ms)
            return false;
        ::usleep(5000);
    }
}

} // namespace

NginxServer::NginxServer(const QString& extraServerConfig)
{
    if (!m_dir.isValid())
        throw std::runtime_error("nginx fixture: no temporary folder");
    QDir(m_dir.path()).mkpath(QStringLiteral("www"));
    QDir(m_dir.path()).mkpath(QStringLiteral("tmp"));
    // A try that fails, for instance because the port was taken after freePort released it, is
    // repeated with a fresh port; after five failures the error log goes into the exception.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (tryStart(extraServerConfig))
            return;
    }
    QFile log(m_dir.filePath(QStringLiteral("error.log")));
    log.open(QIODevice::ReadOnly);
    throw std::runtime_error("nginx did not start: " + log.readAll().toStdString());
}

NginxServer::~NginxServer()
{
    stop();
}

bool NginxServer::tryStart(const QString& extraServerConfig)
{
    m_port = freePort();
    if (m_port == 0)
        return false;
    const QString dir = m_dir.path();
    // The three values are filled in one arg() pass, so a % sign inside the folder path or the
    // extra configuration is not taken as a placeholder. daemon off and master_process off keep
    // nginx as one foreground process, so m_pid is the server itself and signalling it ends the
    // server; the log_format fields are the ones readLog splits apart.
    const QString config =
        QStringLiteral("daemon off;\nmaster_process off;\nworker_processes 1;\npid %1/nginx.pid;\n"
                       "error_log %1/error.log warn;\nevents { worker_connections 256; }\n"
                       "http {\n"
                       "  client_body_temp_path %1/tmp/body;\n  proxy_temp_path %1/tmp/proxy;\n"
                       "  fastcgi_temp_path %1/tmp/fastcgi;\n  uwsgi_temp_path %1/tmp/uwsgi;\n"
                       "  scgi_temp_path %1/tmp/scgi;\n"
                       "  log_format shopshell '$connection $request_method $request_uri "
                       "\"$http_range\" $status $body_bytes_sent';\n"
                       "  access_log %1/access.log shopshell;\n"
                       "  default_type application/octet-stream;\n"
                       "  keepalive_requests 1000000;\n  keepalive_timeout 60s;\n"
                       "  sendfile on;\n  tcp_nopush on;\n  absolute_redirect off;\n"
                       "  server {\n    listen 127.0.0.1:%2;\n    root %1/www;\n%3\n  }\n}\n")
            .arg(dir, QString::number(m_port), extraServerConfig);
    QFile file(m_dir.filePath(QStringLiteral("nginx.conf")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(config.toUtf8()) < 0)
        throw std::runtime_error("nginx fixture: cannot write the configuration");
    file.close();

    // -p, -c and -e point the prefix, configuration and startup error log into the temporary
    // folder, which is where the constructor reads error.log from.
    std::vector<std::string> args{"nginx",
                                  "-p",
                                  dir.toStdString(),
                                  "-c",
                                  QString(dir + QStringLiteral("/nginx.conf")).toStdString(),
                                  "-e",
                                  QString(dir + QStringLiteral("/error.log")).toStdString()};
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The absolute path is used when it exists; otherwise posix_spawnp searches PATH for nginx.
    const char* binary =
        QFileInfo::exists(QStringLiteral("/usr/sbin/nginx")) ? "/usr/sbin/nginx" : "nginx";
    if (::posix_spawnp(&m_pid, binary, nullptr, nullptr, argv.data(), environ) != 0) {
        m_pid = -1;
        throw std::runtime_error("nginx fixture: cannot start nginx (is nginx-light installed?)");
    }
    QElapsedTimer waited;
    waited.start();
    // Polls every 5 ms for up to 10 s; when nginx has already exited, waitpid has reaped it, so
    // false is returned without stop().
    while (waited.elapsed() < 10000) {
        if (canConnect(m_port))
            return true;
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = -1; // ended: most likely the port was taken meanwhile
            return false;
        }
        ::usleep(5000);
    }
    stop();
    return false;
}

void NginxServer::stop()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    if (!reap(m_pid, 5000)) {
        ::kill(m_pid, SIGKILL);
        reap(m_pid, 5000);
    }
    m_pid = -1;
}

QString NginxServer::url(const QString& path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path);
}

QString NginxServer::root() const
{
    return m_dir.filePath(QStringLiteral("www"));
}

void NginxServer::putFile(const QString& relativePath, const QByteArray& data) const
{
    const QString path = root() + QLatin1Char('/') + relativePath;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size())
        throw std::runtime_error("nginx fixture: cannot write " + path.toStdString());
}

QList<NginxServer::Request> NginxServer::requests(int atLeast) const
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        QList<Request> out = readLog();
        // Whatever has been logged is returned once 5 s have passed, even if fewer than atLeast;
        // atLeast 0 returns at once.
        if (out.size() >= atLeast || waited.elapsed() > 5000)
            return out;
        ::usleep(2000);
    }
}

QList<NginxServer::Request> NginxServer::readLog() const
{
    QList<Request> out;
    QFile log(m_dir.filePath(QStringLiteral("access.log")));
    if (!log.open(QIODevice::ReadOnly))
        return out;
    // A line such as 12 GET /a.bin "bytes=0-99" 206 100 splits at its two quotes: head gives
    // connection 12, method GET and uri /a.bin, the quoted part the range, and tail status 206 and
    // 100 bytes. Lines without two quotes or with too few fields, such as one still being written,
    // are skipped.
    for (const QByteArray& raw : log.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (line.isEmpty())
            continue;
        const qsizetype open = line.indexOf(QLatin1Char('"'));
        const qsizetype close = line.indexOf(QLatin1Char('"'), open + 1);
        if (open < 0 || close < 0)
            continue;
        const QStringList head = line.left(open).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QStringList tail = line.mid(close + 1).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (head.size() < 3 || tail.size() < 2)
            continue;
        Request request;
        request.connection = head[0];
        request.method = head[1];
        request.uri = head[2];
        request.range = line.mid(open + 1, close - open - 1);
        // nginx writes "-" for an absent header, which becomes the empty range.
        if (request.range == QLatin1String("-"))
            request.range.clear();
        request.status = tail[0].toInt();
        request.bytesSent = tail[1].toLongLong();
        out.append(request);
    }
    return out;
}

void NginxServer::clearRequests() const
{
    QFile log(m_dir.filePath(QStringLiteral("access.log")));
    // Truncating instead of deleting keeps the file nginx holds open, so later requests land in
    // the file readLog reads.
    if (log.exists())
        log.resize(0);
}

} // namespace shopshell::test
