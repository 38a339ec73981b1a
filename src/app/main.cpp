#include "common/SupportLog.h"
#include "shell/Platform.h"
#include "shell/Startup.h"

int main(int argc, char* argv[])
{
    // First of all, before Qt starts: the session token leaves the argument memory, so other
    // accounts no longer see it in /proc/<pid>/cmdline or ps, and the support log knows it
    // as a secret before it writes a line.
    const std::string token = shopshell::supportlog::takeSessionToken(argc, argv);
    return shopshell::runShell(argc, argv, token, shopshell::systemPlatform());
}
