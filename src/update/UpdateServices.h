#pragma once

#include "common/Clock.h"
#include "common/Dialogs.h"
#include "common/Http.h"
#include "update/ShellOpen.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>

namespace shopshell {

// What the module installer and the online update are given by the main window.
struct UpdateServices
{
    IDialogs* dialogs = nullptr;
    IClock* clock = nullptr;
    IShellOpen* shell = nullptr;
    // Makes one HTTP client per run (a check, a download); the client keeps its connection.
    std::function<std::unique_ptr<IHttpClient>()> makeHttpClient;
    // The same for a window's worker thread: once `cancel` reads true the client's requests
    // end at once. Empty: makeHttpClient (then "取消" takes effect between pieces only).
    std::function<std::unique_ptr<IHttpClient>(std::shared_ptr<std::atomic<bool>> cancel)>
        makeCancellableHttpClient;
    // Base address of the download server without a final "/", e.g. "http://127.0.0.1:8090".
    QString downloadServer;
    // The data folder: modules, the update package and "QUpdate.exe" live there.
    QString folder;
    // Bytes free on the volume of a folder (-1: unknown). Empty: the system's figure.
    std::function<qint64(const QString& folder)> freeSpace;
    // The program was installed by the system's package manager (its binaries are root's):
    // the online update checks the version and announces a newer one, but never downloads
    // an update package or starts the updater.
    bool packageManaged = false;
    // The maker's public key, 64 hexadecimal digits ([UPDATE] PUBKEY or the built-in key).
    QString publicKeyHex;
    // Asks the program to end (the main event loop ends once the current events are handled).
    std::function<void()> quitApplication;
    // The application-wide error display for errors the windows do not handle themselves
    // (default when empty: dialogs->error).
    std::function<void(const QString&)> showError;
};

// The services as the program uses them: hosts, CA file and public key from set.ini, the
// data folder, the system clock, libcurl clients.
UpdateServices makeUpdateServices(IDialogs& dialogs, IShellOpen& shell,
                                  std::function<void()> quitApplication);

} // namespace shopshell
