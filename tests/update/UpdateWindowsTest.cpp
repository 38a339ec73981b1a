// The installer and update windows, driven offscreen with fake dialogs, clock and shell
// against a real nginx (and the python test server where a peer must fail mid-way).
#include "update/UpdateWindows.h"
#include "common/TextHelpers.h"
#include "update/ModuleFiles.h"
#include "update/QtShellOpen.h"
#include "update/Signature.h"

#include "FakeClock.h"
#include "FakeDialogs.h"
#include "FakeShellOpen.h"
#include "LoopbackServer.h"
#include "NginxServer.h"
#include "TestPaths.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>

#include <cstdio>

using namespace shopshell;
using namespace shopshell::test;

namespace {

QByteArray pattern(int size, int seed = 0)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char((i + seed) % 251);
    return data;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
}

// Waits until the window's work off its thread has ended and its outcome is applied.
void settle(TTransferWindow& window)
{
    QTRY_VERIFY_WITH_TIMEOUT(window.idle(), 30000);
}

// `list` with its entries from `from` on sorted (pieces in flight together end in any order).
QStringList sortedFrom(QStringList list, int from)
{
    std::sort(list.begin() + std::min<qsizetype>(from, list.size()), list.end());
    return list;
}

// Mode 0700: read, write and enter for its owner, nothing for anyone else.
bool ownerOnly(const QString& folder)
{
    const QFileDevice::Permissions mode = QFileInfo(folder).permissions();
    const auto owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                        QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    return (mode & owner) == owner && !(mode & others);
}

const QByteArray kModule = "#!/bin/sh\necho module ran\n" + pattern(50000 - 26);

} // namespace

class UpdateWindowsTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<NginxServer> m_nginx;
    std::unique_ptr<LoopbackServer> m_python;
    std::unique_ptr<QTemporaryDir> m_folder;
    std::unique_ptr<FakeClock> m_clock;
    FakeDialogs m_dialogs;
    FakeShellOpen m_shell;
    QStringList m_events; // quit, errors, in order
    UpdateServices m_services;
    QByteArray m_public;
    QByteArray m_secret;

    QString inFolder(const QString& name) const { return m_folder->filePath(name); }

    // Serves download/<name> with a signature by `secret` under `signedName` (default:
    // <name>).
    void serve(const QString& name, const QByteArray& data, const QByteArray& secret,
               const QString& signedName = {})
    {
        const QString rel = QStringLiteral("download/") + name;
        m_nginx->putFile(rel, data);
        const auto signature = signFile(m_nginx->root() + QLatin1Char('/') + rel,
                                        signedName.isEmpty() ? name : signedName, secret);
        QVERIFY(signature.has_value());
        m_nginx->putFile(rel + QStringLiteral(".sig"), *signature);
    }

    // The version file, signed by the maker.
    void serveVersion(const QByteArray& version) { serve(kVersionFileName, version, m_secret); }

    // The package, signed by the maker for `version`.
    void servePackage(const QByteArray& data, int version = 50)
    {
        serve(kPackageFileName, data, m_secret, packageSignedName(version));
    }

    // "QUpdate.exe" beside the program, with its signature by `secret` (none: unsigned).
    void placeUpdater(const QByteArray& secret)
    {
        const QString updater = inFolder(kUpdaterFileName);
        writeFile(updater, "#!/bin/sh\nexit 0\n");
        if (secret.isEmpty())
            return;
        const auto signature = signFile(updater, kUpdaterFileName, secret);
        QVERIFY(signature.has_value());
        writeFile(updater + QStringLiteral(".sig"), *signature);
    }

    // A signature of `data` by the maker under `name`.
    QByteArray signBytes(const QByteArray& data, const QString& name)
    {
        const QString file = inFolder(QStringLiteral("to-sign"));
        writeFile(file, data);
        const auto signature = signFile(file, name, m_secret);
        QFile::remove(file);
        return signature.value_or(QByteArray());
    }

    // The requests for `uri`, after waiting for at least `atLeast` requests in all.
    QStringList requestsOf(const QString& uri, int atLeast = 0) const
    {
        QStringList out;
        for (const auto& request : m_nginx->requests(atLeast)) {
            if (request.uri == uri)
                out.append(request.method + QLatin1Char(' ') + request.range);
        }
        return out;
    }

private Q_SLOTS:
    void initTestCase()
    {
        m_nginx = std::make_unique<NginxServer>();
        m_python = std::make_unique<LoopbackServer>(QStringLiteral("http_server.py"));
        generateSigningKeyPair(m_public, m_secret);
    }

    void init()
    {
        m_folder = std::make_unique<QTemporaryDir>();
        m_clock = std::make_unique<FakeClock>();
        m_dialogs = FakeDialogs();
        m_shell = FakeShellOpen();
        m_events.clear();
        m_nginx->clearRequests();
        m_services = UpdateServices();
        m_services.dialogs = &m_dialogs;
        m_services.clock = m_clock.get();
        m_services.shell = &m_shell;
        m_services.makeHttpClient = [] {
            HttpOptions options;
            options.connectTimeout = std::chrono::milliseconds(3000);
            options.stallTimeout = std::chrono::milliseconds(5000);
            return createHttpClient(options);
        };
        m_services.downloadServer = m_nginx->url();
        m_services.folder = m_folder->path();
        m_services.publicKeyHex = QString::fromLatin1(m_public.toHex());
        m_services.quitApplication = [this] { m_events.append(QStringLiteral("quit")); };
        m_services.showError = [this](const QString& text) {
            m_events.append(QStringLiteral("error: ") + text);
        };
        m_services.makeCancellableHttpClient = [](std::shared_ptr<std::atomic<bool>> cancel) {
            HttpOptions options;
            options.connectTimeout = std::chrono::milliseconds(3000);
            options.stallTimeout = std::chrono::milliseconds(5000);
            options.cancel = std::move(cancel);
            return createHttpClient(options);
        };
    }

    // ------------------------------------------------------------ module installer

    void moduleInstalledVerifiedAndStarted()
    {
        serve(QStringLiteral("print.exe"), kModule, m_secret);
        TForm_LoadModule window(m_services);
        window.m_strURL = m_nginx->url(QStringLiteral("/download/print.exe"));
        window.m_strExeName = QStringLiteral("print.exe");
        QCOMPARE(window.windowTitle(), QStringLiteral("模块安装"));
        QCOMPARE(window.size(), QSize(513, 117));
        window.show();
        QVERIFY(window.startPending());
        m_clock->advance(499);
        QVERIFY(requestsOf(QStringLiteral("/download/print.exe")).isEmpty());
        m_clock->advance(1);
        settle(window);

        QCOMPARE(window.LB_INFO->text(), QStringLiteral("模块加载完成"));
        QVERIFY(!window.isVisible());
        QCOMPARE(window.ProgressBar1->value(), window.ProgressBar1->maximum());
        QCOMPARE(window.ProgressBar1->maximum(), 50000);
        const QString target = inFolder(QStringLiteral("print.exe"));
        QCOMPARE(m_shell.opened, QStringList{target});
        QCOMPARE(readAll(target), kModule);
        QVERIFY(QFile::exists(target + QStringLiteral(".sig")));
        QVERIFY(!QFile::exists(target + QStringLiteral(".part")));
        QVERIFY(m_dialogs.shown.isEmpty());
        QCOMPARE(sortedFrom(requestsOf(QStringLiteral("/download/print.exe"), 5), 2),
                 (QStringList{QStringLiteral("HEAD "), QStringLiteral("GET bytes=0-20239"),
                              QStringLiteral("GET bytes=20240-40479"),
                              QStringLiteral("GET bytes=40480-")}));

        // The menu command now finds it present and verified: started without the installer.
        m_shell.opened.clear();
        QCOMPARE(startModuleIfVerified(m_shell, m_dialogs, m_services.folder,
                                       QStringLiteral("print.exe"), m_services.publicKeyHex),
                 ModuleStart::Started);
        QCOMPARE(m_shell.opened, QStringList{target});
    }

    void moduleWithBadSignatureNotStarted()
    {
        QByteArray otherPublic;
        QByteArray otherSecret;
        generateSigningKeyPair(otherPublic, otherSecret);
        serve(QStringLiteral("fingersetup.exe"), kModule, otherSecret);
        TForm_LoadModule window(m_services);
        window.m_strURL = m_nginx->url(QStringLiteral("/download/fingersetup.exe"));
        window.m_strExeName = QStringLiteral("fingersetup.exe");
        window.show();
        m_clock->advance(500);
        settle(window);

        QVERIFY(m_shell.opened.isEmpty());
        QCOMPARE(m_dialogs.texts(),
                 QStringList{QStringLiteral("模块 fingersetup.exe 未通过签名验证，未启动。"
                                            "文件已另存为 fingersetup.exe.unverified。")});
        QCOMPARE(m_dialogs.shown[0].kind, FakeDialogs::Shown::Error);
        const QString target = inFolder(QStringLiteral("fingersetup.exe"));
        QVERIFY(!QFile::exists(target));
        QCOMPARE(readAll(target + QStringLiteral(".unverified")), kModule);
        QVERIFY(!window.isVisible());
        // The menu command finds no module and would run the installer again.
        QCOMPARE(startModuleIfVerified(m_shell, m_dialogs, m_services.folder,
                                       QStringLiteral("fingersetup.exe"), m_services.publicKeyHex),
                 ModuleStart::Absent);
    }

    void moduleRequestErrorLeavesWindowStalled()
    {
        TForm_LoadModule window(m_services);
        window.m_strURL = m_python->url(QStringLiteral("/breakat/50000/20240"));
        window.m_strExeName = QStringLiteral("print.exe");
        window.show();
        m_clock->advance(500);
        settle(window);

        // The error went to the application-wide display, in Chinese; the window says it too
        // and waits for "取消".
        const QString said =
            QStringLiteral("下载服务器（127.0.0.1）返回错误（状态 500），请稍后重试或联系管理员。");
        QCOMPARE(m_events, QStringList{QStringLiteral("error: ") + said});
        QVERIFY(window.isVisible());
        QCOMPARE(window.LB_INFO->text(), said);
        QCOMPARE(window.ProgressBar1->value(), 20240);
        QVERIFY(m_shell.opened.isEmpty());
        const QString target = inFolder(QStringLiteral("print.exe"));
        QVERIFY(!QFile::exists(target));                           // never under the real name
        QVERIFY(!QFile::exists(target + QStringLiteral(".part"))); // nothing half-done
        QTest::mouseClick(window.RzBitBtn3, Qt::LeftButton);
        QVERIFY(!window.isVisible());
    }

    void moduleTargetCannotBeCreated()
    {
        serve(QStringLiteral("print.exe"), kModule, m_secret);
        writeFile(inFolder(QStringLiteral("blocker")), "a file where the folder should be");
        m_services.folder = inFolder(QStringLiteral("blocker"));
        TForm_LoadModule window(m_services);
        window.m_strURL = m_nginx->url(QStringLiteral("/download/print.exe"));
        window.m_strExeName = QStringLiteral("print.exe");
        window.show();
        m_clock->advance(500);
        settle(window);
        QCOMPARE(m_dialogs.texts(), QStringList{QStringLiteral("加载失败!")});
        QCOMPARE(m_dialogs.shown[0].kind, FakeDialogs::Shown::Error);
        QVERIFY(window.isVisible());
        // The window names the folder that cannot be written; no server is blamed.
        QCOMPARE(window.LB_INFO->text(),
                 QStringLiteral("无法写入文件夹“") + m_services.folder +
                     QStringLiteral("”：它不存在、是只读的或本账户没有写入权限，"
                                    "请联系管理员检查这个文件夹。"));
        QVERIFY(m_shell.opened.isEmpty());
        QCOMPARE(requestsOf(QStringLiteral("/download/print.exe"), 1),
                 QStringList{QStringLiteral("HEAD ")});
    }

    // A download the disk cannot take is said as what it is, in both windows: the folder,
    // the full disk and what to do; no server is named, nothing is fetched beyond the HEAD.
    void fullDiskIsSaidAsSuch()
    {
        serve(QStringLiteral("print.exe"), kModule, m_secret);
        serveVersion("50");
        servePackage(pattern(30000));
        m_services.freeSpace = [this](const QString& folder) {
            return folder == m_folder->path() ? qint64(1000) : qint64(-1);
        };
        const QString said = QStringLiteral("磁盘空间不足：文件夹“") + m_folder->path() +
                             QStringLiteral("”所在的磁盘放不下这个文件，请清理磁盘空间后重试，"
                                            "或联系管理员。");
        for (const bool module : {true, false}) {
            std::unique_ptr<TTransferWindow> window;
            QString file;
            if (module) {
                auto installer = std::make_unique<TForm_LoadModule>(m_services);
                installer->m_strURL = m_nginx->url(QStringLiteral("/download/print.exe"));
                installer->m_strExeName = QStringLiteral("print.exe");
                file = QStringLiteral("/download/print.exe");
                window = std::move(installer);
            } else {
                auto update = std::make_unique<TForm_Update>(m_services);
                update->m_bMustUpdate = true;
                file = QStringLiteral("/download/") + kPackageFileName;
                window = std::move(update);
            }
            m_events.clear();
            m_nginx->clearRequests();
            window->show();
            m_clock->advance(500);
            settle(*window);
            QVERIFY(window->isVisible());
            QCOMPARE(window->LB_INFO->text(), module ? said : QStringLiteral("下载失败：") + said);
            QCOMPARE(m_events,
                     QStringList{QStringLiteral("error: ") +
                                 (module ? said : QStringLiteral("升级包下载失败：") + said)});
            QCOMPARE(requestsOf(file), QStringList{QStringLiteral("HEAD ")});
            QVERIFY(m_dialogs.shown.isEmpty());
        }
    }

    // The real "open" starts exactly the bytes that were verified: a module swapped for
    // another file after the check (renamed over it, as another program could) is not what
    // runs. A program (ELF) starts through the descriptor it was verified from, a "#!" script
    // from a private copy made from that descriptor; both with no arguments, in the module's
    // folder. Each writes its marker into "started.txt" in its working folder.
    void realShellOpenStartsTheVerifiedBytes_data()
    {
        QTest::addColumn<bool>("binary");
        QTest::addColumn<bool>("asUpdater"); // startProgram, else open
        QTest::newRow("program, open") << true << false;
        QTest::newRow("program, updater") << true << true;
        QTest::newRow("script, open") << false << false;
        QTest::newRow("script, updater") << false << true;
    }
    void realShellOpenStartsTheVerifiedBytes()
    {
        QFETCH(bool, binary);
        QFETCH(bool, asUpdater);
        QByteArray checked;
        QByteArray swapped;
        if (binary) {
            checked = readAll(QStringLiteral(SHOPSHELL_STARTED_MARKER));
            QVERIFY(checked.contains("MARKER-A"));
            swapped = QByteArray(checked).replace("MARKER-A", "MARKER-B");
        } else {
            checked = "#!/bin/sh\nprintf 'MARKER-A %s' \"$#\" > started.txt\n";
            swapped = "#!/bin/sh\nprintf 'MARKER-B %s' \"$#\" > started.txt\n";
        }
        const QString name = asUpdater ? kUpdaterFileName : QStringLiteral("print.exe");
        const QString module = inFolder(name);
        writeFile(module, checked);
        QFile::setPermissions(module, QFile::permissions(module) | QFileDevice::ExeOwner);
        const auto signature = signFile(module, name, m_secret);
        QVERIFY(signature.has_value());
        writeFile(module + QStringLiteral(".sig"), *signature);

        const VerifiedFile verified =
            openVerifiedFile(m_folder->path(), name, m_services.publicKeyHex);
        QVERIFY(verified.isValid());
        QCOMPARE(verified.kind(), binary ? VerifiedFile::Kind::Binary : VerifiedFile::Kind::Script);
        // Between the check and the start another file takes the module's name.
        const QString other = inFolder(QStringLiteral("other"));
        writeFile(other, swapped);
        QFile::setPermissions(other, QFile::permissions(other) | QFileDevice::ExeOwner);
        QVERIFY(std::rename(QFile::encodeName(other).constData(),
                            QFile::encodeName(module).constData()) == 0);
        QCOMPARE(readAll(module), swapped);

        const QString copies = inFolder(QStringLiteral("run"));
        QtShellOpen shell(copies);
        QVERIFY(asUpdater ? shell.startProgram(verified) : shell.open(verified));
        const QString record = inFolder(QStringLiteral("started.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(readAll(record), QByteArray("MARKER-A 0"), 10000);
        // The private copies' folder is the user's alone.
        // A program ran through the descriptor (no copy); a script from its private copy.
        if (binary)
            QVERIFY(!QFileInfo::exists(copies));
        else
            QVERIFY(ownerOnly(copies));
    }

    // A private copy is made from the descriptor, not from whatever has the name now, in a
    // new folder of its own inside the 0700 folder.
    void privateCopyComesFromTheDescriptor()
    {
        const QString name = QStringLiteral("readme.txt");
        const QString file = inFolder(name);
        writeFile(file, "checked text\n");
        const auto signature = signFile(file, name, m_secret);
        QVERIFY(signature.has_value());
        writeFile(file + QStringLiteral(".sig"), *signature);
        const VerifiedFile verified =
            openVerifiedFile(m_folder->path(), name, m_services.publicKeyHex);
        QVERIFY(verified.isValid());
        QCOMPARE(verified.kind(), VerifiedFile::Kind::Other);
        QVERIFY(QFile::remove(file));
        writeFile(file, "swapped text\n");

        const QString copies = inFolder(QStringLiteral("run"));
        const QString copy = QtShellOpen(copies).privateCopy(verified);
        QVERIFY(!copy.isEmpty());
        QCOMPARE(readAll(copy), QByteArray("checked text\n"));
        QCOMPARE(QFileInfo(copy).fileName(), name);
        QCOMPARE(QFileInfo(QFileInfo(copy).absolutePath()).absolutePath(),
                 QFileInfo(copies).absoluteFilePath());
        QVERIFY(ownerOnly(copies));
        // A name that is not a folder of this user's is refused.
        writeFile(inFolder(QStringLiteral("notafolder")), "x");
        QVERIFY(
            QtShellOpen(inFolder(QStringLiteral("notafolder"))).privateCopy(verified).isEmpty());
    }

    // The demo end to end, as a person runs it: the demo download folder served with the
    // demo's range helper, the demo key, the real shell "open", the modal windows through
    // the calls the main window makes.
    // A key that cannot verify anything is said before anything is fetched: no module is
    // downloaded (nor left aside as unverified), no version file asked for.
    void badKeyFetchesNothing()
    {
        serve(QStringLiteral("print.exe"), "#!/bin/sh\nexit 0\n", m_secret);
        m_services.publicKeyHex = QStringLiteral("not a key");
        const int before = int(m_nginx->requests().size());
        runOrInstallModule(m_services, QStringLiteral("print.exe"));
        runModuleInstaller(m_services, QStringLiteral("/download/"), QStringLiteral("print.exe"));
        runUpdate(m_services, false);
        QCOMPARE(m_dialogs.texts(),
                 QStringList(3, QStringLiteral("签名公钥设置无效（set.ini [UPDATE] PUBKEY），"
                                               "无法验证下载的文件。")));
        QVERIFY(!QFileInfo::exists(inFolder(QStringLiteral("print.exe"))));
        QVERIFY(!QFileInfo::exists(inFolder(QStringLiteral("print.exe.unverified"))));
        QCOMPARE(int(m_nginx->requests().size()), before);
    }

    void demoEndToEnd()
    {
        const QString demo = sourceDir() + QStringLiteral("/demo");
        LoopbackServer server(QStringLiteral("../../../demo/range_static.py"), {demo});
        m_services.downloadServer = server.url();
        m_services.publicKeyHex =
            QString::fromLatin1(readAll(demo + QStringLiteral("/keys/demo-public.hex")).trimmed());
        QtShellOpen shell(inFolder(QStringLiteral("run")));
        m_services.shell = &shell;
        const QString log = inFolder(QStringLiteral("demo-runs.log"));

        // Absent: the installer fetches, verifies and starts it.
        QTimer::singleShot(0, [this] { m_clock->advance(500); });
        runOrInstallModule(m_services, QStringLiteral("print.exe"));
        QTRY_VERIFY_WITH_TIMEOUT(readAll(log).contains("print.exe ran"), 10000);
        // Present and verified: started directly, no window.
        runOrInstallModule(m_services, QStringLiteral("print.exe"));
        QTRY_COMPARE_WITH_TIMEOUT(readAll(log).count("print.exe ran"), 2, 10000);
        QVERIFY(m_dialogs.shown.isEmpty());

        // The page's QUpdate: version 50 > 49, the package is fetched and verified, the
        // program is asked to end and the stand-in updater runs with no arguments.
        QVERIFY(QFile::copy(demo + QStringLiteral("/QUpdate.exe"),
                            inFolder(QStringLiteral("QUpdate.exe"))));
        QVERIFY(QFile::copy(demo + QStringLiteral("/QUpdate.exe.sig"),
                            inFolder(QStringLiteral("QUpdate.exe.sig"))));
        QTimer::singleShot(0, [this] { m_clock->advance(500); });
        runUpdate(m_services, true);
        QCOMPARE(m_events, QStringList{QStringLiteral("quit")});
        const QByteArray expected =
            "QUpdate.exe ran with 0 arguments; update-xhz.zip: " +
            QByteArray::number(QFileInfo(demo + QStringLiteral("/download/update-xhz.zip")).size());
        QTRY_VERIFY_WITH_TIMEOUT(readAll(log).contains(expected), 10000);
        QVERIFY(m_dialogs.shown.isEmpty());
    }

    // ------------------------------------------------------------ online update

    void versionCheck_data()
    {
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<bool>("mustUpdate");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<bool>("staysOpen");
        QTest::addColumn<QString>("label");
        const QStringList upToDate{QStringLiteral("您的软件是最新版本。")};
        for (bool must : {false, true}) {
            const QByteArray mode = must ? " page" : " menu";
            const auto row = [&](const char* name) -> QTestData& {
                return QTest::newRow(QByteArray(name + mode).constData());
            };
            row("49") << QByteArray("49") << must << upToDate << false << QString();
            row("48") << QByteArray("48") << must << upToDate << false << QString();
            row("50 line break") << QByteArray("50\n") << must << QStringList() << true
                                 << QStringLiteral("下载服务器的版本信息无法识别，请联系管理员。");
            row("empty") << QByteArray() << must << QStringList{QStringLiteral("检查失败。")}
                         << false << QStringLiteral("检查中...");
        }
    }

    void versionCheck()
    {
        QFETCH(QByteArray, version);
        QFETCH(bool, mustUpdate);
        QFETCH(QStringList, shown);
        QFETCH(bool, staysOpen);
        QFETCH(QString, label);
        serveVersion(version);
        servePackage(pattern(30000));
        TForm_Update window(m_services);
        QCOMPARE(window.windowTitle(), QStringLiteral("在线升级程序"));
        window.m_bMustUpdate = mustUpdate;
        window.show();
        m_clock->advance(500);
        settle(window);

        QCOMPARE(m_dialogs.texts(), shown);
        for (const auto& box : m_dialogs.shown) {
            QCOMPARE(box.kind, FakeDialogs::Shown::Information);
            QCOMPARE(box.caption, QStringLiteral("提示"));
        }
        QCOMPARE(window.isVisible(), staysOpen);
        QCOMPARE(window.LB_INFO->text(), label);
        QVERIFY(requestsOf(QStringLiteral("/download/update-xhz.zip"), 1).isEmpty());
        QVERIFY(m_events.isEmpty());
        QVERIFY(m_shell.started.isEmpty());
    }

    void newerVersionDownloadsAndHandsOver_data()
    {
        QTest::addColumn<bool>("mustUpdate");
        QTest::newRow("menu, Yes") << false;
        QTest::newRow("page") << true;
    }

    void newerVersionDownloadsAndHandsOver()
    {
        QFETCH(bool, mustUpdate);
        serveVersion("50");
        const QByteArray package = pattern(30000, 7);
        servePackage(package);
        writeFile(inFolder(QStringLiteral("update-xhz.zip")), "older package");
        placeUpdater(m_secret);
        m_shell.started.clear();
        TForm_Update window(m_services);
        window.m_bMustUpdate = mustUpdate;
        window.show();
        m_clock->advance(500);
        settle(window);

        if (mustUpdate) {
            QVERIFY(m_dialogs.shown.isEmpty());
        } else {
            // The fixed words, then the new version (50 is served) and this one.
            QCOMPARE(m_dialogs.texts(),
                     QStringList{QStringLiteral(
                         "发现新版本，点击是开始更新!（新版本：50，本机版本：49）")});
            QCOMPARE(m_dialogs.shown[0].kind, FakeDialogs::Shown::Question);
            QCOMPARE(m_dialogs.shown[0].caption, QStringLiteral("提示"));
        }
        QCOMPARE(window.LB_INFO->text(), QStringLiteral("下载文件完成"));
        QVERIFY(!window.isVisible());
        QCOMPARE(readAll(inFolder(QStringLiteral("update-xhz.zip"))), package);
        QCOMPARE(m_events, QStringList{QStringLiteral("quit")});
        QCOMPARE(m_shell.started, QStringList{inFolder(QStringLiteral("QUpdate.exe"))});
        QCOMPARE(requestsOf(QStringLiteral("/download/update-xhz.zip"), 5),
                 (QStringList{QStringLiteral("HEAD "), QStringLiteral("GET bytes=0-20239"),
                              QStringLiteral("GET bytes=20240-")}));
        QCOMPARE(requestsOf(QStringLiteral("/download/xver.txt")),
                 QStringList{QStringLiteral("GET ")});
        QCOMPARE(requestsOf(QStringLiteral("/download/xver.txt.sig")),
                 QStringList{QStringLiteral("GET ")});
    }

    // Nothing unverified decides an update: the version file and the package must carry
    // the maker's signature, the package for exactly the version the version file names
    // (an older signed package served with a newer version file is refused: no rollback),
    // and the updater must verify before the program ends to start it.
    void unverifiedPartsStopTheUpdate_data()
    {
        QTest::addColumn<QString>("part");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("packageFetched");
        QTest::newRow("version file unsigned")
            << "version unsigned" << QStringLiteral("版本文件未通过签名验证，未升级。") << false;
        QTest::newRow("version file by another key")
            << "version other key" << QStringLiteral("版本文件未通过签名验证，未升级。") << false;
        QTest::newRow("version file's signature of another file")
            << "version other name" << QStringLiteral("版本文件未通过签名验证，未升级。") << false;
        QTest::newRow("package signed for an older version")
            << "package older" << QStringLiteral("升级包未通过签名验证，未升级。") << true;
        QTest::newRow("package signed without a version")
            << "package unversioned" << QStringLiteral("升级包未通过签名验证，未升级。") << true;
        QTest::newRow("updater unsigned")
            << "updater unsigned" << QStringLiteral("升级程序 QUpdate.exe 未通过签名验证，未升级。")
            << true;
        QTest::newRow("updater by another key")
            << "updater other key"
            << QStringLiteral("升级程序 QUpdate.exe 未通过签名验证，未升级。") << true;
    }
    void unverifiedPartsStopTheUpdate()
    {
        QFETCH(QString, part);
        QFETCH(QString, message);
        QFETCH(bool, packageFetched);
        QByteArray otherPublic;
        QByteArray otherSecret;
        generateSigningKeyPair(otherPublic, otherSecret);
        const QByteArray package = pattern(30000, 3);

        serveVersion("50");
        if (part == QStringLiteral("version unsigned"))
            QFile::remove(m_nginx->root() + QStringLiteral("/download/xver.txt.sig"));
        else if (part == QStringLiteral("version other key"))
            serve(kVersionFileName, "50", otherSecret);
        else if (part == QStringLiteral("version other name"))
            serve(kVersionFileName, "50", m_secret, QStringLiteral("print.exe"));
        if (part == QStringLiteral("package older"))
            servePackage(package, 45);
        else if (part == QStringLiteral("package unversioned"))
            serve(kPackageFileName, package, m_secret);
        else
            servePackage(package);
        if (part == QStringLiteral("updater unsigned"))
            placeUpdater({});
        else if (part == QStringLiteral("updater other key"))
            placeUpdater(otherSecret);
        else
            placeUpdater(m_secret);

        TForm_Update window(m_services);
        window.m_bMustUpdate = true;
        window.show();
        m_clock->advance(500);
        settle(window);
        QCOMPARE(m_dialogs.texts(), QStringList{message});
        QCOMPARE(m_dialogs.shown[0].kind, FakeDialogs::Shown::Error);
        QVERIFY(!window.isVisible());
        QVERIFY(m_events.isEmpty()); // the program is not asked to end
        QVERIFY(m_shell.started.isEmpty());
        QCOMPARE(!requestsOf(QStringLiteral("/download/update-xhz.zip"), 1).isEmpty(),
                 packageFetched);
    }

    // A packaged install: the version is checked as always; a newer one is announced with
    // the package manager's part, nothing is downloaded, the program goes on.
    void packagedInstallAnnouncesNewerVersion_data()
    {
        QTest::addColumn<bool>("mustUpdate");
        QTest::addColumn<QByteArray>("latest");
        QTest::addColumn<QStringList>("texts");
        const QStringList upToDate{QStringLiteral("您的软件是最新版本。")};
        const QStringList newer{QStringLiteral("发现新版本 50。本机软件由系统的软件包管理器安装，"
                                               "请联系管理员用软件包管理器升级（apt upgrade）。")};
        QTest::newRow("menu, newer") << false << QByteArray("50") << newer;
        QTest::newRow("page, newer") << true << QByteArray("50") << newer;
        QTest::newRow("menu, same") << false << QByteArray("49") << upToDate;
    }

    void packagedInstallAnnouncesNewerVersion()
    {
        QFETCH(bool, mustUpdate);
        QFETCH(QByteArray, latest);
        QFETCH(QStringList, texts);
        m_services.packageManaged = true;
        serveVersion(latest);
        servePackage(pattern(30000));
        TForm_Update window(m_services);
        window.m_bMustUpdate = mustUpdate;
        window.show();
        m_clock->advance(500);
        settle(window);
        QCOMPARE(m_dialogs.texts(), texts);
        QVERIFY(!window.isVisible());
        QVERIFY(requestsOf(QStringLiteral("/download/update-xhz.zip"), 1).isEmpty());
        QVERIFY(!QFile::exists(inFolder(QStringLiteral("update-xhz.zip"))));
        QVERIFY(m_events.isEmpty());
        QVERIFY(m_shell.started.isEmpty());
    }

    void answeringNoLeavesPackageUntouched()
    {
        serveVersion("50");
        servePackage(pattern(30000));
        writeFile(inFolder(QStringLiteral("update-xhz.zip")), "older package");
        m_dialogs.nextAnswers = {IDialogs::Answer::No};
        TForm_Update window(m_services);
        window.show();
        m_clock->advance(500);
        settle(window);
        QVERIFY(!window.isVisible());
        QCOMPARE(readAll(inFolder(QStringLiteral("update-xhz.zip"))), QByteArray("older package"));
        QVERIFY(requestsOf(QStringLiteral("/download/update-xhz.zip"), 1).isEmpty());
        QVERIFY(m_events.isEmpty());
        QVERIFY(m_shell.started.isEmpty());
    }

    void unverifiedPackageNotHandedOver()
    {
        QByteArray otherPublic;
        QByteArray otherSecret;
        generateSigningKeyPair(otherPublic, otherSecret);
        serveVersion("50");
        serve(kPackageFileName, pattern(30000), otherSecret, packageSignedName(50));
        writeFile(inFolder(QStringLiteral("update-xhz.zip")), "older package");
        TForm_Update window(m_services);
        window.m_bMustUpdate = true;
        window.show();
        m_clock->advance(500);
        settle(window);
        QCOMPARE(m_dialogs.texts(), QStringList{QStringLiteral("升级包未通过签名验证，未升级。")});
        QVERIFY(m_events.isEmpty());
        QVERIFY(m_shell.started.isEmpty());
        QCOMPARE(readAll(inFolder(QStringLiteral("update-xhz.zip"))), QByteArray("older package"));
        QCOMPARE(readAll(inFolder(QStringLiteral("update-xhz.zip.unverified"))), pattern(30000));
    }

    void updateRequestErrorsLeaveWindowWaiting()
    {
        // The version file missing (404): said in the window, which waits for "取消".
        QFile::remove(m_nginx->root() + QStringLiteral("/download/xver.txt"));
        {
            TForm_Update window(m_services);
            window.show();
            m_clock->advance(500);
            settle(window);
            QVERIFY(window.isVisible());
            QCOMPARE(
                window.LB_INFO->text(),
                QStringLiteral("下载服务器（%1）返回错误（状态 404），请稍后重试或联系管理员。")
                    .arg(hostOf(m_services.downloadServer)));
            QVERIFY(m_dialogs.shown.isEmpty());
        }
        // The package breaks off mid-way: silent, no updater, the window waits for "取消".
        m_services.downloadServer = m_python->url();
        serveVersion("50");
        {
            TForm_Update window(m_services);
            window.m_bMustUpdate = true;
            window.show();
            m_clock->advance(500);
            settle(window);
            // The python server has no /download/ path: the version request fails too.
            QVERIFY(window.isVisible());
            QVERIFY(m_shell.started.isEmpty());
        }
        QVERIFY(m_events.isEmpty());
    }

    // The version request carries its five headers and follows no redirect; the package
    // requests carry none of them (the server refuses otherwise). The package here has no
    // signature, so it ends up set aside.
    void versionCheckHeadersOnlyOnTheCheck()
    {
        // The python server answers the version file's signature from its path.
        m_services.downloadServer =
            m_python->url(QStringLiteral("/version/50/") +
                          QString::fromLatin1(signBytes("50", kVersionFileName).toHex()));
        TForm_Update window(m_services);
        window.m_bMustUpdate = true;
        window.show();
        m_clock->advance(500);
        settle(window);
        QCOMPARE(m_dialogs.texts(), QStringList{QStringLiteral("升级包未通过签名验证，未升级。")});
        QCOMPARE(readAll(inFolder(QStringLiteral("update-xhz.zip.unverified"))), pattern(30000));
        QVERIFY(m_shell.started.isEmpty());

        // A redirecting version address is not followed: the check waits for "取消".
        m_dialogs.shown.clear();
        m_services.downloadServer =
            m_python->url(QStringLiteral("/redirect?to=/version/50/download/xver.txt&x="));
        TForm_Update redirected(m_services);
        redirected.show();
        m_clock->advance(500);
        settle(redirected);
        QVERIFY(redirected.isVisible());
        QVERIFY2(redirected.LB_INFO->text().contains(QStringLiteral("下载服务器")) &&
                     redirected.LB_INFO->text().contains(QStringLiteral("返回错误（状态 30")),
                 qPrintable(redirected.LB_INFO->text()));
        QVERIFY(m_dialogs.shown.isEmpty());
    }

    // A download server that refuses or does not answer ends the check with a word: the
    // failure in Chinese in the window, which stays closable; no English anywhere.
    void checkEndsWithAWord_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("said");
        QTest::newRow("refusing") << QStringLiteral("http://127.0.0.1:1")
                                  << QStringLiteral("无法连接下载服务器（127.0.0.1），"
                                                    "请检查网络连接或联系管理员。");
        QTest::newRow("hanging") << QStringLiteral("/stall")
                                 << QStringLiteral("下载服务器（127.0.0.1）没有在规定时间内回应，"
                                                   "请检查网络连接或联系管理员。");
    }

    void checkEndsWithAWord()
    {
        QFETCH(QString, server);
        QFETCH(QString, said);
        m_services.downloadServer = server.startsWith(u'/') ? m_python->url(server) : server;
        for (const bool module : {false, true}) {
            std::unique_ptr<TTransferWindow> window;
            if (module) {
                auto installer = std::make_unique<TForm_LoadModule>(m_services);
                installer->m_strURL =
                    m_services.downloadServer + QStringLiteral("/download/print.exe");
                installer->m_strExeName = QStringLiteral("print.exe");
                window = std::move(installer);
            } else {
                window = std::make_unique<TForm_Update>(m_services);
            }
            m_events.clear();
            window->show();
            m_clock->advance(500);
            QTRY_VERIFY_WITH_TIMEOUT(window->idle(), 60000);
            QVERIFY(window->isVisible());
            QCOMPARE(window->LB_INFO->text(), said);
            QVERIFY(!QString(window->LB_INFO->text())
                         .remove(QStringLiteral("127.0.0.1"))
                         .contains(QRegularExpression(QStringLiteral("[A-Za-z]"))));
            if (module)
                QCOMPARE(m_events, QStringList{QStringLiteral("error: ") + said});
            QTest::mouseClick(window->RzBitBtn3, Qt::LeftButton);
            QVERIFY(!window->isVisible());
        }
    }

    void updateTargetCannotBeCreated()
    {
        serveVersion("50");
        servePackage(pattern(30000));
        // A folder in the download's place.
        QVERIFY(QDir(m_folder->path()).mkdir(kPackageFileName + QStringLiteral(".part")));
        TForm_Update window(m_services);
        window.m_bMustUpdate = true;
        window.show();
        m_clock->advance(500);
        settle(window);
        QCOMPARE(m_dialogs.texts(), QStringList{QStringLiteral("升级失败!")});
        QCOMPARE(m_dialogs.shown[0].kind, FakeDialogs::Shown::Error);
        QVERIFY(window.isVisible());
        QCOMPARE(window.LB_INFO->text(),
                 QStringLiteral("无法写入文件夹“") + m_folder->path() +
                     QStringLiteral("”：那里已有一个名为“update-xhz.zip.part”的文件夹、链接或"
                                    "特殊文件挡住了下载，请管理员将它移走后重试。"));
        QVERIFY(m_shell.started.isEmpty());
        QVERIFY(m_events.isEmpty());
    }

    // Item 7 of the failure paths: a newer version announced, the package breaks off after
    // its first piece. No updater, no .part; the window says why and waits for "取消".
    void updateBreaksOffAfterOneChunk()
    {
        // The python server answers the version file's signature from its path.
        m_services.downloadServer =
            m_python->url(QStringLiteral("/pkg/50/breakoff/") +
                          QString::fromLatin1(signBytes("50", kVersionFileName).toHex()));
        TForm_Update window(m_services);
        window.m_bMustUpdate = true;
        window.show();
        m_clock->advance(500);
        settle(window);
        QVERIFY(window.isVisible());
        QVERIFY2(window.LB_INFO->text().startsWith(QStringLiteral("下载失败：下载服务器")),
                 qPrintable(window.LB_INFO->text()));
        QCOMPARE(window.ProgressBar1->value(), 20240);
        QCOMPARE(m_events.size(), 1);
        QVERIFY2(m_events[0].startsWith(QStringLiteral("error: 升级包下载失败：下载服务器")),
                 qPrintable(m_events[0]));
        QVERIFY(m_shell.started.isEmpty());
        QVERIFY(!QFile::exists(inFolder(QStringLiteral("update-xhz.zip.part"))));
        QVERIFY(!QFile::exists(inFolder(QStringLiteral("update-xhz.zip"))));
        QTest::mouseClick(window.RzBitBtn3, Qt::LeftButton);
        QVERIFY(!window.isVisible());
    }

    // A server that holds its answer for a minute: the window's thread stays free (its timer
    // keeps firing, the window paints), and "取消" or the close box ends the window at once
    // with the cancelled outcome: nothing started, nothing half-written left.
    void heldAnswerNeverFreezesTheWindow_data()
    {
        QTest::addColumn<bool>("module");
        QTest::addColumn<QString>("server"); // path on the python server
        QTest::addColumn<bool>("closeBox");
        QTest::addColumn<int>("barBeforeCancel");
        QTest::newRow("installer, HEAD held, 取消")
            << true << QStringLiteral("/hold/60") << false << 0;
        QTest::newRow("installer, piece held, close box")
            << true << QStringLiteral("/pkg/50/hold") << true << 20240;
        QTest::newRow("update, version held, close box")
            << false << QStringLiteral("/hold/60") << true << 0;
        QTest::newRow("update, piece held, 取消")
            << false << QStringLiteral("/pkg/50/hold") << false << 20240;
    }

    void heldAnswerNeverFreezesTheWindow()
    {
        QFETCH(bool, module);
        QFETCH(QString, server);
        QFETCH(bool, closeBox);
        QFETCH(int, barBeforeCancel);
        // The update's version file must verify: its signature travels in the path.
        if (!module && server.startsWith(QStringLiteral("/pkg/")))
            server +=
                QLatin1Char('/') + QString::fromLatin1(signBytes("50", kVersionFileName).toHex());
        m_services.downloadServer = m_python->url(server);
        // Only the cancel flag can end the held request before the test gives up: no stall or
        // total timeout comes first.
        m_services.makeCancellableHttpClient = [](std::shared_ptr<std::atomic<bool>> cancel) {
            HttpOptions options;
            options.stallTimeout = std::chrono::milliseconds(600000);
            options.totalTimeout = std::chrono::milliseconds(600000);
            options.cancel = std::move(cancel);
            return createHttpClient(options);
        };
        std::unique_ptr<TTransferWindow> window;
        QString name = QStringLiteral("update-xhz.zip");
        if (module) {
            name = QStringLiteral("print.exe");
            auto installer = std::make_unique<TForm_LoadModule>(m_services);
            installer->m_strURL = m_services.downloadServer + QStringLiteral("/download/print.exe");
            installer->m_strExeName = name;
            window = std::move(installer);
        } else {
            auto update = std::make_unique<TForm_Update>(m_services);
            update->m_bMustUpdate = true;
            window = std::move(update);
        }
        window->show();
        int ticks = 0;
        QTimer ticker;
        ticker.setInterval(10);
        connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start();
        m_clock->advance(500);
        // The answer is held for a minute; meanwhile the window's thread runs its timer.
        QTRY_VERIFY_WITH_TIMEOUT(ticks >= 5 && window->ProgressBar1->value() == barBeforeCancel,
                                 30000);
        QVERIFY(!window->idle());
        QVERIFY(window->isVisible());
        if (barBeforeCancel > 0) {
            // While downloading: the file's name and how far it has come.
            const QString label = window->LB_INFO->text();
            QVERIFY2(label.contains(name) && label.endsWith(u'%') &&
                         !label.endsWith(QStringLiteral(" 0%")),
                     qPrintable(label));
        }

        QElapsedTimer closing;
        closing.start();
        if (closeBox)
            window->close();
        else
            QTest::mouseClick(window->RzBitBtn3, Qt::LeftButton);
        QVERIFY(!window->isVisible());
        QVERIFY(window->m_bStop);
        // The worker ends with the cancelled request, long before the held answer would come.
        QTRY_VERIFY_WITH_TIMEOUT(window->idle(), 30000);
        QVERIFY(closing.elapsed() < 30000);
        QVERIFY(!QFile::exists(inFolder(name + QStringLiteral(".part"))));
        QVERIFY(!QFile::exists(inFolder(name)));
        QVERIFY(m_shell.opened.isEmpty());
        QVERIFY(m_shell.started.isEmpty());
        QVERIFY(m_dialogs.shown.isEmpty());
        QVERIFY(m_events.isEmpty());
        window.reset();
    }
};

QTEST_MAIN(UpdateWindowsTest)
#include "UpdateWindowsTest.moc"
