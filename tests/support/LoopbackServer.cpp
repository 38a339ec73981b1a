/*
 * Starts a Python test server as a child process and learns its port from the first line the child
 * prints. The constructor spawns python3 with its stdout on a pipe, reads that pipe until a
 * newline or the time limit, and parses the port; url() then builds addresses from it. stop(),
 * used by the failure path and the destructor, ends the child and closes the pipe, and resets both
 * handles to -1 so a second call does nothing.
 */
#include "LoopbackServer.h"

#include "TestPaths.h"

#include <QElapsedTimer>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace shopshell::test {
namespace {

// Waits at most `ms` for the child to end; true when it has been reaped.
bool reap(pid_t pid, int ms)
{
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
        // A negative result other than EINTR, such as when the pid is no longer a child, counts as
        // reaped so the caller does not wait for nothing.
        if (done == pid || (done < 0 && errno != EINTR))
            return true;
        if (waited.elapsed() >= ms)
            return false;
        ::usleep(10000);
    }
}

} // namespace

QString LoopbackServer::scriptPath(const QString& script)
{
    return sourceDir() + QStringLiteral("/tests/support/servers/") + script;
}

LoopbackServer::LoopbackServer(const QString& script, const QStringList& args, int startTimeoutMs)
{
    if (sourceDir().isEmpty())
        throw std::runtime_error("SHOPSHELL_SOURCE_DIR is not set (run the test through ctest)");

    std::vector<std::string> argStrings{"python3", "-u", scriptPath(script).toStdString()};
    for (const QString& arg : args)
        argStrings.push_back(arg.toStdString());
    std::vector<char*> argv;
    for (auto& arg : argStrings)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    int pipeFds[2];
    // O_CLOEXEC keeps both pipe ends out of the child; the dup2 action below gives it a stdout
    // copy that does not carry that flag.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    const int rc = ::posix_spawnp(&m_pid, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    m_stdout = pipeFds[0];
    if (rc != 0) {
        m_pid = -1;
        ::close(m_stdout);
        throw std::runtime_error("cannot start python3");
    }

    // The first line is the port.
    std::string line;
    QElapsedTimer waited;
    waited.start();
    while (line.find('\n') == std::string::npos) {
        const qint64 left = startTimeoutMs - waited.elapsed();
        pollfd pfd{m_stdout, POLLIN, 0};
        if (left <= 0 || ::poll(&pfd, 1, int(left)) <= 0)
            break;
        char buffer[256];
        const ssize_t n = ::read(m_stdout, buffer, sizeof buffer);
        // End of file (the script died) or a read error stops the wait with what was read so far.
        if (n <= 0)
            break;
        line.append(buffer, size_t(n));
    }
    bool ok = false;
    // Only the text before the first newline counts: "43817\n..." gives 43817, while a timeout
    // with nothing read gives "" and ok stays false.
    const uint port = QString::fromStdString(line.substr(0, line.find('\n'))).trimmed().toUInt(&ok);
    if (!ok || port == 0 || port > 65535) {
        // The destructor does not run when the constructor throws, so the child is stopped here.
        stop();
        throw std::runtime_error("test server " + script.toStdString() +
                                 " did not report its port (got \"" + line + "\")");
    }
    m_port = quint16(port);
}

LoopbackServer::~LoopbackServer()
{
    stop();
}

void LoopbackServer::stop()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        if (!reap(m_pid, 3000)) {
            ::kill(m_pid, SIGKILL);
            reap(m_pid, 3000);
        }
        m_pid = -1;
    }
    if (m_stdout >= 0) {
        ::close(m_stdout);
        m_stdout = -1;
    }
}

QString LoopbackServer::url(const QString& path, const QString& scheme, const QString& host) const
{
    return scheme + QStringLiteral("://") + host + u':' + QString::number(m_port) + path;
}

} // namespace shopshell::test
