/*
 * Runs a private CUPS scheduler as root inside a temporary folder, so tests can print without
 * touching the system's queues, listening only on a Unix socket in that folder. start() builds the
 * folders, a program folder that links the system's filters and backends plus two shell backends,
 * and both configuration files, then launches cupsd, points this process's CUPS client at the
 * socket and polls until a connection succeeds. After a successful start, the add and set helpers
 * drive lpadmin against that socket, while jobCount and lastJob query jobs over IPP directly. The
 * destructor stops cupsd and deletes the per-queue cups-pdf files written under /etc/cups.
 */
#include "CupsTestServer.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cups/cups.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

using namespace Qt::StringLiterals;

namespace shopshell::test {

namespace {

// Truncates any old content; succeeds only if the file opens and the number of bytes written
// equals the UTF-8 size, so a short write counts as failure.
bool writeFile(const QString& path, const QString& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(text.toUtf8()) == text.toUtf8().size();
}

// Folders the scheduler's filters (run as user lp) must reach.
bool openTo(const QString& path, mode_t mode, bool groupLp)
{
    const QByteArray native = QFile::encodeName(path);
    // Ownership changes before the mode, so a mode such as 01770 takes effect once the folder
    // belongs to root:lp; a missing lp group fails the whole call.
    if (groupLp) {
        const group* lp = getgrnam("lp");
        if (!lp || chown(native.constData(), 0, lp->gr_gid) != 0)
            return false;
    }
    return chmod(native.constData(), mode) == 0;
}

// A backend that plays a printer in trouble: its address says which state reasons it reports
// and how it ends the job.
const char* const kStateBackend = R"(#!/bin/sh
if [ $# -eq 0 ]; then
    echo 'direct shopshelltest "Unknown" "ShopShell test printer"'
    exit 0
fi
wanted=${DEVICE_URI#shopshelltest:/}
reasons=${wanted%%\?*}
case $wanted in *exit=*) code=${wanted##*exit=} ;; *) code=0 ;; esac
if [ -n "$6" ]; then cat "$6" >/dev/null; else cat >/dev/null; fi
for reason in $(echo "$reasons" | tr ',' ' '); do echo "STATE: +$reason" >&2; done
# A printer that reports offline takes a moment to give up, as a real one does.
case $reasons in *offline*) sleep 2 ;; esac
exit "$code"
)";

// A backend that keeps what the driver sends: each job's data as the file "job-<id>" in the
// folder its address names (written beside it first, so the file appears whole).
const char* const kCaptureBackend = R"(#!/bin/sh
if [ $# -eq 0 ]; then
    echo 'direct shopshellcapture "Unknown" "ShopShell capturing printer"'
    exit 0
fi
dir=${DEVICE_URI#shopshellcapture:}
if [ -n "$6" ]; then cat "$6"; else cat; fi >"$dir/job-$1.part" || exit 1
mv "$dir/job-$1.part" "$dir/job-$1"
)";

// The scheduler's programs: the system's, with the test backends beside its backends.
bool makeServerBin(const QString& bin)
{
    // Every system folder except backend becomes a symlink; backend is a real folder so the two
    // test backends can sit beside individually linked system backends, and any link that cannot
    // be made, for example because the name already exists, aborts the layout.
    const QDir system(u"/usr/lib/cups"_s);
    if (!QDir().mkpath(bin + u"/backend"_s))
        return false;
    for (const QString& entry : system.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (entry != u"backend"_s && !QFile::link(system.filePath(entry), bin + u'/' + entry))
            return false;
    }
    const QDir backends(system.filePath(u"backend"_s));
    for (const QString& entry : backends.entryList(QDir::Files | QDir::NoDotAndDotDot)) {
        if (!QFile::link(backends.filePath(entry), bin + u"/backend/"_s + entry))
            return false;
    }
    // The file names match the device URI schemes used later, since cupsd runs the backend named
    // after a queue's scheme.
    const QString test = bin + u"/backend/shopshelltest"_s;
    const QString capture = bin + u"/backend/shopshellcapture"_s;
    // writeFile leaves the scripts without execute bits, so the chmods to 0755 that follow are
    // what make them runnable; the chain stops at the first failure.
    return writeFile(test, QString::fromUtf8(kStateBackend)) &&
           writeFile(capture, QString::fromUtf8(kCaptureBackend)) && openTo(bin, 0755, false) &&
           openTo(bin + u"/backend"_s, 0755, false) && openTo(test, 0755, false) &&
           openTo(capture, 0755, false);
}

} // namespace

CupsTestServer::CupsTestServer() : m_dir(QDir::tempPath() + u"/shopshell-cups-XXXXXX"_s) {}

// Asks cupsd to end and gives it 10 s, then kills it and waits up to 5 s more; the cups-pdf files
// are removed even when cupsd never started.
CupsTestServer::~CupsTestServer()
{
    if (m_cupsd && m_cupsd->state() != QProcess::NotRunning) {
        m_cupsd->terminate();
        if (!m_cupsd->waitForFinished(10000)) {
            m_cupsd->kill();
            m_cupsd->waitForFinished(5000);
        }
    }
    for (const QString& conf : std::as_const(m_cupsPdfConfs))
        QFile::remove(conf);
}

// The same path serves as cupsd's Listen address, as the client's server name and as the -h
// argument of every tool run by client().
QString CupsTestServer::socketPath() const
{
    return m_dir.filePath(u"cups.sock"_s);
}

void CupsTestServer::use() const
{
    // setenv overwrites any existing CUPS_SERVER.
    const QByteArray server = QFile::encodeName(socketPath());
    // The variable reaches every thread's client; cupsSetServer this thread's at once.
    setenv("CUPS_SERVER", server.constData(), 1);
    cupsSetServer(server.constData());
}

bool CupsTestServer::start()
{
    // Checked in this order so the cheapest and most basic failures are reported first; each
    // failure leaves its reason in m_error.
    if (geteuid() != 0) {
        m_error = u"cupsd has to run as root for these tests"_s;
        return false;
    }
    if (!QFileInfo::exists(u"/usr/sbin/cupsd"_s)) {
        m_error = u"/usr/sbin/cupsd is not installed (package cups)"_s;
        return false;
    }
    if (!m_dir.isValid()) {
        m_error = u"no temporary folder"_s;
        return false;
    }
    const QDir dir(m_dir.path());
    for (const char* sub : {"conf", "spool", "cache", "state", "tmp", "log", "out"}) {
        if (!dir.mkpath(QString::fromLatin1(sub))) {
            m_error = u"cannot make the scheduler's folders"_s;
            return false;
        }
    }
    // The folder root, conf and out get 0755 so user lp can traverse them; tmp gets 01770 owned by
    // group lp so filters can create files there while the sticky bit keeps them from removing
    // each other's.
    if (!openTo(m_dir.path(), 0755, false) || !openTo(dir.filePath(u"conf"_s), 0755, false) ||
        !openTo(dir.filePath(u"tmp"_s), 01770, true) ||
        !openTo(dir.filePath(u"out"_s), 0755, false)) {
        m_error = u"cannot open the scheduler's folders to user lp"_s;
        return false;
    }
    const QString root = m_dir.path();
    if (!makeServerBin(dir.filePath(u"bin"_s))) {
        m_error = u"cannot lay out the scheduler's programs"_s;
        return false;
    }
    // Every path the scheduler keeps state in is placed under the temporary folder, and FileDevice
    // No refuses file: device URIs.
    const QString files = u"ServerRoot %1/conf\n"
                          u"ServerBin %1/bin\n"
                          u"RequestRoot %1/spool\n"
                          u"CacheDir %1/cache\n"
                          u"StateDir %1/state\n"
                          u"TempDir %1/tmp\n"
                          u"AccessLog %1/log/access_log\n"
                          u"ErrorLog %1/log/error_log\n"
                          u"PageLog %1/log/page_log\n"
                          u"Printcap %1/printcap\n"
                          u"Sandboxing Relaxed\n"
                          u"SystemGroup root\n"
                          u"PeerCred on\n"
                          u"FileDevice No\n"_s.arg(root);
    // The only Listen line is the socket, and with DefaultAuthType None plus an allow-all
    // location, requests such as lpadmin's are not asked to authenticate.
    const QString daemon = u"LogLevel debug\n"
                           u"Listen %1\n"
                           u"Browsing No\n"
                           u"WebInterface No\n"
                           u"DefaultAuthType None\n"
                           u"<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                           u"<Policy default>\n  <Limit All>\n    Order deny,allow\n"
                           u"  </Limit>\n</Policy>\n"_s.arg(socketPath());
    if (!writeFile(dir.filePath(u"conf/cups-files.conf"_s), files) ||
        !writeFile(dir.filePath(u"conf/cupsd.conf"_s), daemon)) {
        m_error = u"cannot write the scheduler's configuration"_s;
        return false;
    }
    // Both output channels go to log/cupsd.out; -f keeps cupsd in the foreground so QProcess can
    // watch and stop it, and -c and -s name the two files written above.
    m_cupsd = std::make_unique<QProcess>();
    m_cupsd->setProcessChannelMode(QProcess::MergedChannels);
    m_cupsd->setStandardOutputFile(dir.filePath(u"log/cupsd.out"_s));
    m_cupsd->start(u"/usr/sbin/cupsd"_s, {u"-f"_s, u"-c"_s, dir.filePath(u"conf/cupsd.conf"_s),
                                          u"-s"_s, dir.filePath(u"conf/cups-files.conf"_s)});
    if (!m_cupsd->waitForStarted(10000)) {
        m_error = u"cupsd did not start: "_s + m_cupsd->errorString();
        return false;
    }
    use();
    // Ready when it answers on its socket.
    const QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        if (m_cupsd->state() == QProcess::NotRunning) {
            m_error = u"cupsd stopped: "_s + log();
            return false;
        }
        if (QFileInfo::exists(socketPath())) {
            http_t* http =
                httpConnect2(QFile::encodeName(socketPath()).constData(), ippPort(), nullptr,
                             AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 1000, nullptr);
            if (http) {
                httpClose(http);
                return true;
            }
        }
        QThread::msleep(50);
    }
    m_error = u"cupsd did not answer: "_s + log();
    return false;
}

// Waits up to 30 s; a tool that crashed or did not finish counts as failed even if its exit code
// reads zero, and the merged output is returned whether or not it succeeded.
QString CupsTestServer::client(const QString& program, const QStringList& arguments, bool* ok)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, QStringList{u"-h"_s, socketPath()} + arguments);
    const bool finished = process.waitForFinished(30000);
    const QString output = QString::fromUtf8(process.readAllStandardOutput());
    if (!finished || process.exitCode() != 0)
        qWarning("%s failed: %s", qPrintable(program), qPrintable(output));
    if (ok)
        *ok = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!finished)
        process.kill();
    return output;
}

QString CupsTestServer::outputDir(const QString& name) const
{
    return m_dir.filePath(u"out/"_s + name);
}

bool CupsTestServer::addPdfPrinter(const QString& name, const QString& ppd)
{
    // cups-pdf reads its settings from a fixed folder, not the scheduler's: for the device
    // "cups-pdf:/NAME" the file /etc/cups/cups-pdf-NAME.conf. One such file per test
    // queue, removed again at the end, leaves the system's own cups-pdf.conf alone.
    const QString conf = u"/etc/cups/cups-pdf-"_s + name + u".conf"_s;
    // The output folder is made and opened before the configuration is written, and the path is
    // recorded before writing so the destructor removes it even if the write fails halfway.
    const QString out = outputDir(name);
    if (!QDir().mkpath(out) || !openTo(out, 0755, false))
        return false;
    m_cupsPdfConfs.append(conf);
    // Finished files go to the queue's out folder, while cups-pdf's spool and log stay in the
    // temporary folder.
    if (!writeFile(conf, u"Out %1\nSpool %2/cups-pdf-spool\nLog %2/log\nLogType 7\n"_s.arg(
                             out, m_dir.path())))
        return false;
    bool ok = false;
    // pdftocairo keeps the text (Chinese included) through the driver's PostScript step.
    client(u"lpadmin"_s,
           {u"-p"_s, name, u"-E"_s, u"-v"_s, u"cups-pdf:/"_s + name, u"-P"_s,
            ppd.isEmpty() ? u"/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd"_s : ppd, u"-o"_s,
            u"pdftops-renderer-default=pdftocairo"_s},
           &ok);
    return ok;
}

// No -P is given, so the queue is made without a PPD.
bool CupsTestServer::addRawPrinter(const QString& name, const QString& deviceUri)
{
    bool ok = false;
    client(u"lpadmin"_s, {u"-p"_s, name, u"-E"_s, u"-v"_s, deviceUri}, &ok);
    return ok;
}

bool CupsTestServer::addPrinter(const QString& name, const QString& deviceUri, const QString& ppd,
                                const QStringList& options)
{
    bool ok = false;
    // Extra options are appended after the PPD and passed to lpadmin unchanged.
    client(u"lpadmin"_s,
           QStringList{u"-p"_s, name, u"-E"_s, u"-v"_s, deviceUri, u"-P"_s, ppd} + options, &ok);
    return ok;
}

bool CupsTestServer::addCapturePrinter(const QString& name, const QString& ppd)
{
    // The backend runs as user lp.
    const QString out = outputDir(name);
    // 0770 with group lp lets the capture backend, running as lp, write into the folder; for a
    // queue named cap, job 7 appears as out/cap/job-7 once job-7.part is renamed.
    if (!QDir().mkpath(out) || !openTo(out, 0770, true))
        return false;
    return addPrinter(name, u"shopshellcapture:"_s + out, ppd);
}

QString CupsTestServer::stateDevice(const QStringList& reasons, int exitCode)
{
    // For reasons {media-empty, offline} and exitCode 4 this gives
    // shopshelltest:/media-empty,offline?exit=4; the backend strips the scheme, takes the text
    // before ? as reasons, reports STATE: +media-empty and STATE: +offline, waits 2 s because
    // offline is listed, and exits 4. With no reasons it reports nothing and exits with the given
    // code.
    return u"shopshelltest:/%1?exit=%2"_s.arg(reasons.join(u','), QString::number(exitCode));
}

bool CupsTestServer::setDefault(const QString& name)
{
    bool ok = false;
    client(u"lpadmin"_s, {u"-d"_s, name}, &ok);
    return ok;
}

int CupsTestServer::jobCount(const QString& queue, bool activeOnly) const
{
    // Opens its own connection with a 5 s timeout and returns -1 if that fails; an empty queue
    // name counts jobs on every queue, and a zero for myjobs includes every user's jobs.
    http_t* http = httpConnect2(QFile::encodeName(socketPath()).constData(), ippPort(), nullptr,
                                AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 5000, nullptr);
    if (!http)
        return -1;
    cups_job_t* jobs = nullptr;
    const QByteArray name = queue.toUtf8();
    const int count = cupsGetJobs2(http, &jobs, queue.isEmpty() ? nullptr : name.constData(), 0,
                                   activeOnly ? CUPS_WHICHJOBS_ACTIVE : CUPS_WHICHJOBS_ALL);
    cupsFreeJobs(count, jobs);
    httpClose(http);
    return count;
}

QMap<QString, QString> CupsTestServer::lastJob(const QString& queue) const
{
    QMap<QString, QString> found;
    http_t* http = httpConnect2(QFile::encodeName(socketPath()).constData(), ippPort(), nullptr,
                                AF_UNSPEC, HTTP_ENCRYPTION_IF_REQUESTED, 1, 5000, nullptr);
    if (!http)
        return found;
    cups_job_t* jobs = nullptr;
    const QByteArray name = queue.toUtf8();
    const int count = cupsGetJobs2(http, &jobs, name.constData(), 0, CUPS_WHICHJOBS_ALL);
    // Job ids are positive, so 0 means the queue has no jobs and the map stays empty.
    int newest = 0;
    for (int i = 0; i < count; ++i)
        newest = std::max(newest, jobs[i].id);
    cupsFreeJobs(count, jobs);
    if (newest > 0) {
        ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
        // The job with the highest id is taken as the newest, whatever its state, and is looked up
        // through its job URI.
        const QByteArray uri = "ipp://localhost/jobs/" + QByteArray::number(newest);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.constData());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                     cupsUser());
        ipp_t* response = cupsDoRequest(http, request, "/");
        // Attributes the response lacks are left out of the map; integer values such as copies
        // become decimal text, and every other attribute contributes only its first value as a
        // string.
        for (const char* attribute : {"job-name", "copies", "document-format", "media"}) {
            ipp_attribute_t* value = ippFindAttribute(response, attribute, IPP_TAG_ZERO);
            if (!value)
                continue;
            found[QString::fromLatin1(attribute)] =
                ippGetValueTag(value) == IPP_TAG_INTEGER
                    ? QString::number(ippGetInteger(value, 0))
                    : QString::fromUtf8(ippGetString(value, 0, nullptr));
        }
        ippDelete(response);
    }
    httpClose(http);
    return found;
}

QString CupsTestServer::log() const
{
    // Returns at most the last 8000 bytes of the scheduler's error log, or an empty string if it
    // cannot be read.
    QFile file(m_dir.filePath(u"log/error_log"_s));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll().right(8000));
}

} // namespace shopshell::test
