/*
 * Runs the counter's diagnostic probes and gathers their lines into a Report: settings, data
 * folder, card readers, fingerprint reader, camera, printers, one probe per configured server
 * origin, the browser sandbox and versions. probes() builds the list from the options. run()
 * starts each probe on a BackgroundWork worker of its own, except the fingerprint probe, which
 * runs on the calling thread. It then collects results from a slot table shared under a mutex
 * until all are done, the deadline passes or cancel is set, and fills unfinished slots with a
 * timed-out line. Settings are read through SettingsView, where the first file holding a key gives
 * its value. The file also runs one group or one probe, plans probes for callers that schedule
 * them, prints a test receipt and renders a report as text or JSON.
 */
#include "Checks.h"

#include "cards/CardLibraries.h"
#include "cards/DynamicLibrary.h"
#include "common/AppDir.h"
#include "common/BackgroundWork.h"
#include "common/Profile.h"
#include "common/SafeFile.h"
#include "common/Settings.h"
#include "common/SupportLog.h"
#include "common/TextHelpers.h"
#include "print/CupsPrinting.h"
#include "print/EscPos.h"
#include "print/ReceiptPrinting.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLocale>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStorageInfo>
#include <QSysInfo>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>

#include <cups/cups.h>
#include <curl/curl.h>

#ifndef _WIN32
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef SHOPSHELL_HAVE_LIBFPRINT
#include <libfprint-2/fprint.h>
#endif

using namespace Qt::StringLiterals;

namespace shopshell::check {

namespace {

// What the shell needs at least on the data folder's volume to start.
constexpr qint64 kMinFreeBytes = 50'000'000;
// libcurl limits for one server request: 5 s to connect and 8 s for the whole transfer.
constexpr long kServerConnectMs = 5000;
constexpr long kServerTotalMs = 8000;
// A server Date header more than 120 s off the local clock, either way, adds a clock failure line.
constexpr qint64 kClockToleranceSeconds = 120;
// A certificate ending in fewer than 14 days only adds a warning fact; it does not fail the line.
constexpr int kCertificateWarnDays = 14;

// Only fail() carries advice; reportText prints advice for fail lines alone.
Line pass(const QString& id, const QString& title, const QString& detail)
{
    return {id, title, Status::Pass, detail, {}};
}

Line fail(const QString& id, const QString& title, const QString& detail, const QString& advice)
{
    return {id, title, Status::Fail, detail, advice};
}

Line info(const QString& id, const QString& title, const QString& detail)
{
    return {id, title, Status::Info, detail, {}};
}

// An empty detail is replaced by the standard "not configured" text.
Line notConfigured(const QString& id, const QString& title, const QString& detail = {})
{
    return {id, title, Status::NotConfigured, detail.isEmpty() ? u"未配置"_s : detail, {}};
}

// A setting as the program reads it: the first settings file that has the key gives it.
struct SettingsView
{
    // Searched in order; settingsFiles() puts the user's file first and the admin file last.
    QStringList files;

    QString value(const QString& section, const QString& key, const QString& def = {}) const
    {
        for (const QString& file : files) {
            if (!QFileInfo::exists(file))
                continue;
            // The marker tells a missing key from one set to empty text: a key present but empty
            // in the first file returns "" and the later files are not consulted.
            const QString marker = u"\x01missing\x01"_s;
            QString v;
            try {
                v = profile::read(file, section, key, marker);
            } catch (const ProfileError&) {
                // Not a regular file or unreadable: the settings probe says so; the other
                // probes go on with what the remaining files give.
                continue;
            }
            if (v != marker)
                return v;
        }
        return def;
    }
    // The user's file when there are two; ReadHosts reads the server addresses from it.
    QString mainFile() const { return files.isEmpty() ? QString() : files.first(); }
};

// Needs exactly `digits` characters, all hexadecimal: "0123abcd0123ABCD" passes for 16, and the
// same text less one character fails.
bool isHex(const QString& text, int digits)
{
    static const QRegularExpression hex(u"^[0-9A-Fa-f]*$"_s);
    return text.size() == digits && hex.match(text).hasMatch();
}

bool isWebAddress(const QString& text)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    return url.isValid() && (url.scheme() == u"http"_s || url.scheme() == u"https"_s) &&
           !url.host().isEmpty();
}

// ---- settings and data folder --------------------------------------------------------

// Every value of the admin file that decides whom the program trusts (the servers, the CA
// file, the update key, the custom block), with the owner and mode of the file it came from,
// so that IT can audit a counter (one upgraded from a layout its members could write
// included). Secrets are named, never shown.
Line trustLine(const QString& adminFile)
{
    // Entries marked secret print only a "set" marker instead of their value.
    static const struct
    {
        const char16_t* section;
        const char16_t* key;
        bool secret;
    } trustKeys[] = {
        {u"HOSTS", u"WEB1", false},    {u"HOSTS", u"WEB2", false},    {u"HOSTS", u"API", false},
        {u"HOSTS", u"API_TLS", false}, {u"HOSTS", u"IMG", false},     {u"HOSTS", u"DOWN", false},
        {u"HOSTS", u"CAFILE", false},  {u"UPDATE", u"PUBKEY", false}, {u"SYSTEM", u"SSK", true},
        {u"SYSTEM", u"SKEY", true},    {u"SYSTEM", u"UPP", true},     {u"SYSTEM", u"UPP2", true},
    };
    QString origin;
#ifndef _WIN32
    // Owner and mode are looked up only off Windows; on Windows the text keeps an empty origin.
    origin = safefile::fileOwnerAndMode(adminFile);
#endif
    QStringList values;
    for (const auto& k : trustKeys) {
        const QString section = QString::fromUtf16(k.section);
        const QString key = QString::fromUtf16(k.key);
        QString value;
        try {
            value = profile::read(adminFile, section, key, QString()).trimmed();
        } catch (const ProfileError&) {
            // The first read failure stops the whole list; values gathered before it are still
            // shown.
            break; // the settings line above says why the file cannot be read
        }
        // Unset and empty keys are skipped, so the line lists only what overrides built-in values.
        if (value.isEmpty())
            continue;
        values.append(u"[%1] %2=%3"_s.arg(section, key, k.secret ? u"（已设置）"_s : value));
    }
    const QString text =
        values.isEmpty()
            ? u"%1 中没有信任设置（使用内置服务器、内置公钥和系统 CA）"_s.arg(adminFile)
            : u"%1（%2）：%3"_s.arg(adminFile, origin, values.join(u"；"_s));
    return info(u"settings.trust"_s, u"信任设置"_s, text);
}

// Adds one line per settings file, then a line with where each key comes from, the trust line for
// the last (admin) file, and one settings.values line that collects every format problem.
QList<Line> settingsProbe(const Options& options)
{
    QList<Line> lines;
    const SettingsView settings{options.settingsFiles};
    const QString title = u"设置文件"_s;
    bool anyFile = false;
    QStringList sources;
    for (const QString& file : options.settingsFiles) {
        const QFileInfo fi(file);
        if (!fi.exists()) {
            lines.append(info(u"settings.file"_s, title, u"%1 不存在（使用默认值）"_s.arg(file)));
            continue;
        }
        // Opened as the program opens it: a link is not read through, a FIFO not waited on.
        const int fd = safefile::openRegular(file, O_RDONLY);
        if (fd < 0) {
            // errno is saved at once, before other calls can change it.
            const int error = errno;
            // A path refused for not being a regular file (a link or a FIFO, for instance) gets
            // its own advice, apart from permission and other read errors.
            if (safefile::refusedAsNotRegular(error)) {
                lines.append(fail(u"settings.file"_s, title, safefile::notRegularText(file),
                                  u"删除它，换成普通的设置文件（ls -l %1）"_s.arg(file)));
            } else {
                lines.append(fail(
                    u"settings.file"_s, title,
                    u"%1 无法读取：%2"_s.arg(file, QString::fromLocal8Bit(std::strerror(error))),
                    u"检查文件的所有者和权限（ls -l %1），当前用户必须能读取它。"_s.arg(file)));
            }
            continue;
        }
        ::close(fd);
        // Set only when at least one file opened, so the sources line needs a readable file.
        anyFile = true;
        lines.append(
            pass(u"settings.file"_s, title, u"%1 可读取（%2 字节）"_s.arg(file).arg(fi.size())));
        // With one file only its name is shown; with two the full path tells them apart.
        const QString shown = options.settingsFiles.size() == 1 ? fi.fileName() : file;
        for (const QString& section : {u"SYSTEM"_s, u"ICSET"_s, u"DEVICES"_s, u"HOSTS"_s,
                                       u"UPDATE"_s, u"PRINT"_s, u"FINGER"_s, u"FINGERSIM"_s}) {
            // A key held by both files is listed once per file, in the order SettingsView searches
            // them, so its first entry is the file whose value is read.
            for (const QString& key : profile::keys(file, section))
                sources.append(u"[%1] %2 ← %3"_s.arg(section, key, shown));
        }
    }
    if (anyFile && !sources.isEmpty())
        lines.append(info(u"settings.sources"_s, u"设置来源"_s, sources.join(u"；"_s)));
    if (!options.settingsFiles.isEmpty())
        lines.append(trustLine(options.settingsFiles.last()));

    // Values that must have a form.
    QStringList bad;
    QStringList advice;
    const QString skey = settings.value(u"SYSTEM"_s, u"SKEY"_s).trimmed();
    // The built-in key is kept when SKEY is missing or malformed, so the UPP check below still
    // runs with the key the program would fall back to.
    QByteArray scrambleKey = builtInScrambleKey();
    if (!skey.isEmpty() && !isHex(skey, 16)) {
        bad.append(u"[SYSTEM] SKEY 不是16位十六进制数字"_s);
        advice.append(u"用 shopshell-config 重新写入 SKEY（或删除它以使用内置密钥）"_s);
    } else if (!skey.isEmpty()) {
        scrambleKey = QByteArray::fromHex(skey.toLatin1());
    }
    // UPP and UPP2 are checked only when SSK is set, and then both must decode to a web address:
    // an empty UPP2 is reported too.
    if (!settings.value(u"SYSTEM"_s, u"SSK"_s).trimmed().isEmpty()) {
        for (const QString& key : {u"UPP"_s, u"UPP2"_s}) {
            const QString scrambled = settings.value(u"SYSTEM"_s, key).trimmed();
            bool good = false;
            try {
                // A decoding error counts as not a web address.
                good = isWebAddress(UnscrambleText(scrambled, scrambleKey));
            } catch (const std::exception&) {
            }
            if (!good) {
                bad.append(u"[SYSTEM] %1 解码后不是网址"_s.arg(key));
                advice.append(u"用 shopshell-config scramble 重新生成 %1"_s.arg(key));
            }
        }
    }
    // Empty host values pass, since they leave the built-in addresses in force.
    for (const QString& key : {u"WEB1"_s, u"WEB2"_s, u"API"_s, u"API_TLS"_s, u"IMG"_s, u"DOWN"_s}) {
        const QString v = settings.value(u"HOSTS"_s, key).trimmed();
        if (!v.isEmpty() && !isWebAddress(v)) {
            bad.append(u"[HOSTS] %1=%2 不是 http/https 网址"_s.arg(key, v));
            advice.append(u"把 %1 改为完整网址，例如 https://server.example"_s.arg(key));
        }
    }
    const QString caFile = settings.value(u"HOSTS"_s, u"CAFILE"_s).trimmed();
#ifndef _WIN32
    // The CA file's ownership is judged only when the options ask for trust from root alone.
    const QString caProblem = options.trustFromRootOnly && !caFile.isEmpty()
                                  ? safefile::rootTrustProblem(caFile)
                                  : QString();
#else
    const QString caProblem;
#endif
    // An untrusted CA file is reported instead of the readability check, never both.
    if (!caProblem.isEmpty()) {
        bad.append(u"[HOSTS] CAFILE 不被信任：%1"_s.arg(caProblem));
        advice.append(
            u"把 CA 证书放到只有 root 能写入的文件夹（如 /usr/local/share/ca-certificates），"
            "属于 root，再用 shopshell-config 重新设置 CAFILE"_s);
    } else if (!caFile.isEmpty() && !QFileInfo(caFile).isReadable()) {
        bad.append(u"[HOSTS] CAFILE=%1 无法读取"_s.arg(caFile));
        advice.append(u"检查 CA 证书文件的路径和权限"_s);
    }
    const QString pubkey = settings.value(u"UPDATE"_s, u"PUBKEY"_s).trimmed();
    if (!pubkey.isEmpty() && !isHex(pubkey, 64)) {
        bad.append(u"[UPDATE] PUBKEY 不是64位十六进制数字（所有下载都会被拒绝）"_s);
        advice.append(u"写入制作方提供的公钥，或删除 PUBKEY 以使用内置公钥"_s);
    }
    // Compared in lower case, so "PCSC" is accepted; an empty value passes.
    const QString cards = settings.value(u"DEVICES"_s, u"CARDS"_s).trimmed().toLower();
    if (!cards.isEmpty() && cards != u"vendor"_s && cards != u"pcsc"_s) {
        bad.append(u"[DEVICES] CARDS=%1 无效（应为 vendor 或 pcsc）"_s.arg(cards));
        advice.append(u"把 CARDS 改为 pcsc（系统读卡服务）或 vendor（厂商读卡库）"_s);
    }
    const QString camera = settings.value(u"DEVICES"_s, u"CAMERA"_s).trimmed();
    // Accepts system, none, testpattern and testpattern:WIDTHxHEIGHT, each entry trimmed and
    // lower-cased: "testpattern:640x480" passes, "testpattern:640" is reported.
    static const QRegularExpression cameraEntry(u"^(system|none|testpattern(:\\d+x\\d+)?)$"_s);
    for (const QString& entry : camera.split(u',', Qt::SkipEmptyParts)) {
        if (!cameraEntry.match(entry.trimmed().toLower()).hasMatch()) {
            bad.append(u"[DEVICES] CAMERA 中的“%1”无效"_s.arg(entry.trimmed()));
            advice.append(u"CAMERA 只能包含 system、testpattern、testpattern:宽x高、none"_s);
        }
    }
    const QString printServer = settings.value(u"PRINT"_s, u"SERVER"_s);
    // The untrimmed value goes to ParsePrintServer, the same parser connectPrintServer uses, so
    // whatever it rejects here also keeps the printer probes from connecting.
    if (!ParsePrintServer(printServer)) {
        bad.append(u"[PRINT] SERVER=%1 无效"_s.arg(printServer));
        advice.append(
            u"写入打印服务器的主机名、主机名:端口或本地套接字路径，或留空使用本机打印服务"_s);
    }
    const QString parallel = settings.value(u"FINGER"_s, u"PARALLEL"_s).trimmed();
    bool number = false;
    const int n = parallel.toInt(&number);
    // Empty passes; "0", "33" and "four" are each reported.
    if (!parallel.isEmpty() && (!number || n < 1 || n > 32)) {
        bad.append(u"[FINGER] PARALLEL=%1 无效（1到32）"_s.arg(parallel));
        advice.append(u"把 PARALLEL 改为1到32之间的整数或删除它"_s);
    }
    // All problems share one line, with the advice joined in the same order as the problems.
    if (bad.isEmpty())
        lines.append(pass(u"settings.values"_s, u"设置值"_s, u"所有设置值格式正确"_s));
    else
        lines.append(fail(u"settings.values"_s, u"设置值"_s, bad.join(u"；"_s),
                          advice.join(u"；"_s) + u"（shopshell-config set 文件 节 键 值）"_s));
    return lines;
}

QList<Line> dataFolderProbe(const Options& options)
{
    const QString id = u"datafolder"_s;
    const QString title = u"数据文件夹"_s;
    const QString folder = options.dataFolder;
    const QFileInfo fi(folder);
    // A missing folder gives one failure and skips every other folder check.
    if (!fi.isDir())
        return {fail(id, title, u"%1 不存在"_s.arg(folder),
                     u"启动一次程序让它创建数据文件夹，或手工创建并交给柜台用户"_s)};
    QStringList facts;
    QList<Line> lines;
#ifndef _WIN32
    struct stat st
    {
    };
    // lstat so that a link is reported as a link rather than followed; the mode is printed as four
    // octal digits, such as 0700.
    if (::lstat(QFile::encodeName(folder).constData(), &st) == 0) {
        facts.append(
            u"所有者 uid %1，权限 %2"_s.arg(st.st_uid).arg(st.st_mode & 07777, 4, 8, QChar(u'0')));
        // The installed program refuses to start with a link, another account's folder or
        // one others may enter; the check says so before it happens.
        if (S_ISLNK(st.st_mode))
            lines.append(fail(id + u".link"_s, title, u"%1 是一个链接"_s.arg(folder),
                              u"删除链接，让程序重新创建自己的数据文件夹"_s));
        else if (isInstalledBuild() && st.st_uid != ::getuid())
            lines.append(fail(id + u".owner"_s, title,
                              u"%1 属于其他用户（uid %2）"_s.arg(folder).arg(st.st_uid),
                              u"每个柜台用户使用自己的数据文件夹；删除它后以该用户启动程序"_s));
        else if (isInstalledBuild() && (st.st_mode & 077) != 0)
            lines.append(fail(id + u".mode"_s, title, u"%1 其他用户可以访问"_s.arg(folder),
                              u"chmod 700 %1"_s.arg(folder)));
        else if (st.st_mode & S_IWOTH)
            lines.append(fail(id + u".mode"_s, title, u"%1 所有人都可写入"_s.arg(folder),
                              u"chmod o-w %1"_s.arg(folder)));
    }
    // access() tests with the real user, the account the program runs as.
    if (::access(QFile::encodeName(folder).constData(), W_OK) != 0)
        lines.append(fail(id + u".write"_s, title, u"当前用户不能写入 %1"_s.arg(folder),
                          u"把数据文件夹交给柜台用户：chown 用户 %1"_s.arg(folder)));
    // What the program refuses to start over, and the support log it runs on without.
    const QString planted = ownPlacesProblem(folder);
    if (!planted.isEmpty())
        lines.append(fail(id + u".places"_s, title, planted, u"删除它，程序会重新创建"_s));
    const QString logProblem = supportlog::problem(folder);
    if (!logProblem.isEmpty())
        lines.append(
            fail(id + u".log"_s, u"支持日志"_s, logProblem,
                 u"删除“%1”，程序下次启动时重新创建支持日志"_s.arg(supportlog::folder(folder))));
#endif
    const QStorageInfo storage(folder);
    // A negative value means the space is unknown, and then no space failure is raised.
    const qint64 free = storage.bytesAvailable();
    facts.append(u"可用空间 %1 MB"_s.arg(free / 1'000'000));
    if (free >= 0 && free < kMinFreeBytes)
        lines.append(fail(id + u".space"_s, title, u"可用空间只有 %1 MB"_s.arg(free / 1'000'000),
                          u"清理磁盘（至少需要 50 MB）"_s));
    // Without problems the facts form one pass line; otherwise they go first as an info line,
    // ahead of the failures.
    if (lines.isEmpty())
        lines.append(pass(id, title, folder + u"："_s + facts.join(u"，"_s)));
    else
        lines.prepend(info(id, title, folder + u"："_s + facts.join(u"，"_s)));
    return lines;
}

// ---- card readers --------------------------------------------------------------------

QString pcscErrorText(long rc)
{
#ifndef _WIN32
    // Off Windows the PC/SC library names the error; on Windows the code is shown in hexadecimal.
    return QString::fromUtf8(pcsc_stringify_error(LONG(rc)));
#else
    return QString::number(rc, 16);
#endif
}

QList<Line> cardsProbe(const Options& options)
{
    const SettingsView settings{options.settingsFiles};
    // Off Windows anything but "vendor" means PC/SC; on Windows anything but "pcsc" means the
    // vendor libraries.
    QString backend = settings.value(u"DEVICES"_s, u"CARDS"_s).trimmed().toLower();
#ifdef _WIN32
    if (backend != u"pcsc"_s)
        backend = u"vendor"_s;
#else
    if (backend != u"vendor"_s)
        backend = u"pcsc"_s;
#endif
    const QString title = u"读卡器"_s;
    QList<Line> lines;
    if (backend == u"vendor"_s) {
        // Both vendor libraries are loaded from the program folder, each with its own pass or fail
        // line, and the PC/SC checks are skipped.
        for (const QString& name : {contactLibraryFileName(), contactlessLibraryFileName()}) {
            DynamicLibrary library;
            QString error;
            const QString path = appFile(name);
            if (!library.open(path, &error))
                lines.append(fail(u"cards.vendor"_s, title,
                                  u"读卡库 %1 无法加载：%2"_s.arg(path, error),
                                  u"把读卡器厂商的库 %1 放到程序文件夹 %2"_s.arg(name, appDir())));
            else
                lines.append(pass(u"cards.vendor"_s, title, u"读卡库 %1 已加载"_s.arg(name)));
        }
        return lines;
    }
#ifndef _WIN32
    SCARDCONTEXT context = 0;
    LONG rc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    if (rc != SCARD_S_SUCCESS)
        return {fail(u"cards.service"_s, title,
                     u"读卡服务 pcscd 没有响应（%1）"_s.arg(pcscErrorText(rc)),
                     u"安装并启动读卡服务：apt install pcscd；systemctl start pcscd.socket"_s)};
    lines.append(pass(u"cards.service"_s, title, u"读卡服务 pcscd 正常"_s));
    DWORD size = 0;
    QStringList readers;
    // The first call only asks for the size; the second fills a list of names, each ended by a
    // zero byte, which is split and stripped of empty entries.
    rc = SCardListReaders(context, nullptr, nullptr, &size);
    if (rc == SCARD_S_SUCCESS && size > 0) {
        QByteArray buffer(qsizetype(size), '\0');
        rc = SCardListReaders(context, nullptr, buffer.data(), &size);
        if (rc == SCARD_S_SUCCESS)
            for (const QByteArray& name : buffer.left(qsizetype(size)).split('\0'))
                if (!name.isEmpty())
                    readers.append(QString::fromUtf8(name));
    }
    if (readers.isEmpty()) {
        lines.append(fail(u"cards.readers"_s, title, u"没有找到读卡器"_s,
                          u"插好读卡器的USB线；运行 pcsc_scan 查看系统是否识别它"_s));
        SCardReleaseContext(context);
        return lines;
    }
    lines.append(pass(u"cards.readers"_s, title, u"读卡器：%1"_s.arg(readers.join(u"，"_s))));
    // Optional reader names from [DEVICES], matched as a case-insensitive part of any reader's
    // name; an unset key adds no line.
    for (const auto& [key, what] : {std::pair{u"PCSC_M1"_s, u"非接触读卡器"_s},
                                    std::pair{u"PCSC_CONTACT"_s, u"接触读卡器"_s}}) {
        const QString part = settings.value(u"DEVICES"_s, key).trimmed();
        if (part.isEmpty())
            continue;
        bool found = false;
        for (const QString& r : readers)
            found = found || r.contains(part, Qt::CaseInsensitive);
        if (found)
            lines.append(
                pass(u"cards."_s + key, title, u"%1（%2=%3）已连接"_s.arg(what, key, part)));
        else
            lines.append(
                fail(u"cards."_s + key, title,
                     u"找不到名称含“%1”的%2（[DEVICES] %3）"_s.arg(part, what, key),
                     u"插好该读卡器，或把 %1 改为 pcsc_scan 显示的读卡器名称的一部分"_s.arg(key)));
    }
    // Whether a card lies on each reader: a look at the state, no wait.
    std::vector<QByteArray> names;
    // The UTF-8 names live in this vector because each reader state only points into them, so it
    // must outlive the status call.
    for (const QString& r : readers)
        names.push_back(r.toUtf8());
    std::vector<SCARD_READERSTATE> states(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        states[i] = {};
        states[i].szReader = names[i].constData();
        // UNAWARE makes the call report the current state, and the zero timeout makes it return at
        // once; a timeout result is accepted as well as success.
        states[i].dwCurrentState = SCARD_STATE_UNAWARE;
    }
    rc = SCardGetStatusChange(context, 0, states.data(), DWORD(states.size()));
    if (rc == SCARD_S_SUCCESS || rc == SCARD_E_TIMEOUT) {
        QStringList cards;
        for (size_t i = 0; i < states.size(); ++i)
            cards.append(readers[qsizetype(i)] + u"："_s +
                         ((states[i].dwEventState & SCARD_STATE_PRESENT) ? u"有卡"_s : u"无卡"_s));
        lines.append(info(u"cards.present"_s, title, cards.join(u"；"_s)));
    }
    SCardReleaseContext(context);
#endif
    return lines;
}

// ---- fingerprint reader --------------------------------------------------------------

QList<Line> fingerProbe(const Options& options)
{
    // Only "sim" and "libfprint" are probed; any other value, empty included, is reported as not
    // configured.
    const SettingsView settings{options.settingsFiles};
    const QString kind = settings.value(u"DEVICES"_s, u"FINGER"_s).trimmed().toLower();
    const QString title = u"指纹仪"_s;
    if (kind == u"sim"_s) {
        QString dir = settings.value(u"FINGERSIM"_s, u"DIR"_s, u"fingersim"_s).trimmed();
        // A relative press folder lies inside the data folder.
        if (QDir::isRelativePath(dir))
            dir = options.dataFolder + u'/' + dir;
        const QString mode = settings.value(u"FINGERSIM"_s, u"MODE"_s, u"ready"_s).trimmed();
        // An empty MODE counts as ready.
        if (mode != u"ready"_s && !mode.isEmpty())
            return {fail(u"finger"_s, title, u"模拟指纹仪：MODE=%1（不可用）"_s.arg(mode),
                         u"把 [FINGERSIM] MODE 改为 ready"_s)};
        return {pass(u"finger"_s, title, u"模拟指纹仪，按压文件夹 %1"_s.arg(dir))};
    }
    if (kind != u"libfprint"_s)
        return {notConfigured(u"finger"_s, title)};
#ifdef SHOPSHELL_HAVE_LIBFPRINT
    const QString filter = settings.value(u"DEVICES"_s, u"FPDEVICE"_s).trimmed();
    FpContext* context = fp_context_new();
    GPtrArray* devices = fp_context_get_devices(context);
    QStringList seen;
    QList<Line> lines;
    // Every device is listed in `seen`, but only the first one matching FPDEVICE (by name or
    // driver) is judged; once it has a line the rest are skipped.
    for (guint i = 0; devices && i < devices->len; ++i) {
        auto* dev = FP_DEVICE(g_ptr_array_index(devices, i));
        const QString name = QString::fromUtf8(fp_device_get_name(dev));
        const QString driver = QString::fromUtf8(fp_device_get_driver(dev));
        seen.append(u"%1 (%2)"_s.arg(name, driver));
        if (!lines.isEmpty())
            continue;
        if (!filter.isEmpty() && !name.contains(filter, Qt::CaseInsensitive) &&
            !driver.contains(filter, Qt::CaseInsensitive))
            continue;
        const bool onChip = fp_device_has_feature(dev, FP_DEVICE_FEATURE_STORAGE);
        const bool identifies = fp_device_has_feature(dev, FP_DEVICE_FEATURE_IDENTIFY);
        const QString where =
            onChip ? u"在指纹仪芯片上比对（只认本机登记的指纹）"_s : u"在电脑上比对"_s;
        const QString detail = u"libfprint：%1，驱动 %2，%3"_s.arg(name, driver, where);
        // Overheating is checked before the identify feature, so a hot device reports only that.
        if (fp_device_get_temperature(dev) == FP_TEMPERATURE_HOT)
            lines.append(fail(u"finger"_s, title, detail + u"，过热"_s,
                              u"指纹仪过热，请等几分钟让它冷却后再用"_s));
        else if (!identifies)
            lines.append(
                fail(u"finger"_s, title, detail + u"，不能一对多识别"_s,
                     u"此指纹仪只能登记，不能用于会员识别和考勤；请换用支持识别的指纹仪"_s));
        else
            lines.append(pass(u"finger"_s, title, detail));
    }
    g_object_unref(context);
    // No judged device: the message names the filter and the devices found, or says none were
    // found at all.
    if (lines.isEmpty())
        lines.append(fail(
            u"finger"_s, title,
            seen.isEmpty()
                ? u"没有找到 libfprint 支持的指纹仪"_s
                : u"没有名称含“%1”的指纹仪（找到：%2）"_s.arg(filter, seen.join(u"，"_s)),
            u"插好指纹仪；运行 lsusb 查看它是否被识别；[DEVICES] FPDEVICE 留空或改为指纹仪名称的一部分"_s));
    return lines;
#else
    // Built without libfprint support, a libfprint setting always fails.
    return {fail(u"finger"_s, title, u"本程序不含 libfprint"_s, u"在 set.ini 中改用其他指纹仪"_s)};
#endif
}

// ---- camera --------------------------------------------------------------------------

QList<Line> cameraProbe(const Options& options)
{
    const SettingsView settings{options.settingsFiles};
    QString setting = settings.value(u"DEVICES"_s, u"CAMERA"_s).trimmed().toLower();
    // An empty CAMERA setting means the system camera.
    if (setting.isEmpty())
        setting = u"system"_s;
    const QString title = u"摄像头"_s;
    QList<Line> lines;
    // Test patterns pass without checks, "none" adds nothing, and on Windows "system" adds
    // nothing; a setting that yields no line ends as not configured.
    for (const QString& raw : setting.split(u',', Qt::SkipEmptyParts)) {
        const QString entry = raw.trimmed();
        if (entry.startsWith(u"testpattern"_s)) {
            lines.append(pass(u"camera"_s, title, u"测试图像摄像头（%1）"_s.arg(entry)));
        } else if (entry == u"system"_s) {
#ifndef _WIN32
            // The /dev/video nodes, named from sysfs when possible; a node is usable only with
            // both read and write access.
            const QStringList nodes =
                QDir(u"/dev"_s).entryList({u"video*"_s}, QDir::System | QDir::Files, QDir::Name);
            QStringList usable;
            QStringList refused;
            for (const QString& node : nodes) {
                const QString path = u"/dev/"_s + node;
                QFile nameFile(u"/sys/class/video4linux/%1/name"_s.arg(node));
                QString name;
                if (nameFile.open(QIODevice::ReadOnly))
                    name = QString::fromUtf8(nameFile.readAll()).trimmed();
                const QString label = name.isEmpty() ? path : u"%1 (%2)"_s.arg(name, path);
                if (::access(QFile::encodeName(path).constData(), R_OK | W_OK) == 0)
                    usable.append(label);
                else
                    refused.append(label);
            }
            // One usable camera is enough for a pass, even when other nodes are refused.
            if (!usable.isEmpty())
                lines.append(
                    pass(u"camera"_s, title, u"系统摄像头：%1"_s.arg(usable.join(u"，"_s))));
            else if (!refused.isEmpty())
                lines.append(fail(u"camera"_s, title,
                                  u"无权使用摄像头：%1"_s.arg(refused.join(u"，"_s)),
                                  u"把柜台用户加入 video 组（adduser 用户 video）后重新登录"_s));
            else
                lines.append(
                    fail(u"camera"_s, title, u"没有找到摄像头"_s,
                         u"插好摄像头的USB线；若不需要拍照，把 [DEVICES] CAMERA 设为 none"_s));
#endif
        }
    }
    if (lines.isEmpty())
        lines.append(notConfigured(u"camera"_s, title));
    return lines;
}

// ---- printers ------------------------------------------------------------------------

QString reasonText(const QString& reason)
{
    // Maps IPP state reasons to the texts shown; used by printersProbe both for problems and for
    // notes.
    static const QList<QPair<QString, QString>> known = {
        {u"offline"_s, u"打印机离线"_s},
        {u"media-empty"_s, u"缺纸"_s},
        {u"media-needed"_s, u"缺纸"_s},
        {u"media-jam"_s, u"卡纸"_s},
        {u"door-open"_s, u"机盖打开"_s},
        {u"cover-open"_s, u"机盖打开"_s},
        {u"paused"_s, u"已暂停"_s},
        {u"connecting-to-device"_s, u"正在连接打印机"_s},
        {u"cups-missing-filter"_s, u"缺少打印驱动的过滤程序"_s},
        {u"marker-supply-empty"_s, u"耗材用完"_s},
        {u"toner-empty"_s, u"墨粉用完"_s},
        {u"shutdown"_s, u"打印机已关机"_s},
        {u"stopped-partly"_s, u"部分停止"_s},
        {u"stopping"_s, u"正在停止"_s},
    };
    QString base = reason;
    // One -error, -warning or -report suffix is dropped before the lookup: "media-jam-warning"
    // gives the paper-jam text, while an unknown reason such as "toner-low-report" is returned
    // unchanged with its suffix.
    for (const QString& suffix : {u"-error"_s, u"-warning"_s, u"-report"_s})
        if (base.endsWith(suffix))
            base.chop(suffix.size());
    for (const auto& [name, text] : known)
        if (base == name)
            return text;
    return reason;
}

// A connection to the print server of the settings (null with the reason in `error`).
http_t* connectPrintServer(const Options& options, QString* where, QString* error)
{
    const SettingsView settings{options.settingsFiles};
    const QString setting = settings.value(u"PRINT"_s, u"SERVER"_s);
    const std::optional<PrintServer> server = ParsePrintServer(setting);
    if (!server) {
        *error = u"[PRINT] SERVER=%1 无效"_s.arg(setting);
        return nullptr;
    }
    QByteArray host = QFile::encodeName(server->host);
    // An empty host means the CUPS server the library is set to, and port 0 means the IPP default.
    if (host.isEmpty())
        host = cupsServer();
    const int port = server->port > 0 ? server->port : ippPort();
    *where = QString::fromUtf8(host) + (host.startsWith('/') ? QString() : u":%1"_s.arg(port));
    // The cancel flag stays zero, so only the connect timeout ends a hanging connection.
    int cancel = 0;
    http_t* http = httpConnect2(host.constData(), port, nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                kCupsCheckTimeouts.connectMs, &cancel);
    if (!http)
        *error = u"打印服务 %1 没有响应"_s.arg(*where);
    else
        httpSetTimeout(http, kCupsCheckTimeouts.answerMs / 1000.0, nullptr, nullptr);
    return http;
}

QList<Line> printersProbe(const Options& options)
{
    const QString title = u"打印机"_s;
    QString where;
    QString error;
    http_t* http = connectPrintServer(options, &where, &error);
    if (!http)
        return {fail(
            u"printers.service"_s, title, error,
            u"启动打印服务：systemctl start cups；检查 [PRINT] SERVER（或留空使用本机打印服务）"_s)};

    QString defaultName;
    // The default printer's name only marks its queue in the details.
    if (ipp_t* answer = cupsDoRequest(http, ippNewRequest(IPP_OP_CUPS_GET_DEFAULT), "/")) {
        if (ipp_attribute_t* a = ippFindAttribute(answer, "printer-name", IPP_TAG_NAME))
            defaultName = QString::fromUtf8(ippGetString(a, 0, nullptr));
        ippDelete(answer);
    }
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    // Asking only for these attributes keeps the answer small.
    static const char* const wanted[] = {"printer-name",          "printer-state",
                                         "printer-state-reasons", "printer-make-and-model",
                                         "media-supported",       "printer-is-accepting-jobs"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  int(std::size(wanted)), nullptr, wanted);
    ipp_t* answer = cupsDoRequest(http, request, "/");
    const ipp_status_t status = cupsLastError();
    QList<Line> lines;
    // No answer with "not found" means a server without printers: the service still passes, and
    // the zero queue count adds the no-printer failure below.
    if (!answer && status != IPP_STATUS_ERROR_NOT_FOUND) {
        httpClose(http);
        return {
            fail(u"printers.service"_s, title,
                 u"打印服务 %1 没有回答：%2"_s.arg(where, QString::fromUtf8(cupsLastErrorString())),
                 u"重启打印服务：systemctl restart cups"_s)};
    }
    lines.append(pass(u"printers.service"_s, title, u"打印服务 %1 正常"_s.arg(where)));
    int queues = 0;
    // Printers arrive as groups of printer attributes separated by other tags: skip to the next
    // printer group, then read attributes until that group ends.
    for (ipp_attribute_t* a = answer ? ippFirstAttribute(answer) : nullptr; a;) {
        while (a && ippGetGroupTag(a) != IPP_TAG_PRINTER)
            a = ippNextAttribute(answer);
        if (!a)
            break;
        QString name, model;
        // Defaults for a printer that omits them: IPP state 3 is idle, and 5 (stopped) is treated
        // as a problem below.
        int state = 3;
        bool accepting = true;
        QStringList reasons, media;
        for (; a && ippGetGroupTag(a) == IPP_TAG_PRINTER; a = ippNextAttribute(answer)) {
            const char* attr = ippGetName(a);
            if (!attr)
                continue;
            const QByteArray n(attr);
            if (n == "printer-name")
                name = QString::fromUtf8(ippGetString(a, 0, nullptr));
            else if (n == "printer-state")
                state = ippGetInteger(a, 0);
            else if (n == "printer-make-and-model")
                model = QString::fromUtf8(ippGetString(a, 0, nullptr));
            else if (n == "printer-is-accepting-jobs")
                accepting = ippGetBoolean(a, 0);
            else if (n == "printer-state-reasons")
                for (int i = 0; i < ippGetCount(a); ++i)
                    reasons.append(QString::fromUtf8(ippGetString(a, i, nullptr)));
            else if (n == "media-supported")
                for (int i = 0; i < ippGetCount(a); ++i)
                    media.append(QString::fromUtf8(ippGetString(a, i, nullptr)));
        }
        // A group without a name is skipped and not counted as a queue.
        if (name.isEmpty())
            continue;
        ++queues;
        // As printing decides: ESC/POS for a queue without a driver, a PDF otherwise.
        const bool raw = IsRawQueueModel(model);
        QString detail = u"%1%2：%3"_s.arg(name, name == defaultName ? u"（默认）"_s : QString(),
                                           raw ? u"无驱动（原始 ESC/POS）"_s : u"驱动 "_s + model);
        // At most six media names are shown, followed by the total when there are more.
        if (!media.isEmpty())
            detail += u"，纸张 "_s + QStringList(media.mid(0, 6)).join(u' ') +
                      (media.size() > 6 ? u" 等%1种"_s.arg(media.size()) : QString());
        QStringList problems;
        QStringList notes;
        for (const QString& r : reasons) {
            if (r == u"none"_s)
                continue;
            // Errors, pause, offline, shutdown and a missing filter fail the queue; any other
            // reason is only noted in the detail.
            if (r.endsWith(u"-error"_s) || r == u"paused"_s || r.startsWith(u"offline"_s) ||
                r.startsWith(u"shutdown"_s) || r.startsWith(u"cups-missing-filter"_s))
                problems.append(reasonText(r));
            else
                notes.append(reasonText(r));
        }
        // A stopped printer's problem is listed first.
        if (state == 5)
            problems.prepend(u"已停止"_s);
        if (!accepting)
            problems.append(u"不接受打印任务"_s);
        if (!notes.isEmpty())
            detail += u"（"_s + notes.join(u"，"_s) + u"）"_s;
        if (problems.isEmpty())
            lines.append(pass(u"printers.queue"_s, title, detail));
        else
            lines.append(fail(
                u"printers.queue"_s, title, detail + u"："_s + problems.join(u"，"_s),
                u"检查打印机电源、纸张和连接线；处理后恢复队列：cupsenable %1; cupsaccept %1"_s.arg(
                    name)));
    }
    if (answer)
        ippDelete(answer);
    httpClose(http);
    if (queues == 0)
        lines.append(fail(u"printers.queue"_s, title, u"打印服务中没有打印机"_s,
                          u"添加小票打印机：lpadmin 或 CUPS 管理页 http://localhost:631"_s));
    return lines;
}

// ---- servers -------------------------------------------------------------------------

struct ServerTarget
{
    QString origin;
    QString address; // the first address configured for it
    QStringList roles;
};

QList<ServerTarget> serverTargets(const Options& options)
{
    const SettingsView settings{options.settingsFiles};
    QList<QPair<QString, QString>> addresses;
    if (!settings.value(u"SYSTEM"_s, u"SSK"_s).trimmed().isEmpty()) {
        for (const QString& key : {u"UPP"_s, u"UPP2"_s}) {
            try {
                // A malformed SKEY falls back to the built-in key here without a message;
                // settingsProbe reports it.
                QByteArray scrambleKey = builtInScrambleKey();
                const QString skey = settings.value(u"SYSTEM"_s, u"SKEY"_s).trimmed();
                if (isHex(skey, 16))
                    scrambleKey = QByteArray::fromHex(skey.toLatin1());
                const QString clear =
                    UnscrambleText(settings.value(u"SYSTEM"_s, key).trimmed(), scrambleKey);
                if (isWebAddress(clear))
                    addresses.append({key, clear});
            } catch (const std::exception&) {
            }
        }
    }
    Hosts hosts;
    try {
        hosts = ReadHosts(settings.mainFile());
    } catch (const ProfileError&) {
        // A settings file that is no regular file: the settings probe says so; the servers
        // are checked at their default addresses.
        hosts = ReadHosts(QString());
    }
    if (addresses.isEmpty()) {
        addresses.append({u"WEB1"_s, hosts.web1});
        addresses.append({u"WEB2"_s, hosts.web2});
    }
    addresses.append({u"API"_s, hosts.api});
    addresses.append({u"API_TLS"_s, hosts.apiTls});
    addresses.append({u"IMG"_s, hosts.img});
    addresses.append({u"DOWN"_s, hosts.down});
    QList<ServerTarget> targets;
    for (const auto& [role, address] : addresses) {
        const QUrl url(address);
        // Addresses that are not web addresses are dropped silently, since settingsProbe reports
        // the bad ones.
        if (!isWebAddress(address))
            continue;
        // Stripping user, path, query and fragment leaves scheme, host and port, so http and https
        // on one host stay separate targets.
        const QString origin = url.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath |
                                            QUrl::RemoveQuery | QUrl::RemoveFragment)
                                   .toString();
        auto it = std::find_if(targets.begin(), targets.end(),
                               [&](const ServerTarget& t) { return t.origin == origin; });
        if (it == targets.end())
            targets.append({origin, address, {role}});
        else
            it->roles.append(role);
    }
    return targets;
}

// Counts the body and returns 0 once it passes 256 KiB, which makes libcurl stop with
// CURLE_WRITE_ERROR; serverProbe counts that as an answer when a status code arrived.
size_t discardBody(char*, size_t size, size_t count, void* seen)
{
    auto* total = static_cast<size_t*>(seen);
    *total += size * count;
    return *total > 256 * 1024 ? 0 : size * count; // enough to know the server answers
}

// Every header line arrives here, the status line and the closing blank line included, trimmed of
// line ends.
size_t collectHeader(char* data, size_t size, size_t count, void* headers)
{
    static_cast<QList<QByteArray>*>(headers)->append(
        QByteArray(data, qsizetype(size * count)).trimmed());
    return size * count;
}

// The certificate's issuer and end of validity from libcurl's certificate list.
struct CertificateFacts
{
    QString issuer;
    QDateTime expires;
};

// Reads the issuer and expiry of the first certificate in the list, the server's own; a date that
// does not parse leaves `expires` invalid, so no expiry judgement is made.
CertificateFacts certificateFacts(CURL* curl)
{
    CertificateFacts facts;
    curl_certinfo* certs = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CERTINFO, &certs) != CURLE_OK || !certs ||
        certs->num_of_certs < 1)
        return facts;
    for (curl_slist* s = certs->certinfo[0]; s; s = s->next) {
        const QString item = QString::fromUtf8(s->data);
        if (item.startsWith(u"Issuer:"_s)) {
            facts.issuer = item.mid(7).trimmed();
        } else if (item.startsWith(u"Expire date:"_s)) {
            // "Dec 13 10:00:00 2027 GMT" (OpenSSL's form)
            const QString text = item.mid(12).simplified();
            QDateTime t = QLocale::c().toDateTime(text, u"MMM d HH:mm:ss yyyy 'GMT'"_s);
            t.setTimeSpec(Qt::UTC);
            facts.expires = t;
        }
    }
    return facts;
}

// Used by both the request and the certificate look, so they connect alike. Protocols are limited
// to http and https, signals are disabled for use on worker threads, the empty proxy keeps
// connections direct, and certificate info is collected for certificateFacts.
void setCommonOptions(CURL* curl, const QByteArray& url, const QByteArray& caFile)
{
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kServerConnectMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kServerTotalMs);
    curl_easy_setopt(curl, CURLOPT_CERTINFO, 1L);
    if (!caFile.isEmpty()) {
        // The system's authorities and the extra bundle, as the program trusts them.
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.constData());
        curl_easy_setopt(curl, CURLOPT_CAPATH, "/etc/ssl/certs");
    }
}

// Converts libcurl's microsecond times: 12345 gives "12.3 ms".
QString milliseconds(curl_off_t micros)
{
    return QString::number(double(micros) / 1000.0, 'f', 1) + u" ms"_s;
}

QList<Line> serverProbe(const Options& options, const ServerTarget& target)
{
    const SettingsView settings{options.settingsFiles};
    const QString id = u"server."_s + target.roles.join(u'+');
    const QString title = u"服务器 %1"_s.arg(target.roles.join(u'/'));
    // Query and fragment are dropped and the rest is percent-encoded before it goes to libcurl.
    const QByteArray url = QUrl(target.address)
                               .adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment)
                               .toString(QUrl::FullyEncoded)
                               .toUtf8();
    const QString caPath = settings.value(u"HOSTS"_s, u"CAFILE"_s).trimmed();
    const QByteArray caFile = QFile::encodeName(caPath);
    const QString host = QUrl(target.address).host();
    const bool tls = target.origin.startsWith(u"https:"_s);
#ifndef _WIN32
    // The program refuses every connection with a CA file it may not trust: so does the
    // check, with the same reason.
    if (options.trustFromRootOnly && !caPath.isEmpty()) {
        // The probe fails with the program's own reason before any connection is tried.
        if (const QString problem = safefile::rootTrustProblem(caPath); !problem.isEmpty())
            return {fail(id, title, u"CA 证书文件不被信任：%1"_s.arg(problem),
                         u"把 CA 证书放到只有 root 能写入的文件夹，属于 root"_s)};
    }
#endif

    CURL* curl = curl_easy_init();
    if (!curl)
        return {fail(id, title, u"libcurl 无法初始化"_s, u"重新安装程序"_s)};
    // libcurl fills this buffer on failure; an empty buffer falls back to the generic text for the
    // code.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    size_t seen = 0;
    QList<QByteArray> headers;
    setCommonOptions(curl, url, caFile);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discardBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &seen);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &collectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t lookup = 0, connect = 0, handshake = 0;
    curl_easy_getinfo(curl, CURLINFO_NAMELOOKUP_TIME_T, &lookup);
    curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connect);
    curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME_T, &handshake);
    const CertificateFacts cert = tls ? certificateFacts(curl) : CertificateFacts{};
    curl_easy_cleanup(curl);
    const QString libraryText =
        QString::fromUtf8(errorBuffer[0] ? errorBuffer : curl_easy_strerror(code));
    const QString where = target.origin;
    // A write error with a status code means discardBody cut a long body short, so the server did
    // answer.
    const bool answered = code == CURLE_OK || (code == CURLE_WRITE_ERROR && status > 0);

    if (!answered) {
        switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return {fail(id, title, u"%1：无法解析主机名 %2"_s.arg(where, host),
                         u"检查网络和DNS设置（resolvectl status），或 [HOSTS] 中的地址是否写错"_s)};
        case CURLE_COULDNT_CONNECT:
            return {fail(id, title, u"%1：无法连接（%2）"_s.arg(where, libraryText),
                         u"检查网线/无线网络、防火墙，以及服务器是否在运行"_s)};
        case CURLE_OPERATION_TIMEDOUT:
            return {fail(id, title, u"%1：连接超时（%2）"_s.arg(where, libraryText),
                         u"检查网络是否畅通（ping 服务器），以及防火墙是否拦截"_s)};
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM: {
            // Look at the certificate without trusting it: the handshake only, no request.
            CURL* look = curl_easy_init();
            CertificateFacts seenCert;
            if (look) {
                setCommonOptions(look, url, caFile);
                curl_easy_setopt(look, CURLOPT_SSL_VERIFYPEER, 0L);
                curl_easy_setopt(look, CURLOPT_SSL_VERIFYHOST, 0L);
                curl_easy_setopt(look, CURLOPT_CONNECT_ONLY, 1L);
                if (curl_easy_perform(look) == CURLE_OK)
                    seenCert = certificateFacts(look);
                curl_easy_cleanup(look);
            }
            const QDateTime now = QDateTime::currentDateTimeUtc();
            // An expired certificate gets its own message, since the advice differs (renew the
            // certificate or fix the local clock).
            if (seenCert.expires.isValid() && seenCert.expires < now)
                return {
                    fail(id, title,
                         u"%1：证书已于 %2 过期（颁发者 %3）"_s.arg(
                             where, seenCert.expires.toString(u"yyyy-MM-dd"_s), seenCert.issuer),
                         u"请服务器管理员更新证书；若本机日期不对，先校准系统时间"_s)};
            return {fail(
                id, title,
                u"%1：证书验证失败（%2）%3"_s.arg(
                    where, libraryText,
                    seenCert.issuer.isEmpty() ? QString() : u"，颁发者 "_s + seenCert.issuer),
                u"证书不被信任：把颁发者的CA证书配置到 [HOSTS] CAFILE，或请管理员换用正规证书"_s)};
        }
        default:
            return {fail(id, title, u"%1：请求失败（%2）"_s.arg(where, libraryText),
                         u"检查网络和服务器地址"_s)};
        }
    }
    QStringList facts;
    facts.append(u"解析 %1，连接 %2"_s.arg(milliseconds(lookup), milliseconds(connect)));
    if (tls)
        facts.append(u"TLS 握手完成于 %1"_s.arg(milliseconds(handshake)));
    facts.append(u"HTTP %1"_s.arg(status));
    QList<Line> lines;
    if (tls && cert.expires.isValid()) {
        // Whole days to expiry: 10 days left adds the warning fact, 14 or more does not.
        const qint64 days = QDateTime::currentDateTimeUtc().daysTo(cert.expires);
        facts.append(u"证书颁发者 %1，%2 天后过期"_s.arg(cert.issuer).arg(days));
        if (days < kCertificateWarnDays)
            facts.append(u"证书即将过期，请通知服务器管理员"_s);
    }
    // The Date header in C-locale HTTP form; the difference is local time minus server time, so a
    // positive value means the local clock is ahead, request time included.
    for (const QByteArray& header : headers) {
        if (!header.toLower().startsWith("date:"))
            continue;
        const QString text = QString::fromLatin1(header.mid(5)).simplified();
        QDateTime date = QLocale::c().toDateTime(text, u"ddd, dd MMM yyyy HH:mm:ss 'GMT'"_s);
        if (!date.isValid())
            continue;
        date.setTimeSpec(Qt::UTC);
        const qint64 diff = date.secsTo(QDateTime::currentDateTimeUtc());
        facts.append(u"本机时钟与服务器相差 %1 秒"_s.arg(diff));
        if (qAbs(diff) > kClockToleranceSeconds)
            lines.append(fail(id + u".clock"_s, title,
                              u"本机时钟与服务器 %1 相差 %2 秒"_s.arg(where).arg(diff),
                              u"校准系统时间：timedatectl set-ntp true"_s));
    }
    // A 5xx status fails the main line; any lower status counts as reachable. The main line goes
    // ahead of clock failures.
    if (status >= 500)
        lines.prepend(fail(id, title, u"%1：服务器出错（%2）"_s.arg(where, facts.join(u"，"_s)),
                           u"服务器内部错误，请联系服务器管理员"_s));
    else
        lines.prepend(pass(id, title, where + u"："_s + facts.join(u"，"_s)));
    return lines;
}

// ---- sandbox and versions ------------------------------------------------------------

QString firstLine(const QString& path)
{
    // Gives an empty string when the file cannot be opened.
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readLine()).trimmed();
}

QList<Line> sandboxProbe(const Options&)
{
    const QString title = u"浏览器沙箱"_s;
#ifndef _WIN32
    if (::geteuid() == 0)
        return {info(u"sandbox"_s, title,
                     u"以 root 运行：浏览器引擎只能关闭沙箱运行（柜台请用普通用户）"_s)};
    const QString clone = firstLine(u"/proc/sys/kernel/unprivileged_userns_clone"_s);
    const QString most = firstLine(u"/proc/sys/user/max_user_namespaces"_s);
    // Either setting at 0 fails; files that are missing give empty text and do not count as 0.
    if (clone == u"0"_s || most == u"0"_s)
        return {fail(
            u"sandbox"_s, title,
            u"系统不允许普通用户创建用户命名空间，浏览器沙箱无法启动，页面会一片空白"_s,
            u"以 root 执行：sysctl -w kernel.unprivileged_userns_clone=1 user.max_user_namespaces=15000，并写入 /etc/sysctl.d/"_s)};
    return {pass(u"sandbox"_s, title, u"系统允许浏览器沙箱（用户命名空间可用）"_s)};
#else
    return {info(u"sandbox"_s, title, u"由引擎自行管理"_s)};
#endif
}

// A Debian package's version from dpkg's status file ("" when it is not installed).
QString packageVersion(const QString& package)
{
    QFile status(u"/var/lib/dpkg/status"_s);
    if (!status.open(QIODevice::ReadOnly))
        return {};
    bool inPackage = false;
    const QByteArray wanted = "Package: " + package.toUtf8();
    while (!status.atEnd()) {
        const QByteArray line = status.readLine().trimmed();
        if (line.startsWith("Package: "))
            inPackage = line == wanted || line.startsWith(QByteArray(wanted + ':'));
        else if (inPackage && line.startsWith("Version: "))
            return QString::fromUtf8(line.mid(9));
    }
    return {};
}

QList<Line> versionsProbe(const Options& options)
{
    QList<Line> lines;
    for (const auto& [name, version] : versions(options.engineVersion))
        lines.append(info(u"version."_s + name, u"版本"_s, name + u" "_s + version));
    return lines;
}

// ---- running -------------------------------------------------------------------------

struct Probe
{
    // The group selects probes in runGroup and is the id of a timed-out or failed probe's line.
    QString group;
    QString title;
    std::function<QList<Line>()> run;
    // libfprint reports on GLib's default main context, which the window's thread runs.
    bool callerThread = false;
};

// The order here is the report's order and the index used by runProbe and probeGroup. The server
// probes come from the current settings each time, so indices agree between calls only while the
// settings stay the same. Each lambda copies the options, so a probe does not depend on the
// caller's Options living on.
QList<Probe> probes(const Options& options)
{
    QList<Probe> list;
    list.append({u"settings"_s, u"设置文件"_s, [options] { return settingsProbe(options); }});
    list.append({u"datafolder"_s, u"数据文件夹"_s, [options] { return dataFolderProbe(options); }});
    list.append({u"cards"_s, u"读卡器"_s, [options] { return cardsProbe(options); }});
    list.append({u"finger"_s, u"指纹仪"_s, [options] { return fingerProbe(options); }, true});
    list.append({u"camera"_s, u"摄像头"_s, [options] { return cameraProbe(options); }});
    list.append({u"printers"_s, u"打印机"_s, [options] { return printersProbe(options); }});
    for (const ServerTarget& target : serverTargets(options))
        list.append({u"servers"_s, u"服务器 %1"_s.arg(target.roles.join(u'/')),
                     [options, target] { return serverProbe(options, target); }});
    list.append({u"sandbox"_s, u"浏览器沙箱"_s, [options] { return sandboxProbe(options); }});
    list.append({u"versions"_s, u"版本"_s, [options] { return versionsProbe(options); }});
    return list;
}

// One probe's outcome, shared with its thread (which may outlive a caller that gave up).
struct Slot
{
    QList<Line> lines;
    bool done = false;
};

// Held through a shared_ptr by run and by each worker's task, so a worker finishing after run has
// returned still writes into live memory.
struct Shared
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Slot> slots;
};

// Only std::exception is turned into a fail line, with the probe's group as its id.
QList<Line> guarded(const Probe& probe)
{
    try {
        return probe.run();
    } catch (const std::exception& e) {
        return {fail(probe.group, probe.title, u"检测出错：%1"_s.arg(QString::fromUtf8(e.what())),
                     u"把诊断信息发给技术支持"_s)};
    }
}

} // namespace

// An empty report counts as ok.
bool Report::ok() const
{
    return std::none_of(lines.begin(), lines.end(),
                        [](const Line& l) { return l.status == Status::Fail; });
}

QStringList settingsFiles()
{
    // The user's own file first (its card settings come before the shop's), then the admin
    // file; a portable build has one file for both.
    QStringList files{userSettingsFile()};
    // A portable build gives the same path twice, and then only one file is searched.
    if (settingsFile() != files.first())
        files.append(settingsFile());
    return files;
}

// Builds the probe list, server targets included, just to count it.
int probeCount(const Options& options)
{
    return int(probes(options).size());
}

Report run(const Options& options,
           const std::function<void(int, int, const QList<Line>&)>& progress)
{
    Report report;
    report.started = QDateTime::currentDateTime();
    report.dataFolder = options.dataFolder;
    QElapsedTimer timer;
    timer.start();
    // libcurl's global setup is done before any worker can use libcurl.
    curl_global_init(CURL_GLOBAL_DEFAULT);

    const QList<Probe> list = probes(options);
    auto shared = std::make_shared<Shared>();
    // Sized before any worker starts and never resized, so the workers' indexes stay valid.
    shared->slots.resize(size_t(list.size()));
    // The probes run side by side, each on a worker of its own; results go to `shared`.
    std::vector<std::unique_ptr<BackgroundWork>> workers;
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (list[i].callerThread)
            continue;
        auto& worker = workers.emplace_back(std::make_unique<BackgroundWork>(nullptr));
        worker->post(
            [shared, probe = list[i], i]() -> BackgroundWork::Then {
                QList<Line> lines = guarded(probe);
                std::lock_guard lock(shared->mutex);
                shared->slots[size_t(i)].lines = std::move(lines);
                shared->slots[size_t(i)].done = true;
                shared->changed.notify_all();
                return {};
            },
            {});
    }
    // A probe still running when the wait is over is not waited for: its worker is retired
    // and ends with its probe (every probe has its own time limits) or with the process.
    const auto retireWorkers = qScopeGuard([&workers] {
        for (std::unique_ptr<BackgroundWork>& worker : workers) {
            if (worker->working())
                BackgroundWork::retire(std::move(worker));
        }
        workers.clear();
    });
    // Marks slots already passed to `progress`, so each probe is reported exactly once.
    std::vector<bool> reported(size_t(list.size()), false);
    int done = 0;
    const auto reportDone = [&](qsizetype i, const QList<Line>& lines) {
        reported[size_t(i)] = true;
        ++done;
        if (progress)
            progress(done, int(list.size()), lines);
    };
    // Caller-thread probes run after the workers have been started, so the two overlap.
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (!list[i].callerThread)
            continue;
        QList<Line> lines = guarded(list[i]);
        {
            std::lock_guard lock(shared->mutex);
            shared->slots[size_t(i)].lines = lines;
            shared->slots[size_t(i)].done = true;
        }
        reportDone(i, lines);
    }
    // The timeout starts only after the caller-thread probes have finished.
    const auto deadline = std::chrono::steady_clock::now() + options.probeTimeout;
    while (done < list.size()) {
        const bool cancelled = options.cancel && options.cancel->load();
        if (cancelled || std::chrono::steady_clock::now() >= deadline)
            break;
        // Results are copied under the lock and passed to `progress` outside it, so the callback
        // never holds up workers.
        std::vector<std::pair<qsizetype, QList<Line>>> finished;
        {
            std::unique_lock lock(shared->mutex);
            // Wakes at least every 200 ms to look at cancel and the deadline, then scans all
            // slots, since one notification may cover several finished probes.
            shared->changed.wait_for(lock, std::chrono::milliseconds(200));
            for (qsizetype i = 0; i < list.size(); ++i)
                if (!reported[size_t(i)] && shared->slots[size_t(i)].done)
                    finished.emplace_back(i, shared->slots[size_t(i)].lines);
        }
        for (const auto& [i, lines] : finished)
            reportDone(i, lines);
    }
    {
        // Lines are gathered in probe order, not finishing order; a slot not done gets the
        // timed-out line, so a late worker cannot change a report already assembled.
        std::lock_guard lock(shared->mutex);
        for (qsizetype i = 0; i < list.size(); ++i) {
            if (!shared->slots[size_t(i)].done)
                shared->slots[size_t(i)].lines = {timedOut(options, list[i].group, list[i].title)};
            report.lines.append(shared->slots[size_t(i)].lines);
        }
    }
    report.ms = timer.elapsed();
    return report;
}

// Runs the matching probes one after another on the calling thread, with no overall timeout.
QList<Line> runGroup(const Options& options, const QString& group)
{
    QList<Line> lines;
    for (const Probe& probe : probes(options))
        if (probe.group == group)
            lines.append(guarded(probe));
    return lines;
}

// Uses the same indexing as probeCount and plan; an index out of range gives an empty list.
QList<Line> runProbe(const Options& options, int index)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const QList<Probe> list = probes(options);
    return index >= 0 && index < list.size() ? guarded(list[index]) : QList<Line>{};
}

QString probeGroup(const Options& options, int index)
{
    const QList<Probe> list = probes(options);
    return index >= 0 && index < list.size() ? list[index].group : QString();
}

// Each planned probe carries its group, title, thread flag and a closure running the guarded
// probe, for callers that schedule probes themselves.
QList<PlannedProbe> plan(const Options& options)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    QList<PlannedProbe> planned;
    for (const Probe& probe : probes(options))
        planned.append(
            {probe.group, probe.title, probe.callerThread, [probe] { return guarded(probe); }});
    return planned;
}

Line timedOut(const Options& options, const QString& group, const QString& title)
{
    // The timeout's count divided by 1000 and rounded down: 30000 shows 30, 2500 shows 2.
    return fail(group, title, u"检测在 %1 秒内没有结束"_s.arg(options.probeTimeout.count() / 1000),
                u"该设备或服务没有响应，请检查它的连接或重启它"_s);
}

int receiptWidthMm(const Options& options)
{
    const SettingsView settings{options.settingsFiles};
    bool ok = false;
    // The receipt printer's line in dots, as the ESC/POS receipts use it (8 dots a millimetre).
    const int dots = settings.value(u"PRINT"_s, u"DOTS"_s).trimmed().toInt(&ok);
    // DOTS outside 8 to 4096, or not a number, means 576; at 8 dots a millimetre 576 gives 72 mm
    // and 384 gives 48 mm.
    return (ok && dots >= 8 && dots <= 4096 ? dots : 576) / 8;
}

Line printTestReceipt(const Options& options, const QString& queue)
{
    const QString id = u"printers.test"_s;
    const QString title = u"测试小票"_s;
    QString where;
    QString error;
    http_t* http = connectPrintServer(options, &where, &error);
    if (!http)
        return fail(id, title, error, u"启动打印服务：systemctl start cups；检查 [PRINT] SERVER"_s);
    QByteArray name = queue.toUtf8();
    QString model;
    {
        // An empty queue asks for the default printer; otherwise the named queue's attributes.
        // Either way the name is taken from the answer.
        ipp_t* request =
            ippNewRequest(name.isEmpty() ? IPP_OP_CUPS_GET_DEFAULT : IPP_OP_GET_PRINTER_ATTRIBUTES);
        if (!name.isEmpty())
            ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                         CupsPrinterUri(QString::fromUtf8(name)).constData());
        ipp_t* answer = cupsDoRequest(http, request, "/");
        if (answer) {
            if (ipp_attribute_t* a = ippFindAttribute(answer, "printer-name", IPP_TAG_NAME))
                name = ippGetString(a, 0, nullptr);
            if (ipp_attribute_t* a =
                    ippFindAttribute(answer, "printer-make-and-model", IPP_TAG_TEXT))
                model = QString::fromUtf8(ippGetString(a, 0, nullptr));
            ippDelete(answer);
        }
        // Statuses above the successful range count as failure, as do a missing answer and a
        // missing name.
        if (!answer || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE || name.isEmpty()) {
            httpClose(http);
            return fail(id, title,
                        queue.isEmpty() ? u"打印服务 %1 没有默认打印机"_s.arg(where)
                                        : u"打印服务 %1 中没有打印机 %2"_s.arg(where, queue),
                        u"用 lpstat -p 查看打印机名称"_s);
        }
    }
    const bool raw = IsRawQueueModel(model);
    const int mm = receiptWidthMm(options);
    // 12 dots per character: 72 mm gives 576 dots and 48 columns.
    const int columns = mm * 8 / 12;
    QByteArray numbers;
    QByteArray ruler;
    for (int c = 0; c < columns; ++c) {
        // '|' marks every tenth column, '+' every fifth, '-' the rest.
        ruler.append(c % 10 == 0 ? '|' : c % 5 == 0 ? '+' : '-');
        if (c % 10 == 0) {
            const QByteArray n = QByteArray::number(c);
            // A number is written at its column only if the previous one has ended: for 48 columns
            // the row reads 0, 10, 20, 30 and 40, each padded to its column.
            if (numbers.size() <= c) {
                numbers.append(QByteArray(c - numbers.size(), ' '));
                numbers.append(n);
            }
        }
    }
    // Cut to the ruler's width, so a number near the edge cannot make the line longer.
    numbers.truncate(columns);
    const QByteArray text = "ShopShell test receipt / " + QByteArray::number(mm) + " mm, " +
                            QByteArray::number(columns) + " columns\n" + numbers + "\n" + ruler +
                            "\n";
    QByteArray job;
    const char* format = CUPS_FORMAT_TEXT;
    // A driverless queue gets ESC/POS: reset, the text, three line feeds, the cash drawer pulse
    // and a cut; a queue with a driver gets the text only.
    if (raw) {
        format = CUPS_FORMAT_RAW;
        job = kEscPosReset + text + "\n\n\n" + kCashDrawerPulse + kEscPosCut;
    } else {
        job = text;
    }
    const int jobId = cupsCreateJob(http, name.constData(), "ShopShell test receipt", 0, nullptr);
    bool sent =
        jobId > 0 &&
        cupsStartDocument(http, name.constData(), jobId, "test", format, 1) ==
            HTTP_STATUS_CONTINUE &&
        cupsWriteRequestData(http, job.constData(), size_t(job.size())) == HTTP_STATUS_CONTINUE;
    // cupsFinishDocument is called even when an earlier step failed, so the job is closed; it
    // comes before `&& sent` so that it always runs.
    sent = cupsFinishDocument(http, name.constData()) == IPP_STATUS_OK && sent;
    // The reason is read before the connection is closed.
    const QString reason = QString::fromUtf8(cupsLastErrorString());
    httpClose(http);
    const QString printer = QString::fromUtf8(name);
    if (!sent)
        return fail(
            id, title, u"打印机 %1 没有接受测试小票：%2"_s.arg(printer, reason),
            u"检查打印机状态：lpstat -p %1；恢复队列：cupsenable %1; cupsaccept %1"_s.arg(printer));
    return pass(
        id, title,
        raw ? u"已向 %1 发送测试小票（%2 mm 标尺，ESC/POS）和钱箱脉冲"_s.arg(printer).arg(mm)
            : u"已向 %1 发送测试小票（%2 mm 标尺，经驱动打印；有驱动的队列不发钱箱脉冲）"_s
                  .arg(printer)
                  .arg(mm));
}

QList<QPair<QString, QString>> versions(const QString& engineVersion)
{
    QList<QPair<QString, QString>> list;
    list.append({u"ShopShell"_s, QString::number(AppVersion)});
    // The engine version appears only when the caller knows it.
    if (!engineVersion.isEmpty())
        list.append({u"Chromium"_s, engineVersion});
    list.append({u"Qt"_s, QString::fromLatin1(qVersion())});
    const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
    list.append({u"libcurl"_s,
                 QString::fromLatin1(curl->version) +
                     (curl->ssl_version ? u" ("_s + QString::fromLatin1(curl->ssl_version) + u')'
                                        : QString())});
    // Read from dpkg's status file, so a system without it reports the package as not installed.
    const QString pcsc = packageVersion(u"libpcsclite1"_s);
    list.append({u"pcsc-lite"_s, pcsc.isEmpty() ? u"未安装"_s : pcsc});
    const QString fprint = packageVersion(u"libfprint-2-2"_s);
    list.append({u"libfprint"_s, fprint.isEmpty() ? u"未安装"_s : fprint});
    list.append({u"系统"_s, QSysInfo::prettyProductName() + u", "_s + QSysInfo::kernelType() +
                                u' ' + QSysInfo::kernelVersion()});
    return list;
}

QString statusText(Status status)
{
    switch (status) {
    case Status::Pass:
        return u"通过"_s;
    case Status::Fail:
        return u"失败"_s;
    case Status::NotConfigured:
        return u"未配置"_s;
    case Status::Info:
        return u"信息"_s;
    }
    return {};
}

QString reportText(const Report& report)
{
    QString text = u"ShopShell 设备检测 %1（用时 %2 秒）\n数据文件夹：%3\n\n"_s.arg(
        report.started.toString(u"yyyy-MM-dd HH:mm:ss"_s),
        QString::number(double(report.ms) / 1000.0, 'f', 1), report.dataFolder);
    int failures = 0;
    for (const Line& line : report.lines) {
        // Advice lines appear only under failures, indented beneath them.
        text += u"[%1] %2：%3\n"_s.arg(statusText(line.status), line.title, line.detail);
        if (line.status == Status::Fail) {
            ++failures;
            text += u"       处理办法：%1\n"_s.arg(line.advice);
        }
    }
    text += failures == 0 ? u"\n结果：全部通过\n"_s : u"\n结果：%1 项失败\n"_s.arg(failures);
    return text;
}

QJsonObject reportJson(const Report& report)
{
    QJsonArray checks;
    for (const Line& line : report.lines) {
        // Indexed by the status's value, which assumes Pass, Fail, NotConfigured and Info are 0 to
        // 3 in that order.
        static const char* const names[] = {"pass", "fail", "unconfigured", "info"};
        QJsonObject o{{u"id"_s, line.id},
                      {u"title"_s, line.title},
                      {u"status"_s, QString::fromLatin1(names[int(line.status)])},
                      {u"detail"_s, line.detail}};
        // Advice is omitted when empty, which is always so for lines other than failures.
        if (!line.advice.isEmpty())
            o.insert(u"advice"_s, line.advice);
        checks.append(o);
    }
    return {{u"ok"_s, report.ok()},     {u"started"_s, report.started.toString(Qt::ISODate)},
            {u"ms"_s, report.ms},       {u"dataFolder"_s, report.dataFolder},
            {u"version"_s, AppVersion}, {u"checks"_s, checks}};
}

} // namespace shopshell::check
