// The main window under a real window manager: opened as the program opens it at start, it
// is maximised in the window manager's sense (_NET_WM_STATE holds both maximised states)
// and its frame, title bar and close box included, lies on the screen.
//
// The X server (Xvfb, 1920 x 1080, on a free display) and the window manager (openbox) are
// the test's own, started before Qt, so no other test that runs at the same time gets its
// windows managed.
// What the window manager did is read from the X server with xprop and xwininfo, not from
// Qt's own idea of the window.
#include "FakeDialogs.h"
#include "OwnFolder.h"
#include "StepClock.h"
#include "bridge/PageBridge.h"
#include "common/AppDir.h"
#include "shell/BrowserEngine.h"
#include "shell/MiniBrowserFrm.h"
#include "shell/Startup.h"

#include <QApplication>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QWebEngineProfile>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace shopshell;
using namespace Qt::StringLiterals;

namespace {

constexpr QRect kScreen(0, 0, 1920, 1080);

// A child process of the test's own (fork and exec, so it can run before Qt starts),
// ended with SIGTERM (SIGKILL after 5 s) when the test ends.
class Child
{
public:
    ~Child() { stop(); }

    // With `stdoutFd`, the child's standard output goes there.
    bool start(const std::vector<std::string>& argv, int stdoutFd = -1)
    {
        m_pid = fork();
        if (m_pid < 0)
            return false;
        if (m_pid == 0) {
            if (stdoutFd >= 0)
                dup2(stdoutFd, STDOUT_FILENO);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        return true;
    }

    void stop()
    {
        if (m_pid <= 0)
            return;
        // The process's descriptor becomes readable when it ends: waited on for 5 s at most.
        const int pidfd = int(syscall(SYS_pidfd_open, m_pid, 0));
        kill(m_pid, SIGTERM);
        pollfd p{pidfd, POLLIN, 0};
        if (pidfd < 0 || poll(&p, 1, 5000) <= 0)
            kill(m_pid, SIGKILL);
        if (pidfd >= 0)
            close(pidfd);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

// Xvfb on the first free display, 1920 x 1080. The server writes the display's number to a
// pipe once it accepts connections (-displayfd), so nothing has to guess a free number or
// wait a while. The display (":N"), or empty when no server came up within 30 s.
QString startXServer(Child& server)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    const bool started = server.start({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                       "1920x1080x24", "-nolisten", "tcp"});
    close(fds[1]);
    std::string number;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (started && std::chrono::steady_clock::now() < end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, int(left.count()) + 1) <= 0)
            break;
        char c = 0;
        if (read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    close(fds[0]);
    if (number.empty())
        return {};
    return u':' + QString::fromStdString(number);
}

// Waits, for at most 30 s, until a window manager owns the screen: the root window's
// _NET_SUPPORTING_WM_CHECK names the manager's check window. Asked again every 100 ms
// (xprop cannot watch a property whose name no window has used yet); Qt has not started,
// so there is no event loop to wait in.
bool waitForWindowManager()
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        std::string out;
        if (FILE* f = popen("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null", "r")) {
            char buffer[256];
            while (fgets(buffer, sizeof buffer, f))
                out += buffer;
            pclose(f);
        }
        if (out.find("window id #") != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The standard output of a small X tool (empty when it fails or takes longer than 10 s).
QString tool(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(5000);
        return {};
    }
    return QString::fromUtf8(p.readAllStandardOutput());
}

QString windowId(WId id)
{
    return u"0x"_s + QString::number(quint64(id), 16);
}

// The numbers after "=" of an xprop line ("_NET_FRAME_EXTENTS(CARDINAL) = 1, 1, 20, 1").
QList<int> cardinals(const QString& xpropLine)
{
    QList<int> out;
    const QString values = xpropLine.section(u'=', 1);
    for (const QString& v : values.split(u',', Qt::SkipEmptyParts)) {
        bool ok = false;
        const int n = v.trimmed().toInt(&ok);
        if (ok)
            out.append(n);
    }
    return out;
}

// Whether an EWMH window manager owns the screen: the root window names its check window,
// and the check window names itself (the window manager sets both once it is running).
bool windowManagerRuns()
{
    static const QRegularExpression idPattern(u"window id # (0x[0-9a-f]+)"_s);
    const auto root =
        idPattern.match(tool(u"xprop"_s, {u"-root"_s, u"_NET_SUPPORTING_WM_CHECK"_s}));
    if (!root.hasMatch())
        return false;
    const auto self = idPattern.match(
        tool(u"xprop"_s, {u"-id"_s, root.captured(1), u"_NET_SUPPORTING_WM_CHECK"_s}));
    return self.hasMatch() && self.captured(1) == root.captured(1);
}

// Whether the window manager holds the window maximised both ways.
bool maximisedByWindowManager(WId id)
{
    const QString state = tool(u"xprop"_s, {u"-id"_s, windowId(id), u"_NET_WM_STATE"_s});
    return state.contains(u"_NET_WM_STATE_MAXIMIZED_VERT"_s) &&
           state.contains(u"_NET_WM_STATE_MAXIMIZED_HORZ"_s);
}

// The frame of a managed window in root coordinates: its own area as the X server places
// it, widened by the frame extents the window manager announces.
QRect frameOnScreen(WId id)
{
    const QString info = tool(u"xwininfo"_s, {u"-id"_s, windowId(id)});
    auto field = [&info](const QString& name) {
        const QRegularExpression re(name + u":\\s+(-?\\d+)"_s);
        const auto m = re.match(info);
        return m.hasMatch() ? m.captured(1).toInt() : -100000;
    };
    const QList<int> extents =
        cardinals(tool(u"xprop"_s, {u"-id"_s, windowId(id), u"_NET_FRAME_EXTENTS"_s}));
    if (extents.size() != 4)
        return {};
    const int left = extents[0], right = extents[1], top = extents[2], bottom = extents[3];
    return QRect(field(u"Absolute upper-left X"_s) - left, field(u"Absolute upper-left Y"_s) - top,
                 field(u"Width"_s) + left + right, field(u"Height"_s) + top + bottom);
}

} // namespace

class ShellWindowManagerTest : public QObject
{
    Q_OBJECT

public:
    ~ShellWindowManagerTest() override
    {
        m_window.reset();
        delete m_profile;
    }

private:
    QWebEngineProfile* m_profile = nullptr;
    test::FakeDialogs m_dialogs;
    shelltest::StepClock m_clock;
    std::unique_ptr<TMiniBrowserFrm> m_window;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(windowManagerRuns());

        // Both servers on a loopback port nobody listens on: the pages fail at once and the
        // window shows its error notice; what is looked at here is the window itself.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        const QString web = u"http://127.0.0.1:"_s + QString::number(probe.serverPort()) + u'/';
        probe.close();
        QFile ini(appFile(u"set.ini"_s));
        QVERIFY(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ini.write((u"[HOSTS]\nWEB1="_s + web + u"\nWEB2="_s + web + u'\n').toUtf8());
        ini.close();
        m_profile = createEngineProfile(appDir(), nullptr);
    }

    void cleanupTestCase()
    {
        // Closed as the program closes it: hidden first, freed from the event loop.
        if (m_window) {
            m_window->close();
            const QPointer<TMiniBrowserFrm> closing = m_window.release();
            closing->deleteLater();
            QTRY_VERIFY(closing.isNull());
        }
    }

    void mainWindowIsMaximisedWithItsFrameOnTheScreen()
    {
        m_window = std::make_unique<TMiniBrowserFrm>(
            TMiniBrowserFrm::Deps{m_dialogs, m_clock, m_profile, {}});
        QSignalSpy loaded(m_window.get(), &TMiniBrowserFrm::loadEndHandled);
        showMainWindow(*m_window);
        // Looked at once the engine has drawn its first page (the error notice here).
        QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 30000);
        // The native window is made anew when the engine first draws: it is looked up again
        // for every check.
        auto id = [this] { return m_window->winId(); };

        // The window manager took the window as maximised.
        QTRY_VERIFY_WITH_TIMEOUT(maximisedByWindowManager(id()), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(m_window->isMaximized(), 20000);

        // Its frame, with a title bar, lies on the screen and fills the work area the window
        // manager announces.
        const QList<int> workArea = cardinals(tool(u"xprop"_s, {u"-root"_s, u"_NET_WORKAREA"_s}));
        QVERIFY(workArea.size() >= 4);
        const QRect work(workArea[0], workArea[1], workArea[2], workArea[3]);
        QVERIFY(kScreen.contains(work));
        QTRY_COMPARE_WITH_TIMEOUT(frameOnScreen(id()), work, 20000);
        const QList<int> extents =
            cardinals(tool(u"xprop"_s, {u"-id"_s, windowId(id()), u"_NET_FRAME_EXTENTS"_s}));
        QCOMPARE(extents.size(), 4);
        QVERIFY2(extents[2] > 0, "no title bar");
        QVERIFY(kScreen.contains(frameOnScreen(id())));
        QVERIFY(m_dialogs.shown.isEmpty());
    }
};

int main(int argc, char** argv)
{
    const int outer = test::runInOwnFolder(argc, argv);
    if (outer >= 0)
        return outer;
    Child server;
    const QString display = startXServer(server);
    if (display.isEmpty()) {
        fprintf(stderr, "no X server of the test's own could be started (Xvfb)\n");
        return 1;
    }
    // The test's own X server, whatever display the test was started on.
    qputenv("DISPLAY", display.toLatin1());
    qputenv("QT_QPA_PLATFORM", "xcb");

    // The window manager runs before the program starts, as on a counter PC: Qt reads at its
    // start what the window manager supports. Waited for until it owns the screen (its check
    // window on the root window names itself), for at most 30 s.
    Child windowManager;
    if (!windowManager.start({"openbox", "--sm-disable"})) {
        fprintf(stderr, "openbox could not be started\n");
        return 1;
    }
    if (!waitForWindowManager()) {
        fprintf(stderr, "openbox did not take the screen within 30 s\n");
        return 1;
    }

    registerPageScheme();
    prepareEngineLocale();
    int result = 0;
    {
        QApplication app(argc, argv);
        ShellWindowManagerTest test;
        result = QTest::qExec(&test, argc, argv);
    }
    windowManager.stop();
    server.stop();
    return result;
}

#include "tst_shell_wm.moc"
