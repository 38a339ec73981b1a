#pragma once

#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace shopshell::test {

// A test server on 127.0.0.1: runs `python3 tests/support/servers/<script> <args...>`,
// which binds port 0 and prints the chosen port as its first line on stdout. The server
// is stopped (SIGTERM, then SIGKILL after a bounded wait) when the object goes.
// Throws std::runtime_error when the script does not come up within `startTimeoutMs`.
class LoopbackServer
{
public:
    explicit LoopbackServer(const QString& script, const QStringList& args = {},
                            int startTimeoutMs = 20000);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    quint16 port() const { return m_port; }
    // "<scheme>://<host>:<port><path>", path starting with "/".
    QString url(const QString& path = {}, const QString& scheme = QStringLiteral("http"),
                const QString& host = QStringLiteral("127.0.0.1")) const;
    // Path of a script in tests/support/servers.
    static QString scriptPath(const QString& script);

private:
    void stop();

    pid_t m_pid = -1;
    int m_stdout = -1;
    quint16 m_port = 0;
};

} // namespace shopshell::test
