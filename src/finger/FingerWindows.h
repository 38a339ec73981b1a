#pragma once

#include "common/BackgroundWork.h"
#include "finger/FingerEngine.h"
#include "finger/FingerLibrary.h"

#include <QString>

#include <chrono>
#include <functional>

class QWidget;

namespace shopshell {

class IClock;
class IDialogs;

// What the fingerprint windows are given: no window reaches for anything else.
struct FingerServices
{
    IDialogs& dialogs;
    IClock& clock;
    // Clients for the backend and the image server; the windows run their requests on a
    // worker thread and hand each client the flag that their close box raises.
    HttpClientFactory httpFactory;
    FingerEngineFactory readerFactory;
    QString libraryFile; // finger.fpl
    QString apiBase;     // backend API server (plain http)
    QString imgBase;     // image server
    // The application-wide error display: an error raised while a window loads ends up
    // here. Unset: shown with dialogs.error.
    std::function<void(const QString&)> reportError;
    QWidget* parent = nullptr; // the window the modal windows are centred on
    int syncInFlight = 8;      // template requests in flight during the library sync
    // The first pause before a failed library sync is tried again in the background
    // (doubling, up to five minutes).
    std::chrono::milliseconds syncRetryPause{30000};
};

// The services of a running program: the system clock, the libcurl client, the reader
// chosen in set.ini, finger.fpl in the data folder and the hosts of set.ini.
FingerServices defaultFingerServices(IDialogs& dialogs,
                                     std::function<void(const QString&)> reportError = {},
                                     QWidget* parent = nullptr);

// GetFinger: opens the enrollment window modally. True, with the template text, when it
// closed with OK; false (text untouched) otherwise.
bool runEnrollment(const FingerServices& services, QString* templateText);

// VFinger: opens the verification window modally with the page's token. True, with the
// member id in decimal, when a finger was identified; false otherwise.
bool runVerification(const FingerServices& services, const QString& token, QString* memberId);

} // namespace shopshell
