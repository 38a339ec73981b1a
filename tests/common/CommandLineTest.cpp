#include "common/CommandLine.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QProcess>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// Taking the token out of argument memory laid out as the system lays it out (one block,
// each parameter ended by a zero byte).
TEST(CommandLineTest, TokenIsCopiedAndEveryParameterOverwritten)
{
    const struct
    {
        const char* what;
        std::vector<std::string> args; // after the program name
        std::string token;
    } cases[] = {
        {"no parameter", {}, ""},
        {"a token", {"tok-123"}, "tok-123"},
        {"an empty token", {""}, ""},
        {"a token and more", {"t", "--no-sandbox", "x y"}, "t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string block = std::string("shopshell") + '\0';
        for (const std::string& a : c.args)
            block += a + '\0';
        std::vector<char*> argv;
        for (std::size_t at = 0; at < block.size(); at += std::strlen(&block[at]) + 1)
            argv.push_back(&block[at]);
        const int argc = int(argv.size());
        argv.push_back(nullptr);
        EXPECT_EQ(shopshell::takeTokenFromCommandLine(argc, argv.data()), c.token);
        EXPECT_STREQ(argv[0], "shopshell");
        const std::size_t name = std::strlen("shopshell") + 1;
        EXPECT_EQ(block.substr(name), std::string(block.size() - name, '\0'));
        for (int i = 1; i < argc; ++i)
            EXPECT_STREQ(argv[size_t(i)], "");
    }
}

// A running process that took its token: what every local account can read of it
// (/proc/<pid>/cmdline, which ps shows) holds its name only.
TEST(CommandLineTest, RunningProcessNoLongerShowsTheToken)
{
    const QString token = u"secret-token-4711"_s;
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {token, u"--hold"_s});
    ASSERT_TRUE(child.waitForStarted(30000));
    // The child reports once it has taken the token, then waits for its input to end.
    while (!child.canReadLine())
        ASSERT_TRUE(child.waitForReadyRead(30000));
    EXPECT_EQ(child.readLine(), "took " + token.toUtf8() + '\n');
    QFile cmdline(u"/proc/%1/cmdline"_s.arg(child.processId()));
    ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
    const QByteArray shown = cmdline.readAll();
    EXPECT_FALSE(shown.contains(token.toUtf8())) << shown.toStdString();
    EXPECT_FALSE(shown.contains("--hold")) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith(QFile::encodeName(QCoreApplication::applicationFilePath())));
    child.closeWriteChannel();
    ASSERT_TRUE(child.waitForFinished(30000));
    EXPECT_EQ(child.exitCode(), 0);
}

} // namespace

int main(int argc, char** argv)
{
    // The child of RunningProcessNoLongerShowsTheToken: takes its token as the program does
    // first of all, says so, and stays until its input ends.
    if (argc == 3 && std::strcmp(argv[2], "--hold") == 0) {
        const std::string token = shopshell::takeTokenFromCommandLine(argc, argv);
        std::printf("took %s\n", token.c_str());
        std::fflush(stdout);
        char buffer[64];
        while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
        }
        return 0;
    }
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
