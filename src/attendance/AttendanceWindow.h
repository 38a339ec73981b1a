#pragma once

#include "common/BackgroundWork.h"
#include "finger/FingerEngine.h"
#include "finger/FingerLibrary.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class QWidget;

namespace shopshell {

class IClock;
class IDialogs;
class ISoundPlayer;
namespace kq {
class PunchQueue;
}

// What the punch clock is given: no window reaches for anything else.
struct AttendanceServices
{
    IDialogs& dialogs;
    IClock& clock;
    // Clients for the backend (plain http) and its https address; TLS is verified with the
    // CA bundle the factory was configured with.
    // Made on the window's worker threads, each with the flag its close box raises.
    HttpClientFactory httpFactory;
    FingerEngineFactory readerFactory;
    ISoundPlayer& sound;
    QString libraryFile;  // finger.fpl
    QString settingsFile; // the user's set.ini: [SYSTEM] KQSOUND
    QString soundFile;    // kq.wav
    QString apiBase;      // backend API server, plain http
    QString apiTlsBase;   // the same server over https (the shift list)
    QString imgBase;      // image server (fingerprint templates)
    // The application-wide error display: a transport failure or a malformed answer ends
    // up here. Unset: shown with dialogs.error.
    std::function<void(const QString&)> reportError;
    QWidget* parent = nullptr; // the window the punch clock is centred on
    int syncInFlight = 8;      // template requests in flight during the library sync
    // The punches the backend has not taken yet and the task that sends them (the shell's,
    // living beyond the window). Unset: the window keeps its own in dataFolder/"punches".
    kq::PunchQueue* punchQueue = nullptr;
    // The data folder: the last good answers of the ways and shift requests are kept here,
    // for an opening while the backend cannot be reached (unset: the library's folder).
    QString dataFolder{};
    // The longest one request of the window may take.
    std::chrono::milliseconds requestDeadline{10000};
    // The first pause before a failed library sync is tried again (doubling, up to 5 min).
    std::chrono::milliseconds syncRetryPause{30000};
};

// The services of a running program: the system clock, the libcurl client trusting CAFILE,
// the reader chosen in set.ini, the system sound, finger.fpl, set.ini and kq.wav beside the
// executable and the hosts of set.ini.
AttendanceServices defaultAttendanceServices(IDialogs& dialogs,
                                             std::function<void(const QString&)> reportError = {},
                                             QWidget* parent = nullptr,
                                             kq::PunchQueue* punchQueue = nullptr);

// The shell's punch queue: the store in the data folder's "punches", the backend of set.ini.
std::unique_ptr<kq::PunchQueue> makePunchQueue();

// VKQ: opens the punch clock modally with the page's token; returns when it has closed.
void runPunchClock(const AttendanceServices& services, const QString& token);

} // namespace shopshell
