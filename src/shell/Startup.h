#pragma once

#include <QString>
#include <QtGlobal>

#include <string>

class QWidget;

namespace shopshell {

class IDialogs;
class IPlatform;

// Free bytes the executable's volume must have for the program to start.
inline constexpr qint64 kMinFreeBytes = 50'000'000;
// Narrowest screen that starts without the resolution question, and the mode offered.
inline constexpr int kMinScreenWidth = 1366;
inline constexpr int kOfferedWidth = 1366;
inline constexpr int kOfferedHeight = 768;

// The start checks, in order: free disk space on the volume of `exeDir` (too little, or a
// failed query, shows the disk message and gives false: the program must end), then the
// screen width (too narrow asks whether to switch to 1366 x 768; start-up goes on either
// way).
bool runStartupChecks(IPlatform& platform, IDialogs& dialogs, const QString& exeDir);

// An unknown [DEVICES] CARDS value in `settingsFile` is said once with `dialogs.error`;
// the card readers then use the platform's default backend.
void reportUnknownCardBackend(IDialogs& dialogs, const QString& settingsFile);

// Shows the main window as the program does at start: maximised (a window manager keeps
// its frame, title bar and close box on the screen); where no window manager maximises
// it (a bare X server), it is given the screen's work area itself.
void showMainWindow(QWidget& window);

// The whole program: checks, engine, main window, message loop, engine shut down. `token` is
// the session token main took from the command line (empty: none); argv is handed to Qt
// with the program name only.
int runShell(int argc, char** argv, const std::string& token, IPlatform& platform);

} // namespace shopshell
