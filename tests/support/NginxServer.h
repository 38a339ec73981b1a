#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/types.h>

namespace shopshell::test {

// A private nginx on 127.0.0.1 for tests and benchmarks: configuration, document root,
// logs and temporary folders all inside one temporary folder; one process
// (master_process off), no user switch, a free port picked at start. Stopped when the
// object goes. Throws std::runtime_error when nginx does not come up.
//
// The access log has one line per request:
//     <connection serial> <method> <uri> "<Range header>" <status> <body bytes sent>
// so a test can check ranges and that requests shared one connection.
// `extraServerConfig` is pasted into the server block (locations, redirects).
class NginxServer
{
public:
    explicit NginxServer(const QString& extraServerConfig = {});
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    quint16 port() const { return m_port; }
    QString url(const QString& path = {}) const;
    // The document root (files under it are served as they are at request time).
    QString root() const;
    // Writes `data` to <root>/<relativePath>, making folders as needed.
    void putFile(const QString& relativePath, const QByteArray& data) const;

    // Requests logged so far, in order, and forgetting them. nginx logs a request just
    // after its answer went out, so a client can be quicker than the log: requests(n)
    // waits (at most 5 s) until at least n requests are logged.
    struct Request
    {
        QString connection;
        QString method;
        QString uri;
        QString range; // "" when the request had no Range header
        int status = 0;
        qint64 bytesSent = 0;
    };
    QList<Request> requests(int atLeast = 0) const;
    void clearRequests() const;

private:
    bool tryStart(const QString& extraServerConfig);
    QList<Request> readLog() const;
    void stop();

    QTemporaryDir m_dir;
    pid_t m_pid = -1;
    quint16 m_port = 0;
};

} // namespace shopshell::test
