/*
 * Builds what the punch clock needs from the running program's settings, makes the shell's punch
 * queue, and opens the punch clock modally. defaultAttendanceServices fills the service bundle,
 * while the queue's clock-in address is looked up again each time it is asked for. runPunchClock
 * gives the token to the queue before the window is built, then blocks until the window closes.
 */
#include "attendance/AttendanceWindow.h"

#include "attendance/AttendanceApi.h"
#include "attendance/PunchQueue.h"
#include "attendance/SoundPlayer.h"
#include "attendance/TForm_KQDK.h"
#include "common/AppDir.h"
#include "common/Clock.h"
#include "common/Http.h"
#include "common/Settings.h"

namespace shopshell {

AttendanceServices defaultAttendanceServices(IDialogs& dialogs,
                                             std::function<void(const QString&)> reportError,
                                             QWidget* parent, kq::PunchQueue* punchQueue)
{
    // Read once, so the http factory and the api, https and image bases all come from the same
    // reading of the hosts.
    const Hosts hosts = ReadHosts();
    return AttendanceServices{
        .dialogs = dialogs,
        .clock = systemClock(),
        .httpFactory = cancellableHttpClients(hosts),
        .readerFactory = configuredFingerEngineFactory(systemClock()),
        .sound = systemSoundPlayer(),
        .libraryFile = dataFile(QStringLiteral("finger.fpl")),
        .settingsFile = userSettingsFile(),
        .soundFile = appFile(QStringLiteral("kq.wav")),
        .apiBase = hosts.api,
        .apiTlsBase = hosts.apiTls,
        .imgBase = hosts.img,
        .reportError = std::move(reportError),
        .parent = parent,
        .syncInFlight = fingerSyncInFlight(settingsFile()),
        .punchQueue = punchQueue,
        .dataFolder = dataDir(),
    };
}

std::unique_ptr<kq::PunchQueue> makePunchQueue()
{
    return std::make_unique<kq::PunchQueue>(kq::PunchQueue::Services{
        .clock = systemClock(),
        .httpFactory = cancellableHttpClients(ReadHosts()),
        .clockInUrl =
            [] {
                // Reads the hosts on every call, not once when the queue is made.
                QString url = ReadHosts().api;
                url += kq::kPathClockIn;
                return url;
            },
        .folder = dataFile(QStringLiteral("punches")),
    });
}

void runPunchClock(const AttendanceServices& services, const QString& token)
{
    // The shell's queue, when given, gets this session's token before the window opens, so punches
    // it sends from now on carry it.
    if (services.punchQueue)
        services.punchQueue->setToken(token);
    TForm_KQDK window(services, services.parent);
    // The token is set after construction and before exec, which returns only once the window has
    // closed.
    window.m_strToken = token;
    window.exec();
}

} // namespace shopshell
