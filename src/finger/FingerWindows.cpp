/*
 * Builds the fingerprint windows' services from the program's hosts, clock, reader and data
 * folder, and opens the enrollment or verification window modally, copying its result out only
 * when it closes accepted.
 */
#include "finger/FingerWindows.h"

#include "common/AppDir.h"
#include "common/Clock.h"
#include "common/Dialogs.h"
#include "common/Http.h"
#include "common/Settings.h"
#include "finger/TForm_Finger.h"
#include "finger/TForm_FingerVer.h"

namespace shopshell {

FingerServices defaultFingerServices(IDialogs& dialogs,
                                     std::function<void(const QString&)> reportError,
                                     QWidget* parent)
{
    // Read once, so the HTTP clients and the API and image bases come from the same hosts.
    const Hosts hosts = ReadHosts();
    return FingerServices{
        .dialogs = dialogs,
        .clock = systemClock(),
        .httpFactory = cancellableHttpClients(hosts),
        .readerFactory = configuredFingerEngineFactory(systemClock()),
        .libraryFile = dataFile(QStringLiteral("finger.fpl")),
        .apiBase = hosts.api,
        .imgBase = hosts.img,
        .reportError = std::move(reportError),
        .parent = parent,
        .syncInFlight = fingerSyncInFlight(settingsFile()),
    };
}

bool runEnrollment(const FingerServices& services, QString* templateText)
{
    TForm_Finger window(services, services.parent);
    if (window.exec() != QDialog::Accepted)
        return false;
    // A null pointer still gives true; the template is just not copied.
    if (templateText)
        *templateText = window.m_strFinger;
    return true;
}

bool runVerification(const FingerServices& services, const QString& token, QString* memberId)
{
    TForm_FingerVer window(services, services.parent);
    // Set before exec(), since the window does all its work inside the modal loop.
    window.m_strToken = token;
    if (window.exec() != QDialog::Accepted)
        return false;
    if (memberId)
        *memberId = window.m_strHYID;
    return true;
}

} // namespace shopshell
