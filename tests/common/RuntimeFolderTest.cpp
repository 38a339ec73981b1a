// Qt is given the program's own runtime folder before it looks for one, and children get
// the environment the program was started with.
#include "common/AppDir.h"
#include "common/ProcessEnvironment.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStandardPaths>

using namespace shopshell;

namespace {

// Started without a session runtime folder (as on a counter without a login session): Qt
// would make /tmp/runtime-<user>; it uses the program's own folder instead, and the
// children's environment still has none.
TEST(RuntimeFolder, QtUsesTheProgramsOwnFolderAndChildrenTheStartingEnvironment)
{
    ASSERT_FALSE(qEnvironmentVariableIsSet("XDG_RUNTIME_DIR"));
    nameRuntimeFolderForQt();
    const QString own = runtimeDir();
    ASSERT_FALSE(own.isEmpty());
    EXPECT_EQ(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation), own);
    EXPECT_FALSE(own.startsWith(QStringLiteral("/tmp/")));
    EXPECT_FALSE(startingEnvironment().contains(QStringLiteral("XDG_RUNTIME_DIR")));
    EXPECT_EQ(startingEnvironment().value(QStringLiteral("PATH")), qEnvironmentVariable("PATH"));
}

} // namespace

int main(int argc, char** argv)
{
    qunsetenv("XDG_RUNTIME_DIR");
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
