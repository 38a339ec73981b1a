// Start-up of the installed program (the Debian package) as an ordinary user with the
// engine's sandbox on, beside the minimal Qt WebEngine window run by the same user with
// the same sandbox: time from process start to the first load end of the demo login page
// and the memory (PSS) of the whole process tree at that moment; medians and ratios.
//
//   bench_installed [--short | RUNS]     (as root)
//
// Without the package installed it installs build-deb/shopshell_*.deb and the simulated
// readers' package (scripts/package.sh makes them) for its runs and purges them at the end.
// It creates the user "shopshell-bench" in the group "shopshell" and removes it at the end,
// starts its own X server (Xvfb) and the demo backend. Each run starts from an empty engine
// profile in the user's data folder; the admin settings (HOSTS pointed at the demo backend)
// are restored at the end.
//
// It refuses to run where the package is installed or its folders exist without the marker
// that it or scripts/package-test.sh left there: on a real counter they hold the shop's data.
#include "StartupProbe.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <optional>
#include <sys/types.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace shopshell::bench;

namespace {

const QString kUser = u"shopshell-bench"_s;
const QString kAdminDir = u"/etc/shopshell"_s;
const QString kAdminFile = kAdminDir + u"/set.ini"_s;
// The earlier package's shared folder: its presence means a counter's data as well.
const QString kOldDataDir = u"/var/lib/shopshell"_s;
const QString kProgram = u"/usr/bin/shopshell"_s;
// What this benchmark and the package test leave in the admin folder when they made it.
const QString kOwnMarker = u".shopshell-bench-installed"_s;
const QString kPackageTestMarker = u".shopshell-package-test"_s;

struct Sample
{
    double seconds = 0;
    double mb = 0;
};

bool run(const QString& program, const QStringList& args, int timeoutMs = 60000)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"DEBIAN_FRONTEND"_s, u"noninteractive"_s);
    p.setProcessEnvironment(env);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start(program, args);
    return p.waitForFinished(timeoutMs) && p.exitStatus() == QProcess::NormalExit &&
           p.exitCode() == 0;
}

bool packageInstalled()
{
    QProcess p;
    p.start(u"dpkg-query"_s, {u"-W"_s, u"-f=${Status}"_s, u"shopshell"_s});
    return p.waitForFinished(30000) && p.readAllStandardOutput().contains("ok installed");
}

bool markedAsOurs(const QString& folder)
{
    return QFileInfo::exists(folder + u'/' + kOwnMarker) ||
           QFileInfo::exists(folder + u'/' + kPackageTestMarker);
}

// Why this machine is not one to measure on (the package or its folders belong to a counter),
// or nothing.
QString refusal()
{
    for (const QString& folder : {kAdminDir, kOldDataDir}) {
        const QFileInfo info(folder);
        if ((info.exists() || info.isSymLink()) && !markedAsOurs(folder))
            return folder + u" exists and was not made by this benchmark or the package test"_s;
    }
    if ((packageInstalled() || QFileInfo::exists(kProgram)) && !markedAsOurs(kAdminDir))
        return u"the shopshell package is installed here"_s;
    return {};
}

// Installs the packages of build-deb/ when the program is not installed; true when it did.
bool installFromBuild(bool* failed)
{
    *failed = false;
    if (QFileInfo::exists(kProgram))
        return false;
    const QDir dir(QStringLiteral(SHOPSHELL_SOURCE_DIR) + u"/build-deb"_s);
    const QStringList debs = dir.entryList({u"shopshell_*.deb"_s, u"shopshell-simulators_*.deb"_s},
                                           QDir::Files, QDir::Name);
    QStringList args{u"install"_s, u"-y"_s, u"-q"_s};
    for (const QString& deb : debs)
        args.append(dir.filePath(deb));
    // The marker first: an interrupted run leaves folders the next run may clean up.
    QDir().mkpath(kAdminDir);
    QFile marker(kAdminDir + u'/' + kOwnMarker);
    if (debs.size() != 2 || !marker.open(QIODevice::WriteOnly) ||
        !run(u"apt-get"_s, args, 600000)) {
        *failed = true;
        return false;
    }
    return true;
}

// Runs `command` as the benchmark's user in a clean environment (nothing that could switch
// the engine's sandbox off reaches it) and measures it.
std::optional<Sample> runOnce(DemoServer& server, const QString& display, const QString& home,
                              const QStringList& command)
{
    server.forget();
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice()); // the engine's start-up chatter
    p.setStandardErrorFile(QProcess::nullDevice());
    QStringList args{u"-u"_s,
                     kUser,
                     u"--"_s,
                     u"env"_s,
                     u"-i"_s,
                     u"HOME="_s + home,
                     u"PATH=/usr/bin:/bin"_s,
                     u"DISPLAY="_s + display};
    args += command;
    QElapsedTimer clock;
    clock.start();
    p.start(u"runuser"_s, args);
    if (!p.waitForStarted(10000))
        return std::nullopt;
    std::optional<Sample> sample;
    std::vector<qint64> pids;
    if (server.waitForLoaded(60000, [&p] { return p.state() == QProcess::Running; })) {
        Sample s;
        s.seconds = double(clock.nsecsElapsed()) / 1e9;
        s.mb = treeMb(p.processId());
        pids = processTree(p.processId());
        sample = s;
    }
    p.terminate();
    if (!p.waitForFinished(10000)) {
        for (qint64 pid : pids)
            ::kill(pid_t(pid), SIGKILL);
        p.waitForFinished(5000);
    }
    return sample;
}

void clearProfile(const QString& folder)
{
    QDir(folder + u"/UserData"_s).removeRecursively();
    QDir(folder + u"/cache"_s).removeRecursively();
}

int measure(int runs);

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const bool isShort = argc > 1 && QByteArray(argv[1]) == "--short";
    const int runs = isShort ? 1 : (argc > 1 ? std::max(1, atoi(argv[1])) : 5);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_installed: run as root (it installs a package and creates "
                             "a user)\n");
        return 1;
    }
    if (const QString why = refusal(); !why.isEmpty()) {
        std::fprintf(stderr,
                     "bench_installed: %s; refusing to run (its clean-up would delete "
                     "the shop's data)\n",
                     qPrintable(why));
        return 1;
    }
    bool installFailed = false;
    const bool installedHere = installFromBuild(&installFailed);
    if (installFailed || !QFileInfo(kAdminFile).isFile()) {
        std::fprintf(stderr, "bench_installed: the shopshell package is not installed and "
                             "build-deb/ holds no packages to install (scripts/package.sh)\n");
        return 1;
    }
    const int result = measure(runs);
    if (installedHere) {
        run(u"apt-get"_s, {u"purge"_s, u"-y"_s, u"-q"_s, u"shopshell"_s, u"shopshell-simulators"_s},
            600000);
        run(u"groupdel"_s, {u"shopshell"_s});
        QDir(kAdminDir).removeRecursively();
    }
    return result;
}

namespace {

int measure(int runs)
{
    QTemporaryDir work;
    const QString home = work.path() + u"/home"_s;
    const QString mini = work.path() + u"/minimal"_s;
    QFile::setPermissions(work.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                           QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup |
                                           QFile::ExeGroup);
    QDir().mkpath(home);
    QDir().mkpath(mini);
    const QString miniProgram = mini + u"/minimal_webview"_s;
    if (!QFile::copy(QCoreApplication::applicationDirPath() + u"/minimal_webview"_s, miniProgram)) {
        std::fprintf(stderr, "bench_installed: minimal_webview not found\n");
        return 1;
    }
    if (!run(u"useradd"_s,
             {u"-M"_s, u"-d"_s, home, u"-s"_s, u"/bin/sh"_s, u"-G"_s, u"shopshell"_s, kUser})) {
        std::fprintf(stderr, "bench_installed: could not create the user %s\n", qPrintable(kUser));
        return 1;
    }
    run(u"chown"_s, {u"-R"_s, kUser, home, mini});
    // The user's own data folder (the program makes it at its first start).
    const QString dataDir = home + u"/.local/share/shopshell"_s;

    // The admin settings are rewritten in place (owner, group and mode stay) and restored.
    const QString ini = kAdminFile;
    QByteArray savedIni;
    {
        QFile saved(ini);
        if (saved.open(QIODevice::ReadOnly))
            savedIni = saved.readAll();
    }

    int result = 1;
    QProcess xvfb;
    DemoServer server;
    std::vector<double> shellTime, shellMem, minTime, minMem;
    xvfb.start(u"Xvfb"_s, {u"-displayfd"_s, u"1"_s, u"-screen"_s, u"0"_s, u"1920x1080x24"_s,
                           u"-nolisten"_s, u"tcp"_s});
    QString display;
    if (xvfb.waitForStarted(10000) && xvfb.waitForReadyRead(10000))
        display = u':' + QString::fromLatin1(xvfb.readLine().trimmed());
    if (display.size() < 2) {
        std::fprintf(stderr, "bench_installed: Xvfb did not start\n");
    } else if (!server.start(QStringLiteral(SHOPSHELL_SOURCE_DIR) + u"/demo/server.py"_s)) {
        std::fprintf(stderr, "bench_installed: the demo server did not start\n");
    } else {
        const QString login = server.web1 + u"login.html?v=1&dk=1&t=1"_s;
        for (int i = 0; i < runs; ++i) {
            clearProfile(dataDir);
            {
                QFile f(ini);
                if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
                    // The first section of a name counts: this [HOSTS] before the saved one.
                    f.write((u"[HOSTS]\nWEB1="_s + server.web1 + u"\nWEB2="_s + server.web2 + u'\n')
                                .toUtf8() +
                            savedIni);
            }
            if (auto s = runOnce(server, display, home, {kProgram})) {
                shellTime.push_back(s->seconds);
                shellMem.push_back(s->mb);
            }
            clearProfile(mini);
            if (auto s = runOnce(server, display, home, {miniProgram, login})) {
                minTime.push_back(s->seconds);
                minMem.push_back(s->mb);
            }
        }
        if (shellTime.empty() || minTime.empty()) {
            std::fprintf(stderr, "bench_installed: no page load was seen\n");
        } else {
            const double st = median(shellTime), sm = median(shellMem);
            const double mt = median(minTime), mm = median(minMem);
            std::printf("installed program as an ordinary user, sandbox on: start-up to first "
                        "load end of the demo login page (median of %d runs)\n",
                        int(shellTime.size()));
            std::printf("  %-26s %8.3f s  %8.1f MB PSS (process tree)\n", "installed shopshell", st,
                        sm);
            std::printf("  %-26s %8.3f s  %8.1f MB PSS (process tree)\n",
                        "minimal WebEngine window", mt, mm);
            std::printf("  %-26s %8.2fx    %8.2fx   (goal: at most 1.15x)\n",
                        "ratio installed/minimal", st / mt, sm / mm);
            result = 0;
        }
    }

    {
        QFile f(ini);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            f.write(savedIni);
    }
    run(u"userdel"_s, {kUser});
    xvfb.terminate();
    xvfb.waitForFinished(5000);
    return result;
}

} // namespace
