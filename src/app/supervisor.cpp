// What /usr/bin/shopshell starts: the program ("shopshell" beside this executable), started
// again when it crashes, so the counter does not stay without its window until someone
// notices.
//
// The program is started again, 2 s after it ended, when it ended by a crash signal
// (SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE) or by SIGKILL (the out-of-memory killer), or
// with a non-zero status while its X display is still there. A normal quit, any other
// signal (SIGTERM, SIGHUP, SIGINT at the end of the session or from an administrator) and a
// display that has gone end the supervisor too; so do SIGTERM, SIGHUP and SIGINT sent to the
// supervisor itself, which hands them on to the program first. After five restarts within two
// minutes it stops trying and shows staff a window saying so, with the support log's path;
// every end and restart is a line in the support log.
//
// The program's single-instance rules are its own: a second start runs a second program,
// which hands its token to the running one and ends normally, and so this supervisor ends.
#include "common/AppDir.h"
#include "common/CommandLine.h"
#include "common/Settings.h"
#include "common/SupportLog.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QMessageBox>

#include <X11/Xlib.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRestartDelay = std::chrono::seconds(2);
constexpr int kRestartsToGiveUp = 5;
constexpr auto kRestartWindow = std::chrono::minutes(2);

// Whether the X display the program runs on still accepts clients.
bool displayPresent()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    XCloseDisplay(display);
    return true;
}

bool isCrashSignal(int sig)
{
    switch (sig) {
    case SIGSEGV:
    case SIGABRT:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
    case SIGKILL:
        return true;
    default:
        return false;
    }
}

QString describe(int status)
{
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* name = sigabbrev_np(sig);
        return u"signal %1 (SIG%2)"_s.arg(sig).arg(QString::fromLatin1(name ? name : "?"));
    }
    return u"status %1"_s.arg(WEXITSTATUS(status));
}

// One line in the support log; written only while the program is not running, so the log
// has one writer at a time.
void logLine(const QString& text)
{
    QString problem;
    if (!shopshell::prepareDataDir(&problem))
        return;
    namespace slog = shopshell::supportlog;
    if (!slog::open(shopshell::dataDir(), shopshell::settingsFile(), slog::Lines::EntriesOnly))
        return;
    slog::write(u"supervisor"_s, text);
    slog::close();
}

QString givingUpText(const QString& logPath)
{
    return u"门店收银台程序在两分钟内连续异常退出了%1次，已停止自动重新启动。\n"
           u"详细情况已记录在支持日志中：\n%2\n"
           u"请联系管理员，或稍后手动重新启动本软件。"_s.arg(kRestartsToGiveUp + 1)
               .arg(logPath);
}

} // namespace

int main(int argc, char* argv[])
{
    // The token leaves the argument memory first of all, as in the program itself.
    const std::string token = shopshell::takeTokenFromCommandLine(argc, argv);

    // The signals this process waits for are taken synchronously (sigtimedwait), never by a
    // handler; the program gets the mask it would have had.
    sigset_t waited;
    sigemptyset(&waited);
    for (const int sig : {SIGCHLD, SIGTERM, SIGHUP, SIGINT})
        sigaddset(&waited, sig);
    sigset_t original;
    sigprocmask(SIG_BLOCK, &waited, &original);

    QString program;
    QString logPath;
    QString givingUp;
    int result = 0;
    {
        int qtArgc = 1;
        QCoreApplication core(qtArgc, argv);
        program = shopshell::appFile(u"shopshell"_s);
        logPath = shopshell::supportlog::folder(shopshell::dataDir()) + u'/' +
                  QString::fromLatin1(shopshell::supportlog::kFileName);
        const QByteArray programPath = QFile::encodeName(program);
        std::deque<Clock::time_point> restarts;

        for (;;) {
            const pid_t child = fork();
            if (child < 0) {
                logLine(u"could not start the program: fork failed"_s);
                return 1;
            }
            if (child == 0) {
                sigprocmask(SIG_SETMASK, &original, nullptr);
                std::string first = token;
                char* args[] = {const_cast<char*>(programPath.constData()),
                                token.empty() ? nullptr : first.data(), nullptr};
                execv(programPath.constData(), args);
                _exit(127);
            }

            // Until the program ends; a stop asked of this process is handed on to it.
            bool stopping = false;
            int status = 0;
            for (;;) {
                siginfo_t info{};
                const int sig = sigwaitinfo(&waited, &info);
                if (sig == SIGCHLD) {
                    if (waitpid(child, &status, WNOHANG) == child)
                        break;
                } else if (sig > 0) {
                    stopping = true;
                    kill(child, sig);
                }
            }
            if (stopping)
                return 0;

            const bool crashed = WIFSIGNALED(status) && isCrashSignal(WTERMSIG(status));
            const bool failed = WIFEXITED(status) && WEXITSTATUS(status) != 0;
            if (!crashed && !(failed && displayPresent())) {
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                    logLine(u"program ended by "_s + describe(status) + u"; not restarted"_s);
                result = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
                break;
            }

            const auto now = Clock::now();
            while (!restarts.empty() && now - restarts.front() >= kRestartWindow)
                restarts.pop_front();
            if (int(restarts.size()) >= kRestartsToGiveUp) {
                logLine(u"program ended by "_s + describe(status) +
                        u"; it keeps failing (%1 restarts within %2 s), no more restarts"_s
                            .arg(restarts.size())
                            .arg(std::chrono::seconds(kRestartWindow).count()));
                givingUp = givingUpText(logPath);
                result = 1;
                break;
            }
            logLine(u"program ended by "_s + describe(status) +
                    u"; restarting in %1 s"_s.arg(kRestartDelay.count()));

            // The pause before the restart; a stop asked meanwhile ends it all.
            timespec left{std::chrono::seconds(kRestartDelay).count(), 0};
            const auto until = Clock::now() + kRestartDelay;
            for (;;) {
                const int sig = sigtimedwait(&waited, nullptr, &left);
                if (sig == SIGTERM || sig == SIGHUP || sig == SIGINT)
                    return 0;
                const auto remaining = until - Clock::now();
                if (remaining <= Clock::duration::zero())
                    break;
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining);
                left = {time_t(ns.count() / 1000000000), long(ns.count() % 1000000000)};
            }
            restarts.push_back(Clock::now());
        }
    }

    if (!givingUp.isEmpty()) {
        // Staff see why the counter is gone. The window ends with the session or a signal
        // as any program does.
        sigprocmask(SIG_SETMASK, &original, nullptr);
        std::fprintf(stderr, "%s\n", givingUp.toLocal8Bit().constData());
        if (displayPresent()) {
            int qtArgc = 1;
            QApplication app(qtArgc, argv);
            QMessageBox box(QMessageBox::Critical, u"提示"_s, givingUp, QMessageBox::Ok);
            box.exec();
        }
    }
    return result;
}
