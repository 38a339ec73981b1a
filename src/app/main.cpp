#include "shell/Platform.h"
#include "shell/Startup.h"

int main(int argc, char* argv[])
{
    return shopshell::runShell(argc, argv, shopshell::systemPlatform());
}
