// The device check: each check against a failing and a passing case (a stopped pcscd, an
// absent printer, a server whose certificate has expired, an unreachable host; all on
// loopback), the command-line tool's exit status, JSON and zip, and the diagnostics zip of
// a session with known secrets.
#include "../bridge/CupsTestServer.h"
#include "LoopbackServer.h"
#include "PcscTestBed.h"
#include "SecretSession.h"
#include "TestPaths.h"
#include "check/Checks.h"
#include "check/Diagnostics.h"
#include "common/AppDir.h"
#include "common/Profile.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace shopshell;

namespace {

// Creates one QCoreApplication for the whole test process, and only if none exists yet. argc and
// argv are static because QCoreApplication keeps references to them for its lifetime. The pointer
// is static too, so the check runs once; the application is never deleted and lives until the
// process ends.
void ensureApplication()
{
    static int argc = 1;
    static char name[] = "test_device_check";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app =
        QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    Q_UNUSED(app);
}

// A data folder of the test's own with a set.ini of the given values.
class Folder
{
public:
    // With the default empty list nothing is written, so the folder holds no set.ini at all. The
    // FIFO and link tests below rely on this, since they put their own file in that place.
    explicit Folder(const QList<std::tuple<QString, QString, QString>>& values = {})
    {
        ensureApplication();
        for (const auto& [section, key, value] : values)
            set(section, key, value);
    }
    // Writes straight into the file, so a run after a set sees the new value. The tests change one
    // key at a time between runs this way.
    void set(const QString& section, const QString& key, const QString& value)
    {
        profile::write(ini(), section, key, value);
    }
    QString ini() const { return m_dir.filePath(u"set.ini"_s); }
    QString path() const { return m_dir.path(); }
    // The data folder is the temporary folder, and this folder's set.ini is the only settings file
    // the checks are given.
    check::Options options() const
    {
        check::Options o;
        o.dataFolder = path();
        o.settingsFiles = {ini()};
        return o;
    }
    // Builds fresh options on every call, so each run reads the settings file as it stands at that
    // moment.
    QList<check::Line> run(const QString& group) const { return check::runGroup(options(), group); }

private:
    // Removed together with everything planted in it when the Folder goes out of scope.
    QTemporaryDir m_dir;
};

// The lines of a group as "status|detail|advice" texts, for messages.
std::string describe(const QList<check::Line>& lines)
{
    // Writes one text line per check line, with the title between the status and the detail and
    // the four parts joined by " | ".
    QString text;
    for (const check::Line& l : lines)
        text += check::statusText(l.status) + u" | "_s + l.title + u" | "_s + l.detail + u" | "_s +
                l.advice + u'\n';
    return text.toStdString();
}

// Looks for the text in the detail or the advice, never in the title. For example, the
// planted-path test passes the full path and expects it in one of those two parts of a Fail line.
bool hasLine(const QList<check::Line>& lines, check::Status status, const QString& part)
{
    return std::any_of(lines.begin(), lines.end(), [&](const check::Line& l) {
        return l.status == status && (l.detail.contains(part) || l.advice.contains(part));
    });
}

// Only Fail counts: Info, Pass and NotConfigured lines leave the result false.
bool anyFailure(const QList<check::Line>& lines)
{
    return std::any_of(lines.begin(), lines.end(),
                       [](const check::Line& l) { return l.status == check::Status::Fail; });
}

// A zip unpacked by another zip reader (Python's) into `out`: the names of its files
// (relative, sorted) and their contents one after another; `error` says what failed.
struct Unpacked
{
    QStringList names;
    QByteArray contents;
    QString error;
};

// Extracts with python3 -m zipfile and waits up to 60 seconds. A timeout or a nonzero exit gives
// an error with the tool's stderr and no names.
Unpacked unpackZip(const QString& zip, const QString& out)
{
    Unpacked result;
    QProcess unzip;
    unzip.start(u"python3"_s, {u"-m"_s, u"zipfile"_s, u"-e"_s, zip, out});
    if (!unzip.waitForFinished(60000) || unzip.exitCode() != 0) {
        result.error = u"unzip failed: "_s + QString::fromUtf8(unzip.readAllStandardError());
        return result;
    }
    // Walks subfolders too, so entries come back as relative paths such as logs/shopshell.log.
    QDirIterator it(out, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        result.names.append(QDir(out).relativeFilePath(path));
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            result.error = u"cannot read "_s + path;
            return result;
        }
        // Contents are appended in the iterator's order, while only the names are sorted
        // afterwards. The tests therefore search the contents with contains and never by position.
        result.contents += f.readAll();
    }
    result.names.sort();
    return result;
}

// A loopback port nothing listens on.
quint16 closedPort()
{
    // Port 0 lets the system pick an unused port. Closing the server right away leaves that port
    // with nothing listening.
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    const quint16 port = s.serverPort();
    s.close();
    return port;
}

} // namespace

// Each case gets its own folder holding just that one key. Only the first case is well formed;
// every other case must produce a Fail line whose detail or advice contains its reason.
TEST(DeviceCheck, SettingsValuesFailWithAReasonAndPassWhenWellFormed)
{
    const struct
    {
        QString section, key, value;
        bool fails;
        QString reason;
    } cases[] = {
        {u"SYSTEM"_s, u"SKEY"_s, u"0123456789ABCDEF"_s, false, {}},
        {u"SYSTEM"_s, u"SKEY"_s, u"xyz"_s, true, u"SKEY 不是16位十六进制数字"_s},
        {u"HOSTS"_s, u"API"_s, u"ftp://example"_s, true, u"不是 http/https 网址"_s},
        {u"HOSTS"_s, u"CAFILE"_s, u"/no/such/ca.pem"_s, true, u"无法读取"_s},
        {u"UPDATE"_s, u"PUBKEY"_s, u"1234"_s, true, u"PUBKEY 不是64位十六进制数字"_s},
        {u"DEVICES"_s, u"CARDS"_s, u"pcs"_s, true, u"CARDS=pcs 无效"_s},
        {u"DEVICES"_s, u"CAMERA"_s, u"testpattern:640x480,webcam"_s, true, u"“webcam”无效"_s},
        {u"PRINT"_s, u"SERVER"_s, u"host:99999"_s, true, u"[PRINT] SERVER=host:99999 无效"_s},
        {u"FINGER"_s, u"PARALLEL"_s, u"64"_s, true, u"PARALLEL=64 无效"_s},
    };
    for (const auto& c : cases) {
        Folder folder({{c.section, c.key, c.value}});
        const QList<check::Line> lines = folder.run(u"settings"_s);
        EXPECT_EQ(anyFailure(lines), c.fails) << describe(lines);
        // The reason is checked only for failing cases, but every case, passing or not, must show
        // the Info line naming the key's source file.
        if (c.fails) {
            EXPECT_TRUE(hasLine(lines, check::Status::Fail, c.reason)) << describe(lines);
        }
        // Which file each key comes from.
        EXPECT_TRUE(hasLine(lines, check::Status::Info, u"[%1] %2 ←"_s.arg(c.section, c.key)))
            << describe(lines);
    }
}

TEST(DeviceCheck, DataFolderPassesAndAMissingOneFails)
{
    Folder folder;
    // The second run happens only when the expectation fails, since gtest evaluates the streamed
    // message only then.
    EXPECT_FALSE(anyFailure(folder.run(u"datafolder"_s))) << describe(folder.run(u"datafolder"_s));
    check::Options gone = folder.options();
    // This subfolder is never created, so the check sees a data folder that does not exist.
    gone.dataFolder = folder.path() + u"/missing"_s;
    const QList<check::Line> lines = check::runGroup(gone, u"datafolder"_s);
    EXPECT_TRUE(hasLine(lines, check::Status::Fail, u"不存在"_s)) << describe(lines);

    // A link in the folder's place fails, as the program would refuse it.
    check::Options linked = folder.options();
    // The link points back at the valid folder itself, so the failure comes from the link alone
    // and not from its target.
    linked.dataFolder = folder.path() + u"/linked"_s;
    ASSERT_TRUE(QFile::link(folder.path(), linked.dataFolder));
    const QList<check::Line> linkLines = check::runGroup(linked, u"datafolder"_s);
    EXPECT_TRUE(hasLine(linkLines, check::Status::Fail, u"是一个链接"_s)) << describe(linkLines);
}

// A link (also a dangling one) or a FIFO in the place of one of the program's own files or
// folders: the program refuses to start over it (the log's folder: it runs without a log),
// and the data folder's check names the place. Regular files and its own folders pass.
TEST(DeviceCheck, PlantedPlacesAndAnUnusableLogFolderFail)
{
    // Six places times three kinds make eighteen sub-cases. Each one gets a fresh folder so plants
    // from one case cannot affect the next.
    for (const QString& place : {u"set.ini.lock"_s, u"finger.fpl"_s, u"kq-ways.json"_s,
                                 u"kq-shifts.json"_s, u"punches"_s, u"logs"_s}) {
        for (const char* kind : {"link", "dangling", "fifo"}) {
            SCOPED_TRACE(place.toStdString() + " " + kind);
            Folder folder;
            QTemporaryDir elsewhere;
            const QString path = folder.path() + u'/' + place;
            // The kind is compared through std::string, because == on two char pointers would
            // compare addresses and not text.
            if (kind == std::string("link"))
                ASSERT_TRUE(QFile::link(elsewhere.path(), path));
            else if (kind == std::string("dangling"))
                ASSERT_TRUE(QFile::link(elsewhere.filePath(u"missing"_s), path));
            else
                ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
            const QList<check::Line> lines = folder.run(u"datafolder"_s);
            EXPECT_TRUE(hasLine(lines, check::Status::Fail, path)) << describe(lines);
            // This is the start-up refusal. For logs it must stay empty, since the program then
            // runs without a log, while the data-folder check still fails on that same path.
            const QString refused = ownPlacesProblem(folder.path());
            if (place == u"logs"_s)
                EXPECT_TRUE(refused.isEmpty()) << refused.toStdString();
            else
                EXPECT_TRUE(refused.contains(path)) << refused.toStdString();
        }
    }
    // The passing counterpart: a regular finger.fpl and real punches and logs folders satisfy both
    // the start-up check and the data-folder check.
    Folder plain;
    QFile file(plain.path() + u"/finger.fpl"_s);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ASSERT_TRUE(QDir(plain.path()).mkdir(u"punches"_s));
    ASSERT_TRUE(QDir(plain.path()).mkdir(u"logs"_s));
    EXPECT_TRUE(ownPlacesProblem(plain.path()).isEmpty());
    EXPECT_FALSE(anyFailure(plain.run(u"datafolder"_s))) << describe(plain.run(u"datafolder"_s));
}

// A FIFO in the settings file's place is named at once, never waited on; a link is not
// read through.
TEST(DeviceCheck, ASettingsFileThatIsNoRegularFileFails)
{
    // Opening a FIFO for reading blocks until a writer appears. A Fail line coming back at all
    // therefore shows the check did not open it.
    Folder folder;
    ASSERT_EQ(::mkfifo(QFile::encodeName(folder.ini()).constData(), 0600), 0);
    const QList<check::Line> lines = folder.run(u"settings"_s);
    EXPECT_TRUE(hasLine(lines, check::Status::Fail, u"删除它，换成普通的设置文件"_s))
        << describe(lines);

    // The target holds a well-formed SKEY. The missing Info line for SKEY shows the link was
    // refused without reading what it points to.
    Folder linked;
    Folder target({{u"SYSTEM"_s, u"SKEY"_s, u"0123456789ABCDEF"_s}});
    ASSERT_TRUE(QFile::link(target.ini(), linked.ini()));
    const QList<check::Line> linkLines = linked.run(u"settings"_s);
    EXPECT_TRUE(hasLine(linkLines, check::Status::Fail, u"删除它，换成普通的设置文件"_s))
        << describe(linkLines);
    EXPECT_FALSE(hasLine(linkLines, check::Status::Info, u"[SYSTEM] SKEY ←"_s))
        << describe(linkLines);
}

TEST(DeviceCheck, DevicesTheSettingsDoNotSelectAreNotConfigured)
{
    // CAMERA=none and an absent FINGER key must both give exactly one line, NotConfigured with the
    // detail 未配置.
    Folder folder({{u"DEVICES"_s, u"CAMERA"_s, u"none"_s}});
    for (const QString& group : {u"finger"_s, u"camera"_s}) {
        const QList<check::Line> lines = folder.run(group);
        ASSERT_EQ(lines.size(), 1) << describe(lines);
        EXPECT_EQ(lines[0].status, check::Status::NotConfigured);
        EXPECT_EQ(lines[0].detail, u"未配置"_s);
    }
    folder.set(u"DEVICES"_s, u"FINGER"_s, u"sim"_s);
    folder.set(u"DEVICES"_s, u"CAMERA"_s, u"testpattern"_s);
    EXPECT_TRUE(hasLine(folder.run(u"finger"_s), check::Status::Pass, u"模拟指纹仪"_s));
    EXPECT_TRUE(hasLine(folder.run(u"camera"_s), check::Status::Pass, u"测试图像摄像头"_s));
    // With libfprint and a device name no reader has, the finger group must fail.
    folder.set(u"DEVICES"_s, u"FINGER"_s, u"libfprint"_s);
    folder.set(u"DEVICES"_s, u"FPDEVICE"_s, u"no-such-reader"_s);
    const QList<check::Line> finger = folder.run(u"finger"_s);
    EXPECT_TRUE(anyFailure(finger)) << describe(finger);
}

// Uses the shared test bed with an M1 card in slot 0. The contact reader is first left unset, then
// named wrongly, and finally the service is stopped. The bed is left stopped when the test ends.
TEST(DeviceCheck, CardReadersThroughPcscPassAndAStoppedPcscdFails)
{
    auto& bed = test::PcscTestBed::instance();
    ASSERT_TRUE(bed.start()) << bed.error().toStdString();
    QTemporaryDir cards;
    ASSERT_TRUE(bed.insert(0, test::PcscTestBed::Card::M1, cards.filePath(u"m1.json"_s)));
    Folder folder(
        {{u"DEVICES"_s, u"CARDS"_s, u"pcsc"_s}, {u"DEVICES"_s, u"PCSC_M1"_s, u"PCD 00 00"_s}});
    QList<check::Line> lines = folder.run(u"cards"_s);
    EXPECT_FALSE(anyFailure(lines)) << describe(lines);
    // A Pass line must name reader 0, and a separate Info line must report the card in it.
    EXPECT_TRUE(hasLine(lines, check::Status::Pass, test::PcscTestBed::readerName(0)))
        << describe(lines);
    EXPECT_TRUE(hasLine(lines, check::Status::Info, test::PcscTestBed::readerName(0) + u"：有卡"_s))
        << describe(lines);

    folder.set(u"DEVICES"_s, u"PCSC_CONTACT"_s, u"No Such Reader"_s);
    lines = folder.run(u"cards"_s);
    EXPECT_TRUE(hasLine(lines, check::Status::Fail, u"找不到名称含“No Such Reader”"_s))
        << describe(lines);

    bed.stop();
    lines = folder.run(u"cards"_s);
    EXPECT_TRUE(hasLine(lines, check::Status::Fail, u"读卡服务 pcscd 没有响应"_s))
        << describe(lines);
    // The stopped service must give both the failure and the advice on how to start it again.
    EXPECT_TRUE(hasLine(lines, check::Status::Fail, u"systemctl start pcscd"_s)) << describe(lines);
}

TEST(DeviceCheck, VendorCardLibrariesBesideTheProgramLoad)
{
    // The program's folder here is the build's, which holds the simulated libraries (the
    // tool's test below runs from a folder without them).
    Folder folder({{u"DEVICES"_s, u"CARDS"_s, u"vendor"_s}});
    const QList<check::Line> lines = folder.run(u"cards"_s);
    EXPECT_FALSE(anyFailure(lines)) << describe(lines);
    EXPECT_TRUE(hasLine(lines, check::Status::Pass, u"读卡库"_s)) << describe(lines);
}

TEST(DeviceCheck, PrintersPassAndAnAbsentPrinterFails)
{
    // Skipped without root, because the test runs its own CUPS scheduler.
    if (::geteuid() != 0)
        GTEST_SKIP() << "a CUPS scheduler of the test's own needs root";
    test::CupsTestServer cups;
    ASSERT_TRUE(cups.start()) << cups.error().toStdString();
    Folder folder({{u"PRINT"_s, u"SERVER"_s, cups.socketPath()}});

    // With no printers yet, the service itself passes (正常) while a Fail line reports that there is
    // no printer.
    QList<check::Line> lines = folder.run(u"printers"_s);
    EXPECT_TRUE(hasLine(lines, check::Status::Pass, u"正常"_s)) << describe(lines);
    EXPECT_TRUE(hasLine(lines, check::Status::Fail, u"打印服务中没有打印机"_s)) << describe(lines);

    // A raw receipt printer pointing at a socket address and a PDF printer. After adding them no
    // line may fail, and the raw one is reported as driverless.
    ASSERT_TRUE(cups.addRawPrinter(u"Receipt"_s, u"socket://127.0.0.1:9"_s));
    ASSERT_TRUE(cups.addPdfPrinter(u"PDF"_s));
    lines = folder.run(u"printers"_s);
    EXPECT_FALSE(anyFailure(lines)) << describe(lines);
    EXPECT_TRUE(hasLine(lines, check::Status::Pass, u"Receipt"_s)) << describe(lines);
    EXPECT_TRUE(hasLine(lines, check::Status::Pass, u"无驱动（原始 ESC/POS）"_s))
        << describe(lines);
    EXPECT_TRUE(hasLine(lines, check::Status::Pass, u"纸张"_s)) << describe(lines);

    // The test receipt on request: a raw ESC/POS job with the ruler and the drawer pulse.
    const check::Line receipt = check::printTestReceipt(folder.options(), u"Receipt"_s);
    EXPECT_EQ(receipt.status, check::Status::Pass) << receipt.detail.toStdString();
    EXPECT_TRUE(receipt.detail.contains(u"72 mm 标尺"_s)) << receipt.detail.toStdString();
    // Exactly one job reached Receipt, and it was sent in the raw format, not converted.
    EXPECT_EQ(cups.jobCount(u"Receipt"_s, false), 1);
    EXPECT_EQ(cups.lastJob(u"Receipt"_s).value(u"document-format"_s),
              u"application/vnd.cups-raw"_s);
    const check::Line missing = check::printTestReceipt(folder.options(), u"Kitchen-3"_s);
    EXPECT_EQ(missing.status, check::Status::Fail);
    EXPECT_TRUE(missing.detail.contains(u"没有打印机 Kitchen-3"_s)) << missing.detail.toStdString();

    bool ok = false;
    // Disabling with a reason stops the queue. The check must then name the printer, report it
    // stopped, and advise the matching cupsenable.
    cups.client(u"cupsdisable"_s, {u"-r"_s, u"out of paper"_s, u"Receipt"_s}, &ok);
    ASSERT_TRUE(ok);
    lines = folder.run(u"printers"_s);
    EXPECT_TRUE(hasLine(lines, check::Status::Fail, u"Receipt"_s)) << describe(lines);
    EXPECT_TRUE(hasLine(lines, check::Status::Fail, u"已停止"_s)) << describe(lines);
    EXPECT_TRUE(hasLine(lines, check::Status::Fail, u"cupsenable Receipt"_s)) << describe(lines);

    // A print service that is not there.
    folder.set(u"PRINT"_s, u"SERVER"_s, cups.dir() + u"/no-such.sock"_s);
    lines = folder.run(u"printers"_s);
    EXPECT_TRUE(hasLine(lines, check::Status::Fail, u"没有响应"_s)) << describe(lines);
}

TEST(DeviceCheck, ServersPassAndAnExpiredCertificateOrAnUnreachableHostFail)
{
    // Three loopback servers: plain HTTP, HTTPS with its CA written into tls, and one serving an
    // expired certificate with its own CA.
    test::LoopbackServer http(u"http_server.py"_s);
    QTemporaryDir tls;
    test::LoopbackServer good(u"http_server.py"_s, {u"--tls-dir"_s, tls.path()});
    QTemporaryDir expiredDir;
    test::LoopbackServer expired(u"../../check/expired_tls_server.py"_s,
                                 {u"--dir"_s, expiredDir.path()});

    // Five roles share the plain server and API_TLS uses the TLS one. Exactly two Pass lines are
    // expected, one for each server, whatever the number of roles it plays.
    Folder folder({{u"HOSTS"_s, u"WEB1"_s, http.url(u"/echo/"_s)},
                   {u"HOSTS"_s, u"WEB2"_s, http.url(u"/echo/"_s)},
                   {u"HOSTS"_s, u"API"_s, http.url()},
                   {u"HOSTS"_s, u"API_TLS"_s, good.url({}, u"https"_s)},
                   {u"HOSTS"_s, u"IMG"_s, http.url()},
                   {u"HOSTS"_s, u"DOWN"_s, http.url()},
                   {u"HOSTS"_s, u"CAFILE"_s, tls.filePath(u"ca.pem"_s)}});
    QList<check::Line> lines = folder.run(u"servers"_s);
    EXPECT_FALSE(anyFailure(lines)) << describe(lines);
    // One probe per server, named by every role it plays.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const check::Line& l) { return l.status == check::Status::Pass; }),
              2)
        << describe(lines);
    EXPECT_TRUE(hasLine(lines, check::Status::Pass, u"HTTP 200"_s)) << describe(lines);
    EXPECT_TRUE(hasLine(lines, check::Status::Pass, u"证书颁发者"_s)) << describe(lines);
    EXPECT_TRUE(hasLine(lines, check::Status::Pass, u"本机时钟与服务器相差"_s)) << describe(lines);

    // API_TLS moves to the expired server together with that server's CA, so the failure is the
    // expiry and not an unknown issuer. API moves to a closed port.
    folder.set(u"HOSTS"_s, u"API_TLS"_s, expired.url({}, u"https"_s));
    folder.set(u"HOSTS"_s, u"CAFILE"_s, expiredDir.filePath(u"ca.pem"_s));
    folder.set(u"HOSTS"_s, u"API"_s, u"http://127.0.0.1:%1"_s.arg(closedPort()));
    lines = folder.run(u"servers"_s);
    EXPECT_TRUE(hasLine(lines, check::Status::Fail, u"证书已于 2020-02-01 过期"_s))
        << describe(lines);
    EXPECT_TRUE(hasLine(lines, check::Status::Fail, u"无法连接"_s)) << describe(lines);
    // The API line is found by its title and must fail with non-empty advice.
    const auto api = std::find_if(lines.begin(), lines.end(),
                                  [](const check::Line& l) { return l.title == u"服务器 API"_s; });
    ASSERT_NE(api, lines.end()) << describe(lines);
    EXPECT_EQ(api->status, check::Status::Fail);
    EXPECT_FALSE(api->advice.isEmpty());
}

TEST(DeviceCheck, TheToolExitsOneOnAFailureAndWritesJsonAndAZip)
{
    ensureApplication();
    QTemporaryDir dir;
    // The tool's data folder is its own folder (a portable build): a copy of it, with the
    // simulated reader libraries beside it.
    const QString tool = dir.filePath(u"shopshell-check"_s);
    // The copy lives in a folder without the simulated vendor libraries, so CARDS=vendor must fail
    // there. Owner read, write and execute are set so the copy can run.
    ASSERT_TRUE(QFile::copy(QStringLiteral(SHOPSHELL_CHECK_TOOL), tool));
    QFile::setPermissions(tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString ini = dir.filePath(u"set.ini"_s);
    // Every server on loopback (nothing outside is ever asked), the API where nothing listens.
    test::LoopbackServer http(u"http_server.py"_s);
    // Every role except API points at the loopback server, so no host outside is ever contacted.
    for (const QString& key : {u"WEB1"_s, u"WEB2"_s, u"API_TLS"_s, u"IMG"_s, u"DOWN"_s})
        profile::write(ini, u"HOSTS"_s, key, http.url(u"/"_s));
    profile::write(ini, u"HOSTS"_s, u"API"_s, u"http://127.0.0.1:%1"_s.arg(closedPort()));
    profile::write(ini, u"ICSET"_s, u"IC_ICPWD"_s, u"A1B2C3D4E5F6"_s);
    profile::write(ini, u"DEVICES"_s, u"CARDS"_s, u"vendor"_s);

    QProcess process;
    // The out folder does not exist before the run, yet the test expects the zip there afterwards.
    const QString zip = dir.filePath(u"out/diag.zip"_s);
    process.start(tool, {u"--json"_s, u"--zip"_s, zip});
    ASSERT_TRUE(process.waitForFinished(120000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    // Exit code 1 means at least one check failed. Standard error is shown only if the expectation
    // fails.
    EXPECT_EQ(process.exitCode(), 1) << process.readAllStandardError().toStdString();
    const QJsonDocument json = QJsonDocument::fromJson(process.readAllStandardOutput());
    ASSERT_TRUE(json.isObject());
    EXPECT_FALSE(json[u"ok"_s].toBool());
    // An id matches by prefix, and the check must both fail and carry advice. server.API also
    // matches any id that merely begins with it.
    const auto failed = [&](const QString& id) {
        for (const QJsonValue& c : json[u"checks"_s].toArray())
            if (c[u"id"_s].toString().startsWith(id) && c[u"status"_s].toString() == u"fail"_s &&
                !c[u"advice"_s].toString().isEmpty())
                return true;
        return false;
    };
    EXPECT_TRUE(failed(u"server.API"_s)) << json.toJson().toStdString();
    EXPECT_TRUE(failed(u"cards.vendor"_s)) << json.toJson().toStdString();
    EXPECT_TRUE(QFile::exists(zip));

    // The same QProcess is reused after it has finished. An unknown option must give exit code 2,
    // apart from failing checks.
    process.start(tool, {u"--bogus"_s});
    ASSERT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.exitCode(), 2);
}

TEST(DeviceCheck, TheDiagnosticsZipOfASessionHoldsNoSecret)
{
    ensureApplication();
    QTemporaryDir dir;
    test::SecretSession session;
    QString error;
    // The session fills dir with a set.ini and a log holding known secrets that the zip must not
    // contain.
    ASSERT_TRUE(session.run(dir.path(), &error)) << error.toStdString();

    check::Options options;
    options.dataFolder = dir.path();
    options.settingsFiles = {dir.filePath(u"set.ini"_s)};
    check::Report report;
    report.started = QDateTime::currentDateTime();
    report.dataFolder = dir.path();
    report.lines = check::runGroup(options, u"settings"_s);
    const QString zip = dir.filePath(u"shopshell-诊断-test.zip"_s);
    ASSERT_TRUE(check::writeDiagnosticsZip(zip, report, options, &error)) << error.toStdString();
    // Readable by its user only, like the log and the settings in it.
    struct stat st
    {
    };
    ASSERT_EQ(::stat(QFile::encodeName(zip).constData(), &st), 0);
    // Masking with 0777 drops the file-type bits and compares only the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Unpacked by another zip reader (Python's).
    const Unpacked unpacked = unpackZip(zip, dir.filePath(u"unpacked"_s));
    ASSERT_TRUE(unpacked.error.isEmpty()) << unpacked.error.toStdString();
    const QStringList& names = unpacked.names;
    const QString everything = QString::fromUtf8(unpacked.contents);
    // Settings files are stored under their 1-based position in the settingsFiles list, so the
    // only file here becomes 1-set.ini.
    EXPECT_EQ(names, (QStringList{u"logs/shopshell.log"_s, u"report.json"_s, u"report.txt"_s,
                                  u"settings/1-set.ini"_s}));
    // No secret may appear in any file of the zip, while the masked keys and the page line must
    // still show up.
    for (const QString& secret : session.secrets())
        EXPECT_FALSE(everything.contains(secret)) << "found " << secret.toStdString();
    EXPECT_TRUE(everything.contains(u"IC_ICPWD=***"_s));
    EXPECT_TRUE(everything.contains(u"SSK=***"_s));
    EXPECT_TRUE(everything.contains(u"page VFinger"_s));
}

// The zip reads settings and log files as regular files only: a FIFO in a settings file's
// place is not waited on and a link in a log file's place is not followed; everything else
// goes in as always.
TEST(DeviceCheck, TheDiagnosticsZipReadsRegularFilesOnly)
{
    ensureApplication();
    QTemporaryDir dir;
    const QString outside = dir.filePath(u"outside.txt"_s);
    {
        QFile f(outside);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("NOT-FOR-THE-ZIP");
    }
    const QString logs = dir.filePath(u"logs"_s);
    ASSERT_TRUE(QDir().mkpath(logs));
    {
        QFile f(logs + u"/shopshell.log"_s);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("a line of the log\n");
    }
    // A rotated log name that is a link to a file outside the logs folder; the zip must not follow
    // it.
    ASSERT_TRUE(QFile::link(outside, logs + u"/shopshell.log.1"_s));
    // The FIFO comes first in settingsFiles, so the skipped entry takes position 1 and set.ini is
    // stored as 2-set.ini.
    const QString fifo = dir.filePath(u"admin.ini"_s);
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString ini = dir.filePath(u"set.ini"_s);
    profile::write(ini, u"SYSTEM"_s, u"ZOOM"_s, u"1.5"_s);

    check::Options options;
    options.dataFolder = dir.path();
    options.settingsFiles = {fifo, ini};
    check::Report report;
    report.started = QDateTime::currentDateTime();
    report.dataFolder = dir.path();
    const QString zip = dir.filePath(u"diag.zip"_s);
    QString error;
    // The report has no check lines at all, and writing the zip must still succeed.
    ASSERT_TRUE(check::writeDiagnosticsZip(zip, report, options, &error)) << error.toStdString();

    const Unpacked unpacked = unpackZip(zip, dir.filePath(u"unpacked"_s));
    ASSERT_TRUE(unpacked.error.isEmpty()) << unpacked.error.toStdString();
    const QStringList& names = unpacked.names;
    const QByteArray& everything = unpacked.contents;
    // Neither shopshell.log.1 nor the FIFO appear among the names. The regular log and set.ini do.
    EXPECT_EQ(names, (QStringList{u"logs/shopshell.log"_s, u"report.json"_s, u"report.txt"_s,
                                  u"settings/2-set.ini"_s}));
    EXPECT_TRUE(everything.contains("a line of the log"));
    EXPECT_TRUE(everything.contains("ZOOM=1.5"));
    // The outside file's text must be absent, which shows the link was not read through.
    EXPECT_FALSE(everything.contains("NOT-FOR-THE-ZIP"));
}
