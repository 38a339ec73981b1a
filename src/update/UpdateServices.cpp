/*
 * Builds the update services once from set.ini and the environment: the download hosts are read a
 * single time and shared by both client factories. freeSpace and showError stay empty, so their
 * documented defaults apply.
 */
#include "UpdateServices.h"

#include "common/AppDir.h"
#include "common/BackgroundWork.h"
#include "common/Settings.h"
#include "update/Signature.h"

namespace shopshell {

UpdateServices makeUpdateServices(IDialogs& dialogs, IShellOpen& shell,
                                  std::function<void()> quitApplication)
{
    const Hosts hosts = ReadHosts();
    UpdateServices services;
    services.dialogs = &dialogs;
    services.clock = &systemClock();
    services.shell = &shell;
    services.makeCancellableHttpClient = cancellableHttpClients(hosts);
    // The same clients without a way to cancel them.
    services.makeHttpClient = [factory = services.makeCancellableHttpClient] {
        return factory(nullptr);
    };
    services.downloadServer = hosts.down;
    services.folder = dataDir();
    services.packageManaged = isInstalledBuild();
    services.publicKeyHex = readUpdatePublicKeyHex(settingsFile());
    services.quitApplication = std::move(quitApplication);
    return services;
}

} // namespace shopshell
