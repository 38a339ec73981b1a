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
    HttpOptions options;
    options.caFile = hosts.caFile;
    services.makeHttpClient = [options] { return createHttpClient(options); };
    services.makeCancellableHttpClient = cancellableHttpClients(options);
    services.downloadServer = hosts.down;
    services.folder = dataDir();
    services.packageManaged = isInstalledBuild();
    services.publicKeyHex = readUpdatePublicKeyHex(settingsFile());
    services.quitApplication = std::move(quitApplication);
    return services;
}

} // namespace shopshell
