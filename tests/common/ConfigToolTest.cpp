#include "common/Profile.h"
#include "common/Settings.h"
#include "common/TextHelpers.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

using namespace Qt::StringLiterals;
using namespace shopshell;

namespace {

struct Result
{
    int exitCode = -1;
    QString out;
    QString err;
};

Result runTool(const QStringList& args)
{
    QProcess process;
    process.start(QStringLiteral(SHOPSHELL_CONFIG_TOOL), args);
    Result result;
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

class ConfigToolTest : public ::testing::Test
{
protected:
    QTemporaryDir m_dir;
    QString m_ini = m_dir.filePath(u"set.ini"_s);
};

TEST_F(ConfigToolTest, SetAndGetAsTheProgramReads)
{
    EXPECT_EQ(runTool({u"set"_s, m_ini, u"SYSTEM"_s, u"SCK"_s, u"2"_s}).exitCode, 0);
    EXPECT_EQ(profile::read(m_ini, u"SYSTEM"_s, u"SCK"_s, QString()), u"2"_s);
    EXPECT_EQ(runTool({u"set"_s, m_ini, u"system"_s, u"TITLE"_s, u"星湖"_s}).exitCode, 0);

    const struct
    {
        QStringList args;
        QString out;
    } gets[] = {
        {{u"sck"_s}, u"2\n"_s},
        {{u"title"_s, u"x"_s}, u"星湖\n"_s},
        {{u"MISSING"_s}, u"\n"_s},
        {{u"MISSING"_s, u"dflt"_s}, u"dflt\n"_s},
    };
    for (const auto& g : gets) {
        const Result r = runTool(QStringList{u"get"_s, m_ini, u"System"_s} + g.args);
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        EXPECT_EQ(r.out, g.out) << g.args.join(u' ').toStdString();
    }
}

TEST_F(ConfigToolTest, ScrambledValuesDecodeInTheProgram)
{
    const Result scrambled = runTool({u"scramble"_s, u"星湖云智慧平台"_s});
    ASSERT_EQ(scrambled.exitCode, 0) << scrambled.err.toStdString();
    const QString hex = scrambled.out.trimmed();
    EXPECT_EQ(UnscrambleText(hex, settingsScrambleKey(m_ini)), u"星湖云智慧平台"_s);
    EXPECT_EQ(runTool({u"unscramble"_s, hex}).out, u"星湖云智慧平台\n"_s);

    // With --ini the key comes from that file's SKEY.
    profile::write(m_ini, u"SYSTEM"_s, u"SKEY"_s, u"0102030405060708"_s);
    const Result own = runTool({u"scramble"_s, u"--ini"_s, m_ini, u"http://x/?a=1"_s});
    ASSERT_EQ(own.exitCode, 0) << own.err.toStdString();
    EXPECT_NE(own.out.trimmed(), runTool({u"scramble"_s, u"http://x/?a=1"_s}).out.trimmed());
    EXPECT_EQ(UnscrambleText(own.out.trimmed(), settingsScrambleKey(m_ini)), u"http://x/?a=1"_s);
    EXPECT_EQ(runTool({u"unscramble"_s, own.out.trimmed(), u"--ini"_s, m_ini}).out,
              u"http://x/?a=1\n"_s);
}

TEST_F(ConfigToolTest, ErrorsAreReportedAndWriteNothing)
{
    QFile regular(m_dir.filePath(u"file"_s));
    ASSERT_TRUE(regular.open(QIODevice::WriteOnly));
    regular.close();
    profile::write(m_ini, u"SYSTEM"_s, u"SKEY"_s, u"123"_s);
    const struct
    {
        QStringList args;
        int exitCode;
        QString errPart;
    } cases[] = {
        {{}, 2, u"usage"_s},
        {{u"frobnicate"_s}, 2, u"unknown command"_s},
        {{u"get"_s, m_ini}, 2, u"usage"_s},
        {{u"set"_s, m_ini, u"S"_s, u"K"_s}, 2, u"usage"_s},
        {{u"scramble"_s, u"--ini"_s}, 2, u"--ini"_s},
        {{u"unscramble"_s, u"31G2"_s}, 1, u"G2"_s},
        {{u"scramble"_s, u"😀"_s}, 1, u"CP936"_s},
        {{u"scramble"_s, u"--ini"_s, m_ini, u"x"_s}, 1, u"SKEY"_s},
        {{u"set"_s, regular.fileName() + u"/set.ini"_s, u"S"_s, u"K"_s, u"V"_s},
         1,
         u"cannot write"_s},
        {{u"set"_s, m_ini, u"S"_s, u"K"_s, u"a\nB=c"_s}, 1, u"line break"_s},
    };
    for (const auto& c : cases) {
        const Result r = runTool(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args.join(u' ').toStdString();
        EXPECT_TRUE(r.err.contains(c.errPart)) << r.err.toStdString();
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    }
    QFile ini(m_ini);
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    EXPECT_EQ(ini.readAll(), QByteArray("[SYSTEM]\nSKEY=123\n"));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
