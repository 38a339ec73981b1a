/*
 * Runs a private PC/SC service with two virtual readers and virtual card processes for smart-card
 * tests. The constructor, reached once through instance(), probes whether unshare can make a mount
 * namespace and fixes the socket path the client library will use; start() then writes the reader
 * configuration, launches pcscd and waits until it lists both readers. insert() and remove() start
 * and end one card process per slot and wait through waitForCard until the reader sees the change;
 * stop() ends the cards first, then pcscd. error() holds the reason for the last failure.
 */
#include "PcscTestBed.h"

#include "TestPaths.h"

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStandardPaths>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

using namespace Qt::StringLiterals;

namespace shopshell::test {

namespace {

// Generous ends for waits on causes, so a broken set-up fails instead of hanging.
constexpr int kStartMs = 60000;
constexpr int kCardMs = 30000;

bool portFree(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // INADDR_ANY is used for the check, so a port held on any address counts as taken.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
}

// A free port whose successor is free as well (the driver's second slot).
int freePortPair()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = 0;
        socklen_t len = sizeof(a);
        int port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        ::close(fd);
        // The kernel's choice is kept only when it and the next port both bind, e.g. 40000 and
        // 40001; 65535 is refused because it has no successor. Both are free only at the moment of
        // the check.
        if (port > 0 && port < 65535 && portFree(port) && portFree(port + 1))
            return port;
    }
    return 0;
}

} // namespace

PcscTestBed& PcscTestBed::instance()
{
    // Built on the first call and destroyed at exit, which stops pcscd and removes the folder.
    static PcscTestBed bed;
    return bed;
}

PcscTestBed::PcscTestBed()
    : m_folder(QDir::tempPath() + u"/shopshell-pcsc-"_s + QString::number(::getpid()))
{
    QDir().mkpath(m_folder + u"/run"_s);
    QDir().mkpath(m_folder + u"/conf"_s);
    // Where mount namespaces are refused (a container without the right), a root test
    // runs its pcscd on the machine's own socket, provided no other pcscd has it.
    QProcess probe;
    QStringList args{u"--mount"_s, u"--propagation"_s, u"private"_s, u"true"_s};
    if (::geteuid() != 0)
        args.prepend(u"--map-root-user"_s);
    // unshare running true succeeds only when a private mount namespace can be made, which decides
    // how start() runs pcscd.
    probe.start(u"unshare"_s, args);
    m_private = probe.waitForFinished(30000) && probe.exitStatus() == QProcess::NormalExit &&
                probe.exitCode() == 0;
    m_socket = m_private ? m_folder + u"/run/pcscd/pcscd.comm"_s : u"/run/pcscd/pcscd.comm"_s;
    // The client library reads this once, at its first connection to the service.
    qputenv("PCSCLITE_CSOCK_NAME", m_socket.toLocal8Bit());
}

PcscTestBed::~PcscTestBed()
{
    stop();
    QDir(m_folder).removeRecursively();
}

QString PcscTestBed::folder() const
{
    return m_folder;
}

QString PcscTestBed::readerName(int slot)
{
    return u"Virtual PCD 00 0"_s + QString::number(slot);
}

bool PcscTestBed::running() const
{
    return m_pcscd && m_pcscd->state() != QProcess::NotRunning;
}

bool PcscTestBed::start()
{
    if (running())
        return true;
    m_error.clear();
    m_port = freePortPair();
    if (m_port == 0) {
        m_error = u"no free port pair"_s;
        return false;
    }
    if (m_private) {
        // A socket left from an earlier run would pass the existence check in the wait below
        // before the new pcscd is up, so the folder is cleared.
        QDir(m_folder + u"/run/pcscd"_s).removeRecursively();
    } else if (::geteuid() != 0 || QFile::exists(m_socket)) {
        m_error = u"no mount namespace for a private pcscd, and the machine's socket is "
                  u"taken or not ours"_s;
        return false;
    }
    QFile conf(m_folder + u"/conf/vpcd"_s);
    if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        m_error = u"cannot write the reader configuration"_s;
        return false;
    }
    // The driver's port goes into both DEVICENAME and CHANNELID; the card for slot 1 uses the port
    // after it.
    conf.write(QStringLiteral("FRIENDLYNAME \"Virtual PCD\"\n"
                              "DEVICENAME   /dev/null:%1\n"
                              "LIBPATH      /usr/lib/pcsc/drivers/serial/libifdvpcd.so\n"
                              "CHANNELID    %1\n")
                   .arg(m_port)
                   .toLatin1());
    conf.close();

    m_pcscd = std::make_unique<QProcess>();
    m_pcscd->setProcessChannelMode(QProcess::MergedChannels);
    m_pcscd->setStandardOutputFile(m_folder + u"/pcscd.log"_s);
    if (m_private) {
        QStringList args{u"--mount"_s, u"--propagation"_s, u"private"_s};
        // Without root, a user namespace gives the right to mount inside it.
        if (::geteuid() != 0)
            args.prepend(u"--map-root-user"_s);
        // The paths reach the script as $1 and $2 (the second "sh" is $0), so they need no quoting
        // inside it. Binding the run folder over /run puts pcscd's socket at m_socket, and exec
        // lets pcscd replace the shell, so the signals stop() sends go to pcscd.
        args << u"sh"_s << u"-c"_s << u"mount --bind \"$1\" /run && exec pcscd -f -c \"$2\""_s
             << u"sh"_s << m_folder + u"/run"_s << m_folder + u"/conf"_s;
        m_pcscd->start(u"unshare"_s, args);
    } else {
        m_pcscd->start(u"pcscd"_s, {u"-f"_s, u"-c"_s, m_folder + u"/conf"_s});
    }
    if (!m_pcscd->waitForStarted(kStartMs)) {
        m_error = u"unshare/pcscd did not start"_s;
        m_pcscd.reset();
        return false;
    }
    // Ready when the service lists both readers of the driver.
    const QDeadlineTimer deadline(kStartMs);
    while (!deadline.hasExpired()) {
        // waitForFinished(50) both paces the loop and detects a pcscd that ended, whose merged
        // output in pcscd.log becomes the error.
        if (m_pcscd->waitForFinished(50)) {
            QFile log(m_folder + u"/pcscd.log"_s);
            log.open(QIODevice::ReadOnly);
            m_error = u"pcscd ended: "_s + QString::fromLocal8Bit(log.readAll());
            m_pcscd.reset();
            return false;
        }
        if (!QFile::exists(m_socket))
            continue;
        SCARDCONTEXT context = 0;
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) !=
            SCARD_S_SUCCESS)
            continue;
        // The first call asks for the needed size and the second fills the buffer; the names come
        // back NUL-separated, and converting the whole buffer keeps every name for contains().
        DWORD size = 0;
        const LONG rv = SCardListReaders(context, nullptr, nullptr, &size);
        std::string names(size, '\0');
        if (rv == SCARD_S_SUCCESS)
            SCardListReaders(context, nullptr, names.data(), &size);
        SCardReleaseContext(context);
        const QString all = QString::fromLocal8Bit(names.c_str(), qsizetype(names.size()));
        if (all.contains(readerName(0)) && all.contains(readerName(1)))
            return true;
    }
    m_error = u"pcscd did not list the virtual readers in time"_s;
    stop();
    return false;
}

void PcscTestBed::stop()
{
    // Cards are ended before pcscd; each process gets terminate(), then kill() when it has not
    // ended within the wait.
    for (int slot = 0; slot < 2; ++slot) {
        if (m_cards[slot]) {
            m_cards[slot]->terminate();
            if (!m_cards[slot]->waitForFinished(10000))
                m_cards[slot]->kill();
            m_cards[slot]->waitForFinished(10000);
            m_cards[slot].reset();
        }
    }
    if (m_pcscd) {
        m_pcscd->terminate();
        if (!m_pcscd->waitForFinished(15000)) {
            m_pcscd->kill();
            m_pcscd->waitForFinished(10000);
        }
        m_pcscd.reset();
    }
}

bool PcscTestBed::insert(int slot, Card card, const QString& stateFile)
{
    // start() is called on demand, so the first insert also brings up pcscd.
    if (slot < 0 || slot > 1 || !start())
        return false;
    // An existing card on the slot is removed first so each slot has at most one card process.
    if (m_cards[slot] && !remove(slot))
        return false;
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->setStandardOutputFile(QProcess::nullDevice());
    // The card for slot s talks to port m_port + s, e.g. 40001 for slot 1 when m_port is 40000;
    // stdout is discarded and stderr shown.
    process->start(u"python3"_s,
                   {sourceDir() + u"/tests/support/vicc_card.py"_s, u"--port"_s,
                    QString::number(m_port + slot), u"--kind"_s,
                    card == Card::M1 ? u"m1"_s : u"sle4442"_s, u"--state"_s, stateFile});
    if (!process->waitForStarted(kStartMs)) {
        m_error = u"the virtual card did not start"_s;
        return false;
    }
    m_cards[slot] = std::move(process);
    return waitForCard(slot, true);
}

bool PcscTestBed::remove(int slot)
{
    if (slot < 0 || slot > 1)
        return false;
    if (m_cards[slot]) {
        m_cards[slot]->terminate();
        if (!m_cards[slot]->waitForFinished(10000))
            m_cards[slot]->kill();
        m_cards[slot]->waitForFinished(10000);
        m_cards[slot].reset();
    }
    // With no pcscd running there is no reader to ask, so ending the card process is enough.
    return !running() || waitForCard(slot, false);
}

bool PcscTestBed::waitForCard(int slot, bool present)
{
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return false;
    const QByteArray name = readerName(slot).toLocal8Bit();
    SCARD_READERSTATE state;
    std::memset(&state, 0, sizeof(state));
    state.szReader = name.constData();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const QDeadlineTimer deadline(kCardMs);
    bool reached = false;
    while (!deadline.hasExpired()) {
        // Each call blocks up to 500 ms; a timeout means no change and the loop goes on, while any
        // other error ends the wait as failed.
        const LONG rv = SCardGetStatusChange(context, 500, &state, 1);
        if (rv != SCARD_S_SUCCESS && rv != static_cast<LONG>(SCARD_E_TIMEOUT))
            break;
        const bool isPresent = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
        if (isPresent == present) {
            reached = true;
            break;
        }
        // Feeding back the reported state, minus the changed flag, as the known state makes the
        // next call wait for a real change.
        state.dwCurrentState = state.dwEventState & ~DWORD(SCARD_STATE_CHANGED);
    }
    SCardReleaseContext(context);
    if (!reached)
        m_error = u"the reader did not report the card "_s + (present ? u"present"_s : u"gone"_s);
    return reached;
}

QJsonObject PcscTestBed::readState(const QString& stateFile)
{
    QFile f(stateFile);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // A missing file gives an empty object, as does text that is not a JSON object.
    return QJsonDocument::fromJson(f.readAll()).object();
}

bool PcscTestBed::writeState(const QString& stateFile, const QJsonObject& state)
{
    // QSaveFile writes to a temporary file and renames it on commit(), so a reader of the state
    // file does not see a half-written one.
    QSaveFile f(stateFile);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.write(QJsonDocument(state).toJson(QJsonDocument::Compact));
    return f.commit();
}

} // namespace shopshell::test
